// The stack without sockets: datagrams in, what goes out, transactions.
#include "sipwire.h"

#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/sipstack/siptransaction.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Counts the requests and unmatched responses that reach the application. action, when set, runs
// for each request, and both hooks report the message as handled.
struct Handler : SipStackHandler {
    int requests = 0;
    int unmatchedResponses = 0;
    std::function<void(SipStack&, const SipIncomingMessage&)> action;
    bool onIncomingRequest(SipStack& stack, const SipIncomingMessage& request) override
    {
        ++requests;
        if (action)
            action(stack, request);
        return true;
    }
    bool onUnmatchedResponse(SipStack&, const SipIncomingMessage&) override
    {
        ++unmatchedResponses;
        return true;
    }
};

// Stack + wire + handler, with a 50 ms pump like the endpoint's.
struct Fixture {
    SipStack stack;
    FakeWire wire;
    Handler handler;
    QTimer pump;
    // Weak pointers to the transactions made through answerWith or an action, in order. An entry
    // is null when creation was refused, or once the stack has freed that transaction.
    QList<QPointer<SipTransaction>> created;
    Fixture()
    {
        wire.attach(stack);
        stack.setHandler(&handler);
        QObject::connect(&pump, &QTimer::timeout, &stack, &SipStack::processEvents);
        pump.start(50);
    }
    // The default source port 5070 matches the Via port in sipRequest's text, so the source and
    // the Via agree unless a test says otherwise.
    void feed(const QByteArray& text, quint16 port = 5070) { stack.onDatagram(peerInfo(port), text); }
    // The handler answers every request through a new server transaction.
    void answerWith(QList<int> codes)
    {
        // codes is captured by value because the lambda outlives this call. Each request gets a
        // new server transaction, and every code in the list is sent through it in order.
        handler.action = [this, codes](SipStack& s, const SipIncomingMessage& in) {
            SipTransaction* t = s.createServerTransaction(in.message, in.info);
            created.append(t);
            if (!t)
                return;
            for (int code : codes) {
                SipMessagePtr r = t->createResponse(code);
                // A 3xx gets a Contact, which the redirect test reads back from the 302.
                if (code >= 300 && code < 400)
                    SipMessage::addHeader(r.get(), "Contact", "<sip:bob@10.0.0.2:5060>");
                // respond takes the response by move, so the transaction keeps it for any later
                // resends.
                t->respond(std::move(r));
            }
        };
    }
};

} // namespace

class TestSipStack : public QObject {
    Q_OBJECT
private slots:
    void registerGetsOneResponseAndRetransmissionIsAbsorbed();
    void inviteRedirectRetransmitsUntilAck();
    void cancelAnswered200Then487();
    void cancelWithoutInvite481();
    void failedSendEndsTransaction();
    void badDatagramsDropped_data();
    void badDatagramsDropped();
    void inDialogRequestWithoutDialog();
    void malformedRequestNeverReachesTransactions_data();
    void malformedRequestNeverReachesTransactions();
    void viaMarkedAndResponseAddressed();
    void statelessAnswerRepeatsForRetransmission();
    void clientTransactions();
    void libraryTraceGoesToLog();
    void decoratorSeesEverySend();
    void transactionLimitAndDuplicates();
    void transactionLimitEndsOnlyFinished_data();
    void transactionLimitEndsOnlyFinished();
    void transactionLimitBoundsEndedNotFreed();
    void transactionLimitEndsOldestFinishedFirst();
    void timerDueAsOsipSees_data();
    void timerDueAsOsipSees();
    void dueTimersFireAmongManyWaiting();
    void transactionKeepsTheRequestItWasMadeFor();
    void requestMatching_data();
    void requestMatching();
    void ackOfRejectedInvite();
    void responseMatching_data();
    void responseMatching();
    void retransmissionsAmongManyTransactions();
    void freedTransactionLeavesTheTable();
};

// A REGISTER answered 401 through a transaction. The response gets a To tag, and a retransmission
// is absorbed: the handler is not called again, and the identical bytes go out once more from the
// transaction, now Completed.
void TestSipStack::registerGetsOneResponseAndRetransmissionIsAbsorbed()
{
    Fixture f;
    f.answerWith({401});
    const QByteArray reg = sipRequest("REGISTER", "z9hG4bKreg1", "reg-1@host");
    f.feed(reg);
    QCOMPARE(f.handler.requests, 1);
    QCOMPARE(f.wire.statuses(), QList<int>{401});
    SipMessagePtr first = f.wire.sent.first().parse();
    QCOMPARE(SipMessage::callId(first.get()), QByteArray("reg-1@host"));
    QCOMPARE(SipMessage::toTag(first.get()).isEmpty(), false);

    f.feed(reg);   // retransmission
    QCOMPARE(f.handler.requests, 1);
    QCOMPARE(f.wire.statuses(), (QList<int>{401, 401}));
    QCOMPARE(f.wire.sent.at(1).data, f.wire.sent.at(0).data);
    QCOMPARE(f.created.first()->state(), SipTransaction::Completed);
}

// An INVITE answered 100 then 302: the 302 carries a Contact and a To tag and is repeated by the
// timer until the ACK. The ACK moves the transaction to Confirmed with exactly one state change
// and never reaches the handler. A later timer ends it, and the pump frees it.
void TestSipStack::inviteRedirectRetransmitsUntilAck()
{
    Fixture f;
    f.answerWith({100, 302});
    f.feed(sipRequest("INVITE", "z9hG4bKinv1", "inv-1@host"));
    QCOMPARE(f.wire.statuses(), (QList<int>{100, 302}));
    QPointer<SipTransaction> ist = f.created.first();
    QVERIFY(ist);
    QCOMPARE(ist->kind(), SipTransaction::InviteServer);
    QCOMPARE(ist->state(), SipTransaction::Completed);
    SipMessagePtr redirect = f.wire.sent.at(1).parse();
    osip_contact_t* contact = nullptr;
    QVERIFY(osip_message_get_contact(redirect.get(), 0, &contact) >= 0 && contact);
    const QByteArray toTag = SipMessage::toTag(redirect.get());
    QVERIFY(!toTag.isEmpty());

    // Timer G repeats the 302 while no ACK arrives.
    QTRY_VERIFY_WITH_TIMEOUT(f.wire.sent.size() >= 3, 3000);
    QCOMPARE(f.wire.sent.last().status(), 302);

    QSignalSpy states(ist.data(), &SipTransaction::stateChanged);
    f.feed(sipRequest("ACK", "z9hG4bKinv1", "inv-1@host", 1, toTag));
    // The spy starts just before the ACK, so this single change is the ACK's move to Confirmed.
    QCOMPARE(states.size(), 1);
    QCOMPARE(states.first().at(0).value<SipTransaction::State>(), SipTransaction::Confirmed);
    const int afterAck = f.wire.sent.size();
    QCOMPARE(f.handler.requests, 1);

    // Timer I ends it; the next pump frees it.
    QTRY_VERIFY_WITH_TIMEOUT(ist.isNull(), 10000);
    // Nothing is sent between the ACK and the transaction being freed.
    QCOMPARE(f.wire.sent.size(), afterAck);
    QCOMPARE(f.stack.transactionCount(), 0);
}

// A CANCEL for an open INVITE is handled by the stack alone. It emits cancelReceived once, answers
// the CANCEL with 200, and ends the INVITE with 487. The sends are 100, 200 and 487 in that order,
// and the handler sees only the INVITE.
void TestSipStack::cancelAnswered200Then487()
{
    Fixture f;
    f.answerWith({100});
    f.feed(sipRequest("INVITE", "z9hG4bKinv2", "inv-2@host"));
    QPointer<SipTransaction> ist = f.created.first();
    QSignalSpy cancels(ist.data(), &SipTransaction::cancelReceived);

    f.feed(sipRequest("CANCEL", "z9hG4bKinv2", "inv-2@host", 1));
    QCOMPARE(cancels.size(), 1);
    QCOMPARE(f.handler.requests, 1);
    QCOMPARE(f.wire.sent.size(), 3);
    QCOMPARE(f.wire.sent.at(1).status(), 200);
    QCOMPARE(f.wire.sent.at(1).method(), QByteArray("CANCEL"));
    QCOMPARE(f.wire.sent.at(2).status(), 487);
    QCOMPARE(f.wire.sent.at(2).method(), QByteArray("INVITE"));
    QCOMPARE(ist->state(), SipTransaction::Completed);

    // A repeated CANCEL gets its 200 again from its own transaction.
    f.feed(sipRequest("CANCEL", "z9hG4bKinv2", "inv-2@host", 1));
    // The repeated CANCEL does not signal the INVITE transaction again.
    QCOMPARE(cancels.size(), 1);
    QCOMPARE(f.wire.sent.last().status(), 200);
}

// A CANCEL that matches no INVITE is answered 481 by the stack, without reaching the handler.
void TestSipStack::cancelWithoutInvite481()
{
    Fixture f;
    f.feed(sipRequest("CANCEL", "z9hG4bKnone", "none@host"));
    QCOMPARE(f.handler.requests, 0);
    QCOMPARE(f.wire.statuses(), QList<int>{481});
}

// With every send failing, the transaction ends during its first respond(), with state Terminated
// and cause TransportError. It stays allocated until the next processEvents, and a further respond
// on it returns false.
void TestSipStack::failedSendEndsTransaction()
{
    Fixture f;
    f.wire.fail = true;
    // Both start at values other than the expected ones, so the final comparisons prove the signal
    // fired.
    SipTransaction::Cause lastCause = SipTransaction::SentMessage;
    SipTransaction::State lastState = SipTransaction::Null;
    f.handler.action = [&](SipStack& s, const SipIncomingMessage& in) {
        SipTransaction* t = s.createServerTransaction(in.message, in.info);
        f.created.append(t);
        QObject::connect(t, &SipTransaction::stateChanged, [&](SipTransaction::State st, SipTransaction::Cause c) {
            lastState = st;
            lastCause = c;
        });
        t->respond(200);
    };
    f.feed(sipRequest("OPTIONS", "z9hG4bKopt1", "opt-1@host"));
    QCOMPARE(lastState, SipTransaction::Terminated);
    QCOMPARE(lastCause, SipTransaction::TransportError);
    // Still alive right after the failure: freeing waits for processEvents.
    QVERIFY(f.created.first());
    QCOMPARE(f.created.first()->respond(200), false);
    f.stack.processEvents();
    QVERIFY(f.created.first().isNull());
    QCOMPARE(f.stack.transactionCount(), 0);
}

// Every row must be dropped silently, with no handler call and no answer. The rows include
// requests missing a mandatory header, a CSeq without a number, a Content-Length larger than the
// body, a datagram grown by 70000 bytes, and a response with status 999.
void TestSipStack::badDatagramsDropped_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray good = sipRequest("OPTIONS", "z9hG4bKbad", "bad@host");
    // Splits on LF, so CR stays on each line, and drops every line that starts with the header
    // name. The piece after the final LF is empty, so chop removes the LF added after it, and the
    // text keeps its own ending.
    auto without = [&](const QByteArray& header) {
        QList<QByteArray> lines = good.split('\n');
        QByteArray out;
        for (const QByteArray& l : lines)
            if (!l.startsWith(header))
                out += l + '\n';
        out.chop(1);
        return out;
    };
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("hello world, this is not SIP at all\r\n\r\n");
    QTest::newRow("binary") << QByteArray::fromHex("000102ff8081c8c9deadbeef00000000000000000000000000000000000000000000");
    QTest::newRow("truncated") << good.left(good.size() / 2);
    QTest::newRow("no call-id") << without("Call-ID");
    QTest::newRow("no via") << without("Via");
    QTest::newRow("no cseq") << without("CSeq");
    QTest::newRow("no from") << without("From");
    QTest::newRow("no to") << without("To");
    QTest::newRow("bad cseq") << QByteArray(good).replace("CSeq: 1 OPTIONS", "CSeq: x");
    QTest::newRow("short body") << QByteArray(good).replace("Content-Length: 0", "Content-Length: 400");
    QTest::newRow("oversized") << QByteArray(good + QByteArray(70000, 'a'));
    QTest::newRow("status 999") << QByteArray("SIP/2.0 999 Odd\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKq\r\n"
                                               "From: <sip:a@b>;tag=1\r\nTo: <sip:b@c>\r\nCall-ID: q\r\n"
                                               "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
}

void TestSipStack::badDatagramsDropped()
{
    QFETCH(QByteArray, data);
    Fixture f;
    f.answerWith({200});
    f.feed(data);
    // Runs the stack once more, so anything a dropped datagram might have queued would show in the
    // checks below.
    f.stack.processEvents();
    QCOMPARE(f.handler.requests, 0);
    QCOMPARE(f.wire.sent.size(), 0);
    // The stack still works afterwards.
    f.feed(sipRequest("OPTIONS", "z9hG4bKafter", "after@host"));
    QCOMPARE(f.wire.statuses(), QList<int>{200});
}

// A BYE with a To tag and no dialog is answered 481 by the stack, and the handler never hears of
// it. An ACK with no dialog is dropped without any answer. A REGISTER is still passed on despite
// its To tag.
void TestSipStack::inDialogRequestWithoutDialog()
{
    Fixture f;
    f.answerWith({200});
    f.feed(sipRequest("BYE", "z9hG4bKbye", "gone@host", 2, "sometag"));
    QCOMPARE(f.handler.requests, 0);
    QCOMPARE(f.wire.statuses(), QList<int>{481});
    f.feed(sipRequest("ACK", "z9hG4bKack", "gone@host", 1, "sometag"));
    QCOMPARE(f.wire.sent.size(), 1);
    // REGISTER with a To tag still goes to the application.
    f.feed(sipRequest("REGISTER", "z9hG4bKreg", "reg@host", 3, "sometag"));
    QCOMPARE(f.handler.requests, 1);
}

void TestSipStack::malformedRequestNeverReachesTransactions_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("cseqMethod");
    QTest::addColumn<QByteArray>("requestLine");   // replaces the usual one when given
    QTest::addColumn<int>("code");                 // 0: dropped without an answer
    // A CSeq method that differs from the request's method gets 400, but for an ACK nothing is
    // answered. Version 2.1 gets 505, and a Request-URI with an unclosed IPv6 host gets 400.
    QTest::newRow("CSeq INVITE on OPTIONS") << QByteArray("OPTIONS") << QByteArray("INVITE") << QByteArray() << 400;
    QTest::newRow("CSeq INVITE on ACK") << QByteArray("ACK") << QByteArray("INVITE") << QByteArray() << 0;
    QTest::newRow("INVITE of version 2.1") << QByteArray("INVITE") << QByteArray()
                                           << QByteArray("INVITE sip:sbc@127.0.0.1:5060 SIP/2.1") << 505;
    QTest::newRow("INVITE to an unclosed IPv6 host") << QByteArray("INVITE") << QByteArray()
                                                     << QByteArray("INVITE sip:sbc@[::1 SIP/2.0") << 400;
}

void TestSipStack::malformedRequestNeverReachesTransactions()
{
    // A live INVITE transaction with the same branch: the malformed request
    // is answered on its own, the transaction neither sees it nor repeats
    // its 100, and the application never hears of it.
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, cseqMethod);
    QFETCH(QByteArray, requestLine);
    QFETCH(int, code);
    Fixture f;
    f.answerWith({100});
    f.feed(sipRequest("INVITE", "z9hG4bKlive", "live@host"));
    QCOMPARE(f.wire.statuses(), QList<int>{100});
    QCOMPARE(f.handler.requests, 1);
    // Same branch and Call-ID as the live INVITE, so only the checks keep this from being taken as
    // part of that transaction.
    QByteArray bad = sipRequest(method, "z9hG4bKlive", "live@host", 1, QByteArray(), cseqMethod);
    if (!requestLine.isEmpty())
        bad.replace(0, bad.indexOf("\r\n"), requestLine);
    f.feed(bad);
    // Fed twice: each copy is answered on its own, and neither is absorbed as a retransmission.
    f.feed(bad);
    const QList<int> expected = code ? QList<int>{100, code, code} : QList<int>{100};
    QCOMPARE(f.wire.statuses(), expected);
    QCOMPARE(f.handler.requests, 1);
    QCOMPARE(f.stack.transactionCount(), 1);
    if (code) {
        SipMessagePtr answer = f.wire.sent.at(1).parse();
        QCOMPARE(SipMessage::topViaBranch(answer.get()), QByteArray("z9hG4bKlive"));
        // Both answers to the same bad request carry the same To tag, although no transaction
        // holds it.
        QCOMPARE(SipMessage::toTag(answer.get()), SipMessage::toTag(f.wire.sent.at(2).parse().get()));
    }
}

void TestSipStack::viaMarkedAndResponseAddressed()
{
    Fixture f;
    f.handler.action = [](SipStack& s, const SipIncomingMessage& in) { s.respondStateless(in.message, in.info, 200); };
    QByteArray req = sipRequest("OPTIONS", "z9hG4bKrp", "rp@host");
    req.replace("Via: SIP/2.0/UDP 127.0.0.1:5070;branch", "Via: SIP/2.0/UDP 10.9.9.9:5080;rport;branch");
    f.feed(req, 40000);
    QCOMPARE(f.wire.sent.size(), 1);
    QCOMPARE(f.wire.sent.first().host, QHostAddress(QStringLiteral("127.0.0.1")));
    QCOMPARE(f.wire.sent.first().port, quint16(40000));
    QCOMPARE(f.wire.sent.first().sock, qintptr(7));
    QVERIFY(f.wire.sent.first().data.contains("received=127.0.0.1"));
    QVERIFY(f.wire.sent.first().data.contains("rport=40000"));

    // Same address as the Via host and no rport: received is still added,
    // the answer goes to the Via port.
    f.feed(sipRequest("OPTIONS", "z9hG4bKrp2", "rp2@host"), 40001);
    QCOMPARE(f.wire.sent.size(), 2);
    QCOMPARE(f.wire.sent.last().port, quint16(5070));
    QVERIFY(f.wire.sent.last().data.contains("received=127.0.0.1"));

    // A mapped IPv4 source (dual-stack socket) is written as IPv4.
    SipPacketInfo mapped = peerInfo(40002);
    // The source as a dual-stack socket reports an IPv4 peer.
    mapped.source = QHostAddress(QStringLiteral("::ffff:192.0.2.9"));
    f.stack.onDatagram(mapped, sipRequest("OPTIONS", "z9hG4bKrp3", "rp3@h"));
    QCOMPARE(f.wire.sent.size(), 3);
    QVERIFY(f.wire.sent.last().data.contains("received=192.0.2.9"));
    QCOMPARE(f.wire.sent.last().host, QHostAddress(QStringLiteral("192.0.2.9")));
}

void TestSipStack::statelessAnswerRepeatsForRetransmission()
{
    // Stateless answers keep no transaction: the application sees the
    // retransmission and the repeated answer carries the same To tag.
    Fixture f;
    f.handler.action = [](SipStack& s, const SipIncomingMessage& in) { s.respondStateless(in.message, in.info, 404); };
    const QByteArray req = sipRequest("REGISTER", "z9hG4bKsl", "sl@host");
    f.feed(req);
    f.feed(req);
    // Both copies reach the handler and both 404s go out, with no transaction left behind.
    QCOMPARE(f.handler.requests, 2);
    QCOMPARE(f.wire.statuses(), (QList<int>{404, 404}));
    QCOMPARE(SipMessage::toTag(f.wire.sent.at(0).parse().get()), SipMessage::toTag(f.wire.sent.at(1).parse().get()));
    QCOMPARE(f.stack.transactionCount(), 0);
}

void TestSipStack::clientTransactions()
{
    Fixture f;
    SipDestination to;
    // Any socket value; the fake wire records it so the send can be checked.
    to.sock = 9;
    to.host = QHostAddress(QStringLiteral("127.0.0.1"));
    to.port = 5070;

    // OPTIONS on a non-INVITE client transaction.
    SipMessagePtr options = SipMessage::parse(sipRequest("OPTIONS", "z9hG4bKc1", "c1@h"));
    SipTransaction* nict = f.stack.createClientTransaction(std::move(options), to);
    QVERIFY(nict);
    QCOMPARE(nict->kind(), SipTransaction::NonInviteClient);
    QCOMPARE(f.wire.sent.size(), 1);
    QCOMPARE(f.wire.sent.first().port, quint16(5070));
    QCOMPARE(f.wire.sent.first().sock, qintptr(9));
    QSignalSpy responses(nict, &SipTransaction::responseReceived);
    // Turns the sent OPTIONS into its 200 by swapping the request line for a status line and
    // keeping every header. Via branch, Call-ID and CSeq then match the transaction.
    QByteArray ok = "SIP/2.0 200 OK\r\n" + f.wire.sent.first().data.mid(f.wire.sent.first().data.indexOf("\r\n") + 2);
    f.feed(ok);
    QCOMPARE(responses.size(), 1);
    QCOMPARE(responses.first().at(0).toInt(), 200);
    QCOMPARE(nict->state(), SipTransaction::Completed);
    f.feed(ok);   // repeated final: absorbed
    QCOMPARE(responses.size(), 1);
    QCOMPARE(f.handler.requests, 0);

    // INVITE on an INVITE client transaction: a 302 is acknowledged by the stack.
    SipMessagePtr invite = SipMessage::parse(sipRequest("INVITE", "z9hG4bKc2", "c2@h"));
    SipTransaction* ict = f.stack.createClientTransaction(std::move(invite), to);
    QVERIFY(ict);
    // An INVITE client transaction is in Calling right after its request goes out.
    QCOMPARE(ict->state(), SipTransaction::Calling);
    QByteArray redirect = "SIP/2.0 302 Moved Temporarily\r\n"
        + f.wire.sent.last().data.mid(f.wire.sent.last().data.indexOf("\r\n") + 2);
    // Gives the 302 a remote To tag, which the ACK the stack sends must copy.
    redirect.replace("To: <sip:sbc@127.0.0.1>", "To: <sip:sbc@127.0.0.1>;tag=remote1");
    f.feed(redirect);
    QCOMPARE(ict->lastStatusCode(), 302);
    QCOMPARE(ict->state(), SipTransaction::Completed);
    // The ACK of a non-2xx final answer is sent by the stack from the transaction, as the last
    // datagram.
    SipMessagePtr ack = f.wire.sent.last().parse();
    QCOMPARE(SipMessage::method(ack.get()), QByteArray("ACK"));
    QCOMPARE(SipMessage::toTag(ack.get()), QByteArray("remote1"));

    // A response nobody asked for goes to the handler's unmatched path (not
    // handled here) and causes nothing.
    const int sent = f.wire.sent.size();
    // A changed branch makes the response match no transaction; nothing is sent for it.
    f.feed(QByteArray(ok).replace("z9hG4bKc1", "z9hG4bKzzz"));
    QCOMPARE(f.wire.sent.size(), sent);
}

// With library tracing turned up, oSIP's own lines arrive through logMessage as (level, text) and
// start with "oSIP ". The stack's own report of the unparsable datagram comes at level 1 and
// starts with "SIP parse error".
void TestSipStack::libraryTraceGoesToLog()
{
    Fixture f;
    QSignalSpy log(&f.stack, &SipStack::logMessage);
    // The level is static and shared by every stack, so it is set back to 1 right after the
    // datagram.
    SipStack::setLibraryLogLevel(7);
    f.feed("INVITE sip:x SIP/2.0\r\nVia: nonsense\r\n\r\n");
    SipStack::setLibraryLogLevel(1);
    bool fromLibrary = false;
    for (const QList<QVariant>& line : log)
        fromLibrary |= line.at(1).toString().startsWith("oSIP ");
    QVERIFY(fromLibrary);
    // Our own drop line at level 1.
    bool dropLine = false;
    for (const QList<QVariant>& line : log)
        dropLine |= line.at(0).toInt() == 1 && line.at(1).toString().startsWith("SIP parse error");
    QVERIFY(dropLine);
}

// The decorator runs on every message the stack sends: the 100, the 486, each timer repeat of the
// 486, and stateless answers. Each datagram holds exactly one User-Agent line, so the header is
// never doubled, on repeats either.
void TestSipStack::decoratorSeesEverySend()
{
    Fixture f;
    f.stack.setDecorator([](osip_message_t* m) {
        SipMessage::addHeaderIfMissing(m, "User-Agent", "test agent");
        SipMessage::addHeaderIfMissing(m, "WG67-Version", "radio.01; phone.01");
    });
    f.answerWith({100, 486});
    f.feed(sipRequest("INVITE", "z9hG4bKdec", "dec@h", 1, {}, {}, "User-Agent: peer agent\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(f.wire.sent.size() >= 3, 3000);   // 100, 486, the repeated 486
    for (const SentDatagram& d : f.wire.sent) {
        SipMessagePtr m = d.parse();
        // Looked up in lower case: the header name matches in any case.
        QCOMPARE(SipMessage::header(m.get(), "wg67-version"), QByteArray("radio.01; phone.01"));
        QCOMPARE(d.data.count("User-Agent:"), 1);
    }
    // Stateless answers are decorated too.
    f.stack.respondStateless(SipMessage::parse(sipRequest("OPTIONS", "z9hG4bKd2", "d2@h")).get(), peerInfo(), 200);
    QVERIFY(f.wire.sent.last().data.contains("User-Agent: test agent"));
}

void TestSipStack::transactionLimitAndDuplicates()
{
    Fixture f;
    // With a limit of 3 and every transaction still at work after a 100, the fourth and fifth
    // OPTIONS get no transaction and no answer.
    f.stack.setMaxTransactions(3);
    f.answerWith({100});   // still at work: none of them may end early
    for (int i = 0; i < 5; ++i)
        f.feed(sipRequest("OPTIONS", "z9hG4bKlim" + QByteArray::number(i), "lim@h", i + 1));
    QCOMPARE(f.stack.transactionCount(), 3);
    QCOMPARE(f.wire.sent.size(), 3);
    // created entries 3 and 4 are null: the handler asked and was refused.
    QCOMPARE(f.created.mid(3), (QList<QPointer<SipTransaction>>{nullptr, nullptr}));

    // A second transaction for the same request is refused.
    f.stack.setMaxTransactions(100);
    SipMessagePtr req = SipMessage::parse(sipRequest("OPTIONS", "z9hG4bKdup", "dup@h"));
    QVERIFY(f.stack.createServerTransaction(req.get(), peerInfo()));
    // A second transaction for a request that already has one is refused, even with room under the
    // limit.
    QCOMPARE(f.stack.createServerTransaction(req.get(), peerInfo()), nullptr);

    // At the limit a CANCEL is still answered (statelessly) before the 487.
    Fixture g;
    g.answerWith({100});
    g.feed(sipRequest("INVITE", "z9hG4bKlc", "lc@h"));
    // The limit is lowered after the INVITE's transaction exists, so the CANCEL finds the table
    // full and its 200 must come without a transaction.
    g.stack.setMaxTransactions(1);
    g.feed(sipRequest("CANCEL", "z9hG4bKlc", "lc@h", 1));
    QCOMPARE(g.wire.statuses(), (QList<int>{100, 200, 487}));
    QCOMPARE(g.wire.sent.at(1).method(), QByteArray("CANCEL"));
}

// At the limit the oldest transaction that only absorbs retransmissions
// ends (as if its timer fired) and the new request gets its transaction;
// one still at work is never ended for it.
void TestSipStack::transactionLimitEndsOnlyFinished_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<bool>("ack");
    QTest::addColumn<bool>("newMade");
    // newMade says whether the new INVITE gets a transaction, which happens only when the old one
    // can be ended. Only final states that merely absorb retransmissions qualify: a non-INVITE
    // with a final answer, and an INVITE whose failure was acknowledged.
    QTest::newRow("non-INVITE answered (Timer J)") << QByteArray("OPTIONS") << QList<int>{200} << false << true;
    QTest::newRow("non-INVITE refused (Timer J)") << QByteArray("REGISTER") << QList<int>{401} << false << true;
    QTest::newRow("non-INVITE unanswered") << QByteArray("REGISTER") << QList<int>{} << false << false;
    QTest::newRow("non-INVITE provisional") << QByteArray("OPTIONS") << QList<int>{100} << false << false;
    QTest::newRow("INVITE failure acknowledged (Timer I)")
        << QByteArray("INVITE") << QList<int>{100, 401} << true << true;
    QTest::newRow("INVITE failure awaiting ACK") << QByteArray("INVITE") << QList<int>{100, 302} << false << false;
    QTest::newRow("INVITE proceeding") << QByteArray("INVITE") << QList<int>{100} << false << false;
}

void TestSipStack::transactionLimitEndsOnlyFinished()
{
    QFETCH(QByteArray, method);
    QFETCH(QList<int>, answers);
    QFETCH(bool, ack);
    QFETCH(bool, newMade);
    Fixture f;
    f.stack.setMaxTransactions(1);
    f.answerWith(answers);
    f.feed(sipRequest(method, "z9hG4bKold", "old@h"));
    QPointer<SipTransaction> old = f.created.value(0);
    QVERIFY(old);
    if (ack)
        f.feed(sipRequest("ACK", "z9hG4bKold", "old@h", 1, SipMessage::toTag(f.wire.sent.last().parse().get())));
    const SipTransaction::State before = old->state();
    QSignalSpy states(old.data(), &SipTransaction::stateChanged);

    // A new call on the same limit.
    f.answerWith({100, 302});
    f.feed(sipRequest("INVITE", "z9hG4bKnew", "new@h"));
    // created grows by one either way; the new entry is null when the request was refused.
    QCOMPARE(f.created.size(), 2);
    QCOMPARE(f.created.at(1).isNull(), !newMade);
    if (!newMade) {
        QVERIFY(old);
        // When refused, the old transaction is untouched: same state, no signal, and still the
        // only one counted.
        QCOMPARE(old->state(), before);
        QCOMPARE(states.size(), 0);
        QCOMPARE(f.stack.transactionCount(), 1);
        return;
    }
    // The new INVITE's 100 and 302 are the last two sends.
    QCOMPARE(f.wire.statuses().mid(f.wire.sent.size() - 2), (QList<int>{100, 302}));
    QCOMPARE(states.size(), 1);
    QCOMPARE(states.first().at(0).value<SipTransaction::State>(), SipTransaction::Terminated);
    // The old one ends as though its own timer had run out.
    QCOMPARE(states.first().at(1).value<SipTransaction::Cause>(), SipTransaction::TimerFired);
    // Freeing happens here, after which only the new transaction is counted.
    f.stack.processEvents();
    QVERIFY(old.isNull());
    QCOMPARE(f.stack.transactionCount(), 1);
}

// Ended transactions wait for processEvents() to be freed: while as many
// wait as the limit, no further one ends, so memory stays bounded when the
// pump is late.
void TestSipStack::transactionLimitBoundsEndedNotFreed()
{
    Fixture f;
    // Stopped so that no ended transaction is freed during the loop.
    f.pump.stop();
    f.stack.setMaxTransactions(2);
    f.answerWith({200});
    // Trace with limit 2: requests 0 and 1 finish with 200. Request 2 ends 0, and request 3 ends
    // 1, so two ended ones now wait to be freed, as many as the limit. Requests 4 and 5 are
    // therefore refused.
    for (int i = 0; i < 6; ++i)
        f.feed(sipRequest("OPTIONS", "z9hG4bKpend" + QByteArray::number(i), "pend@h", i + 1));
    // Two live, two ended and not freed yet, two refused.
    QCOMPARE(f.stack.transactionCount(), 4);
    QCOMPARE(f.created.mid(4), (QList<QPointer<SipTransaction>>{nullptr, nullptr}));
    QVERIFY(f.created.at(0) && f.created.at(1));
    QCOMPARE(f.created.at(0)->state(), SipTransaction::Terminated);
    QCOMPARE(f.created.at(3)->state(), SipTransaction::Completed);
    // Frees the two ended ones, leaving the live 2 and 3. Request 6 can then end 2 and get its own
    // transaction.
    f.stack.processEvents();
    QCOMPARE(f.stack.transactionCount(), 2);
    f.feed(sipRequest("OPTIONS", "z9hG4bKpend6", "pend@h", 7));
    QVERIFY(f.created.last());
}

// The ones that only absorb are ended oldest first, whatever moved in
// between; one at work is skipped, not ended.
void TestSipStack::transactionLimitEndsOldestFinishedFirst()
{
    Fixture f;
    f.pump.stop();
    f.stack.setMaxTransactions(3);
    // Sets the answers, feeds a REGISTER named by the tag, and returns its transaction, which is
    // null when refused.
    auto feedAnswered = [&f](const QByteArray& tag, QList<int> codes) {
        f.answerWith(codes);
        f.feed(sipRequest("REGISTER", "z9hG4bK" + tag, tag + "@h"));
        return f.created.last();
    };
    QPointer<SipTransaction> a = feedAnswered("a", {100});
    QPointer<SipTransaction> b = feedAnswered("b", {100});
    QPointer<SipTransaction> c = feedAnswered("c", {401});
    QVERIFY(a && b && c);
    // a finishes after c: being the older one, it still ends first.
    a->respond(401);
    // Trace with limit 3: a and b are in Proceeding and c is Completed, then a is finished by its
    // 401. d ends a, as a is older than c, even though c finished first.
    QPointer<SipTransaction> d = feedAnswered("d", {100});
    QVERIFY(d);
    QCOMPARE(a->state(), SipTransaction::Terminated);
    QCOMPARE(c->state(), SipTransaction::Completed);
    // e then ends c, the only other finished one; b stays in Proceeding.
    QPointer<SipTransaction> e = feedAnswered("e", {100});
    QVERIFY(e);
    QCOMPARE(c->state(), SipTransaction::Terminated);
    QCOMPARE(b->state(), SipTransaction::Proceeding);
    // b, d and e are at work: the next one is refused.
    QCOMPARE(feedAnswered("f", {100}), QPointer<SipTransaction>());
    f.stack.processEvents();
    QVERIFY(!a && !c);
    QCOMPARE(f.stack.transactionCount(), 3);
    // An absorbing retransmission still finds d once it has finished.
    d->respond(401);
    const int sent = f.wire.sent.size();
    // The same REGISTER as d: the finished d repeats its 401 instead of passing the request on.
    f.feed(sipRequest("REGISTER", "z9hG4bKd", "d@h"));
    QCOMPARE(f.wire.sent.size(), sent + 1);
    QCOMPARE(f.wire.sent.last().status(), 401);
    // g makes the table full again and ends d, now the oldest finished.
    QVERIFY(feedAnswered("g", {100}));
    QCOMPARE(d->state(), SipTransaction::Terminated);
}

// Each transaction is queued for the timer oSIP itself would check next
// in its state; none when oSIP checks none.
void TestSipStack::timerDueAsOsipSees_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("client");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<bool>("ack");
    QTest::addColumn<bool>("timer");
    // timer expects a queued due time exactly where oSIP would check a timer. Server transactions
    // in Proceeding have none, and neither has an INVITE client transaction after a provisional
    // answer.
    QTest::newRow("NIST proceeding") << QByteArray("REGISTER") << false << QList<int>{100} << false << false;
    QTest::newRow("NIST completed (J)") << QByteArray("REGISTER") << false << QList<int>{401} << false << true;
    QTest::newRow("IST proceeding") << QByteArray("INVITE") << false << QList<int>{100} << false << false;
    QTest::newRow("IST completed (G, H)") << QByteArray("INVITE") << false << QList<int>{100, 302} << false << true;
    QTest::newRow("IST confirmed (I)") << QByteArray("INVITE") << false << QList<int>{100, 302} << true << true;
    QTest::newRow("NICT trying (E, F)") << QByteArray("OPTIONS") << true << QList<int>{} << false << true;
    QTest::newRow("NICT proceeding (E, F)") << QByteArray("OPTIONS") << true << QList<int>{100} << false << true;
    QTest::newRow("NICT completed (K)") << QByteArray("OPTIONS") << true << QList<int>{200} << false << true;
    QTest::newRow("ICT calling (A, B)") << QByteArray("INVITE") << true << QList<int>{} << false << true;
    QTest::newRow("ICT proceeding") << QByteArray("INVITE") << true << QList<int>{180} << false << false;
    QTest::newRow("ICT completed (D)") << QByteArray("INVITE") << true << QList<int>{486} << false << true;
}

void TestSipStack::timerDueAsOsipSees()
{
    QFETCH(QByteArray, method);
    QFETCH(bool, client);
    QFETCH(QList<int>, answers);
    QFETCH(bool, ack);
    QFETCH(bool, timer);
    Fixture f;
    f.pump.stop();
    SipTransaction* t = nullptr;
    if (client) {
        SipDestination to;
        to.sock = 9;
        to.host = QHostAddress(QStringLiteral("127.0.0.1"));
        to.port = 5070;
        t = f.stack.createClientTransaction(SipMessage::parse(sipRequest(method, "z9hG4bKtm", "tm@h")), to);
        QVERIFY(t);
        const QByteArray sent = f.wire.sent.first().data;
        for (int code : answers) {
            // Answers are made from the sent request with a fixed phrase " X". The remote tag on
            // To keeps each answer matched after the first.
            QByteArray answer = "SIP/2.0 " + QByteArray::number(code) + " X\r\n" + sent.mid(sent.indexOf("\r\n") + 2);
            answer.replace("To: <sip:sbc@127.0.0.1>", "To: <sip:sbc@127.0.0.1>;tag=remote1");
            f.feed(answer);
        }
    } else {
        f.answerWith(answers);
        f.feed(sipRequest(method, "z9hG4bKtm", "tm@h"));
        t = f.created.value(0);
        QVERIFY(t);
        if (ack)
            f.feed(sipRequest("ACK", "z9hG4bKtm", "tm@h", 1, SipMessage::toTag(f.wire.sent.last().parse().get())));
    }
    // dueOf reports kNone when the transaction has no timer queued.
    osip_transaction_t* tr = t->osipTransaction();
    const qint64 due = SipTimerQueue::dueOf(tr);
    QCOMPARE(due != SipTimerQueue::kNone, timer);

    // oSIP's own answer with the transaction alone in its list.
    osip_t* osip = f.stack.osip();
    osip_list_t* lists[] = {&osip->osip_ict_transactions, &osip->osip_ist_transactions,
                            &osip->osip_nict_transactions, &osip->osip_nist_transactions};
    // Picks the list of the transaction's kind; anything not ICT, IST or NICT is taken as NIST.
    osip_list_t* list = lists[tr->ctx_type == ICT ? 0 : tr->ctx_type == IST ? 1 : tr->ctx_type == NICT ? 2 : 3];
    QCOMPARE(osip_list_size(list), 0);
    osip_list_add(list, tr, 0);
    struct timeval tv;
    const qint64 now = SipTimerQueue::now();
    osip_timers_gettimeout(osip, &tv);
    osip_list_remove(list, 0);
    // Converts oSIP's relative timeout into the queue's clock in microseconds; the two due times
    // must agree within 20 ms.
    const qint64 osipDue = now + qint64(tv.tv_sec) * 1000000 + tv.tv_usec;
    if (timer)
        QVERIFY2(qAbs(osipDue - due) < 20000, qPrintable(QStringLiteral("%1 against %2").arg(due).arg(osipDue)));
    else
        QVERIFY(tv.tv_sec > 3600);
}

// The pump fires a due timer at its time although many transactions wait
// with later ones, and leaves those alone.
void TestSipStack::dueTimersFireAmongManyWaiting()
{
    Fixture f;
    f.answerWith({401});
    // 200 REGISTERs, each answered 401 and left waiting in Completed for a much later timer.
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i)
        f.feed(sipRequest("REGISTER", "z9hG4bKwait" + QByteArray::number(i), "wait@h", i + 1));
    // One INVITE answered 302: its answer is repeated (Timer G) until the ACK.
    f.answerWith({100, 302});
    f.feed(sipRequest("INVITE", "z9hG4bKdue", "due@h"));
    const int sent = f.wire.sent.size();
    // At least two repeats of the 302 must arrive within 3 s despite the 200 waiting transactions.
    QTRY_VERIFY_WITH_TIMEOUT(f.wire.sent.size() >= sent + 2, 3000);
    for (int i = sent; i < f.wire.sent.size(); ++i)
        QCOMPARE(f.wire.sent.at(i).status(), 302);
    f.feed(sipRequest("ACK", "z9hG4bKdue", "due@h", 1, SipMessage::toTag(f.wire.sent.last().parse().get())));
    const int acked = f.wire.sent.size();
    // For 1.2 s after the ACK, nothing more is sent: the confirmed INVITE no longer repeats, and
    // the REGISTERs' timers are not yet due.
    QTest::qWait(1200);
    QCOMPARE(f.wire.sent.size(), acked);
    // Nothing was freed: the 200 REGISTERs plus the INVITE.
    QCOMPARE(f.stack.transactionCount(), kCount + 1);
    // Next: the INVITE's Timer I (5 s after the ACK), before the REGISTERs' J (32 s).
    const int next = f.stack.nextTimeoutMs();
    // About 1.2 s of Timer I's 5 s have already passed, hence the bound of more than 2.5 s and at
    // most 5 s.
    QVERIFY2(next > 2500 && next <= 5000, qPrintable(QString::number(next)));
}

// A transaction made while its request is being handled takes that request
// over; the handler may still read it, and a request kept by the caller
// (a clone, made into a transaction later) stays the caller's.
void TestSipStack::transactionKeepsTheRequestItWasMadeFor()
{
    Fixture f;
    f.pump.stop();
    SipMessagePtr kept;
    QByteArray seenAfter;
    QPointer<SipTransaction> live;
    f.handler.action = [&](SipStack& s, const SipIncomingMessage& in) {
        // For later@h the handler only clones the request and makes no transaction while it runs;
        // the clone becomes one after handling.
        if (SipMessage::callId(in.message) == "later@h") {
            kept = SipMessage::clone(in.message);
            return;
        }
        live = s.createServerTransaction(in.message, in.info);
        seenAfter = SipMessage::callId(in.message) + ' ' + SipMessage::topViaBranch(in.message);
        QVERIFY(live);
        // The transaction's request is the very object the handler was given, not a copy.
        QCOMPARE(live->request(), static_cast<const osip_message_t*>(in.message));
        live->respond(401);
    };
    f.feed(sipRequest("REGISTER", "z9hG4bKown", "own@h"));
    // The handler could still read Call-ID and branch after the transaction took the request over.
    QCOMPARE(seenAfter, QByteArray("own@h z9hG4bKown"));
    QVERIFY(live);
    QCOMPARE(SipMessage::callId(live->request()), QByteArray("own@h"));
    // Its retransmission is still answered from the kept request.
    f.feed(sipRequest("REGISTER", "z9hG4bKown", "own@h"));
    QCOMPARE(f.wire.statuses(), (QList<int>{401, 401}));

    f.feed(sipRequest("REGISTER", "z9hG4bKlater", "later@h"));
    QVERIFY(kept);
    SipTransaction* t = f.stack.createServerTransaction(kept.get(), peerInfo());
    QVERIFY(t);
    // Made outside handling, the transaction holds its own copy, so resetting kept cannot affect
    // it.
    QVERIFY(t->request() != kept.get());
    kept.reset();
    QCOMPARE(SipMessage::callId(t->request()), QByteArray("later@h"));
    QVERIFY(t->respond(200));
    QCOMPARE(f.wire.statuses().last(), 200);
}

void TestSipStack::requestMatching_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("sameTransaction");
    const QByteArray reg = sipRequest("REGISTER", "z9hG4bKm1", "m1@host");
    // Rewrites the Via sent-by (host and port) while keeping the branch.
    auto sentBy = [](QByteArray text, const QByteArray& hostPort) {
        return text.replace("UDP 127.0.0.1:5070;", "UDP " + hostPort + ";");
    };
    QTest::newRow("retransmission") << reg << reg << true;
    QTest::newRow("other branch") << reg << sipRequest("REGISTER", "z9hG4bKm2", "m1@host") << false;
    QTest::newRow("other sent-by host") << reg << sentBy(reg, "127.0.0.2:5070") << false;
    QTest::newRow("other sent-by port") << reg << sentBy(reg, "127.0.0.1:5071") << false;
    // A sent-by without a port counts as port 5060, so the two requests match.
    QTest::newRow("no port is 5060") << sentBy(reg, "127.0.0.1") << sentBy(reg, "127.0.0.1:5060") << true;
    // The same branch with another method is a different transaction, and an INVITE's branch does
    // not take a REGISTER either.
    QTest::newRow("same branch, other method")
        << reg << sipRequest("OPTIONS", "z9hG4bKm1", "m1@host") << false;
    QTest::newRow("same branch, INVITE and REGISTER")
        << sipRequest("INVITE", "z9hG4bKm1", "m1@host") << reg << false;
    // Branches without the RFC 3261 cookie: Call-ID, tags, CSeq and the whole Via.
    const QByteArray old = sipRequest("REGISTER", "oldbranch1", "old@host");
    QTest::newRow("old client retransmission") << old << old << true;
    // Without the cookie, a new CSeq or Call-ID makes a new request, and a Via with a branch never
    // matches one without.
    QTest::newRow("old client next CSeq") << old << sipRequest("REGISTER", "oldbranch1", "old@host", 2) << false;
    QTest::newRow("old client other Call-ID") << old << sipRequest("REGISTER", "oldbranch1", "old2@host") << false;
    QByteArray bare = old;
    bare.replace(";branch=oldbranch1", "");
    QTest::newRow("no branch retransmission") << bare << bare << true;
    QTest::newRow("no branch other Call-ID") << bare << QByteArray(bare).replace("old@host", "old3@host") << false;
    QTest::newRow("branch and no branch") << old << bare << false;
}

void TestSipStack::requestMatching()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, sameTransaction);
    Fixture f;
    f.answerWith({486});
    f.feed(first);
    QCOMPARE(f.handler.requests, 1);
    QCOMPARE(f.wire.sent.size(), 1);
    f.feed(second);
    // The transaction repeats its answer; anything else reaches the application.
    QCOMPARE(f.handler.requests, sameTransaction ? 1 : 2);
    if (sameTransaction) {
        QCOMPARE(f.wire.sent.size(), 2);
        QCOMPARE(f.wire.sent.at(1).data, f.wire.sent.at(0).data);
    }
}

void TestSipStack::ackOfRejectedInvite()
{
    // The ACK of a final answer above 2xx has the INVITE's branch and ends
    // in its transaction; an ACK with another branch (a 2xx ACK) does not.
    Fixture f;
    f.answerWith({486});
    f.feed(sipRequest("INVITE", "z9hG4bKai", "ai@host"));
    QPointer<SipTransaction> ist = f.created.first();
    QVERIFY(ist);
    QCOMPARE(ist->state(), SipTransaction::Completed);
    const QByteArray tag = SipMessage::toTag(f.wire.sent.first().parse().get());
    // An ACK with another branch leaves the INVITE transaction in Completed.
    f.feed(sipRequest("ACK", "z9hG4bKother", "ai@host", 1, tag));
    QCOMPARE(ist->state(), SipTransaction::Completed);
    f.feed(sipRequest("ACK", "z9hG4bKai", "ai@host", 1, tag));
    // The ACK with the INVITE's branch confirms it; neither ACK reaches the handler, and the 486
    // is the only send.
    QCOMPARE(ist->state(), SipTransaction::Confirmed);
    QCOMPARE(f.handler.requests, 1);
    QCOMPARE(f.wire.statuses(), QList<int>{486});
}

void TestSipStack::responseMatching_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<bool>("matched");
    // Each row rewrites the 200 before feeding it: another branch, or another CSeq method, with
    // INVITE included, keeps it from matching the OPTIONS transaction.
    QTest::newRow("same branch and method") << QByteArray() << QByteArray() << true;
    QTest::newRow("other branch") << QByteArray("z9hG4bKr1") << QByteArray("z9hG4bKr2") << false;
    QTest::newRow("other method") << QByteArray("1 OPTIONS") << QByteArray("1 INFO") << false;
    QTest::newRow("INVITE method") << QByteArray("1 OPTIONS") << QByteArray("1 INVITE") << false;
}

void TestSipStack::responseMatching()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(bool, matched);
    Fixture f;
    SipDestination dest;
    dest.sock = 9;
    dest.host = QHostAddress(QStringLiteral("127.0.0.1"));
    dest.port = 5070;
    SipTransaction* nict = f.stack.createClientTransaction(
        SipMessage::parse(sipRequest("OPTIONS", "z9hG4bKr1", "r1@h")), dest);
    QVERIFY(nict);
    QSignalSpy responses(nict, &SipTransaction::responseReceived);
    const QByteArray request = f.wire.sent.first().data;
    QByteArray ok = "SIP/2.0 200 OK\r\n" + request.mid(request.indexOf("\r\n") + 2);
    if (!from.isEmpty())
        ok.replace(from, to);
    f.feed(ok);
    QCOMPARE(responses.size(), matched ? 1 : 0);
    QCOMPARE(f.handler.unmatchedResponses, matched ? 0 : 1);
    // An unmatched response goes to the handler and leaves the transaction's state as it was when
    // the request went out.
    QCOMPARE(nict->state(), matched ? SipTransaction::Completed : SipTransaction::Calling);
}

void TestSipStack::retransmissionsAmongManyTransactions()
{
    // Every retransmission finds its own transaction among many live ones.
    Fixture f;
    f.answerWith({401});
    constexpr int kCount = 300;
    auto request = [](int i) {
        const QByteArray n = QByteArray::number(i);
        return sipRequest("REGISTER", "z9hG4bKmany" + n, "many-" + n + "@host");
    };
    // 300 REGISTERs each get a transaction and a 401.
    for (int i = 0; i < kCount; ++i)
        f.feed(request(i));
    QCOMPARE(f.stack.transactionCount(), kCount);
    // Retransmissions come in reverse order, and each answer must carry its own Call-ID; none
    // reaches the handler.
    for (int i = kCount - 1; i >= 0; --i) {
        f.feed(request(i));
        QCOMPARE(SipMessage::callId(f.wire.sent.last().parse().get()), "many-" + QByteArray::number(i) + "@host");
    }
    QCOMPARE(f.handler.requests, kCount);
    QCOMPARE(f.wire.sent.size(), 2 * kCount);
    QCOMPARE(f.stack.transactionCount(), kCount);
}

void TestSipStack::freedTransactionLeavesTheTable()
{
    // A transaction ended by a failed send is freed; the same request then
    // starts a new one.
    Fixture f;
    f.answerWith({200});
    const QByteArray req = sipRequest("OPTIONS", "z9hG4bKfree", "free@host");
    f.wire.fail = true;
    f.feed(req);
    // The transaction ended by the failed send is still counted until processEvents frees it.
    QCOMPARE(f.stack.transactionCount(), 1);
    f.stack.processEvents();
    QCOMPARE(f.stack.transactionCount(), 0);
    f.wire.fail = false;
    // With the old transaction freed, the same request reaches the handler again and starts a new
    // transaction.
    f.feed(req);
    QCOMPARE(f.handler.requests, 2);
    QCOMPARE(f.wire.statuses(), QList<int>{200});
    // This retransmission is absorbed by the new transaction, which repeats its 200.
    f.feed(req);
    QCOMPARE(f.handler.requests, 2);
    QCOMPARE(f.wire.statuses(), (QList<int>{200, 200}));
}

QTEST_MAIN(TestSipStack)
#include "tst_sipstack.moc"
