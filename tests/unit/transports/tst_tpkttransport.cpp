#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <thread>

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "Terminal/Server/transports/qtpktclienttransport.h"
#include "Terminal/Server/transports/qtpktservertransport.h"
#include "Terminal/Server/transports/tpktframing.h"
#include "messagecapture.h"
#include "tests/fixtures/freeport.h"

using ByteList = QList<QByteArray>;
Q_DECLARE_METATYPE(ByteList)

namespace {

QByteArray frame(const QByteArray& payload)
{
    const int length = payload.size() + 4;
    QByteArray f;
    f.append(char(3)).append(char(0)).append(char(length >> 8)).append(char(length & 0xFF));
    return f + payload;
}

QByteArray header(int length)
{
    QByteArray h;
    h.append(char(3)).append(char(0)).append(char(length >> 8)).append(char(length & 0xFF));
    return h;
}

// The socket pointer a signal carried, without touching the object (it may
// be gone by the time the test looks).
QTcpSocket* socketArg(const QVariant& v)
{
    return *reinterpret_cast<QTcpSocket* const*>(v.constData());
}

ByteList bytewise(const QByteArray& data)
{
    ByteList out;
    for (char c : data)
        out << QByteArray(1, c);
    return out;
}

ByteList payloadsOf(const QSignalSpy& spy, int column)
{
    ByteList out;
    for (const QList<QVariant>& args : spy)
        out << args.at(column).toByteArray();
    return out;
}

// Writes the chunks one after another, each arriving on its own: the next
// chunk is written only after the receiving socket has announced the last and
// the transport has taken it (from an event it posts to itself).
bool writeScript(QTcpSocket* writer, QTcpSocket* receiver, const ByteList& chunks)
{
    QSignalSpy arrived(receiver, &QIODevice::readyRead);
    for (const QByteArray& chunk : chunks) {
        const int before = arrived.count();
        if (writer->write(chunk) != chunk.size() || !writer->waitForBytesWritten(3000))
            return false;
        if (!QTest::qWaitFor([&] { return arrived.count() > before; }, 3000))
            return false;
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// A plain TCP server, accepting one connection for the client under test.
struct PlainServer
{
    QTcpServer server;
    QTcpSocket* peer = nullptr;

    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    bool accept()
    {
        if (!server.hasPendingConnections() && !server.waitForNewConnection(3000))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
};


// A client transport connected to a plain TCP server; the server's accepted
// socket (peer) writes what the client is to receive.
struct ClientOnPlainServer
{
    PlainServer plain;
    QTPKTClientTransport client;
    QSignalSpy connected{&client, &QTPKTClientTransport::ServerConnected};
    QSignalSpy disconnected{&client, &QTPKTClientTransport::ServerDisconnected};
    QSignalSpy received{&client, &QTPKTClientTransport::ServerDataReceived};

    bool open(bool raw = false)
    {
        return plain.listen() && !client.Connect(QHostAddress::LocalHost, plain.port(), raw)
               && connected.wait(3000) && plain.accept() && client.IsConnected();
    }
    QTcpSocket* peer() const { return plain.peer; }
};

// A listening server transport with spies on its signals.
struct ServerUnderTest
{
    QTPKTServerTransport server;
    QSignalSpy accepted{&server, &QTPKTServerTransport::ClientConnected};
    QSignalSpy gone{&server, &QTPKTServerTransport::ClientDisconnected};
    QSignalSpy received{&server, &QTPKTServerTransport::DataReceived};
    QSignalSpy sent{&server, &QTPKTServerTransport::DataSent};

    bool start(bool raw = false) { return server.Start(QHostAddress::LocalHost, 0, raw); }

    // Connects a plain socket and returns the server's socket for it.
    QTcpSocket* accept(QTcpSocket& peer)
    {
        const int before = accepted.count();
        peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!peer.waitForConnected(3000))
            return nullptr;
        return waitAccepted(before);
    }
    // Connects a client transport and returns the server's socket for it.
    QTcpSocket* accept(QTPKTClientTransport& client)
    {
        const int before = accepted.count();
        QSignalSpy connected(&client, &QTPKTClientTransport::ServerConnected);
        client.Connect(QHostAddress::LocalHost, server.serverPort(), false);
        if (!connected.wait(3000))
            return nullptr;
        return waitAccepted(before);
    }
    QTcpSocket* waitAccepted(int before)
    {
        if (!QTest::qWaitFor([&] { return accepted.count() > before; }, 3000))
            return nullptr;
        return socketArg(accepted.last().at(0));
    }
};

// Blocking loopback sockets for a sender on a thread of its own.
int connectLocal(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenLocal(quint16& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Sends numbered 64-byte frames (payload: 0, 1, 2, ... padded to 60 bytes) on
// `fd` from a thread of its own, a block of 1024 frames every 2 ms at most
// (32 MB/s, faster than a receiver hands them over), for `ms`. The socket
// stays open: the receiver is to see every frame before the connection ends.
class SustainedSender
{
public:
    static const int kFrameSize = 64;
    static const int kBlockFrames = 1024;
    static const int kBlockEveryMs = 2;

    SustainedSender(int fd, qint64 ms)
        : m_thread([this, fd, ms] { run(fd, ms); })
    {
    }
    ~SustainedSender() { m_thread.join(); }
    bool done() const { return m_done; }
    // Frames completely sent.
    int frames() const { return m_frames; }

private:
    void run(int fd, qint64 ms)
    {
        QElapsedTimer clock;
        clock.start();
        int next = 0;
        int blocks = 0;
        QByteArray block;
        int at = 0;
        while (clock.elapsed() < ms) {
            if (at == block.size()) {
                const qint64 due = qint64(blocks) * kBlockEveryMs;
                if (clock.elapsed() < due)
                    std::this_thread::sleep_for(std::chrono::milliseconds(due - clock.elapsed()));
                block.clear();
                at = 0;
                for (int i = 0; i < kBlockFrames; ++i)
                    block += frame(QByteArray::number(next++).leftJustified(kFrameSize - 4, ' '));
                ++blocks;
            }
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(fd, block.constData() + at, size_t(block.size() - at),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
            if (n > 0)
                at += int(n);
        }
        // A frame cut short at the end stays incomplete at the receiver.
        m_frames = next - (block.size() - at) / kFrameSize - ((block.size() - at) % kFrameSize ? 1 : 0);
        m_done = true;
    }

    std::atomic<bool> m_done{false};
    std::atomic<int> m_frames{0};
    std::thread m_thread;
};

// Counts the passes of the event loop with a posted event that posts itself
// again: events posted while the posted events are sent wait for the next
// pass, so between two marks lies exactly one pass. Keeps the largest number
// of frames handed over in one pass.
class PassCounter : public QObject
{
public:
    PassCounter() { post(); }
    ~PassCounter() override { m_stopped = true; }
    void frameHandedOver() { ++m_sincePass; }
    int maxPerPass() const { return qMax(m_max, m_sincePass); }
    void stop() { m_stopped = true; }

private:
    void post()
    {
        QMetaObject::invokeMethod(this, [this] { mark(); }, Qt::QueuedConnection);
    }
    void mark()
    {
        m_max = qMax(m_max, m_sincePass);
        m_sincePass = 0;
        if (!m_stopped)
            post();
    }
    int m_sincePass = 0;
    int m_max = 0;
    bool m_stopped = false;
};

} // namespace

class TestTpktTransport : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<QTcpSocket*>(); }
    void receiveScripts_data();
    void clientReceivesScript_data() { receiveScripts_data(); }
    void clientReceivesScript();
    void serverReceivesScript_data() { receiveScripts_data(); }
    void serverReceivesScript();

    void roundTripAndSentNotifications();
    void oversizedPacketIsRefused();
    void rawModePassesBytesUnframed();
    void peerDiesMidFrameThenClientReconnects();
    void clientDiesMidFrameThenNextClientTakesItsPlace();
    void connectAndReConnectWhileConnected();
    void selfConnectionRetriesSilently();
    void sendWhenUnconnected();
    void startOnTakenPort();
    void stopClosesEveryClient();
    void sendFromClientDisconnectedHandlerFails();
    void receiverDeletesServerClient();
    void receiverDeletesClientTransport();
    void burstOfOneClientLetsAnotherIn();
    void framesBeforeCloseAreDeliveredFirst();
    void clientTransportHandsOverBurstInTurns();
    void sustainedSenderIsHandedOverInTurns_data();
    void sustainedSenderIsHandedOverInTurns();
    void framesWaitWhileRepliesAreUnread();
};

void TestTpktTransport::receiveScripts_data()
{
    QTest::addColumn<ByteList>("chunks");
    QTest::addColumn<ByteList>("payloads");
    QTest::addColumn<bool>("dropped");

    QTest::newRow("two frames in one write") << ByteList{frame("first") + frame("second")}
                                             << ByteList{"first", "second"} << false;
    QTest::newRow("frame byte by byte") << bytewise(frame("<pkt/>")) << ByteList{"<pkt/>"} << false;
    QTest::newRow("header split from payload") << ByteList{header(7), "abc"} << ByteList{"abc"} << false;
    QTest::newRow("second frame split") << ByteList{frame("a") + frame("bc").left(3), frame("bc").mid(3)}
                                        << ByteList{"a", "bc"} << false;
    QTest::newRow("length 4 is an empty payload") << ByteList{header(4) + frame("next")}
                                                  << ByteList{"", "next"} << false;
    QTest::newRow("version and reserved ignored")
        << ByteList{QByteArray("\x00\x00\x00\x07xyz", 7)} << ByteList{"xyz"} << false;
    QTest::newRow("largest payload") << ByteList{frame(QByteArray(65531, 'L'))}
                                     << ByteList{QByteArray(65531, 'L')} << false;
    QTest::newRow("incomplete frame waits") << ByteList{frame("whole") + header(100) + "part"}
                                            << ByteList{"whole"} << false;
    for (int bad = 0; bad < 4; ++bad) {
        QTest::newRow(qPrintable(QString("length %1 drops the connection").arg(bad)))
            << ByteList{header(bad) + frame("after")} << ByteList{} << true;
    }
    QTest::newRow("bad length after a good frame") << ByteList{frame("good") + header(2) + frame("lost")}
                                                   << ByteList{"good"} << true;
}

void TestTpktTransport::clientReceivesScript()
{
    QFETCH(ByteList, chunks);
    QFETCH(ByteList, payloads);
    QFETCH(bool, dropped);

    MessageCapture capture;
    ClientOnPlainServer f;
    QVERIFY(f.open());
    QVERIFY(writeScript(f.peer(), &f.client, chunks));
    QCOMPARE(payloadsOf(f.received, 0), payloads);
    if (dropped) {
        QVERIFY(f.disconnected.count() >= 1);
        QCOMPARE(f.disconnected.at(0).at(0).toBool(), false);
        QVERIFY(!f.client.IsConnected());
        QCOMPARE(capture.count("TPKT client: invalid frame length"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.peer()->state(), QAbstractSocket::UnconnectedState, 3000);
    } else {
        QCOMPARE(f.disconnected.count(), 0);
        QVERIFY(f.client.IsConnected());
    }
}

void TestTpktTransport::serverReceivesScript()
{
    QFETCH(ByteList, chunks);
    QFETCH(ByteList, payloads);
    QFETCH(bool, dropped);

    MessageCapture capture;
    ServerUnderTest t;
    QVERIFY(t.start());
    QTcpSocket peer;
    QTcpSocket* client = t.accept(peer);
    QVERIFY(client);
    QCOMPARE(t.server.GetClient(0), client);

    QVERIFY(writeScript(&peer, client, chunks));
    QCOMPARE(payloadsOf(t.received, 1), payloads);
    for (const QList<QVariant>& args : t.received)
        QCOMPARE(socketArg(args.at(0)), client);
    if (dropped) {
        QCOMPARE(t.gone.count(), 1);
        QCOMPARE(socketArg(t.gone.at(0).at(0)), client);
        QCOMPARE(t.server.ClientCount(), 0);
        QCOMPARE(capture.count("TPKT server: invalid frame length"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 3000);
    } else {
        QCOMPARE(t.gone.count(), 0);
        QCOMPARE(t.server.ClientCount(), 1);
    }
}

void TestTpktTransport::roundTripAndSentNotifications()
{
    ServerUnderTest t;
    QVERIFY(t.start());
    QTPKTClientTransport client;
    QSignalSpy clientGot(&client, &QTPKTClientTransport::ServerDataReceived);
    QSignalSpy clientSent(&client, &QTPKTClientTransport::ServerDataSent);
    QTcpSocket* peer = t.accept(client);
    QVERIFY(peer);
    QCOMPARE(t.server.FindClientConnection(QHostAddress::LocalHost, client.localPort()), peer);
    QCOMPARE(t.server.FindClientConnection(QHostAddress::LocalHost, quint16(client.localPort() + 1)),
             static_cast<QTcpSocket*>(nullptr));

    // Several packets, one of them large, written back to back: every one is
    // reported as sent once, in order, with its own payload.
    const ByteList packets{"<a/>", QByteArray(65531, 'B'), "", "<c/>"};
    for (const QByteArray& p : packets)
        QVERIFY(client.Send2Server(p));
    QTRY_COMPARE_WITH_TIMEOUT(t.received.count(), packets.size(), 5000);
    QCOMPARE(payloadsOf(t.received, 1), packets);
    QTRY_COMPARE_WITH_TIMEOUT(clientSent.count(), packets.size(), 5000);
    QCOMPARE(payloadsOf(clientSent, 0), packets);

    for (const QByteArray& p : packets)
        QVERIFY(t.server.Send2Client(peer, p));
    QTRY_COMPARE_WITH_TIMEOUT(clientGot.count(), packets.size(), 5000);
    QCOMPARE(payloadsOf(clientGot, 0), packets);
    QTRY_COMPARE_WITH_TIMEOUT(t.sent.count(), packets.size(), 5000);
    QCOMPARE(payloadsOf(t.sent, 1), packets);

    QVERIFY(t.server.SendAll("<all/>"));
    QTRY_COMPARE_WITH_TIMEOUT(clientGot.count(), packets.size() + 1, 5000);
    QCOMPARE(clientGot.last().at(0).toByteArray(), QByteArray("<all/>"));
}

void TestTpktTransport::oversizedPacketIsRefused()
{
    MessageCapture capture;
    ServerUnderTest t;
    QVERIFY(t.start());
    QTPKTClientTransport client;
    QSignalSpy clientGot(&client, &QTPKTClientTransport::ServerDataReceived);
    QTcpSocket* peer = t.accept(client);
    QVERIFY(peer);

    QVERIFY(!client.Send2Server(QByteArray(65532, 'x')));
    QVERIFY(!t.server.Send2Client(peer, QByteArray(65532, 'x')));
    QCOMPARE(capture.count("does not fit a frame"), 2);
    // Nothing of the refused packets went out: the next packets arrive intact.
    QVERIFY(client.Send2Server("after"));
    QVERIFY(t.server.Send2Client(peer, "after"));
    QTRY_COMPARE_WITH_TIMEOUT(t.received.count(), 1, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(clientGot.count(), 1, 3000);
    QCOMPARE(t.received.at(0).at(1).toByteArray(), QByteArray("after"));
    QCOMPARE(clientGot.at(0).at(0).toByteArray(), QByteArray("after"));
}

void TestTpktTransport::rawModePassesBytesUnframed()
{
    ClientOnPlainServer f;
    QVERIFY(f.open(true));
    QVERIFY(f.client.Send2Server(QByteArray("\x03\x00\x00\x01", 4)));
    QTRY_COMPARE_WITH_TIMEOUT(f.peer()->bytesAvailable(), qint64(4), 3000);
    QCOMPARE(f.peer()->readAll(), QByteArray("\x03\x00\x00\x01", 4)); // no header added, no check made
    f.peer()->write("raw bytes");
    QVERIFY(f.received.wait(3000));
    QCOMPARE(f.received.at(0).at(0).toByteArray(), QByteArray("raw bytes"));

    ServerUnderTest t;
    QVERIFY(t.start(true));
    QTcpSocket peer;
    QTcpSocket* client = t.accept(peer);
    QVERIFY(client);
    QVERIFY(t.server.Send2Client(client, "plain"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.bytesAvailable(), qint64(5), 3000);
    QCOMPARE(peer.readAll(), QByteArray("plain"));
    QTRY_COMPARE_WITH_TIMEOUT(t.sent.count(), 1, 3000);
    QCOMPARE(t.sent.at(0).at(1).toByteArray(), QByteArray("plain"));
    QVERIFY(writeScript(&peer, client, {QByteArray("\x03\x00\x00\x02", 4)}));
    QCOMPARE(payloadsOf(t.received, 1), ByteList{QByteArray("\x03\x00\x00\x02", 4)});
}

void TestTpktTransport::peerDiesMidFrameThenClientReconnects()
{
    ClientOnPlainServer f;
    QVERIFY(f.open());
    QVERIFY(writeScript(f.peer(), &f.client, {frame("0123456789").left(8)}));
    f.peer()->abort();
    QTRY_VERIFY_WITH_TIMEOUT(f.disconnected.count() >= 1, 3000);
    QVERIFY(!f.client.IsConnected());
    QVERIFY(!f.client.Send2Server("x"));

    // The half frame of the dead connection must not prefix the next one.
    QVERIFY(!f.client.ReConnect(false));
    QTRY_COMPARE_WITH_TIMEOUT(f.connected.count(), 2, 3000);
    QVERIFY(f.plain.accept());
    QVERIFY(writeScript(f.peer(), &f.client, {frame("fresh")}));
    QCOMPARE(payloadsOf(f.received, 0), ByteList{"fresh"});
}

void TestTpktTransport::clientDiesMidFrameThenNextClientTakesItsPlace()
{
    ServerUnderTest t;
    QVERIFY(t.start());
    QTcpSocket first;
    QTcpSocket second;
    QTcpSocket* firstOnServer = t.accept(first);
    QTcpSocket* secondOnServer = t.accept(second);
    QVERIFY(firstOnServer && secondOnServer);
    QCOMPARE(t.server.ClientCount(), 2);
    QCOMPARE(t.server.GetClient(1), secondOnServer);

    QVERIFY(writeScript(&first, firstOnServer, {frame("abcdef").left(6)}));
    first.abort();
    QTRY_COMPARE_WITH_TIMEOUT(t.gone.count(), 1, 3000);
    QCOMPARE(t.server.ClientCount(), 1);
    QCOMPARE(t.server.GetClient(0), static_cast<QTcpSocket*>(nullptr));
    QCOMPARE(t.server.GetClient(1), secondOnServer);
    QCOMPARE(t.server.GetClient(2), static_cast<QTcpSocket*>(nullptr));
    QCOMPARE(t.server.GetClient(-1), static_cast<QTcpSocket*>(nullptr));

    QTcpSocket third;
    QTcpSocket* thirdOnServer = t.accept(third);
    QVERIFY(thirdOnServer);
    QCOMPARE(t.server.GetClient(0), thirdOnServer);
    QVERIFY(writeScript(&third, thirdOnServer, {frame("third")}));
    QCOMPARE(payloadsOf(t.received, 1), ByteList{"third"});
    QCOMPARE(socketArg(t.received.at(0).at(0)), thirdOnServer);
}

void TestTpktTransport::connectAndReConnectWhileConnected()
{
    ClientOnPlainServer f;
    QVERIFY(f.open());

    // Half a frame is buffered; neither call may lose it or open a new link.
    QVERIFY(writeScript(f.peer(), &f.client, {frame("kept").left(5)}));
    QVERIFY(f.client.Connect(QHostAddress::LocalHost, f.plain.port(), false));
    QVERIFY(f.client.ReConnect(false));
    QVERIFY(writeScript(f.peer(), &f.client, {frame("kept").mid(5)}));
    QCOMPARE(payloadsOf(f.received, 0), ByteList{"kept"});
    QCOMPARE(f.connected.count(), 1);
    QCOMPARE(f.disconnected.count(), 0);
    QVERIFY(!f.plain.server.hasPendingConnections());

    // An orderly disconnect is reported; a second one has nothing to do.
    QVERIFY(f.client.Disconnect(false));
    QTRY_VERIFY_WITH_TIMEOUT(f.disconnected.count() >= 1, 3000);
    QVERIFY(!f.client.IsConnected());
    QVERIFY(!f.client.Disconnect(false));
}

void TestTpktTransport::selfConnectionRetriesSilently()
{
    // Find a free port, then make the client's own end that port so that the
    // connection lands on itself.
    const quint16 port = SbcTest::freeTcpPort();
    QVERIFY(port != 0);
    QTPKTClientTransport client;
    QSignalSpy connected(&client, &QTPKTClientTransport::ServerConnected);
    QSignalSpy disconnected(&client, &QTPKTClientTransport::ServerDisconnected);
    QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), port, QAbstractSocket::ReuseAddressHint));

    // Once the self-connection is made, a real server appears on the port;
    // the silent retry must reach it.
    QTcpServer real;
    bool selfSeen = false;
    bool reportedAtSelf = true;
    connect(&client, &QAbstractSocket::connected, this, [&] {
        if (!selfSeen && client.localPort() == client.peerPort()) {
            selfSeen = true;
            reportedAtSelf = client.IsConnected() || connected.count() > 0;
            real.listen(QHostAddress::LocalHost, port);
        }
    });
    client.Connect(QHostAddress::LocalHost, port, false);
    QVERIFY(connected.wait(3000));
    QVERIFY(selfSeen);
    QVERIFY(!reportedAtSelf);
    QVERIFY2(real.isListening(), qPrintable(real.errorString()));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(client.IsConnected());
    QVERIFY(client.localPort() != port);
    QCOMPARE(client.peerPort(), port);
    QVERIFY(real.hasPendingConnections() || real.waitForNewConnection(3000));
}

void TestTpktTransport::sendWhenUnconnected()
{
    QTPKTClientTransport client;
    QSignalSpy written(&client, &QIODevice::bytesWritten);
    QVERIFY(!client.Send2Server("<pkt/>"));
    QCOMPARE(client.bytesToWrite(), qint64(0));
    QVERIFY(!client.Disconnect(false));

    // A refused attempt is reported once and not retried.
    const quint16 port = SbcTest::freeTcpPort();
    QVERIFY(port != 0);
    QSignalSpy connected(&client, &QTPKTClientTransport::ServerConnected);
    QSignalSpy disconnected(&client, &QTPKTClientTransport::ServerDisconnected);
    QVERIFY(!client.Connect(QHostAddress::LocalHost, port, false));
    QVERIFY(disconnected.wait(3000));
    QCOMPARE(connected.count(), 0);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!client.Send2Server("<pkt/>"));

    QTPKTServerTransport server;
    QTcpSocket stranger;
    QVERIFY(!server.Send2Client(&stranger, "<pkt/>"));
    QVERIFY(!server.Send2Client(nullptr, "<pkt/>"));
    QVERIFY(!server.SendAll("<pkt/>"));
    QCOMPARE(server.ClientCount(), 0);
    QCOMPARE(written.count(), 0);
}

void TestTpktTransport::startOnTakenPort()
{
    QTPKTServerTransport first;
    QVERIFY(first.Start(QHostAddress::LocalHost, 0, false));
    QVERIFY(!first.Start(QHostAddress::LocalHost, 0, false));
    QTPKTServerTransport second;
    QVERIFY(!second.Start(QHostAddress::LocalHost, first.serverPort(), false));
    QVERIFY(!second.isListening());
    QVERIFY(!second.Stop());
}

void TestTpktTransport::stopClosesEveryClient()
{
    ServerUnderTest t;
    QVERIFY(t.start());
    QTPKTClientTransport a;
    QTPKTClientTransport b;
    QSignalSpy aGone(&a, &QTPKTClientTransport::ServerDisconnected);
    QSignalSpy bGone(&b, &QTPKTClientTransport::ServerDisconnected);
    QVERIFY(t.accept(a));
    QVERIFY(t.accept(b));

    QVERIFY(t.server.Stop());
    QCOMPARE(t.server.ClientCount(), 0);
    QVERIFY(!t.server.isListening());
    QTRY_VERIFY_WITH_TIMEOUT(aGone.count() >= 1 && bGone.count() >= 1, 3000);
    QVERIFY(!t.server.Stop());
    // Listening again works, and the emptied positions are reused.
    QVERIFY(t.start());
    QTPKTClientTransport c;
    QTcpSocket* cOnServer = t.accept(c);
    QVERIFY(cOnServer);
    QCOMPARE(t.server.GetClient(0), cOnServer);
}

void TestTpktTransport::sendFromClientDisconnectedHandlerFails()
{
    ServerUnderTest t;
    QVERIFY(t.start());
    int handled = 0;
    bool sendResult = true;
    int countInHandler = -1;
    connect(&t.server, &QTPKTServerTransport::ClientDisconnected, this, [&](QTcpSocket* client) {
        ++handled;
        countInHandler = t.server.ClientCount();
        sendResult = t.server.Send2Client(client, "<late/>");
    });
    QTcpSocket peer;
    QVERIFY(t.accept(peer));
    peer.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(handled, 1, 3000);
    QCOMPARE(countInHandler, 1); // the collector still exists during the signal
    QVERIFY(!sendResult);
    QCOMPARE(t.server.ClientCount(), 0);
}

void TestTpktTransport::receiverDeletesServerClient()
{
    ServerUnderTest t;
    QVERIFY(t.start());
    int delivered = 0;
    connect(&t.server, &QTPKTServerTransport::DataReceived, this, [&](QTcpSocket* client, const QByteArray&) {
        ++delivered;
        delete client;
    });
    QTcpSocket peer;
    QPointer<QTcpSocket> client = t.accept(peer);
    QVERIFY(client);

    peer.write(frame("one") + frame("two") + frame("three"));
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 3000);
    QCOMPARE(delivered, 1);
    QCOMPARE(t.server.ClientCount(), 0);
    QCOMPARE(t.server.GetClient(0), static_cast<QTcpSocket*>(nullptr));
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 3000);
}

void TestTpktTransport::receiverDeletesClientTransport()
{
    PlainServer server;
    QVERIFY(server.listen());
    auto* client = new QTPKTClientTransport;
    QPointer<QTPKTClientTransport> guard(client);
    QSignalSpy connected(client, &QTPKTClientTransport::ServerConnected);
    int delivered = 0;
    connect(client, &QTPKTClientTransport::ServerDataReceived, this, [&](const QByteArray&) {
        ++delivered;
        delete client;
    });
    client->Connect(QHostAddress::LocalHost, server.port(), false);
    QVERIFY(connected.wait(3000));
    QVERIFY(server.accept());
    server.peer->write(frame("one") + frame("two"));
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 3000);
    QCOMPARE(delivered, 1);
}

void TestTpktTransport::burstOfOneClientLetsAnotherIn()
{
    ServerUnderTest t;
    QVERIFY(t.start());
    QTcpSocket busy, other;
    QTcpSocket* busyOnServer = t.accept(busy);
    QTcpSocket* otherOnServer = t.accept(other);
    QVERIFY(busyOnServer && otherOnServer);
    const int burst = 5000;
    QByteArray bytes;
    for (int i = 0; i < burst; ++i)
        bytes += frame(QByteArray::number(i));
    // The whole burst is on its way before the other's frame; the server's
    // event loop runs only afterwards.
    busy.write(bytes);
    QVERIFY(busy.waitForBytesWritten(3000));
    other.write(frame("other"));
    QVERIFY(other.waitForBytesWritten(3000));
    QTRY_COMPARE_WITH_TIMEOUT(t.received.count(), burst + 1, 10000);

    int next = 0;
    int otherAt = -1;
    for (int i = 0; i < t.received.count(); ++i) {
        const QList<QVariant> args = t.received.at(i);
        if (socketArg(args.at(0)) == otherOnServer) {
            QCOMPARE(args.at(1).toByteArray(), QByteArray("other"));
            otherAt = i;
            continue;
        }
        QCOMPARE(args.at(1).toByteArray(), QByteArray::number(next++));   // in order, none lost
    }
    QCOMPARE(next, burst);
    // Served while the burst was still being handed over, not after it.
    QVERIFY2(otherAt >= 0 && otherAt < burst, qPrintable(QString::number(otherAt)));
}

void TestTpktTransport::framesBeforeCloseAreDeliveredFirst()
{
    ServerUnderTest t;
    QVERIFY(t.start());
    QList<QByteArray> order;
    connect(&t.server, &QTPKTServerTransport::DataReceived, this,
            [&](QTcpSocket*, const QByteArray& d) { order << d; });
    connect(&t.server, &QTPKTServerTransport::ClientDisconnected, this,
            [&](QTcpSocket*) { order << QByteArray("<gone>"); });
    QTcpSocket peer;
    QVERIFY(t.accept(peer));
    const int burst = 1000;
    QByteArray bytes;
    for (int i = 0; i < burst; ++i)
        bytes += frame(QByteArray::number(i));
    peer.write(bytes + QByteArray("\x03\x00\x00", 3));   // and a frame cut short
    QVERIFY(peer.waitForBytesWritten(3000));
    peer.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(t.server.ClientCount(), 0, 10000);
    QCOMPARE(order.size(), burst + 1);
    for (int i = 0; i < burst; ++i)
        QCOMPARE(order.at(i), QByteArray::number(i));
    QCOMPARE(order.last(), QByteArray("<gone>"));
}

void TestTpktTransport::clientTransportHandsOverBurstInTurns()
{
    ClientOnPlainServer c;
    QVERIFY(c.open());
    const int burst = 3000;
    QByteArray bytes;
    for (int i = 0; i < burst; ++i)
        bytes += frame(QByteArray::number(i));
    // A posted event queued when the first frame is handed over runs before
    // the last one is.
    int seenByMarker = -1;
    connect(&c.client, &QTPKTClientTransport::ServerDataReceived, this, [&](const QByteArray& d) {
        if (d == "0")
            QMetaObject::invokeMethod(this, [&]() { seenByMarker = c.received.count(); },
                                      Qt::QueuedConnection);
    });
    c.peer()->write(bytes);
    QVERIFY(c.peer()->waitForBytesWritten(3000));
    QTRY_COMPARE_WITH_TIMEOUT(c.received.count(), burst, 10000);
    for (int i = 0; i < burst; ++i)
        QCOMPARE(c.received.at(i).at(0).toByteArray(), QByteArray::number(i));
    QVERIFY2(seenByMarker > 0 && seenByMarker < burst, qPrintable(QString::number(seenByMarker)));
}

void TestTpktTransport::sustainedSenderIsHandedOverInTurns_data()
{
    QTest::addColumn<bool>("toServer");
    QTest::newRow("server transport") << true;
    QTest::newRow("client transport") << false;
}

void TestTpktTransport::sustainedSenderIsHandedOverInTurns()
{
    // A peer that sends without pause for seconds: each pass of the event
    // loop hands over at most one turn of its frames, however long it goes
    // on, and what the transport holds unframed stays within its read buffer
    // (TCP slows the peer down instead). Nothing is lost or reordered.
    QFETCH(bool, toServer);
    const qint64 sendMs = 4000;
    int received = 0;
    int outOfOrder = 0;
    qint64 mostBuffered = 0;
    PassCounter passes;
    auto onFrame = [&](QIODevice* from, const QByteArray& payload) {
        passes.frameHandedOver();
        if (payload.trimmed().toInt() != received)
            ++outOfOrder;
        ++received;
        mostBuffered = qMax(mostBuffered, from->bytesAvailable());
    };

    ServerUnderTest t;
    ClientOnPlainServer c;
    int fd = -1;
    if (toServer) {
        QVERIFY(t.start());
        connect(&t.server, &QTPKTServerTransport::DataReceived, this,
                [&](QTcpSocket* from, const QByteArray& payload) { onFrame(from, payload); });
        fd = connectLocal(t.server.serverPort());
        QVERIFY(fd >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(t.accepted.count(), 1, 3000);
    } else {
        quint16 port = 0;
        const int listener = listenLocal(port);
        QVERIFY(listener >= 0);
        connect(&c.client, &QTPKTClientTransport::ServerDataReceived, this,
                [&](const QByteArray& payload) { onFrame(&c.client, payload); });
        c.client.Connect(QHostAddress::LocalHost, port, false);
        auto acceptOne = [&] {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0)
                fd = ::accept(listener, nullptr, nullptr);
            return fd >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(acceptOne(), 3000);
        ::close(listener);
        QVERIFY(c.connected.wait(3000));
    }
    {
        SustainedSender sender(fd, sendMs);
        QTRY_VERIFY_WITH_TIMEOUT(sender.done(), sendMs + 5000);
        QTRY_COMPARE_WITH_TIMEOUT(received, sender.frames(), 30000);
        QVERIFY2(received > 20000, qPrintable(QString::number(received)));
    }
    passes.stop();
    ::close(fd);
    QCOMPARE(outOfOrder, 0);
    QVERIFY2(passes.maxPerPass() <= TPKTFraming::kMaxFramesPerTurn, qPrintable(QString::number(passes.maxPerPass())));
    QVERIFY2(mostBuffered <= TPKTFraming::kReadBufferSize, qPrintable(QString::number(mostBuffered)));
}

void TestTpktTransport::framesWaitWhileRepliesAreUnread()
{
    // Each frame gets a 16 KB reply, and the client reads none of them: the
    // server stops taking its frames once the unwritten replies pass the
    // bound, instead of piling up 32 MB of them; once the client reads, the
    // rest of its frames are handed over.
    ServerUnderTest t;
    QVERIFY(t.start());
    const QByteArray reply(16 * 1024, 'r');
    const int total = 2000;
    int received = 0;
    qint64 mostUnsent = 0;
    connect(&t.server, &QTPKTServerTransport::DataReceived, this, [&](QTcpSocket* from, const QByteArray&) {
        ++received;
        t.server.Send2Client(from, reply);
        mostUnsent = qMax(mostUnsent, from->bytesToWrite());
    });
    const int fd = connectLocal(t.server.serverPort());
    QVERIFY(fd >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(t.accepted.count(), 1, 3000);
    QByteArray frames;
    for (int i = 0; i < total; ++i)
        frames += frame(QByteArray::number(i));
    QCOMPARE(::send(fd, frames.constData(), size_t(frames.size()), MSG_NOSIGNAL), ssize_t(frames.size()));

    // Time enough to take all of them, were they taken.
    const bool allTaken = QTest::qWaitFor([&] { return received == total; }, 3000);
    QVERIFY2(!allTaken, qPrintable(QString::number(received)));
    QVERIFY2(mostUnsent <= TPKTFraming::kMaxUnsentToPeer + reply.size() + 4, qPrintable(QString::number(mostUnsent)));

    char buf[65536];
    auto readSome = [&] {
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    };
    QTRY_COMPARE_WITH_TIMEOUT((readSome(), received), total, 20000);
    ::close(fd);
}

QTEST_MAIN(TestTpktTransport)
#include "tst_tpkttransport.moc"
