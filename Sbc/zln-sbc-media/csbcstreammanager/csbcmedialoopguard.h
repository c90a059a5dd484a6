#ifndef CSBCMEDIALOOPGUARD_H
#define CSBCMEDIALOOPGUARD_H

#include <QHostAddress>
#include <QList>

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
class CSBCMediaLoopGuard
{
public:
    // Takes the host's addresses from its network interfaces.
    CSBCMediaLoopGuard();
    // Test hook: the host's addresses and broadcast addresses as given.
    CSBCMediaLoopGuard(const QList<QHostAddress>& hostAddresses,
                       const QList<QHostAddress>& broadcastAddresses);

    // A socket of the relay, or one that a command is about to open, that
    // takes datagrams from any sender.
    void addLocal(const QHostAddress& addr, quint16 port);
    // The same for a stream that takes only the datagrams of remoteAddr:remotePort.
    void addLocal(const QHostAddress& addr, quint16 port, const QHostAddress& remoteAddr,
                  quint16 remotePort);
    // A socket of the relay that matters only as the source of what it sends
    // (and as a member of the group it joined), not as a receiver.
    void addSender(const QHostAddress& addr, quint16 port);
    // True when a datagram to addr:port reaches one of the sockets added.
    bool reachesLocal(const QHostAddress& addr, quint16 port) const;

private:
    struct Local
    {
        QHostAddress addr;
        quint16 port;
        bool fromAnyone;
        QHostAddress remoteAddr;   // when not from anyone
        quint16 remotePort;
    };
    struct Socket
    {
        QHostAddress addr;
        quint16 port;
    };
    static QHostAddress plain(const QHostAddress& addr);
    static bool boundEverywhere(const QHostAddress& addr);
    bool isHostAddress(const QHostAddress& addr) const;
    bool isJoinedGroup(const QHostAddress& addr) const;
    // True when a datagram from addr:port may have been sent by a socket of the relay.
    bool isOwnSource(const QHostAddress& addr, quint16 port) const;
    // True when the socket passes on a datagram that the relay sent to a group.
    bool takesFromRelay(const Local& l) const;

    QList<QHostAddress> m_host;
    QList<QHostAddress> m_broadcast;
    QList<Local> m_locals;    // the receivers
    QList<Socket> m_own;      // every socket added, receivers and senders
};

#endif // CSBCMEDIALOOPGUARD_H
