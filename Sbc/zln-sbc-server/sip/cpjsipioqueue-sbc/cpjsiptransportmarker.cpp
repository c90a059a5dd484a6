#include "cpjsiptransportmarker.h"

#include "Terminal/Server/transports/qudptransport.h"

namespace PJIOQUEUE {

cpjsiptransportmarker::cpjsiptransportmarker(QObject* parent) : QObject(parent) {}

cpjsiptransportmarker::~cpjsiptransportmarker() = default;

bool cpjsiptransportmarker::registerOnUse(QUDPTransport* transport, Sink sink)
{
    if (!transport || !sink || m_udp_transport)
        return false;
    m_udp_transport = transport;
    m_sink = std::move(sink);
    connect(transport, &QUDPTransport::DataReceived, this, &cpjsiptransportmarker::DataReceived);
    connect(transport, &QUDPTransport::DataSent, this, &cpjsiptransportmarker::DataSent);
    m_armed = true;
    return true;
}

QUDPTransport* cpjsiptransportmarker::transport() const
{
    return m_udp_transport.data();
}

qintptr cpjsiptransportmarker::get_sock() const
{
    return m_udp_transport ? m_udp_transport->socketDescriptor() : qintptr(-1);
}

void cpjsiptransportmarker::DataReceived(const QByteArray& data, const QHostAddress& address, quint16 port)
{
    if (data.isEmpty())
        return;
    const QByteArray bytes = data.size() > kSipRxCapacity ? data.left(kSipRxCapacity) : data;
    if (!m_armed || m_busy || !m_sink) {
        if (m_logLevel > 0)
            emit logMessage(1, QStringLiteral("CPJSIPTransport DEBUG MSG [addr=%1:%2 -> sz=%3] -> FAIL [NO TASK]")
                                   .arg(QString::fromLatin1(address.toString().toLatin1()))
                                   .arg(port)
                                   .arg(bytes.size()));
        return;
    }
    if (bytes.size() <= kSipKeepAliveMax)
        return;
    SipPacketInfo info;
    info.source = address;
    info.sourcePort = port;
    if (m_udp_transport) {
        info.sock = m_udp_transport->socketDescriptor();
        info.localAddress = m_udp_transport->localAddress();
        info.localPort = m_udp_transport->localPort();
        info.destination = m_udp_transport->DatagramDestination();
    }
    QPointer<cpjsiptransportmarker> guard(this);
    m_busy = true;
    m_sink(info, bytes);
    if (guard)
        m_busy = false;
}

void cpjsiptransportmarker::DataSent(const QByteArray&, const QHostAddress&, quint16) {}

} // namespace PJIOQUEUE
