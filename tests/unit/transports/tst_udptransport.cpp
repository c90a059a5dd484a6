#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

#include "Terminal/Server/transports/qudptransport.h"
#include "messagecapture.h"
#include "tests/fixtures/hostaddresses.h"

Q_DECLARE_METATYPE(QHostAddress)

namespace {
using SbcTest::secondIPv6Address;

// Set in the copy of this test that runs inside a private network namespace.
const char* kNetnsChildEnv = "SBC_UDP_NETNS_CHILD";

bool insideNetns() { return qEnvironmentVariableIsSet(kNetnsChildEnv); }

QHostAddress senderOf(const QSignalSpy& spy, int i) { return spy.at(i).at(1).value<QHostAddress>(); }
quint16 portOf(const QSignalSpy& spy, int i) { return spy.at(i).at(2).value<quint16>(); }

// An age bound long enough that a datagram sent while the event loop runs is
// read well within it, even on a loaded machine under the sanitizers.
const int kAgeBoundMs = 300;
}

class TestUdpTransport : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<QHostAddress>("QHostAddress"); }

    void multicastTest_data();
    void multicastTest();
    void ephemeralPortIsKeptForRebind();
    void bindOnTakenPortFailsAndWatchdogWarns();
    void sendAndReceive();
    void oversizedDatagramIsRefused();
    void burstDeliveredWholeAndInOrder_data();
    void burstDeliveredWholeAndInOrder();
    void longBurstLetsTheEventLoopRun_data();
    void longBurstLetsTheEventLoopRun();
    void staleDatagramsDroppedAtRead_data();
    void staleDatagramsDroppedAtRead();
    void watchdogDeliversUnannouncedDatagram();
    void receiverMayDeleteTransport_data();
    void receiverMayDeleteTransport();
    void multicastInPrivateNetwork();
    void multicastGroupShared();
    void answerLeavesFromDestination_data();
    void answerLeavesFromDestination();
    void destinationOfEachDatagramInBurst_data();
    void destinationOfEachDatagramInBurst();
    void sourceIgnoredOrReplaced_data();
    void sourceIgnoredOrReplaced();
};

void TestUdpTransport::multicastTest_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("multicast");
    QTest::newRow("first multicast") << "224.0.0.0" << true;
    QTest::newRow("last multicast") << "239.255.255.255" << true;
    QTest::newRow("group") << "239.1.2.3" << true;
    QTest::newRow("below range") << "223.255.255.255" << false;
    QTest::newRow("above range") << "240.0.0.0" << false;
    QTest::newRow("loopback") << "127.0.0.1" << false;
    QTest::newRow("any") << "0.0.0.0" << false;
    QTest::newRow("null") << "" << false;
    QTest::newRow("ipv6 ff02") << "ff02::1" << true;
    QTest::newRow("ipv6 ff0e") << "ff0e::1234" << true;
    QTest::newRow("ipv6 fe80") << "fe80::1" << false;
    QTest::newRow("ipv6 loopback") << "::1" << false;
}

void TestUdpTransport::multicastTest()
{
    QFETCH(QString, address);
    QFETCH(bool, multicast);
    QCOMPARE(QUDPTransport::IsMultiCast(QHostAddress(address)), multicast);
}

void TestUdpTransport::ephemeralPortIsKeptForRebind()
{
    QUDPTransport t;
    QCOMPARE(t.socketDescriptor(), qintptr(-1));
    QVERIFY(t.Connect(QHostAddress::LocalHost, 0));
    const quint16 port = t.localPort();
    QVERIFY(port != 0);
    const qintptr fd = t.socketDescriptor();
    QVERIFY(fd != -1);

    // Sending and receiving keep the descriptor (the SIP queue keys on it).
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QSignalSpy received(&t, &QUDPTransport::DataReceived);
    QVERIFY(peer.writeDatagram("x", QHostAddress::LocalHost, port) == 1);
    QVERIFY(received.wait(3000));
    QVERIFY(t.Send2Host("y", QHostAddress::LocalHost, peer.localPort()));
    QCOMPARE(t.socketDescriptor(), fd);

    // The chosen port replaced the 0 given to Connect: a release and a new
    // bind come back on the same port.
    QVERIFY(t.DoReJoin(false));
    QCOMPARE(t.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(t.DoReJoin(true));
    QCOMPARE(t.localPort(), port);
}

void TestUdpTransport::bindOnTakenPortFailsAndWatchdogWarns()
{
    MessageCapture capture;
    QUdpSocket owner;
    QVERIFY(owner.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 taken = owner.localPort();

    QUDPTransport idle; // never connected: the watchdog stays silent
    QUDPTransport t;
    QVERIFY(!t.Connect(QHostAddress::LocalHost, taken));
    QCOMPARE(t.state(), QAbstractSocket::UnconnectedState);

    const QString expected = QString("UDPWD mport %1 maddr QHostAddress(\"127.0.0.1\")").arg(taken);
    QTRY_VERIFY_WITH_TIMEOUT(capture.count(expected) >= 2, 5000);
    QCOMPARE(capture.count("UDPWD mport 0"), 0);
    QVERIFY(capture.count("lport 0") >= 2);
}

void TestUdpTransport::sendAndReceive()
{
    QUDPTransport a;
    QUDPTransport b;
    QVERIFY(a.Connect(QHostAddress::LocalHost, 0));
    QVERIFY(b.Connect(QHostAddress::LocalHost, 0));
    QSignalSpy sent(&a, &QUDPTransport::DataSent);
    QSignalSpy received(&b, &QUDPTransport::DataReceived);

    const QByteArray first("INVITE sip:1@x SIP/2.0\r\n\r\n");
    const QByteArray second(QByteArray("\x00\x01\x02", 3));
    QVERIFY(a.Send2Host(first, QHostAddress::LocalHost, b.localPort()));
    QVERIFY(a.Send2Host(second, QHostAddress::LocalHost, b.localPort()));
    QCOMPARE(sent.count(), 2);
    QCOMPARE(sent.at(1).at(0).toByteArray(), second);
    QCOMPARE(sent.at(1).at(1).value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(sent.at(1).at(2).value<quint16>(), b.localPort());
    QCOMPARE(a.peerAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(a.peerPort(), b.localPort());

    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 3000);
    QCOMPARE(received.at(0).at(0).toByteArray(), first);
    QCOMPARE(received.at(1).at(0).toByteArray(), second);
    QCOMPARE(senderOf(received, 0), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(portOf(received, 0), a.localPort());

    // An empty datagram is a datagram too.
    QVERIFY(a.Send2Host(QByteArray(), QHostAddress::LocalHost, b.localPort()));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 3000);
    QVERIFY(received.at(2).at(0).toByteArray().isEmpty());
}

void TestUdpTransport::oversizedDatagramIsRefused()
{
    QUDPTransport t;
    QVERIFY(t.Connect(QHostAddress::LocalHost, 0));
    QSignalSpy sent(&t, &QUDPTransport::DataSent);
    QVERIFY(!t.Send2Host(QByteArray(70000, 'a'), QHostAddress::LocalHost, t.localPort()));
    QCOMPARE(sent.count(), 0);
}

void TestUdpTransport::burstDeliveredWholeAndInOrder_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("maxAgeMs");
    QTest::newRow("IPv4") << "127.0.0.1" << 0;
    QTest::newRow("IPv4, age bound") << "127.0.0.1" << kAgeBoundMs;
    QTest::newRow("IPv6, age bound") << "::1" << kAgeBoundMs;
}

// Datagrams of every size up to the largest UDP payload arrive whole, in
// order and with their sender, also when many wait at once; the transport
// keeps reading after the burst. With an age bound most are read with their
// receive time: sender and contents come out the same.
void TestUdpTransport::burstDeliveredWholeAndInOrder()
{
    QFETCH(QString, address);
    QFETCH(int, maxAgeMs);
    const QHostAddress local(address);
    QUDPTransport t;
    QVERIFY(t.Connect(local, 0));
    t.SetMaxQueueAge(maxAgeMs);
    QSignalSpy received(&t, &QUDPTransport::DataReceived);
    QUdpSocket peer;
    QVERIFY(peer.bind(local, 0));
    peer.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 1 << 20);
    t.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    const QList<int> sizes{1, 0, 600, 1500, 8192, 65507, 33, 2};
    QList<QByteArray> sent;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < sizes.size(); ++i) {
            QByteArray d(sizes.at(i), char('a' + i));
            if (!d.isEmpty())
                d[d.size() - 1] = char('0' + round);
            sent.append(d);
            QCOMPARE(peer.writeDatagram(d, local, t.localPort()), qint64(d.size()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), sent.size(), 3000);
    }
    for (int i = 0; i < sent.size(); ++i) {
        QCOMPARE(received.at(i).at(0).toByteArray(), sent.at(i));
        QCOMPARE(senderOf(received, i), local);
        QCOMPARE(portOf(received, i), peer.localPort());
    }
    QCOMPARE(t.StaleDropped(), quint64(0));
}

void TestUdpTransport::longBurstLetsTheEventLoopRun_data()
{
    QTest::addColumn<int>("maxAgeMs");
    QTest::newRow("no age bound") << 0;
    QTest::newRow("age bound") << kAgeBoundMs;
}

// A long burst is read in several turns: timers run in between, and
// nothing is lost or reordered; a burst read within the age bound loses
// nothing to it.
void TestUdpTransport::longBurstLetsTheEventLoopRun()
{
    QFETCH(int, maxAgeMs);
    QUDPTransport t;
    QVERIFY(t.Connect(QHostAddress::LocalHost, 0));
    t.SetMaxQueueAge(maxAgeMs);
    t.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
    QList<int> order;
    connect(&t, &QUDPTransport::DataReceived, this,
            [&order](const QByteArray& d, const QHostAddress&, quint16) { order.append(d.toInt()); });
    QUdpSocket peer;
    constexpr int kCount = 1000;
    for (int i = 0; i < kCount; ++i)
        QVERIFY(peer.writeDatagram(QByteArray::number(i), QHostAddress::LocalHost, t.localPort()) > 0);
    QList<int> seenByTimer;
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&] { seenByTimer.append(order.size()); });
    tick.start(0);
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), kCount, 5000);
    tick.stop();
    QVERIFY2(std::any_of(seenByTimer.cbegin(), seenByTimer.cend(), [](int n) { return n > 0 && n < kCount; }),
             "the burst was read in one turn");
    for (int i = 0; i < kCount; ++i)
        QCOMPARE(order.at(i), i);
    QCOMPARE(t.StaleDropped(), quint64(0));
}

void TestUdpTransport::staleDatagramsDroppedAtRead_data()
{
    QTest::addColumn<int>("stale");
    QTest::addColumn<int>("fresh");
    // The stale ones fill one whole turn of reads and part of the next.
    QTest::newRow("long queue") << 100 << 10;
    // The first read of a turn is judged by the second.
    QTest::newRow("two stale") << 2 << 3;
    QTest::newRow("one turn stale") << 64 << 5;
}

// Datagrams that waited in the queue longer than the bound while the reader
// was held are dropped, counted and written once as a count; those that
// came after are read, in order. Nothing more is written while nothing more
// is dropped.
void TestUdpTransport::staleDatagramsDroppedAtRead()
{
    QFETCH(int, stale);
    QFETCH(int, fresh);
    MessageCapture capture;
    QUDPTransport t;
    QVERIFY(t.Connect(QHostAddress::LocalHost, 0));
    t.SetMaxQueueAge(kAgeBoundMs);
    QCOMPARE(t.MaxQueueAge(), kAgeBoundMs);
    t.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    QList<QByteArray> got;
    connect(&t, &QUDPTransport::DataReceived, this,
            [&got](const QByteArray& d, const QHostAddress&, quint16) { got.append(d); });
    QUdpSocket peer;
    for (int i = 0; i < stale; ++i)
        QVERIFY(peer.writeDatagram("old " + QByteArray::number(i), QHostAddress::LocalHost, t.localPort()) > 0);
    // The reader is held: no event loop turn runs until the bound has passed.
    QTest::qSleep(kAgeBoundMs + 150);
    QList<QByteArray> expected;
    for (int i = 0; i < fresh; ++i) {
        expected.append("new " + QByteArray::number(i));
        QVERIFY(peer.writeDatagram(expected.last(), QHostAddress::LocalHost, t.localPort()) > 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), fresh, 3000);
    QCOMPARE(t.StaleDropped(), quint64(stale));
    const QString line = QString("UDP DROP STALE [127.0.0.1:%1] %2 datagrams waited over %3 ms")
                             .arg(t.localPort()).arg(stale).arg(kAgeBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(capture.count("UDP DROP STALE"), 1, 3000);
    QCOMPARE(capture.count(line), 1);
    // A watchdog interval passes: no further line, nothing else delivered.
    QTest::qWait(1200);
    QCOMPARE(capture.count("UDP DROP STALE"), 1);
    QCOMPARE(got, expected);

    // Later drops are written as their own count.
    for (int i = 0; i < 3; ++i)
        QVERIFY(peer.writeDatagram("late " + QByteArray::number(i), QHostAddress::LocalHost, t.localPort()) > 0);
    QTest::qSleep(kAgeBoundMs + 150);
    QVERIFY(peer.writeDatagram("last", QHostAddress::LocalHost, t.localPort()) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), fresh + 1, 3000);
    QCOMPARE(got.last(), QByteArray("last"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.count("UDP DROP STALE"), 2, 3000);
    QCOMPARE(capture.count(QString("] 3 datagrams waited over %1 ms").arg(kAgeBoundMs)), 1);
    QCOMPARE(t.StaleDropped(), quint64(stale + 3));
}

void TestUdpTransport::watchdogDeliversUnannouncedDatagram()
{
    QUDPTransport t;
    QVERIFY(t.Connect(QHostAddress::LocalHost, 0));
    // Lose every readyRead(): only the watchdog can deliver now.
    QVERIFY(QObject::disconnect(&t, SIGNAL(readyRead()), &t, SLOT(UDPDataReceived())));
    QSignalSpy received(&t, &QUDPTransport::DataReceived);

    QUdpSocket peer;
    QVERIFY(peer.writeDatagram("one", QHostAddress::LocalHost, t.localPort()) == 3);
    QVERIFY(peer.writeDatagram("two", QHostAddress::LocalHost, t.localPort()) == 3);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 5000);
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("one"));
    QCOMPARE(received.at(1).at(0).toByteArray(), QByteArray("two"));
}

void TestUdpTransport::receiverMayDeleteTransport_data()
{
    QTest::addColumn<int>("maxAgeMs");
    QTest::newRow("no age bound") << 0;
    QTest::newRow("age bound") << kAgeBoundMs;
}

void TestUdpTransport::receiverMayDeleteTransport()
{
    QFETCH(int, maxAgeMs);
    auto* t = new QUDPTransport;
    QVERIFY(t->Connect(QHostAddress::LocalHost, 0));
    t->SetMaxQueueAge(maxAgeMs);
    int calls = 0;
    connect(t, &QUDPTransport::DataReceived, this, [&](const QByteArray&, const QHostAddress&, quint16) {
        ++calls;
        delete t;
        t = nullptr;
    });
    QUdpSocket peer;
    // Both datagrams are pending when the first is delivered.
    peer.writeDatagram("a", QHostAddress::LocalHost, t->localPort());
    peer.writeDatagram("b", QHostAddress::LocalHost, t->localPort());
    QTRY_VERIFY_WITH_TIMEOUT(t == nullptr, 3000);
    QCOMPARE(calls, 1);
}

// The multicast cases run in a copy of this test inside a private network
// namespace (loopback up, 224.0.0.0/4 routed on lo) so nothing leaves the
// machine.
void TestUdpTransport::multicastInPrivateNetwork()
{
    if (insideNetns())
        QSKIP("already inside the private network namespace");
    QStringList unshareArgs;
    for (const QStringList& candidate : {QStringList{"-n"}, QStringList{"-r", "-n"}}) {
        if (QProcess::execute("unshare", candidate + QStringList{"true"}) == 0) {
            unshareArgs = candidate;
            break;
        }
    }
    if (unshareArgs.isEmpty())
        QSKIP("no private network namespace can be made here (unshare -n refused)");

    const QString script = QStringLiteral(
        "ip link set lo up && ip route add 224.0.0.0/4 dev lo || exit 77; "
        "exec \"$0\" multicastGroupShared");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kNetnsChildEnv, "1");
    if (unshareArgs.contains("-r")) {
        // Leak checking cannot stop threads inside a user namespace on some hosts.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    }
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("unshare", unshareArgs + QStringList{"sh", "-c", script,
                                                      QCoreApplication::applicationFilePath()});
    QVERIFY(child.waitForStarted(5000));
    QVERIFY(child.waitForFinished(30000));
    const QByteArray output = child.readAll();
    if (child.exitCode() == 77)
        QSKIP(qPrintable("the private network namespace cannot be set up: " + QString::fromLocal8Bit(output)));
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        qWarning().noquote() << output;
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.contains("PASS   : TestUdpTransport::multicastGroupShared()"), output.constData());
}

void TestUdpTransport::multicastGroupShared()
{
    if (!insideNetns())
        QSKIP("runs inside the private network namespace only (see multicastInPrivateNetwork)");
    MessageCapture capture;
    const QHostAddress group("239.1.2.3");

    QUDPTransport first;
    QVERIFY(first.Connect(group, 0));
    const quint16 port = first.localPort();
    QVERIFY(port != 0);
    QCOMPARE(first.localAddress(), QHostAddress(QHostAddress::AnyIPv4));
    QCOMPARE(capture.count("TRY JOIN MULTICAST [1+1] -> [239.1.2.3:0]"), 1);

    // A second socket of the same group and port binds shared and joins.
    QUDPTransport second;
    QVERIFY(second.Connect(group, port));
    QCOMPARE(second.localPort(), port);

    QSignalSpy got1(&first, &QUDPTransport::DataReceived);
    QSignalSpy got2(&second, &QUDPTransport::DataReceived);
    QUDPTransport sender;
    QVERIFY(sender.Connect(QHostAddress::LocalHost, 0));
    QVERIFY(sender.Send2Host("group datagram", group, port));
    QTRY_COMPARE_WITH_TIMEOUT(got1.count(), 1, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(got2.count(), 1, 3000);
    QCOMPARE(got1.at(0).at(0).toByteArray(), QByteArray("group datagram"));
    QCOMPARE(got2.at(0).at(0).toByteArray(), QByteArray("group datagram"));
    QCOMPARE(portOf(got1, 0), sender.localPort());
    QCOMPARE(capture.count("JOIN MULTICAST IPv4 FAIL"), 0);

    // Release: the group is left and the socket is unbound.
    QVERIFY(second.DoReJoin(false));
    QCOMPARE(second.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(capture.count(QString("TRY JOIN MULTICAST [0+1] -> [239.1.2.3:%1]").arg(port)), 1);
}

void TestUdpTransport::answerLeavesFromDestination_data()
{
    QTest::addColumn<QHostAddress>("bindAddress");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("maxAgeMs");
    QTest::addColumn<bool>("report");
    const QHostAddress any4(QHostAddress::AnyIPv4);
    const QHostAddress dual(QHostAddress::Any);
    const QHostAddress any6(QHostAddress::AnyIPv6);
    QTest::newRow("0.0.0.0, to 127.0.0.2") << any4 << "127.0.0.1" << "127.0.0.2" << 0 << true;
    QTest::newRow("0.0.0.0, to 127.0.0.2, age bound") << any4 << "127.0.0.1" << "127.0.0.2" << kAgeBoundMs << true;
    QTest::newRow("0.0.0.0, to 127.0.0.1") << any4 << "127.0.0.1" << "127.0.0.1" << kAgeBoundMs << true;
    QTest::newRow("dual stack, IPv4 to 127.0.0.3") << dual << "127.0.0.1" << "127.0.0.3" << kAgeBoundMs << true;
    QTest::newRow(":: to ::1") << any6 << "::1" << "::1" << kAgeBoundMs << true;
    const QHostAddress second6 = secondIPv6Address();
    QTest::newRow(":: from ::1 to the host's other IPv6 address")
        << any6 << "::1" << (second6.isNull() ? QString() : second6.toString()) << kAgeBoundMs << true;
    // Not asked for: no destination, and the answer leaves as the route picks.
    QTest::newRow("0.0.0.0, not reported") << any4 << "127.0.0.1" << "127.0.0.2" << kAgeBoundMs << false;
}

// On a socket bound to every address the destination of a datagram is
// reported with it, and an answer sent with it as source leaves from that
// address, not from the one the route back to the sender picks (127.0.0.1
// answering 127.0.0.1, ::1 answering ::1).
void TestUdpTransport::answerLeavesFromDestination()
{
    QFETCH(QHostAddress, bindAddress);
    QFETCH(QString, client);
    QFETCH(QString, destination);
    QFETCH(int, maxAgeMs);
    QFETCH(bool, report);
    if (destination.isEmpty())
        QSKIP("this host has no IPv6 address besides ::1 and link-local ones");
    const QHostAddress to(destination);
    QUDPTransport server;
    if (!server.Connect(bindAddress, 0))
        QSKIP("cannot bind this address family here");
    server.SetMaxQueueAge(maxAgeMs);
    server.SetReportDestination(report);
    QCOMPARE(server.ReportsDestination(), report);
    QList<QHostAddress> destinations;
    connect(&server, &QUDPTransport::DataReceived, &server,
            [&]() { destinations.append(server.DatagramDestination()); });
    QSignalSpy received(&server, &QUDPTransport::DataReceived);

    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(client), 0));
    QCOMPARE(peer.writeDatagram("OPTIONS", to, server.localPort()), qint64(7));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 3000);
    const QHostAddress sender = senderOf(received, 0);
    QVERIFY(sender.isEqual(QHostAddress(client), QHostAddress::ConvertV4MappedToIPv4));
    QCOMPARE(destinations.size(), 1);
    QCOMPARE(destinations.at(0), report ? to : QHostAddress());

    QSignalSpy sent(&server, &QUDPTransport::DataSent);
    QVERIFY(server.Send2Host("200 OK", sender, portOf(received, 0), destinations.at(0)));
    QCOMPARE(sent.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 3000);
    const QNetworkDatagram answer = peer.receiveDatagram();
    QCOMPARE(answer.data(), QByteArray("200 OK"));
    QCOMPARE(answer.senderPort(), int(server.localPort()));
    const QHostAddress expected = report ? to : QHostAddress(client);
    QVERIFY2(answer.senderAddress().isEqual(expected, QHostAddress::ConvertV4MappedToIPv4),
             qPrintable(answer.senderAddress().toString()));
}

void TestUdpTransport::destinationOfEachDatagramInBurst_data()
{
    QTest::addColumn<int>("maxAgeMs");
    QTest::newRow("no age bound") << 0;
    QTest::newRow("age bound") << kAgeBoundMs;
}

// Datagrams to several addresses that wait together are read in one batch
// (the first through the socket itself, the rest with their packet info):
// each is reported with its own destination.
void TestUdpTransport::destinationOfEachDatagramInBurst()
{
    QFETCH(int, maxAgeMs);
    QUDPTransport server;
    QVERIFY(server.Connect(QHostAddress::AnyIPv4, 0));
    server.SetMaxQueueAge(maxAgeMs);
    server.SetReportDestination(true);
    QList<QPair<QByteArray, QHostAddress>> seen;
    connect(&server, &QUDPTransport::DataReceived, &server,
            [&](const QByteArray& data) { seen.append({data, server.DatagramDestination()}); });
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QStringList targets{"127.0.0.2", "127.0.0.1", "127.0.0.3", "127.0.0.2", "127.0.0.4", "127.0.0.1"};
    for (const QString& target : targets)
        QCOMPARE(peer.writeDatagram(target.toLatin1(), QHostAddress(target), server.localPort()),
                 qint64(target.size()));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), targets.size(), 3000);
    for (int i = 0; i < targets.size(); ++i) {
        QCOMPARE(seen.at(i).first, targets.at(i).toLatin1());
        QCOMPARE(seen.at(i).second, QHostAddress(targets.at(i)));
    }
}

void TestUdpTransport::sourceIgnoredOrReplaced_data()
{
    QTest::addColumn<QHostAddress>("bindAddress");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warns");
    // A socket bound to one address keeps sending from it.
    QTest::newRow("bound to 127.0.0.1, source 127.0.0.2")
        << QHostAddress(QHostAddress::LocalHost) << "127.0.0.2" << "127.0.0.1" << false;
    // An address this host does not have: the route's choice, with a warning.
    QTest::newRow("bound to every address, source not local")
        << QHostAddress(QHostAddress::AnyIPv4) << "198.51.100.7" << "127.0.0.1" << true;
    // An IPv6 source for an IPv4 peer cannot be: the route's choice.
    QTest::newRow("bound to every address, source of the other family")
        << QHostAddress(QHostAddress::AnyIPv4) << "::1" << "127.0.0.1" << false;
    QTest::newRow("bound to every address, null source")
        << QHostAddress(QHostAddress::AnyIPv4) << "" << "127.0.0.1" << false;
}

// A source the socket cannot send from never costs the datagram.
void TestUdpTransport::sourceIgnoredOrReplaced()
{
    QFETCH(QHostAddress, bindAddress);
    QFETCH(QString, source);
    QFETCH(QString, expected);
    QFETCH(bool, warns);
    MessageCapture capture;
    QUDPTransport server;
    QVERIFY(server.Connect(bindAddress, 0));
    server.SetReportDestination(true);
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QSignalSpy sent(&server, &QUDPTransport::DataSent);
    QVERIFY(server.Send2Host("NOTIFY", QHostAddress::LocalHost, peer.localPort(), QHostAddress(source)));
    QCOMPARE(sent.count(), 1);
    QCOMPARE(server.peerPort(), peer.localPort());
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 3000);
    const QNetworkDatagram d = peer.receiveDatagram();
    QCOMPARE(d.data(), QByteArray("NOTIFY"));
    QCOMPARE(d.senderAddress(), QHostAddress(expected));
    QCOMPARE(capture.count("UDP SEND FROM") > 0, warns);
}

QTEST_MAIN(TestUdpTransport)
#include "tst_udptransport.moc"
