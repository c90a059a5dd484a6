#ifndef CSBCUDPMEDIASOCKET_H
#define CSBCUDPMEDIASOCKET_H

#include "Terminal/Server/transports/qudptransport.h"

// The UDP socket of media connections. Same contract as QUDPTransport; only
// the reading differs: each datagram is read straight into one buffer shared
// by the thread's sockets, without asking the kernel for its size first,
// which saves a system call on every packet of the relay's hot path.
//
// While nothing is waiting behind, a datagram is handed over at once, in the
// turn of the event loop that finds it readable. The media sockets of a
// thread are watched through one epoll set, level-triggered, and the event
// loop watches only the epoll descriptor, with one read notifier: a turn of
// the event loop costs the same whatever the number of sockets held. The
// notifier's event takes the ready sockets from the set and reads each of
// them, with nothing of Qt's socket code around it, so that a receiver may
// delete its socket, or another socket of the same batch, from its slot:
// the set hands back a token of each socket, looked up in the thread's
// registry, which forgets a socket when it is deleted. A socket's descriptor
// leaves the set with the binding or the socket, before it closes. Should
// the epoll set be refused (it cannot be made, or takes no more
// descriptors), the socket watches its descriptor with a read notifier of
// its own instead, which reads the same way. Qt's readyRead() is emitted
// from inside Qt's socket code, which goes on using the socket after the
// signal returns: it only asks for a posted read, and only until the
// socket's own watch is on: then Qt's notification of the socket is switched
// off (nothing here reads through Qt, which alone would switch it on again).
//
// Instead of a timer each, the media sockets of a thread share one watchdog.
// It looks only at the sockets whose watch is off (not made yet, resting
// while a read is posted or, for a socket that watches with a notifier of
// its own, while a pass runs, gone with the binding), and at the sockets of
// the set while its notifier rests (see below): once a second, from the time
// there is such a socket until a look finds none, so that a relay that is
// sent nothing is not woken at all. A bound socket of these that has a
// datagram waiting gets a posted read, whether Connect() bound it or not; one
// that is not bound goes through the base class's watchdog period
// (WatchdogTick), which warns about it while it is unconnected if Connect()
// gave it a port; the others are left alone. A socket whose watch is on
// needs no watchdog: the set reports a waiting datagram in the turn it
// arrives. A socket must stay in the thread that made it: the poller, with
// its epoll set and watchdog, is that thread's.
//
// One turn of the event loop hands over at most MaxBatch datagrams: a
// sender that floods one media port (its address is in every SDP of the
// call) must not keep the relay from its other sockets, its control
// connections and its timers. A pass that uses up its budget leaves the rest
// to a read posted to the socket itself, behind the events already posted,
// and the socket's watch rests until a posted read empties the queue. A
// resting descriptor stays in the set, asked for no event: the set then
// reports it only for an error or a hang-up (EPOLLERR, EPOLLHUP, which no
// event mask leaves out), and such a report, finding the watch resting, is
// left alone. At most one posted read waits at any time; readyRead(), the
// watchdog and the bind ask for one, and the read-at-once path reads only
// while none waits. What a posted read took counts against the budget of a
// read at once in the same turn. Passes never nest: a receiver that runs an
// event loop of its own inside its slot gets no further datagram of this
// socket from it. Nor does the notifier of the epoll set run inside itself:
// when such a receiver was called from it, it rests until that slot returns,
// and the sockets of the set are read at once again afterwards; meanwhile
// the watchdog posts a read to those with a datagram waiting.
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
    class Poller;

    void readAtOnce();
    void readPass(int budget, bool posted);
    void armWatch();
    void restWatch();
    void dropWatch();
    void quietQtNotifier();
    void wakeWatchdog();

    ReadNotifier* m_notifier = nullptr;   // child; watches instead of the epoll set when that refused
    QMetaObject::Connection m_stateWatch;
    bool m_ownReads = false;      // the base class's reading is taken over
    bool m_watching = false;      // the watch is on: a waiting datagram is reported
    bool m_readQueued = false;    // a read is posted and has not run yet
    bool m_passRunning = false;   // datagrams are being handed over
    bool m_readAgain = false;     // a read was asked for while a pass ran
    int m_carried = 0;            // taken by the last posted read, in the budget of the next read at once
    int m_watchedFd = -1;         // the descriptor in the epoll set, -1 while none is
    Poller* m_poller = nullptr;   // the thread's; null when the base class reads
    quint64 m_token = 0;          // in m_poller's registry and the epoll set
};

#endif // CSBCUDPMEDIASOCKET_H
