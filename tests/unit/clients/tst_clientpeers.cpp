// The endpoint's outgoing clients against a scripted UDP peer: OPTIONS
// answers matched to the last request, registrations withdrawn while the
// list goes away or the transport is gone, presence subscriptions dropped
// and restarted by dead and alive reports, and the address the clients
// announce when their transport is bound to every address.
#include "Sbc/sipstack/sipclientrequest.h"
#include "Sbc/sipstack/sipdialog.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/coutgoingoptions.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/coutgoingregistrations.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/coutgoingsubscriptions.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include "tests/unit/endpoint/sipphone.h"

#include <QtTest>

#include <memory>

namespace {

// The peer's answer to a request it received, with extra header lines.
QByteArray answer(const QByteArray& request, int code, const QByteArray& extra = QByteArray(),
                  const QByteArray& toTag = QByteArray())
{
    SipMessagePtr req = SipMessage::parse(request);
    if (!req)
        return QByteArray();
    SipMessagePtr resp = SipResponse::create(req.get(), code, toTag);
    QByteArray text = SipMessage::toBytes(resp.get());
    if (!extra.isEmpty())
        text.replace("Content-Length: 0", extra + "Content-Length: 0");
    return text;
}

// "host:port" of a URI; the port empty when the URI has none.
QByteArray hostPort(const osip_uri_t* uri)
{
    if (!uri || !uri->host)
        return QByteArray();
    return QByteArray(uri->host) + ':' + QByteArray(uri->port ? uri->port : "");
}

// "host:port" of the request's top Via, its first Contact and its From.
struct OwnAddresses {
    QByteArray via;
    QByteArray contact;
    QByteArray from;
};

OwnAddresses ownAddresses(const osip_message_t* msg)
{
    OwnAddresses a;
    osip_via_t* via = nullptr;
    if (osip_message_get_via(msg, 0, &via) >= 0 && via && via->host)
        a.via = QByteArray(via->host) + ':' + QByteArray(via->port ? via->port : "");
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(msg, 0, &contact) >= 0 && contact)
        a.contact = hostPort(contact->url);
    a.from = hostPort(msg->from ? msg->from->url : nullptr);
    return a;
}

} // namespace

class TestClientPeers : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void optionsAnswerOfEarlierRequestIgnored();
    void listDeletedDuringWithdrawal();
    void restartWhileRegistered();
    void withdrawalThatCannotBeSent();
    void wrongPasswordRetriedAfterInterval();
    void deadAndAliveReports();
    void referOnCallDialog();
    void renewedStatusesOldestFirst();
    void notifyOfNoSubscription_data();
    void notifyOfNoSubscription();
    void ownAddressTowardsPeer_data();
    void ownAddressTowardsPeer();

private:
    // A new endpoint with one transport bound to `bind` on a free port.
    bool startEndpoint(const QString& bind);
    // Registers one registration at the peer; null on failure.
    COutgoingRegistration* registerAtPeer(COutgoingRegistrations& regs);

    PJIOQUEUE::cpjsiptransportmanager m_manager;
    std::unique_ptr<CPJSIP_EP_Wrapper> m_ep;
    std::unique_ptr<SipPhone> m_peer;
    quint16 m_port = 0;
    QStringList m_log;
};

void TestClientPeers::init()
{
    QVERIFY(startEndpoint(QStringLiteral("127.0.0.1")));
    m_peer = std::make_unique<SipPhone>();
}

bool TestClientPeers::startEndpoint(const QString& bind)
{
    m_log.clear();
    m_ep.reset();
    m_ep = std::make_unique<CPJSIP_EP_Wrapper>(&m_manager, 5, nullptr);
    connect(m_ep.get(), &CPJSIP_EP_Wrapper::doLogMSG, this, [this](int, const QString& l) { m_log.append(l); });
    if (!m_ep->AllocateResources())
        return false;
    bool attached = false;
    for (int attempt = 0; !attached && attempt < 5; ++attempt) {
        m_port = freeUdpPort();
        attached = m_ep->AttachServerTransport(1, QStringLiteral("udp"), false, bind, m_port, QStringLiteral("peer"));
    }
    return attached;
}

void TestClientPeers::cleanup()
{
    m_ep.reset();
    m_peer.reset();
    m_manager.clear();
}

void TestClientPeers::optionsAnswerOfEarlierRequestIgnored()
{
    COutgoingOptions* opts = m_ep->outOptions();
    opts->setRequestIntervalMs(3600 * 1000);   // the test sends by hand
    opts->AddOpt(QStringLiteral("presence:60:127.0.0.1:%1").arg(m_peer->port()));
    opts->Start(m_ep.get());
    const QString key = QStringLiteral("127.0.0.1:%1").arg(m_peer->port());
    COutgoingOptionsReq* req = opts->requests().value(key);
    QVERIFY(req && req->IsRunning());

    req->StartOptionsReq();
    QVERIFY(m_peer->waitFor(1));
    const QString firstId = req->RequestID();
    SipMessagePtr first = m_peer->at(0);
    QVERIFY(first && MSG_IS_OPTIONS(first.get()));
    const QByteArray text = m_peer->answers().at(0);
    QVERIFY(text.startsWith("OPTIONS sip:127.0.0.1:" + QByteArray::number(m_peer->port()) + " SIP/2.0"));
    QVERIFY(text.contains("From: <sip:127.0.0.1:" + QByteArray::number(m_port) + ">;tag="));
    QVERIFY(text.contains("Via: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(m_port)));
    QCOMPARE(QString::fromLatin1(SipMessage::callId(first.get())), firstId);

    req->StartOptionsReq();
    QVERIFY(m_peer->waitFor(2));
    QVERIFY(req->RequestID() != firstId);
    // The answer to the earlier request comes late: it counts for nothing.
    m_peer->send(answer(m_peer->answers().at(0), 200), m_port);
    m_peer->settle(300);
    QVERIFY(req->RequestInProcess());
    QCOMPARE(opts->statuses().value(key), false);
    // Any answer to the last one is a sign of life.
    m_peer->send(answer(m_peer->answers().at(1), 486), m_port);
    QTRY_COMPARE_WITH_TIMEOUT(opts->statuses().value(key), true, 5000);
    QVERIFY(!req->RequestInProcess());
    // A response from an unwatched address is left to the endpoint.
    SipPhone stranger;
    stranger.send(answer(m_peer->answers().at(1), 200), m_port);
    stranger.settle(200);
    QCOMPARE(opts->statuses().value(key), true);
}

COutgoingRegistration* TestClientPeers::registerAtPeer(COutgoingRegistrations& regs)
{
    regs.AddReg(QStringLiteral("alice:pw:120@127.0.0.1:%1").arg(m_peer->port()));
    regs.Start(m_ep.get());
    if (!m_peer->waitFor(1))
        return nullptr;
    const QByteArray reg = m_peer->answers().at(0);
    if (!reg.startsWith("REGISTER ") || !reg.contains("Expires: 120"))
        return nullptr;
    m_peer->send(answer(reg, 200, "Expires: 120\r\n", "reg1"), m_port);
    COutgoingRegistration* r = regs.registrations().first();
    QElapsedTimer clock;
    clock.start();
    while (!r->IsRegistred() && clock.elapsed() < 5000)
        QTest::qWait(10);
    return r->IsRegistred() ? r : nullptr;
}

void TestClientPeers::listDeletedDuringWithdrawal()
{
    auto* regs = new COutgoingRegistrations();
    QVERIFY(registerAtPeer(*regs));
    regs->Stop();
    QVERIFY(!regs->IsStoppend());
    QVERIFY(m_peer->waitFor(2));
    const QByteArray unreg = m_peer->answers().at(1);
    QVERIFY(unreg.contains("Expires: 0\r\n"));
    QVERIFY(unreg.contains(";expires=0"));
    // The list goes before the registrar answers; the late answer finds nothing.
    delete regs;
    m_peer->send(answer(unreg, 200, "Expires: 0\r\n", "reg1"), m_port);
    m_peer->settle(300);
    // The endpoint goes on serving.
    m_peer->clear();
    m_peer->send(m_peer->request("OPTIONS", "bob", "after-delete", 1, "od1", m_port), m_port);
    QVERIFY(m_peer->waitFor(1));
    QCOMPARE(m_peer->codes(), QList<int>{200});
}

void TestClientPeers::restartWhileRegistered()
{
    COutgoingRegistrations regs;
    COutgoingRegistration* r = registerAtPeer(regs);
    QVERIFY(r);
    // Started again: withdrawn and registered anew.
    regs.Start(m_ep.get());
    QVERIFY(m_peer->waitFor(3));
    const QByteArray unreg = m_peer->answers().at(1);
    const QByteArray again = m_peer->answers().at(2);
    QVERIFY(unreg.contains("Expires: 0\r\n"));
    QVERIFY(again.contains("Expires: 120\r\n"));
    m_peer->send(answer(again, 200, "Expires: 120\r\n", "reg2"), m_port);
    QTRY_VERIFY_WITH_TIMEOUT(r->IsRegistred(), 5000);
    // The old withdrawal's late answer leaves the new registration alone.
    m_peer->send(answer(unreg, 200, "Expires: 0\r\n", "reg1"), m_port);
    m_peer->settle(300);
    QVERIFY(r->IsRegistred());
    QVERIFY(!regs.IsStoppend());
}

void TestClientPeers::withdrawalThatCannotBeSent()
{
    COutgoingRegistrations regs;
    COutgoingRegistration* r = registerAtPeer(regs);
    QVERIFY(r);
    // The transport is gone: nothing can be sent any more.
    QVERIFY(m_manager.unregisterTransportLater(m_ep->clientOrigin().sock));
    QTest::qWait(50);
    regs.Stop();
    QVERIFY(!r->IsRegistred());
    QVERIFY(regs.IsStoppend());
}

// A registrar that answers each refused password with a new nonce: one
// REGISTER with credentials per try, the refusal logged, and the next try
// only after the retry interval.
void TestClientPeers::wrongPasswordRetriedAfterInterval()
{
    const int retryMs = 2000;
    COutgoingRegistrations regs;
    regs.setRetryIntervalMs(retryMs);
    regs.AddReg(QStringLiteral("alice:wrong:120@127.0.0.1:%1").arg(m_peer->port()));
    regs.Start(m_ep.get());
    int nonce = 0;
    auto challenge = [&](int index) {
        const QByteArray header = "WWW-Authenticate: Digest realm=\"up\", nonce=\"n" + QByteArray::number(++nonce)
            + "\", algorithm=MD5\r\n";
        m_peer->send(answer(m_peer->answers().at(index), 401, header), m_port);
    };
    auto hasCredentials = [&](int index) { return m_peer->answers().at(index).contains("\r\nAuthorization: Digest"); };
    QElapsedTimer sinceFailure;
    for (int round = 0; round < 2; ++round) {
        const int first = 2 * round;
        QVERIFY(m_peer->waitFor(first + 1, retryMs + 5000));
        if (round > 0)
            QVERIFY2(sinceFailure.elapsed() >= retryMs * 9 / 10, qPrintable(QString::number(sinceFailure.elapsed())));
        QVERIFY(!hasCredentials(first));
        challenge(first);
        QVERIFY(m_peer->waitFor(first + 2));
        QVERIFY(hasCredentials(first + 1));
        sinceFailure.start();
        challenge(first + 1);
        // Final: no third REGISTER in this try.
        m_peer->settle(500);
        QCOMPARE(m_peer->count(), first + 2);
        QVERIFY(!regs.registrations().first()->IsRegistred());
        QCOMPARE(m_log.filter(QStringLiteral("- FAIL[401->Unauthorized]")).size(), round + 1);
    }
    regs.Stop();
    QVERIFY(regs.IsStoppend());
}

void TestClientPeers::deadAndAliveReports()
{
    COutgoingSubscriptions* subs = m_ep->outSubscriptions();
    subs->setRestartIntervalMs(3600 * 1000);   // only reports restart it here
    const QString target = QStringLiteral("bob@127.0.0.1:%1").arg(m_peer->port());
    subs->AddSub(QStringLiteral("presence:60:") + target);
    subs->Start(m_ep.get());
    COutgoingSubscription* sub = subs->subscriptions().first();
    QVERIFY(m_peer->waitFor(1));
    const QByteArray subscribe = m_peer->answers().at(0);
    SipMessagePtr s = SipMessage::parse(subscribe);
    QVERIFY(s && MSG_IS_SUBSCRIBE(s.get()));
    QCOMPARE(SipMessage::header(s.get(), "event"), QByteArray("presence"));
    QCOMPARE(SipMessage::expires(s.get()), 60);
    const QByteArray peerUri = "sip:bob@127.0.0.1:" + QByteArray::number(m_peer->port());
    m_peer->send(answer(subscribe, 200, "Contact: <" + peerUri + ">\r\nExpires: 60\r\n", "n1"), m_port);
    const QByteArray body = "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\">"
                            "<tuple id=\"t1\"><status><basic>open</basic></status>"
                            "<contact>sip:bob@127.0.0.1</contact></tuple></presence>";
    // The NOTIFY goes to the subscriber's From with its tag, in its Call-ID.
    char* fromText = nullptr;
    osip_from_to_str(s->from, &fromText);
    const QByteArray subscriberFrom(fromText ? fromText : "");
    osip_free(fromText);
    const QByteArray n = "NOTIFY sip:127.0.0.1:" + QByteArray::number(m_port) + " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(m_peer->port()) + ";branch=z9hG4bKnotify1\r\n"
        "Max-Forwards: 70\r\n"
        "From: <" + peerUri + ">;tag=n1\r\n"
        "To: " + subscriberFrom + "\r\n"
        "Call-ID: " + SipMessage::callId(s.get()) + "\r\n"
        "CSeq: 1 NOTIFY\r\nEvent: presence\r\nSubscription-State: active;expires=60\r\n"
        "Contact: <" + peerUri + ">\r\nContent-Type: application/pidf+xml\r\n"
        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    m_peer->send(n, m_port);
    QVERIFY(m_peer->waitFor(2));
    QCOMPARE(m_peer->at(1)->status_code, 200);
    QTRY_VERIFY_WITH_TIMEOUT(sub->Active(), 5000);

    const QString endpoint = QStringLiteral("127.0.0.1:%1").arg(m_peer->port());
    // Dead right after a NOTIFY: the NOTIFY is trusted more.
    subs->onAddressAlive(endpoint, false);
    QVERIFY(sub->Active());
    // Silent for longer than the trust period: dropped, reported unavailable.
    QTest::qWait(int(COutgoingSubscription::kTrustOptionsMs) + 200);
    const int before = m_log.size();
    subs->onAddressAlive(endpoint, false);
    QVERIFY(sub->Stopped());
    QVERIFY(sub->RestartPending());
    const QStringList after = m_log.mid(before);
    QVERIFY(std::any_of(after.begin(), after.end(), [&](const QString& l) {
        return l.contains(QStringLiteral("Presence info [contact=sip:%1, basic=closed, tesk=UNKNOWN, "
                                         "note=remote side is unavailable").arg(target));
    }));
    // Alive again: subscribed again at once.
    subs->onAddressAlive(endpoint, true);
    QVERIFY(!sub->RestartPending());
    QVERIFY(!sub->Stopped());
    QVERIFY(m_peer->waitFor(3));
    SipMessagePtr again = m_peer->at(2);
    QVERIFY(again && MSG_IS_SUBSCRIBE(again.get()));
    QVERIFY(SipMessage::callId(again.get()) != SipMessage::callId(s.get()));
    m_ep->ShutDown();
    QVERIFY(m_ep->IsShutDown());
}

void TestClientPeers::referOnCallDialog()
{
    // A call's dialog towards the peer.
    const QByteArray peerUri = "sip:bob@127.0.0.1:" + QByteArray::number(m_peer->port());
    const QByteArray local = "<sip:sbc@127.0.0.1:" + QByteArray::number(m_port) + '>';
    SipMessagePtr invite = SipClientRequest::create("INVITE", peerUri, local, '<' + peerUri + '>',
                                                    m_ep->clientOrigin(), "refer-call", 1, local);
    SipMessagePtr ok = SipResponse::create(invite.get(), 200, "peer-tag");
    osip_message_set_contact(ok.get(), ('<' + peerUri + '>').constData());
    SipPacketInfo info;
    info.sock = m_ep->clientOrigin().sock;
    info.source = QHostAddress(QHostAddress::LocalHost);
    info.sourcePort = m_peer->port();
    SipDialog call(m_ep->endpt());
    QVERIFY(call.initAsUac(invite.get(), ok.get(), info));
    call.setLocalContact(local);

    COutgoingSubscriptions* subs = m_ep->outSubscriptions();
    int callSession = 0;   // stands for the call: only its address is compared
    auto* ssn = reinterpret_cast<CPJSIP_INV_Session*>(&callSession);
    auto* refer = new COutgoingSubscription(subs, QStringLiteral("REFER"), &call);
    refer->SetReferTarget(QStringLiteral("<sip:carol@127.0.0.1:5099>"));
    refer->SetReferSsn(ssn);
    subs->AddSub(refer);
    refer->Start();
    QVERIFY(refer->IsStarted());
    QVERIFY(m_peer->waitFor(1));
    SipMessagePtr r = m_peer->at(0);
    QVERIFY(r && MSG_IS_REFER(r.get()));
    QCOMPARE(SipMessage::header(r.get(), "refer-to"), QByteArray("<sip:carol@127.0.0.1:5099>"));
    QVERIFY(SipMessage::header(r.get(), "referred-by").contains("sip:sbc@127.0.0.1"));
    QCOMPARE(SipMessage::toTag(r.get()), QByteArray("peer-tag"));
    QCOMPARE(SipMessage::callId(r.get()), QByteArray("refer-call"));
    m_peer->send(answer(m_peer->answers().at(0), 202), m_port);

    const QByteArray frag = "SIP/2.0 200 OK\r\n";
    const QByteArray n = "NOTIFY " + local.mid(1, local.size() - 2) + " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(m_peer->port()) + ";branch=z9hG4bKrefern1\r\n"
        "Max-Forwards: 70\r\n"
        "From: <" + peerUri + ">;tag=peer-tag\r\n"
        "To: " + local + ";tag=" + SipMessage::fromTag(r.get()) + "\r\n"
        "Call-ID: refer-call\r\nCSeq: 7 NOTIFY\r\nEvent: refer\r\n"
        "Subscription-State: terminated;reason=noresource\r\n"
        "Content-Type: message/sipfrag;version=2.0\r\n"
        "Content-Length: " + QByteArray::number(frag.size()) + "\r\n\r\n" + frag;
    m_peer->send(n, m_port);
    QVERIFY(m_peer->waitFor(2));
    QCOMPARE(m_peer->at(1)->status_code, 200);
    QTRY_VERIFY_WITH_TIMEOUT(refer->Stopped(), 5000);
    // The call's dialog stays for the call.
    QVERIFY(call.isValid());
    // The call goes: its REFER subscriptions go with it.
    subs->clearReferBySsn(nullptr);
    QCOMPARE(subs->subscriptions().size(), 1);
    subs->clearReferBySsn(ssn);
    QCOMPARE(subs->subscriptions().size(), 0);
}

void TestClientPeers::renewedStatusesOldestFirst()
{
    COutgoingSubscriptions* subs = m_ep->outSubscriptions();
    subs->AddSub(QStringLiteral("presence:600:gw@10.0.0.9"));   // never started: sends nothing
    COutgoingSubscription* sub = subs->subscriptions().first();
    const QByteArray body = "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\">"
                            "<tuple id=\"RADIO-2\"><status><basic>closed</basic></status>"
                            "<contact>sip:r2@10.0.0.9</contact></tuple>"
                            "<tuple id=\"RADIO-1\"><status><basic>open</basic></status>"
                            "<contact>sip:r1@10.0.0.9</contact></tuple></presence>";
    const QByteArray text = "NOTIFY sip:sbc@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKr\r\n"
                            "From: <sip:gw@10.0.0.9>;tag=a\r\nTo: <sip:sbc@127.0.0.1>;tag=b\r\nCall-ID: r\r\n"
                            "CSeq: 1 NOTIFY\r\nContent-Type: application/pidf+xml\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    SipMessagePtr n = SipMessage::parse(text);
    int code = 0;
    sub->processNotifyPresenceMSG(&code, n.get());
    QCOMPARE(sub->Statuses().size(), 2);
    m_log.clear();
    m_ep->RenewStatuses();
    const QStringList reports = m_log.filter(QStringLiteral("Presence info ["));
    QCOMPARE(reports.size(), 2);
    QVERIFY(reports.at(0).contains(QStringLiteral("contact=sip:r2@10.0.0.9, basic=closed, tesk=UNKNOWN, note=, "
                                                  "resource=RADIO-2")));
    QVERIFY(reports.at(1).contains(QStringLiteral("contact=sip:r1@10.0.0.9, basic=open")));
}

void TestClientPeers::notifyOfNoSubscription_data()
{
    QTest::addColumn<QByteArray>("toTag");
    QTest::newRow("outside any dialog") << QByteArray();
    QTest::newRow("unknown dialog") << QByteArray("nosuchtag");
}

void TestClientPeers::notifyOfNoSubscription()
{
    QFETCH(QByteArray, toTag);
    QByteArray n = m_peer->request("NOTIFY", "bob", "stray-notify", 1, "sn1", m_port, -1,
                                   "Event: presence\r\nSubscription-State: active;expires=60\r\n");
    if (!toTag.isEmpty())
        n.replace("To: <sip:bob@127.0.0.1>", "To: <sip:bob@127.0.0.1>;tag=" + toTag);
    m_peer->send(n, m_port);
    QVERIFY(m_peer->waitFor(1));
    QCOMPARE(m_peer->codes(), QList<int>{481});
}


void TestClientPeers::ownAddressTowardsPeer_data()
{
    QTest::addColumn<QString>("bind");
    QTest::newRow("transport on loopback") << QStringLiteral("127.0.0.1");
    QTest::newRow("transport on every address") << QStringLiteral("0.0.0.0");
}

// Via, Contact and From of every client request name the address the peer
// is reached from, with the transport's port; never the any-address.
void TestClientPeers::ownAddressTowardsPeer()
{
    QFETCH(QString, bind);
    QVERIFY(startEndpoint(bind));
    const QByteArray own = "127.0.0.1:" + QByteArray::number(m_port);

    COutgoingOptions* opts = m_ep->outOptions();
    opts->setRequestIntervalMs(3600 * 1000);
    opts->AddOpt(QStringLiteral("presence:60:127.0.0.1:%1").arg(m_peer->port()));
    opts->Start(m_ep.get());
    COutgoingOptionsReq* req = opts->requests().value(QStringLiteral("127.0.0.1:%1").arg(m_peer->port()));
    QVERIFY(req);
    req->StartOptionsReq();
    QVERIFY(m_peer->waitFor(1));
    SipMessagePtr options = m_peer->at(0);
    QVERIFY(options && MSG_IS_OPTIONS(options.get()));
    QCOMPARE(ownAddresses(options.get()).via, own);
    QCOMPARE(ownAddresses(options.get()).from, own);

    m_peer->clear();
    COutgoingRegistrations regs;
    regs.AddReg(QStringLiteral("alice:pw:120@127.0.0.1:%1").arg(m_peer->port()));
    regs.Start(m_ep.get());
    QVERIFY(m_peer->waitFor(1));
    SipMessagePtr reg = m_peer->at(0);
    QVERIFY(reg && MSG_IS_REGISTER(reg.get()));
    QCOMPARE(ownAddresses(reg.get()).via, own);
    QCOMPARE(ownAddresses(reg.get()).contact, own);
    QCOMPARE(regs.registrations().first()->Contact(), QStringLiteral("alice <sip:alice@%1>").arg(QString::fromLatin1(own)));

    m_peer->clear();
    COutgoingSubscriptions* subs = m_ep->outSubscriptions();
    subs->setRestartIntervalMs(3600 * 1000);
    subs->AddSub(QStringLiteral("presence:60:bob@127.0.0.1:%1").arg(m_peer->port()));
    subs->Start(m_ep.get());
    QVERIFY(m_peer->waitFor(1));
    SipMessagePtr subscribe = m_peer->at(0);
    QVERIFY(subscribe && MSG_IS_SUBSCRIBE(subscribe.get()));
    QCOMPARE(ownAddresses(subscribe.get()).via, own);
    QCOMPARE(ownAddresses(subscribe.get()).contact, own);
    QCOMPARE(ownAddresses(subscribe.get()).from, own);
}

QTEST_MAIN(TestClientPeers)
#include "tst_clientpeers.moc"
