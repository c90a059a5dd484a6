#ifndef CSBCUDPMEDIASOCKET_H
#define CSBCUDPMEDIASOCKET_H

#include "Terminal/Server/transports/qudptransport.h"

// The UDP socket of media connections. Same contract as QUDPTransport; only
// the reading differs: each datagram is read straight into one buffer shared
// by the thread's sockets, without asking the kernel for its size first,
// which saves a system call on every packet of the relay's hot path.
//
// While nothing is waiting behind, a datagram is handed over at once, in the
// turn of the event loop that finds it readable: the socket watches its
// descriptor with a read notifier of its own, whose event reads and hands
// over, with nothing of Qt's socket code around it, so that a receiver may
// delete the socket from its slot. Qt's readyRead() is emitted from inside
// Qt's socket code, which goes on using the socket after the signal returns:
// it only asks for a posted read, and only while the notifier does not
// watch (after the bind); as nothing is read through Qt, Qt stops
// announcing the socket soon after. (Qt's event dispatcher without glib,
// chosen by QT_NO_GLIB, keeps one notifier per descriptor: there Qt warns
// once per socket, "Multiple socket notifiers for same socket", and the
// socket's own notifier takes over.)
//
// One turn of the event loop hands over at most MaxBatch datagrams: a
// sender that floods one media port (its address is in every SDP of the
// call) must not keep the relay from its other sockets, its control
// connections and its timers. A pass that uses up its budget leaves the rest
// to a read posted to the socket itself, behind the events already posted,
// and the notifier rests until a posted read empties the queue. At most
// one posted read waits at any time; readyRead(), the watchdog and the bind
// ask for one, and the read-at-once path reads only while none waits. What a
// posted read took counts against the budget of a read at once in the same
// turn. Passes never nest: a receiver that runs an event loop of its own
// inside its slot gets no further datagram of this socket from it.
class CSBCUDPMediaSocket : public QUDPTransport
{
    Q_OBJECT
public:
    static constexpr int MaxBatch = 64;

    explicit CSBCUDPMediaSocket(QObject* parent = nullptr);
    ~CSBCUDPMediaSocket() override;

protected:
    void WatchdogRead() override;

private slots:
    void onReadyRead();
    void requestRead();
    void readPosted();
    void onStateChanged(QAbstractSocket::SocketState state);

private:
    class ReadNotifier;

    void readAtOnce();
    void readPass(int budget, bool posted);
    void armNotifier();

    ReadNotifier* m_notifier = nullptr;   // child; exists while bound, after the first posted read
    QMetaObject::Connection m_stateWatch;
    bool m_ownReads = false;      // the base class's reading is taken over
    bool m_readQueued = false;    // a read is posted and has not run yet
    bool m_passRunning = false;   // datagrams are being handed over
    bool m_readAgain = false;     // a read was asked for while a pass ran
    int m_carried = 0;            // taken by the last posted read, in the budget of the next read at once
};

#endif // CSBCUDPMEDIASOCKET_H
