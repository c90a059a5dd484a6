#ifndef FBSIGNALGUARD_H
#define FBSIGNALGUARD_H

#include <csignal>

// Keeps SIGINT and SIGTERM where the program left them across an attach of
// the Firebird client library.
//
// The client library installs a handler of its own for SIGINT and SIGTERM at
// the first attach of the process (also one that fails), not when it is
// loaded, and only once. Its handler asks the library to shut down (which the
// shutdown veto refuses) and then calls the handler it replaced, if there was
// one; it never falls back to a signal's default action. So a signal the
// program handles still reaches its handler (SIGINT in application mode), but
// a signal the program leaves at its default action (SIGTERM, and in service
// mode also SIGINT) would no longer end the process.
//
// Constructed right before an attach, the guard notes the two dispositions;
// its destructor puts back each one that had no handler of the program's and
// that the attach replaced with a handler. A handler of the program's is left
// to the library, which calls it.
class CFbSignalGuard
{
public:
    CFbSignalGuard();
    ~CFbSignalGuard();

    CFbSignalGuard(const CFbSignalGuard&) = delete;
    CFbSignalGuard& operator=(const CFbSignalGuard&) = delete;

private:
    static const int kSignals[2];
    struct sigaction mPrior[2];
};

#endif // FBSIGNALGUARD_H
