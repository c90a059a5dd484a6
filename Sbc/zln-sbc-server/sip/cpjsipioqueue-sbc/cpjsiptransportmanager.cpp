#include "cpjsiptransportmanager.h"

#include "Terminal/Server/transports/qudptransport.h"

#include <sys/socket.h>

namespace PJIOQUEUE {

namespace {

int grantedReceiveBuffer(qintptr sock)
{
    int size = 0;
    socklen_t len = sizeof(size);
    if (::getsockopt(int(sock), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
        return -1;
    return size;
}

void enlargeReceiveBuffer(qintptr sock)
{
    int size = kReceiveBufferBytes;
    ::setsockopt(int(sock), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
#ifdef SO_RCVBUFFORCE
    // Beyond the system's limit (net.core.rmem_max) only with CAP_NET_ADMIN;
    // without it the smaller buffer stays and the caller reports it.
    if (grantedReceiveBuffer(sock) < kReceiveBufferBytes)
        ::setsockopt(int(sock), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
#endif
}

} // namespace

cpjsiptransportmanager* pjsiptransportmanager = nullptr;

cpjsiptransportmanager::~cpjsiptransportmanager()
{
    clear();
}

qintptr cpjsiptransportmanager::registerUDPtransport(const QHostAddress& address, quint16 port)
{
    auto* transport = new QUDPTransport(nullptr);
    if (!transport->Connect(address, port)) {
        delete transport;
        return kInvalidSock;
    }
    const qintptr sock = transport->socketDescriptor();
    if (sock < 0 || m_udp_signalling.contains(sock)) {
        delete transport;
        return kInvalidSock;
    }
    enlargeReceiveBuffer(sock);
    transport->SetMaxQueueAge(kSipMaxQueueAgeMs);
    // Answers leave from the address their request came to: on a socket
    // bound to every address that is known only from each datagram.
    if (QUDPTransport::IsAnyAddress(transport->localAddress()))
        transport->SetReportDestination(true);
    m_udp_signalling.insert(sock, transport);
    return sock;
}

qintptr cpjsiptransportmanager::registerUDPtransport(const QHostAddress&, const QHostAddress&, quint16)
{
    return kInvalidSock;
}

bool cpjsiptransportmanager::unregisterTransport(qintptr sock)
{
    QUDPTransport* transport = m_udp_signalling.take(sock);
    if (!transport)
        return false;
    delete transport;
    return true;
}

bool cpjsiptransportmanager::unregisterTransportLater(qintptr sock)
{
    QUDPTransport* transport = m_udp_signalling.take(sock);
    if (!transport)
        return false;
    QObject::disconnect(transport, &QUDPTransport::DataReceived, nullptr, nullptr);
    transport->close();
    transport->deleteLater();
    return true;
}

int cpjsiptransportmanager::receiveBufferSize(qintptr sock) const
{
    if (!m_udp_signalling.contains(sock))
        return -1;
    return grantedReceiveBuffer(sock);
}

QUDPTransport* cpjsiptransportmanager::find_transport_by_sock(qintptr sock) const
{
    return m_udp_signalling.value(sock, nullptr);
}

void cpjsiptransportmanager::clear()
{
    const QList<qintptr> socks = m_udp_signalling.keys();
    for (qintptr s : socks)
        unregisterTransport(s);
}

bool cpjsiptransportmanager::sendDatagram(qintptr sock, const QByteArray& data, const QHostAddress& host,
                                          quint16 port, const QHostAddress& source) const
{
    QUDPTransport* transport = find_transport_by_sock(sock);
    return transport && transport->Send2Host(data, host, port, source);
}

bool sendDatagram(qintptr sock, const QByteArray& data, const QHostAddress& host, quint16 port,
                  const QHostAddress& source)
{
    return pjsiptransportmanager && pjsiptransportmanager->sendDatagram(sock, data, host, port, source);
}

} // namespace PJIOQUEUE
