#ifndef SIGNALHANDLER_H
#define SIGNALHANDLER_H

#include <QObject>

class QSocketNotifier;

// Bridge from POSIX signals to the Qt event loop. The POSIX handler only
// writes the logical signal number into a pipe; the main thread reads it once
// deliverSignals() has been called with a running application and calls
// handleSignal() there, outside signal context.
//
// One instance per process life: a second construction is a programming
// error.
class SignalHandler : public QObject
{
    Q_OBJECT
public:
    enum SIGNALS {
        SIG_UNHANDLED = 0,
        SIG_NOOP = 1,
        SIG_INT = 2,
        SIG_TERM = 4,
        SIG_CLOSE = 8,
        SIG_RELOAD = 16,
        DEFAULT_SIGNALS = SIG_INT | SIG_TERM | SIG_CLOSE
    };
    static const int numSignals = 6;

    explicit SignalHandler(int mask = DEFAULT_SIGNALS);
    ~SignalHandler() override;

    // Called on the main thread for each signal received.
    virtual bool handleSignal(int signal) = 0;

    // True once a signal of an instance's mask has arrived (any thread):
    // code that may hold the main thread waiting (a synchronous database
    // statement) looks at it, so that the stop the signal asks for is not
    // held up for long.
    static bool signalArrived();

    static int POSIX_logicalToPhysical(int signal);
    static int POSIX_physicalToLogical(int signal);

protected:
    // Starts (true) or stops (false) reading signals in the current thread's
    // event loop. Needs a QCoreApplication while enabled; signals that
    // arrive in between wait in the pipe.
    void deliverSignals(bool enable);

private slots:
    void readSignals();

private:
    int _mask;
    QSocketNotifier* mNotifier = nullptr;
};

#endif // SIGNALHANDLER_H
