// The client side of the SIP layer: digest answers, registration,
// subscriptions and REFER, against a scripted peer stack.
#include "sippeer.h"

#include "Sbc/sipstack/sipclientrequest.h"
#include "Sbc/sipstack/sipdialog.h"
#include "Sbc/sipstack/sipdigestclient.h"
#include "Sbc/sipstack/sipdigestserver.h"
#include "Sbc/sipstack/sipinvitesession.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipregclient.h"
#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/sipstack/sipsdp.h"
#include "Sbc/sipstack/sipsubscriptionclient.h"
#include "Sbc/sipstack/siptransaction.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Exercises the client half of the SIP stack. The digest client is driven directly against an
// in-memory digest server, while the registration, subscription, INVITE and REFER clients run over
// a StackPair against ScriptedPeer. ScriptedPeer installs itself as its stack's handler and
// answers out-of-dialog REGISTER, SUBSCRIBE and INVITE from public script fields, which each test
// sets before any traffic starts. It also records what it saw (Expires values, CSeqs, credential
// counts, NOTIFY answers) so the test can compare them. Once it accepts a SUBSCRIBE it owns a UAS
// dialog and is that dialog's usage, so later SUBSCRIBE and REFER arrive at onDialogRequest and
// its NOTIFYs go out through sendNotify.
Q_DECLARE_METATYPE(SipSubscriptionClient::State)

namespace {

// Sending socket and local address of the client side; port 5061 matches the Contacts the tests
// give the clients, while the peer's URIs use 5062.
SipClientOrigin origin()
{
    SipClientOrigin o;
    o.sock = 3;
    o.host = "127.0.0.1";
    o.port = 5061;
    return o;
}

// A registrar and notifier on the peer stack, answering as scripted.
class ScriptedPeer : public SipStackHandler, public SipDialogUsage {
public:
    // Becoming the stack's handler routes every request that reaches that stack outside a dialog
    // to onIncomingRequest; m_digest issues and checks challenges for realm peer.realm.
    explicit ScriptedPeer(SipStack& stack) : m_stack(stack), m_digest("peer.realm") { stack.setHandler(this); }
    // Clears the handler first so the stack cannot call into a destroyed peer; each test declares
    // the peer after the stack pair, so the peer is destroyed before it.
    ~ScriptedPeer() override
    {
        m_stack.setHandler(nullptr);
    }

    // Registrar script.
    int registerFinal = 200;   // after the credentials
    // When true, a REGISTER without credentials gets a 401 and one with credentials is checked for
    // user alice against password; when false, every REGISTER goes straight to registerFinal.
    bool challenge = true;
    // Expires put in a 200 to a REGISTER, unless the request asked for 0, which is echoed as 0 so
    // an unregister reads back expiration 0.
    int grantedExpires = 60;
    // Password the peer checks against, not the client's; any value other than the client's secret
    // makes verify refuse, which registerRefused and subscribeWithDigest expect as 403.
    QByteArray password = "secret";
    QList<int> registerExpires;   // Expires of every REGISTER received
    // Counts REGISTERs whose credentials verified, whatever registerFinal then answers.
    int authorizedRegisters = 0;
    // Every REGISTER and SUBSCRIBE answered 401 with a new nonce, as a
    // registrar does that refuses a password; staleRechallenge marks the
    // new nonce stale when the request carried credentials.
    bool rechallenge = false;
    // With both set, the first 401 is a plain challenge and every later one, answering
    // credentials, is stale; the client answers one stale challenge more, so credential counts
    // read 0, 1, 1 instead of 0, 1.
    bool staleRechallenge = false;
    QList<int> credentialCounts;   // Authorization headers of each REGISTER / SUBSCRIBE

    // Notifier script.
    int subscribeFinal = 200;
    // Subscription-State of the first NOTIFY after an accepted SUBSCRIBE; hugeGrantedExpiry raises
    // its expires to the largest int.
    QByteArray firstState = "active;expires=60";
    QList<int> subscribeExpires;
    // Final code of the latest NOTIFY the peer sent; tests reset it to 0 before sending another,
    // so a QTRY wait sees the new answer rather than the old one.
    int notifyAnswer = 0;
    // When false, an in-dialog SUBSCRIBE with Expires 0 gets its 200 but no terminating NOTIFY,
    // leaving the client to wait it out.
    bool finalNotify = true;
    // Makes the SUBSCRIBE path demand digest credentials before any of the rest of the notifier
    // script runs.
    bool challengeSubscribe = false;
    // CSeq of each out-of-dialog SUBSCRIBE, so a test can check that the resent, authorized
    // SUBSCRIBE took the next number.
    QList<int> subscribeCSeqs;
    // Refer-To of each REFER received in the dialog, exactly as it arrived.
    QList<QByteArray> referTo;
    // The peer's single dialog: made on an accepted SUBSCRIBE or set up by referInDialog.
    // sendNotify does nothing while it is empty, and a later accepted SUBSCRIBE replaces it.
    std::unique_ptr<SipDialog> dialog;
    // The first NOTIFY (of this event) goes before the 200, which waits
    // for the NOTIFY's answer.
    QByteArray notifyFirst;
    // Set once the held 200 to a SUBSCRIBE has gone out after the first NOTIFY was answered.
    bool lateAnswerSent = false;

    // Handles every request outside a dialog. The server transaction is made first; a null one is
    // treated as handled. The rechallenge script is checked before all others and answers
    // REGISTER, SUBSCRIBE and INVITE with 401 every time, so nothing after it runs in that mode.
    // Any other method ends in 405.
    bool onIncomingRequest(SipStack& stack, const SipIncomingMessage& in) override
    {
        SipTransaction* t = stack.createServerTransaction(in.message, in.info);
        if (!t)
            return true;
        // Counted before any script branch, so rechallenged requests are recorded too; 0 means the
        // request carried no credentials.
        if (MSG_IS_REGISTER(in.message) || MSG_IS_SUBSCRIBE(in.message) || MSG_IS_INVITE(in.message))
            credentialCounts.append(osip_list_size(&in.message->authorizations));
        if (rechallenge && (MSG_IS_REGISTER(in.message) || MSG_IS_SUBSCRIBE(in.message) || MSG_IS_INVITE(in.message))) {
            // INVITE has no Expires list to feed, so only REGISTER and SUBSCRIBE record theirs
            // here.
            if (!MSG_IS_INVITE(in.message))
                (MSG_IS_REGISTER(in.message) ? registerExpires : subscribeExpires).append(SipMessage::expires(in.message));
            SipMessagePtr r = t->createResponse(401);
            // A fresh challenge with qop offered (the second argument) each time, so the client
            // never sees a nonce it has already answered.
            m_digest.addChallenge(r.get(), true);
            // Stale only when the request carried credentials; the first challenge stays plain, so
            // the client's first answer still counts as an ordinary try.
            if (staleRechallenge && osip_list_size(&in.message->authorizations) > 0) {
                // addChallenge put the challenge in www_authenticates, so its first entry is the
                // one to mark.
                auto* ch = static_cast<osip_www_authenticate_t*>(osip_list_get(&r->www_authenticates, 0));
                osip_www_authenticate_set_stale(ch, osip_strdup("true"));
            }
            t->respond(std::move(r));
            return true;
        }
        if (MSG_IS_REGISTER(in.message)) {
            registerExpires.append(SipMessage::expires(in.message));
            // A first REGISTER without credentials is challenged and not counted as authorized;
            // registerChallengeRefreshUnregister therefore sees two REGISTERs with Expires 3600
            // for one registration.
            if (challenge && osip_list_size(&in.message->authorizations) == 0) {
                SipMessagePtr r = t->createResponse(401);
                m_digest.addChallenge(r.get(), true);
                t->respond(std::move(r));
                return true;
            }
            // verify gives 200 only when the answer matches the password of a user the lookup
            // accepts, and the lookup refuses any user but alice. With challenge off, every
            // REGISTER counts as authorized.
            const int verdict = challenge ? m_digest.verify(in.message, [this](const QByteArray&, const QByteArray& user,
                                                                               SipDigestCredential& c) {
                if (user != "alice")
                    return false;
                c.password = password;
                return true;
            }) : 200;
            if (verdict == 200)
                ++authorizedRegisters;
            // A failed verify is sent as is, so a wrong password reaches the client as the verify
            // code, not registerFinal: registerFinal 200 with password other ends in 403.
            const int code = verdict == 200 ? registerFinal : verdict;
            SipMessagePtr r = t->createResponse(code);
            if (code == 200) {
                // Asked 0 is an unregister and is granted as 0; any other asked value gets
                // grantedExpires, for example asked 3600 with grantedExpires 6 gives Expires 6.
                const int asked = SipMessage::expires(in.message);
                osip_message_set_expires(r.get(), QByteArray::number(asked == 0 ? 0 : grantedExpires).constData());
            }
            t->respond(std::move(r));
            return true;
        }
        if (MSG_IS_SUBSCRIBE(in.message)) {
            subscribeExpires.append(SipMessage::expires(in.message));
            subscribeCSeqs.append(SipMessage::cseqNumber(in.message));
            // Requests without credentials are always challenged; with credentials the lookup sets
            // the password first and then accepts only alice.
            if (challengeSubscribe) {
                int verdict = 401;
                if (osip_list_size(&in.message->authorizations) > 0)
                    verdict = m_digest.verify(in.message, [this](const QByteArray&, const QByteArray& user,
                                                                 SipDigestCredential& c) {
                        c.password = password;
                        return user == "alice";
                    });
                if (verdict != 200) {
                    SipMessagePtr r = t->createResponse(verdict);
                    // Only a 401 carries a new challenge; other verify codes such as 403 are final
                    // and leave no dialog.
                    if (verdict == 401)
                        m_digest.addChallenge(r.get());
                    t->respond(std::move(r));
                    return true;
                }
            }
            SipMessagePtr r = t->createResponse(subscribeFinal);
            // A refusal makes no dialog, so later NOTIFYs have none to travel in.
            if (subscribeFinal >= 300) {
                t->respond(std::move(r));
                return true;
            }
            // Built from the SUBSCRIBE as UAS with peer-tag; adding this peer as a usage routes
            // later requests in the dialog to onDialogRequest.
            dialog = std::make_unique<SipDialog>(&stack);
            dialog->initAsUas(in.message, in.info, "peer-tag");
            dialog->setLocalContact("<sip:peer@127.0.0.1:5062>");
            dialog->addUsage(this);
            // The tag is set on the transaction before the 200 is made again, so the 200's To tag
            // matches the dialog's local tag; the response made above is dropped.
            t->setLocalTag("peer-tag");
            r = t->createResponse(200);
            osip_message_set_contact(r.get(), "<sip:peer@127.0.0.1:5062>");
            // Echoes the asked Expires, raised to 0 if negative, so a requested INT_MAX comes back
            // unchanged.
            osip_message_set_expires(r.get(), QByteArray::number(qMax(0, SipMessage::expires(in.message))).constData());
            // Held mode: the 200 waits in m_heldAnswer while a NOTIFY of the notifyFirst event
            // goes out. The answer handler in sendNotify releases the 200 once that NOTIFY has a
            // final answer, so the client sees the NOTIFY before the 200.
            if (!notifyFirst.isEmpty()) {
                m_heldTsx = t;
                m_heldAnswer = std::move(r);
                sendNotify(notifyFirst, firstState, "<presence/>");
                return true;
            }
            // Normal order: the 200 first, then a presence NOTIFY with firstState and a pidf body.
            t->respond(std::move(r));
            sendNotify("presence", firstState, "<presence/>");
            return true;
        }
        t->respond(405);
        return true;
    }

    // Serves requests arriving in the peer's dialog. A SUBSCRIBE here is a refresh or, with
    // Expires 0, a withdrawal; a REFER is accepted with 202 and followed by the two NOTIFYs of its
    // implicit subscription; anything else gets 405.
    bool onDialogRequest(SipDialog& d, const SipIncomingMessage& in) override
    {
        SipTransaction* t = d.stack()->createServerTransaction(in.message, in.info);
        if (!t)
            return true;
        if (MSG_IS_SUBSCRIBE(in.message)) {
            const int e = SipMessage::expires(in.message);
            subscribeExpires.append(e);
            SipMessagePtr r = t->createResponse(200);
            osip_message_set_expires(r.get(), QByteArray::number(qMax(0, e)).constData());
            t->respond(std::move(r));
            // The terminating NOTIFY has no body; with finalNotify false it is left out, so the
            // client's wait for it runs out.
            if (e == 0 && finalNotify)
                sendNotify("presence", "terminated", QByteArray());
            return true;
        }
        if (MSG_IS_REFER(in.message)) {
            // Kept as the peer received it, which referInDialog compares with the URI the client
            // passed to refer.
            referTo.append(SipMessage::header(in.message, "refer-to"));
            t->respond(202);
            // Both NOTIFYs go out at once, first 100 Trying with active, then 200 OK with
            // terminated;reason=noresource, and the client's notifyReceived slot sees them in that
            // order.
            sendNotify("refer", "active;expires=60", "SIP/2.0 100 Trying\r\n");
            sendNotify("refer", "terminated;reason=noresource", "SIP/2.0 200 OK\r\n");
            return true;
        }
        t->respond(405);
        return true;
    }

    // A NOTIFY in the peer's dialog; the answer code is kept.
    SipTransaction* sendNotify(const QByteArray& event, const QByteArray& state, const QByteArray& body)
    {
        // Returns the client transaction, or null when there is no dialog or the stack made none;
        // tests treat a non-null result as proof the NOTIFY went out.
        if (!dialog)
            return nullptr;
        SipMessagePtr n = dialog->createRequest("NOTIFY");
        SipMessage::addHeader(n.get(), "Event", event);
        SipMessage::addHeader(n.get(), "Subscription-State", state);
        if (!body.isEmpty())
            SipMessage::setBody(n.get(), event == "refer" ? "message/sipfrag" : "application/pidf+xml", body);
        SipTransaction* t = m_stack.createClientTransaction(std::move(n), dialog->requestDestination());
        if (t)
            QObject::connect(t, &SipTransaction::responseReceived, [this](int code) {
                // Provisional answers are ignored, so notifyAnswer only ever holds a final code.
                if (code < 200)
                    return;
                notifyAnswer = code;
                // Held mode only: the final answer to the first NOTIFY releases the 200 to the
                // SUBSCRIBE. If that transaction object is gone, the QPointer is null and nothing
                // is sent.
                if (m_heldAnswer && m_heldTsx) {
                    m_heldTsx->respond(std::move(m_heldAnswer));
                    lateAnswerSent = true;
                }
            });
        return t;
    }

private:
    SipStack& m_stack;
    SipDigestServer m_digest;
    // Guarded pointer to the SUBSCRIBE transaction whose 200 is being held; QPointer becomes null
    // if the transaction object is deleted.
    QPointer<SipTransaction> m_heldTsx;
    // The held 200 itself, filled only between the SUBSCRIBE and the final answer to the first
    // NOTIFY.
    SipMessagePtr m_heldAnswer;
};

} // namespace

// Qt Test driver: each private slot is one test, and a slot ending in _data supplies the rows of
// the test with the same name without that suffix.
class TestSipClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void digestAnswers_data();
    void digestAnswers();
    void digestNonceOnce();
    void digestChallengeRounds_data();
    void digestChallengeRounds();
    void registerRechallenged_data();
    void registerRechallenged();
    void subscribeRechallenged();
    void inviteRechallenged();
    void refreshDelay_data();
    void refreshDelay();
    void hugeGrantedExpiry();
    void subscriptionState_data();
    void subscriptionState();
    void registerChallengeRefreshUnregister();
    void registerRefused_data();
    void registerRefused();
    void presenceSubscription();
    void subscriptionRefused();
    void withdrawalWithoutFinalNotify();
    void subscribeWithDigest_data();
    void subscribeWithDigest();
    void notifyOfOtherEvent();
    void notifyBeforeAnswer_data();
    void notifyBeforeAnswer();
    void referInDialog();
};

void TestSipClients::initTestCase()
{
    // Both types pass through QVariant: State in stateChanged spies and as a _data column,
    // SipRegResult in finished spies. Registering them lets the spies store them and value<T>()
    // read them back.
    qRegisterMetaType<SipSubscriptionClient::State>();
    qRegisterMetaType<SipRegResult>();
}

void TestSipClients::digestAnswers_data()
{
    // Each row pairs the client's credential realm and password with whether the server offers
    // qop; answered is what authorize should return, and verdict is what the server's verify then
    // says. '*' matches the server realm sbc, while elsewhere matches nothing, so no answer is
    // added and the server sees none (401).
    QTest::addColumn<QByteArray>("credRealm");
    QTest::addColumn<QByteArray>("credPassword");
    QTest::addColumn<bool>("offerQop");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("verdict");
    QTest::newRow("any realm, no qop") << QByteArray("*") << QByteArray("secret") << false << true << 200;
    QTest::newRow("any realm, qop auth") << QByteArray("*") << QByteArray("secret") << true << true << 200;
    QTest::newRow("named realm") << QByteArray("sbc") << QByteArray("secret") << true << true << 200;
    QTest::newRow("wrong password") << QByteArray("*") << QByteArray("nope") << false << true << 403;
    QTest::newRow("other realm only") << QByteArray("elsewhere") << QByteArray("secret") << false << false << 401;
}

void TestSipClients::digestAnswers()
{
    QFETCH(QByteArray, credRealm);
    QFETCH(QByteArray, credPassword);
    QFETCH(bool, offerQop);
    QFETCH(bool, answered);
    QFETCH(int, verdict);
    // A REGISTER built by the client layer; the challenge below is a 401 response to it.
    SipMessagePtr req = SipClientRequest::create("REGISTER", "sip:127.0.0.1:5062", "<sip:alice@127.0.0.1:5062>",
                                                 "<sip:alice@127.0.0.1:5062>", origin());
    QVERIFY(req);
    SipDigestServer server("sbc");
    SipMessagePtr challenge = SipResponse::create(req.get(), 401);
    QVERIFY(server.addChallenge(challenge.get(), offerQop));
    SipDigestClient client;
    // One credential triple: realm, user and password.
    client.setCredentials({{credRealm, "alice", credPassword}});
    QCOMPARE(client.authorize(req.get(), challenge.get()), answered);
    // What is sent, parsed back as the server sees it.
    SipMessagePtr wire = SipMessage::parse(SipMessage::toBytes(req.get()));
    QVERIFY(wire);
    // The server's lookup always holds secret for alice, so the row's password decides the
    // outcome: secret gives 200, nope gives 403.
    const int got = server.verify(wire.get(), [](const QByteArray&, const QByteArray& user, SipDigestCredential& c) {
        c.password = "secret";
        return user == "alice";
    });
    QCOMPARE(got, verdict);
    // Only a challenge that offered qop should draw qop=auth in the answer.
    if (offerQop && answered)
        QVERIFY(SipMessage::toBytes(req.get()).contains("qop=auth"));
}

void TestSipClients::digestNonceOnce()
{
    // Proxy path: a 407 whose challenge is moved to Proxy-Authenticate must be answered in
    // Proxy-Authorization. A repeated nonce must be refused, and a stale one answered again.
    SipMessagePtr req = SipClientRequest::create("SUBSCRIBE", "sip:bob@127.0.0.1:5062", "<sip:a@127.0.0.1>",
                                                 "<sip:bob@127.0.0.1:5062>", origin());
    SipDigestServer server("sbc");
    SipMessagePtr challenge = SipResponse::create(req.get(), 407);
    QVERIFY(server.addChallenge(challenge.get()));
    // A proxy challenge comes back as Proxy-Authenticate.
    std::swap(challenge->www_authenticates, challenge->proxy_authenticates);
    SipDigestClient client;
    client.setCredentials({{"*", "alice", "secret"}});
    QVERIFY(client.authorize(req.get(), challenge.get()));
    // One Proxy-Authorization and no Authorization: the client answers in the header family the
    // challenge came in.
    QCOMPARE(osip_list_size(&req->proxy_authorizations), 1);
    QCOMPARE(osip_list_size(&req->authorizations), 0);
    // The same nonce again means the password was refused.
    QVERIFY(!client.authorize(req.get(), challenge.get()));
    // A stale nonce is answered again.
    auto* ch = static_cast<osip_www_authenticate_t*>(osip_list_get(&challenge->proxy_authenticates, 0));
    osip_www_authenticate_set_stale(ch, osip_strdup("true"));
    // Answered again while the count stays 1, so the new answer takes the place of the old one
    // rather than adding a second header.
    QVERIFY(client.authorize(req.get(), challenge.get()));
    QCOMPARE(osip_list_size(&req->proxy_authorizations), 1);
}

void TestSipClients::digestChallengeRounds_data()
{
    // Each letter is one challenge to the request the client sent last:
    // n a new nonce, s a new nonce marked stale, r the nonce before again,
    // o a new nonce of another realm; | starts a new exchange (reset).
    QTest::addColumn<QByteArray>("challenges");
    QTest::addColumn<QByteArray>("answered");   // 1 answered, 0 final
    QTest::newRow("first challenge") << QByteArray("n") << QByteArray("1");
    QTest::newRow("refused with a new nonce") << QByteArray("nn") << QByteArray("10");
    QTest::newRow("refused with the same nonce") << QByteArray("nr") << QByteArray("10");
    // 'ns': a stale challenge after an answer is taken as an expired nonce, not a refusal, so it
    // is answered once; 'nss' shows that a second stale challenge is final.
    QTest::newRow("stale once") << QByteArray("ns") << QByteArray("11");
    QTest::newRow("stale twice") << QByteArray("nss") << QByteArray("110");
    QTest::newRow("stale then refused") << QByteArray("nsn") << QByteArray("110");
    // Answers for two realms are allowed in one exchange; one more challenge after that gets 0.
    QTest::newRow("proxy realm then registrar realm") << QByteArray("no") << QByteArray("11");
    QTest::newRow("a third realm is one answer too many") << QByteArray("non") << QByteArray("110");
    // reset forgets the refused exchange, so 'nn|n' gives 1, 0, then 1.
    QTest::newRow("a new exchange answers again") << QByteArray("nn|n") << QByteArray("101");
}

void TestSipClients::digestChallengeRounds()
{
    QFETCH(QByteArray, challenges);
    QFETCH(QByteArray, answered);
    SipMessagePtr req = SipClientRequest::create("REGISTER", "sip:127.0.0.1:5062", "<sip:alice@127.0.0.1:5062>",
                                                 "<sip:alice@127.0.0.1:5062>", origin());
    QVERIFY(req);
    SipDigestServer home("home");
    SipDigestServer other("other");
    SipDigestClient client;
    client.setCredentials({{"*", "alice", "secret"}});
    SipMessagePtr last;
    QByteArray got;
    // Every challenge is a 401 to the same request, so answers accumulate on it as they would
    // across resends.
    for (const char c : challenges) {
        if (c == '|') {
            client.reset();
            continue;
        }
        SipMessagePtr challenge;
        // 'r' replays the previous challenge exactly, with the same nonce; as the first letter it
        // has nothing to replay and makes a new one.
        if (c == 'r' && last) {
            challenge = SipMessage::clone(last.get());
        } else {
            challenge = SipResponse::create(req.get(), 401);
            // 'o' draws its challenge from realm other and every other letter from home, so the
            // client's '*' credential fits both.
            QVERIFY((c == 'o' ? other : home).addChallenge(challenge.get()));
            if (c == 's') {
                auto* ch = static_cast<osip_www_authenticate_t*>(osip_list_get(&challenge->www_authenticates, 0));
                osip_www_authenticate_set_stale(ch, osip_strdup("true"));
            }
        }
        // Authorization count before the call, to prove a refused challenge adds nothing.
        const int before = osip_list_size(&req->authorizations);
        const bool ok = client.authorize(req.get(), challenge.get());
        got += ok ? '1' : '0';
        // A final challenge leaves the request as it was.
        if (!ok)
            QCOMPARE(osip_list_size(&req->authorizations), before);
        last = std::move(challenge);
    }
    QCOMPARE(got, answered);
    // However the rounds went, the client never holds more answers than its limit.
    QVERIFY(client.answers() <= SipDigestClient::kMaxAnswers);
}

void TestSipClients::registerRechallenged_data()
{
    // Credential counts per REGISTER: 0 for the first, unauthenticated one, then 1 for each answer
    // to a challenge. With new nonces the second 401 is final; with stale nonces one more answered
    // REGISTER goes out before a stale 401 becomes final.
    QTest::addColumn<bool>("stale");
    QTest::addColumn<QList<int>>("credentials");   // per REGISTER sent
    QTest::newRow("new nonce with every refusal") << false << QList<int>{0, 1};
    QTest::newRow("stale nonce with every refusal") << true << QList<int>{0, 1, 1};
}

// A registrar that challenges every answer gets a bounded number of
// REGISTERs and the client reports the refusal.
void TestSipClients::registerRechallenged()
{
    QFETCH(bool, stale);
    QFETCH(QList<int>, credentials);
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.rechallenge = true;
    peer.staleRechallenge = stale;
    SipRegClient reg(&wire.a);
    // The number after the Contact is the Expires asked in every REGISTER, as
    // registerChallengeRefreshUnregister's 3600 shows at the peer.
    QVERIFY(reg.init("sip:127.0.0.1:5062", "<sip:alice@127.0.0.1:5062>", "<sip:alice@127.0.0.1:5062>",
                     "<sip:alice@127.0.0.1:5061>", 60, origin()));
    reg.setCredentials({{"*", "alice", "secret"}});
    QSignalSpy done(&reg, &SipRegClient::finished);
    QVERIFY(reg.registerNow(true));
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 5000);
    // The final result is an answer, the last 401, not a timeout, and it carries no granted
    // interval.
    const SipRegResult r = done.at(0).at(0).value<SipRegResult>();
    QVERIFY(r.answered);
    QCOMPARE(r.code, 401);
    QCOMPARE(r.interval, 0);
    // -1 means no refresh timer runs after the refusal.
    QCOMPARE(reg.refreshIntervalMs(), -1);
    // Nothing more is sent until the owner tries again.
    QTest::qWait(300);
    QCOMPARE(done.count(), 1);
    // Matches the row exactly, so the client sent no more REGISTERs than the bound.
    QCOMPARE(peer.credentialCounts, credentials);
    // Every REGISTER reached the registrar, since rechallenge records each one's Expires too.
    QCOMPARE(peer.registerExpires.size(), credentials.size());
    QVERIFY(!reg.isBusy());
    // Trying again is a new exchange, as bounded as the first.
    QVERIFY(reg.registerNow(true));
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 5000);
    QTest::qWait(300);
    QCOMPARE(done.count(), 2);
    // The second round repeats the same pattern, so the bound applies per exchange, not per client
    // lifetime.
    QCOMPARE(peer.credentialCounts, credentials + credentials);
}

void TestSipClients::subscribeRechallenged()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.rechallenge = true;
    SipSubscriptionClient sub(&wire.a, "presence");
    QVERIFY(sub.initOutOfDialog("<sip:alice@127.0.0.1:5062>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                "<sip:alice@127.0.0.1:5061>", origin()));
    sub.setCredentials({{"*", "alice", "secret"}});
    // A rechallenging notifier ends the subscription after one answered SUBSCRIBE: credential
    // counts 0 then 1, and state Terminated with the 401.
    QVERIFY(sub.subscribe(60));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Terminated, 5000);
    QCOMPARE(sub.lastCode(), 401);
    QTest::qWait(300);
    QCOMPARE(peer.credentialCounts, (QList<int>{0, 1}));
}

void TestSipClients::inviteRechallenged()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.rechallenge = true;
    // The draft dialog carries From, To, request URI and the local socket for the INVITE;
    // createUac builds the session on it.
    auto* draft = new SipDialog(&wire.a);
    SipPacketInfo info;
    info.sock = 3;
    info.localAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    info.localPort = 5061;
    QVERIFY(draft->initAsUacDraft("<sip:alice@127.0.0.1:5061>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                  info));
    SipInviteSession inv(&wire.a);
    inv.setCredentials({{"*", "alice", "secret"}});
    // A single PCMA audio stream is enough for the INVITE's offer.
    SdpMessagePtr offer = SipSdp::parse("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                        "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    QVERIFY(offer);
    QVERIFY(inv.createUac(draft, offer.get()));
    QVERIFY(inv.sendInvite(inv.createInvite()));
    // The same bound holds for INVITE: one answered try, then the session ends with the 401.
    QTRY_COMPARE_WITH_TIMEOUT(inv.state(), SipInviteSession::Disconnected, 5000);
    QCOMPARE(inv.lastStatusCode(), 401);
    QTest::qWait(300);
    QCOMPARE(peer.credentialCounts, (QList<int>{0, 1}));
}

void TestSipClients::refreshDelay_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<int>("delayMs");
    // The cap on any refresh timer in milliseconds; each long row expects exactly this value.
    const int longest = int(SipClientRequest::kMaxRefreshDelayMs);
    // 3 s less the margin leaves nothing useful, so the delay is floored at 1000 ms.
    QTest::newRow("short: at least 1 s") << qint64(3) << 1000;
    // Between floor and cap: 3600 s is expected to give 3595 s, the expiry less the margin.
    QTest::newRow("margin before the end") << qint64(3600) << 3595 * 1000;
    QTest::newRow("a day and the margin") << qint64(86405) << longest;
    // 2147489 s times 1000 is 2147489000, just past the int maximum of 2147483647, so the
    // computation must not overflow before it caps.
    QTest::newRow("int ms overflow threshold") << qint64(2147489) << longest;
    QTest::newRow("largest Expires") << qint64(2147483647) << longest;
    // 2^32 seconds does not fit in 32 bits at all; the qint64 input must still cap.
    QTest::newRow("beyond int") << qint64(1) * 4294967296LL << longest;
}

void TestSipClients::refreshDelay()
{
    QFETCH(qint64, seconds);
    QFETCH(int, delayMs);
    QCOMPARE(SipClientRequest::refreshDelayMs(seconds, SipRegClient::kRefreshMarginS), delayMs);
}

// The largest expiry a peer may grant sets a positive refresh timer.
void TestSipClients::hugeGrantedExpiry()
{
    // INT_MAX seconds as the granted Expires; multiplied by 1000 it could not be held in an int
    // millisecond timer.
    const int huge = 2147483647;
    const int longest = int(SipClientRequest::kMaxRefreshDelayMs);
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.grantedExpires = huge;
    SipRegClient reg(&wire.a);
    QVERIFY(reg.init("sip:127.0.0.1:5062", "<sip:alice@127.0.0.1:5062>", "<sip:alice@127.0.0.1:5062>",
                     "<sip:alice@127.0.0.1:5061>", 3600, origin()));
    reg.setCredentials({{"*", "alice", "secret"}});
    QSignalSpy done(&reg, &SipRegClient::finished);
    QVERIFY(reg.registerNow(true));
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 5000);
    const SipRegResult r = done.at(0).at(0).value<SipRegResult>();
    QCOMPARE(r.code, 200);
    // The granted value is reported unchanged; only the timer is capped.
    QCOMPARE(r.expiration, huge);
    QCOMPARE(reg.refreshIntervalMs(), longest);

    peer.firstState = "active;expires=2147483647";
    SipSubscriptionClient sub(&wire.a, "presence");
    QVERIFY(sub.initOutOfDialog("<sip:sbc@127.0.0.1:5061>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                "<sip:sbc@127.0.0.1:5061>", origin()));
    // The peer grants what is asked.
    QVERIFY(sub.subscribe(huge));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Active, 5000);
    // The subscription keeps INT_MAX as its expiry while its refresh timer takes the cap.
    QCOMPARE(sub.expires(), huge);
    QCOMPARE(sub.refreshIntervalMs(), longest);
}

void TestSipClients::subscriptionState_data()
{
    // Each row gives a Subscription-State value and the parts expected back: the lower-cased
    // state, expires or -1 when absent or not a number, and the reason parameter.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<int>("expires");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("active") << QByteArray("active;expires=600") << QByteArray("active") << 600 << QByteArray();
    QTest::newRow("spaces, case") << QByteArray(" Active ; Expires = 30") << QByteArray("active") << 30 << QByteArray();
    QTest::newRow("pending") << QByteArray("pending") << QByteArray("pending") << -1 << QByteArray();
    QTest::newRow("terminated") << QByteArray("terminated;reason=noresource") << QByteArray("terminated") << -1
                                << QByteArray("noresource");
    QTest::newRow("bad expires") << QByteArray("active;expires=x") << QByteArray("active") << -1 << QByteArray();
}

void TestSipClients::subscriptionState()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, state);
    QFETCH(int, expires);
    QFETCH(QByteArray, reason);
    QByteArray s, r;
    // Starts at 0, so a -1 in a row proves the parser wrote it.
    int e = 0;
    // Even an unreadable expires still parses; only the expires part is dropped.
    QVERIFY(SipSubscriptionClient::parseSubscriptionState(value, s, e, r));
    QCOMPARE(s, state);
    QCOMPARE(e, expires);
    QCOMPARE(r, reason);
}

void TestSipClients::registerChallengeRefreshUnregister()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.grantedExpires = 6;   // refreshed 1 s after the answer
    SipRegClient reg(&wire.a);
    // Name-addr forms with a display name must work as well as bare URIs.
    QVERIFY(reg.init("sip:127.0.0.1:5062", "alice <sip:alice@127.0.0.1:5062>", "alice <sip:alice@127.0.0.1:5062>",
                     "alice <sip:alice@127.0.0.1:5061>", 3600, origin()));
    reg.setCredentials({{"*", "alice", "secret"}});
    QSignalSpy done(&reg, &SipRegClient::finished);
    QVERIFY(reg.registerNow(true));
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 5000);
    // The first finished comes after the challenge round: the 200 grants 6 s and interval matches
    // expiration.
    SipRegResult r = done.at(0).at(0).value<SipRegResult>();
    QVERIFY(r.answered);
    QCOMPARE(r.code, 200);
    QCOMPARE(r.expiration, 6);
    QCOMPARE(r.interval, 6);
    // Two REGISTERs with 3600, the one that drew the 401 and the answer to it; the client asks its
    // own expiry, not the 6 s granted.
    QCOMPARE(peer.registerExpires, (QList<int>{3600, 3600}));
    // The refresh goes by itself before the expiry, with the asked expiry.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 10000);
    QCOMPARE(done.at(1).at(0).value<SipRegResult>().code, 200);
    // Two verified REGISTERs in all: the first registration and the automatic refresh.
    QCOMPARE(peer.authorizedRegisters, 2);
    // Unregister asks Expires 0, the peer grants 0, and the result carries neither expiration nor
    // refresh interval.
    QVERIFY(reg.unregister());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 3, 5000);
    r = done.at(2).at(0).value<SipRegResult>();
    QCOMPARE(r.code, 200);
    QCOMPARE(r.expiration, 0);
    QCOMPARE(r.interval, 0);
    QCOMPARE(peer.registerExpires.last(), 0);
}

void TestSipClients::registerRefused_data()
{
    // A 403 final from the registrar and a verify failure from the wrong password both reach the
    // owner as 403.
    QTest::addColumn<int>("final");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("code");
    QTest::newRow("registrar forbids") << 403 << QByteArray("secret") << 403;
    QTest::newRow("wrong password") << 200 << QByteArray("other") << 403;
}

void TestSipClients::registerRefused()
{
    QFETCH(int, final);
    QFETCH(QByteArray, password);
    QFETCH(int, code);
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.registerFinal = final;
    peer.password = password;
    SipRegClient reg(&wire.a);
    QVERIFY(reg.init("sip:127.0.0.1:5062", "<sip:alice@127.0.0.1:5062>", "<sip:alice@127.0.0.1:5062>",
                     "<sip:alice@127.0.0.1:5061>", 60, origin()));
    reg.setCredentials({{"*", "alice", "secret"}});
    QSignalSpy done(&reg, &SipRegClient::finished);
    QVERIFY(reg.registerNow(true));
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 5000);
    const SipRegResult r = done.at(0).at(0).value<SipRegResult>();
    // After a refusal there is no expiration and no interval, so no refresh is scheduled.
    QCOMPARE(r.code, code);
    QCOMPARE(r.interval, 0);
    QCOMPARE(r.expiration, 0);
    // No refresh follows a refusal.
    QTest::qWait(300);
    QCOMPARE(done.count(), 1);
}

void TestSipClients::presenceSubscription()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    SipSubscriptionClient sub(&wire.a, "presence");
    QVERIFY(sub.initOutOfDialog("<sip:sbc@127.0.0.1:5061>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                "<sip:sbc@127.0.0.1:5061>", origin()));
    // Accept of the SUBSCRIBE; the peer does not read it and always sends pidf bodies.
    sub.setAccept("application/pidf+xml");
    QSignalSpy states(&sub, &SipSubscriptionClient::stateChanged);
    QList<QByteArray> bodies;
    connect(&sub, &SipSubscriptionClient::notifyReceived, this,
            [&bodies](const osip_message_t* n, int*) { bodies.append(SipMessage::body(n)); });
    QVERIFY(sub.subscribe(120));
    // Sent is set synchronously by subscribe, before any answer arrives.
    QCOMPARE(sub.state(), SipSubscriptionClient::Sent);
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Active, 5000);
    // The slot saw exactly the body of the one NOTIFY.
    QCOMPARE(bodies, (QList<QByteArray>{"<presence/>"}));
    // The client's answer to that NOTIFY reaches the peer separately from the state change, so it
    // is waited for on its own.
    QTRY_COMPARE_WITH_TIMEOUT(peer.notifyAnswer, 200, 5000);
    QVERIFY(sub.dialog());
    QCOMPARE(peer.subscribeExpires, (QList<int>{120}));

    // Expires 0 in the existing dialog reaches onDialogRequest, which answers 200 and sends a
    // bodiless terminated NOTIFY.
    QVERIFY(sub.subscribe(0));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Terminated, 5000);
    // That NOTIFY had no reason parameter, and the reported reason is the state itself.
    QCOMPARE(sub.terminationReason(), QByteArray("terminated"));
    QCOMPARE(peer.subscribeExpires, (QList<int>{120, 0}));
    // The client gives up its dialog on termination.
    QVERIFY(!sub.dialog());
    QList<SipSubscriptionClient::State> seen;
    for (const auto& s : states)
        seen.append(s.at(0).value<SipSubscriptionClient::State>());
    // Every state change exactly once and in order: the 200 gives Accepted, the NOTIFY gives
    // Active.
    QCOMPARE(seen, (QList<SipSubscriptionClient::State>{SipSubscriptionClient::Sent, SipSubscriptionClient::Accepted,
                                                         SipSubscriptionClient::Active,
                                                         SipSubscriptionClient::Terminated}));
    // A NOTIFY of the ended subscription finds no dialog any more.
    peer.notifyAnswer = 0;
    QVERIFY(peer.sendNotify("presence", "active;expires=60", "<presence/>"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.notifyAnswer, 481, 5000);
}

void TestSipClients::subscriptionRefused()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.subscribeFinal = 404;
    SipSubscriptionClient sub(&wire.a, "presence");
    QVERIFY(sub.initOutOfDialog("<sip:sbc@127.0.0.1:5061>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                "<sip:sbc@127.0.0.1:5061>", origin()));
    // -1 asks for no particular expiry; the SUBSCRIBE then carries the client's default, which the
    // peer records.
    QVERIFY(sub.subscribe(-1));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Terminated, 5000);
    QCOMPARE(sub.lastCode(), 404);
    QCOMPARE(peer.subscribeExpires, (QList<int>{SipSubscriptionClient::kDefaultExpires}));
}

void TestSipClients::withdrawalWithoutFinalNotify()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.finalNotify = false;
    auto* sub = new SipSubscriptionClient(&wire.a, "presence");
    QVERIFY(sub->initOutOfDialog("<sip:sbc@127.0.0.1:5061>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                 "<sip:sbc@127.0.0.1:5061>", origin()));
    // The client is deleted inside its own slot, so only a QPointer can tell the test it is gone.
    QPointer<SipSubscriptionClient> guard(sub);
    QByteArray reason;
    // The owner lets go of the subscription as soon as it ends.
    connect(sub, &SipSubscriptionClient::stateChanged, this, [sub, &reason](SipSubscriptionClient::State s) {
        if (s == SipSubscriptionClient::Terminated) {
            reason = sub->terminationReason();
            // Deleting it from inside its own stateChanged means the client must touch nothing of
            // itself after emitting Terminated.
            delete sub;
        }
    });
    QVERIFY(sub->subscribe(60));
    QTRY_COMPARE_WITH_TIMEOUT(sub->state(), SipSubscriptionClient::Active, 5000);
    QVERIFY(sub->subscribe(0));
    // With no terminating NOTIFY, the client waits kFinalNotifyWaitMs and then ends by itself with
    // reason timeout.
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), SipSubscriptionClient::kFinalNotifyWaitMs + 5000);
    QCOMPARE(reason, QByteArray("timeout"));
    QCOMPARE(peer.subscribeExpires, (QList<int>{60, 0}));
}

void TestSipClients::subscribeWithDigest_data()
{
    // Both rows send exactly two SUBSCRIBEs, the challenged one and the answer. The right password
    // then runs the notifier script to Active; a wrong one makes verify answer 403 and the
    // subscription ends.
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("subscribes");
    QTest::addColumn<SipSubscriptionClient::State>("state");
    QTest::newRow("right password") << QByteArray("secret") << 2 << SipSubscriptionClient::Active;
    QTest::newRow("wrong password") << QByteArray("other") << 2 << SipSubscriptionClient::Terminated;
}

void TestSipClients::subscribeWithDigest()
{
    QFETCH(QByteArray, password);
    QFETCH(int, subscribes);
    QFETCH(SipSubscriptionClient::State, state);
    StackPair wire;
    ScriptedPeer peer(wire.b);
    peer.challengeSubscribe = true;
    peer.password = password;
    SipSubscriptionClient sub(&wire.a, "presence");
    QVERIFY(sub.initOutOfDialog("<sip:alice@127.0.0.1:5062>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                "<sip:alice@127.0.0.1:5061>", origin()));
    sub.setCredentials({{"*", "alice", "secret"}});
    QVERIFY(sub.subscribe(60));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), state, 5000);
    QCOMPARE(peer.subscribeCSeqs.size(), subscribes);
    // The answering SUBSCRIBE is a new request, with CSeq one above the challenged one.
    QCOMPARE(peer.subscribeCSeqs.last(), peer.subscribeCSeqs.first() + 1);
    if (state == SipSubscriptionClient::Terminated)
        QCOMPARE(sub.lastCode(), 403);
}

void TestSipClients::notifyOfOtherEvent()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    SipSubscriptionClient sub(&wire.a, "presence");
    QVERIFY(sub.initOutOfDialog("<sip:sbc@127.0.0.1:5061>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                "<sip:sbc@127.0.0.1:5061>", origin()));
    int notifies = 0;
    // The int* lets the slot choose the NOTIFY's answer code; this slot always chooses 200.
    connect(&sub, &SipSubscriptionClient::notifyReceived, this, [&notifies](const osip_message_t*, int* code) {
        ++notifies;
        *code = 200;
    });
    QVERIFY(sub.subscribe(60));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Active, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(peer.notifyAnswer, 200, 5000);
    peer.notifyAnswer = 0;
    // A NOTIFY of event dialog in the presence subscription's dialog is refused with 489 and never
    // reaches notifyReceived.
    QVERIFY(peer.sendNotify("dialog", "active;expires=60", QByteArray()));
    QTRY_COMPARE_WITH_TIMEOUT(peer.notifyAnswer, 489, 5000);
    QCOMPARE(notifies, 1);
    // The notifier ends it.
    peer.notifyAnswer = 0;
    // A terminated NOTIFY with a reason ends the subscription with that reason and is still
    // answered 200.
    QVERIFY(peer.sendNotify("presence", "terminated;reason=deactivated", QByteArray()));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Terminated, 5000);
    QCOMPARE(sub.terminationReason(), QByteArray("deactivated"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.notifyAnswer, 200, 5000);
}

void TestSipClients::notifyBeforeAnswer_data()
{
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<int>("notifyAnswer");
    QTest::addColumn<SipSubscriptionClient::State>("state");
    // The NOTIFY makes the dialog and the late 200 joins it.
    QTest::newRow("same event") << QByteArray("presence") << 200 << SipSubscriptionClient::Active;
    // Not this subscription's: no dialog for it, the 200 makes the dialog.
    QTest::newRow("other event") << QByteArray("dialog") << 481 << SipSubscriptionClient::Accepted;
}

void TestSipClients::notifyBeforeAnswer()
{
    QFETCH(QByteArray, event);
    QFETCH(int, notifyAnswer);
    QFETCH(SipSubscriptionClient::State, state);
    StackPair wire;
    ScriptedPeer peer(wire.b);
    // Held mode: the peer's 200 waits until the first NOTIFY, of this event, has its answer.
    peer.notifyFirst = event;
    SipSubscriptionClient sub(&wire.a, "presence");
    QVERIFY(sub.initOutOfDialog("<sip:sbc@127.0.0.1:5061>", "<sip:bob@127.0.0.1:5062>", "sip:bob@127.0.0.1:5062",
                                "<sip:sbc@127.0.0.1:5061>", origin()));
    QList<QByteArray> bodies;
    connect(&sub, &SipSubscriptionClient::notifyReceived, this,
            [&bodies](const osip_message_t* n, int*) { bodies.append(SipMessage::body(n)); });
    QVERIFY(sub.subscribe(120));
    QTRY_COMPARE_WITH_TIMEOUT(peer.notifyAnswer, notifyAnswer, 5000);
    // A dialog exists before the 200 only when the early NOTIFY was accepted.
    SipDialog* early = notifyAnswer == 200 ? sub.dialog() : nullptr;
    if (notifyAnswer == 200) {
        QCOMPARE(sub.state(), SipSubscriptionClient::Active);
        QCOMPARE(bodies, (QList<QByteArray>{"<presence/>"}));
        QVERIFY(early);
        // The dialog made from the NOTIFY takes its remote tag and target from it: peer-tag and
        // the peer's Contact URI.
        QCOMPARE(early->remoteTag(), QByteArray("peer-tag"));
        QCOMPARE(early->remoteTarget(), QByteArray("sip:peer@127.0.0.1:5062"));
    } else {
        QVERIFY(bodies.isEmpty());
    }
    // Both must hold: the held 200 went out and the client has taken it as its last code.
    QTRY_VERIFY_WITH_TIMEOUT(peer.lateAnswerSent && sub.lastCode() == 200, 5000);
    // For the other event this is Accepted: the 200 has come but no presence NOTIFY yet.
    QCOMPARE(sub.state(), state);
    QVERIFY(sub.dialog());
    // The late 200 must join the dialog the NOTIFY made, not replace it.
    if (early)
        QCOMPARE(sub.dialog(), early);
    QCOMPARE(sub.dialog()->remoteTag(), QByteArray("peer-tag"));

    // The one dialog carries the rest of the subscription.
    peer.notifyAnswer = 0;
    QVERIFY(peer.sendNotify("presence", "active;expires=60", "<presence/>"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.notifyAnswer, 200, 5000);
    QCOMPARE(sub.state(), SipSubscriptionClient::Active);
    QVERIFY(sub.subscribe(0));
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), SipSubscriptionClient::Terminated, 5000);
    QCOMPARE(sub.terminationReason(), QByteArray("terminated"));
    QCOMPARE(peer.subscribeExpires, (QList<int>{120, 0}));
}

void TestSipClients::referInDialog()
{
    StackPair wire;
    ScriptedPeer peer(wire.b);
    // A call's dialog on both sides.
    SipMessagePtr invite = SipClientRequest::create("INVITE", "sip:bob@127.0.0.1:5062", "<sip:a@127.0.0.1:5061>",
                                                    "<sip:bob@127.0.0.1:5062>", origin(), "call-1@h", 1,
                                                    "<sip:a@127.0.0.1:5061>");
    // Call-ID, CSeq 1 and Contact are given so both sides can build the same dialog from this
    // INVITE.
    QVERIFY(invite);
    // As if the INVITE had come from the client side at 5061.
    SipPacketInfo fromA;
    fromA.sock = 3;
    fromA.source = QHostAddress(QStringLiteral("127.0.0.1"));
    fromA.sourcePort = 5061;
    peer.dialog = std::make_unique<SipDialog>(&wire.b);
    // The peer's side of the call as UAS with peer-tag; adding the peer as a usage brings the
    // REFER to onDialogRequest.
    QVERIFY(peer.dialog->initAsUas(invite.get(), fromA, "peer-tag"));
    peer.dialog->setLocalContact("<sip:bob@127.0.0.1:5062>");
    peer.dialog->addUsage(&peer);
    // A 200 with the same tag and the peer's Contact lets the client side build the matching UAC
    // dialog.
    SipMessagePtr ok = SipResponse::create(invite.get(), 200, "peer-tag");
    osip_message_set_contact(ok.get(), "<sip:bob@127.0.0.1:5062>");
    SipDialog call(&wire.a);
    SipPacketInfo toB;
    toB.sock = 3;
    toB.source = QHostAddress(QStringLiteral("127.0.0.1"));
    toB.sourcePort = 5062;
    QVERIFY(call.initAsUac(invite.get(), ok.get(), toB));
    call.setLocalContact("<sip:a@127.0.0.1:5061>");

    SipSubscriptionClient refer(&wire.a, "refer");
    QVERIFY(refer.initInDialog(&call));
    QVERIFY(!refer.subscribe(60));   // a REFER subscription is made by REFER only
    QList<QByteArray> frags;
    connect(&refer, &SipSubscriptionClient::notifyReceived, this,
            [&frags](const osip_message_t* n, int*) { frags.append(SipMessage::body(n)); });
    // Extra headers go into the REFER as given, and Refer-To is the URI passed.
    QVERIFY(refer.refer("<sip:carol@127.0.0.1:5063>", {{"Referred-By", "<sip:a@127.0.0.1:5061>"}}));
    QTRY_COMPARE_WITH_TIMEOUT(refer.state(), SipSubscriptionClient::Terminated, 5000);
    QCOMPARE(peer.referTo, (QList<QByteArray>{"<sip:carol@127.0.0.1:5063>"}));
    // Both sipfrag bodies, in the order the peer sent them.
    QCOMPARE(frags, (QList<QByteArray>{"SIP/2.0 100 Trying\r\n", "SIP/2.0 200 OK\r\n"}));
    QCOMPARE(refer.terminationReason(), QByteArray("noresource"));
    // The call's dialog stays.
    QVERIFY(call.isValid());
    // A BYE the peer would send, turned to bytes and parsed back, still finds the call dialog on
    // the client's stack, so ending the REFER subscription did not take the dialog with it.
    QCOMPARE(wire.a.findDialog(SipMessage::parse(SipMessage::toBytes(peer.dialog->createRequest("BYE").get())).get()),
             &call);
}

QTEST_MAIN(TestSipClients)
#include "tst_sipclients.moc"
