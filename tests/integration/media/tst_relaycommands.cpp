// The media relay program answering SBCP2 commands: every result code with
// its exact reply, and the order of replies and status messages.

#include <QtTest>

#include "relayprocess.h"
#include "sbcp2xml.h"

using namespace sbcp2xml;

namespace {

struct Step
{
    QByteArray send;              // with {P1}..{P4}, {R}, {BUSY}, {BEFOREBUSY}
    QList<QByteArray> expect;     // the frames that answer it, in order
};
typedef QList<Step> Script;

Step step(const QByteArray& send, const QList<QByteArray>& expect)
{
    return Step{send, expect};
}

// Port numbers for the placeholders of a script.
const char* const kPlaceholders[] = {"{P1}", "{P2}", "{P3}", "{P4}", "{R}"};
const int kPlaceholderCount = int(sizeof(kPlaceholders) / sizeof(kPlaceholders[0]));

// Binds `port` and `next` to a free port p and to p + 1 (a stream's RTCP
// port), and leaves them bound; p, or 0 when none was found.
quint16 holdPortAndNext(QUdpSocket& port, QUdpSocket& next)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const quint16 p = SbcTest::holdFreeUdpPort(port);
        if (p != 0 && p != 65535
            && next.bind(QHostAddress::LocalHost, quint16(p + 1), QUdpSocket::DontShareAddress))
            return p;
        port.close();
    }
    return 0;
}

} // namespace

Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Script)

class TestRelayCommands : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void commands_data();
    void commands();

private:
    // A UDP port held exclusively by the test, and its predecessor, held too
    // until the command that is to open it is sent (so that no other process
    // takes it in the meantime).
    QUdpSocket m_busy;
    QUdpSocket m_beforeBusy;
    quint16 m_busyPort = 0;
};

void TestRelayCommands::initTestCase()
{
    QVERIFY2(QFile::exists(RelayProcess::binaryPath()), qPrintable(RelayProcess::binaryPath()));
    const quint16 p = udptest::freePort(true);
    QVERIFY(p != 0);
    QVERIFY(m_busy.bind(QHostAddress::LocalHost, quint16(p + 1), QUdpSocket::DontShareAddress));
    QVERIFY(m_beforeBusy.bind(QHostAddress::LocalHost, p, QUdpSocket::DontShareAddress));
    m_busyPort = quint16(p + 1);
}

void TestRelayCommands::commands_data()
{
    QTest::addColumn<QByteArray>("extraConf");
    QTest::addColumn<Script>("script");

    const QByteArray P1("{P1}");
    auto stream = [](int cmdId, int streamId, const QByteArray& dir, const QByteArray& local,
                     const QByteArray& media = kMedia, bool rtcp = false) {
        return rtpStream(cmdId, streamId, dir, local, "{R}", media, rtcp);
    };
    // An incoming stream 1 on {P1} and an outgoing stream 2 on {P2}.
    const Step in1 = step(stream(1, 1, "in", P1), {resp("cs", 1, 0), ss(0, 1, "in")});
    const Step out2 = step(stream(2, 2, "out", "{P2}"), {resp("cs", 2, 0), ss(1, 2, "out")});
    const Mux l7 = link(7, 0, 1, 8, 2);

    QTest::newRow("cs destroy of an unknown stream")
        << QByteArray() << Script{step(destroy(5, 9), {resp("cs", 5, 3, "is not exist")})};
    QTest::newRow("cs create of type file")
        << QByteArray()
        << Script{step("<CMD name=\"cs\" id=\"4\"><STREAM id=\"1\" type=\"file\" dir=\"in\">"
                       "<FILE>/tmp/a.wav</FILE></STREAM></CMD>",
                       {resp("cs", 4, 2, "Unsupported stream type")})};
    QTest::newRow("cs create of type sbc")
        << QByteArray()
        << Script{step("<CMD name=\"cs\" id=\"4\"><STREAM id=\"1\" type=\"sbc\" dir=\"out\"/></CMD>",
                       {resp("cs", 4, 2, "Unsupported stream type")})};
    QTest::newRow("cs create rtp: RESP first, then ss")
        << QByteArray() << Script{in1};
    QTest::newRow("cs create without a direction is outgoing")
        << QByteArray()
        << Script{step(stream(3, 6, "sideways", P1), {resp("cs", 3, 0), ss(0, 6, "out")})};
    QTest::newRow("cs create of a negative stream id")
        << QByteArray()
        << Script{step(stream(3, -1, "in", P1), {resp("cs", 3, 0), ss(0, 4294967295u, "in")}),
                  step(destroy(4, -1), {resp("cs", 4, 0)})};
    QTest::newRow("cs create twice")
        << QByteArray()
        << Script{in1, step(stream(9, 1, "in", "{P3}"), {resp("cs", 9, 3, "already exists")})};
    QTest::newRow("cs create without a default media, then the port is free")
        << QByteArray()
        << Script{step(stream(3, 1, "in", P1, "<MEDIA id=\"8\" rate=\"8000\">PCMA</MEDIA>"),
                       {resp("cs", 3, 3, "default media")}),
                  step(stream(4, 1, "in", P1), {resp("cs", 4, 0), ss(0, 1, "in")})};
    QTest::newRow("cs create on a port in use")
        << QByteArray()
        << Script{step(stream(3, 1, "out", "{BUSY}"),
                       {resp("cs", 3, 3, "RTP CONNECTION FAILED [open connection]")})};
    QTest::newRow("cs create whose RTCP port is in use")
        << QByteArray()
        << Script{step(stream(3, 1, "out", "{BEFOREBUSY}", kMedia, true),
                       {resp("cs", 3, 3, "RTCP CONNECTION FAILED [open connection]")}),
                  // The RTP port it had opened is free again.
                  step(stream(4, 1, "out", "{BEFOREBUSY}"), {resp("cs", 4, 0), ss(0, 1, "out")})};
    QTest::newRow("cs create on the same ports as another stream")
        << QByteArray()
        << Script{in1, step(stream(3, 5, "in", P1),
                            {resp("cs", 3, 3, "RTP CONNECTION FAILED [already exists]")})};
    QTest::newRow("cs destroy, then create again")
        << QByteArray()
        << Script{in1, step(destroy(3, 1), {resp("cs", 3, 0)}),
                  step(stream(4, 1, "in", P1), {resp("cs", 4, 0), ss(1, 1, "in")})};
    QTest::newRow("ka") << QByteArray() << Script{step(ka(17, 13000), {resp("ka", 17, 0)})};
    QTest::newRow("cm link: ss in, ss out, then RESP")
        << QByteArray()
        << Script{in1, out2,
                  step(cm(3, {l7}), {ss(2, 1, "in", {l7}), ss(3, 2, "out", {l7}), resp("cm", 3, 0)})};
    QTest::newRow("cm switching a linked MUX off")
        << QByteArray()
        << Script{in1, out2,
                  step(cm(3, {l7}), {ss(2, 1, "in", {l7}), ss(3, 2, "out", {l7}), resp("cm", 3, 0)}),
                  step(cm(4, {off(7)}), {ss(4, 1, "in"), ss(5, 2, "out"), resp("cm", 4, 0)})};
    QTest::newRow("cm switching an unknown MUX off")
        << QByteArray() << Script{step(cm(3, {off(5)}), {resp("cm", 3, 4, "5{not found}")})};
    QTest::newRow("cm whose IN streams are outgoing")
        << QByteArray()
        << Script{step(stream(2, 2, "out", "{P2}"), {resp("cs", 2, 0), ss(0, 2, "out")}),
                  step(cm(3, {link(1, 0, 2, 0, 2), link(2, 8, 2, 0, 2)}),
                             {resp("cm", 3, 4, "1{stream 2 is not incoming}|2{stream 2 is not incoming}")})};
    QTest::newRow("cm with an unknown IN stream")
        << QByteArray()
        << Script{step(cm(3, {link(1, 0, 9, 0, 2)}), {resp("cm", 3, 4, "1{stream 9 is not found}")})};
    QTest::newRow("cm with an unknown OUT stream")
        << QByteArray()
        << Script{in1, step(cm(3, {link(1, 0, 1, 0, 9)}),
                            {resp("cm", 3, 4, "1{stream 9 is not found}")})};
    QTest::newRow("cm whose OUT stream is incoming")
        << QByteArray()
        << Script{in1, step(stream(3, 3, "in", "{P3}"), {resp("cs", 3, 0), ss(1, 3, "in")}),
                  step(cm(4, {link(1, 0, 1, 0, 3)}), {resp("cm", 4, 4, "1{stream 3 is not outgoing}")})};
    QTest::newRow("cm with an unknown IN media")
        << QByteArray()
        << Script{in1, out2, step(cm(3, {link(1, 9, 1, 0, 2)}),
                                  {resp("cm", 3, 4, "1{in stream 1 media 9 is not found}")})};
    QTest::newRow("cm with an unknown OUT media")
        << QByteArray()
        << Script{in1, out2, step(cm(3, {link(1, 0, 1, 9, 2)}),
                                  {resp("cm", 3, 4, "1{in stream 2 media 9 is not found}")})};
    QTest::newRow("cm re-linking a MUX to a missing stream")
        << QByteArray()
        << Script{in1, out2,
                  step(cm(3, {l7}), {ss(2, 1, "in", {l7}), ss(3, 2, "out", {l7}), resp("cm", 3, 0)}),
                  step(cm(4, {link(7, 0, 1, 8, 9)}),
                       {ss(4, 1, "in"), ss(5, 2, "out"), resp("cm", 4, 4, "7{stream 9 is not found}")}),
                  step(cm(5, {off(7)}), {resp("cm", 5, 4, "7{not found}")})};
    QTest::newRow("cm with links and errors")
        << QByteArray()
        << Script{in1, out2,
                  step(cm(3, {off(4), l7, link(8, 0, 2, 8, 2)}),
                       {ss(2, 1, "in", {l7}), ss(3, 2, "out", {l7}),
                        resp("cm", 3, 4, "4{not found}|8{stream 2 is not incoming}")})};
    {
        const QByteArray media200 = QByteArray(kMedia) + "<MEDIA id=\"200\" rate=\"8000\">X</MEDIA>";
        const QByteArray reply200 = QByteArray(kMediaReply)
                                    + "        <MEDIA id=\"200\" rate=\"8000\">X</MEDIA>\n";
        QTest::newRow("cm of a media that is no RTP payload type")
            << QByteArray()
            << Script{step(stream(1, 1, "in", P1, media200), {resp("cs", 1, 0), ss(0, 1, "in", {}, reply200)}),
                      step(stream(2, 2, "out", "{P2}"), {resp("cs", 2, 0), ss(1, 2, "out")}),
                      step(cm(3, {link(1, 200, 1, 0, 2)}),
                           {resp("cm", 3, 4, "1{1(200)&amp;2(0) media compatibility}")})};
    }
    QTest::newRow("cs destroy removes its MUX entries and reports the partner")
        << QByteArray()
        << Script{in1, out2,
                  step(cm(3, {l7}), {ss(2, 1, "in", {l7}), ss(3, 2, "out", {l7}), resp("cm", 3, 0)}),
                  step(destroy(4, 1), {resp("cs", 4, 0), ss(4, 2, "out")}),
                  step(cm(5, {off(7)}), {resp("cm", 5, 4, "7{not found}")})};
    QTest::newRow("stream limit")
        << QByteArray("MaxStreamsPerConnection=1\n")
        << Script{in1, step(stream(2, 2, "out", "{P2}"), {resp("cs", 2, 3, "stream limit 1 reached")}),
                  step(destroy(3, 1), {resp("cs", 3, 0)}),
                  step(stream(4, 2, "out", "{P2}"), {resp("cs", 4, 0), ss(1, 2, "out")})};
    QTest::newRow("MUX limit")
        << QByteArray("MaxMuxPerConnection=1\n")
        << Script{in1, out2,
                  step(cm(3, {l7, link(8, 8, 1, 0, 2)}),
                       {ss(2, 1, "in", {l7}), ss(3, 2, "out", {l7}),
                        resp("cm", 3, 4, "8{MUX limit 1 reached}")}),
                  // Replacing the one entry stays possible.
                  step(cm(4, {link(7, 8, 1, 0, 2)}),
                       {ss(4, 1, "in"), ss(5, 2, "out"), ss(6, 1, "in", {link(7, 8, 1, 0, 2)}),
                        ss(7, 2, "out", {link(7, 8, 1, 0, 2)}), resp("cm", 4, 0)})};
}

void TestRelayCommands::commands()
{
    QFETCH(QByteArray, extraConf);
    QFETCH(Script, script);

    RelayProcess relay;
    QVERIFY(relay.start(extraConf));
    ControlClient client;
    QVERIFY(client.connectTo(relay.port()));

    // Each placeholder's port and the one after it stay bound by the test
    // until the first command that names the placeholder is sent: neither
    // another process nor another placeholder of the script takes them
    // meanwhile.
    QHash<QByteArray, QByteArray> values;
    QUdpSocket held[2 * kPlaceholderCount];
    for (int i = 0; i < kPlaceholderCount; ++i) {
        const quint16 p = holdPortAndNext(held[2 * i], held[2 * i + 1]);
        QVERIFY(p != 0);
        values.insert(kPlaceholders[i], QByteArray::number(p));
    }
    values.insert("{BUSY}", QByteArray::number(m_busyPort));
    values.insert("{BEFOREBUSY}", QByteArray::number(m_busyPort - 1));

    for (const Step& s : script) {
        QByteArray cmd = s.send;
        if (cmd.contains("{BEFOREBUSY}"))
            m_beforeBusy.close();
        for (int i = 0; i < kPlaceholderCount; ++i) {
            if (cmd.contains(kPlaceholders[i])) {
                held[2 * i].close();
                held[2 * i + 1].close();
            }
        }
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            cmd.replace(it.key(), it.value());
        client.send(cmd);
        for (const QByteArray& expected : s.expect)
            QCOMPARE(QString::fromUtf8(client.next()), QString::fromUtf8(expected));
    }
    // Nothing more than the expected frames came: a ka is answered next.
    client.send(ka(999, 10000));
    QCOMPARE(QString::fromUtf8(client.next()), QString::fromUtf8(resp("ka", 999, 0)));

    client.close();
    QCOMPARE(relay.stop(), 0);
}

QTEST_GUILESS_MAIN(TestRelayCommands)
#include "tst_relaycommands.moc"
