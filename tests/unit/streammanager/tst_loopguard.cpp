// The media loop guard on a host given by hand (one interface 10.1.2.3/24,
// broadcast 10.1.2.255): which destinations reach which sockets of the relay.

#include <QtTest>

#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmedialoopguard.h"

namespace {

// "addr:port" as written in the table.
bool parseEndpoint(const QString& text, QHostAddress& addr, quint16& port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    port = quint16(text.mid(colon + 1).toUInt(&ok));
    return colon > 0 && ok && addr.setAddress(text.left(colon));
}

} // namespace

class TestLoopGuard : public QObject
{
    Q_OBJECT
private slots:
    void reachesLocal_data();
    void reachesLocal();
};

void TestLoopGuard::reachesLocal_data()
{
    // sockets: "local" takes datagrams from anyone; "local<remote" only those
    // of its remote; "=local" is a socket of the relay that only sends.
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
}

void TestLoopGuard::reachesLocal()
{
    QFETCH(QStringList, sockets);
    QFETCH(QString, to);
    QFETCH(bool, reaches);

    CSBCMediaLoopGuard guard({QHostAddress("10.1.2.3")}, {QHostAddress("10.1.2.255")});
    for (const QString& s : qAsConst(sockets)) {
        const bool sendOnly = s.startsWith(QLatin1Char('='));
        const QStringList parts = s.mid(sendOnly ? 1 : 0).split(QLatin1Char('<'));
        QHostAddress local, remote;
        quint16 localPort = 0, remotePort = 0;
        QVERIFY2(parseEndpoint(parts[0], local, localPort), qPrintable(s));
        if (sendOnly)
            guard.addSender(local, localPort);
        else if (parts.size() == 1)
            guard.addLocal(local, localPort);
        else {
            QVERIFY2(parseEndpoint(parts[1], remote, remotePort), qPrintable(s));
            guard.addLocal(local, localPort, remote, remotePort);
        }
    }
    QHostAddress addr;
    quint16 port = 0;
    QVERIFY(parseEndpoint(to, addr, port));
    QCOMPARE(guard.reachesLocal(addr, port), reaches);
}

QTEST_GUILESS_MAIN(TestLoopGuard)
#include "tst_loopguard.moc"
