#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QAbstractEventDispatcher>
#include <QtTest>

#include "Sbc/zln-sbc-media/csbctransportmanager/csbctransportmanager.h"
#include "Sbc/zln-sbc-media/csbctransportmanager/csbcudpmediasocket.h"
#include "Terminal/Server/transports/qudptransport.h"
#include "udptestutil.h"

using udptest::lo;
using udptest::Peer;

namespace {

// Counts the datagrams a socket hands over between two passes of the event
// loop: a posted event that posts itself again runs once per pass (events
// posted while the posted ones are sent wait for the next pass).
class PassCounter : public QObject
{
public:
    explicit PassCounter(QUDPTransport* socket)
    {
        connect(socket, &QUDPTransport::DataReceived, this, [this]() {
            ++m_inPass;
            ++m_total;
            // A few microseconds of work per datagram, as forwarding costs:
            // the sender then outpaces the reader in an optimised build too.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
        });
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }
    int largestPass() const { return m_largest; }
    int fullPasses() const { return m_full; }
    qint64 total() const { return m_total; }

protected:
    void customEvent(QEvent*) override
    {
        m_largest = qMax(m_largest, m_inPass);
        if (m_inPass == CSBCUDPMediaSocket::MaxBatch)
            ++m_full;
        m_inPass = 0;
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }

private:
    int m_inPass = 0;
    int m_largest = 0;
    int m_full = 0;
    qint64 m_total = 0;
};

// True once a datagram waits in the socket's queue (at most 5 s), without
// taking it and without running the event loop.
bool waitReadable(QUDPTransport& socket)
{
    pollfd p{int(socket.socketDescriptor()), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLIN) != 0;
}

// Tells which datagrams a read posted to the socket hands over: it delivers
// the socket's posted calls itself.
class PostedReadWatch : public QObject
{
public:
    bool inPostedCall = false;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() != QEvent::MetaCall)
            return false;
        inPostedCall = true;
        watched->event(e);
        inPostedCall = false;
        return true;
    }
};

// A media socket bound on 127.0.0.1 (by Connect(), or by bind() alone) whose
// reading has settled: the first datagrams after the bind are announced by
// Qt and handed over by posted reads, before the socket's own notifier
// watches alone.
struct StartedSocket
{
    PostedReadWatch watch;
    QPointer<CSBCUDPMediaSocket> socket = new CSBCUDPMediaSocket;
    Peer peer;
    QList<QByteArray> got;
    int byPostedRead = 0;

    StartedSocket()
    {
        socket->installEventFilter(&watch);
        QObject::connect(socket, &QUDPTransport::DataReceived, socket,
                         [this](const QByteArray& d, const QHostAddress&, quint16) {
                             got.append(d);
                             byPostedRead += watch.inPostedCall ? 1 : 0;
                         });
    }
    ~StartedSocket() { delete socket; }
    bool start(bool byConnect = true)
    {
        if (!(byConnect ? socket->Connect(lo(), 0) : socket->bind(lo(), 0)))
            return false;
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
        for (int i = 1; i <= 2; ++i) {
            peer.send("settling", socket->localPort());
            if (!QTest::qWaitFor([this, i]() { return got.size() == i; }, 5000))
                return false;
        }
        got.clear();
        byPostedRead = 0;
        return true;
    }
};

// The read notifiers that watch a socket's descriptor, its own and Qt's.
int watchingNotifiers(QUDPTransport* socket)
{
    int n = 0;
    const QList<QSocketNotifier*> notifiers = socket->findChildren<QSocketNotifier*>();
    for (QSocketNotifier* notifier : notifiers)
        n += notifier->type() == QSocketNotifier::Read && notifier->socket() == socket->socketDescriptor()
                     && notifier->isEnabled()
                 ? 1
                 : 0;
    return n;
}

// Installed on the application: the read notifiers of the thread that were
// activated, whichever object owns them.
class ReadActivations : public QObject
{
public:
    QSet<QObject*> notifiers;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::SockAct) {
            auto* n = qobject_cast<QSocketNotifier*>(watched);
            if (n && n->type() == QSocketNotifier::Read)
                notifiers.insert(n);
        }
        return false;
    }
};

// Installed on the application: counts the timer events of the whole thread,
// those of the watchdog (the object named), and the timer events and posted
// calls (the reads a socket posts to itself while its notifier rests) of the
// sockets named.
class ThreadEventCount : public QObject
{
public:
    QSet<QObject*> sockets;
    QObject* watchdog = nullptr;
    int timers = 0;
    int watchdogTimers = 0;
    int socketTimers = 0;
    int postedReads = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Timer) {
            ++timers;
            watchdogTimers += watched == watchdog ? 1 : 0;
            socketTimers += sockets.contains(watched) ? 1 : 0;
        } else if (e->type() == QEvent::MetaCall && sockets.contains(watched)) {
            ++postedReads;
        }
        return false;
    }
};

// One turn of the event loop in which every socket of a connection has one
// datagram waiting: the datagrams handed over to the connections, and the
// read notifiers of the thread that were activated.
struct OneEachTurn
{
    bool readable = true;   // every datagram was waiting before the turn
    int received = 0;
    QSet<QObject*> notifiers;
};

OneEachTurn sendOneEach(Peer& remote, const QList<CSBCCustomTransportConnection*>& connections,
                        const QList<QUDPTransport*>& sockets)
{
    OneEachTurn turn;
    QList<QSignalSpy*> spies;
    for (CSBCCustomTransportConnection* c : connections)
        spies << new QSignalSpy(c, &CSBCCustomTransportConnection::ReceiveData);
    for (QUDPTransport* socket : sockets) {
        remote.send("wake", socket->localPort());
        turn.readable = waitReadable(*socket) && turn.readable;
    }
    ReadActivations activated;
    QCoreApplication::instance()->installEventFilter(&activated);
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(&activated);
    for (QSignalSpy* spy : spies)
        turn.received += spy->count();
    qDeleteAll(spies);
    turn.notifiers = activated.notifiers;
    return turn;
}

} // namespace

class TestTransportManager : public QObject
{
    Q_OBJECT

private slots:
    void errorTexts_data();
    void errorTexts();
    void connectionKey_data();
    void connectionKey();
    void unsupportedKinds_data();
    void unsupportedKinds();
    void badParams_data();
    void badParams();
    void portBusyFailsOpen();
    void sharedSocketCountsUsers();
    void sameKeyReturnsExistingConnection();
    void datagramsFilteredBySender();
    void inAndOutConnectionBothReceive();
    void sendGoesFromLocalPortToRemote();
    void closeForeignOrNullConnection();
    void anyAddressAndLoopbackAreDifferentSockets();
    void deletingManagerDeletesOpenConnections();
    void floodIsReadOneBatchPerPass();
    void readAtOnceBelowTheBudgetBoundAbove();
    void receiverInsideAReadAtOnce_data();
    void receiverInsideAReadAtOnce();
    void otherSocketOfTheReadyBatch_data();
    void otherSocketOfTheReadyBatch();
    void idleSocketsLeftAloneByWatchdog();
    void watchdogReadsSocketWhoseNotifierRests_data();
    void watchdogReadsSocketWhoseNotifierRests();
};

void TestTransportManager::errorTexts_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("text");
    QTest::newRow("success") << int(toeSuccess) << "success";
    QTest::newRow("not supported") << int(toeNotSupported) << "not supported type";
    QTest::newRow("fail open") << int(toeFailOpen) << "open connection";
    QTest::newRow("not exists") << int(toeNotExists) << "not exists";
    QTest::newRow("already exists") << int(toeAlreadyExists) << "already exists";
    QTest::newRow("bad param") << int(toeBadParam) << "bad params";
    QTest::newRow("other") << 6 << "unknown error";
}

void TestTransportManager::errorTexts()
{
    QFETCH(int, err);
    QFETCH(QString, text);
    QCOMPARE(transportOperationErrorText(ETransportOperationError(err)), text);
}

void TestTransportManager::connectionKey_data()
{
    QTest::addColumn<bool>("in");
    QTest::addColumn<QString>("local");
    QTest::addColumn<int>("lport");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<int>("rport");
    QTest::addColumn<QString>("key");
    QTest::newRow("in") << true << "10.0.0.1" << 5004 << "10.0.0.2" << 6004
                        << "10.0.0.1:5004,10.0.0.2:6004[in]";
    QTest::newRow("out") << false << "10.0.0.1" << 5004 << "10.0.0.2" << 6004
                         << "10.0.0.1:5004,10.0.0.2:6004[out]";
    QTest::newRow("any") << true << "0.0.0.0" << 65535 << "192.168.1.1" << 1
                         << "0.0.0.0:65535,192.168.1.1:1[in]";
}

void TestTransportManager::connectionKey()
{
    QFETCH(bool, in);
    QFETCH(QString, local);
    QFETCH(int, lport);
    QFETCH(QString, remote);
    QFETCH(int, rport);
    QFETCH(QString, key);
    QString got;
    CSBCTransportManager::getConnectionKey(in, QHostAddress(local), quint16(lport),
                                           QHostAddress(remote), quint16(rport), got);
    QCOMPARE(got, key);
}

void TestTransportManager::unsupportedKinds_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("none") << int(ttNONE);
    QTest::newRow("tcp") << int(ttTCP);
    QTest::newRow("tpkt") << int(ttTCPtpkt);
    QTest::newRow("rfc4571") << int(ttTCPrfc4571);
    QTest::newRow("sctp") << int(ttSCTP);
}

void TestTransportManager::unsupportedKinds()
{
    QFETCH(int, kind);
    CSBCTransportManager tm;
    const quint16 port = udptest::freePort();
    ETransportOperationError err = toeSuccess;
    QVERIFY(!tm.OpenTransportConnection(ETransportType(kind), true, false, lo(), port, lo(), 7000,
                                        err));
    QCOMPARE(err, toeNotSupported);
    QCOMPARE(transportOperationErrorText(err), QString("not supported type"));
    QVERIFY(!tm.findUDPTransport(lo(), port));
    QVERIFY(udptest::portIsFree(port));
}

void TestTransportManager::badParams_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<int>("port");
    QTest::newRow("null address") << QString() << 6000;
    QTest::newRow("unparseable address") << "10.0.0.300" << 6000;
    QTest::newRow("port 0") << "127.0.0.1" << 0;
}

void TestTransportManager::badParams()
{
    QFETCH(QString, local);
    QFETCH(int, port);
    CSBCTransportManager tm;
    ETransportOperationError err = toeSuccess;
    QVERIFY(!tm.OpenTransportConnection(ttUDP, true, false, QHostAddress(local), quint16(port), lo(), 7000, err));
    QCOMPARE(err, toeBadParam);
    QVERIFY(tm.findChildren<QUDPTransport*>().isEmpty());
}

void TestTransportManager::portBusyFailsOpen()
{
    Peer holder;   // holds the port exclusively
    CSBCTransportManager tm;
    ETransportOperationError err = toeSuccess;
    QVERIFY(!tm.OpenTransportConnection(ttUDP, true, false, lo(), holder.port(), lo(), 7000, err));
    QCOMPARE(err, toeFailOpen);
    QVERIFY(!tm.findUDPTransport(lo(), holder.port()));
    QVERIFY(tm.findChildren<QUDPTransport*>().isEmpty());
}

void TestTransportManager::sharedSocketCountsUsers()
{
    const quint16 port = udptest::freePort();
    CSBCTransportManager tm;
    ETransportOperationError e1 = toeBadParam, e2 = toeBadParam;
    auto* c1 = tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), 7000, e1);
    auto* c2 = tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), 7002, e2);
    QVERIFY(c1 && c2 && c1 != c2);
    QCOMPARE(e1, toeSuccess);
    QCOMPARE(e2, toeSuccess);
    QCOMPARE(c1->transportType(), ttUDP);
    QVERIFY(c1->IsConnected());
    QVERIFY(c1->IsIncoming());
    QVERIFY(!c1->IsActive());
    QCOMPARE(c2->remotePort(), quint16(7002));
    QVERIFY(tm.findUDPTransport(lo(), port));
    QCOMPARE(tm.findChildren<QUDPTransport*>().size(), 1);
    QCOMPARE(tm.udpTransportUsage(lo(), port), 2);
    QVERIFY(!udptest::portIsFree(port));

    ETransportOperationError err = toeBadParam;
    tm.CloseTransportConnection(c1, err);
    QCOMPARE(err, toeSuccess);
    QCOMPARE(tm.udpTransportUsage(lo(), port), 1);
    QVERIFY(!udptest::portIsFree(port));

    tm.CloseTransportConnection(c2, err);
    QCOMPARE(err, toeSuccess);
    QVERIFY(!tm.findUDPTransport(lo(), port));
    QCOMPARE(tm.udpTransportUsage(lo(), port), 0);
    QVERIFY(udptest::portIsFree(port));
}

void TestTransportManager::sameKeyReturnsExistingConnection()
{
    const quint16 port = udptest::freePort();
    CSBCTransportManager tm;
    ETransportOperationError err = toeBadParam;
    auto* c1 = tm.OpenTransportConnection(ttUDP, false, true, lo(), port, lo(), 7000, err);
    QVERIFY(c1);
    auto* again = tm.OpenTransportConnection(ttUDP, false, true, lo(), port, lo(), 7000, err);
    QCOMPARE(err, toeAlreadyExists);
    QCOMPARE(again, c1);
    QCOMPARE(tm.udpTransportUsage(lo(), port), 1);
    tm.CloseTransportConnection(c1, err);
    QCOMPARE(err, toeSuccess);
    QVERIFY(udptest::portIsFree(port));
}

void TestTransportManager::datagramsFilteredBySender()
{
    const quint16 port = udptest::freePort();
    Peer a, b, stranger;
    CSBCTransportManager tm;
    ETransportOperationError err;
    auto* ca = tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), a.port(), err);
    auto* cb = tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), b.port(), err);
    QVERIFY(ca && cb);
    QSignalSpy spyA(ca, &CSBCCustomTransportConnection::ReceiveData);
    QSignalSpy spyB(cb, &CSBCCustomTransportConnection::ReceiveData);

    // Same address, other port: dropped by both. Sent first, so once the
    // later datagrams have arrived it has been handled too.
    stranger.send("stranger", port);
    a.send("from a", port);
    b.send("from b", port);
    QTRY_COMPARE(spyA.count() + spyB.count(), 2);
    QCOMPARE(spyA.count(), 1);
    QCOMPARE(spyA.at(0).at(0).toByteArray(), QByteArray("from a"));
    QCOMPARE(spyB.count(), 1);
    QCOMPARE(spyB.at(0).at(0).toByteArray(), QByteArray("from b"));

    tm.CloseTransportConnection(ca, err);
    tm.CloseTransportConnection(cb, err);
}

void TestTransportManager::inAndOutConnectionBothReceive()
{
    const quint16 port = udptest::freePort();
    Peer peer;
    CSBCTransportManager tm;
    ETransportOperationError err;
    auto* in = tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), peer.port(), err);
    auto* out = tm.OpenTransportConnection(ttUDP, false, true, lo(), port, lo(), peer.port(), err);
    QVERIFY(in && out && in != out);
    QCOMPARE(err, toeSuccess);
    QCOMPARE(tm.udpTransportUsage(lo(), port), 2);
    QSignalSpy spyIn(in, &CSBCCustomTransportConnection::ReceiveData);
    QSignalSpy spyOut(out, &CSBCCustomTransportConnection::ReceiveData);
    peer.send("x", port);
    QTRY_COMPARE(spyIn.count(), 1);
    QTRY_COMPARE(spyOut.count(), 1);
    tm.CloseTransportConnection(in, err);
    tm.CloseTransportConnection(out, err);
}

void TestTransportManager::sendGoesFromLocalPortToRemote()
{
    const quint16 port = udptest::freePort();
    Peer peer;
    CSBCTransportManager tm;
    ETransportOperationError err;
    auto* c = tm.OpenTransportConnection(ttUDP, false, true, lo(), port, lo(), peer.port(), err);
    QVERIFY(c);
    QVERIFY(c->SendData("hello"));
    const QNetworkDatagram d = peer.receive();
    QCOMPARE(d.data(), QByteArray("hello"));
    QCOMPARE(d.senderPort(), int(port));
    tm.CloseTransportConnection(c, err);

    CSBCCustomTransportConnection base(true, false);
    QVERIFY(!base.SendData("x"));
    QCOMPARE(base.transportType(), ttNONE);
    QVERIFY(!base.IsConnected());
}

void TestTransportManager::closeForeignOrNullConnection()
{
    const quint16 port = udptest::freePort();
    CSBCTransportManager tm, other;
    ETransportOperationError err;
    auto* mine = tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), 7000, err);
    QVERIFY(mine);

    // Same key, but not the connection registered under it.
    CSBCUDPTransportConnection lookalike(true, lo(), port, lo(), 7000, nullptr);
    tm.CloseTransportConnection(&lookalike, err);
    QCOMPARE(err, toeNotExists);
    QCOMPARE(transportOperationErrorText(err), QString("not exists"));
    other.CloseTransportConnection(mine, err);
    QCOMPARE(err, toeNotExists);
    QCOMPARE(tm.udpTransportUsage(lo(), port), 1);

    tm.CloseTransportConnection(nullptr, err);
    QCOMPARE(err, toeBadParam);

    tm.CloseTransportConnection(mine, err);
    QCOMPARE(err, toeSuccess);
}

void TestTransportManager::anyAddressAndLoopbackAreDifferentSockets()
{
    const quint16 port = udptest::freePort();
    CSBCTransportManager tm;
    ETransportOperationError err;
    auto* any = tm.OpenTransportConnection(ttUDP, true, false, QHostAddress("0.0.0.0"), port, lo(),
                                           7000, err);
    QVERIFY(any);
    QVERIFY(!tm.findUDPTransport(lo(), port));
    // The loopback address is another socket key, so a second socket is
    // bound; Linux refuses it over the wildcard socket without address reuse.
    QVERIFY(!tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), 7000, err));
    QCOMPARE(err, toeFailOpen);
    QCOMPARE(tm.udpTransportUsage(QHostAddress("0.0.0.0"), port), 1);
    tm.CloseTransportConnection(any, err);
    QCOMPARE(err, toeSuccess);
}

void TestTransportManager::deletingManagerDeletesOpenConnections()
{
    const quint16 port = udptest::freePort();
    auto* tm = new CSBCTransportManager;
    ETransportOperationError err;
    QPointer<CSBCCustomTransportConnection> c =
        tm->OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), 7000, err);
    QVERIFY(c);
    delete tm;
    QVERIFY(c.isNull());
    QVERIFY(udptest::portIsFree(port));
}

void TestTransportManager::floodIsReadOneBatchPerPass()
{
    // One sender thread floods a media port on 127.0.0.1 for 3 s (at most
    // 10 million datagrams), far faster than the reader takes them: every
    // pass finds a full queue, for several watchdog intervals.
    const quint16 port = udptest::freePort();
    Peer src;
    CSBCTransportManager tm;
    ETransportOperationError err;
    auto* c = tm.OpenTransportConnection(ttUDP, true, false, lo(), port, lo(), src.port(), err);
    QVERIFY(c);
    QUDPTransport* socket = tm.findUDPTransport(lo(), port);
    QVERIFY(socket);
    PassCounter passes(socket);

    std::atomic<bool> flooding{true};
    std::thread flood([&]() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const char packet[172] = {char(0x80)};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int n = 0; n < 10000000 && (n % 256 != 0 || std::chrono::steady_clock::now() < end); ++n)
            ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        flooding = false;
    });
    QTest::qWait(500);
    while (flooding)
        QTest::qWait(50);
    flood.join();
    QTest::qWait(200);

    qInfo("%lld datagrams handed over, largest pass %d, %d full passes", passes.total(),
          passes.largestPass(), passes.fullPasses());
    QVERIFY(passes.fullPasses() > 10);
    QVERIFY2(passes.largestPass() <= CSBCUDPMediaSocket::MaxBatch,
             qPrintable(QString::number(passes.largestPass())));
    tm.CloseTransportConnection(c, err);
    QCOMPARE(err, toeSuccess);
}

// While nothing waits behind it, a datagram is handed over at once, in the
// turn of the event loop that finds it readable, and not by a read posted to
// the socket (the watchdog leaves a socket whose notifier watches alone). A burst longer
// than a turn's budget: the first turn hands over at once, no turn more than
// the budget, and the rest follows in later turns, whole and in order.
void TestTransportManager::readAtOnceBelowTheBudgetBoundAbove()
{
    StartedSocket s;
    QVERIFY(s.start());
    const quint16 port = s.socket->localPort();
    for (int i = 0; i < 20; ++i) {
        s.peer.send(QByteArray::number(i), port);
        QVERIFY(waitReadable(*s.socket));
        QCoreApplication::processEvents();
        QCOMPARE(s.got.size(), i + 1);
        QCOMPARE(s.got.last(), QByteArray::number(i));
    }
    QVERIFY2(s.byPostedRead == 0, qPrintable(QString("%1 of 20 by a posted read").arg(s.byPostedRead)));

    s.got.clear();
    const int count = 3 * CSBCUDPMediaSocket::MaxBatch + 10;
    for (int i = 0; i < count; ++i)
        s.peer.send(QByteArray::number(i), port);
    QVERIFY(waitReadable(*s.socket));
    QList<int> perTurn;
    QElapsedTimer clock;
    clock.start();
    while (s.got.size() < count && clock.elapsed() < 5000) {
        const int before = s.got.size();
        QCoreApplication::processEvents();
        perTurn.append(s.got.size() - before);
    }
    QCOMPARE(s.got.size(), count);
    QVERIFY2(perTurn.first() > 0, "the first turn handed nothing over");
    for (int n : perTurn)
        QVERIFY2(n <= CSBCUDPMediaSocket::MaxBatch, qPrintable(QString::number(n)));
    for (int i = 0; i < count; ++i)
        QCOMPARE(s.got.at(i), QByteArray::number(i));
}

void TestTransportManager::receiverInsideAReadAtOnce_data()
{
    QTest::addColumn<bool>("deletes");
    QTest::newRow("receiver deletes the socket") << true;
    QTest::newRow("receiver runs an event loop") << false;
}

// A receiver handed a datagram at once may delete the socket from its slot
// (nothing more is handed over, and the turn goes on), or run an event loop
// of its own there, which hands it no further datagram of this socket: the
// rest comes after its slot has returned, in order.
void TestTransportManager::receiverInsideAReadAtOnce()
{
    QFETCH(bool, deletes);
    StartedSocket s;
    QVERIFY(s.start());
    int depth = 0;
    int deepest = 0;
    QObject::connect(s.socket, &QUDPTransport::DataReceived, s.socket, [&](const QByteArray&, const QHostAddress&, quint16) {
        ++depth;
        deepest = qMax(deepest, depth);
        if (deletes) {
            delete s.socket;
        } else if (s.got.size() == 1) {
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
        }
        --depth;
    });
    const quint16 port = s.socket->localPort();
    for (int i = 0; i < 3; ++i)
        s.peer.send(QByteArray::number(i), port);
    QVERIFY(waitReadable(*s.socket));
    QCoreApplication::processEvents();
    QCOMPARE(deepest, 1);
    if (deletes) {
        QVERIFY(s.socket.isNull());
        QCOMPARE(s.got.size(), 1);
        QTest::qWait(100);
        QCOMPARE(s.got.size(), 1);
        QVERIFY(udptest::portIsFree(port));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(s.got.size(), 3, 5000);
        QCOMPARE(deepest, 1);
        QCOMPARE(s.got, (QList<QByteArray>{"0", "1", "2"}));
    }
}

void TestTransportManager::otherSocketOfTheReadyBatch_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("receiver deletes the other socket") << "delete";
    QTest::newRow("receiver closes the other socket") << "close";
    QTest::newRow("socket closed before the turn") << "close before";
}

// Two sockets with a datagram waiting each are ready in the same turn. The
// receiver of the first one handed over deletes or closes the other, or the
// other is closed before the turn: the other hands nothing over and is never
// touched once deleted, its port is free, and a closed socket bound again
// receives again.
void TestTransportManager::otherSocketOfTheReadyBatch()
{
    QFETCH(QString, action);
    StartedSocket a, b;
    QVERIFY(a.start());
    QVERIFY(b.start());
    StartedSocket* gone = nullptr;
    auto act = [&](StartedSocket& other) {
        if (gone)
            return;
        gone = &other;
        if (action == "delete")
            delete other.socket;
        else
            other.socket->close();
    };
    if (action != "close before") {
        QObject::connect(a.socket, &QUDPTransport::DataReceived, a.socket, [&]() { act(b); });
        QObject::connect(b.socket, &QUDPTransport::DataReceived, b.socket, [&]() { act(a); });
    }
    const quint16 portA = a.socket->localPort();
    const quint16 portB = b.socket->localPort();
    a.peer.send("a", portA);
    b.peer.send("b", portB);
    QVERIFY(waitReadable(*a.socket));
    QVERIFY(waitReadable(*b.socket));
    if (action == "close before")
        act(b);
    QCoreApplication::processEvents();
    QTest::qWait(50);

    QVERIFY(gone);
    StartedSocket& kept = gone == &a ? b : a;
    QCOMPARE(kept.got.size(), 1);
    QCOMPARE(gone->got.size(), 0);
    QVERIFY(udptest::portIsFree(gone == &a ? portA : portB));
    if (action == "delete") {
        QVERIFY(gone->socket.isNull());
        return;
    }
    QCOMPARE(gone->socket->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(gone->start());
    gone->peer.send("again", gone->socket->localPort());
    QTRY_COMPARE_WITH_TIMEOUT(gone->got.size(), 1, 5000);
    QCOMPARE(gone->got.first(), QByteArray("again"));
}

// Sockets that are sent nothing cost nothing. When every socket has a
// datagram waiting, one read notifier of the thread is activated, whatever
// the number of sockets, and all of them are read in that turn; no
// descriptor is watched by a notifier of its own (neither the socket's nor
// Qt's). The watchdog, started with the sockets, stops at its first tick
// after they all watch; from then on, over three and a half watchdog
// periods, the thread sees no timer event at all (neither the watchdog's nor
// one of a socket) and no socket has its notifier rest for a read the
// watchdog asked for (each rest and return of a notifier costs the event
// dispatcher a walk over all of them). Afterwards the sockets are read at
// once again.
void TestTransportManager::idleSocketsLeftAloneByWatchdog()
{
    const int count = 20;
    const int period = 1000;   // the watchdog's, in milliseconds
    CSBCTransportManager tm;
    Peer remote;
    QList<CSBCCustomTransportConnection*> connections;
    QList<QUDPTransport*> sockets;
    ThreadEventCount events;
    for (int i = 0; i < count; ++i) {
        ETransportOperationError err;
        auto* c = tm.OpenTransportConnection(ttUDP, i % 2 == 0, false, lo(), udptest::freePort(), lo(),
                                             remote.port(), err);
        QVERIFY2(c, qPrintable(transportOperationErrorText(err)));
        connections << c;
        sockets << tm.findUDPTransport(lo(), c->localPort());
        events.sockets.insert(sockets.last());
    }
    // The reads posted at the binds run: then every socket's notifier watches.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();

    const OneEachTurn first = sendOneEach(remote, connections, sockets);
    QVERIFY(first.readable);
    QCOMPARE(first.received, count);
    QVERIFY2(first.notifiers.size() == 1,
             qPrintable(QString("%1 read notifiers activated for %2 sockets").arg(first.notifiers.size()).arg(count)));
    for (QUDPTransport* socket : sockets)
        QCOMPARE(watchingNotifiers(socket), 0);

    // The thread's read notifier watches the epoll set, and its parent runs
    // the watchdog. Its tick after the binds, which finds every socket
    // watching, may still be due: it is let through first (whether the
    // watchdog stopped is told by the count below).
    QObject* watchdog = (*first.notifiers.cbegin())->parent();
    QVERIFY(watchdog);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const bool stopped =
        QTest::qWaitFor([&]() { return dispatcher->registeredTimers(watchdog).isEmpty(); }, 2 * period);

    events.watchdog = watchdog;
    QCoreApplication::instance()->installEventFilter(&events);
    QTest::qWait(3 * period + period / 2);
    QCoreApplication::instance()->removeEventFilter(&events);

    qInfo("%d sockets, three and a half periods: %d timer events, %d of them the watchdog's, %d to the "
          "sockets; %d reads posted; the watchdog had %s before",
          count, events.timers, events.watchdogTimers, events.socketTimers, events.postedReads,
          stopped ? "stopped" : "not stopped");
    QCOMPARE(events.postedReads, 0);
    QCOMPARE(events.socketTimers, 0);
    QVERIFY2(events.watchdogTimers == 0,
             qPrintable(QString("the watchdog ticked %1 times in three and a half periods while all %2 "
                                "sockets watch")
                            .arg(events.watchdogTimers)
                            .arg(count)));
    QVERIFY2(events.timers == 0,
             qPrintable(QString("%1 timer events in the thread in three and a half periods while all %2 "
                                "sockets watch")
                            .arg(events.timers)
                            .arg(count)));

    const OneEachTurn again = sendOneEach(remote, connections, sockets);
    QVERIFY(again.readable);
    QCOMPARE(again.received, count);
    QCOMPARE(again.notifiers, first.notifiers);
    for (CSBCCustomTransportConnection* c : connections) {
        ETransportOperationError err;
        tm.CloseTransportConnection(c, err);
        QCOMPARE(err, toeSuccess);
    }
}

void TestTransportManager::watchdogReadsSocketWhoseNotifierRests_data()
{
    QTest::addColumn<bool>("byConnect");
    QTest::newRow("bound by Connect()") << true;
    QTest::newRow("bound by bind() alone") << false;
}

// The watchdog's part: while a receiver runs an event loop of its own inside
// its slot, the thread's read notifier rests, and a datagram that arrives
// meanwhile at another socket is not announced: the watchdog reads it within
// a period, by a read posted to the socket, inside that event loop, whether
// the socket was bound by Connect() or not. Once the slot has returned, the
// socket's datagrams are handed over at once again.
void TestTransportManager::watchdogReadsSocketWhoseNotifierRests()
{
    QFETCH(bool, byConnect);
    StartedSocket spinning, other;
    QVERIFY(spinning.start());
    QVERIFY(other.start(byConnect));
    bool readInside = false;
    QObject::connect(spinning.socket, &QUDPTransport::DataReceived, spinning.socket, [&]() {
        other.peer.send("unannounced", other.socket->localPort());
        readInside = QTest::qWaitFor([&]() { return !other.got.isEmpty(); }, 5000);
    });
    spinning.peer.send("spin", spinning.socket->localPort());
    QVERIFY(waitReadable(*spinning.socket));
    QCoreApplication::processEvents();
    QCOMPARE(spinning.got, QList<QByteArray>{"spin"});
    QVERIFY(readInside);
    QCOMPARE(other.got, QList<QByteArray>{"unannounced"});
    QCOMPARE(other.byPostedRead, 1);

    other.peer.send("at once", other.socket->localPort());
    QVERIFY(waitReadable(*other.socket));
    QCoreApplication::processEvents();
    QCOMPARE(other.got.size(), 2);
    QCOMPARE(other.got.last(), QByteArray("at once"));
    QCOMPARE(other.byPostedRead, 1);
}

QTEST_GUILESS_MAIN(TestTransportManager)
#include "tst_transportmanager.moc"
