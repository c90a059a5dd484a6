#include "Sbc/utils/db/registrar-database/fbsignalguard.h"

namespace {
bool hasHandler(const struct sigaction& action)
{
    if (action.sa_flags & SA_SIGINFO)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}
} // namespace

const int CFbSignalGuard::kSignals[2] = {SIGINT, SIGTERM};

CFbSignalGuard::CFbSignalGuard()
{
    for (int i = 0; i < 2; ++i)
        ::sigaction(kSignals[i], nullptr, &mPrior[i]);
}

CFbSignalGuard::~CFbSignalGuard()
{
    for (int i = 0; i < 2; ++i) {
        if (hasHandler(mPrior[i]))
            continue;
        struct sigaction now = {};
        if (::sigaction(kSignals[i], nullptr, &now) == 0 && hasHandler(now))
            ::sigaction(kSignals[i], &mPrior[i], nullptr);
    }
}
