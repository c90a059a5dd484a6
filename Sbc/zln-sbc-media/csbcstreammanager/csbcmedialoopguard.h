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
class CSBCMediaLoopGuard
{
public:
    // Takes the host's addresses from its network interfaces.
    CSBCMediaLoopGuard();
    // Test hook: the host's addresses and broadcast addresses as given.
    CSBCMediaLoopGuard(const QList<QHostAddress>& hostAddresses,
                       const QList<QHostAddress>& broadcastAddresses);

    // A socket of the relay, or one that a command is about to open.
    void addLocal(const QHostAddress& addr, quint16 port);
    // True when a datagram to addr:port reaches one of the sockets added.
    bool reachesLocal(const QHostAddress& addr, quint16 port) const;

private:
    struct Local
    {
        QHostAddress addr;
        quint16 port;
    };
    static QHostAddress plain(const QHostAddress& addr);
    static bool boundEverywhere(const QHostAddress& addr);
    bool isHostAddress(const QHostAddress& addr) const;
    bool isJoinedGroup(const QHostAddress& addr) const;

    QList<QHostAddress> m_host;
    QList<QHostAddress> m_broadcast;
    QList<Local> m_locals;
};

#endif // CSBCMEDIALOOPGUARD_H
