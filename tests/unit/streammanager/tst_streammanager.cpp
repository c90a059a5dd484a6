// The stream manager inside the test process: a control connection that does
// not read its replies is closed, and links that share a route.

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include "Sbc/protocols/sbc-p2-Def/sbcp2protocol.h"
#include "Sbc/rtpstack/rtppacket.h"
#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmediaforwarder.h"
#include "Sbc/zln-sbc-media/csbcstreammanager/csbcstreamconnectionmanager.h"
#include "Sbc/zln-sbc-media/csbcstreammanager/csbcstreammanager.h"
#include "Sbc/zln-sbc-media/csbcstreams/csbcinrtpstream.h"
#include "Sbc/zln-sbc-media/csbcstreams/csbcoutrtpstream.h"
#include "Terminal/Server/transports/tpktframing.h"
#include "tests/fixtures/freeport.h"

using namespace SBCP2Protocol;

namespace {

const QHostAddress kLo(QHostAddress::LocalHost);

using SbcTest::freeUdpPort;

QByteArray frame(const QByteArray& payload)
{
    QByteArray f;
    TPKTFraming::BuildFrame(payload, f);
    return f;
}

QByteArray kaFrame(int id)
{
    QKA_SBCP2CMDPacket ka(id, nullptr);
    QByteArray xml;
    ka.SBC_P2_Packet(xml);
    return frame(xml);
}

QList<CMediaDesc> pcmu()
{
    CMediaDesc d;
    d.id = 0;
    d.rate = 8000;
    d.desc = QStringLiteral("PCMU");
    d.dflt = true;
    return {d};
}

} // namespace

class TestStreamManager : public QObject
{
    Q_OBJECT
private slots:
    void clientThatDoesNotReadIsClosed();
    void twoEntriesOnOneRoute();
    void connectionIds_data();
    void connectionIds();
    void connectionIdsUnderChurn();
};

void TestStreamManager::clientThatDoesNotReadIsClosed()
{
    const quint16 port = SbcTest::freeTcpPort(QHostAddress::AnyIPv4);
    CSBCStreamManager manager(9, port);
    QVERIFY(manager.isListening());
    manager.setLimits(16, 16, 16 * 1024);
    manager.setReplyStallTimeout(1000);
    QSignalSpy logs(&manager, &CSBCStreamManager::LogMsg);

    QTcpSocket lazy;
    lazy.setReadBufferSize(1024);   // the client takes no more than this
    lazy.connectToHost(kLo, port);
    QVERIFY(lazy.waitForConnected(5000));
    lazy.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);

    QByteArray batch;
    for (int i = 0; i < 200; ++i)
        batch += kaFrame(i);
    // Bounded: at most 200 000 commands, far more than the buffers hold.
    for (int round = 0; round < 1000 && lazy.state() == QAbstractSocket::ConnectedState; ++round) {
        lazy.write(batch);
        QCoreApplication::processEvents();
        QTest::qWait(1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(lazy.state(), QAbstractSocket::UnconnectedState, 10000);
    bool reported = false;
    for (const QList<QVariant>& l : qAsConst(logs))
        reported = reported || (l.at(0).toInt() == 1 && l.at(1).toString().contains("unread"));
    QVERIFY(reported);

    // Others are still served.
    QTcpSocket good;
    good.connectToHost(kLo, port);
    QVERIFY(good.waitForConnected(5000));
    good.write(kaFrame(7));
    QByteArray buf, payload;
    auto replied = [&]() {
        buf += good.readAll();
        if (payload.isEmpty())
            TPKTFraming::TakeFrame(buf, payload);
        return !payload.isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(replied(), 5000);
    EPacketCmdDesc cmd;
    EPacketMsgDesc msg;
    EPacketType type;
    QScopedPointer<QObject> resp(unpackPacket(payload, cmd, msg, type));
    QCOMPARE(type, ptResp);
    QCOMPARE(static_cast<QSBCP2RESPPacket*>(resp.data())->id(), 7);
}

void TestStreamManager::twoEntriesOnOneRoute()
{
    CSBCTransportManager tm;
    QUdpSocket src, dst;
    QVERIFY(src.bind(kLo, 0, QUdpSocket::DontShareAddress));
    QVERIFY(dst.bind(kLo, 0, QUdpSocket::DontShareAddress));
    const quint16 inPort = freeUdpPort();
    CSBCInRTPStream in(1, SBCP2Protocol::ttUDP, kLo, inPort, kLo, src.localPort(), true, false, &tm, pcmu());
    CSBCOutRTPStream out(2, SBCP2Protocol::ttUDP, kLo, freeUdpPort(), kLo, dst.localPort(), true, false, &tm,
                         pcmu());
    QVERIFY(in.Started());
    QVERIFY(out.Started());

    CSBCStreamConnectionManager registry;
    const StreamConnection sc(StreamMedia(&in, pcmu().at(0)), StreamMedia(&out, pcmu().at(0)));
    QVERIFY(registry.setConnection(1, sc));
    QVERIFY(registry.setConnection(2, sc));
    QCOMPARE(registry.forwarder()->routeCount(), 1);

    RtpPacket p;
    p.pt = 0;
    p.payload = "x";
    auto sendAndCount = [&](quint64 expected) {
        src.writeDatagram(p.serialize(), kLo, inPort);
        QTRY_COMPARE_WITH_TIMEOUT(registry.forwarder()->forwarded(), expected, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(dst.hasPendingDatagrams(), 5000);
        dst.receiveDatagram();
    };
    // Forwarded once, not once per entry.
    sendAndCount(1);
    QVERIFY(!dst.hasPendingDatagrams());

    // Removing one entry leaves the other in service.
    registry.delConnection(1);
    QCOMPARE(registry.forwarder()->routeCount(), 1);
    sendAndCount(2);

    registry.delConnection(2);
    QCOMPARE(registry.forwarder()->routeCount(), 0);
    QCOMPARE(registry.count(), 0);
    QCOMPARE(registry.connectionCount(0), 0);
}

void TestStreamManager::connectionIds_data()
{
    // "+a=2": socket a connects and gets id 2; "-a": socket a disconnects.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("the first id again after its holder left")
        << QStringList{"+a=1", "+b=2", "-a", "+c=1", "+d=3"};
    QTest::newRow("lowest of several released ids first")
        << QStringList{"+a=1", "+b=2", "+c=3", "+d=4", "-c", "-b", "+e=2", "+f=3", "+g=5"};
    QTest::newRow("the highest id released") << QStringList{"+a=1", "+b=2", "+c=3", "-c", "+d=3", "-b",
                                                            "-d", "+e=2", "+f=3", "+g=4"};
    QTest::newRow("everyone left") << QStringList{"+a=1", "+b=2", "-b", "-a", "+c=1", "+d=2"};
    QTest::newRow("a second report of the same connection keeps its id")
        << QStringList{"+a=1", "+b=2", "+a=1", "+c=3"};
    QTest::newRow("a disconnection never reported as connected") << QStringList{"+a=1", "-x", "+b=2"};
}

void TestStreamManager::connectionIds()
{
    QFETCH(QStringList, steps);
    CSBCStreamManager manager(0, SbcTest::freeTcpPort(QHostAddress::AnyIPv4));
    // The manager is told of connections by its server's signals; sockets
    // that never connect stand for them here.
    QHash<QString, QTcpSocket*> sockets;
    for (const QString& step : qAsConst(steps)) {
        const QString name = step.mid(1, 1);
        QTcpSocket*& socket = sockets[name];
        if (!socket)
            socket = new QTcpSocket(&manager);
        if (step.startsWith('+')) {
            manager.OnSBCP2ClientConnected(socket);
            QCOMPARE(manager.connectionId(socket), step.mid(3).toUInt());
        } else {
            manager.OnSBCP2ClientDisconnected(socket);
            QCOMPARE(manager.connectionId(socket), 0u);
        }
    }
}

void TestStreamManager::connectionIdsUnderChurn()
{
    // Connections come and go at random; each gets the smallest id from 1
    // upwards that no live connection holds.
    CSBCStreamManager manager(0, SbcTest::freeTcpPort(QHostAddress::AnyIPv4));
    QRandomGenerator random(33);
    QList<QTcpSocket*> live;
    QSet<quint32> held;
    for (int step = 0; step < 4000; ++step) {
        if (live.isEmpty() || random.bounded(100) < 55) {
            quint32 expected = 1;
            while (held.contains(expected))
                ++expected;
            auto* socket = new QTcpSocket(&manager);
            manager.OnSBCP2ClientConnected(socket);
            QCOMPARE(manager.connectionId(socket), expected);
            held.insert(expected);
            live.append(socket);
        } else {
            QTcpSocket* socket = live.takeAt(int(random.bounded(live.size())));
            held.remove(manager.connectionId(socket));
            manager.OnSBCP2ClientDisconnected(socket);
            delete socket;
        }
    }
    QVERIFY(held.size() > 100);
}

QTEST_GUILESS_MAIN(TestStreamManager)
#include "tst_streammanager.moc"
