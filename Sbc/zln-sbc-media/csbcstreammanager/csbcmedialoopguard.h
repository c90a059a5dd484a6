#ifndef CSBCMEDIALOOPGUARD_H
#define CSBCMEDIALOOPGUARD_H

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QVector>

// Tells whether a datagram sent to an address and port would arrive at one of
// the relay's own media sockets. A stream that sends there makes the relay
// forward to itself: two linked streams that are each other's remote pass one
// packet round for ever, at full speed.
//
// A socket bound to one unicast address receives what is sent to exactly that
// address (and to 0.0.0.0 or ::, which the kernel sends to the host itself).
// A socket bound to every address (or to a multicast group, which binds every
// IPv4 address) also receives what is sent to a loopback address, to any
// address of the host's interfaces, to a broadcast address and to a group
// that one of the sockets has joined.
//
// A group is the one destination where receiving on what one sends is the
// normal case: a stream that sends to a group and port and one that receives
// on them pass nothing round, since a stream takes only the datagrams of its
// remote. A datagram to a group therefore counts only for a socket that takes
// datagrams from anyone, or whose stream's remote is a socket of the relay
// (the source the datagram leaves with).
//
// The guard holds the relay's sockets while they live: the owner adds each
// one when it is opened and removes it when it is closed. They are kept in
// tables hashed by address and port, together with what the rules above
// derive from them, so that a question costs the same with ten sockets and
// with ten thousand. Adding or removing a socket costs the same too, except
// where it changes whether a group is joined or an address and port is a
// source of the relay: then the sockets that depend on that one address and
// port (or group) are looked at once more.
class CSBCMediaLoopGuard
{
public:
    // A socket that a command is about to open, with the remote whose
    // datagrams its stream takes (and where it sends).
    struct Opening
    {
        QHostAddress addr;
        quint16 port;
        QHostAddress remoteAddr;
        quint16 remotePort;
    };

    // Takes the host's addresses from its network interfaces.
    CSBCMediaLoopGuard();
    // Test hook: the host's addresses and broadcast addresses as given.
    CSBCMediaLoopGuard(const QList<QHostAddress>& hostAddresses,
                       const QList<QHostAddress>& broadcastAddresses);

    // Takes the host's addresses from its network interfaces again: an
    // address may have come or gone since.
    void readHostAddresses();
    void setHostAddresses(const QList<QHostAddress>& hostAddresses,
                          const QList<QHostAddress>& broadcastAddresses);

    // A socket of the relay that takes datagrams from any sender.
    void addLocal(const QHostAddress& addr, quint16 port);
    // The same for a stream that takes only the datagrams of remoteAddr:remotePort
    // (and sends there).
    void addLocal(const QHostAddress& addr, quint16 port, const QHostAddress& remoteAddr,
                  quint16 remotePort);
    // A socket of the relay that matters only as the source of what it sends
    // (and as a member of the group it joined), not as a receiver.
    void addSender(const QHostAddress& addr, quint16 port);
    // Each takes back one add with the same values; nothing when there is none.
    void removeLocal(const QHostAddress& addr, quint16 port);
    void removeLocal(const QHostAddress& addr, quint16 port, const QHostAddress& remoteAddr,
                     quint16 remotePort);
    void removeSender(const QHostAddress& addr, quint16 port);

    // True when a datagram to addr:port reaches one of the sockets added, or
    // one of `opening` as if they had been added with their remotes.
    bool reachesLocal(const QHostAddress& addr, quint16 port,
                      const QVector<Opening>& opening = QVector<Opening>()) const;
    // True when a datagram that a socket added with its remote sends there
    // would reach one of `opening`, were they added.
    bool remoteReaches(const QVector<Opening>& opening) const;

private:
    struct Endpoint
    {
        QHostAddress addr;
        quint16 port;
        bool operator==(const Endpoint& o) const { return port == o.port && addr == o.addr; }
        friend uint qHash(const Endpoint& e, uint seed = 0)
        {
            const uint h = qHash(e.addr, seed);
            return h ^ (uint(e.port) + 0x9e3779b9u + (h << 6) + (h >> 2));
        }
    };
    struct Receiver
    {
        Endpoint local;
        bool fromAnyone;
        Endpoint remote;   // when not from anyone
        bool operator==(const Receiver& o) const
        {
            return fromAnyone == o.fromAnyone && local == o.local && remote == o.remote;
        }
        friend uint qHash(const Receiver& r, uint seed = 0)
        {
            return qHash(r.local, seed) ^ (qHash(r.remote, seed) * 31u) ^ uint(r.fromAnyone);
        }
    };
    // The receivers bound to every address that take the datagrams of one
    // remote: how many on each local port, and whether that remote is a
    // source of the relay.
    struct RemoteUse
    {
        QHash<quint16, int> localPorts;
        bool ownSource = false;
    };

    static QHostAddress plain(const QHostAddress& addr);
    static bool boundEverywhere(const QHostAddress& addr);
    static Opening plain(const Opening& o);
    bool isHostAddress(const QHostAddress& addr) const;
    bool isBroadcast(const QHostAddress& addr) const;
    // True when a datagram from addr:port may have been sent by a socket of the relay.
    bool isOwnSource(const QHostAddress& addr, quint16 port) const;
    // The same with `opening` added.
    bool isOwnSource(const QHostAddress& addr, quint16 port, const QVector<Opening>& opening) const;
    bool isJoinedGroup(const QHostAddress& addr, const QVector<Opening>& opening) const;
    // True when some receiver added on `port`, bound to every address, takes
    // datagrams from the relay once `opening` are added.
    bool takesFromRelayOn(quint16 port, const QVector<Opening>& opening) const;
    bool remoteReaches(const Opening& o, const QVector<Opening>& opening) const;

    void applyReceiver(const Receiver& r, int delta);
    void applyRemoteUse(const Receiver& r, int delta);
    void applyRemote(const Endpoint& remote, int delta);
    void applyOwn(const Endpoint& s, int delta);
    // Whether the remote's receivers take from the relay, brought up to date.
    void recheck(const Endpoint& remote);
    void rebuild();

    QSet<QHostAddress> m_host;
    QSet<QHostAddress> m_broadcast;

    // What was added, as added; everything below follows from it.
    QHash<Receiver, int> m_receivers;
    QHash<Endpoint, int> m_senders;

    // The receivers by address and port, by port, and those bound to every
    // address by port.
    QHash<Endpoint, int> m_receiversAt;
    QHash<quint16, int> m_receiversOn;
    QHash<quint16, int> m_everywhereOn;
    // Receivers bound to every address that take datagrams from the relay, by port.
    QHash<quint16, int> m_takingFromRelayOn;
    // Receivers bound to every address, by their remote.
    QHash<Endpoint, RemoteUse> m_remoteUses;
    // Of those, the ones whose remote is an address of the host: by remote
    // port, the host addresses; and by remote port, the local ports.
    QHash<quint16, QHash<QHostAddress, int>> m_hostRemotes;
    QHash<quint16, QHash<quint16, int>> m_hostRemoteLocalPorts;

    // Every socket (receivers and senders): those bound to one address, those
    // bound to every address by port, and the groups joined.
    QHash<Endpoint, int> m_ownAt;
    QHash<quint16, int> m_ownEverywhereOn;
    QHash<QHostAddress, int> m_groups;

    // The remotes of the receivers: by address and port, the unspecified and
    // loopback ones by port, the groups with their ports, and by port those
    // that are a group one of the sockets joined.
    QHash<Endpoint, int> m_remotesAt;
    QHash<quint16, int> m_unspecifiedRemotesOn;
    QHash<quint16, int> m_loopbackRemotesOn;
    QHash<QHostAddress, QHash<quint16, int>> m_groupRemotePorts;
    QHash<quint16, int> m_joinedGroupRemotesOn;
};

#endif // CSBCMEDIALOOPGUARD_H
