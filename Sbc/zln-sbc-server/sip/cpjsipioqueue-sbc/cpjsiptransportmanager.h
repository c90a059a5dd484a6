#pragma once
#include <QByteArray>
#include <QHash>
#include <QHostAddress>

class QUDPTransport;

namespace PJIOQUEUE {

// Descriptor value that no bound transport carries.
constexpr qintptr kInvalidSock = -1;

// Receive buffer asked for every signalling socket: room for a burst of
// requests that arrives while the main thread is busy elsewhere.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// A request that waited in a signalling socket's queue longer than this is
// dropped at read. When the server is slower than the requests come, the
// queue can hold more than T1 (500 ms) of them: a request answered after
// that has already been retransmitted, and the copy waiting behind it costs
// the server again. Such a request is dropped and its copy answered instead.
// Just under T1, so that an answer given at the bound still reaches its
// sender before the first retransmission: a lower bound would also drop
// requests whose only copy it is (the sender retransmits them later), and
// reading those costs the time the server lacks.
constexpr int kSipMaxQueueAgeMs = 450;

using CudpHashBySock = QHash<qintptr, QUDPTransport*>;

// The bound SIP signalling sockets of the process, keyed by their socket
// descriptor. Owns the transports.
class cpjsiptransportmanager {
public:
    cpjsiptransportmanager() = default;
    virtual ~cpjsiptransportmanager();
    cpjsiptransportmanager(const cpjsiptransportmanager&) = delete;
    cpjsiptransportmanager& operator=(const cpjsiptransportmanager&) = delete;

    // Binds a new transport to the address and port, asks for a receive
    // buffer of kReceiveBufferBytes and bounds the age of what it reads by
    // kSipMaxQueueAgeMs; bound to every address, it also reports where each
    // datagram was sent to. Its descriptor, or kInvalidSock when the bind
    // failed.
    qintptr registerUDPtransport(const QHostAddress& address, quint16 port);
    // Not supported: always kInvalidSock.
    qintptr registerUDPtransport(const QHostAddress& address, const QHostAddress& group, quint16 port);
    // Removes and deletes (closes) the transport; false when unknown.
    bool unregisterTransport(qintptr sock);
    // The same for a transport that may be inside its own signal: the entry
    // goes at once, the socket is closed and deleted from the event loop.
    bool unregisterTransportLater(qintptr sock);
    QUDPTransport* find_transport_by_sock(qintptr sock) const;
    // The receive buffer the kernel gave the socket of a transport, in bytes
    // as the kernel reports it (Linux counts its bookkeeping too, twice what
    // was asked); -1 when unknown.
    int receiveBufferSize(qintptr sock) const;
    // Deletes every transport.
    void clear();
    const CudpHashBySock& transports() const { return m_udp_signalling; }

    // Sends one datagram synchronously on the transport of the descriptor,
    // from the local address `source` when given and the transport is bound
    // to every address. False when there is no such transport or the send failed.
    bool sendDatagram(qintptr sock, const QByteArray& data, const QHostAddress& host, quint16 port,
                      const QHostAddress& source = QHostAddress()) const;

private:
    CudpHashBySock m_udp_signalling;
};

// The process's manager: created and deleted by the session control engine.
extern cpjsiptransportmanager* pjsiptransportmanager;

// Sends through the global manager; false when it does not exist.
bool sendDatagram(qintptr sock, const QByteArray& data, const QHostAddress& host, quint16 port,
                  const QHostAddress& source = QHostAddress());

} // namespace PJIOQUEUE
