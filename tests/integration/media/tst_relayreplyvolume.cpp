// The media relay program under commands whose replies are large: many links
// in one "cm" to a client that reads them, a client that stops reading, an
// error text longer than one frame, and a MUX list that would not fit one
// status message.

#include <QSet>
#include <QtTest>

#include "relayprocess.h"
#include "sbcp2xml.h"

using namespace sbcp2xml;

namespace {

// What arrived up to (and with) the RESP of one command.
struct Replies
{
    QByteArray resp;              // empty when it did not come
    QList<QByteArray> ss;         // status messages before it, in order
    qint64 bytes = 0;             // payload bytes of all of them
};

bool isResp(const QByteArray& payload, const QByteArray& cmd, int cmdId)
{
    return payload.contains("<RESP name=\"" + cmd + "\" id=\"" + num(cmdId) + "\"");
}

// Reads frames until the RESP to `cmd` `cmdId`, each within `frameMs` (the
// relay writes the replies of a command once it has executed all of it).
Replies readUntilResp(ControlClient& c, const QByteArray& cmd, int cmdId, int frameMs = 60000)
{
    Replies r;
    for (;;) {
        const QByteArray p = c.next(frameMs);
        if (p.isEmpty())
            return r;
        r.bytes += p.size();
        if (isResp(p, cmd, cmdId)) {
            r.resp = p;
            return r;
        }
        if (p.contains("<MSG name=\"ss\""))
            r.ss.append(p);
    }
}

// Distinct UDP ports other than `except`, each free on 127.0.0.1 a moment
// ago.
QList<quint16> freePorts(int n, quint16 except)
{
    QSet<quint16> seen{except};
    QList<quint16> ports;
    for (int attempt = 0; ports.size() < n && attempt < n * 10; ++attempt) {
        const quint16 p = udptest::freePort();
        if (p != 0 && !seen.contains(p)) {
            seen.insert(p);
            ports.append(p);
        }
    }
    return ports;
}

// Creates incoming stream 1 and outgoing streams 2 .. outs + 1 in one write
// and reads their answers; false when one was not created. A port taken by
// another process meanwhile is picked again.
bool createStreams(ControlClient& c, int outs)
{
    // The streams' remote is never one of their own ports: the relay would
    // refuse that stream as a loop.
    const quint16 remotePort = udptest::freePort();
    const QByteArray remote = num(remotePort);
    QList<int> pending;
    for (int id = 1; id <= outs + 1; ++id)
        pending.append(id);
    int cmdId = 1;
    for (int attempt = 0; attempt < 5 && !pending.isEmpty(); ++attempt) {
        const QList<quint16> ports = freePorts(pending.size(), remotePort);
        if (ports.size() != pending.size())
            return false;
        QByteArray batch;
        QList<int> cmdIds;
        for (int k = 0; k < pending.size(); ++k) {
            const int id = pending.at(k);
            batch += ControlClient::frame(rtpStream(cmdId, id, id == 1 ? "in" : "out", num(ports.at(k)), remote));
            cmdIds.append(cmdId++);
        }
        c.sendRaw(batch);
        QList<int> again;
        bool lastCreated = false;
        for (int k = 0; k < pending.size(); ++k) {
            const Replies r = readUntilResp(c, "cs", cmdIds.at(k));
            lastCreated = r.resp == resp("cs", cmdIds.at(k), 0);
            if (lastCreated)
                continue;
            if (!r.resp.contains("CONNECTION FAILED"))
                return false;
            again.append(pending.at(k));
        }
        // The "ss" of the last stream follows its RESP.
        if (lastCreated && !c.next().contains("<MSG name=\"ss\""))
            return false;
        pending = again;
    }
    return pending.isEmpty();
}

bool keepAliveAnswered(ControlClient& c, int cmdId, int withinMs = 10000)
{
    c.send(ka(cmdId, 10000));
    return readUntilResp(c, "ka", cmdId, withinMs).resp == resp("ka", cmdId, 0);
}

enum class Shape { OneCommand, OneStreamPair, OneEntryFrames };

} // namespace

Q_DECLARE_METATYPE(Shape)

class TestRelayReplyVolume : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void readingClientGetsEveryReply_data();
    void readingClientGetsEveryReply();
    void clientThatStopsReadingIsClosedAfterTheStall();
    void errorTooLongForOneFrameIsCut();
    void statusTooLargeForOneFrameIsRefused();
};

void TestRelayReplyVolume::initTestCase()
{
    QVERIFY2(QFile::exists(RelayProcess::binaryPath()), qPrintable(RelayProcess::binaryPath()));
}

void TestRelayReplyVolume::readingClientGetsEveryReply_data()
{
    QTest::addColumn<int>("links");
    QTest::addColumn<Shape>("shape");
    QTest::newRow("160 links in one cm") << 160 << Shape::OneCommand;
    QTest::newRow("300 links in one cm") << 300 << Shape::OneCommand;
    QTest::newRow("200 MUX ids on one stream pair") << 200 << Shape::OneStreamPair;
    QTest::newRow("200 one-entry cm frames in one write") << 200 << Shape::OneEntryFrames;
}

void TestRelayReplyVolume::readingClientGetsEveryReply()
{
    QFETCH(int, links);
    QFETCH(Shape, shape);

    RelayProcess relay;
    QVERIFY(relay.start());
    ControlClient c;
    QVERIFY(c.connectTo(relay.port()));
    const int outs = shape == Shape::OneStreamPair ? 1 : links;
    QVERIFY(createStreams(c, outs));

    // MUX i links media 0 of stream 1 to media 8 of stream i + 1 (or of
    // stream 2 for one pair).
    QList<Mux> entries;
    for (int i = 1; i <= links; ++i)
        entries.append(link(quint32(i), 0, 1, 8, shape == Shape::OneStreamPair ? 2 : 1 + i));
    const int firstCm = 1000;
    QElapsedTimer took;
    took.start();
    Replies all;
    if (shape == Shape::OneEntryFrames) {
        QByteArray batch;
        for (int i = 0; i < links; ++i)
            batch += ControlClient::frame(cm(firstCm + i, {entries.at(i)}));
        c.sendRaw(batch);
        for (int i = 0; i < links; ++i) {
            const Replies r = readUntilResp(c, "cm", firstCm + i);
            QCOMPARE(r.resp, resp("cm", firstCm + i, 0));
            QCOMPARE(r.ss.size(), 2);
            all.bytes += r.bytes;
            all.ss += r.ss;
        }
    } else {
        c.send(cm(firstCm, entries));
        all = readUntilResp(c, "cm", firstCm);
        if (all.resp.isEmpty())
            qWarning("no answer after %lld ms, %lld bytes, %d ss, socket state %d, relay running %d; relay log:\n%s",
                     took.elapsed(), all.bytes, int(all.ss.size()), int(c.socket().state()),
                     int(relay.process().state()), qPrintable(relay.output().right(4000)));
        QCOMPARE(all.resp, resp("cm", firstCm, 0));
        QCOMPARE(all.ss.size(), 2 * links);
    }
    // The incoming stream's last status lists every link.
    QByteArray lastIn;
    for (const QByteArray& s : qAsConst(all.ss))
        if (s.contains("dir=\"in\""))
            lastIn = s;
    QCOMPARE(lastIn.count("<MUX>"), links);
    qInfo("%d links: %d status messages, %lld reply bytes, read in %lld ms", links,
          int(all.ss.size()), all.bytes, took.elapsed());

    // The connection stays and is served; the relay logged no closing.
    QVERIFY(keepAliveAnswered(c, 1));
    QCOMPARE(c.socket().state(), QAbstractSocket::ConnectedState);
    QVERIFY(!relay.output().contains("unread"));
    QCOMPARE(relay.stop(), 0);
}

void TestRelayReplyVolume::clientThatStopsReadingIsClosedAfterTheStall()
{
    RelayProcess relay;
    QVERIFY(relay.start());
    ControlClient lazy;
    QVERIFY(lazy.connectTo(relay.port()));
    const int outs = 300;
    QVERIFY(createStreams(lazy, outs));

    // From here on the client takes no more than this and reads nothing.
    lazy.socket().setReadBufferSize(1024);
    QList<Mux> on, offs;
    for (int i = 1; i <= outs; ++i) {
        on.append(link(quint32(i), 0, 1, 8, 1 + i));
        offs.append(off(quint32(i)));
    }
    ControlClient other;
    QVERIFY(other.connectTo(relay.port()));
    // About 5 MB of status messages for each command: some 20 MB, well above
    // what the socket buffers of both ends hold (a few MB on Linux).
    QByteArray batch;
    for (int round = 0; round < 2; ++round)
        batch += ControlClient::frame(cm(2000 + 2 * round, on)) + ControlClient::frame(cm(2001 + 2 * round, offs));
    lazy.sendRaw(batch);

    // Meanwhile others are served (once the relay has executed the two).
    QVERIFY(keepAliveAnswered(other, 1, 60000));

    QVERIFY2(relay.waitForOutput("reply bytes unread for"), qPrintable(relay.output()));
    QVERIFY(relay.output().contains("connection closed"));
    // Reading again, the client finds the connection reset after what the
    // system had taken.
    lazy.socket().setReadBufferSize(0);
    QTRY_VERIFY_WITH_TIMEOUT((lazy.socket().readAll(), lazy.socket().state() == QAbstractSocket::UnconnectedState),
                             10000);
    QVERIFY(keepAliveAnswered(other, 2));

    // The streams stay: the next connection gets the closed one's id and
    // reaches them.
    ControlClient again;
    QVERIFY(again.connectTo(relay.port()));
    again.send(destroy(3, 2));
    QCOMPARE(readUntilResp(again, "cs", 3).resp, resp("cs", 3, 0));
    QCOMPARE(relay.stop(), 0);
}

void TestRelayReplyVolume::errorTooLongForOneFrameIsCut()
{
    RelayProcess relay;
    QVERIFY(relay.start());
    ControlClient c;
    QVERIFY(c.connectTo(relay.port()));

    // 3000 entries naming a missing stream: about 75 KB of error text.
    QByteArray x = "<CMD name=\"cm\" id=\"5\">";
    for (int i = 0; i < 3000; ++i)
        x += "<MUX><IN/></MUX>";
    x += "</CMD>";
    c.send(x);
    const QByteArray p = c.next();
    QVERIFY2(p.startsWith(QByteArray(kDecl) + "<RESP name=\"cm\" id=\"5\" result=\"4\">"), p.left(200));
    QVERIFY(p.size() <= TPKTFraming::kMaxPayloadSize);
    QVERIFY2(p.contains("<ERROR>0{stream 0 is not found}|0{stream 0 is not found}|"), p.left(200));
    QVERIFY2(p.contains("not found}|...(cut: 74999 characters in all)</ERROR>"), p.right(200));
    QVERIFY(relay.waitForOutput("RESP to \"cm\" 5 cut to"));

    // The link goes on.
    QVERIFY(keepAliveAnswered(c, 6));
    QCOMPARE(relay.stop(), 0);
}

void TestRelayReplyVolume::statusTooLargeForOneFrameIsRefused()
{
    RelayProcess relay;
    QVERIFY(relay.start());
    ControlClient c;
    QVERIFY(c.connectTo(relay.port()));
    QVERIFY(createStreams(c, 1));

    // Every MUX id links the same pair: both status messages would list all.
    QList<Mux> entries;
    for (int i = 1; i <= 700; ++i)
        entries.append(link(quint32(i), 0, 1, 8, 2));
    c.send(cm(10, entries));
    const Replies refused = readUntilResp(c, "cm", 10);
    QVERIFY(!refused.resp.isEmpty());
    QVERIFY(refused.ss.isEmpty());   // nothing applied, nothing reported
    // Both streams grow alike; either may be the first too large.
    const QRegularExpression text("<ERROR>(\\d+)\\{stream [12] MUX list too large, nothing applied\\}</ERROR>");
    const QRegularExpressionMatch m = text.match(QString::fromUtf8(refused.resp));
    QVERIFY2(m.hasMatch(), refused.resp);
    QVERIFY(refused.resp.contains("result=\"4\""));
    const int firstTooMany = m.captured(1).toInt();
    QVERIFY(firstTooMany > 500 && firstTooMany <= 700);
    QVERIFY(relay.waitForOutput(QStringLiteral("\"cm\" refused at MUX %1").arg(firstTooMany)));

    // Nothing was linked: the next link is the only one listed.
    c.send(cm(11, {link(1, 0, 1, 8, 2)}));
    const Replies one = readUntilResp(c, "cm", 11);
    QCOMPARE(one.resp, resp("cm", 11, 0));
    QCOMPARE(one.ss.size(), 2);
    QCOMPARE(one.ss.at(0).count("<MUX>"), 1);

    // One entry fewer than the refused count fits, and its status arrives
    // whole.
    entries = entries.mid(1, firstTooMany - 2);   // MUX ids 2 .. firstTooMany - 1
    c.send(cm(12, entries));
    const Replies most = readUntilResp(c, "cm", 12);
    QCOMPARE(most.resp, resp("cm", 12, 0));
    QCOMPARE(most.ss.size(), 2 * entries.size());
    QCOMPARE(most.ss.last().count("<MUX>"), firstTooMany - 1);
    qInfo("largest MUX list of one stream: %d entries, its status message %d bytes",
          firstTooMany - 1, int(most.ss.last().size()));
    QCOMPARE(relay.stop(), 0);
}

QTEST_GUILESS_MAIN(TestRelayReplyVolume)
#include "tst_relayreplyvolume.moc"
