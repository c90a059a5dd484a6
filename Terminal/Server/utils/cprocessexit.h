#ifndef CPROCESSEXIT_H
#define CPROCESSEXIT_H

// How the process ends once the program has stopped. A thread that did not
// end within its bounded wait at the stop (one held inside a library call on
// a peer that does not answer) is neither cancelled nor waited for; once such
// a thread was left, the process ends through _exit, so that neither the
// exit handlers nor the static destructors, the libraries' among them, run
// while that thread is still inside one of them: the Firebird client
// library's exit handler waits for its held call, and the thread, released
// during exit, runs on into data already destroyed.
class CProcessExit
{
public:
    // A thread was left running at the stop (any thread, any time).
    static void threadLeftRunning();
    // Returns `code` when no thread was left running. Otherwise flushes the
    // standard streams and ends the process at once with `code`.
    static int finish(int code);
};

#endif // CPROCESSEXIT_H
