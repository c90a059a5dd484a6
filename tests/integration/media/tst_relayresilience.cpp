// The relay program against one hostile sender: a flood of one media port,
// streams that would forward to the relay itself, a control client's burst,
// and stream ids that do not fit 32 bits. Every flood goes to 127.0.0.1 only,
// is bounded in count and time and stops by itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <QtTest>

#include "relayprocess.h"
#include "sbcp2xml.h"

using namespace sbcp2xml;

namespace {

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A plain UDP socket on 127.0.0.1 (any free port), usable from any thread.
struct RawUdp
{
    int fd = -1;
    quint16 port = 0;
    RawUdp()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawUdp() { ::close(fd); }
    void sendTo(quint16 to, const char* data, size_t size) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram, or -1 after `timeoutMs`.
    ssize_t receive(char* buf, size_t size, int timeoutMs) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return -1;
        return ::recv(fd, buf, size, 0);
    }
};

QByteArray rtp(quint16 seq)
{
    QByteArray p(12 + 160, char(0xD5));
    p[0] = char(0x80);
    p[1] = 0;
    p[2] = char(seq >> 8);
    p[3] = char(seq);
    p[11] = 7;
    return p;
}

// A "cs" create with addresses of its own (sbcp2xml's puts 127.0.0.1 on both ends).
QByteArray stream(int cmdId, int streamId, const QByteArray& dir, const QByteArray& localAddr,
                  quint16 localPort, const QByteArray& remoteAddr, quint16 remotePort,
                  bool rtcp = false)
{
    return "<CMD name=\"cs\" id=\"" + num(cmdId) + "\"><STREAM id=\"" + num(streamId)
           + "\" type=\"rtp\" dir=\"" + dir + "\"><RTP rtcp=\"" + (rtcp ? "yes" : "no")
           + "\"><IP type=\"udp\" srv=\"yes\"><ADDR dir=\"local\" port=\"" + num(localPort) + "\">"
           + localAddr + "</ADDR><ADDR dir=\"remote\" port=\"" + num(remotePort) + "\">"
           + remoteAddr + "</ADDR></IP></RTP>" + kMedia + "</STREAM></CMD>";
}

QByteArray createWithId(int cmdId, const QByteArray& id, quint16 localPort, quint16 remotePort)
{
    return "<CMD name=\"cs\" id=\"" + num(cmdId) + "\"><STREAM id=\"" + id
           + "\" type=\"rtp\" dir=\"in\"><RTP rtcp=\"no\"><IP type=\"udp\" srv=\"yes\">"
             "<ADDR dir=\"local\" port=\"" + num(localPort) + "\">127.0.0.1</ADDR>"
             "<ADDR dir=\"remote\" port=\"" + num(remotePort) + "\">127.0.0.1</ADDR></IP></RTP>"
           + kMedia + "</STREAM></CMD>";
}

QByteArray destroyId(int cmdId, const QByteArray& id)
{
    return "<CMD name=\"cs\" id=\"" + num(cmdId) + "\"><STREAM id=\"" + id + "\"/></CMD>";
}

} // namespace

class TestRelayResilience : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void floodOfOnePortLeavesTheRestServed_data();
    void floodOfOnePortLeavesTheRestServed();
    void streamSendingToTheRelayItselfIsRefused_data();
    void streamSendingToTheRelayItselfIsRefused();
    void burstOfOneControlClientLeavesAnotherServed();
    void streamIdsBeyond31Bits_data();
    void streamIdsBeyond31Bits();

private:
    // Sends a command and returns its reply frames (`frames` of them).
    QByteArray command(const QByteArray& xml, int frames);
    // A "ka" on `client`: milliseconds until its RESP, -1 when none came.
    static qint64 timedKeepAlive(ControlClient& client, int id);

    RelayProcess* m_relay = nullptr;
    ControlClient* m_client = nullptr;
};

void TestRelayResilience::init()
{
    m_relay = new RelayProcess;
    QVERIFY(m_relay->start(QByteArray(), 0));
    m_client = new ControlClient;
    QVERIFY(m_client->connectTo(m_relay->port()));
}

void TestRelayResilience::cleanup()
{
    if (m_client)
        m_client->close();
    const int exitCode = m_relay ? m_relay->stop() : 0;
    delete m_client;
    delete m_relay;
    m_client = nullptr;
    m_relay = nullptr;
    QCOMPARE(exitCode, 0);
}

QByteArray TestRelayResilience::command(const QByteArray& xml, int frames)
{
    m_client->send(xml);
    QByteArray all;
    for (int i = 0; i < frames; ++i)
        all += m_client->next();
    return all;
}

qint64 TestRelayResilience::timedKeepAlive(ControlClient& client, int id)
{
    const qint64 start = nowMs();
    client.send(ka(id, 10000));
    const QByteArray expected = resp("ka", id, 0);
    for (;;) {
        const QByteArray got = client.next(30000);
        if (got.isEmpty())
            return -1;
        if (got == expected)
            return nowMs() - start;
    }
}

void TestRelayResilience::floodOfOnePortLeavesTheRestServed_data()
{
    QTest::addColumn<bool>("fromRemote");
    // Dropped by the stream as not from its remote, or forwarded by it.
    QTest::newRow("foreign sender") << false;
    QTest::newRow("the stream's own remote") << true;
}

void TestRelayResilience::floodOfOnePortLeavesTheRestServed()
{
    QFETCH(bool, fromRemote);
    // Stream 1 -> 2 is flooded; stream 3 -> 4 carries a call at 50 packets/s.
    RawUdp floodSrc, floodDst, callSrc, callDst, stranger;
    const quint16 floodPort = udptest::freePort();
    const quint16 callPort = udptest::freePort();
    QVERIFY(command(stream(1, 1, "in", "127.0.0.1", floodPort, "127.0.0.1", floodSrc.port), 2)
                .contains("result=\"0\""));
    QVERIFY(command(stream(2, 2, "out", "127.0.0.1", udptest::freePort(), "127.0.0.1", floodDst.port), 2)
                .contains("result=\"0\""));
    QVERIFY(command(stream(3, 3, "in", "127.0.0.1", callPort, "127.0.0.1", callSrc.port), 2)
                .contains("result=\"0\""));
    QVERIFY(command(stream(4, 4, "out", "127.0.0.1", udptest::freePort(), "127.0.0.1", callDst.port), 2)
                .contains("result=\"0\""));
    QVERIFY(command(cm(5, {link(1, 0, 1, 0, 2), link(2, 0, 3, 0, 4)}), 5).contains("result=\"0\""));

    // The call flows before the flood.
    char buf[2048];
    callSrc.sendTo(callPort, rtp(0).constData(), 172);
    QVERIFY(callDst.receive(buf, sizeof buf, 10000) > 0);

    // One source address, two threads sending as fast as they go (more than
    // the relay reads), for at most 4 s and 20 million datagrams in all.
    const int floodMs = 4000;
    std::atomic<int> floodersLeft{2};
    std::atomic<bool> flooding{true};
    std::atomic<quint64> flooded{0};
    const RawUdp& floodFrom = fromRemote ? floodSrc : stranger;
    auto floodOnce = [&]() {
        const QByteArray p = rtp(1);
        const qint64 end = nowMs() + floodMs;
        quint64 n = 0;
        while (n < 10000000 && (n % 1024 != 0 || nowMs() < end)) {
            floodFrom.sendTo(floodPort, p.constData(), size_t(p.size()));
            ++n;
        }
        flooded += n;
        if (--floodersLeft == 0)
            flooding = false;
    };
    std::thread flood(floodOnce);
    std::thread flood2(floodOnce);
    // What the flooded link forwards is read away so it costs nothing here.
    std::thread drain([&]() {
        char b[2048];
        while (flooding)
            floodDst.receive(b, sizeof b, 50);
    });
    // The call during the flood: a packet every 20 ms, gaps measured at the far end.
    std::atomic<int> callSent{0};
    std::thread call([&]() {
        for (quint16 seq = 1; flooding; ++seq) {
            callSrc.sendTo(callPort, rtp(seq).constData(), 172);
            ++callSent;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    QThread::msleep(500);   // the flood is at full rate
    qint64 largestGap = 0;
    int callReceived = 0;
    std::thread listen([&]() {
        char b[2048];
        qint64 last = nowMs();
        while (flooding) {
            if (callDst.receive(b, sizeof b, 50) > 0) {
                ++callReceived;
                last = nowMs();
            }
            largestGap = qMax(largestGap, nowMs() - last);
        }
    });
    // The control link answers meanwhile.
    const qint64 kaMs = timedKeepAlive(*m_client, 90);
    flood.join();
    flood2.join();
    drain.join();
    call.join();
    listen.join();
    qInfo("flood of %llu datagrams in %d ms; call: %d of %d packets, largest gap %lld ms; "
          "keep-alive answered in %lld ms",
          (unsigned long long)flooded.load(), floodMs, callReceived, callSent.load(), largestGap, kaMs);
    QVERIFY2(kaMs >= 0 && kaMs < 2000, qPrintable(QString::number(kaMs)));
    QVERIFY2(largestGap < 1500, qPrintable(QString::number(largestGap)));
    QVERIFY(callReceived > 0);

    // And the relay stops at once when asked.
    const qint64 stopStart = nowMs();
    QCOMPARE(m_relay->stop(), 0);
    QVERIFY(nowMs() - stopStart < 10000);
}

void TestRelayResilience::streamSendingToTheRelayItselfIsRefused_data()
{
    QTest::addColumn<QByteArray>("firstLocal");   // where the stream already there is bound
    QTest::addColumn<QByteArray>("firstDir");
    QTest::addColumn<bool>("firstRtcp");
    QTest::addColumn<QByteArray>("newDir");
    QTest::addColumn<QByteArray>("newRemote");    // the new stream's remote address
    QTest::addColumn<int>("remoteShift");         // its remote port less the first's local port
    QTest::addColumn<bool>("newRtcp");
    QTest::addColumn<QByteArray>("error");        // %1: the port named

    // The pair that passes one packet round for ever once linked: each is
    // the other's remote.
    QTest::newRow("loop pair") << QByteArray("127.0.0.1") << QByteArray("in") << false
                               << QByteArray("out") << QByteArray("127.0.0.1") << 0 << false
                               << QByteArray("remote address 127.0.0.1:%1 is a media address of this relay");
    QTest::newRow("another loopback address, wildcard-bound")
        << QByteArray("0.0.0.0") << QByteArray("in") << false << QByteArray("out")
        << QByteArray("127.0.0.2") << 0 << false
        << QByteArray("remote address 127.0.0.2:%1 is a media address of this relay");
    QTest::newRow("unspecified remote") << QByteArray("127.0.0.1") << QByteArray("in") << false
                                        << QByteArray("out") << QByteArray("0.0.0.0") << 0 << false
                                        << QByteArray("remote address 0.0.0.0:%1 is a media address of this relay");
    QTest::newRow("IPv4-mapped remote") << QByteArray("127.0.0.1") << QByteArray("in") << false
                                        << QByteArray("out") << QByteArray("::ffff:127.0.0.1") << 0
                                        << false
                                        << QByteArray("remote address ::ffff:127.0.0.1:%1 is a media address of this relay");
    // RTCP goes to the port after the remote one.
    QTest::newRow("RTCP remote") << QByteArray("127.0.0.1") << QByteArray("in") << false
                                 << QByteArray("out") << QByteArray("127.0.0.1") << -1 << true
                                 << QByteArray("remote address 127.0.0.1:%1 is a media address of this relay");
    QTest::newRow("the first stream's RTCP socket")
        << QByteArray("127.0.0.1") << QByteArray("in") << true << QByteArray("out")
        << QByteArray("127.0.0.1") << 1 << false
        << QByteArray("remote address 127.0.0.1:%1 is a media address of this relay");
    // The other way round: the new stream binds where an existing one sends.
    QTest::newRow("local is another stream's remote")
        << QByteArray("127.0.0.1") << QByteArray("out") << false << QByteArray("in")
        << QByteArray("127.0.0.1") << 0 << false
        << QByteArray("local address 127.0.0.1:%1 is the remote address of another stream");
}

void TestRelayResilience::streamSendingToTheRelayItselfIsRefused()
{
    QFETCH(QByteArray, firstLocal);
    QFETCH(QByteArray, firstDir);
    QFETCH(bool, firstRtcp);
    QFETCH(QByteArray, newDir);
    QFETCH(QByteArray, newRemote);
    QFETCH(int, remoteShift);
    QFETCH(bool, newRtcp);
    QFETCH(QByteArray, error);

    const quint16 firstPort = firstLocal == "0.0.0.0" ? SbcTest::freeUdpPort(QHostAddress::AnyIPv4)
                                                      : udptest::freePort(true);
    const quint16 newPort = udptest::freePort(true);
    QVERIFY(firstPort != 0 && newPort != 0);
    // "local is another stream's remote": the first sends to the new one's port.
    const bool reverse = error.startsWith("local");
    RawUdp peer;
    const quint16 firstRemote = reverse ? newPort : peer.port;
    QCOMPARE(command(stream(1, 1, firstDir, firstLocal, firstPort, "127.0.0.1", firstRemote, firstRtcp), 2)
                 .left(resp("cs", 1, 0).size()),
             resp("cs", 1, 0));

    const quint16 newRemotePort = reverse ? peer.port : quint16(firstPort + remoteShift);
    const int named = reverse ? newPort : firstPort + qMax(remoteShift, 0);
    const QByteArray expected = resp("cs", 2, 3, QString::fromLatin1(error).arg(named).toLatin1());
    QCOMPARE(command(stream(2, 2, newDir, "127.0.0.1", newPort, newRemote, newRemotePort, newRtcp), 1),
             expected);
    // Nothing was made: no stream 2, its port is free.
    QCOMPARE(command(destroyId(3, "2"), 1), resp("cs", 3, 3, "is not exist"));
    QVERIFY(udptest::portIsFree(newPort));

    // Once the first stream is gone (it sent to this port), or with a remote
    // elsewhere, the stream is taken as before.
    if (reverse)
        QCOMPARE(command(destroyId(5, "1"), 1), resp("cs", 5, 0));
    QVERIFY(command(stream(4, 4, newDir, "127.0.0.1", newPort, "127.0.0.1", RawUdp().port), 2)
                .startsWith(resp("cs", 4, 0)));
}

void TestRelayResilience::burstOfOneControlClientLeavesAnotherServed()
{
    // Several MB of keep-alives in one go from one client, which reads its
    // replies as they come.
    const QByteArray one = ControlClient::frame(ka(1, 10000));
    const int count = 6 * 1024 * 1024 / one.size();
    QByteArray burst;
    burst.reserve(one.size() * count);
    for (int i = 0; i < count; ++i)
        burst += one;
    const qint64 replySize = resp("ka", 1, 0).size() + TPKTFraming::kHeaderSize;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_relay->port());
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::atomic<bool> written{false};
    std::atomic<qint64> repliesIn{0};
    std::thread burster([&]() {
        qint64 sent = 0;
        qint64 got = 0;
        char buf[65536];
        const qint64 end = nowMs() + 120000;
        while (got < replySize * count && nowMs() < end) {
            pollfd p{fd, short(POLLIN | (sent < burst.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if ((p.revents & POLLOUT) && sent < burst.size()) {
                const ssize_t n = ::send(fd, burst.constData() + sent, size_t(burst.size() - sent),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += n;
                if (sent == burst.size())
                    written = true;
            }
            if (p.revents & POLLIN) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                got += n;
                repliesIn = got / replySize;
            }
        }
        written = true;
        repliesIn = got / replySize;
    });

    // The other client's keep-alives while the burst is being answered.
    ControlClient other;
    QVERIFY(other.connectTo(m_relay->port()));
    QVERIFY(timedKeepAlive(other, 1) >= 0);
    qint64 worst = 0;
    int during = 0;
    for (int id = 2; repliesIn < count && id < 400; ++id) {
        const qint64 ms = timedKeepAlive(other, id);
        QVERIFY(ms >= 0);
        worst = qMax(worst, ms);
        if (qEnvironmentVariableIsSet("SBC_TEST_VERBOSE"))
            qInfo("ka %d: %lld ms, %lld replies in", id, ms, qint64(repliesIn));
        if (repliesIn < count)
            ++during;
        QTest::qWait(20);
    }
    burster.join();
    ::close(fd);
    qInfo("burst of %d frames (%lld bytes): %lld answered; other client: %d keep-alives during "
          "it, slowest %lld ms",
          count, qint64(burst.size()), qint64(repliesIn), during, worst);
    QCOMPARE(qint64(repliesIn), qint64(count));
    QVERIFY(during > 0);
    QVERIFY2(worst < 3000, qPrintable(QString::number(worst)));
}

void TestRelayResilience::streamIdsBeyond31Bits_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("fits");
    QTest::newRow("2^31") << QByteArray("2147483648") << true;
    QTest::newRow("2^32-1") << QByteArray("4294967295") << true;
    QTest::newRow("2^32+7") << QByteArray("4294967303") << false;
    QTest::newRow("far beyond 64 bits") << QByteArray("184467440737095516160") << false;
}

void TestRelayResilience::streamIdsBeyond31Bits()
{
    QFETCH(QByteArray, id);
    QFETCH(bool, fits);
    // Stream 0 of this connection: what a cut id used to reach.
    QVERIFY(command(rtpStream(1, 0, "in", num(udptest::freePort()), num(RawUdp().port)), 2)
                .startsWith(resp("cs", 1, 0)));

    const QByteArray created = command(createWithId(2, id, udptest::freePort(), RawUdp().port), fits ? 2 : 1);
    if (fits) {
        QVERIFY2(created.startsWith(resp("cs", 2, 0)), created.constData());
        QVERIFY2(created.contains("<STREAM id=\"" + id + "\""), created.constData());
        QCOMPARE(command(destroyId(3, id), 1), resp("cs", 3, 0));
    } else {
        QCOMPARE(created, resp("cs", 2, 3, "stream id " + id + " out of range"));
        QCOMPARE(command(destroyId(3, id), 1), resp("cs", 3, 3, "stream id " + id + " out of range"));
        const QByteArray linkToIt = "<CMD name=\"cm\" id=\"4\"><MUX id=\"1\"><IN media=\"0\">0</IN>"
                                    "<OUT media=\"0\">" + id + "</OUT></MUX></CMD>";
        QCOMPARE(command(linkToIt, 1), resp("cm", 4, 4, "id " + id + " out of range, nothing applied"));
    }
    // Stream 0 is still there, and is the only stream of the connection.
    QCOMPARE(command(destroyId(5, "0"), 1), resp("cs", 5, 0));
    QCOMPARE(command(destroyId(6, id), 1),
             fits ? resp("cs", 6, 3, "is not exist")
                  : resp("cs", 6, 3, "stream id " + id + " out of range"));
}

QTEST_GUILESS_MAIN(TestRelayResilience)
#include "tst_relayresilience.moc"
