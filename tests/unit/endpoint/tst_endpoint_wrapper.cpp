// The endpoint on a loopback socket with a scripted engine: transports,
// OPTIONS, admission of REGISTER and INVITE, the digest exchange, the
// refusals, retransmissions and bad input.
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/sipstack/sipmessage.h"

#include "endpointrig.h"

#include <QMap>
#include <algorithm>
#include <QtTest>

#include <memory>

namespace {

QByteArray reasonOf(const QByteArray& datagram)
{
    const int end = datagram.indexOf("\r\n");
    const QByteArray line = datagram.left(end);
    const int sp = line.indexOf(' ', line.indexOf(' ') + 1);
    return sp < 0 ? QByteArray() : line.mid(sp + 1);
}

QByteArray headerOf(const QByteArray& datagram, const char* name)
{
    SipMessagePtr m = SipMessage::parse(datagram);
    return SipMessage::header(m.get(), name);
}

// The parameters of a WWW-Authenticate header as name=value (unquoted).
QMap<QByteArray, QByteArray> challengeParams(const QByteArray& datagram)
{
    QMap<QByteArray, QByteArray> params;
    SipMessagePtr m = SipMessage::parse(datagram);
    osip_www_authenticate_t* wa = nullptr;
    if (!m || osip_message_get_www_authenticate(m.get(), 0, &wa) < 0 || !wa)
        return params;
    const auto put = [&](const char* name, const char* value) {
        if (value)
            params.insert(name, SipDigestServer::unquote(value));
    };
    put("scheme", wa->auth_type);
    put("realm", wa->realm);
    put("nonce", wa->nonce);
    put("opaque", wa->opaque);
    put("algorithm", wa->algorithm);
    put("qop", wa->qop_options);
    put("stale", wa->stale);
    put("domain", wa->domain);
    return params;
}

// The first answer with that status code, empty when there is none.
QByteArray firstWithCode(const SipPhone& phone, int code, int from = 0)
{
    const QList<int> codes = phone.codes();
    for (int i = from; i < codes.size(); ++i) {
        if (codes.at(i) == code)
            return phone.answers().at(i);
    }
    return QByteArray();
}

QByteArray contactOf(const QByteArray& datagram)
{
    SipMessagePtr m = SipMessage::parse(datagram);
    osip_contact_t* c = nullptr;
    if (!m || osip_message_get_contact(m.get(), 0, &c) < 0 || !c)
        return QByteArray();
    char* text = nullptr;
    osip_contact_to_str(c, &text);
    const QByteArray out(text ? text : "");
    osip_free(text);
    return out;
}

} // namespace

// The endpoint rig with the steps the tests here share.
struct Rig : EndpointRig {
    void send(const QByteArray& text) { phone.send(text, port); }
    // A first REGISTER: true when its 100 and challenge came back.
    bool challenge(const QByteArray& user, const QByteArray& cid, const QByteArray& branch)
    {
        const int before = phone.count();
        send(phone.registerRequest(user, cid, 1, branch, port));
        return phone.waitFor(before + 2) && phone.codes().mid(before) == QList<int>({100, 401});
    }
    // Registers `user` from `phone` under `cid`, its challenge answered
    // (CSeq 1, then 2): true when answered 200.
    bool registerAs(SipPhone& from, const QByteArray& user, const QByteArray& password, const QByteArray& cid)
    {
        const int before = from.count();
        from.send(from.registerRequest(user, cid, 1, cid + "a", port, 300), port);
        if (!waitFinal(from, before))
            return false;
        if (from.codes().last() == 200)
            return true;
        const QByteArray auth = SipPhone::authorization(from.at(from.count() - 1).get(), user, password, "REGISTER",
                                                        SipPhone::serverUri(port));
        const int next = from.count();
        from.send(from.registerRequest(user, cid, 2, cid + "b", port, 300, auth), port);
        return waitFinal(from, next) && from.codes().last() == 200;
    }
    // Waits for an answer above 199 after the first `from` answers.
    static bool waitFinal(SipPhone& from, int before)
    {
        return QTest::qWaitFor(
            [&] {
                from.settle(0);
                const QList<int> codes = from.codes().mid(before);
                return std::any_of(codes.begin(), codes.end(), [](int c) { return c >= 200; });
            },
            5000);
    }
    // Sends `text` from `from`; when the final answer is a 401, repeats it
    // (CSeq one higher) with `password` answering the challenge.
    bool sendAnswering(SipPhone& from, QByteArray text, const QByteArray& user, const QByteArray& password)
    {
        const int before = from.count();
        from.send(text, port);
        if (!waitFinal(from, before))
            return false;
        if (from.codes().last() != 401 || password.isEmpty())
            return true;
        const QByteArray auth = SipPhone::authorization(from.at(from.count() - 1).get(), user, password,
                                                        text.left(text.indexOf(' ')), SipPhone::serverUri(port));
        SipMessagePtr m = SipMessage::parse(text);
        const QByteArray cseq = QByteArray::number(QByteArray(m->cseq->number).toInt() + 1);
        text.replace("CSeq: " + QByteArray(m->cseq->number) + ' ', "CSeq: " + cseq + ' ');
        text.replace("branch=z9hG4bK", "branch=z9hG4bKr");
        text.replace("Content-Length:", auth + "Content-Length:");
        const int next = from.count();
        from.send(text, port);
        return waitFinal(from, next);
    }
    // The admitted registrations (not the requests waiting for credentials).
    int bindings() const
    {
        int n = 0;
        for (CPJSIP_REG_Session* ssn : ep->regSessions())
            n += ssn->get_AStatus() == pjASuserDefined ? 1 : 0;
        return n;
    }
    CPJSIP_REG_Session* only() const
    {
        return ep->regSessions().isEmpty() ? nullptr : ep->regSessions().constBegin().value();
    }
};

class TstEndpointWrapper : public QObject
{
    Q_OBJECT
private slots:
    void attachBeforeAllocate();
    void attachTransports();
    void optionsAnswer();
    void unhandledRequests_data();
    void unhandledRequests();
    void registerWithDigest_data();
    void registerWithDigest();
    void wrongPasswordEndsSession();
    void missingCredentialsRechallenged();
    void nonceOfAnotherSession();
    void retransmissionsAnsweredAgain();
    void refusals_data();
    void refusals();
    void engineRefusal_data();
    void engineRefusal();
    void staticAdmissionAndRefresh();
    void registrationChanges_data();
    void registrationChanges();
    void registrationExpires();
    void inviteChallenge();
    void unknownAccountAnsweredAsWrongPassword_data();
    void unknownAccountAnsweredAsWrongPassword();
    void wildcardRemovesEveryBinding_data();
    void wildcardRemovesEveryBinding();
    void queryListsBindings_data();
    void queryListsBindings();
    void registerForAnotherAccount_data();
    void registerForAnotherAccount();
    void removalByExpiry_data();
    void removalByExpiry();
    void unregisterRemovesTheAddress();
    void admittedAfterAuthentication_data();
    void admittedAfterAuthentication();
    void badInput_data();
    void badInput();
    void sessionKeysKeepPeerTexts();
};

void TstEndpointWrapper::attachBeforeAllocate()
{
    PJIOQUEUE::cpjsiptransportmanager manager;
    CPJSIP_EP_Wrapper ep(&manager, 0, nullptr);
    QSignalSpy log(&ep, &CPJSIP_EP_Wrapper::doLogMSG);
    QVERIFY(!ep.AttachServerTransport(7, QStringLiteral("UDP"), false, QStringLiteral("127.0.0.1"), 5999, QStringLiteral("x")));
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toInt(), 0);
    QCOMPARE(log.at(0).at(1).toString(),
             QStringLiteral("[SIP EP]: FAIL attach transport [7 127.0.0.1:5999]: UDP -> no allocated resouces found"));
    QVERIFY(ep.IsShutDown());
    bool active = true;
    QString status, statistic;
    ep.get_endp_status(active, status, statistic);
    QVERIFY(!active);
    QCOMPARE(status, QStringLiteral("EMPTY"));
}

void TstEndpointWrapper::attachTransports()
{
    PJIOQUEUE::cpjsiptransportmanager manager;
    {
        CPJSIP_EP_Wrapper ep(&manager, 0, nullptr);
        QSignalSpy log(&ep, &CPJSIP_EP_Wrapper::doLogMSG);
        QVERIFY(ep.AllocateResources());
        QCOMPARE(sipEpWrapper, &ep);
        QCOMPARE(ep.portHolder().size(), 500);

        QVERIFY(!ep.AttachServerTransport(1, QStringLiteral("TCP"), false, QStringLiteral("127.0.0.1"), 5999, QStringLiteral("t")));
        QCOMPARE(log.last().at(1).toString(), QStringLiteral("[SIP EP]: FAIL init endpt transport [127.0.0.1:5999]: unsupported type"));
        QVERIFY(ep.localContact().isEmpty());

        // An address this host does not have cannot be bound.
        QVERIFY(!ep.AttachServerTransport(2, QStringLiteral("UDP"), false, QStringLiteral("192.0.2.1"), 5999, QStringLiteral("x")));
        QVERIFY(log.last().at(1).toString().startsWith(QStringLiteral("[SIP EP]: FAIL init endpt transport [192.0.2.1:5999]: ")));
        QVERIFY(ep.transports().isEmpty());

        quint16 port = 0;
        bool attached = false;
        for (int attempt = 0; !attached && attempt < 5; ++attempt) {
            port = freeUdpPort();
            attached = ep.AttachServerTransport(4, QStringLiteral("udp"), false, QStringLiteral("127.0.0.1"), port, QStringLiteral("main"));
        }
        QVERIFY(attached);
        QCOMPARE(ep.transports().value(QStringLiteral("UDP|127.0.0.1|%1").arg(port)), QStringLiteral("main[4]"));
        QCOMPARE(ep.localContact(), QStringLiteral("<sip:127.0.0.1:%1>").arg(port).toLatin1());

        // The second transport keeps the first one's contact.
        quint16 second = 0;
        attached = false;
        for (int attempt = 0; !attached && attempt < 5; ++attempt) {
            second = freeUdpPort();
            attached = ep.AttachServerTransport(5, QString(), false, QStringLiteral("127.0.0.1"), second, QStringLiteral("aux"));
        }
        QVERIFY(attached);
        QCOMPARE(ep.transports().size(), 2);
        QCOMPARE(ep.transports().value(QStringLiteral("UDP|127.0.0.1|%1").arg(second)), QStringLiteral("aux[5]"));
        QCOMPARE(ep.localContact(), QStringLiteral("<sip:127.0.0.1:%1>").arg(port).toLatin1());
    }
    QCOMPARE(sipEpWrapper, nullptr);
    QVERIFY(GlobalWrapperList.isEmpty());
    manager.clear();
}

void TstEndpointWrapper::optionsAnswer()
{
    Rig rig;
    QVERIFY(rig.ok);
    rig.send(rig.phone.request("OPTIONS", "alice", "opt-1", 1, "o1", rig.port));
    QVERIFY(rig.phone.waitFor(1));
    const QByteArray a = rig.phone.answers().at(0);
    QCOMPARE(rig.phone.codes(), QList<int>{200});
    QCOMPARE(headerOf(a, "User-Agent"), QByteArray("NOLT TAVR version 3.0"));
    QCOMPARE(headerOf(a, "WG67-Version"), QByteArray("radio.01; phone.01"));
    for (const char* line : {"Allow: INVITE, ACK, BYE, CANCEL, INFO, SUBSCRIBE, NOTIFY, REFER, REGISTER, OPTIONS",
                             "Accept: application/sdp, application/pidf+xml, application/xpidf+xml, message/sipfrag;version=2.0",
                             "Allow-Events: presence, refer"})
        QVERIFY2(a.contains(QByteArray("\r\n") + line + "\r\n"), line);
    // No extension is built, so none is offered.
    QVERIFY(!a.contains("\r\nSupported:"));
    QCOMPARE(rig.ep->regSessionCount(), 0);
    QCOMPARE(rig.engine.newRequests, 0);
}

void TstEndpointWrapper::unhandledRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("header");
    // A 405 names what is taken outside a dialog, never the refused method.
    const QByteArray allow = "Allow: INVITE, ACK, CANCEL, SUBSCRIBE, REGISTER, OPTIONS";
    const QByteArray events = "Allow-Events: presence, refer";
    QTest::newRow("MESSAGE") << QByteArray("MESSAGE") << QByteArray() << 405 << allow;
    QTest::newRow("PUBLISH") << QByteArray("PUBLISH") << QByteArray("Event: presence\r\n") << 405 << allow;
    QTest::newRow("UPDATE") << QByteArray("UPDATE") << QByteArray() << 405 << allow;
    QTest::newRow("INFO outside a dialog") << QByteArray("INFO") << QByteArray() << 481 << QByteArray();
    QTest::newRow("BYE outside a dialog") << QByteArray("BYE") << QByteArray() << 481 << QByteArray();
    QTest::newRow("unknown method") << QByteArray("FROBNICATE") << QByteArray() << 501 << QByteArray();
    QTest::newRow("SUBSCRIBE other event") << QByteArray("SUBSCRIBE") << QByteArray("Event: dialog\r\n") << 489
                                           << events;
    QTest::newRow("SUBSCRIBE without Event") << QByteArray("SUBSCRIBE") << QByteArray() << 489 << events;
}

void TstEndpointWrapper::unhandledRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, extra);
    QFETCH(int, code);
    QFETCH(QByteArray, header);
    Rig rig;
    QVERIFY(rig.ok);
    rig.send(rig.phone.request(method, "alice", "u-1", 1, "u1", rig.port, -1, extra));
    QVERIFY(rig.phone.waitFor(1));
    rig.phone.settle(100);
    // Answered once, statelessly, and no admission starts.
    QCOMPARE(rig.phone.codes(), QList<int>{code});
    const QByteArray a = rig.phone.answers().at(0);
    QCOMPARE(SipMessage::cseqMethod(rig.phone.at(0).get()), method);
    if (!header.isEmpty())
        QVERIFY2(a.contains("\r\n" + header + "\r\n"), a.constData());
    QVERIFY(!a.contains("\r\nAllow:") || code == 405);
    for (const QByteArray& allowed : headerOf(a, "Allow").split(','))
        QVERIFY2(allowed.trimmed() != method, a.constData());
    QCOMPARE(rig.engine.newRequests, 0);
}

void TstEndpointWrapper::registerWithDigest_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("granted");
    QTest::newRow("plain password") << QByteArray("alice") << QByteArray("secret") << 120;
    QTest::newRow("password hash") << QByteArray("bob") << QByteArray("b0bpass") << 90;
}

void TstEndpointWrapper::registerWithDigest()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(int, granted);
    Rig rig;
    QVERIFY(rig.ok);
    rig.send(rig.phone.registerRequest(user, "reg-1", 1, "r1", rig.port, 300));
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.phone.codes(), (QList<int>{100, 401}));
    SipMessagePtr challenge = rig.phone.at(1);
    osip_www_authenticate_t* wa = nullptr;
    QVERIFY(osip_message_get_www_authenticate(challenge.get(), 0, &wa) >= 0 && wa);
    QCOMPARE(SipDigestServer::unquote(wa->realm), QByteArray("sbc.test"));
    QCOMPARE(headerOf(rig.phone.answers().at(1), "User-Agent"), QByteArray("NOLT TAVR version 3.0"));

    CPJSIP_REG_Session* ssn = rig.only();
    QVERIFY(ssn);
    QCOMPARE(ssn->get_AStatus(), pjASwaitAuthUser);
    QCOMPARE(ssn->transportName(), QStringLiteral("main[3]"));
    QCOMPARE(ssn->transport_id(), 3);
    QCOMPARE(ssn->get_cid(), QStringLiteral("reg-1"));

    const QByteArray auth = SipPhone::authorization(challenge.get(), user, password, "REGISTER",
                                                    "sip:127.0.0.1:" + QByteArray::number(rig.port));
    rig.send(rig.phone.registerRequest(user, "reg-1", 2, "r2", rig.port, 300, auth));
    QVERIFY(rig.phone.waitFor(3));
    QCOMPARE(rig.phone.codes().at(2), 200);
    const QByteArray ok = rig.phone.answers().at(2);
    QCOMPARE(headerOf(ok, "Expires"), QByteArray::number(granted));
    QVERIFY2(contactOf(ok).contains("expires=" + QByteArray::number(granted)), contactOf(ok).constData());
    QVERIFY(contactOf(ok).contains("sip:" + user + "@127.0.0.1:" + QByteArray::number(rig.phone.port())));
    QCOMPARE(ssn->get_AStatus(), pjASuserDefined);
    QCOMPARE(rig.ep->regSessionCount(), 1);
    QCOMPARE(rig.engine.newRequests, 1);
    QCOMPARE(rig.engine.deletions, 0);
}

void TstEndpointWrapper::wrongPasswordEndsSession()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.challenge("alice", "wp-1", "w1"));
    const QByteArray auth = SipPhone::authorization(rig.phone.at(1).get(), "alice", "wrong", "REGISTER", rig.phone.serverUri(rig.port));
    rig.send(rig.phone.registerRequest("alice", "wp-1", 2, "w2", rig.port, 300, auth));
    QVERIFY(rig.phone.waitFor(3));
    QCOMPARE(rig.phone.codes().at(2), 403);
    QCOMPARE(rig.ep->regSessionCount(), 0);
    QCOMPARE(rig.engine.deleted, QStringList{QStringLiteral("alice|3|2|authentication failed")});

    // The same Call-ID starts over.
    rig.send(rig.phone.registerRequest("alice", "wp-1", 3, "w3", rig.port));
    QVERIFY(rig.phone.waitFor(5));
    QCOMPARE(rig.phone.codes().mid(3), (QList<int>{100, 401}));
    QCOMPARE(rig.engine.newRequests, 2);
}

void TstEndpointWrapper::missingCredentialsRechallenged()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.challenge("alice", "mc-1", "m1"));
    // A new request without credentials for the realm.
    rig.send(rig.phone.registerRequest("alice", "mc-1", 2, "m2", rig.port));
    QVERIFY(rig.phone.waitFor(3));
    QCOMPARE(rig.phone.codes().at(2), 401);
    osip_www_authenticate_t* wa = nullptr;
    SipMessagePtr again = rig.phone.at(2);
    QVERIFY(osip_message_get_www_authenticate(again.get(), 0, &wa) >= 0 && wa);
    QCOMPARE(SipDigestServer::unquote(wa->realm), QByteArray("sbc.test"));
    QCOMPARE(rig.ep->regSessionCount(), 0);
    QCOMPARE(rig.engine.deleted, QStringList{QStringLiteral("alice|3|2|authentication failed")});
}

void TstEndpointWrapper::nonceOfAnotherSession()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.challenge("alice", "na-1", "n1"));
    QVERIFY(rig.challenge("alice", "na-2", "n2"));
    QCOMPARE(rig.ep->regSessionCount(), 2);
    // Answering session 2 with the challenge of session 1.
    const QByteArray auth = SipPhone::authorization(rig.phone.at(1).get(), "alice", "secret", "REGISTER", rig.phone.serverUri(rig.port));
    rig.send(rig.phone.registerRequest("alice", "na-2", 2, "n3", rig.port, 300, auth));
    QVERIFY(rig.phone.waitFor(5));
    QCOMPARE(rig.phone.codes().at(4), 403);
    QCOMPARE(rig.ep->regSessionCount(), 1);
}

void TstEndpointWrapper::retransmissionsAnsweredAgain()
{
    Rig rig;
    QVERIFY(rig.ok);
    const QByteArray first = rig.phone.registerRequest("alice", "rt-1", 1, "t1", rig.port);
    rig.send(first);
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.phone.codes(), (QList<int>{100, 401}));
    // The same request again: the same challenge, no new admission.
    rig.send(first);
    QVERIFY(rig.phone.waitFor(3));
    QCOMPARE(rig.phone.codes().at(2), 401);
    QCOMPARE(headerOf(rig.phone.answers().at(2), "WWW-Authenticate"), headerOf(rig.phone.answers().at(1), "WWW-Authenticate"));
    QCOMPARE(rig.engine.newRequests, 1);
    QCOMPARE(rig.only()->get_AStatus(), pjASwaitAuthUser);

    const QByteArray auth = SipPhone::authorization(rig.phone.at(1).get(), "alice", "secret", "REGISTER", rig.phone.serverUri(rig.port));
    const QByteArray second = rig.phone.registerRequest("alice", "rt-1", 2, "t2", rig.port, 300, auth);
    rig.send(second);
    QVERIFY(rig.phone.waitFor(4));
    rig.send(second);
    QVERIFY(rig.phone.waitFor(5));
    QCOMPARE(rig.phone.codes().mid(3), (QList<int>{200, 200}));
    QCOMPARE(rig.engine.renewals, 0);
    QCOMPARE(rig.only()->get_AStatus(), pjASuserDefined);
}

void TstEndpointWrapper::refusals_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("REGISTER db failure") << QByteArray("REGISTER") << QByteArray("dbfail") << 500 << QByteArray("Server Internal Error");
    QTest::newRow("REGISTER spam") << QByteArray("REGISTER") << QByteArray("spammer") << 403 << QByteArray("Spam host detected");
    QTest::newRow("REGISTER blocked") << QByteArray("REGISTER") << QByteArray("blocked") << 406 << QByteArray("User blocked");
    QTest::newRow("REGISTER limited") << QByteArray("REGISTER") << QByteArray("limited") << 403 << QByteArray("Call limit detected");
    QTest::newRow("REGISTER removed") << QByteArray("REGISTER") << QByteArray("removed") << 200 << QByteArray("OK");
    QTest::newRow("INVITE removed") << QByteArray("INVITE") << QByteArray("removed") << 406 << QByteArray("User is not acceptable now");
    QTest::newRow("INVITE blocked") << QByteArray("INVITE") << QByteArray("blocked") << 406 << QByteArray("User blocked");
}

void TstEndpointWrapper::refusals()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, user);
    QFETCH(int, code);
    QFETCH(QByteArray, reason);
    Rig rig;
    QVERIFY(rig.ok);
    const QByteArray request = rig.phone.request(method, user, "rf-1", 1, "f1", rig.port, 300);
    rig.send(request);
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.phone.codes(), (QList<int>{100, code}));
    const QByteArray answer = rig.phone.answers().at(1);
    QCOMPARE(reasonOf(answer), reason);
    if (method == "REGISTER" && user == "removed")
        QCOMPARE(headerOf(answer, "Expires"), QByteArray("0"));
    QCOMPARE(rig.ep->regSessionCount(), 0);
    QCOMPARE(rig.engine.deletions, 1);
    QCOMPARE(rig.engine.statusAfterAnswer.size(), 1);
    QVERIFY(rig.engine.statusAfterAnswer.at(0) > int(pjASuserDefined));
    // A retransmission gets the same answer without a new admission.
    rig.send(request);
    QVERIFY(rig.phone.waitFor(3));
    QCOMPARE(rig.phone.codes().at(2), code);
    QCOMPARE(reasonOf(rig.phone.answers().at(2)), reason);
    QCOMPARE(rig.engine.newRequests, 1);
}

void TstEndpointWrapper::engineRefusal_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("REGISTER") << QByteArray("REGISTER");
    QTest::newRow("INVITE") << QByteArray("INVITE");
}

void TstEndpointWrapper::engineRefusal()
{
    QFETCH(QByteArray, method);
    Rig rig;
    QVERIFY(rig.ok);
    const QByteArray request = rig.phone.request(method, "refused", "er-1", 1, "e1", rig.port, 300);
    rig.send(request);
    QVERIFY(rig.phone.waitFor(1));
    QCOMPARE(rig.phone.codes(), QList<int>{503});
    QCOMPARE(reasonOf(rig.phone.answers().at(0)), "SBC server can not process " + method + " request");
    QCOMPARE(headerOf(rig.phone.answers().at(0), "Retry-After"), QByteArray("5"));
    QCOMPARE(rig.ep->regSessionCount(), 0);
    rig.send(request);
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.phone.codes().at(1), 503);
    QCOMPARE(rig.engine.deletions, 0);
}

void TstEndpointWrapper::staticAdmissionAndRefresh()
{
    Rig rig;
    QVERIFY(rig.ok);
    rig.send(rig.phone.registerRequest("carol", "st-1", 1, "s1", rig.port, 3600));
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.phone.codes(), (QList<int>{100, 200}));
    QCOMPARE(headerOf(rig.phone.answers().at(1), "Expires"), QByteArray("60"));
    QVERIFY(contactOf(rig.phone.answers().at(1)).contains("expires=60"));
    QCOMPARE(rig.only()->get_AStatus(), pjASuserDefined);

    // A refresh is reported with its own expiry and answered with the granted one.
    rig.send(rig.phone.registerRequest("carol", "st-1", 2, "s2", rig.port, 30));
    QVERIFY(rig.phone.waitFor(3));
    QCOMPARE(rig.phone.codes().at(2), 200);
    QCOMPARE(headerOf(rig.phone.answers().at(2), "Expires"), QByteArray("60"));
    QCOMPARE(rig.engine.renewals, 1);
    QCOMPARE(rig.engine.renewExpires, QList<int>{30});
    QCOMPARE(rig.ep->regSessionCount(), 1);

    // "Expires: 0" ends the registration.
    rig.send(rig.phone.registerRequest("carol", "st-1", 3, "s3", rig.port, 0));
    QVERIFY(rig.phone.waitFor(4));
    QCOMPARE(rig.phone.codes().at(3), 200);
    QCOMPARE(reasonOf(rig.phone.answers().at(3)), QByteArray("OK"));
    QCOMPARE(headerOf(rig.phone.answers().at(3), "Expires"), QByteArray("0"));
    QCOMPARE(rig.ep->regSessionCount(), 0);
    QCOMPARE(rig.engine.deleted, QStringList{QStringLiteral("carol|0|2|registration removed")});
}

void TstEndpointWrapper::registrationChanges_data()
{
    // A registered account changes its registration. `fromElsewhere`: the
    // request comes from another socket than the registration, repeating its
    // Call-ID, From and Contact. `answerChallenge`: a 401 is answered with the
    // account's credentials. Expected: the status codes from the change on,
    // the expiries reported to the engine, the sessions left.
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("fromElsewhere");
    QTest::addColumn<bool>("answerChallenge");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QList<int>>("reported");
    QTest::addColumn<int>("sessions");
    const QByteArray contact = "Contact: <sip:alice@127.0.0.1:@PORT@>\r\n";
    QTest::newRow("refresh with Expires") << QByteArray("alice") << QByteArray(contact + "Expires: 30\r\n") << false
                                          << false << QList<int>{200} << QList<int>{30} << 1;
    QTest::newRow("refresh with the Contact's expiry")
        << QByteArray("alice") << QByteArray("Contact: <sip:alice@127.0.0.1:@PORT@>;expires=45\r\n") << false << false
        << QList<int>{200} << QList<int>{45} << 1;
    QTest::newRow("refresh without expiry") << QByteArray("alice") << contact << false << false << QList<int>{200}
                                            << QList<int>{3600} << 1;
    QTest::newRow("removal by the Contact's expiry beside Expires 3600")
        << QByteArray("alice") << QByteArray("Contact: <sip:alice@127.0.0.1:@PORT@>;expires=0\r\nExpires: 3600\r\n")
        << false << false << QList<int>{200} << QList<int>{0} << 0;
    QTest::newRow("refresh by the Contact's expiry beside Expires 0")
        << QByteArray("alice") << QByteArray("Contact: <sip:alice@127.0.0.1:@PORT@>;expires=60\r\nExpires: 0\r\n")
        << false << false << QList<int>{200} << QList<int>{60} << 1;
    QTest::newRow("removal") << QByteArray("alice") << QByteArray(contact + "Expires: 0\r\n") << false << false
                             << QList<int>{200} << QList<int>{0} << 0;
    QTest::newRow("wildcard removal") << QByteArray("alice") << QByteArray("Contact: *\r\nExpires: 0\r\n") << false
                                      << false << QList<int>{100, 200} << QList<int>{0} << 0;
    QTest::newRow("wildcard with an expiry") << QByteArray("alice") << QByteArray("Contact: *\r\nExpires: 60\r\n")
                                             << false << false << QList<int>{400} << QList<int>{} << 1;
    QTest::newRow("wildcard and a Contact") << QByteArray("alice")
                                            << QByteArray("Contact: *\r\n" + contact + "Expires: 0\r\n") << false
                                            << false << QList<int>{400} << QList<int>{} << 1;
    QTest::newRow("removal from elsewhere") << QByteArray("alice") << QByteArray(contact + "Expires: 0\r\n") << true
                                            << false << QList<int>{401} << QList<int>{} << 1;
    QTest::newRow("long refresh from elsewhere") << QByteArray("alice") << QByteArray(contact + "Expires: 86400\r\n")
                                                 << true << false << QList<int>{401} << QList<int>{} << 1;
    QTest::newRow("wildcard from elsewhere") << QByteArray("alice") << QByteArray("Contact: *\r\nExpires: 0\r\n")
                                             << true << false << QList<int>{100, 401} << QList<int>{} << 1;
    QTest::newRow("removal from elsewhere with credentials")
        << QByteArray("alice") << QByteArray(contact + "Expires: 0\r\n") << true << true << QList<int>{401, 200}
        << QList<int>{0} << 0;
    QTest::newRow("static account from elsewhere") << QByteArray("carol") << QByteArray(contact + "Expires: 30\r\n")
                                                   << true << false << QList<int>{200} << QList<int>{30} << 1;
}

void TstEndpointWrapper::registrationChanges()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, headers);
    QFETCH(bool, fromElsewhere);
    QFETCH(bool, answerChallenge);
    QFETCH(QList<int>, codes);
    QFETCH(QList<int>, reported);
    QFETCH(int, sessions);
    Rig rig;
    QVERIFY(rig.ok);
    const QByteArray cid = "chg-1";
    rig.send(rig.phone.registerRequest(user, cid, 1, "c1", rig.port, 300));
    QVERIFY(rig.phone.waitFor(2));
    if (rig.phone.codes().at(1) == 401) {
        const QByteArray auth = SipPhone::authorization(rig.phone.at(1).get(), user, "secret", "REGISTER",
                                                        rig.phone.serverUri(rig.port));
        rig.send(rig.phone.registerRequest(user, cid, 2, "c2", rig.port, 300, auth));
        QVERIFY(rig.phone.waitFor(3));
    }
    QCOMPARE(rig.phone.codes().last(), 200);
    QCOMPARE(rig.ep->regSessionCount(), 1);
    QCOMPARE(rig.engine.renewals, 0);

    // The change, written with the registration's Via, From and Contact.
    SipPhone other;
    SipPhone& sender = fromElsewhere ? other : rig.phone;
    headers.replace("@PORT@", QByteArray::number(rig.phone.port()));
    auto change = [&](int cseq, const QByteArray& more) {
        QByteArray text = rig.phone.request("REGISTER", user, cid, cseq, "c" + QByteArray::number(cseq), rig.port, -1,
                                            more);
        const int at = text.indexOf("Contact:");
        text.remove(at, text.indexOf("\r\n", at) + 2 - at);
        text.replace("Content-Length:", headers + "Content-Length:");
        sender.send(text, rig.port);
    };
    const int before = sender.count();
    change(10, QByteArray());
    QVERIFY(sender.waitFor(before + 1));
    if (answerChallenge && codes.size() > 1) {
        const QByteArray auth = SipPhone::authorization(sender.at(before).get(), user, "secret", "REGISTER",
                                                        rig.phone.serverUri(rig.port));
        change(11, auth);
        QVERIFY(sender.waitFor(before + 2));
    }
    sender.settle(100);
    QCOMPARE(sender.codes().mid(before), codes);
    if (codes.last() == 401) {
        SipMessagePtr challenge = sender.at(sender.count() - 1);
        osip_www_authenticate_t* wa = nullptr;
        QVERIFY(osip_message_get_www_authenticate(challenge.get(), 0, &wa) >= 0 && wa);
    }
    QCOMPARE(rig.engine.renewExpires, reported);
    int bindings = 0;
    for (CPJSIP_REG_Session* ssn : rig.ep->regSessions())
        bindings += ssn->get_AStatus() == pjASuserDefined ? 1 : 0;
    QCOMPARE(bindings, sessions);
    QCOMPARE(rig.engine.deleted.filter(QStringLiteral("registration removed")).size(), sessions == 0 ? 1 : 0);
}

void TstEndpointWrapper::registrationExpires()
{
    Rig rig;
    QVERIFY(rig.ok);
    rig.send(rig.phone.registerRequest("shortreg", "ex-1", 1, "x1", rig.port, 3600));
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.phone.codes(), (QList<int>{100, 200}));
    QCOMPARE(rig.ep->regSessionCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ep->regSessionCount(), 0, 5000);
    QCOMPARE(rig.engine.deleted, QStringList{QStringLiteral("shortreg|0|2|registration expired")});
}

void TstEndpointWrapper::inviteChallenge()
{
    Rig rig;
    QVERIFY(rig.ok);
    rig.send(rig.phone.request("INVITE", "alice", "inv-1", 1, "i1", rig.port));
    QVERIFY(rig.phone.waitFor(2));
    QCOMPARE(rig.phone.codes(), (QList<int>{100, 401}));
    QCOMPARE(rig.only()->authTypeReq(), artInvite);
    const QByteArray auth = SipPhone::authorization(rig.phone.at(1).get(), "alice", "secret", "INVITE", rig.phone.serverUri(rig.port));
    rig.send(rig.phone.request("INVITE", "alice", "inv-1", 2, "i2", rig.port, -1, auth));
    // Admitted: the call handling answers it (100, then its route), admission does not.
    QTRY_COMPARE(rig.only()->get_AStatus(), pjASuserDefined);
    rig.phone.settle(200);
    QCOMPARE(rig.phone.codes(), (QList<int>{100, 401, 100}));
}

void TstEndpointWrapper::unknownAccountAnsweredAsWrongPassword_data()
{
    // An account the database does not know, and a known one answered with
    // a wrong password, side by side: the challenge and the refusal must not
    // tell them apart. `staleFirst`: the first request already carries
    // credentials (of a nonce the server never gave).
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("staleFirst");
    QTest::newRow("REGISTER") << QByteArray("REGISTER") << false;
    QTest::newRow("INVITE") << QByteArray("INVITE") << false;
    QTest::newRow("REGISTER with credentials at once") << QByteArray("REGISTER") << true;
    QTest::newRow("INVITE with credentials at once") << QByteArray("INVITE") << true;
}

void TstEndpointWrapper::unknownAccountAnsweredAsWrongPassword()
{
    QFETCH(QByteArray, method);
    QFETCH(bool, staleFirst);
    Rig rig;
    QVERIFY(rig.ok);
    SipPhone known;
    SipPhone unknown;
    struct Exchange {
        QByteArray challenge;
        QByteArray refusal;
    };
    const auto exchange = [&](SipPhone& phone, const QByteArray& user) {
        const QByteArray cid = "ua-" + user;
        const QByteArray uri = SipPhone::serverUri(rig.port);
        QByteArray stale;
        if (staleFirst)
            stale = "Authorization: Digest username=\"" + user + "\", realm=\"sbc.test\", nonce=\"0123456789abcdef\", "
                    "uri=\"" + uri + "\", response=\"00112233445566778899aabbccddeeff\", algorithm=MD5\r\n";
        phone.send(phone.request(method, user, cid, 1, "a1" + user, rig.port, 300, stale), rig.port);
        Exchange out;
        if (!QTest::qWaitFor([&] { phone.settle(0); return !firstWithCode(phone, 401).isEmpty(); }, 5000))
            return out;
        out.challenge = firstWithCode(phone, 401);
        SipMessagePtr challenge = SipMessage::parse(out.challenge);
        const QByteArray auth = SipPhone::authorization(challenge.get(), user, "guess", method, uri);
        phone.send(phone.request(method, user, cid, 2, "a2" + user, rig.port, 300, auth), rig.port);
        if (QTest::qWaitFor([&] { phone.settle(0); return !firstWithCode(phone, 403).isEmpty(); }, 5000))
            out.refusal = firstWithCode(phone, 403);
        return out;
    };
    const Exchange k = exchange(known, "alice");
    const Exchange u = exchange(unknown, "unknown");
    QVERIFY2(!k.challenge.isEmpty() && !k.refusal.isEmpty(), qPrintable(known.answers().join("\n---\n")));
    QVERIFY2(!u.challenge.isEmpty() && !u.refusal.isEmpty(), qPrintable(unknown.answers().join("\n---\n")));
    // Nothing before the challenge but the 100, no 404 anywhere.
    QCOMPARE(known.codes().first(), 100);
    QCOMPARE(unknown.codes().first(), 100);
    QVERIFY(!unknown.codes().contains(404));

    QCOMPARE(statusLine(u.challenge), QByteArray("SIP/2.0 401 Unauthorized"));
    QCOMPARE(statusLine(u.challenge), statusLine(k.challenge));
    QCOMPARE(headerNames(u.challenge), headerNames(k.challenge));
    const QMap<QByteArray, QByteArray> kp = challengeParams(k.challenge);
    const QMap<QByteArray, QByteArray> up = challengeParams(u.challenge);
    QCOMPARE(up.keys(), kp.keys());
    QCOMPARE(up.value("scheme"), QByteArray("Digest"));
    QCOMPARE(up.value("realm"), QByteArray("sbc.test"));
    QCOMPARE(up.value("realm"), kp.value("realm"));
    QCOMPARE(up.value("algorithm"), kp.value("algorithm"));
    // Fresh values of the same form, not tied to an account.
    QCOMPARE(up.value("nonce").size(), kp.value("nonce").size());
    QCOMPARE(up.value("opaque").size(), kp.value("opaque").size());
    QVERIFY(up.value("nonce") != kp.value("nonce"));
    QVERIFY(up.value("opaque") != kp.value("opaque"));

    QCOMPARE(statusLine(u.refusal), QByteArray("SIP/2.0 403 Forbidden"));
    QCOMPARE(statusLine(u.refusal), statusLine(k.refusal));
    QCOMPARE(headerNames(u.refusal), headerNames(k.refusal));
    QCOMPARE(rig.ep->regSessionCount(), 0);
    // The log keeps telling the two apart.
    QVERIFY(rig.engine.log.filter(QStringLiteral("unknown account unknown - challenged")).size() == 1);
    QVERIFY(rig.engine.log.filter(QStringLiteral("unknown account unknown - answered 403")).size() == 1);
    QVERIFY(rig.engine.log.filter(QStringLiteral("unknown account alice")).isEmpty());
}

void TstEndpointWrapper::wildcardRemovesEveryBinding_data()
{
    // Account alice is registered under two Call-IDs ("wc-1" and "wc-2"),
    // from one socket or from two; bob once. Then "Contact: *" with
    // "Expires: 0" for `user` comes with `cid` and `cseq` from the first
    // socket or from a third one, its challenge answered when there is one.
    // Expected: the status codes of the removal, the registrations left.
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<bool>("twoSockets");
    QTest::addColumn<bool>("fromElsewhere");
    QTest::addColumn<QByteArray>("cid");
    QTest::addColumn<int>("cseq");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("left");
    const QByteArray alice = "alice";
    QTest::newRow("two Call-IDs, a third removes both") << alice << false << false << QByteArray("wc-3") << 1
                                                        << QList<int>{100, 200} << 1;
    QTest::newRow("from two addresses, one challenge from a third") << alice << true << true << QByteArray("wc-3") << 1
                                                                    << QList<int>{100, 401, 200} << 1;
    QTest::newRow("from two addresses, challenged from one of them") << alice << true << false << QByteArray("wc-3")
                                                                     << 1 << QList<int>{100, 401, 200} << 1;
    QTest::newRow("a binding's Call-ID with a higher CSeq") << alice << false << false << QByteArray("wc-1") << 3
                                                            << QList<int>{100, 200} << 1;
    QTest::newRow("a binding's Call-ID with the same CSeq: aborted") << alice << false << false << QByteArray("wc-1")
                                                                     << 2 << QList<int>{100, 400} << 3;
    // The other binding is from elsewhere: credentials first, then the
    // order of the requests.
    QTest::newRow("a binding's Call-ID with a lower CSeq: aborted") << alice << true << false << QByteArray("wc-1")
                                                                    << 1 << QList<int>{100, 401, 400} << 3;
    // Without a digest, as before.
    QTest::newRow("an account without a digest or registrations") << QByteArray("carol") << false << false
                                                                   << QByteArray("wc-3") << 1 << QList<int>{100, 200}
                                                                   << 3;
    // A stranger is answered alike whatever the account: challenged, and
    // refused without its password.
    QTest::newRow("registered account from a stranger") << alice << false << true << QByteArray("wc-3") << 1
                                                         << QList<int>{100, 401} << 3;
    QTest::newRow("account without registrations from a stranger") << QByteArray("full") << false << true
                                                                    << QByteArray("wc-3") << 1
                                                                    << QList<int>{100, 401} << 3;
    QTest::newRow("account without registrations from a registered socket")
        << QByteArray("full") << false << false << QByteArray("wc-3") << 1 << QList<int>{100, 401, 200} << 3;
    QTest::newRow("unknown account from a stranger") << QByteArray("unknown") << false << true << QByteArray("wc-3")
                                                     << 1 << QList<int>{100, 401} << 3;
    QTest::newRow("unknown account, a guessed password") << QByteArray("unknown") << false << false
                                                         << QByteArray("wc-3") << 1 << QList<int>{100, 401, 403} << 3;
}

void TstEndpointWrapper::wildcardRemovesEveryBinding()
{
    QFETCH(QByteArray, user);
    QFETCH(bool, twoSockets);
    QFETCH(bool, fromElsewhere);
    QFETCH(QByteArray, cid);
    QFETCH(int, cseq);
    QFETCH(QList<int>, codes);
    QFETCH(int, left);
    Rig rig;
    QVERIFY(rig.ok);
    SipPhone second;
    SipPhone third;
    // Registers with a challenge answered (CSeq 1, then 2).
    const auto registerAs = [&](SipPhone& phone, const QByteArray& user, const QByteArray& password,
                                const QByteArray& regCid) {
        const int before = phone.count();
        phone.send(phone.registerRequest(user, regCid, 1, regCid + "a", rig.port, 300), rig.port);
        if (!phone.waitFor(before + 2))
            return false;
        const QByteArray auth = SipPhone::authorization(phone.at(before + 1).get(), user, password, "REGISTER",
                                                        SipPhone::serverUri(rig.port));
        phone.send(phone.registerRequest(user, regCid, 2, regCid + "b", rig.port, 300, auth), rig.port);
        return phone.waitFor(before + 3) && phone.codes().at(before + 2) == 200;
    };
    QVERIFY(registerAs(rig.phone, "alice", "secret", "wc-1"));
    QVERIFY(registerAs(twoSockets ? second : rig.phone, "alice", "secret", "wc-2"));
    QVERIFY(registerAs(rig.phone, "bob", "b0bpass", "wc-b"));
    QCOMPARE(rig.ep->regSessionCount(), 3);
    const int admissions = rig.engine.admissions;
    // A stranger has no password; the account's phones have.
    const bool stranger = QByteArray(QTest::currentDataTag()).contains("stranger");

    SipPhone& sender = fromElsewhere ? third : rig.phone;
    const auto wildcard = [&](int n, const QByteArray& more) {
        QByteArray text = sender.registerRequest(user, cid, n, "wc" + QByteArray::number(n), rig.port, 0, more);
        const int at = text.indexOf("Contact:");
        text.replace(at, text.indexOf("\r\n", at) + 2 - at, "Contact: *\r\n");
        sender.send(text, rig.port);
    };
    const int before = sender.count();
    wildcard(cseq, QByteArray());
    QVERIFY(Rig::waitFinal(sender, before));
    if (sender.codes().last() == 401 && !stranger) {
        const QByteArray auth = SipPhone::authorization(sender.at(sender.count() - 1).get(), user, "secret",
                                                        "REGISTER", SipPhone::serverUri(rig.port));
        const int next = sender.count();
        wildcard(cseq + 1, auth);
        QVERIFY(Rig::waitFinal(sender, next));
    }
    sender.settle(100);
    QCOMPARE(sender.codes().mid(before), codes);
    const QByteArray last = sender.answers().last();
    if (codes.last() == 200) {
        QCOMPARE(statusLine(last), QByteArray("SIP/2.0 200 OK"));
        QCOMPARE(headerOf(last, "Expires"), QByteArray("0"));
        QCOMPARE(contactOf(last), QByteArray());
    }
    QList<CPJSIP_REG_Session*> bindings;
    for (CPJSIP_REG_Session* ssn : rig.ep->regSessions()) {
        if (ssn->get_AStatus() == pjASuserDefined)
            bindings.append(ssn);
    }
    QCOMPARE(bindings.size(), left);
    // The wildcard request never makes a registration of its own.
    QCOMPARE(rig.engine.admissions, admissions);
    const QStringList removed = rig.engine.deleted.filter(QStringLiteral("registration removed"));
    if (left == 1) {
        QCOMPARE(bindings.at(0)->userName(), QStringLiteral("bob"));
        QCOMPARE(rig.engine.renewExpires, (QList<int>{0, 0}));
        QCOMPARE(removed, (QStringList{QStringLiteral("alice|0|2|registration removed"),
                                       QStringLiteral("alice|0|2|registration removed")}));
    } else {
        QVERIFY(rig.engine.renewExpires.isEmpty());
        QVERIFY(removed.isEmpty());
    }
}

namespace {

// The Contact URIs of an answer with their "expires" parameters.
QList<QPair<QByteArray, int>> contactsOf(const QByteArray& datagram)
{
    QList<QPair<QByteArray, int>> out;
    SipMessagePtr m = SipMessage::parse(datagram);
    for (int i = 0; m && i < osip_list_size(&m->contacts); ++i) {
        auto* c = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, i));
        char* text = nullptr;
        if (!c || !c->url || osip_uri_to_str(c->url, &text) != 0)
            continue;
        osip_generic_param_t* e = nullptr;
        const int expires = osip_contact_param_get_byname(c, const_cast<char*>("expires"), &e) == 0 && e && e->gvalue
                                ? QByteArray(e->gvalue).toInt()
                                : -1;
        out.append({QByteArray(text), expires});
        osip_free(text);
    }
    return out;
}

// A REGISTER without Contact from `phone` (From and To `user`).
QByteArray queryRequest(const SipPhone& phone, const QByteArray& user, const QByteArray& cid, quint16 port)
{
    QByteArray text = phone.registerRequest(user, cid, 1, "q" + cid, port, -1);
    const int at = text.indexOf("Contact:");
    text.remove(at, text.indexOf("\r\n", at) + 2 - at);
    return text;
}

} // namespace

void TstEndpointWrapper::queryListsBindings_data()
{
    // `user` is registered `registrations` times (from two phones), then a
    // REGISTER without Contact asks, its challenge answered with `password`.
    // Expected: the answers to the query and how many Contacts its 200 lists.
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("registrations");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("listed");
    QTest::newRow("two bindings") << QByteArray("alice") << QByteArray("secret") << 2 << QList<int>{100, 401, 200} << 2;
    QTest::newRow("no binding") << QByteArray("alice") << QByteArray("secret") << 0 << QList<int>{100, 401, 200} << 0;
    QTest::newRow("wrong password") << QByteArray("alice") << QByteArray("guess") << 1 << QList<int>{100, 401, 403}
                                    << 0;
    QTest::newRow("no credentials") << QByteArray("alice") << QByteArray() << 1 << QList<int>{100, 401} << 0;
    QTest::newRow("account without a digest") << QByteArray("carol") << QByteArray() << 1 << QList<int>{100, 200} << 1;
    QTest::newRow("unknown account") << QByteArray("unknown") << QByteArray("guess") << 0 << QList<int>{100, 401, 403}
                                     << 0;
}

void TstEndpointWrapper::queryListsBindings()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(int, registrations);
    QFETCH(QList<int>, codes);
    QFETCH(int, listed);
    Rig rig;
    QVERIFY(rig.ok);
    SipPhone second;
    QList<QByteArray> bound;
    for (int i = 0; i < registrations; ++i) {
        SipPhone& from = i == 0 ? rig.phone : second;
        QVERIFY(rig.registerAs(from, user, "secret", "qb-" + QByteArray::number(i)));
        bound.append("sip:" + user + "@127.0.0.1:" + QByteArray::number(from.port()));
    }
    const int sessions = rig.ep->regSessionCount();
    const int admissions = rig.engine.admissions;
    const QStringList deleted = rig.engine.deleted;

    SipPhone asking;
    QVERIFY(rig.sendAnswering(asking, queryRequest(asking, user, "q-1", rig.port), user, password));
    asking.settle(100);
    QCOMPARE(asking.codes(), codes);
    if (codes.last() == 200) {
        const QList<QPair<QByteArray, int>> contacts = contactsOf(asking.answers().last());
        QCOMPARE(contacts.size(), listed);
        for (const auto& c : contacts) {
            QVERIFY2(bound.contains(c.first), c.first.constData());
            QVERIFY2(c.second > 0 && c.second <= 300, qPrintable(QString::number(c.second)));
        }
    }
    // Nothing is bound, changed or ended, and no session is left of the query.
    QCOMPARE(rig.bindings(), sessions);
    QCOMPARE(rig.engine.admissions, admissions);
    QVERIFY(rig.engine.renewExpires.isEmpty());
    for (CPJSIP_REG_Session* ssn : rig.ep->regSessions())
        QVERIFY(ssn->get_cid() != QStringLiteral("q-1") || ssn->get_AStatus() == pjASwaitAuthUser);
    for (const QString& line : rig.engine.deleted.mid(deleted.size()))
        QVERIFY2(!line.contains(QStringLiteral("registration removed")), qPrintable(line));
}

void TstEndpointWrapper::registerForAnotherAccount_data()
{
    // A REGISTER from `from` (whose credentials answer the challenge) with
    // To `to`. Expected: its answers and the registrations then held.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("sessions");
    QTest::newRow("another account") << QByteArray("alice") << QByteArray("bob") << QList<int>{100, 401, 403} << 0;
    QTest::newRow("an unknown address") << QByteArray("alice") << QByteArray("nobody") << QList<int>{100, 401, 403}
                                        << 0;
    QTest::newRow("its own address") << QByteArray("alice") << QByteArray("alice") << QList<int>{100, 401, 200} << 1;
    // Admitted without a digest, as before.
    QTest::newRow("account without a digest") << QByteArray("carol") << QByteArray("bob") << QList<int>{100, 200} << 1;
}

void TstEndpointWrapper::registerForAnotherAccount()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QList<int>, codes);
    QFETCH(int, sessions);
    Rig rig;
    QVERIFY(rig.ok);
    QByteArray text = rig.phone.registerRequest(from, "ao-1", 1, "ao1", rig.port, 300);
    text.replace("To: <sip:" + from + "@", "To: <sip:" + to + "@");
    QVERIFY(rig.sendAnswering(rig.phone, text, from, "secret"));
    rig.phone.settle(100);
    QCOMPARE(rig.phone.codes(), codes);
    QCOMPARE(rig.ep->regSessionCount(), sessions);
    QCOMPARE(rig.engine.admissions, from == "alice" && sessions ? 1 : 0);
    if (codes.last() == 403)
        QCOMPARE(rig.engine.log.filter(QStringLiteral("REGISTER for %1 with the credentials of alice - refused")
                                           .arg(QString::fromLatin1(to)))
                     .size(),
                 1);
}

void TstEndpointWrapper::removalByExpiry_data()
{
    // alice is registered from the phone (Call-ID "rb-1"). Then a REGISTER
    // from another socket, with a new Call-ID, names `contact` ("bound": the
    // phone's) with `headers`, its challenge answered with `password`.
    // Expected: its answers, the Contacts its 200 lists, the registrations left.
    QTest::addColumn<QByteArray>("contact");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("listed");
    QTest::addColumn<int>("left");
    QTest::newRow("the bound contact") << QByteArray("bound") << QByteArray("Expires: 0\r\n") << QByteArray("secret")
                                       << QList<int>{100, 401, 200} << 0 << 0;
    QTest::newRow("the bound contact, its own expiry 0")
        << QByteArray("bound;expires=0") << QByteArray("Expires: 3600\r\n") << QByteArray("secret")
        << QList<int>{100, 401, 200} << 0 << 0;
    // The binding is where its contact's host and port are, whatever the
    // user part (which some phones change at every start).
    QTest::newRow("the bound address, another user part")
        << QByteArray("bound-user") << QByteArray("Expires: 0\r\n") << QByteArray("secret")
        << QList<int>{100, 401, 200} << 0 << 0;
    QTest::newRow("another contact") << QByteArray("sip:alice@127.0.0.1:9") << QByteArray("Expires: 0\r\n")
                                     << QByteArray("secret") << QList<int>{100, 401, 200} << 1 << 1;
    QTest::newRow("without credentials") << QByteArray("bound") << QByteArray("Expires: 0\r\n") << QByteArray()
                                         << QList<int>{100, 401} << 0 << 1;
    QTest::newRow("wrong password") << QByteArray("bound") << QByteArray("Expires: 0\r\n") << QByteArray("guess")
                                    << QList<int>{100, 401, 403} << 0 << 1;
    // Asked for 3600 first; the request that answers the challenge asks 0.
    QTest::newRow("expiry 0 with the credentials") << QByteArray("bound") << QByteArray("Expires: 3600\r\n")
                                                   << QByteArray("secret") << QList<int>{100, 401, 200} << 0 << 0;
}

void TstEndpointWrapper::removalByExpiry()
{
    QFETCH(QByteArray, contact);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, password);
    QFETCH(QList<int>, codes);
    QFETCH(int, listed);
    QFETCH(int, left);
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.registerAs(rig.phone, "alice", "secret", "rb-1"));
    const QByteArray bound = "sip:alice@127.0.0.1:" + QByteArray::number(rig.phone.port());
    contact.replace("bound-user", "<sip:alice-0x55e1@127.0.0.1:" + QByteArray::number(rig.phone.port()) + ">");
    contact.replace("bound", "<" + bound + ">");
    if (!contact.startsWith('<'))
        contact = "<" + contact + ">";

    SipPhone other;
    QByteArray text = other.registerRequest("alice", "rb-2", 1, "rb", rig.port, -1);
    const int at = text.indexOf("Contact:");
    text.replace(at, text.indexOf("\r\n", at) + 2 - at, "Contact: " + contact + "\r\n" + headers);
    const bool zeroWithCredentials = QTest::currentDataTag() == QByteArray("expiry 0 with the credentials");
    if (zeroWithCredentials) {
        // The answer to the challenge carries the expiry 0.
        other.send(text, rig.port);
        QVERIFY(Rig::waitFinal(other, 0));
        text.replace("Expires: 3600", "Expires: 0");
        text.replace("CSeq: 1 ", "CSeq: 2 ");
        text.replace("branch=z9hG4bK", "branch=z9hG4bKz");
        text.replace("Content-Length:", SipPhone::authorization(other.at(1).get(), "alice", password, "REGISTER",
                                                                SipPhone::serverUri(rig.port))
                                            + "Content-Length:");
        other.send(text, rig.port);
        QVERIFY(Rig::waitFinal(other, 2));
    } else {
        QVERIFY(rig.sendAnswering(other, text, "alice", password));
    }
    other.settle(100);
    QCOMPARE(other.codes(), codes);
    if (codes.last() == 200) {
        const QByteArray ok = other.answers().last();
        QCOMPARE(headerOf(ok, "Expires"), QByteArray("0"));
        const QList<QPair<QByteArray, int>> contacts = contactsOf(ok);
        QCOMPARE(contacts.size(), listed);
        if (listed)
            QCOMPARE(contacts.at(0).first, bound);
    }
    QCOMPARE(rig.bindings(), left);
    // A removal never admits a registration of its own.
    QCOMPARE(rig.engine.admissions, 1);
    if (left == 0) {
        QCOMPARE(rig.engine.renewExpires, QList<int>{0});
        QVERIFY(rig.engine.deleted.contains(QStringLiteral("alice|0|2|registration removed")));
    } else {
        QVERIFY(rig.engine.renewExpires.isEmpty());
        bool kept = false;
        for (CPJSIP_REG_Session* ssn : rig.ep->regSessions())
            kept = kept || (ssn->get_cid() == QStringLiteral("rb-1") && ssn->get_AStatus() == pjASuserDefined);
        QVERIFY(kept);
    }
}

void TstEndpointWrapper::unregisterRemovesTheAddress()
{
    // alice is bound twice at the phone's address (two Call-IDs, as a phone
    // that restarted, with an engine that replaced nothing) and once at
    // another phone's. The phone's unregister on its last Call-ID removes
    // both bindings at its address; the 200 lists what remains.
    Rig rig;
    QVERIFY(rig.ok);
    SipPhone other;
    QVERIFY(rig.registerAs(rig.phone, "alice", "secret", "ua-1"));
    QVERIFY(rig.registerAs(rig.phone, "alice", "secret", "ua-2"));
    QVERIFY(rig.registerAs(other, "alice", "secret", "ua-3"));
    QCOMPARE(rig.bindings(), 3);
    const int before = rig.phone.count();
    rig.send(rig.phone.registerRequest("alice", "ua-2", 3, "ua2z", rig.port, 0));
    QVERIFY(Rig::waitFinal(rig.phone, before));
    rig.phone.settle(100);
    QCOMPARE(rig.phone.codes().mid(before), QList<int>{200});
    const QByteArray ok = rig.phone.answers().last();
    QCOMPARE(headerOf(ok, "Expires"), QByteArray("0"));
    const QList<QPair<QByteArray, int>> contacts = contactsOf(ok);
    QCOMPARE(contacts.size(), 1);
    QCOMPARE(contacts.at(0).first, "sip:alice@127.0.0.1:" + QByteArray::number(other.port()));
    QCOMPARE(rig.bindings(), 1);
    QCOMPARE(rig.engine.deleted.count(QStringLiteral("alice|0|2|registration removed")), 2);
    QCOMPARE(rig.engine.renewExpires, (QList<int>{0, 0}));
}

void TstEndpointWrapper::admittedAfterAuthentication_data()
{
    // The database is asked to admit an account (its limits, its row) only
    // once the account is authenticated: before, an account over its limit
    // is challenged like any other. Expected: answers, admissions asked.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<int>("admissions");
    QTest::newRow("REGISTER over its limit") << QByteArray("REGISTER") << QByteArray("full") << QByteArray("secret")
                                             << QList<int>{100, 401, 403} << QByteArray("Call limit detected") << 1;
    // The INVITE with credentials is told at once that it is dealt with.
    QTest::newRow("INVITE over its limit") << QByteArray("INVITE") << QByteArray("full") << QByteArray("secret")
                                           << QList<int>{100, 401, 100, 403} << QByteArray("Call limit detected")
                                           << 1;
    QTest::newRow("REGISTER over its limit, wrong password")
        << QByteArray("REGISTER") << QByteArray("full") << QByteArray("guess") << QList<int>{100, 401, 403}
        << QByteArray("Forbidden") << 0;
    QTest::newRow("REGISTER, its expiry asked after authentication")
        << QByteArray("REGISTER") << QByteArray("alice") << QByteArray("secret") << QList<int>{100, 401, 200}
        << QByteArray("OK") << 1;
}

void TstEndpointWrapper::admittedAfterAuthentication()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(QList<int>, codes);
    QFETCH(QByteArray, reason);
    QFETCH(int, admissions);
    Rig rig;
    QVERIFY(rig.ok);
    rig.send(rig.phone.request(method, user, "aa-1", 1, "aa1", rig.port, 300));
    QVERIFY(Rig::waitFinal(rig.phone, 0));
    QCOMPARE(rig.engine.admissions, 0);
    const QByteArray auth = SipPhone::authorization(rig.phone.at(1).get(), user, password, method,
                                                    SipPhone::serverUri(rig.port));
    rig.send(rig.phone.request(method, user, "aa-1", 2, "aa2", rig.port, 200, auth));
    QVERIFY(Rig::waitFinal(rig.phone, 2));
    rig.phone.settle(100);
    QCOMPARE(rig.phone.codes(), codes);
    QCOMPARE(reasonOf(rig.phone.answers().last()), reason);
    QCOMPARE(rig.engine.admissions, admissions);
    if (codes.last() == 200) {
        // Granted as the authenticated request asked (the account names 120).
        QCOMPARE(rig.engine.admissionExpires, QList<int>{200});
        QCOMPARE(rig.ep->regSessionCount(), 1);
    } else {
        QCOMPARE(rig.ep->regSessionCount(), 0);
    }
}

void TstEndpointWrapper::badInput_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QList<int>>("codes");
    QTest::newRow("basic scheme") << QByteArray("Authorization: Basic realm=\"sbc.test\", username=\"alice\"\r\n") << QList<int>{100, 401, 400};
    QTest::newRow("other realm") << QByteArray("Authorization: Digest username=\"alice\", realm=\"x\", nonce=\"n\", uri=\"sip:a\", response=\"00\"\r\n") << QList<int>{100, 401, 401};
    QTest::newRow("no nonce") << QByteArray("Authorization: Digest username=\"alice\", realm=\"sbc.test\", uri=\"sip:a\", response=\"00\"\r\n") << QList<int>{100, 401, 403};
    // Nothing usable for the realm: challenged again.
    QTest::newRow("garbage") << QByteArray("Authorization: ,,,,\"\r\n") << QList<int>{100, 401, 401};
}

void TstEndpointWrapper::badInput()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QList<int>, codes);
    Rig rig;
    QVERIFY(rig.ok);
    // Messages the stack cannot use are dropped.
    rig.send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKx\r\nCSeq: 1 REGISTER\r\n\r\n");
    rig.send(QByteArray(200, 'x'));
    QVERIFY(rig.challenge("alice", "bi-1", "b1"));
    rig.send(rig.phone.registerRequest("alice", "bi-1", 2, "b2", rig.port, 300, authorization));
    rig.phone.settle(300);
    QCOMPARE(rig.phone.codes(), codes);
    // Still serving.
    rig.send(rig.phone.request("OPTIONS", "alice", "bi-2", 1, "b3", rig.port));
    QVERIFY(rig.phone.waitFor(codes.size() + 1));
    QCOMPARE(rig.phone.codes().last(), 200);
}

void TstEndpointWrapper::sessionKeysKeepPeerTexts()
{
    QCOMPARE(CPJSIP_EP_Wrapper::regSessionKey(QStringLiteral("127.0.0.1"), 5062, QStringLiteral("alice"),
                                              QStringLiteral("c1")),
             QStringLiteral("127.0.0.1:5062|alice|c1"));
    // Placeholder-looking peer texts stay as they are: two hosts, two keys.
    QVERIFY(CPJSIP_EP_Wrapper::regSessionKey(QStringLiteral("h%2"), 5060, QStringLiteral("u"), QStringLiteral("c"))
            != CPJSIP_EP_Wrapper::regSessionKey(QStringLiteral("h5060"), 5060, QStringLiteral("u"), QStringLiteral("c")));
    QCOMPARE(CPJSIP_EP_Wrapper::regSessionKey(QStringLiteral("h%1"), 1, QStringLiteral("%3"), QStringLiteral("%4")),
             QStringLiteral("h%1:1|%3|%4"));
}

QTEST_GUILESS_MAIN(TstEndpointWrapper)
#include "tst_endpoint_wrapper.moc"
