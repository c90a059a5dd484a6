#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmedialoopguard.h"

#include <QNetworkInterface>

#include "Terminal/Server/transports/qudptransport.h"

CSBCMediaLoopGuard::CSBCMediaLoopGuard()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry& e : entries) {
            m_host << plain(e.ip());
            if (!e.broadcast().isNull())
                m_broadcast << plain(e.broadcast());
        }
    }
}

CSBCMediaLoopGuard::CSBCMediaLoopGuard(const QList<QHostAddress>& hostAddresses,
                                       const QList<QHostAddress>& broadcastAddresses)
{
    for (const QHostAddress& a : hostAddresses)
        m_host << plain(a);
    for (const QHostAddress& a : broadcastAddresses)
        m_broadcast << plain(a);
}

void CSBCMediaLoopGuard::addLocal(const QHostAddress& addr, quint16 port)
{
    m_locals.append(Local{plain(addr), port, true, QHostAddress(), 0});
    addSender(addr, port);
}

void CSBCMediaLoopGuard::addLocal(const QHostAddress& addr, quint16 port, const QHostAddress& remoteAddr,
                                  quint16 remotePort)
{
    m_locals.append(Local{plain(addr), port, false, plain(remoteAddr), remotePort});
    addSender(addr, port);
}

void CSBCMediaLoopGuard::addSender(const QHostAddress& addr, quint16 port)
{
    m_own.append(Socket{plain(addr), port});
}

// IPv4 addresses written in their IPv6-mapped form compare as IPv4.
QHostAddress CSBCMediaLoopGuard::plain(const QHostAddress& addr)
{
    bool isV4 = false;
    const quint32 v4 = addr.toIPv4Address(&isV4);
    if (isV4 && addr.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4);
    return addr;
}

bool CSBCMediaLoopGuard::boundEverywhere(const QHostAddress& addr)
{
    return QUDPTransport::IsAnyAddress(addr) || QUDPTransport::IsMultiCast(addr);
}

bool CSBCMediaLoopGuard::isHostAddress(const QHostAddress& addr) const
{
    if (addr.isLoopback())
        return true;
    for (const QHostAddress& h : m_host)
        if (h == addr)
            return true;
    return false;
}

bool CSBCMediaLoopGuard::isJoinedGroup(const QHostAddress& addr) const
{
    for (const Socket& s : m_own)
        if (QUDPTransport::IsMultiCast(s.addr) && s.addr == addr)
            return true;
    return false;
}

bool CSBCMediaLoopGuard::isOwnSource(const QHostAddress& addr, quint16 port) const
{
    // A socket bound to one address sends from it; one bound to every
    // address (or to a group) from whichever address of the host the route
    // picks. No datagram comes from an unspecified, broadcast or group address.
    for (const Socket& s : m_own) {
        if (s.port != port)
            continue;
        if (boundEverywhere(s.addr) ? isHostAddress(addr) : addr == s.addr)
            return true;
    }
    return false;
}

bool CSBCMediaLoopGuard::takesFromRelay(const Local& l) const
{
    return l.fromAnyone || isOwnSource(l.remoteAddr, l.remotePort);
}

bool CSBCMediaLoopGuard::reachesLocal(const QHostAddress& addr, quint16 port) const
{
    const QHostAddress to = plain(addr);
    if (to.isNull())
        return false;   // nothing can be sent there
    const bool unspecified = QUDPTransport::IsAnyAddress(to);
    const bool broadcast = to == QHostAddress(QHostAddress::Broadcast) || m_broadcast.contains(to);
    const bool group = QUDPTransport::IsMultiCast(to);
    for (const Local& l : m_locals) {
        if (l.port != port)
            continue;
        if (group) {
            // Received on the group's own socket, or on one bound to every
            // address while a socket of the relay has joined it.
            const bool received = to == l.addr || (boundEverywhere(l.addr) && isJoinedGroup(to));
            if (received && takesFromRelay(l))
                return true;
            continue;
        }
        if (unspecified || to == l.addr)
            return true;
        if (!boundEverywhere(l.addr))
            continue;
        if (isHostAddress(to) || broadcast)
            return true;
    }
    return false;
}
