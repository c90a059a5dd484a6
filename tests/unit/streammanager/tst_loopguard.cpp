// The media loop guard on a host given by hand (one interface 10.1.2.3/24,
// broadcast 10.1.2.255): which destinations reach which sockets of the relay,
// also as sockets come and go, checked against the rules written out plainly.

#include <QRandomGenerator>
#include <QtTest>

#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmedialoopguard.h"
#include "Terminal/Server/transports/qudptransport.h"

namespace {

// "addr:port" as written in the table.
bool parseEndpoint(const QString& text, QHostAddress& addr, quint16& port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    port = quint16(text.mid(colon + 1).toUInt(&ok));
    return colon > 0 && ok && addr.setAddress(text.left(colon));
}

// Applies one socket of a table to the guard: "local" takes datagrams from
// anyone, "local<remote" only those of its remote, "=local" only sends; a
// leading "-" removes such a socket again.
bool applySocket(CSBCMediaLoopGuard& guard, const QString& text)
{
    const bool remove = text.startsWith(QLatin1Char('-'));
    const QString s = text.mid(remove ? 1 : 0);
    const bool sendOnly = s.startsWith(QLatin1Char('='));
    const QStringList parts = s.mid(sendOnly ? 1 : 0).split(QLatin1Char('<'));
    QHostAddress local, remote;
    quint16 localPort = 0, remotePort = 0;
    if (!parseEndpoint(parts[0], local, localPort))
        return false;
    if (sendOnly) {
        remove ? guard.removeSender(local, localPort) : guard.addSender(local, localPort);
    } else if (parts.size() == 1) {
        remove ? guard.removeLocal(local, localPort) : guard.addLocal(local, localPort);
    } else {
        if (!parseEndpoint(parts[1], remote, remotePort))
            return false;
        remove ? guard.removeLocal(local, localPort, remote, remotePort)
               : guard.addLocal(local, localPort, remote, remotePort);
    }
    return true;
}

// The guard's rules written out plainly: every question walks every socket.
// The guard must answer as this does, whatever came and went before.
class PlainGuard
{
public:
    struct Local
    {
        QHostAddress addr;
        quint16 port;
        bool fromAnyone;
        QHostAddress remoteAddr;
        quint16 remotePort;
    };
    struct Socket
    {
        QHostAddress addr;
        quint16 port;
    };

    QList<QHostAddress> host;
    QList<QHostAddress> broadcast;
    QList<Local> locals;   // receivers
    QList<Socket> own;     // every socket, receivers and senders

    void addLocal(const Local& l)
    {
        locals.append(Local{plain(l.addr), l.port, l.fromAnyone, plain(l.remoteAddr), l.remotePort});
        own.append(Socket{plain(l.addr), l.port});
    }

    static QHostAddress plain(const QHostAddress& addr)
    {
        bool isV4 = false;
        const quint32 v4 = addr.toIPv4Address(&isV4);
        return isV4 && addr.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(v4) : addr;
    }
    static bool everywhere(const QHostAddress& a)
    {
        return QUDPTransport::IsAnyAddress(a) || QUDPTransport::IsMultiCast(a);
    }
    bool isHost(const QHostAddress& a) const { return a.isLoopback() || host.contains(a); }
    bool ownSource(const QHostAddress& a, quint16 port) const
    {
        for (const Socket& s : own)
            if (s.port == port && (everywhere(s.addr) ? isHost(a) : a == s.addr))
                return true;
        return false;
    }
    bool reachesLocal(const QHostAddress& addr, quint16 port) const
    {
        const QHostAddress to = plain(addr);
        if (to.isNull())
            return false;
        const bool unspecified = QUDPTransport::IsAnyAddress(to);
        const bool bcast = to == QHostAddress(QHostAddress::Broadcast) || broadcast.contains(to);
        const bool group = QUDPTransport::IsMultiCast(to);
        bool joined = false;
        for (const Socket& s : own)
            joined = joined || (QUDPTransport::IsMultiCast(s.addr) && s.addr == to);
        for (const Local& l : locals) {
            if (l.port != port)
                continue;
            if (group) {
                if ((to == l.addr || (everywhere(l.addr) && joined))
                    && (l.fromAnyone || ownSource(l.remoteAddr, l.remotePort)))
                    return true;
                continue;
            }
            if (unspecified || to == l.addr || (everywhere(l.addr) && (isHost(to) || bcast)))
                return true;
        }
        return false;
    }

    // As a command about to open `opening` asks: a datagram it sends reaches
    // a socket of the relay or of its own ...
    bool openingReaches(const QHostAddress& addr, quint16 port,
                        const QVector<CSBCMediaLoopGuard::Opening>& opening) const
    {
        PlainGuard relay = *this;
        for (const auto& o : opening)
            relay.addLocal(Local{o.addr, o.port, false, o.remoteAddr, o.remotePort});
        return relay.reachesLocal(addr, port);
    }
    // ... or one that a socket of the relay sends reaches one of `opening`.
    bool remoteReaches(const QVector<CSBCMediaLoopGuard::Opening>& opening) const
    {
        PlainGuard added;
        added.host = host;
        added.broadcast = broadcast;
        for (const auto& o : opening)
            added.addLocal(Local{o.addr, o.port, false, o.remoteAddr, o.remotePort});
        added.own += own;
        for (const Local& l : locals)
            if (!l.fromAnyone && added.reachesLocal(l.remoteAddr, l.remotePort))
                return true;
        return false;
    }
};

} // namespace

class TestLoopGuard : public QObject
{
    Q_OBJECT
private slots:
    void reachesLocal_data();
    void reachesLocal();
    void randomChurnAnswersAsThePlainRules_data();
    void randomChurnAnswersAsThePlainRules();
};

void TestLoopGuard::reachesLocal_data()
{
    // sockets: "local" takes datagrams from anyone; "local<remote" only those
    // of its remote; "=local" is a socket of the relay that only sends; the
    // same after "-" is one of them closed again.
    QTest::addColumn<QStringList>("sockets");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("reaches");

    // Unicast, whatever the receiving stream's remote.
    QTest::newRow("same address and port") << QStringList{"127.0.0.1:5000<10.9.9.9:6000"}
                                           << "127.0.0.1:5000" << true;
    QTest::newRow("another port") << QStringList{"127.0.0.1:5000"} << "127.0.0.1:5002" << false;
    QTest::newRow("host address, socket on loopback only") << QStringList{"127.0.0.1:5000"}
                                                           << "10.1.2.3:5000" << false;
    QTest::newRow("host address, socket on every address") << QStringList{"0.0.0.0:5000<10.9.9.9:6000"}
                                                           << "10.1.2.3:5000" << true;
    QTest::newRow("another loopback address, socket on every address") << QStringList{"0.0.0.0:5000"}
                                                                       << "127.0.0.9:5000" << true;
    QTest::newRow("unspecified destination") << QStringList{"10.1.2.3:5000"} << "0.0.0.0:5000" << true;
    QTest::newRow("address of another host") << QStringList{"0.0.0.0:5000"} << "10.1.2.4:5000" << false;

    // Broadcast reaches a socket bound to every address (a group's binds
    // every IPv4 address too), not one bound to a single address.
    QTest::newRow("subnet broadcast, socket on every address")
        << QStringList{"0.0.0.0:5000<10.9.9.9:6000"} << "10.1.2.255:5000" << true;
    QTest::newRow("limited broadcast, socket on every address") << QStringList{"0.0.0.0:5000"}
                                                                << "255.255.255.255:5000" << true;
    QTest::newRow("broadcast, group socket") << QStringList{"239.1.1.1:5000<10.9.9.9:6000"}
                                             << "10.1.2.255:5000" << true;
    QTest::newRow("broadcast, socket on one address") << QStringList{"10.1.2.3:5000"}
                                                      << "10.1.2.255:5000" << false;
    QTest::newRow("broadcast of another subnet") << QStringList{"0.0.0.0:5000"} << "10.7.7.255:5000"
                                                 << false;

    // A group: the stream on it takes only its remote's datagrams.
    QTest::newRow("group, sending and receiving on it is no loop")
        << QStringList{"239.1.1.1:5000<239.1.1.1:5000"} << "239.1.1.1:5000" << false;
    QTest::newRow("group, receiver's remote is a peer") << QStringList{"239.1.1.1:5000<10.9.9.9:6000", "10.1.2.3:6000"}
                                                        << "239.1.1.1:5000" << false;
    QTest::newRow("group, receiver takes from anyone") << QStringList{"239.1.1.1:5000"} << "239.1.1.1:5000"
                                                       << true;
    QTest::newRow("group, receiver's remote is the relay's socket")
        << QStringList{"239.1.1.1:5000<10.1.2.3:6000", "10.1.2.3:6000"} << "239.1.1.1:5000" << true;
    QTest::newRow("group, remote is a sending-only socket of the relay")
        << QStringList{"239.1.1.1:5000<127.0.0.1:6000", "=127.0.0.1:6000"} << "239.1.1.1:5000" << true;
    QTest::newRow("group, remote is any address of a socket on every address")
        << QStringList{"239.1.1.1:5000<127.0.0.5:6000", "=0.0.0.0:6000"} << "239.1.1.1:5000" << true;
    QTest::newRow("group, remote is the group socket itself")
        << QStringList{"239.1.1.1:5000<10.1.2.3:5000"} << "239.1.1.1:5000" << true;
    QTest::newRow("group, remote on another address than the relay's socket")
        << QStringList{"239.1.1.1:5000<10.1.2.3:6000", "=127.0.0.1:6000"} << "239.1.1.1:5000" << false;
    QTest::newRow("group, remote on another port than the relay's socket")
        << QStringList{"239.1.1.1:5000<10.1.2.3:6002", "=10.1.2.3:6000"} << "239.1.1.1:5000" << false;
    QTest::newRow("group, another port") << QStringList{"239.1.1.1:5000"} << "239.1.1.1:5002" << false;
    QTest::newRow("group, another group") << QStringList{"239.1.1.1:5000"} << "239.1.1.2:5000" << false;
    // A socket on every address also receives a group that one of the
    // relay's sockets joined.
    QTest::newRow("joined group, socket on every address takes from the relay")
        << QStringList{"0.0.0.0:5000<10.1.2.3:6000", "=239.1.1.1:5000", "=10.1.2.3:6000"}
        << "239.1.1.1:5000" << true;
    QTest::newRow("joined group, socket on every address takes from a peer")
        << QStringList{"0.0.0.0:5000<10.9.9.9:6000", "=239.1.1.1:5000", "=10.1.2.3:6000"}
        << "239.1.1.1:5000" << false;
    QTest::newRow("group nobody joined, socket on every address") << QStringList{"0.0.0.0:5000"}
                                                                  << "239.1.1.1:5000" << false;
    // One taking stream among others on the group is enough.
    QTest::newRow("group, one of two receivers takes from the relay")
        << QStringList{"239.1.1.1:5000<10.9.9.9:6000", "239.1.1.1:5000<127.0.0.1:6000", "127.0.0.1:6000"}
        << "239.1.1.1:5000" << true;

    // As sockets come and go: "-..." removes one socket added with those values.
    const QString a = QStringLiteral("127.0.0.1:5000<10.9.9.9:6000");
    QTest::newRow("stream closed") << QStringList{a, "-" + a} << "127.0.0.1:5000" << false;
    QTest::newRow("opened again on the same port") << QStringList{a, "-" + a, a} << "127.0.0.1:5000" << true;
    QTest::newRow("one of two streams on one socket closed")
        << QStringList{a, "127.0.0.1:5000<10.9.9.8:6000", "-" + a} << "127.0.0.1:5000" << true;
    QTest::newRow("both streams on one socket closed")
        << QStringList{a, "127.0.0.1:5000<10.9.9.8:6000", "-" + a, "-127.0.0.1:5000<10.9.9.8:6000"}
        << "127.0.0.1:5000" << false;
    QTest::newRow("one of two sockets with the same addresses closed")
        << QStringList{a, a, "-" + a} << "127.0.0.1:5000" << true;
    QTest::newRow("removing what was never added changes nothing")
        << QStringList{a, "-127.0.0.1:5000<10.9.9.8:6000", "-127.0.0.1:5000", "-=127.0.0.1:5000"}
        << "127.0.0.1:5000" << true;
    QTest::newRow("socket on every address closed, one on loopback stays")
        << QStringList{"0.0.0.0:5000", "127.0.0.1:5000", "-0.0.0.0:5000"} << "10.1.2.3:5000" << false;
    // A group receiver takes from the relay only while the relay's socket
    // that is its remote is open.
    const QString source = QStringLiteral("10.1.2.3:6000<10.9.9.9:1");
    QTest::newRow("group, the relay's source opened after the receiver")
        << QStringList{"239.1.1.1:5000<10.1.2.3:6000", source} << "239.1.1.1:5000" << true;
    QTest::newRow("group, the relay's source closed")
        << QStringList{"239.1.1.1:5000<10.1.2.3:6000", source, "-" + source} << "239.1.1.1:5000" << false;
    QTest::newRow("group, one of two sources on the same socket closed")
        << QStringList{"239.1.1.1:5000<10.1.2.3:6000", source, "10.1.2.3:6000<10.9.9.8:1", "-" + source}
        << "239.1.1.1:5000" << true;
    QTest::newRow("group, the relay's socket on every address closed")
        << QStringList{"239.1.1.1:5000<127.0.0.5:6000", "=0.0.0.0:6000", "-=0.0.0.0:6000"}
        << "239.1.1.1:5000" << false;
    // A socket on every address receives a group only while one of the
    // relay's sockets has joined it.
    const QString member = QStringLiteral("239.1.1.1:7000<10.9.9.9:1");
    QTest::newRow("joined group, the member opened last")
        << QStringList{"0.0.0.0:5000<10.1.2.3:6000", "=10.1.2.3:6000", member} << "239.1.1.1:5000" << true;
    QTest::newRow("joined group, the member closed")
        << QStringList{"0.0.0.0:5000<10.1.2.3:6000", "=10.1.2.3:6000", member, "-" + member}
        << "239.1.1.1:5000" << false;
}

void TestLoopGuard::reachesLocal()
{
    QFETCH(QStringList, sockets);
    QFETCH(QString, to);
    QFETCH(bool, reaches);

    CSBCMediaLoopGuard guard({QHostAddress("10.1.2.3")}, {QHostAddress("10.1.2.255")});
    for (const QString& s : qAsConst(sockets))
        QVERIFY2(applySocket(guard, s), qPrintable(s));
    QHostAddress addr;
    quint16 port = 0;
    QVERIFY(parseEndpoint(to, addr, port));
    QCOMPARE(guard.reachesLocal(addr, port), reaches);
}

void TestLoopGuard::randomChurnAnswersAsThePlainRules_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u})
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void TestLoopGuard::randomChurnAnswersAsThePlainRules()
{
    // Sockets of every kind are opened and closed at random on a few
    // addresses and ports, so that they share sockets, groups and remotes,
    // and the host's addresses change now and then. After each step every
    // question (plain, and as a command about to open sockets asks it) is
    // answered as the plain rules answer it over the sockets open then.
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    auto pick = [&random](const QList<QHostAddress>& from) { return from.at(int(random.bounded(from.size()))); };
    const QList<QHostAddress> locals{
        QHostAddress("127.0.0.1"), QHostAddress("10.1.2.3"), QHostAddress("0.0.0.0"),
        QHostAddress("239.1.1.1"), QHostAddress("239.1.1.2"), QHostAddress("::ffff:10.1.2.3"),
        QHostAddress("::"), QHostAddress("192.168.0.7")};
    const QList<QHostAddress> remotes{
        QHostAddress("127.0.0.1"), QHostAddress("127.0.0.5"), QHostAddress("10.1.2.3"),
        QHostAddress("10.1.2.4"), QHostAddress("0.0.0.0"), QHostAddress("239.1.1.1"),
        QHostAddress("239.1.1.2"), QHostAddress("10.1.2.255"), QHostAddress("255.255.255.255"),
        QHostAddress("192.168.0.7"), QHostAddress("192.168.0.255"), QHostAddress("::ffff:127.0.0.1"),
        QHostAddress()};
    const QList<quint16> ports{5000, 5001, 6000, 6001};
    auto port = [&]() { return ports.at(int(random.bounded(ports.size()))); };
    // The host as given, then with a second interface, then with none.
    const QList<QPair<QList<QHostAddress>, QList<QHostAddress>>> hosts{
        {{QHostAddress("10.1.2.3")}, {QHostAddress("10.1.2.255")}},
        {{QHostAddress("10.1.2.3"), QHostAddress("192.168.0.7")},
         {QHostAddress("10.1.2.255"), QHostAddress("192.168.0.255")}},
        {{}, {}}};

    CSBCMediaLoopGuard guard(hosts[0].first, hosts[0].second);
    PlainGuard plain;
    plain.host = hosts[0].first;
    plain.broadcast = hosts[0].second;
    // What is open, as added: receivers (also sockets) and senders.
    QList<PlainGuard::Local> receivers;
    QList<PlainGuard::Socket> senders;
    QStringList log;
    auto text = [](const QHostAddress& a, quint16 p) { return QStringLiteral("%1:%2").arg(a.toString()).arg(p); };

    for (int step = 0; step < 500; ++step) {
        const int open = receivers.size() + senders.size();
        const int r = int(random.bounded(100));
        if (r < 4) {
            const auto& h = hosts.at(int(random.bounded(hosts.size())));
            guard.setHostAddresses(h.first, h.second);
            plain.host = h.first;
            plain.broadcast = h.second;
            log << QStringLiteral("host %1").arg(h.first.size());
        } else if (open > 0 && (r < 45 || open >= 24)) {
            // Close one of them, with the values it was opened with.
            int i = int(random.bounded(open));
            if (i < receivers.size()) {
                const PlainGuard::Local l = receivers.takeAt(i);
                if (l.fromAnyone)
                    guard.removeLocal(l.addr, l.port);
                else
                    guard.removeLocal(l.addr, l.port, l.remoteAddr, l.remotePort);
                log << "-" + text(l.addr, l.port) + (l.fromAnyone ? QString() : "<" + text(l.remoteAddr, l.remotePort));
            } else {
                const PlainGuard::Socket s = senders.takeAt(i - receivers.size());
                guard.removeSender(s.addr, s.port);
                log << "-=" + text(s.addr, s.port);
            }
        } else if (r < 52) {
            // Closing what is not open changes nothing.
            const PlainGuard::Local l{pick(locals), port(), false, pick(remotes), port()};
            const auto same = [&l](const QHostAddress& a, quint16 p, const QHostAddress& ra, quint16 rp) {
                return PlainGuard::plain(a) == PlainGuard::plain(l.addr) && p == l.port
                       && PlainGuard::plain(ra) == PlainGuard::plain(l.remoteAddr) && rp == l.remotePort;
            };
            bool isOpen = false;
            for (const PlainGuard::Local& o : qAsConst(receivers))
                isOpen = isOpen || (!o.fromAnyone && same(o.addr, o.port, o.remoteAddr, o.remotePort));
            for (const PlainGuard::Socket& o : qAsConst(senders))
                isOpen = isOpen || same(o.addr, o.port, l.remoteAddr, l.remotePort);
            if (!isOpen) {
                guard.removeLocal(l.addr, l.port, l.remoteAddr, l.remotePort);
                guard.removeSender(l.addr, l.port);
            }
            log << "(nothing)";
        } else if (r < 60) {
            const PlainGuard::Socket s{pick(locals), port()};
            senders << s;
            guard.addSender(s.addr, s.port);
            log << "=" + text(s.addr, s.port);
        } else {
            const bool fromAnyone = r < 68;
            const PlainGuard::Local l{pick(locals), port(), fromAnyone, fromAnyone ? QHostAddress() : pick(remotes),
                                      fromAnyone ? quint16(0) : port()};
            receivers << l;
            if (fromAnyone)
                guard.addLocal(l.addr, l.port);
            else
                guard.addLocal(l.addr, l.port, l.remoteAddr, l.remotePort);
            log << text(l.addr, l.port) + (fromAnyone ? QString() : "<" + text(l.remoteAddr, l.remotePort));
        }

        plain.locals.clear();
        plain.own.clear();
        for (const PlainGuard::Local& l : qAsConst(receivers))
            plain.addLocal(l);
        for (const PlainGuard::Socket& s : qAsConst(senders))
            plain.own.append(PlainGuard::Socket{PlainGuard::plain(s.addr), s.port});
        QStringList now;
        for (const PlainGuard::Local& l : qAsConst(receivers))
            now << text(l.addr, l.port) + (l.fromAnyone ? QString() : "<" + text(l.remoteAddr, l.remotePort));
        for (const PlainGuard::Socket& s : qAsConst(senders))
            now << "=" + text(s.addr, s.port);
        const QString where = QStringLiteral("seed %1, step %2 (%3), open: %4")
                                  .arg(seed)
                                  .arg(step)
                                  .arg(log.last())
                                  .arg(now.join(QStringLiteral(", ")));

        for (const QHostAddress& to : remotes + locals)
            for (quint16 p : ports)
                QVERIFY2(guard.reachesLocal(to, p) == plain.reachesLocal(to, p),
                         qPrintable(QStringLiteral("to %1: %2").arg(text(to, p), where)));
        // A command about to open a stream, with RTCP on the next ports or not.
        for (int k = 0; k < 4; ++k) {
            const QHostAddress local = random.bounded(8) == 0 ? QHostAddress() : pick(locals);
            const QHostAddress remote = pick(remotes);
            const quint16 localPort = port();
            const quint16 remotePort = port();
            QVector<CSBCMediaLoopGuard::Opening> opening{{local, localPort, remote, remotePort}};
            if (random.bounded(2))
                opening.append({local, quint16(localPort + 1), remote, quint16(remotePort + 1)});
            const QString what = QStringLiteral("opening %1<%2 (%3 sockets): %4")
                                     .arg(text(local, localPort), text(remote, remotePort))
                                     .arg(opening.size())
                                     .arg(where);
            for (const auto& o : qAsConst(opening))
                QVERIFY2(guard.reachesLocal(remote, o.remotePort, opening)
                             == plain.openingReaches(remote, o.remotePort, opening),
                         qPrintable(what));
            QVERIFY2(guard.remoteReaches(opening) == plain.remoteReaches(opening), qPrintable(what));
        }
    }
}

QTEST_GUILESS_MAIN(TestLoopGuard)
#include "tst_loopguard.moc"
