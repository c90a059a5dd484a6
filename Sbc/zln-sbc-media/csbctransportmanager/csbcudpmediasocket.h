#ifndef CSBCUDPMEDIASOCKET_H
#define CSBCUDPMEDIASOCKET_H

#include "Terminal/Server/transports/qudptransport.h"

// The UDP socket of media connections. Same contract as QUDPTransport; only
// the reading differs: each datagram is read straight into one buffer shared
// by the thread's sockets, without asking the kernel for its size first,
// which saves a system call on every packet of the relay's hot path.
//
// One turn of the event loop reads at most MaxBatch datagrams: a sender that
// floods one media port (its address is in every SDP of the call) must not
// keep the relay from its other sockets, its control connections and its
// timers. What is left waits in the socket's queue and is read on a later
// turn, by a read queued behind the events already posted.
class CSBCUDPMediaSocket : public QUDPTransport
{
    Q_OBJECT
public:
    static constexpr int MaxBatch = 64;

    explicit CSBCUDPMediaSocket(QObject* parent = nullptr);

private slots:
    void readPendingDatagrams();

private:
    bool m_readQueued = false;   // a later read is posted already
};

#endif // CSBCUDPMEDIASOCKET_H
