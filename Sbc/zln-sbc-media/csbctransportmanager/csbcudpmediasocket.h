#ifndef CSBCUDPMEDIASOCKET_H
#define CSBCUDPMEDIASOCKET_H

#include "Terminal/Server/transports/qudptransport.h"

class QTimerEvent;

// The UDP socket of media connections. Same contract as QUDPTransport; only
// the reading differs: each datagram is read straight into one buffer shared
// by the thread's sockets, without asking the kernel for its size first,
// which saves a system call on every packet of the relay's hot path.
//
// One turn of the event loop reads at most MaxBatch datagrams: a sender that
// floods one media port (its address is in every SDP of the call) must not
// keep the relay from its other sockets, its control connections and its
// timers. Datagrams are read only by a read posted to the socket itself, and
// at most one such read waits at any time: readyRead() and the watchdog
// post one when none waits, and only that read, when it runs, lets the next
// one be posted. What a full batch leaves waits in the socket's queue for
// the read it posts behind the events already posted. Reading from a posted
// event also lets a receiver delete the socket from its slot (Qt goes on
// using the socket after readyRead() returns).
class CSBCUDPMediaSocket : public QUDPTransport
{
    Q_OBJECT
public:
    static constexpr int MaxBatch = 64;

    explicit CSBCUDPMediaSocket(QObject* parent = nullptr);

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void requestRead();
    void readPendingDatagrams();

private:
    bool m_ownReads = false;     // the base class's reading is taken over
    int m_watchdogTimer = 0;     // the base class's watchdog, 0 when unknown
    bool m_readQueued = false;   // a read is posted and has not run yet
};

#endif // CSBCUDPMEDIASOCKET_H
