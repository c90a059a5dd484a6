// Transport manager and markers between UDP transports and the SIP stack.
#include "sipwire.h"

#include "Sbc/sipstack/siptransaction.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsipioqueue.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmarker.h"
#include "Terminal/Server/transports/qudptransport.h"

#include <QPointer>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

using namespace PJIOQUEUE;

namespace {

const QHostAddress kLocal(QStringLiteral("127.0.0.1"));

struct Delivered {
    QList<QByteArray> data;
    QList<SipPacketInfo> info;
};

} // namespace

class TestIoQueue : public QObject {
    Q_OBJECT
private slots:
    void markerDelivery_data();
    void markerDelivery();
    void reentrantDeliveryHasNoTask();
    void managerBindsAndCloses();
    void managerEnlargesReceiveBuffer();
    void failedSendEndsTransaction();
    void datagramRoundTrip();
    void unregisterFromInsideDelivery();
};

void TestIoQueue::markerDelivery_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("armed");
    QTest::addColumn<int>("logLevel");
    QTest::addColumn<QList<int>>("seen");
    QTest::addColumn<int>("logLines");
    QTest::newRow("empty ignored") << QList<int>{0} << true << 5 << QList<int>{} << 0;
    QTest::newRow("keep-alive dropped") << QList<int>{20} << true << 5 << QList<int>{} << 0;
    QTest::newRow("33 bytes taken") << QList<int>{33} << true << 5 << QList<int>{33} << 0;
    QTest::newRow("cut to capacity") << QList<int>{5000} << true << 5 << QList<int>{4000} << 0;
    QTest::newRow("back to back") << QList<int>{100, 200} << true << 5 << QList<int>{100, 200} << 0;
    QTest::newRow("unarmed logs") << QList<int>{100} << false << 1 << QList<int>{} << 1;
    QTest::newRow("unarmed silent at 0") << QList<int>{100} << false << 0 << QList<int>{} << 0;
    QTest::newRow("unarmed empty") << QList<int>{0} << false << 5 << QList<int>{} << 0;
}

void TestIoQueue::markerDelivery()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, armed);
    QFETCH(int, logLevel);
    QFETCH(QList<int>, seen);
    QFETCH(int, logLines);
    QUDPTransport transport;
    QVERIFY(transport.Connect(kLocal, 0));
    cpjsiptransportmarker marker;
    Delivered got;
    QVERIFY(marker.registerOnUse(&transport, [&](const SipPacketInfo& i, const QByteArray& d) {
        got.data.append(d);
        got.info.append(i);
    }));
    marker.setArmed(armed);
    marker.setLogLevel(logLevel);
    QSignalSpy log(&marker, &cpjsiptransportmarker::logMessage);
    for (int size : sizes)
        marker.DataReceived(QByteArray(size, 'x'), kLocal, 5070);
    QList<int> sizesSeen;
    for (const QByteArray& d : got.data)
        sizesSeen.append(d.size());
    QCOMPARE(sizesSeen, seen);
    QCOMPARE(log.size(), logLines);
    if (logLines) {
        QCOMPARE(log.first().at(0).toInt(), 1);
        QVERIFY(log.first().at(1).toString().contains("DEBUG MSG [addr=127.0.0.1:5070 -> sz=100] -> FAIL [NO TASK]"));
    }
    for (const SipPacketInfo& i : got.info) {
        QCOMPARE(i.sock, transport.socketDescriptor());
        QCOMPARE(i.source, kLocal);
        QCOMPARE(i.sourcePort, quint16(5070));
        QCOMPARE(i.localPort, transport.localPort());
    }
}

void TestIoQueue::reentrantDeliveryHasNoTask()
{
    // A datagram arriving while the previous one is still being handled
    // (a nested event loop) is not taken.
    QUDPTransport transport;
    QVERIFY(transport.Connect(kLocal, 0));
    cpjsiptransportmarker marker;
    marker.setLogLevel(1);
    int calls = 0;
    marker.registerOnUse(&transport, [&](const SipPacketInfo&, const QByteArray&) {
        ++calls;
        if (calls == 1)
            marker.DataReceived(QByteArray(100, 'y'), kLocal, 5071);
    });
    QSignalSpy log(&marker, &cpjsiptransportmarker::logMessage);
    marker.DataReceived(QByteArray(100, 'x'), kLocal, 5070);
    QCOMPARE(calls, 1);
    QCOMPARE(log.size(), 1);
    marker.DataReceived(QByteArray(100, 'z'), kLocal, 5070);
    QCOMPARE(calls, 2);
}

void TestIoQueue::managerBindsAndCloses()
{
    cpjsiptransportmanager manager;
    const qintptr sock = manager.registerUDPtransport(kLocal, 0);
    QVERIFY(sock >= 0);
    QPointer<QUDPTransport> t = manager.find_transport_by_sock(sock);
    QVERIFY(t);
    // The port is taken now.
    QCOMPARE(manager.registerUDPtransport(kLocal, t->localPort()), kInvalidSock);
    QCOMPARE(manager.registerUDPtransport(kLocal, kLocal, 5060), kInvalidSock);
    QCOMPARE(manager.find_transport_by_sock(kInvalidSock), nullptr);
    QCOMPARE(manager.transports().size(), 1);

    SipStack stack;
    cpjsipioqueue queue(&stack, &manager);
    QCOMPARE(queue.register_sock(12345), nullptr);
    cpjsiptransportmarker* marker = queue.register_sock(sock);
    QVERIFY(marker);
    QCOMPARE(queue.register_sock(sock), nullptr);   // armed already
    QCOMPARE(marker->get_sock(), sock);

    QVERIFY(queue.unregister(marker, true));
    QVERIFY(t.isNull());
    QCOMPARE(manager.find_transport_by_sock(sock), nullptr);
    QCOMPARE(manager.unregisterTransport(sock), false);

    const qintptr a = manager.registerUDPtransport(kLocal, 0);
    const qintptr b = manager.registerUDPtransport(kLocal, 0);
    QVERIFY(a >= 0 && b >= 0 && a != b);
    QPointer<QUDPTransport> ta = manager.find_transport_by_sock(a);
    manager.clear();
    QVERIFY(ta.isNull());
    QCOMPARE(manager.transports().size(), 0);
}

void TestIoQueue::managerEnlargesReceiveBuffer()
{
    // What an unprivileged request of the same size gets here: the system
    // limit may keep it below the full size, but a socket left alone gets
    // less than that.
    QUdpSocket plain;
    QVERIFY(plain.bind(kLocal, 0));
    const int defaultSize = plain.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
    plain.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
    const int limited = plain.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
    QVERIFY2(limited > defaultSize, qPrintable(QString("%1 %2").arg(limited).arg(defaultSize)));

    cpjsiptransportmanager manager;
    const qintptr sock = manager.registerUDPtransport(kLocal, 0);
    QVERIFY(sock >= 0);
    QVERIFY2(manager.receiveBufferSize(sock) >= limited,
             qPrintable(QString("%1 < %2").arg(manager.receiveBufferSize(sock)).arg(limited)));
    QCOMPARE(manager.receiveBufferSize(kInvalidSock), -1);
    // What waited past the bound is dropped at read.
    QCOMPARE(manager.find_transport_by_sock(sock)->MaxQueueAge(), kSipMaxQueueAgeMs);
}

void TestIoQueue::failedSendEndsTransaction()
{
    cpjsiptransportmanager manager;
    const qintptr sock = manager.registerUDPtransport(kLocal, 0);
    QVERIFY(sock >= 0);
    // No transport: false.
    QCOMPARE(manager.sendDatagram(kInvalidSock, "x", kLocal, 5070), false);
    // An IPv6 peer on an IPv4 socket cannot be reached.
    QCOMPARE(manager.sendDatagram(sock, "x", QHostAddress(QStringLiteral("::1")), 5070), false);

    SipStack stack;
    stack.setSendFunction([&](qintptr s, const QByteArray& d, const QHostAddress& h, quint16 p, const QHostAddress&) {
        return manager.sendDatagram(s, d, h, p);
    });
    QPointer<SipTransaction> tr;
    struct H : SipStackHandler {
        QPointer<SipTransaction>* out;
        bool onIncomingRequest(SipStack& s, const SipIncomingMessage& in) override
        {
            *out = s.createServerTransaction(in.message, in.info);
            (*out)->respond(200);
            return true;
        }
    } handler;
    handler.out = &tr;
    stack.setHandler(&handler);
    QByteArray req = sipRequest("OPTIONS", "z9hG4bKio", "io@h");
    req.replace(";branch=z9hG4bKio", ";maddr=::1;branch=z9hG4bKio");
    SipPacketInfo info = peerInfo();
    info.sock = sock;
    stack.onDatagram(info, req);
    QVERIFY(tr);
    QCOMPARE(tr->state(), SipTransaction::Terminated);
    stack.processEvents();
    QVERIFY(tr.isNull());
}

void TestIoQueue::datagramRoundTrip()
{
    cpjsiptransportmanager manager;
    const qintptr sock = manager.registerUDPtransport(kLocal, 0);
    QVERIFY(sock >= 0);
    const quint16 port = manager.find_transport_by_sock(sock)->localPort();
    SipStack stack;
    stack.setSendFunction([&](qintptr s, const QByteArray& d, const QHostAddress& h, quint16 p, const QHostAddress&) {
        return manager.sendDatagram(s, d, h, p);
    });
    struct H : SipStackHandler {
        bool onIncomingRequest(SipStack& s, const SipIncomingMessage& in) override
        {
            return s.respondStateless(in.message, in.info, 200);
        }
    } handler;
    stack.setHandler(&handler);
    cpjsipioqueue queue(&stack, &manager);
    QVERIFY(queue.register_sock(sock));

    QUdpSocket peer;
    QVERIFY(peer.bind(kLocal, 0));
    QByteArray req = sipRequest("OPTIONS", "z9hG4bKrt", "rt@h");
    req.replace("127.0.0.1:5070;branch", "127.0.0.1:" + QByteArray::number(peer.localPort()) + ";rport;branch");
    peer.writeDatagram(req, kLocal, port);
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 5000);
    QByteArray answer(int(peer.pendingDatagramSize()), 0);
    peer.readDatagram(answer.data(), answer.size());
    QVERIFY(answer.startsWith("SIP/2.0 200 OK\r\n"));
    QVERIFY(answer.contains("rport=" + QByteArray::number(peer.localPort())));
}

void TestIoQueue::unregisterFromInsideDelivery()
{
    cpjsiptransportmanager manager;
    const qintptr sock = manager.registerUDPtransport(kLocal, 0);
    QPointer<QUDPTransport> transport = manager.find_transport_by_sock(sock);
    const quint16 port = transport->localPort();
    SipStack stack;
    cpjsipioqueue queue(&stack, &manager);
    struct H : SipStackHandler {
        cpjsipioqueue* queue = nullptr;
        qintptr sock = -1;
        int calls = 0;
        bool onIncomingRequest(SipStack&, const SipIncomingMessage&) override
        {
            ++calls;
            queue->unregister(queue->find_marker(sock), true);
            return true;
        }
    } handler;
    handler.queue = &queue;
    handler.sock = sock;
    stack.setHandler(&handler);
    QVERIFY(queue.register_sock(sock));

    QUdpSocket peer;
    const QByteArray req = sipRequest("OPTIONS", "z9hG4bKun", "un@h");
    peer.writeDatagram(req, kLocal, port);
    peer.writeDatagram(req, kLocal, port);
    QTRY_VERIFY_WITH_TIMEOUT(transport.isNull(), 5000);
    QCOMPARE(handler.calls, 1);
    QCOMPARE(queue.count(), 0);
    QCOMPARE(manager.find_transport_by_sock(sock), nullptr);
}

QTEST_MAIN(TestIoQueue)
#include "tst_ioqueue.moc"
