#include "signalhandler.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

SignalHandler* g_handler = nullptr;
// Read and write ends of the signal pipe; open for the life of the process,
// since a signal may arrive at any moment.
int g_pipe[2] = {-1, -1};
// Set by the POSIX handler: lock-free, so safe in signal context.
std::atomic<bool> g_arrived{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores it");

extern "C" void POSIX_handleFunc(int sig)
{
    if (!g_handler || g_pipe[1] < 0)
        return;
    const int saved = errno;
    g_arrived.store(true, std::memory_order_relaxed);
    const unsigned char logical = static_cast<unsigned char>(SignalHandler::POSIX_physicalToLogical(sig));
    ssize_t rc;
    do {
        rc = ::write(g_pipe[1], &logical, 1);
    } while (rc < 0 && errno == EINTR);
    errno = saved;
}

} // namespace

bool SignalHandler::signalArrived()
{
    return g_arrived.load(std::memory_order_relaxed);
}

SignalHandler::SignalHandler(int mask)
    : QObject(nullptr)
    , _mask(mask)
{
    if (g_handler)
        qFatal("ASSERT: \"g_handler == NULL\"");
    g_handler = this;

    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        qFatal("SignalHandler: cannot create the signal pipe");

    for (int i = 0; i < numSignals; ++i) {
        const int logical = 1 << i;
        if (!(_mask & logical))
            continue;
        const int sig = POSIX_logicalToPhysical(logical);
        if (sig < 0 || ::signal(sig, POSIX_handleFunc) == SIG_ERR)
            qFatal("ASSERT: \"signal(sig, POSIX_handleFunc) != SIG_ERR\"");
    }
}

SignalHandler::~SignalHandler()
{
    for (int i = 0; i < numSignals; ++i) {
        const int logical = 1 << i;
        if (!(_mask & logical))
            continue;
        const int sig = POSIX_logicalToPhysical(logical);
        if (sig >= 0)
            ::signal(sig, SIG_DFL);
    }
    delete mNotifier;
    // g_handler keeps its value: a process constructs at most one handler.
}

int SignalHandler::POSIX_logicalToPhysical(int signal)
{
    switch (signal) {
    case SIG_INT:
        return SIGINT;
    case SIG_TERM:
    case SIG_CLOSE:
        return SIGTERM;
    case SIG_RELOAD:
        return SIGHUP;
    default:
        return -1;
    }
}

int SignalHandler::POSIX_physicalToLogical(int signal)
{
    switch (signal) {
    case SIGHUP:
        return SIG_RELOAD;
    case SIGINT:
        return SIG_INT;
    case SIGTERM:
        return SIG_TERM;
    default:
        return SIG_UNHANDLED;
    }
}

void SignalHandler::deliverSignals(bool enable)
{
    if (enable && !mNotifier) {
        mNotifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
        connect(mNotifier, &QSocketNotifier::activated, this, &SignalHandler::readSignals);
    } else if (!enable && mNotifier) {
        delete mNotifier;
        mNotifier = nullptr;
    }
}

void SignalHandler::readSignals()
{
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            handleSignal(buf[i]);
    }
}
