// Session classes, the refusal table, the credential lookup with the digest
// verifier, and the media port pool; no sockets.
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"

#include "sipphone.h"

#include <QCryptographicHash>
#include <QSet>
#include <QtTest>

namespace {

// Builds a REGISTER that sends its Contact on port 5070 with a 600-second Expires header. The
// `extra` text goes after Expires and before Content-Length, which is where the digest test puts
// its Authorization header. Other tests also rewrite whole lines of this text, so the exact text
// of each header line matters to them.
QByteArray registerText(const QByteArray& user, const QByteArray& extra = QByteArray())
{
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.1.2.3:5070;branch=z9hG4bKs1\r\n"
           "From: <sip:" + user + "@10.1.2.3>;tag=f1\r\n"
           "To: <sip:" + user + "@127.0.0.1>\r\n"
           "Call-ID: cid-1\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" + user + "@10.1.2.3:5070>\r\n"
           "Expires: 600\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// Member order matters: `msg` is declared before `rd`, so it is initialised first, and `rd` is
// then built around `msg.get()`. `rd` keeps only a pointer into `msg`, so freeing `msg` leaves
// `rd.msg` pointing at nothing until it is cleared.
struct ParsedRequest {
    explicit ParsedRequest(const QByteArray& text) : msg(SipMessage::parse(text)), rd(nullptr, msg.get(), SipPacketInfo()) {}
    SipMessagePtr msg;
    pjsip_rx_data rd;
};

} // namespace

class TstEndpointSessions : public QObject
{
    Q_OBJECT
private slots:
    void statusNames_data();
    void statusNames();
    void refusalTable_data();
    void refusalTable();
    void sessionFromRequest();
    void registerExpiry_data();
    void registerExpiry();
    void transportName_data();
    void transportName();
    void digestVerification_data();
    void digestVerification();
    void lookupRefusesOtherAccounts_data();
    void lookupRefusesOtherAccounts();
    void portPool();
};

void TstEndpointSessions::statusNames_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("name");
    // Each enum value from -1 to 8 is named as "name(number)". Values outside that range, whether
    // above or below it, come out as "Unknown(n)" rather than failing.
    QTest::newRow("none") << -1 << "pjASnone(-1)";
    QTest::newRow("waitDefine") << 0 << "pjASwaitDefineUser(0)";
    QTest::newRow("waitAuth") << 1 << "pjASwaitAuthUser(1)";
    QTest::newRow("defined") << 2 << "pjASuserDefined(2)";
    QTest::newRow("unknown") << 3 << "pjASuserUnknown(3)";
    QTest::newRow("authFail") << 4 << "pjASuserAuthFail(4)";
    QTest::newRow("spam") << 5 << "pjASuserSpamTimeout(5)";
    QTest::newRow("blocked") << 6 << "pjASuserBlocked(6)";
    QTest::newRow("callLimited") << 7 << "pjASuserCallLimited(7)";
    QTest::newRow("removed") << 8 << "pjASuserRemoved(8)";
    QTest::newRow("outside") << 42 << "Unknown(42)";
    QTest::newRow("below") << -7 << "Unknown(-7)";
}

void TstEndpointSessions::statusNames()
{
    QFETCH(int, status);
    QFETCH(QString, name);
    QCOMPARE(AuthSessionStatusNames(EPJAuthStatus(status)), name);
}

void TstEndpointSessions::refusalTable_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reason");
    // Each refusing status maps to its own code and reason. `pjASuserRemoved` depends on the
    // request type: an INVITE gets 406, but a REGISTER passes with 200 and no reason. Statuses
    // that refuse nothing, such as defined or the out-of-range 77, give 200 with an empty reason.
    QTest::newRow("unknown") << int(artRegister) << int(pjASuserUnknown) << 404 << QByteArray("User not found");
    QTest::newRow("authFail") << int(artInvite) << int(pjASuserAuthFail) << 404 << QByteArray("User or password not found");
    QTest::newRow("spam") << int(artRegister) << int(pjASuserSpamTimeout) << 403 << QByteArray("Spam host detected");
    QTest::newRow("blocked") << int(artInvite) << int(pjASuserBlocked) << 406 << QByteArray("User blocked");
    QTest::newRow("limited") << int(artRegister) << int(pjASuserCallLimited) << 403 << QByteArray("Call limit detected");
    QTest::newRow("removed invite") << int(artInvite) << int(pjASuserRemoved) << 406 << QByteArray("User is not acceptable now");
    QTest::newRow("removed register") << int(artRegister) << int(pjASuserRemoved) << 200 << QByteArray();
    QTest::newRow("defined") << int(artRegister) << int(pjASuserDefined) << 200 << QByteArray();
    QTest::newRow("outside") << int(artInvite) << 77 << 200 << QByteArray();
}

void TstEndpointSessions::refusalTable()
{
    QFETCH(int, type);
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QByteArray, reason);
    // The reason is seeded with text so that the 200 rows prove the call empties it rather than
    // leaving it untouched.
    QByteArray got = "left over";
    QCOMPARE(CPJSIP_EP_Wrapper::getAuthErrorDescByAuthStatus(EAuthReqType(type), EPJAuthStatus(status), got), code);
    QCOMPARE(got, reason);
}

void TstEndpointSessions::sessionFromRequest()
{
    ParsedRequest req(registerText("alice"));
    QVERIFY(req.msg);
    CPJSIP_REG_Session ssn(nullptr, &req.rd, true);
    QCOMPARE(ssn.authTypeReq(), artRegister);
    QCOMPARE(ssn.userName(), QStringLiteral("alice"));
    QCOMPARE(ssn.userHost(), QStringLiteral("10.1.2.3"));
    QCOMPARE(ssn.userPort(), quint16(5070));
    QCOMPARE(ssn.get_expire(), 600);
    QCOMPARE(ssn.get_AStatus(), pjASnone);
    QCOMPARE(ssn.get_rel_desc(), QStringLiteral("unknown reason"));
    QVERIFY(!ssn.is_db_init());
    QCOMPARE(ssn.get_AttrTo(), QStringLiteral("sip:alice@127.0.0.1"));
    QCOMPARE(ssn.get_AttrFrom(), QStringLiteral("sip:alice@10.1.2.3"));
    // The session keeps its own copy of the request.
    req.msg.reset();
    // `rd.msg` pointed into the message just freed, so it is cleared. After that, the session's
    // data can come only from its own copy.
    req.rd.msg = nullptr;
    QVERIFY(ssn.get_RData() && ssn.get_RData()->msg);
    QCOMPARE(SipMessage::callId(ssn.get_RData()->msg), QByteArray("cid-1"));

    ssn.set_cid(QStringLiteral("cid-1"));
    QCOMPARE(ssn.ssnDesc(), QStringLiteral("cid-1"));
    ssn.set_db_id(17);
    QCOMPARE(ssn.ssnDesc(), QStringLiteral("17|alice|10.1.2.3:5070"));

    ssn.set_Passwd(QStringLiteral("pw"));
    ssn.set_Realm(QStringLiteral("r"));
    // The digest hash is the raw 16-byte MD5 of "user:realm:password", not its hex form.
    QCOMPARE(ssn.get_digest_hash(), QCryptographicHash::hash("alice:r:pw", QCryptographicHash::Md5));
    // After the stored request is dropped, `get_AttrTo` returns an empty string. This shows that
    // the To attribute is read from that request.
    ssn.set_RData(nullptr);
    QCOMPARE(ssn.get_RData(), nullptr);
    QCOMPARE(ssn.get_AttrTo(), QString());

}

void TstEndpointSessions::registerExpiry_data()
{
    // Where the expiry of a REGISTER comes from (RFC 3261 10.3 step 7): the
    // Contact's parameter, else the Expires header, else the registrar's
    // default.
    QTest::addColumn<QByteArray>("expiresHeader");
    // `requested` is what the static reader finds in the message, with -1 meaning nothing was
    // found. `expire` is what the session keeps after it falls back to the registrar default.
    QTest::addColumn<QByteArray>("contact");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("expire");
    const QByteArray plain = "Contact: <sip:bob@10.1.2.3:5070>\r\n";
    QTest::newRow("Expires header") << QByteArray("Expires: 600\r\n") << plain << 600 << 600;
    QTest::newRow("Expires header 0") << QByteArray("Expires: 0\r\n") << plain << 0 << 0;
    QTest::newRow("parameter before header") << QByteArray("Expires: 600\r\n")
                                             << QByteArray("Contact: <sip:bob@10.1.2.3:5070>;expires=30\r\n") << 30
                                             << 30;
    QTest::newRow("parameter 0 with a header: a removal")
        << QByteArray("Expires: 3600\r\n") << QByteArray("Contact: <sip:bob@10.1.2.3:5070>;expires=0\r\n") << 0 << 0;
    QTest::newRow("parameter with a header 0: a registration")
        << QByteArray("Expires: 0\r\n") << QByteArray("Contact: <sip:bob@10.1.2.3:5070>;expires=60\r\n") << 60 << 60;
    // An expires parameter that is not a number is ignored, and the Expires header is used
    // instead.
    QTest::newRow("parameter no number, header taken")
        << QByteArray("Expires: 600\r\n") << QByteArray("Contact: <sip:bob@10.1.2.3:5070>;expires=soon\r\n") << 600
        << 600;
    QTest::newRow("Contact parameter") << QByteArray() << QByteArray("Contact: <sip:bob@10.1.2.3:5070>;expires=300\r\n")
                                       << 300 << 300;
    QTest::newRow("Contact parameter 0") << QByteArray() << QByteArray("Contact: <sip:bob@10.1.2.3:5070>;expires=0\r\n")
                                         << 0 << 0;
    // When there is neither a parameter nor a header, the reader gives -1 and the session takes
    // `kDefaultRegisterExpiry`.
    QTest::newRow("no expiry") << QByteArray() << plain << -1 << int(CPJSIP_AUTH_Session::kDefaultRegisterExpiry);
    QTest::newRow("Contact parameter no number") << QByteArray()
                                                 << QByteArray("Contact: <sip:bob@10.1.2.3:5070>;expires=soon\r\n")
                                                 << -1 << int(CPJSIP_AUTH_Session::kDefaultRegisterExpiry);
    // A wildcard Contact carries no parameter. Without an Expires header it falls back to the
    // default like any other Contact.
    QTest::newRow("wildcard without Expires") << QByteArray() << QByteArray("Contact: *\r\n") << -1
                                              << int(CPJSIP_AUTH_Session::kDefaultRegisterExpiry);
}

void TstEndpointSessions::registerExpiry()
{
    QFETCH(QByteArray, expiresHeader);
    QFETCH(QByteArray, contact);
    QFETCH(int, requested);
    QFETCH(int, expire);
    // An empty `expiresHeader` removes the Expires line altogether.
    QByteArray text = registerText("bob").replace("Expires: 600\r\n", expiresHeader);
    const int at = text.indexOf("Contact:");
    QVERIFY(at >= 0);
    // The whole Contact line is replaced, including its CRLF. The length is the index of that CRLF
    // plus 2 minus the start; for example, Contact at 200 with its CRLF at 236 replaces 38 bytes.
    text.replace(at, text.indexOf("\r\n", at) + 2 - at, contact);
    ParsedRequest request(text);
    QVERIFY(request.rd.msg);
    // The static reader is checked on its own as well as through the session, so a wrong default
    // can be told apart from a wrong parse.
    QCOMPARE(CPJSIP_AUTH_Session::requestedExpiry(request.rd.msg), requested);
    CPJSIP_REG_Session ssn(nullptr, &request.rd, true);
    QCOMPARE(ssn.get_expire(), expire);
}

void TstEndpointSessions::transportName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("id");
    // The id comes from the last bracketed number, so "a[1]b[12]" gives 12. Brackets that are
    // empty or do not hold a number give -1. A name with no brackets leaves the previous id in
    // place.
    QTest::newRow("plain") << "main[3]" << 3;
    QTest::newRow("last brackets") << "a[1]b[12]" << 12;
    QTest::newRow("not a number") << "main[x]" << -1;
    QTest::newRow("empty brackets") << "main[]" << -1;
    QTest::newRow("no brackets keeps id") << "main" << 5;
    QTest::newRow("empty keeps id") << "" << 5;
}

void TstEndpointSessions::transportName()
{
    QFETCH(QString, name);
    QFETCH(int, id);
    ParsedRequest req(registerText("alice"));
    CPJSIP_REG_Session ssn(nullptr, &req.rd, true);
    // An id of 5 is set first, so the rows without brackets can show that it survives.
    ssn.set_transport_name(QStringLiteral("first[5]"));
    ssn.set_transport_name(name);
    QCOMPARE(ssn.transportName(), name);
    QCOMPARE(ssn.transport_id(), id);
}

void TstEndpointSessions::digestVerification_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("answerUser");
    QTest::addColumn<QByteArray>("answerPassword");
    QTest::addColumn<QByteArray>("authScheme");
    QTest::addColumn<bool>("staleNonce");
    QTest::addColumn<int>("code");
    // Both plain and hashed password modes accept the right password with 200. A wrong password,
    // another user, static or no mode, and an old nonce all get 403. A non-Digest scheme gets 400.
    QTest::newRow("plain right") << int(pjAMplantPSWD) << QByteArray("alice") << QByteArray("s3cret") << QByteArray("Digest") << false << 200;
    QTest::newRow("hash right") << int(pjAMdigestPSWD) << QByteArray("alice") << QByteArray("s3cret") << QByteArray("Digest") << false << 200;
    QTest::newRow("plain wrong") << int(pjAMplantPSWD) << QByteArray("alice") << QByteArray("guess") << QByteArray("Digest") << false << 403;
    QTest::newRow("hash wrong") << int(pjAMdigestPSWD) << QByteArray("alice") << QByteArray("guess") << QByteArray("Digest") << false << 403;
    QTest::newRow("other account") << int(pjAMplantPSWD) << QByteArray("mallory") << QByteArray("s3cret") << QByteArray("Digest") << false << 403;
    QTest::newRow("static mode") << int(pjAMstatic) << QByteArray("alice") << QByteArray("s3cret") << QByteArray("Digest") << false << 403;
    QTest::newRow("no mode") << int(pjAMnone) << QByteArray("alice") << QByteArray("s3cret") << QByteArray("Digest") << false << 403;
    QTest::newRow("other nonce") << int(pjAMplantPSWD) << QByteArray("alice") << QByteArray("s3cret") << QByteArray("Digest") << true << 403;
    QTest::newRow("basic scheme") << int(pjAMplantPSWD) << QByteArray("alice") << QByteArray("s3cret") << QByteArray("Basic") << false << 400;
}

void TstEndpointSessions::digestVerification()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, answerUser);
    QFETCH(QByteArray, answerPassword);
    QFETCH(QByteArray, authScheme);
    QFETCH(bool, staleNonce);
    QFETCH(int, code);

    ParsedRequest first(registerText("alice"));
    CPJSIP_REG_Session ssn(nullptr, &first.rd, true);
    ssn.set_AMode(EPJAuthMode(mode));
    ssn.set_Passwd(QStringLiteral("s3cret"));
    ssn.set_Realm(QStringLiteral("sbc.test"));
    // The digest server's realm is set to the same value as the session's, so the credential
    // lookup, which the static lookup table shows compares the realm, can find the account.
    ssn.get_auth_srv()->setRealm("sbc.test");
    SipMessagePtr challenge = SipResponse::create(first.msg.get(), 401);
    QVERIFY(ssn.get_auth_srv()->addChallenge(challenge.get()));
    // The answer is built on the earlier nonce after a later challenge has been added. The
    // expected 403 shows that the earlier nonce is no longer accepted.
    if (staleNonce) {   // a nonce of an earlier challenge
        SipMessagePtr earlier = SipResponse::create(first.msg.get(), 401);
        SipMessagePtr later = SipResponse::create(first.msg.get(), 401);
        QVERIFY(ssn.get_auth_srv()->addChallenge(earlier.get()));
        challenge = std::move(earlier);
        QVERIFY(ssn.get_auth_srv()->addChallenge(later.get()));
    }
    QByteArray auth = SipPhone::authorization(challenge.get(), answerUser, answerPassword, "REGISTER", "sip:127.0.0.1");
    QVERIFY(!auth.isEmpty());
    // Replacing the scheme word alone turns an otherwise valid answer into a Basic one.
    auth.replace("Digest ", authScheme + ' ');
    ParsedRequest second(registerText("alice", auth));
    QVERIFY(second.msg);

    // `on_lookup_cred` reads the session registered here, which is static state. It is cleared
    // again before the comparison, so that a failing check does not leave a pointer to this stack
    // object behind.
    CPJSIP_EP_Wrapper::setLookupSession(&ssn);
    // The callback turns the lookup's 0-on-success result into the bool that `verify` expects.
    const int got = ssn.get_auth_srv()->verify(second.msg.get(), [](const QByteArray& r, const QByteArray& u, SipDigestCredential& c) {
        return CPJSIP_EP_Wrapper::on_lookup_cred(r, u, c) == 0;
    });
    CPJSIP_EP_Wrapper::setLookupSession(nullptr);
    QCOMPARE(got, code);
}

void TstEndpointSessions::lookupRefusesOtherAccounts_data()
{
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("realm");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("ha1");
    // The hex HA1 of "alice:sbc.test:pw" is 32 characters. In hash mode the lookup fills only
    // `ha1Hex`, and in plain mode it fills only `password`.
    const QByteArray ha1 = QCryptographicHash::hash("alice:sbc.test:pw", QCryptographicHash::Md5).toHex();
    QTest::newRow("plain") << true << QByteArray("sbc.test") << QByteArray("alice") << int(pjAMplantPSWD) << 0 << QByteArray("pw") << QByteArray();
    QTest::newRow("hash") << true << QByteArray("sbc.test") << QByteArray("alice") << int(pjAMdigestPSWD) << 0 << QByteArray() << ha1;
    // A missing session, another realm, another user and static mode each give 403 and leave both
    // credential fields empty.
    QTest::newRow("no session") << false << QByteArray("sbc.test") << QByteArray("alice") << int(pjAMplantPSWD) << 403 << QByteArray() << QByteArray();
    QTest::newRow("other realm") << true << QByteArray("elsewhere") << QByteArray("alice") << int(pjAMplantPSWD) << 403 << QByteArray() << QByteArray();
    QTest::newRow("other user") << true << QByteArray("sbc.test") << QByteArray("bob") << int(pjAMplantPSWD) << 403 << QByteArray() << QByteArray();
    QTest::newRow("static") << true << QByteArray("sbc.test") << QByteArray("alice") << int(pjAMstatic) << 403 << QByteArray() << QByteArray();
}

void TstEndpointSessions::lookupRefusesOtherAccounts()
{
    QFETCH(bool, withSession);
    QFETCH(QByteArray, realm);
    QFETCH(QByteArray, user);
    QFETCH(int, mode);
    QFETCH(int, result);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, ha1);
    ParsedRequest req(registerText("alice"));
    CPJSIP_REG_Session ssn(nullptr, &req.rd, true);
    ssn.set_AMode(EPJAuthMode(mode));
    ssn.set_Passwd(QStringLiteral("pw"));
    ssn.set_Realm(QStringLiteral("sbc.test"));
    CPJSIP_EP_Wrapper::setLookupSession(withSession ? &ssn : nullptr);
    SipDigestCredential cred;
    QCOMPARE(CPJSIP_EP_Wrapper::on_lookup_cred(realm, user, cred), result);
    // The lookup session is cleared before any comparison that could end the test, so no later row
    // sees it.
    CPJSIP_EP_Wrapper::setLookupSession(nullptr);
    QCOMPARE(cred.password, password);
    QCOMPARE(cred.ha1Hex, ha1);
    QVERIFY(ha1.isEmpty() || ha1.size() == 32);
}

void TstEndpointSessions::portPool()
{
    CPortHolder pool;
    // Only even ports in the interval are kept. From 8000 to 8999 that gives 8000, 8002 and so on
    // up to 8998, which is 500 ports.
    pool.SetInterval(8000, 8999);
    QCOMPARE(pool.size(), 500);
    QSet<quint16> seen;
    for (int i = 0; i < 500; ++i) {
        const quint16 p = pool.reservePort();
        QVERIFY(p >= 8000 && p <= 8998);
        QCOMPARE(p % 2, 0);
        QVERIFY(!seen.contains(p));
        seen.insert(p);
    }
    // Once the pool is exhausted, 0 is returned as the "no port" value.
    QCOMPARE(pool.reservePort(), quint16(0));
    pool.freePort(8420);
    // A freed port is handed out again at once, since it is the only free one.
    QCOMPARE(pool.reservePort(), quint16(8420));
    QCOMPARE(pool.reservePort(), quint16(0));
    pool.freePort(0);
    QCOMPARE(pool.reservePort(), quint16(0));

    CPortHolder odd;
    odd.SetInterval(7, 13);   // 8, 10, 12
    QCOMPARE(odd.size(), 3);
    odd.freePort(20);          // an unknown port is added as free
    QCOMPARE(odd.size(), 4);
    // After `clearPorts`, nothing is left to reserve, so the result is 0.
    odd.clearPorts();
    QCOMPARE(odd.reservePort(), quint16(0));
}

QTEST_GUILESS_MAIN(TstEndpointSessions)
#include "tst_endpoint_sessions.moc"
