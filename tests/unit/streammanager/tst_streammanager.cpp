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

using namespace SBCP2Protocol;

namespace {

const QHostAddress kLo(QHostAddress::LocalHost);

quint16 freeTcpPort()
{
    QTcpServer s;
    s.listen(QHostAddress::AnyIPv4, 0);
    return s.serverPort();
}

quint16 freeUdpPort()
{
    QUdpSocket a;
    a.bind(kLo, 0, QUdpSocket::DontShareAddress);
    return a.localPort();
}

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
};

void TestStreamManager::clientThatDoesNotReadIsClosed()
{
    const quint16 port = freeTcpPort();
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

QTEST_GUILESS_MAIN(TestStreamManager)
#include "tst_streammanager.moc"
