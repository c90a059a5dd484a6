#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmedialoopguard.h"

#include <QNetworkInterface>

#include "Terminal/Server/transports/qudptransport.h"

namespace {

// Adds delta to the count under key; a count that reaches 0 leaves the table.
// True when the key came into the table or left it.
template <typename K>
bool bump(QHash<K, int>& counts, const K& key, int delta)
{
    if (delta == 0)
        return false;
    auto it = counts.find(key);
    const int before = it == counts.end() ? 0 : it.value();
    const int after = before + delta;
    if (after > 0 && it != counts.end())
        it.value() = after;
    else if (after > 0)
        counts.insert(key, after);
    else if (it != counts.end())
        counts.erase(it);
    return (before > 0) != (after > 0);
}

// The same for a count in a table of tables; an inner table that empties goes.
template <typename K1, typename K2>
void bump(QHash<K1, QHash<K2, int>>& counts, const K1& outer, const K2& inner, int delta)
{
    auto it = counts.find(outer);
    if (it == counts.end()) {
        if (delta <= 0)
            return;
        it = counts.insert(outer, QHash<K2, int>());
    }
    bump(it.value(), inner, delta);
    if (it.value().isEmpty())
        counts.erase(it);
}

} // namespace

CSBCMediaLoopGuard::CSBCMediaLoopGuard()
{
    readHostAddresses();
}

CSBCMediaLoopGuard::CSBCMediaLoopGuard(const QList<QHostAddress>& hostAddresses,
                                       const QList<QHostAddress>& broadcastAddresses)
{
    setHostAddresses(hostAddresses, broadcastAddresses);
}

void CSBCMediaLoopGuard::readHostAddresses()
{
    QList<QHostAddress> host;
    QList<QHostAddress> broadcast;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry& e : entries) {
            host << e.ip();
            if (!e.broadcast().isNull())
                broadcast << e.broadcast();
        }
    }
    setHostAddresses(host, broadcast);
}

void CSBCMediaLoopGuard::setHostAddresses(const QList<QHostAddress>& hostAddresses,
                                          const QList<QHostAddress>& broadcastAddresses)
{
    QSet<QHostAddress> host;
    for (const QHostAddress& a : hostAddresses)
        host.insert(plain(a));
    QSet<QHostAddress> broadcast;
    for (const QHostAddress& a : broadcastAddresses)
        broadcast.insert(plain(a));
    m_broadcast = broadcast;
    if (host == m_host)
        return;
    // Which remotes are the host's own, and so which receivers take from the
    // relay, follows from the host's addresses: derived again.
    m_host = host;
    rebuild();
}

void CSBCMediaLoopGuard::addLocal(const QHostAddress& addr, quint16 port)
{
    const Receiver r{Endpoint{plain(addr), port}, true, Endpoint{QHostAddress(), 0}};
    bump(m_receivers, r, 1);
    applyReceiver(r, 1);
}

void CSBCMediaLoopGuard::addLocal(const QHostAddress& addr, quint16 port, const QHostAddress& remoteAddr,
                                  quint16 remotePort)
{
    const Receiver r{Endpoint{plain(addr), port}, false, Endpoint{plain(remoteAddr), remotePort}};
    bump(m_receivers, r, 1);
    applyReceiver(r, 1);
}

void CSBCMediaLoopGuard::addSender(const QHostAddress& addr, quint16 port)
{
    const Endpoint s{plain(addr), port};
    bump(m_senders, s, 1);
    applyOwn(s, 1);
}

void CSBCMediaLoopGuard::removeLocal(const QHostAddress& addr, quint16 port)
{
    const Receiver r{Endpoint{plain(addr), port}, true, Endpoint{QHostAddress(), 0}};
    if (!m_receivers.contains(r))
        return;
    bump(m_receivers, r, -1);
    applyReceiver(r, -1);
}

void CSBCMediaLoopGuard::removeLocal(const QHostAddress& addr, quint16 port,
                                     const QHostAddress& remoteAddr, quint16 remotePort)
{
    const Receiver r{Endpoint{plain(addr), port}, false, Endpoint{plain(remoteAddr), remotePort}};
    if (!m_receivers.contains(r))
        return;
    bump(m_receivers, r, -1);
    applyReceiver(r, -1);
}

void CSBCMediaLoopGuard::removeSender(const QHostAddress& addr, quint16 port)
{
    const Endpoint s{plain(addr), port};
    if (!m_senders.contains(s))
        return;
    bump(m_senders, s, -1);
    applyOwn(s, -1);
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

CSBCMediaLoopGuard::Opening CSBCMediaLoopGuard::plain(const Opening& o)
{
    return Opening{plain(o.addr), o.port, plain(o.remoteAddr), o.remotePort};
}

bool CSBCMediaLoopGuard::boundEverywhere(const QHostAddress& addr)
{
    return QUDPTransport::IsAnyAddress(addr) || QUDPTransport::IsMultiCast(addr);
}

bool CSBCMediaLoopGuard::isHostAddress(const QHostAddress& addr) const
{
    return addr.isLoopback() || m_host.contains(addr);
}

bool CSBCMediaLoopGuard::isBroadcast(const QHostAddress& addr) const
{
    return addr == QHostAddress(QHostAddress::Broadcast) || m_broadcast.contains(addr);
}

bool CSBCMediaLoopGuard::isOwnSource(const QHostAddress& addr, quint16 port) const
{
    // A socket bound to one address sends from it; one bound to every
    // address (or to a group) from whichever address of the host the route
    // picks. No datagram comes from an unspecified, broadcast or group address.
    return m_ownAt.contains(Endpoint{addr, port}) || (m_ownEverywhereOn.contains(port) && isHostAddress(addr));
}

bool CSBCMediaLoopGuard::isOwnSource(const QHostAddress& addr, quint16 port,
                                     const QVector<Opening>& opening) const
{
    if (isOwnSource(addr, port))
        return true;
    for (const Opening& o : opening)
        if (o.port == port && (boundEverywhere(o.addr) ? isHostAddress(addr) : addr == o.addr))
            return true;
    return false;
}

bool CSBCMediaLoopGuard::isJoinedGroup(const QHostAddress& addr, const QVector<Opening>& opening) const
{
    if (m_groups.contains(addr))
        return true;
    for (const Opening& o : opening)
        if (QUDPTransport::IsMultiCast(o.addr) && o.addr == addr)
            return true;
    return false;
}

bool CSBCMediaLoopGuard::takesFromRelayOn(quint16 port, const QVector<Opening>& opening) const
{
    if (m_takingFromRelayOn.contains(port))
        return true;
    // A receiver added whose remote only the opening sockets make a source of the relay.
    for (const Opening& o : opening) {
        if (boundEverywhere(o.addr)) {
            const auto it = m_hostRemoteLocalPorts.constFind(o.port);
            if (it != m_hostRemoteLocalPorts.constEnd() && it.value().contains(port))
                return true;
        } else {
            const auto it = m_remoteUses.constFind(Endpoint{o.addr, o.port});
            if (it != m_remoteUses.constEnd() && it.value().localPorts.contains(port))
                return true;
        }
    }
    // An opening socket itself.
    for (const Opening& o : opening)
        if (o.port == port && boundEverywhere(o.addr) && isOwnSource(o.remoteAddr, o.remotePort, opening))
            return true;
    return false;
}

bool CSBCMediaLoopGuard::reachesLocal(const QHostAddress& addr, quint16 port,
                                      const QVector<Opening>& opening) const
{
    const QHostAddress to = plain(addr);
    if (to.isNull())
        return false;   // nothing can be sent there
    QVector<Opening> open;
    open.reserve(opening.size());
    for (const Opening& o : opening)
        open << plain(o);
    if (QUDPTransport::IsMultiCast(to)) {
        // Received on the group's own socket, or on one bound to every
        // address while a socket of the relay has joined it (the group's own
        // socket is one of those), by a receiver that takes from the relay.
        return isJoinedGroup(to, open) && takesFromRelayOn(port, open);
    }
    const bool unspecified = QUDPTransport::IsAnyAddress(to);
    const bool everywhere = isHostAddress(to) || isBroadcast(to);
    if ((unspecified && m_receiversOn.contains(port)) || m_receiversAt.contains(Endpoint{to, port})
        || (everywhere && m_everywhereOn.contains(port)))
        return true;
    for (const Opening& o : qAsConst(open))
        if (o.port == port && (unspecified || to == o.addr || (everywhere && boundEverywhere(o.addr))))
            return true;
    return false;
}

bool CSBCMediaLoopGuard::remoteReaches(const QVector<Opening>& opening) const
{
    QVector<Opening> open;
    open.reserve(opening.size());
    for (const Opening& o : opening)
        open << plain(o);
    for (const Opening& o : qAsConst(open))
        if (remoteReaches(o, open))
            return true;
    return false;
}

bool CSBCMediaLoopGuard::remoteReaches(const Opening& o, const QVector<Opening>& opening) const
{
    const quint16 port = o.port;
    if (m_unspecifiedRemotesOn.contains(port))
        return true;
    // A remote equal to a group address is a group: below.
    if (!QUDPTransport::IsMultiCast(o.addr) && m_remotesAt.contains(Endpoint{o.addr, port}))
        return true;
    if (!boundEverywhere(o.addr))
        return false;
    if (m_loopbackRemotesOn.contains(port) || m_remotesAt.contains(Endpoint{QHostAddress(QHostAddress::Broadcast), port}))
        return true;
    for (const QHostAddress& h : m_host)
        if (!QUDPTransport::IsMultiCast(h) && m_remotesAt.contains(Endpoint{h, port}))
            return true;
    for (const QHostAddress& b : m_broadcast)
        if (!QUDPTransport::IsMultiCast(b) && m_remotesAt.contains(Endpoint{b, port}))
            return true;
    // A remote that is a group joined by a socket of the relay, when this
    // socket takes from the relay.
    if (!isOwnSource(o.remoteAddr, o.remotePort, opening))
        return false;
    if (m_joinedGroupRemotesOn.contains(port))
        return true;
    for (const Opening& p : opening)
        if (QUDPTransport::IsMultiCast(p.addr) && m_remotesAt.contains(Endpoint{p.addr, port}))
            return true;
    return false;
}

void CSBCMediaLoopGuard::applyReceiver(const Receiver& r, int delta)
{
    bump(m_receiversAt, r.local, delta);
    bump(m_receiversOn, r.local.port, delta);
    if (boundEverywhere(r.local.addr)) {
        bump(m_everywhereOn, r.local.port, delta);
        if (r.fromAnyone)
            bump(m_takingFromRelayOn, r.local.port, delta);
        else
            applyRemoteUse(r, delta);
    }
    if (!r.fromAnyone)
        applyRemote(r.remote, delta);
    applyOwn(r.local, delta);
}

void CSBCMediaLoopGuard::applyRemoteUse(const Receiver& r, int delta)
{
    auto it = m_remoteUses.find(r.remote);
    if (it == m_remoteUses.end()) {
        if (delta <= 0)
            return;
        it = m_remoteUses.insert(r.remote, RemoteUse());
        it.value().ownSource = isOwnSource(r.remote.addr, r.remote.port);
    }
    bump(it.value().localPorts, r.local.port, delta);
    if (it.value().ownSource)
        bump(m_takingFromRelayOn, r.local.port, delta);
    if (it.value().localPorts.isEmpty())
        m_remoteUses.erase(it);
    if (isHostAddress(r.remote.addr)) {
        bump(m_hostRemotes, r.remote.port, r.remote.addr, delta);
        bump(m_hostRemoteLocalPorts, r.remote.port, r.local.port, delta);
    }
}

void CSBCMediaLoopGuard::applyRemote(const Endpoint& remote, int delta)
{
    if (remote.addr.isNull())
        return;   // no datagram goes there
    bump(m_remotesAt, remote, delta);
    if (QUDPTransport::IsAnyAddress(remote.addr))
        bump(m_unspecifiedRemotesOn, remote.port, delta);
    if (remote.addr.isLoopback())
        bump(m_loopbackRemotesOn, remote.port, delta);
    if (QUDPTransport::IsMultiCast(remote.addr)) {
        bump(m_groupRemotePorts, remote.addr, remote.port, delta);
        if (m_groups.contains(remote.addr))
            bump(m_joinedGroupRemotesOn, remote.port, delta);
    }
}

void CSBCMediaLoopGuard::applyOwn(const Endpoint& s, int delta)
{
    if (QUDPTransport::IsMultiCast(s.addr) && bump(m_groups, s.addr, delta)) {
        // The group was joined or left: the remotes sent to it count or not.
        const int sign = m_groups.contains(s.addr) ? 1 : -1;
        const auto it = m_groupRemotePorts.constFind(s.addr);
        if (it != m_groupRemotePorts.constEnd())
            for (auto p = it.value().constBegin(); p != it.value().constEnd(); ++p)
                bump(m_joinedGroupRemotesOn, p.key(), sign * p.value());
    }
    if (boundEverywhere(s.addr)) {
        // Every address of the host on this port became a source of the relay, or stopped being one.
        if (bump(m_ownEverywhereOn, s.port, delta)) {
            const QList<QHostAddress> hosts = m_hostRemotes.value(s.port).keys();
            for (const QHostAddress& h : hosts)
                recheck(Endpoint{h, s.port});
        }
    } else if (bump(m_ownAt, s, delta)) {
        recheck(s);
    }
}

void CSBCMediaLoopGuard::recheck(const Endpoint& remote)
{
    auto it = m_remoteUses.find(remote);
    if (it == m_remoteUses.end())
        return;
    const bool now = isOwnSource(remote.addr, remote.port);
    if (now == it.value().ownSource)
        return;
    it.value().ownSource = now;
    const QHash<quint16, int>& ports = it.value().localPorts;
    for (auto p = ports.constBegin(); p != ports.constEnd(); ++p)
        bump(m_takingFromRelayOn, p.key(), now ? p.value() : -p.value());
}

void CSBCMediaLoopGuard::rebuild()
{
    m_receiversAt.clear();
    m_receiversOn.clear();
    m_everywhereOn.clear();
    m_takingFromRelayOn.clear();
    m_remoteUses.clear();
    m_hostRemotes.clear();
    m_hostRemoteLocalPorts.clear();
    m_ownAt.clear();
    m_ownEverywhereOn.clear();
    m_groups.clear();
    m_remotesAt.clear();
    m_unspecifiedRemotesOn.clear();
    m_loopbackRemotesOn.clear();
    m_groupRemotePorts.clear();
    m_joinedGroupRemotesOn.clear();
    for (auto it = m_receivers.constBegin(); it != m_receivers.constEnd(); ++it)
        applyReceiver(it.key(), it.value());
    for (auto it = m_senders.constBegin(); it != m_senders.constEnd(); ++it)
        applyOwn(it.key(), it.value());
}
