#include <memory>

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "Sbc/protocols/sbc-p2-Def/sbcp2protocol.h"
#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/csipsbcp2mediacontroller.h"
#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/csipsbcp2mediaserver.h"
#include "Terminal/Server/transports/qtpktservertransport.h"
#include "tests/fixtures/freeport.h"

namespace {

struct Row
{
    int id;
    QString name;
    int first;
    int count;
    QString ip = QStringLiteral("127.0.0.1");
};

// A port on the loopback interface that nothing listens on (just freed).
QList<int> everySecond(int first, int last)
{
    QList<int> out;
    for (int p = first; p <= last; p += 2)
        out << p;
    return out;
}

QList<int> toInts(const QList<quint16>& ports)
{
    QList<int> out;
    for (quint16 p : ports)
        out << p;
    return out;
}

struct KeepAlive
{
    qint32 id = -1;
    quint32 timeOut = 0;
};

// Reads one keep-alive command; id -1 when the payload is something else.
KeepAlive readKeepAlive(const QByteArray& payload)
{
    SBCP2Protocol::EPacketCmdDesc cmd = SBCP2Protocol::pcdNone;
    SBCP2Protocol::EPacketMsgDesc msg = SBCP2Protocol::pmdNone;
    SBCP2Protocol::EPacketType type = SBCP2Protocol::ptNone;
    std::unique_ptr<QObject> packet(SBCP2Protocol::unpackPacket(payload, cmd, msg, type));
    KeepAlive ka;
    if (packet && type == SBCP2Protocol::ptCmd && cmd == SBCP2Protocol::pcdKA) {
        auto* p = static_cast<SBCP2Protocol::QKA_SBCP2CMDPacket*>(packet.get());
        ka.id = p->id();
        ka.timeOut = p->TimeOut();
    }
    return ka;
}

// The media server's side of the link: a TPKT server that records what its
// clients send.
class MediaServerStub : public QObject
{
    Q_OBJECT
public:
    QTPKTServerTransport server;
    QList<QByteArray> payloads;
    QList<QPointer<QTcpSocket>> clients;
    int disconnections = 0;

    MediaServerStub()
    {
        connect(&server, &QTPKTServerTransport::ClientConnected, this,
                [this](QTcpSocket* c) { clients << QPointer<QTcpSocket>(c); });
        connect(&server, &QTPKTServerTransport::ClientDisconnected, this, [this](QTcpSocket*) { ++disconnections; });
        connect(&server, &QTPKTServerTransport::DataReceived, this,
                [this](QTcpSocket*, const QByteArray& data) { payloads << data; });
    }

    bool listen(quint16 port = 0) { return server.Start(QHostAddress::LocalHost, port, false); }
    quint16 port() const { return server.serverPort(); }
    bool waitPayloads(int n) { return QTest::qWaitFor([&] { return payloads.size() >= n; }, 5000); }
    bool waitClients(int n) { return QTest::qWaitFor([&] { return clients.size() >= n; }, 5000); }
    KeepAlive keepAlive(int i) const { return readKeepAlive(payloads.value(i)); }
};

QStringList linesOf(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out << args.at(1).toString();
    return out;
}

} // namespace

Q_DECLARE_METATYPE(QList<Row>)

class TestMediaLinks : public QObject
{
    Q_OBJECT
private slots:
    void portRanges_data();
    void portRanges();
    void laterRowKeepsFirstAddress();
    void resourcePool();
    void keepAliveAtOnceAndRepliesLogged();
    void keepAlivePeriodAndIds();
    void reconnectAfterPeerCloses();
    void serverDownAtStart();
};

void TestMediaLinks::portRanges_data()
{
    QTest::addColumn<QList<Row>>("rows");
    QTest::addColumn<QList<bool>>("accepted");
    QTest::addColumn<QList<int>>("links");
    QTest::addColumn<QList<int>>("poolOf1");

    const int P = 20000;
    QTest::newRow("ranges that follow each other share one link")
        << QList<Row>{{1, "a", P, 100}, {1, "b", P + 100, 100}} << QList<bool>{true, true} << QList<int>{1}
        << everySecond(P, P + 198);
    QTest::newRow("range inside a registered one refused, link stays")
        << QList<Row>{{1, "a", P, 100}, {1, "a", P + 50, 10}} << QList<bool>{true, false} << QList<int>{1}
        << everySecond(P, P + 98);
    QTest::newRow("range ending on the first registered port refused")
        << QList<Row>{{1, "a", P, 100}, {1, "b", P - 10, 11}, {1, "b", P - 10, 10}}
        << QList<bool>{true, false, true} << QList<int>{1} << everySecond(P - 10, P + 98);
    QTest::newRow("range starting on the last registered port refused")
        << QList<Row>{{1, "a", P, 100}, {1, "b", P + 99, 5}, {1, "b", P + 100, 5}}
        << QList<bool>{true, false, true} << QList<int>{1} << everySecond(P, P + 104);
    QTest::newRow("range covering a registered one refused")
        << QList<Row>{{1, "a", P, 10}, {1, "b", P - 5, 30}} << QList<bool>{true, false} << QList<int>{1}
        << everySecond(P, P + 8);
    QTest::newRow("same ports on another server")
        << QList<Row>{{1, "a", P, 100}, {2, "a", P, 100}} << QList<bool>{true, true} << QList<int>{1, 2}
        << everySecond(P, P + 98);
    QTest::newRow("count 0 on a new server keeps no link, a later row makes one")
        << QList<Row>{{1, "a", P, 0}, {1, "a", P, 10}} << QList<bool>{false, true} << QList<int>{1}
        << everySecond(P, P + 8);
    QTest::newRow("count 0 on a known server") << QList<Row>{{1, "a", P, 10}, {1, "b", P + 20, 0}}
                                                << QList<bool>{true, false} << QList<int>{1}
                                                << everySecond(P, P + 8);
    QTest::newRow("count 10 pools every second port") << QList<Row>{{1, "a", P, 10}} << QList<bool>{true}
                                                       << QList<int>{1} << QList<int>{P, P + 2, P + 4, P + 6, P + 8};
    QTest::newRow("count 1 pools the first port") << QList<Row>{{1, "a", P, 1}} << QList<bool>{true}
                                                   << QList<int>{1} << QList<int>{P};
    QTest::newRow("odd count") << QList<Row>{{1, "a", P + 1, 3}} << QList<bool>{true} << QList<int>{1}
                               << QList<int>{P + 1, P + 3};
    QTest::newRow("range ending on 65535") << QList<Row>{{1, "a", 65526, 10}} << QList<bool>{true}
                                           << QList<int>{1} << everySecond(65526, 65534);
    QTest::newRow("port 65535 alone") << QList<Row>{{1, "a", 65535, 1}} << QList<bool>{true} << QList<int>{1}
                                      << QList<int>{65535};
    QTest::newRow("range past 65535 refused") << QList<Row>{{1, "a", 65530, 10}} << QList<bool>{false}
                                              << QList<int>{} << QList<int>{};
    QTest::newRow("widest range past 65535 refused, no wrap into low ports")
        << QList<Row>{{1, "a", 100, 10}, {1, "b", 65535, 65535}, {1, "c", 110, 10}}
        << QList<bool>{true, false, true} << QList<int>{1} << everySecond(100, 118);
    QTest::newRow("whole port space") << QList<Row>{{1, "a", 0, 65535}, {1, "b", 65535, 1}}
                                      << QList<bool>{true, true} << QList<int>{1} << (everySecond(0, 65534) << 65535);
    QTest::newRow("unusable control address refused")
        << QList<Row>{{1, "a", P, 10, "media-1"}, {2, "a", P, 10, ""}, {3, "a", P, 10, "127.0.0.1"}}
        << QList<bool>{false, false, true} << QList<int>{3} << QList<int>{};
}

void TestMediaLinks::portRanges()
{
    QFETCH(QList<Row>, rows);
    QFETCH(QList<bool>, accepted);
    QFETCH(QList<int>, links);
    QFETCH(QList<int>, poolOf1);

    const quint16 control = SbcTest::freeTcpPort();
    QVERIFY(control);
    CSIPSBCP2MediaController controller;
    QSignalSpy log(&controller, &CSIPSBCP2MediaController::logSignal);
    QList<bool> results;
    for (const Row& r : rows)
        results << controller.appendMediaResources(r.id, r.name, r.ip, control, quint16(r.first), quint16(r.count));
    QCOMPARE(results, accepted);

    QList<int> ids;
    for (int id = 0; id < 10; ++id)
        if (controller.mediaServer(id))
            ids << id;
    QCOMPARE(ids, links);
    QCOMPARE(controller.mediaServerCount(), links.size());
    if (CSIPSBCP2MediaServer* one = controller.mediaServer(1))
        QCOMPARE(toInts(one->poolPorts()), poolOf1);

    // Every row announces itself, accepted or not.
    int announced = 0;
    for (const QString& line : linesOf(log))
        if (line.startsWith(QLatin1String("appendMediaResources[srv=")))
            ++announced;
    QCOMPARE(announced, rows.size());
}

void TestMediaLinks::laterRowKeepsFirstAddress()
{
    MediaServerStub media;
    QVERIFY(media.listen());
    CSIPSBCP2MediaController controller;
    QVERIFY(controller.appendMediaResources(1, "a", "127.0.0.1", media.port(), 20000, 100));
    QVERIFY(controller.appendMediaResources(1, "b", "127.0.0.2", quint16(media.port() + 1), 20100, 100));
    CSIPSBCP2MediaServer* link = controller.mediaServer(1);
    QVERIFY(link);
    QCOMPARE(link->address(), QHostAddress(QStringLiteral("127.0.0.1")));
    QCOMPARE(link->port(), media.port());
    QCOMPARE(link->portRanges(QStringLiteral("b")), (QList<QPair<quint16, quint16>>{{20100, 20199}}));
    QCOMPARE(link->portRanges().size(), 2);
    QVERIFY(media.waitClients(1));
    QCOMPARE(media.clients.size(), 1);
}

void TestMediaLinks::resourcePool()
{
    CSIPSBCP2MediaServer link(4, QStringLiteral("127.0.0.5"), 45160);
    QVERIFY(link.addResources(QStringLiteral("a"), 30000, 3)); // ports 30000 and 30002

    CSBCRtpResource* first = link.newResource();
    CSBCRtpResource* second = link.newResource();
    QVERIFY(first && second);
    QCOMPARE(link.newResource(), nullptr);
    QCOMPARE(link.allocatedCount(), 2);
    QCOMPARE(QList<int>({first->rtp.localPort, second->rtp.localPort}), QList<int>({30000, 30002}));
    QCOMPARE(first->rtp.trType, SBCP2Protocol::ttUDP);
    QCOMPARE(first->rtp.localAddr, QHostAddress(QStringLiteral("127.0.0.5")));
    QCOMPARE(first->rtp.remotePort, quint16(0));
    QVERIFY(first->rtp.remoteAddr.isNull());
    QVERIFY(!first->rtp.isActive && !first->rtp.OffRTCP);

    link.freeResource(nullptr);
    link.freeResource(first);
    QCOMPARE(link.allocatedCount(), 1);
    CSBCRtpResource* again = link.newResource();
    QVERIFY(again);
    QCOMPARE(again->rtp.localPort, quint16(30000));

    // A resource whose port was changed by its holder still goes back.
    again->rtp.localPort = 1;
    link.freeResource(again);
    QCOMPARE(link.allocatedCount(), 1);

    // One this pool never handed out is not touched (nor deleted).
    CSBCRtpResource foreign;
    foreign.rtp.localPort = 30002;
    link.freeResource(&foreign);
    QCOMPARE(link.allocatedCount(), 1);
    // `second` is still taken: the link deletes it with itself.
}

void TestMediaLinks::keepAliveAtOnceAndRepliesLogged()
{
    MediaServerStub media;
    QVERIFY(media.listen());
    auto controller = std::make_unique<CSIPSBCP2MediaController>();
    QSignalSpy log(controller.get(), &CSIPSBCP2MediaController::logSignal);
    QVERIFY(controller->appendMediaResources(5, "m", "127.0.0.1", media.port(), 20000, 10));

    QVERIFY(media.waitPayloads(1));
    const KeepAlive ka = media.keepAlive(0);
    QCOMPARE(ka.id, 0);
    QCOMPARE(ka.timeOut, 13000u);
    QVERIFY(QTest::qWaitFor([&] { return linesOf(log).contains("Media server [id=5] -> connected"); }, 5000));
    QCOMPARE(log.first().at(0).toInt(), 1);
    QCOMPARE(log.first().at(1).toString(), QStringLiteral("appendMediaResources[srv=5]"));

    // What the media server sends is logged as text, not parsed.
    QVERIFY(media.waitClients(1));
    const QByteArray reply("<RESP id=\"0\">ka ok \xC3\xBC</RESP>");
    QVERIFY(media.server.Send2Client(media.clients.first(), reply));
    const QString expected = QStringLiteral("Media server [id=5] msg : ") + QString::fromUtf8(reply);
    QVERIFY(QTest::qWaitFor([&] { return linesOf(log).contains(expected); }, 5000));

    // The links go with the controller.
    controller.reset();
    QVERIFY(QTest::qWaitFor([&] { return media.disconnections == 1; }, 5000));
}

void TestMediaLinks::keepAlivePeriodAndIds()
{
    MediaServerStub media;
    QVERIFY(media.listen());
    CSIPSBCP2MediaServer link(2, QStringLiteral("127.0.0.1"), media.port());
    link.setTimerIntervals(50, 50);
    link.Start();
    QVERIFY(media.waitPayloads(4));
    for (int i = 0; i < 4; ++i) {
        const KeepAlive ka = media.keepAlive(i);
        QCOMPARE(ka.id, i);
        QCOMPARE(ka.timeOut, 13000u);
    }
    QCOMPARE(media.clients.size(), 1);
}

void TestMediaLinks::reconnectAfterPeerCloses()
{
    MediaServerStub media;
    QVERIFY(media.listen());
    CSIPSBCP2MediaServer link(3, QStringLiteral("127.0.0.1"), media.port());
    QSignalSpy log(&link, &CSIPSBCP2MediaServer::logSignal);
    // A keep-alive period far beyond the test: only the one at connecting.
    link.setTimerIntervals(600000, 50);
    link.Start();
    QVERIFY(media.waitPayloads(1));
    QCOMPARE(media.keepAlive(0).id, 0);

    QVERIFY(media.waitClients(1));
    media.clients.first()->abort();
    QVERIFY(QTest::qWaitFor([&] { return !link.isConnected(); }, 5000));

    // The next reconnect tick brings it back; the new connection gets a
    // keep-alive at once, and the ids go on counting.
    QVERIFY(media.waitClients(2));
    QVERIFY(media.waitPayloads(2));
    QCOMPARE(media.keepAlive(1).id, 1);
    QCOMPARE(media.keepAlive(1).timeOut, 13000u);
    QCOMPARE(linesOf(log).count(QStringLiteral("Media server [id=3] -> connected")), 2);
}

void TestMediaLinks::serverDownAtStart()
{
    const quint16 port = SbcTest::freeTcpPort();
    QVERIFY(port);
    CSIPSBCP2MediaServer link(9, QStringLiteral("127.0.0.1"), port);
    QSignalSpy log(&link, &CSIPSBCP2MediaServer::logSignal);
    link.setTimerIntervals(600000, 50);
    link.Start();
    QTest::qWait(300); // several reconnect ticks against a closed port
    QVERIFY(!link.isConnected());
    QCOMPARE(log.count(), 0);

    MediaServerStub media;
    QVERIFY(media.listen(port));
    QVERIFY(media.waitPayloads(1));
    QCOMPARE(media.keepAlive(0).id, 0);
    QVERIFY(link.isConnected());
    QCOMPARE(media.clients.size(), 1);
}

QTEST_MAIN(TestMediaLinks)
#include "tst_medialinks.moc"
