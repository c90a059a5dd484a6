// The endpoint on a loopback socket with a scripted engine: transports,
// OPTIONS, admission of REGISTER and INVITE, the digest exchange, the
// refusals, retransmissions and bad input.
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/sipstack/sipmessage.h"

#include "endpointrig.h"

#include <QMap>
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
                                      << false << QList<int>{200} << QList<int>{0} << 0;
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
                                             << true << false << QList<int>{401} << QList<int>{} << 1;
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
    QCOMPARE(rig.ep->regSessionCount(), sessions);
    QCOMPARE(rig.engine.deletions, sessions == 0 ? 1 : 0);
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
                                                        << QList<int>{200} << 1;
    QTest::newRow("from two addresses, one challenge from a third") << alice << true << true << QByteArray("wc-3") << 1
                                                                    << QList<int>{401, 200} << 1;
    QTest::newRow("a binding's Call-ID with a higher CSeq") << alice << false << false << QByteArray("wc-1") << 3
                                                            << QList<int>{200} << 1;
    QTest::newRow("a binding's Call-ID with the same CSeq: aborted") << alice << false << false << QByteArray("wc-1")
                                                                     << 2 << QList<int>{400} << 3;
    // The other binding is from elsewhere: credentials first, then the
    // order of the requests.
    QTest::newRow("a binding's Call-ID with a lower CSeq: aborted") << alice << true << false << QByteArray("wc-1")
                                                                    << 1 << QList<int>{401, 400} << 3;
    QTest::newRow("an account without registrations") << QByteArray("carol") << false << false << QByteArray("wc-3")
                                                       << 1 << QList<int>{200} << 3;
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
    const int admissions = rig.engine.newRequests;

    SipPhone& sender = fromElsewhere ? third : rig.phone;
    const auto wildcard = [&](int n, const QByteArray& more) {
        QByteArray text = sender.registerRequest(user, cid, n, "wc" + QByteArray::number(n), rig.port, 0, more);
        const int at = text.indexOf("Contact:");
        text.replace(at, text.indexOf("\r\n", at) + 2 - at, "Contact: *\r\n");
        sender.send(text, rig.port);
    };
    const int before = sender.count();
    wildcard(cseq, QByteArray());
    QVERIFY(sender.waitFor(before + 1));
    if (sender.codes().at(before) == 401) {
        const QByteArray auth = SipPhone::authorization(sender.at(before).get(), user, "secret", "REGISTER",
                                                        SipPhone::serverUri(rig.port));
        wildcard(cseq + 1, auth);
        QVERIFY(sender.waitFor(before + 2));
    }
    sender.settle(100);
    QCOMPARE(sender.codes().mid(before), codes);
    const QByteArray last = sender.answers().last();
    if (codes.last() == 200) {
        QCOMPARE(statusLine(last), QByteArray("SIP/2.0 200 OK"));
        QCOMPARE(headerOf(last, "Expires"), QByteArray("0"));
        QCOMPARE(contactOf(last), QByteArray());
    }
    QCOMPARE(rig.ep->regSessionCount(), left);
    // The wildcard request never makes a registration of its own.
    QCOMPARE(rig.engine.newRequests, admissions);
    if (left == 1) {
        QCOMPARE(rig.only()->userName(), QStringLiteral("bob"));
        QCOMPARE(rig.engine.renewExpires, (QList<int>{0, 0}));
        QCOMPARE(rig.engine.deleted, (QStringList{QStringLiteral("alice|0|2|registration removed"),
                                                  QStringLiteral("alice|0|2|registration removed")}));
    } else {
        QVERIFY(rig.engine.renewExpires.isEmpty());
        QCOMPARE(rig.engine.deletions, 0);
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
