#ifndef FBSIGNALGUARD_H
#define FBSIGNALGUARD_H

#include <csignal>

// Keeps SIGINT and SIGTERM acting as the program left them, during and after
// an attach of the Firebird client library.
//
// The client library installs a handler of its own for SIGINT and SIGTERM at
// the first attach of the process (also one that fails), when the attach
// starts, not when it is loaded, and only once. Its handler asks the library
// to shut down (which the shutdown veto refuses) and then calls the handler it
// replaced, if there was one; it never falls back to a signal's default
// action. So a signal the program handles still reaches its handler (SIGINT
// in application mode), but a signal the program leaves at its default action
// (SIGTERM, and in service mode also SIGINT) would no longer end the process:
// neither while the attach waits for the database server (as long as the
// server takes to answer) nor after it.
//
// Constructed right before an attach, the guard gives each signal left at its
// default action a handler that ends the process by that signal's default
// action, so the library's handler, which calls it, ends the process too;
// its destructor puts the default action back. A handler of the program's is
// left to the library, which calls it, and an ignored signal stays ignored.
class CFbSignalGuard
{
public:
    CFbSignalGuard();
    ~CFbSignalGuard();

    CFbSignalGuard(const CFbSignalGuard&) = delete;
    CFbSignalGuard& operator=(const CFbSignalGuard&) = delete;

private:
    static const int kSignals[2];
    struct sigaction mPrior[2] = {};
    bool mRestore[2] = {false, false};
};

#endif // FBSIGNALGUARD_H
