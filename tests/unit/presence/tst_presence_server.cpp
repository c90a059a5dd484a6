// The presence server of the endpoint over loopback UDP: REFER
// subscriptions made the way a call's dialog makes them, shutdown with
// several subscriptions, the registry bound and the subscriber that stops
// refreshing.
#include "Sbc/sipstack/sipdialog.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include "tests/unit/endpoint/sipphone.h"
#include "tests/unit/presence/presencesubscriber.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Takes the REFERs of a call's dialog into the presence registry.
struct ReferTaker : SipDialogUsage {
    // Must be set before the dialog receives a REFER; it is the only way this usage reaches the
    // registry and the endpoint's local contact.
    CPJSIP_EP_Wrapper* ep = nullptr;
    // Counts the REFERs whose subscription Start accepted; a REFER that Start rejects is not
    // counted.
    int started = 0;
    // Claims every REFER by returning true, including one whose Start failed, and returns false
    // for any other method so that request is left unclaimed.
    bool onDialogRequest(SipDialog& dialog, const SipIncomingMessage& request) override
    {
        if (!MSG_IS_REFER(request.message))
            return false;
        CIncomingSubscriptions* registry = ep->inSubscriptions();
        // Built with an empty name, a null address and port 0. It is added to the registry before
        // Start runs, and removed again only on the path where Start fails.
        auto* sub = new CIncomingSubscription(registry, QString(), QHostAddress(), 0);
        registry->AddSubscription(sub);
        // Wraps the dialog's stack, the parsed REFER and its packet info into a pjsip_rx_data, so
        // Start sees the REFER as a received request.
        pjsip_rx_data rd(dialog.stack(), request.message, request.info);
        // Start receives the endpoint's contact, the "REFER" kind and the dialog itself. In
        // referWithoutReferTo this call fails, and the phone gets a 400 with the dialog's tag.
        if (sub->Start(&rd, ep->localContact(), QStringLiteral("REFER"), &dialog))
            ++started;
        else
            registry->RemoveSubscription(sub);
        return true;
    }
};

// One endpoint with a loopback UDP server transport, plus a SipPhone as its only peer. Tests check
// ok first; every helper below drives the phone and reads back what it received.
struct Rig {
    PJIOQUEUE::cpjsiptransportmanager manager;
    std::unique_ptr<CPJSIP_EP_Wrapper> ep;
    SipPhone phone;
    // Starts with server port 0; the constructor points it at the endpoint's port once a transport
    // is attached.
    Retransmitter out{phone, 0};
    // Stays at the last port tried. If no attach succeeded, it names a port nothing listens on.
    quint16 port = 0;
    QStringList log;
    // True only when AllocateResources succeeded and one of the attach attempts bound a port.
    bool ok = false;
    // Index into phone.answers() of the next message not yet examined. It only grows, so
    // answerNotifies examines each received message once across calls.
    int answered = 0;   // messages of the phone looked at for NOTIFYs

    Rig()
    {
        // The endpoint is created over this rig's transport manager, which must outlive it.
        ep = std::make_unique<CPJSIP_EP_Wrapper>(&manager, 5, nullptr);
        // Every line the endpoint logs is kept, so tests can count specific warnings with
        // log.filter.
        QObject::connect(ep.get(), &CPJSIP_EP_Wrapper::doLogMSG, [this](int, const QString& line) { log.append(line); });
        // On failure ok stays false, and out is left with server port 0.
        if (!ep->AllocateResources())
            return;
        // Each attempt takes a fresh port from freeUdpPort. After 5 failed binds ok stays false
        // and the test's QVERIFY(rig.ok) fails.
        for (int attempt = 0; !ok && attempt < 5; ++attempt) {
            port = freeUdpPort();
            ok = ep->AttachServerTransport(1, QStringLiteral("udp"), false, QStringLiteral("127.0.0.1"), port,
                                           QStringLiteral("test"));
        }
        // Called whether or not a bind succeeded.
        out.setServer(port);
    }
    ~Rig()
    {
        // The endpoint is destroyed explicitly before the manager's transports are cleared, rather
        // than relying on member destruction order.
        ep.reset();
        manager.clear();
    }

    // A request of the phone, sent again until answered.
    void send(const QByteArray& request) { out.send(request); }

    // Answers 200 to every NOTIFY received so far.
    void answerNotifies()
    {
        // Lets the retransmitter act before the received messages are scanned.
        out.poll();
        const QList<QByteArray> in = phone.answers();
        // Each copy of a retransmitted NOTIFY is a separate entry in answers(), so each copy gets
        // its own 200.
        for (; answered < in.size(); ++answered) {
            SipMessagePtr m = SipMessage::parse(in.at(answered));
            if (m && SipMessage::isRequest(m.get()) && SipMessage::method(m.get()) == "NOTIFY") {
                // The 200 is built from the NOTIFY itself and sent straight to the endpoint's
                // port, not through the retransmitter.
                SipMessagePtr r = SipResponse::create(m.get(), 200);
                phone.send(SipMessage::toBytes(r.get()), port);
            }
        }
    }
    // Distinct NOTIFYs received (retransmissions counted once), in order.
    std::vector<SipMessagePtr> notifies() const
    {
        // A NOTIFY counts once per Call-ID and CSeq. For example, two copies with Call-ID "call-1"
        // and CSeq 3 share the key "call-1 3" and appear once, at the place of the first copy.
        std::vector<SipMessagePtr> out;
        QSet<QByteArray> seen;
        for (const QByteArray& d : phone.answers()) {
            SipMessagePtr m = SipMessage::parse(d);
            if (m && SipMessage::isRequest(m.get()) && SipMessage::method(m.get()) == "NOTIFY"
                && !seen.contains(SipMessage::callId(m.get()) + ' ' + QByteArray::number(SipMessage::cseqNumber(m.get())))) {
                seen.insert(SipMessage::callId(m.get()) + ' ' + QByteArray::number(SipMessage::cseqNumber(m.get())));
                out.push_back(std::move(m));
            }
        }
        return out;
    }
    // Unlike notifies(), keeps every response, retransmitted copies included. This lets tests
    // check that exactly one response arrived.
    std::vector<SipMessagePtr> responses() const
    {
        std::vector<SipMessagePtr> out;
        for (const QByteArray& d : phone.answers()) {
            SipMessagePtr m = SipMessage::parse(d);
            if (m && !SipMessage::isRequest(m.get()))
                out.push_back(std::move(m));
        }
        return out;
    }
    // Waits until n distinct NOTIFYs are there, answering them.
    bool waitNotifies(int n)
    {
        // At most 300 rounds of settle(10). Each round also answers new NOTIFYs, so the endpoint
        // sees them acknowledged while the test waits.
        for (int i = 0; i < 300; ++i) {
            phone.settle(10);
            answerNotifies();
            if (int(notifies().size()) >= n)
                return true;
        }
        return false;
    }
    // Stops the endpoint and lets the subscribers answer its NOTIFYs
    // until no subscription is held or counted any more.
    bool stopAndDrain(std::initializer_list<PresenceSubscriber*> subscribers)
    {
        // Shutdown starts first, and the registry is then polled until both the subscription count
        // and the count of source addresses reach zero. Addresses can stay counted after their
        // subscriptions end, until the final NOTIFYs are answered.
        ep->ShutDown();
        const CIncomingSubscriptions* registry = ep->inSubscriptions();
        // At most 1000 rounds, each pumping every subscriber once. A subscriber left out of the
        // list is never pumped here, so its unanswered NOTIFYs can keep the counts above zero.
        for (int i = 0; i < 1000 && (registry->count() > 0 || registry->sourceCount() > 0); ++i) {
            for (PresenceSubscriber* s : subscribers)
                s->pump();
        }
        // True only when both counts are zero; the tests check this with QVERIFY.
        return registry->count() == 0 && registry->sourceCount() == 0;
    }
    // Counts raw responses, retransmissions included, while answering NOTIFYs as waitNotifies
    // does.
    bool waitResponses(int n)
    {
        for (int i = 0; i < 300; ++i) {
            phone.settle(10);
            answerNotifies();
            if (int(responses().size()) >= n)
                return true;
        }
        return false;
    }
};

// A call's dialog on the endpoint's stack, its peer being the phone.
std::unique_ptr<SipDialog> callDialog(Rig& rig, const QByteArray& cid)
{
    // The INVITE is only built and parsed, never sent. The dialog is created as UAS directly from
    // it, so the phone sees no answer to it.
    const QByteArray invite = rig.phone.request("INVITE", "bob", cid, 1, "inv" + cid, rig.port);
    SipMessagePtr msg = SipMessage::parse(invite);
    SipPacketInfo info;
    // The packet info presents the INVITE as arriving from the phone's port at the endpoint's port
    // on loopback.
    info.source = QHostAddress(QHostAddress::LocalHost);
    info.sourcePort = rig.phone.port();
    info.localAddress = QHostAddress(QHostAddress::LocalHost);
    info.localPort = rig.port;
    // Ends holding the last key in the manager's transport map, or -1 if the map is empty.
    info.sock = -1;
    for (auto it = rig.manager.transports().constBegin(); it != rig.manager.transports().constEnd(); ++it)
        info.sock = it.key();
    auto dialog = std::make_unique<SipDialog>(rig.ep->endpt());
    // The local tag is "calltag-" plus the Call-ID. On failure the caller gets null, which the
    // tests check with QVERIFY.
    if (!dialog->initAsUas(msg.get(), info, "calltag-" + cid))
        return nullptr;
    // Gives the dialog the endpoint's own contact for what it sends inside the dialog.
    dialog->setLocalContact(rig.ep->localContact());
    return dialog;
}

// Builds a request from the phone in the dialog made by callDialog. Its branch is the lowercased
// method plus the CSeq, for example "refer2" for REFER with CSeq 2.
QByteArray inDialog(Rig& rig, const QByteArray& method, const QByteArray& cid, int cseq, const QByteArray& extra)
{
    QByteArray r = rig.phone.request(method, "bob", cid, cseq, method.toLower() + QByteArray::number(cseq), rig.port, -1, extra);
    // Appends the dialog's local tag to To so the endpoint matches the request to that dialog. For
    // Call-ID "call-1" the tag is "calltag-call-1", the value referSubscription expects back. The
    // replacement only happens if the request carries exactly this To line.
    r.replace("To: <sip:bob@127.0.0.1>", "To: <sip:bob@127.0.0.1>;tag=calltag-" + cid);
    return r;
}

// How a subscription of a source at its bound ends.
enum Ending { Unsubscribed, NotRefreshed, NotifyRefused };

} // namespace

// QtTest runs each private slot as a test. A slot named with _data supplies the rows that the slot
// of the same name reads with QFETCH.
class TstPresenceServer : public QObject
{
    Q_OBJECT
private slots:
    void referSubscription_data();
    void referSubscription();
    void referWithoutReferTo();
    void shutdownStopsEverySubscription();
    void registryBound();
    void sourceBound_data();
    void sourceBound();
    void sourceThatKeepsSending();
    void replacementAtTheBound_data();
    void replacementAtTheBound();
    void replacementStorm();
    void noSourceBound();
    void transactionTableFull();
    void subscriberStopsRefreshing();
    void grantedExpiryCapped_data();
    void grantedExpiryCapped();
    void refusedWhileStopping_data();
    void refusedWhileStopping();
    void stopWaitIsBounded();
    void silentSubscriberDoesNotHoldStop();
};

void TstPresenceServer::referSubscription_data()
{
    // These headers are sent after Refer-To, in the REFER's own form or in compact form.
    QTest::addColumn<QByteArray>("headers");
    // When set, the test expects exactly one log line containing this text.
    QTest::addColumn<QString>("logged");   // empty: no warning
    QTest::newRow("Refer-Sub true, Referred-By")
        << QByteArray("Refer-Sub: true\r\nReferred-By: <sip:bob@127.0.0.1>\r\n") << QString();
    // This row still expects the same 202 with Refer-Sub: true, and the same NOTIFY, as the
    // others; only the log line differs.
    QTest::newRow("Refer-Sub false") << QByteArray("Refer-Sub: false\r\nReferred-By: <sip:bob@127.0.0.1>\r\n")
                                     << QStringLiteral("Received REFER without without Subscription - ToDo(not supported)!!!");
    // With empty headers, the REFER carries only its Refer-To.
    QTest::newRow("no Referred-By") << QByteArray()
                                    << QStringLiteral("WARNING: Received REFER without Referred-By header!");
    // "b:" is the compact Referred-By. referSubscription then sends Refer-To in its compact form
    // "r:" too.
    QTest::newRow("compact forms") << QByteArray("b: <sip:bob@127.0.0.1>\r\n") << QString();
}

void TstPresenceServer::referSubscription()
{
    QFETCH(QByteArray, headers);
    QFETCH(QString, logged);
    Rig rig;
    QVERIFY(rig.ok);
    std::unique_ptr<SipDialog> dialog = callDialog(rig, "call-1");
    QVERIFY(dialog);
    ReferTaker taker;
    taker.ep = rig.ep.get();
    dialog->addUsage(&taker);
    // Compact Refer-To is chosen only when the row's headers start with the compact Referred-By.
    const QByteArray referTo = headers.startsWith("b:") ? QByteArray("r: <sip:carol@127.0.0.1>\r\n")
                                                       : QByteArray("Refer-To: <sip:carol@127.0.0.1>\r\n");
    // Sent once with phone.send, not through the retransmitter, so a lost packet would surface as
    // a timeout in waitNotifies.
    rig.phone.send(inDialog(rig, "REFER", "call-1", 2, referTo + headers), rig.port);
    // While waiting for the first NOTIFY, each NOTIFY received is answered 200.
    QVERIFY(rig.waitNotifies(1));
    QCOMPARE(taker.started, 1);
    const std::vector<SipMessagePtr> responses = rig.responses();
    // Exactly one response: the 202 to the REFER, with no retransmitted copy.
    QCOMPARE(int(responses.size()), 1);
    QCOMPARE(responses.at(0)->status_code, 202);
    QCOMPARE(SipMessage::header(responses.at(0).get(), "refer-sub"), QByteArray("true"));
    // The 202 carries the tag the dialog was created with in callDialog.
    QCOMPARE(SipMessage::toTag(responses.at(0).get()), QByteArray("calltag-call-1"));
    SipMessagePtr trying = std::move(rig.notifies()[0]);
    QCOMPARE(SipMessage::body(trying.get()), QByteArray("SIP/2.0 100 Trying\r\n"));
    // Matches the header in the raw NOTIFY text, with or without a space before version=2.0.
    QVERIFY(QRegularExpression(QStringLiteral("\r\nContent-Type: message/sipfrag; ?version=2.0\r\n"))
                .match(QString::fromLatin1(SipMessage::toBytes(trying.get()))).hasMatch());
    // The id is the REFER's CSeq, 2 here.
    QCOMPARE(SipMessage::header(trying.get(), "event"), QByteArray("refer;id=2"));
    // The REFER asked for no expiry, yet the NOTIFY states 600 seconds.
    QCOMPARE(SipMessage::header(trying.get(), "subscription-state"), QByteArray("active;expires=600"));
    QCOMPARE(SipMessage::callId(trying.get()), QByteArray("call-1"));
    // With no expected warning, no log line may mention "Received REFER" at all.
    if (logged.isEmpty()) {
        QVERIFY(rig.log.filter(QStringLiteral("Received REFER")).isEmpty());
    } else {
        QCOMPARE(rig.log.filter(logged).size(), 1);
    }
    QCOMPARE(rig.ep->inSubscriptions()->count(), 1);
    QVERIFY(!rig.ep->IsShutDown());

    // Only the stop reports the end: 200 OK, terminated, noresource.
    rig.ep->ShutDown();
    // The second distinct NOTIFY is the one the shutdown sent; waitNotifies also answers it 200.
    QVERIFY(rig.waitNotifies(2));
    SipMessagePtr done = std::move(rig.notifies()[1]);
    QCOMPARE(SipMessage::body(done.get()), QByteArray("SIP/2.0 200 OK\r\n"));
    QCOMPARE(SipMessage::header(done.get(), "subscription-state"), QByteArray("terminated;reason=noresource"));
    // With its only subscription ended, the endpoint reports itself shut down and the registry is
    // empty.
    QVERIFY(rig.ep->IsShutDown());
    QCOMPARE(rig.ep->inSubscriptions()->count(), 0);
    // The taker is destroyed before the dialog, since it was declared after it. Removing it first
    // keeps the dialog from holding a pointer to a dead usage.
    dialog->removeUsage(&taker);
}

void TstPresenceServer::referWithoutReferTo()
{
    Rig rig;
    QVERIFY(rig.ok);
    std::unique_ptr<SipDialog> dialog = callDialog(rig, "call-2");
    QVERIFY(dialog);
    ReferTaker taker;
    taker.ep = rig.ep.get();
    dialog->addUsage(&taker);
    // A REFER with Referred-By but no Refer-To.
    rig.phone.send(inDialog(rig, "REFER", "call-2", 2, "Referred-By: <sip:bob@127.0.0.1>\r\n"), rig.port);
    QVERIFY(rig.waitResponses(1));
    // The 400 is sent in the dialog, carrying its tag, although Start failed and the taker still
    // claimed the request.
    QCOMPARE(rig.responses().at(0)->status_code, 400);
    QCOMPARE(SipMessage::toTag(rig.responses().at(0).get()), QByteArray("calltag-call-2"));
    QCOMPARE(taker.started, 0);
    // The subscription was removed on the failing path, and no NOTIFY was sent.
    QCOMPARE(rig.ep->inSubscriptions()->count(), 0);
    QCOMPARE(rig.log.filter(QStringLiteral("Received REFER without Refer-To header!")).size(), 1);
    QVERIFY(rig.notifies().empty());
    dialog->removeUsage(&taker);
}

void TstPresenceServer::shutdownStopsEverySubscription()
{
    Rig rig;
    QVERIFY(rig.ok);
    std::unique_ptr<SipDialog> dialog = callDialog(rig, "call-3");
    QVERIFY(dialog);
    ReferTaker taker;
    taker.ep = rig.ep.get();
    dialog->addUsage(&taker);
    // Three REFERs with CSeq 2, 3 and 4, each sent again until answered. They make three refer
    // subscriptions in one dialog.
    for (int cseq = 2; cseq <= 4; ++cseq)
        rig.send(inDialog(rig, "REFER", "call-3", cseq, "Refer-To: <sip:carol@127.0.0.1>\r\n"));
    // Two presence subscriptions outside any dialog, each asking for 300 seconds.
    rig.send(rig.phone.request("SUBSCRIBE", "alice", "pres-1", 1, "s1", rig.port, 300, "Event: presence\r\n"));
    rig.send(rig.phone.request("SUBSCRIBE", "alice", "pres-2", 1, "s2", rig.port, 300, "Event: presence\r\n"));
    // Five NOTIFYs: one initial NOTIFY for each of the five subscriptions.
    QVERIFY(rig.waitNotifies(5));
    QCOMPARE(taker.started, 3);
    QCOMPARE(rig.ep->inSubscriptions()->count(), 5);
    QCOMPARE(rig.ep->inSubscriptions()->subscriptions().size(), 5);
    QVERIFY(!rig.ep->IsShutDown());

    rig.ep->ShutDown();
    // Ten in all: the five initial NOTIFYs plus one terminating NOTIFY for each subscription.
    QVERIFY(rig.waitNotifies(10));
    int terminated = 0;
    for (const SipMessagePtr& n : rig.notifies())
        terminated += SipMessage::header(n.get(), "subscription-state").startsWith("terminated") ? 1 : 0;
    // Exactly the five later NOTIFYs are terminated, one per subscription.
    QCOMPARE(terminated, 5);
    QVERIFY(rig.ep->IsShutDown());
    QCOMPARE(rig.ep->inSubscriptions()->count(), 0);
    dialog->removeUsage(&taker);
}

void TstPresenceServer::registryBound()
{
    Rig rig;
    QVERIFY(rig.ok);
    // The registry takes at most one subscription, whatever its source.
    rig.ep->inSubscriptions()->setMaxSubscriptions(1);
    rig.phone.send(rig.phone.request("SUBSCRIBE", "alice", "b-1", 1, "b1", rig.port, 300, "Event: presence\r\n"), rig.port);
    QVERIFY(rig.waitNotifies(1));
    rig.phone.send(rig.phone.request("SUBSCRIBE", "alice", "b-2", 1, "b2", rig.port, 300, "Event: presence\r\n"), rig.port);
    // The first response is the 200 for b-1, and the second the 503 for b-2. This order holds
    // because each SUBSCRIBE is sent once, and only after the previous exchange.
    QVERIFY(rig.waitResponses(2));
    QCOMPARE(rig.responses().at(0)->status_code, 200);
    QCOMPARE(rig.responses().at(1)->status_code, 503);
    QCOMPARE(SipMessage::header(rig.responses().at(1).get(), "retry-after"),
             QByteArray::number(CIncomingSubscriptions::kRefusedRetryAfterSeconds));
    QCOMPARE(rig.ep->inSubscriptions()->count(), 1);
    // The same subscriber again replaces its subscription: no refusal.
    rig.phone.send(rig.phone.request("SUBSCRIBE", "alice", "b-1", 2, "b3", rig.port, 300, "Event: presence\r\n"), rig.port);
    QVERIFY(rig.waitResponses(3));
    QCOMPARE(rig.responses().at(2)->status_code, 200);
    QCOMPARE(rig.ep->inSubscriptions()->count(), 1);
}

void TstPresenceServer::sourceBound_data()
{
    QTest::addColumn<int>("ending");
    QTest::newRow("unsubscribed with Expires 0") << int(Unsubscribed);
    QTest::newRow("not refreshed in time") << int(NotRefreshed);
    QTest::newRow("NOTIFY answered 481") << int(NotifyRefused);
}

// One address at its bound, whatever its ports, is refused alone; a
// refresh is no new subscription; once one of its subscriptions ends, the
// address is served again up to the bound.
void TstPresenceServer::sourceBound()
{
    QFETCH(int, ending);
    Rig rig;
    QVERIFY(rig.ok);
    CIncomingSubscriptions* registry = rig.ep->inSubscriptions();
    // The per-address bound for this test.
    const int bound = 3;
    registry->setMaxSubscriptionsPerSource(bound);
    const QHostAddress a(QStringLiteral("127.0.0.1"));
    const QHostAddress b(QStringLiteral("127.0.0.2"));
    // a1 and a2 share an address but use different phone ports; b1 is a second address.
    PresenceSubscriber a1("127.0.0.1", rig.port);
    PresenceSubscriber a2("127.0.0.1", rig.port);
    PresenceSubscriber b1("127.0.0.2", rig.port);

    SipMessagePtr first = a1.subscribe("a-0", 1, 300);
    QVERIFY(first);
    QCOMPARE(first->status_code, 200);
    // With bound 3, i=1 goes to a2 and i=2 to a1. After this, a1 holds a-0 and a-2, a2 holds a-1,
    // and countFrom(a) is 3.
    for (int i = 1; i < bound; ++i) {
        SipMessagePtr ok = (i % 2 ? a2 : a1).subscribe("a-" + QByteArray::number(i), 1, 300);
        QVERIFY(ok);
        QCOMPARE(ok->status_code, 200);
    }
    QCOMPARE(registry->countFrom(a), bound);

    // a2 has only one subscription, but its address is at the bound, so it is refused. The bound
    // is counted per address, not per port.
    SipMessagePtr refused = a2.subscribe("a-over", 1, 300);
    QVERIFY(refused);
    QCOMPARE(refused->status_code, 503);
    QCOMPARE(SipMessage::header(refused.get(), "retry-after"),
             QByteArray::number(CIncomingSubscriptions::kRefusedRetryAfterSeconds));
    // The refusal is logged once, with a2's port, the Call-ID and the bound.
    QCOMPARE(rig.log.filter(QStringLiteral("SUBSCRIPTION from 127.0.0.1:%1 [CID=a-over] refused: %2 subscriptions held from 127.0.0.1")
                                .arg(a2.phone.port())
                                .arg(bound))
                 .size(),
             1);
    QCOMPARE(registry->count(), bound);
    QCOMPARE(a2.notifies("a-over"), 0);

    // Another address has its own count, so b1 is served although a is full. There are now two
    // source addresses.
    SipMessagePtr other = b1.subscribe("b-0", 1, 300);
    QVERIFY(other);
    QCOMPARE(other->status_code, 200);
    QCOMPARE(registry->countFrom(b), 1);
    QCOMPARE(registry->sourceCount(), 2);

    const QByteArray tag = SipMessage::toTag(first.get());
    // CSeq 2 with the 200's tag is a refresh in the same dialog, so countFrom(a) stays 3.
    SipMessagePtr refreshed = a1.subscribe("a-0", 2, 300, tag);
    QVERIFY(refreshed);
    QCOMPARE(refreshed->status_code, 200);
    QCOMPARE(registry->countFrom(a), bound);

    switch (Ending(ending)) {
    case Unsubscribed: {
        // Expires 0 ends a-0 at once.
        SipMessagePtr r = a1.subscribe("a-0", 3, 0, tag);
        QVERIFY(r);
        QCOMPARE(r->status_code, 200);
        break;
    }
    case NotRefreshed: {
        // Expires 1 is granted, and the subscription is then left to lapse without a refresh.
        SipMessagePtr r = a1.subscribe("a-0", 3, 1, tag);
        QVERIFY(r);
        QCOMPARE(r->status_code, 200);
        break;
    }
    case NotifyRefused:
        // a1 answers the NOTIFYs of a-0 with 481. SendNotifyStatus makes the endpoint send a
        // NOTIFY, and that refusal ends the subscription.
        a1.refuseCid = "a-0";
        QVERIFY(rig.ep->SendNotifyStatus(QStringLiteral("BUSY"), QString()));
        break;
    }
    // At most 1000 pumps of a1 while a is still at its bound.
    for (int i = 0; i < 1000 && registry->countFrom(a) == bound; ++i)
        a1.pump();
    // a drops to 2 while the total stays 3, since b-0 is still held (2 + 1 = 3).
    QCOMPARE(registry->countFrom(a), bound - 1);
    QCOMPARE(registry->count(), bound);

    // The freed place goes to a new Call-ID from a2, which puts a back at 3. A further one, from
    // a1, is refused again.
    SipMessagePtr again = a2.subscribe("a-again", 1, 300);
    QVERIFY(again);
    QCOMPARE(again->status_code, 200);
    QCOMPARE(registry->countFrom(a), bound);
    SipMessagePtr overAgain = a1.subscribe("a-over-2", 1, 300);
    QVERIFY(overAgain);
    QCOMPARE(overAgain->status_code, 503);

    // The last NOTIFYs are answered too before the places come back.
    QVERIFY(rig.stopAndDrain({&a1, &a2, &b1}));
    QCOMPARE(registry->countFrom(a), 0);
    QCOMPARE(registry->countFrom(b), 0);
}

// A prober that keeps sending bursts of short subscriptions from one
// address, answering no NOTIFY: it never holds more than the bound, a phone
// elsewhere is served all along, its subscriptions that expired keep it at
// its bound while their NOTIFYs are still being sent, it is let in again
// once these are answered, and in the end no address is left counted.
void TstPresenceServer::sourceThatKeepsSending()
{
    Rig rig;
    QVERIFY(rig.ok);
    CIncomingSubscriptions* registry = rig.ep->inSubscriptions();
    const int bound = 4;
    registry->setMaxSubscriptionsPerSource(bound);
    const QHostAddress a(QStringLiteral("127.0.0.1"));
    PresenceSubscriber prober("127.0.0.1", rig.port);
    prober.mute = true;
    PresenceSubscriber phone("127.0.0.3", rig.port);
    int accepted = 0;
    int refused = 0;
    int most = 0;
    for (int round = 0; round < 3; ++round) {
        prober.mute = true;
        const QByteArray prefix = "p" + QByteArray::number(round) + '-';
        // The whole burst goes out before any answer is read. For round 0 the Call-IDs are p0-0 to
        // p0-11, each asking for 2 seconds.
        for (int i = 0; i < 3 * bound; ++i)
            prober.send(prefix + QByteArray::number(i), 1, 2);
        for (int i = 0; i < 3 * bound; ++i) {
            SipMessagePtr r = prober.answer(prefix + QByteArray::number(i), 1);
            QVERIFY(r);
            // The highest per-address count seen after each response; it must reach the bound and
            // never exceed it.
            most = qMax(most, registry->countFrom(a));
            if (r->status_code == 503) {
                ++refused;
                QCOMPARE(SipMessage::header(r.get(), "retry-after"),
                         QByteArray::number(CIncomingSubscriptions::kRefusedRetryAfterSeconds));
            } else {
                QCOMPARE(r->status_code, 200);
                ++accepted;
            }
        }
        // After 12 requests against a bound of 4, the prober still holds at most 4.
        QVERIFY(registry->countFrom(a) <= bound);
        SipMessagePtr served = phone.subscribe("ph-" + QByteArray::number(round), 1, 2);
        QVERIFY(served);
        QCOMPARE(served->status_code, 200);
        // Pumps both subscribers until every subscription has expired, which the 2 second expiry
        // allows.
        for (int i = 0; i < 1000 && registry->count() > 0; ++i) {
            prober.pump();
            phone.pump();
        }
        QCOMPARE(registry->count(), 0);
        // No subscription is held, yet the address still counts 4: the expired subscriptions keep
        // their places while their NOTIFYs go unanswered.
        QCOMPARE(registry->countFrom(a), bound);
        // A new Call-ID is therefore still refused.
        SipMessagePtr still = prober.subscribe(prefix + "late", 1, 2);
        QVERIFY(still);
        QCOMPARE(still->status_code, 503);
        // Answered at last (retransmissions included), they free its place.
        prober.answerAll();
        // Once the prober answers, the places are released, down to zero.
        for (int i = 0; i < 1000 && registry->countFrom(a) > 0; ++i)
            prober.pump();
        QCOMPARE(registry->countFrom(a), 0);
    }
    // Over three rounds of 12, at least one full bound was accepted per round, and some requests
    // were refused.
    QCOMPARE(most, bound);
    QVERIFY(accepted >= 3 * bound);
    QVERIFY(refused > 0);
    // The phone's address stays counted until its own final NOTIFYs are answered; pumping the
    // phone clears it.
    for (int i = 0; i < 1000 && registry->sourceCount() > 0; ++i)
        phone.pump();
    QCOMPARE(registry->count(), 0);
    QCOMPARE(registry->sourceCount(), 0);
}

void TstPresenceServer::replacementAtTheBound_data()
{
    QTest::addColumn<bool>("answering");
    QTest::newRow("subscriber answers its NOTIFYs") << true;
    QTest::newRow("subscriber answers none") << false;
}

// A SUBSCRIBE with the Call-ID, address and port of a subscription held
// replaces it even while its source is at its bound (the old one keeping
// its place until its terminating NOTIFY ends); a new Call-ID is still
// refused, and once the old NOTIFYs end the source holds its bound again.
void TstPresenceServer::replacementAtTheBound()
{
    QFETCH(bool, answering);
    Rig rig;
    QVERIFY(rig.ok);
    CIncomingSubscriptions* registry = rig.ep->inSubscriptions();
    const int bound = 3;
    registry->setMaxSubscriptionsPerSource(bound);
    const QHostAddress a(QStringLiteral("127.0.0.1"));
    PresenceSubscriber a1("127.0.0.1", rig.port);
    // One row answers NOTIFYs and the other never does.
    a1.mute = !answering;
    QByteArray oldTag;
    for (int i = 0; i < bound; ++i) {
        SipMessagePtr ok = a1.subscribe("r-" + QByteArray::number(i), 1, 300);
        QVERIFY(ok);
        QCOMPARE(ok->status_code, 200);
        // The To tag of r-0's first dialog; its NOTIFYs come with it as their From tag.
        if (i == 0)
            oldTag = SipMessage::toTag(ok.get());
    }
    QCOMPARE(registry->countFrom(a), bound);

    // Same Call-ID, CSeq 2, no To tag: a new dialog replaces the old one instead of being refused.
    SipMessagePtr replaced = a1.subscribe("r-0", 2, 300);
    QVERIFY(replaced);
    QCOMPARE(replaced->status_code, 200);
    const QByteArray newTag = SipMessage::toTag(replaced.get());
    QVERIFY(newTag != oldTag);
    // The registry still holds 3. Only the per-address count may briefly include the old
    // subscription.
    QCOMPARE(registry->count(), bound);
    // Old still waits for its terminating NOTIFY's answer (answered at once
    // or never), and counts meanwhile.
    if (answering)
        QVERIFY(registry->countFrom(a) == bound || registry->countFrom(a) == bound + 1);
    else
        QCOMPARE(registry->countFrom(a), bound + 1);
    QVERIFY(rig.log.filter(QStringLiteral("[CID=r-0] refused")).isEmpty());
    // The old one ended with its terminating NOTIFY.
    bool oldEnded = false;
    // At most 500 pumps, scanning everything the phone received for a terminating NOTIFY sent from
    // the old dialog's tag.
    for (int i = 0; i < 500 && !oldEnded; ++i) {
        a1.pump();
        for (const QByteArray& d : a1.phone.answers()) {
            SipMessagePtr m = SipMessage::parse(d);
            oldEnded = oldEnded
                       || (m && SipMessage::isRequest(m.get()) && SipMessage::method(m.get()) == "NOTIFY"
                           && SipMessage::fromTag(m.get()) == oldTag
                           && SipMessage::header(m.get(), "subscription-state").startsWith("terminated"));
        }
    }
    QVERIFY(oldEnded);

    // A new place is not given.
    SipMessagePtr refused = a1.subscribe("r-new", 1, 300);
    // The extra place held by the old subscription is not one a new Call-ID can take.
    QVERIFY(refused);
    QCOMPARE(refused->status_code, 503);
    QCOMPARE(SipMessage::header(refused.get(), "retry-after"),
             QByteArray::number(CIncomingSubscriptions::kRefusedRetryAfterSeconds));

    // The new subscription is refreshed in its own dialog.
    SipMessagePtr refreshed = a1.subscribe("r-0", 3, 300, newTag);
    // The refresh names the new dialog's tag and is accepted at the bound.
    QVERIFY(refreshed);
    QCOMPARE(refreshed->status_code, 200);

    // Once every NOTIFY is answered, the old subscription's extra place goes, and the count
    // settles at the bound.
    a1.answerAll();
    for (int i = 0; i < 1000 && registry->countFrom(a) > bound; ++i)
        a1.pump();
    QCOMPARE(registry->countFrom(a), bound);
    QCOMPARE(registry->count(), bound);

    QVERIFY(rig.stopAndDrain({&a1}));
}

// A prober at its bound that keeps replacing its subscriptions and answers
// no NOTIFY: every replacement is served, yet the source never counts more
// than twice its bound (its held subscriptions and, for each Call-ID, the
// one replaced last); those replaced before are given up, their NOTIFYs
// not sent again. A phone elsewhere is served all along, and once the
// prober answers, its places come back down to what it holds.
void TstPresenceServer::replacementStorm()
{
    Rig rig;
    QVERIFY(rig.ok);
    CIncomingSubscriptions* registry = rig.ep->inSubscriptions();
    const int bound = 3;
    // Round 0 fills the bound, and rounds 1 to 6 each replace every one of the three Call-IDs.
    const int rounds = 6;
    registry->setMaxSubscriptionsPerSource(bound);
    const QHostAddress a(QStringLiteral("127.0.0.1"));
    PresenceSubscriber prober("127.0.0.1", rig.port);
    prober.mute = true;
    PresenceSubscriber phone("127.0.0.3", rig.port);
    // The dialogs (To tags) made in each round; round 0 fills the bound.
    QList<QList<QByteArray>> tags;
    int most = 0;
    for (int round = 0; round <= rounds; ++round) {
        tags.append(QList<QByteArray>());
        for (int i = 0; i < bound; ++i) {
            // CSeq round + 1 with no To tag, so each request makes a new dialog replacing the one
            // from the previous round.
            SipMessagePtr r = prober.subscribe("st-" + QByteArray::number(i), round + 1, 300);
            QVERIFY(r);
            QCOMPARE(r->status_code, 200);
            tags.last().append(SipMessage::toTag(r.get()));
            most = qMax(most, registry->countFrom(a));
            // The count covers the held dialogs plus, per Call-ID, the one replaced last, so it
            // can never exceed 6.
            QVERIFY2(registry->countFrom(a) <= 2 * bound, qPrintable(QString::number(registry->countFrom(a))));
            // Round 0 goes 1, 2, 3; every later round leaves the registry at 3.
            QCOMPARE(registry->count(), round == 0 ? i + 1 : bound);
        }
    }
    QCOMPARE(most, 2 * bound);
    // A dialog is given up when the dialog that replaced it is itself replaced. That happens in
    // rounds 2 to 6, three times each: 5 × 3 = 15 log lines.
    QCOMPARE(rig.log.filter(QStringLiteral("replaced again: its NOTIFYs are given up")).size(), (rounds - 1) * bound);
    SipMessagePtr served = phone.subscribe("st-phone", 1, 300);
    QVERIFY(served);
    QCOMPARE(served->status_code, 200);

    // Unanswered NOTIFYs are sent again for a while: only by the dialogs
    // held and those replaced last.
    prober.pump();
    // Only messages received after this index are examined for NOTIFYs.
    const int from = prober.phone.count();
    QElapsedTimer clock;
    clock.start();
    // Roughly 4.5 seconds of pumping, so unanswered NOTIFYs have time to be sent again.
    while (clock.elapsed() < 4500)
        prober.pump();
    const QSet<QByteArray> sending = prober.notifyingDialogs(from);
    QSet<QByteArray> alive;
    // Rounds 5 and 6 are the dialogs replaced last and the dialogs held. Any other dialog still
    // sending NOTIFYs is reported as stray.
    for (int round = rounds - 1; round <= rounds; ++round)
        for (const QByteArray& t : tags.at(round))
            alive.insert(t);
    QVERIFY(!sending.isEmpty());
    const QSet<QByteArray> stray = QSet<QByteArray>(sending).subtract(alive);
    QVERIFY2(stray.isEmpty(), qPrintable(QStringLiteral("%1 dialogs given up still send NOTIFYs").arg(stray.size())));

    prober.answerAll();
    // Answering everything releases the replaced dialogs' places, down to the three held.
    for (int i = 0; i < 1000 && registry->countFrom(a) > bound; ++i)
        prober.pump();
    QCOMPARE(registry->countFrom(a), bound);

    QVERIFY(rig.stopAndDrain({&prober, &phone}));
}

// Bound 0: one address holds more subscriptions than the default bound.
void TstPresenceServer::noSourceBound()
{
    Rig rig;
    QVERIFY(rig.ok);
    CIncomingSubscriptions* registry = rig.ep->inSubscriptions();
    // 0 lifts the per-address bound.
    registry->setMaxSubscriptionsPerSource(0);
    // Six more than the default bound; every one of them must be accepted.
    const int many = CIncomingSubscriptions::kDefaultMaxSubscriptionsPerSource + 6;
    PresenceSubscriber a1("127.0.0.1", rig.port);
    for (int i = 0; i < many; ++i) {
        SipMessagePtr ok = a1.subscribe("n-" + QByteArray::number(i), 1, 300);
        QVERIFY(ok);
        QCOMPARE(ok->status_code, 200);
    }
    QCOMPARE(registry->countFrom(QHostAddress(QStringLiteral("127.0.0.1"))), many);
    QCOMPARE(registry->count(), many);
    QVERIFY(rig.stopAndDrain({&a1}));
}

// When the stack can make no more transactions (NOTIFYs nobody answers
// fill it), a SUBSCRIBE is answered 503 with Retry-After, not as if it were
// malformed; once the NOTIFYs are answered everything ends, nothing counted.
void TstPresenceServer::transactionTableFull()
{
    Rig rig;
    QVERIFY(rig.ok);
    CIncomingSubscriptions* registry = rig.ep->inSubscriptions();
    // Only four transactions may exist at once. The prober's unanswered NOTIFYs keep theirs open
    // and fill the table.
    rig.ep->endpt()->setMaxTransactions(4);
    PresenceSubscriber prober("127.0.0.1", rig.port);
    prober.mute = true;
    PresenceSubscriber phone("127.0.0.3", rig.port);
    int accepted = 0;
    SipMessagePtr last;
    // Up to 20 subscriptions, stopping at the first one not answered 200. If all 20 were accepted,
    // last would be a 200 and the check below would fail.
    for (int i = 0; i < 20; ++i) {
        last = prober.subscribe("f-" + QByteArray::number(i), 1, 300);
        QVERIFY(last);
        if (last->status_code != 200)
            break;
        ++accepted;
    }
    QVERIFY(accepted > 0);
    QCOMPARE(last->status_code, 503);
    // A different address is refused too, since the transaction table is shared by all sources.
    SipMessagePtr refused = phone.subscribe("f-phone", 1, 300);
    QVERIFY(refused);
    QCOMPARE(refused->status_code, 503);
    QCOMPARE(SipMessage::header(refused.get(), "retry-after"),
             QByteArray::number(CIncomingSubscriptions::kRefusedRetryAfterSeconds));
    // Refused requests left nothing in the registry.
    QCOMPARE(registry->count(), accepted);

    // Once the prober answers, its transactions end and the stop can drain; the phone holds
    // nothing, so it is not pumped.
    prober.answerAll();
    QVERIFY(rig.stopAndDrain({&prober}));
}

void TstPresenceServer::subscriberStopsRefreshing()
{
    Rig rig;
    QVERIFY(rig.ok);
    // Asks for 1 second and never refreshes.
    rig.phone.send(rig.phone.request("SUBSCRIBE", "alice", "t-1", 1, "t1", rig.port, 1, "Event: presence\r\n"), rig.port);
    QVERIFY(rig.waitNotifies(1));
    // The granted expiry, 1 second, is stated in the first NOTIFY.
    QCOMPARE(SipMessage::header(rig.notifies().at(0).get(), "subscription-state"), QByteArray("active;expires=1"));
    QCOMPARE(rig.ep->inSubscriptions()->count(), 1);
    QVERIFY(rig.waitNotifies(2));
    // The ending NOTIFY says terminated with no reason, and the registry is empty afterwards.
    QCOMPARE(SipMessage::header(rig.notifies().at(1).get(), "subscription-state"), QByteArray("terminated"));
    QCOMPARE(rig.ep->inSubscriptions()->count(), 0);
}

void TstPresenceServer::grantedExpiryCapped_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("granted");
    const int cap = SipSubscriptionServer::kMaxExpires;
    // The largest int, so the cap must hold without the asked value overflowing.
    QTest::newRow("largest Expires") << 2147483647 << cap;
    QTest::newRow("just above the cap") << cap + 1 << cap;
    QTest::newRow("the cap") << cap << cap;
    QTest::newRow("below the cap") << 300 << 300;
}

// The 200 and the NOTIFY say the expiry granted, the refresh's 200 too.
void TstPresenceServer::grantedExpiryCapped()
{
    QFETCH(int, asked);
    QFETCH(int, granted);
    Rig rig;
    QVERIFY(rig.ok);
    rig.phone.send(rig.phone.request("SUBSCRIBE", "alice", "cap-1", 1, "c1", rig.port, asked, "Event: presence\r\n"),
                   rig.port);
    QVERIFY(rig.waitNotifies(1));
    QVERIFY(rig.waitResponses(1));
    SipMessagePtr ok = std::move(rig.responses()[0]);
    QCOMPARE(ok->status_code, 200);
    QCOMPARE(SipMessage::expires(ok.get()), granted);
    const QByteArray ss = SipMessage::header(rig.notifies().at(0).get(), "subscription-state");
    QVERIFY2(ss.startsWith("active;expires="), ss.constData());
    // The seconds after "active;expires=". For example, "active;expires=300" gives 300. It must
    // lie in 1 to granted, since time may pass before the NOTIFY is built.
    const int left = ss.mid(int(qstrlen("active;expires="))).toInt();
    QVERIFY2(left > 0 && left <= granted, ss.constData());
    QCOMPARE(rig.ep->inSubscriptions()->subscriptions().at(0)->GetExpire(), granted);

    // A refresh in the dialog asking as much again.
    QByteArray refresh = rig.phone.request("SUBSCRIBE", "alice", "cap-1", 2, "c2", rig.port, asked, "Event: presence\r\n");
    // Adding the 200's tag to To makes this a refresh in the same dialog, not a new subscription.
    refresh.replace("To: <sip:alice@127.0.0.1>", "To: <sip:alice@127.0.0.1>;tag=" + SipMessage::toTag(ok.get()));
    rig.phone.send(refresh, rig.port);
    QVERIFY(rig.waitResponses(2));
    SipMessagePtr again = std::move(rig.responses()[1]);
    QCOMPARE(again->status_code, 200);
    QCOMPARE(SipMessage::expires(again.get()), granted);
    QCOMPARE(rig.ep->inSubscriptions()->subscriptions().at(0)->GetExpire(), granted);
}

void TstPresenceServer::refusedWhileStopping_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("extra");
    // A presence SUBSCRIBE with an expiry, and an INVITE with no extra headers.
    QTest::newRow("SUBSCRIBE presence") << QByteArray("SUBSCRIBE") << QByteArray("Event: presence\r\nExpires: 3600\r\n");
    QTest::newRow("INVITE") << QByteArray("INVITE") << QByteArray();
}

// Once the stop has begun, nothing new starts: 503 with Retry-After.
void TstPresenceServer::refusedWhileStopping()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, extra);
    Rig rig;
    QVERIFY(rig.ok);
    // With nothing held, the stop begins at once.
    rig.ep->ShutDown();
    QVERIFY(rig.ep->isStopping());
    rig.phone.send(rig.phone.request(method, "alice", "late-1", 1, "l1", rig.port, -1, extra), rig.port);
    QVERIFY(rig.waitResponses(1));
    SipMessagePtr r = std::move(rig.responses()[0]);
    QCOMPARE(r->status_code, 503);
    // This Retry-After is the stopping value, not kRefusedRetryAfterSeconds.
    QCOMPARE(SipMessage::header(r.get(), "retry-after"),
             QByteArray::number(CPJSIP_EP_Wrapper::StoppingRetryAfterSeconds));
    QCOMPARE(rig.ep->inSubscriptions()->count(), 0);
    QCOMPARE(rig.ep->regSessionCount(), 0);
    QVERIFY(rig.notifies().empty());
    // No session or subscription was started, so the shutdown completes.
    QVERIFY(rig.ep->IsShutDown());
    QCOMPARE(rig.log.filter(QStringLiteral("refused: the endpoint is stopping")).size(), 1);
}

// A subscription that does not end with the stop is dropped once the
// stop has waited long enough.
void TstPresenceServer::stopWaitIsBounded()
{
    Rig rig;
    QVERIFY(rig.ok);
    std::unique_ptr<SipDialog> dialog = callDialog(rig, "call-9");
    QVERIFY(dialog);
    ReferTaker taker;
    taker.ep = rig.ep.get();
    dialog->addUsage(&taker);
    QElapsedTimer clock;
    clock.start();
    // The stop begins before the REFER is sent.
    rig.ep->ShutDown();
    // Made after the stop began, past the refusal: nothing stops it.
    rig.phone.send(inDialog(rig, "REFER", "call-9", 2, "Refer-To: <sip:carol@127.0.0.1>\r\n"), rig.port);
    QVERIFY(rig.waitNotifies(1));
    QCOMPARE(taker.started, 1);
    QCOMPARE(rig.ep->inSubscriptions()->count(), 1);
    // That subscription keeps the shutdown from completing.
    QVERIFY(!rig.ep->IsShutDown());
    // Waits up to the stop's bound plus ten seconds for the shutdown to complete.
    QTRY_VERIFY_WITH_TIMEOUT(rig.ep->IsShutDown(), CPJSIP_EP_Wrapper::kSubscriptionStopWaitMs + 10000);
    // It cannot complete before the full wait.
    QVERIFY(clock.elapsed() >= CPJSIP_EP_Wrapper::kSubscriptionStopWaitMs);
    QCOMPARE(rig.ep->inSubscriptions()->count(), 0);
    // The dropped subscription is reported in the log, once.
    QCOMPARE(rig.log.filter(QStringLiteral("STOPPING - 1 incoming and 0 outgoing subscriptions did not end")).size(), 1);
    // Dropped silently: no terminating NOTIFY.
    rig.phone.settle(200);
    // Still one NOTIFY, the initial one: no terminating NOTIFY was sent.
    QCOMPARE(int(rig.notifies().size()), 1);
    dialog->removeUsage(&taker);
}

// A subscriber that never answers a NOTIFY, not even the terminating one,
// does not keep the stop waiting beyond its bound.
void TstPresenceServer::silentSubscriberDoesNotHoldStop()
{
    Rig rig;
    QVERIFY(rig.ok);
    rig.phone.send(rig.phone.request("SUBSCRIBE", "alice", "mute-1", 1, "m1", rig.port, 3600, "Event: presence\r\n"),
                   rig.port);
    // The 200 and the first NOTIFY, which stays unanswered.
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.ep->inSubscriptions()->count(), 1);
    rig.ep->ShutDown();
    // The unanswered terminating NOTIFY must not keep the shutdown waiting past the bound.
    QTRY_VERIFY_WITH_TIMEOUT(rig.ep->IsShutDown(), CPJSIP_EP_Wrapper::kSubscriptionStopWaitMs + 10000);
    rig.phone.settle(300);
    int terminated = 0;
    for (const SipMessagePtr& n : rig.notifies())
        terminated += SipMessage::header(n.get(), "subscription-state").startsWith("terminated") ? 1 : 0;
    // Exactly one terminating NOTIFY was sent, though nothing answered it.
    QCOMPARE(terminated, 1);
}

// Runs the tests without a GUI application. The .moc include that follows is needed because the
// Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TstPresenceServer)
#include "tst_presence_server.moc"
