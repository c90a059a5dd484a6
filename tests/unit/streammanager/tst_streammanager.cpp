// The stream manager inside the test process: a control connection that does
// not read its replies is closed, links that share a route, the links of each
// stream as links come and go, and the loop check as streams come and go.

#include <memory>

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
#include "tests/integration/media/sbcp2xml.h"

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
    void linksOfEachStreamUnderChurn();
    void loopCheckAsStreamsComeAndGo_data();
    void loopCheckAsStreamsComeAndGo();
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

void TestStreamManager::linksOfEachStreamUnderChurn()
{
    // Links are made, replaced and removed at random, and streams leave with
    // theirs. Each stream's MUX list, and the partners that a leaving stream
    // names, are those of the links registered at that moment.
    CSBCTransportManager tm;
    QList<CSBCCustomStream*> streams;
    for (int i = 0; i < 6; ++i) {
        if (i < 3)
            streams << new CSBCInRTPStream(i + 1, SBCP2Protocol::ttUDP, kLo, freeUdpPort(), kLo, 9, true, false, &tm,
                                           pcmu());
        else
            streams << new CSBCOutRTPStream(i + 1, SBCP2Protocol::ttUDP, kLo, freeUdpPort(), kLo, 9, true, false,
                                            &tm, pcmu());
        QVERIFY(streams.last()->Started());
    }
    auto registry = std::make_unique<CSBCStreamConnectionManager>();
    QHash<quint64, QPair<CSBCCustomStream*, CSBCCustomStream*>> links;
    QRandomGenerator random(11);
    for (int step = 0; step < 2000; ++step) {
        // MUX ids 0..7 of connections 1 and 2.
        const quint64 key = (quint64(1 + random.bounded(2)) << 32) | random.bounded(8);
        const int r = int(random.bounded(100));
        if (r < 55) {
            CSBCCustomStream* in = streams.at(int(random.bounded(3)));
            CSBCCustomStream* out = streams.at(3 + int(random.bounded(3)));
            QVERIFY(registry->setConnection(key, StreamConnection(StreamMedia(in, pcmu().at(0)),
                                                                  StreamMedia(out, pcmu().at(0)))));
            links.insert(key, qMakePair(in, out));
        } else if (r < 90) {
            registry->delConnection(key);
            links.remove(key);
        } else {
            CSBCCustomStream* leaving = streams.at(int(random.bounded(streams.size())));
            QSet<CSBCCustomStream*> expected;
            for (auto it = links.begin(); it != links.end();) {
                if (it.value().first == leaving || it.value().second == leaving) {
                    expected.insert(it.value().first == leaving ? it.value().second : it.value().first);
                    it = links.erase(it);
                } else {
                    ++it;
                }
            }
            QList<CSBCCustomStream*> partners;
            registry->delStreamConnections(leaving, partners);
            QCOMPARE(QSet<CSBCCustomStream*>(partners.begin(), partners.end()), expected);
            QCOMPARE(partners.size(), expected.size());
        }
        QCOMPARE(registry->count(), links.size());
        for (CSBCCustomStream* s : qAsConst(streams)) {
            QList<CMUXDesc> listed;
            registry->getConnectionList(listed, s);
            QStringList got, want;
            for (const CMUXDesc& d : qAsConst(listed))
                got << QStringLiteral("%1:%2>%3").arg(d.id).arg(d.in.stream_id).arg(d.out.stream_id);
            for (auto it = links.constBegin(); it != links.constEnd(); ++it)
                if (it.value().first == s || it.value().second == s)
                    want << QStringLiteral("%1:%2>%3")
                                .arg(quint32(it.key()))
                                .arg(it.value().first->StreamID())
                                .arg(it.value().second->StreamID());
            got.sort();
            want.sort();
            QVERIFY2(got == want, qPrintable(QStringLiteral("step %1, stream %2: %3 instead of %4")
                                                 .arg(step)
                                                 .arg(s->StreamID())
                                                 .arg(got.join(' '), want.join(' '))));
        }
    }
    QVERIFY(links.size() > 0);
    registry.reset();   // no link may outlive its streams
    qDeleteAll(streams);
}

void TestStreamManager::loopCheckAsStreamsComeAndGo_data()
{
    // "+1 in a<p": stream 1 made, incoming, on 127.0.0.1 port a with the
    // remote 127.0.0.1 port p; "rtcp" adds RTCP on the next ports; "!remote"
    // or "!local" at the end: refused by the loop check, the remote or the
    // local port named. "-1": stream 1 destroyed. The relay binds a, b (each
    // with the next port free); p and q are peers' ports; "a+1" is a's next.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("a destroyed stream's port may be another's remote")
        << QStringList{"+1 in a<p", "+2 out b<a !remote", "-1", "+2 out b<a"};
    QTest::newRow("made again on the same ports")
        << QStringList{"+1 in a<p", "-1", "+1 in a<p", "+2 out b<a !remote"};
    QTest::newRow("two streams on one socket, one destroyed")
        << QStringList{"+1 in a<p", "+2 in a<q", "-1", "+3 out b<a !remote", "-2", "+3 out b<a"};
    QTest::newRow("incoming and outgoing stream with the same addresses, one destroyed")
        << QStringList{"+1 in a<p", "+2 out a<p", "-1", "+3 out b<a !remote", "-2", "+3 out b<a"};
    QTest::newRow("a destroyed stream's remote may be another's local")
        << QStringList{"+1 out a<b", "+2 in b<p !local", "-1", "+2 in b<p"};
    QTest::newRow("RTCP socket goes with its stream")
        << QStringList{"+1 in a<p rtcp", "+2 out b<a+1 !remote", "-1", "+2 out b<a+1"};
    QTest::newRow("RTCP remote goes with its stream")
        << QStringList{"+1 out a<b rtcp", "+2 in b+1<p !local", "-1", "+2 in b+1<p"};
}

void TestStreamManager::loopCheckAsStreamsComeAndGo()
{
    QFETCH(QStringList, steps);
    CSBCStreamManager manager(1, SbcTest::freeTcpPort(QHostAddress::AnyIPv4));
    QSignalSpy logs(&manager, &CSBCStreamManager::LogMsg);
    // Commands reach the manager as from its server; the answers go nowhere,
    // the streams and the refusals in the log tell what was done.
    QTcpSocket client;
    manager.OnSBCP2ClientConnected(&client);
    const quint32 connId = manager.connectionId(&client);

    QHash<QString, quint16> ports;
    QSet<quint16> used;
    for (const char* name : {"a", "b", "p", "q"}) {
        quint16 port = 0;
        while (port == 0 || used.contains(port) || used.contains(port + 1))
            port = SbcTest::freeUdpPortPair();
        used << port << quint16(port + 1);
        ports.insert(QLatin1String(name), port);
    }
    auto portOf = [&ports](QString name) {
        const int shift = name.endsWith(QLatin1String("+1")) ? 1 : 0;
        name.chop(2 * shift);
        return quint16(ports.value(name) + shift);
    };

    int cmd = 0;
    for (const QString& step : qAsConst(steps)) {
        const QStringList t = step.split(' ');
        const int id = t[0].mid(1).toInt();
        const quint64 key = CSBCStreamManager::streamKey(connId, quint32(id));
        logs.clear();
        if (t[0].startsWith('-')) {
            manager.OnSBCP2DataReceived(&client, sbcp2xml::destroy(++cmd, id));
            QVERIFY2(!manager.stream(key), qPrintable(step));
            continue;
        }
        const QStringList ends = t[2].split('<');
        const quint16 local = portOf(ends[0]);
        const quint16 remote = portOf(ends[1]);
        manager.OnSBCP2DataReceived(&client, sbcp2xml::rtpStream(++cmd, id, t[1].toLatin1(), QByteArray::number(local),
                                                                 QByteArray::number(remote), sbcp2xml::kMedia,
                                                                 t.contains("rtcp")));
        QString refusal;
        for (const QList<QVariant>& l : qAsConst(logs))
            if (l.at(1).toString().contains(QLatin1String(" refused, ")))
                refusal = l.at(1).toString().section(QLatin1String(" refused, "), 1);
        QString expected;
        if (t.last() == QLatin1String("!remote"))
            expected = QStringLiteral("remote address 127.0.0.1:%1 is a media address of this relay").arg(remote);
        else if (t.last() == QLatin1String("!local"))
            expected = QStringLiteral("local address 127.0.0.1:%1 is the remote address of another stream").arg(local);
        QVERIFY2(refusal == expected, qPrintable(step + ": " + refusal));
        QVERIFY2((manager.stream(key) != nullptr) == expected.isEmpty(), qPrintable(step));
    }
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
