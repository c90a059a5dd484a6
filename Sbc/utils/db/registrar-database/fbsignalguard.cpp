#include "Sbc/utils/db/registrar-database/fbsignalguard.h"

#include <unistd.h>

namespace {
bool hasHandler(const struct sigaction& action)
{
    if (action.sa_flags & SA_SIGINFO)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Runs inside a signal handler (ours, or the client library's, which calls
// it): only async-signal-safe calls. The signal is sent again with its
// default action in place; it ends the process as soon as a thread of the
// process does not block it (at the latest when the handler returns).
extern "C" void endByDefaultAction(int signo)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    ::kill(::getpid(), signo);
}
} // namespace

const int CFbSignalGuard::kSignals[2] = {SIGINT, SIGTERM};

CFbSignalGuard::CFbSignalGuard()
{
    for (int i = 0; i < 2; ++i) {
        ::sigaction(kSignals[i], nullptr, &mPrior[i]);
        mRestore[i] = !hasHandler(mPrior[i]);
        if (!mRestore[i] || mPrior[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction ends = {};
        ends.sa_handler = endByDefaultAction;
        sigemptyset(&ends.sa_mask);
        ::sigaction(kSignals[i], &ends, nullptr);
    }
}

CFbSignalGuard::~CFbSignalGuard()
{
    // Whichever handler is in place now, ours or the one the library put
    // over it, the signal gets its default action back (an ignored one is
    // ignored again).
    for (int i = 0; i < 2; ++i) {
        if (mRestore[i])
            ::sigaction(kSignals[i], &mPrior[i], nullptr);
    }
}
