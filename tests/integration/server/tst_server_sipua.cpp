// Requests as real SIP user agents send them, against the real signalling
// server, database controller and registrar database: a registration whose
// expiry is only in its Contact, refreshes without an expiry, the wildcard
// removal (also of bindings under other Call-IDs), a redirect back to the
// Request-URI, the Contact's expiry before the header, unknown accounts
// answered as wrong passwords are, methods the server does not
// take, what OPTIONS offers, changes of a registration from elsewhere, a
// digest over another URI, and the server's own Contact on a transport bound
// to every address. A plain ED-137 registration and call show what stays.
//
// The peer is a test user agent on loopback (each row its own sockets), so
// that a row can choose its source port, its headers and its digest.
#include <QtTest>

#include "serverrig.h"
#include "tests/unit/endpoint/sipphone.h"

namespace {

constexpr int kAnyTransportId = 5;
constexpr int kCaller = 3100;
// Expiry the registrar grants a REGISTER that names none.
constexpr int kRegistrarDefault = 3600;

// Accounts 3000..3014 (password "pw<id>", checked as a plain password) are
// the registrants of the rows; 3100 calls them.
QStringList accounts()
{
    QStringList sql;
    QList<int> ids{kCaller};
    for (int id = 3000; id <= 3014; ++id)
        ids << id;
    for (int id : ids)
        sql << QStringLiteral("insert into TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT) "
                              "values (%1, 1, '%1', 'pw%1', 1, 0)")
                   .arg(id);
    return sql;
}

QByteArray num(int n) { return QByteArray::number(n); }

// The response's status line and headers as text, for messages on failure.
QString show(const QByteArray& datagram) { return QString::fromLatin1(datagram.left(900)); }

// The value of the first header line of that name, as written (the parser
// keeps some headers split or in fields of their own).
QByteArray headerOf(const QByteArray& datagram, const char* name)
{
    const QByteArray head = datagram.left(datagram.indexOf("\r\n\r\n"));
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == QByteArray(name).toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// A parameter of the WWW-Authenticate header, unquoted.
QByteArray challengeParam(const QByteArray& datagram, const char* name)
{
    SipMessagePtr m = SipMessage::parse(datagram);
    osip_www_authenticate_t* wa = nullptr;
    if (!m || osip_message_get_www_authenticate(m.get(), 0, &wa) < 0 || !wa)
        return QByteArray();
    const QByteArray n(name);
    const char* v = n == "realm" ? wa->realm : n == "nonce" ? wa->nonce : n == "opaque" ? wa->opaque
                  : n == "algorithm" ? wa->algorithm : n == "scheme" ? wa->auth_type : nullptr;
    return SipDigestServer::unquote(v);
}

int codeOf(const QByteArray& datagram)
{
    SipMessagePtr m = SipMessage::parse(datagram);
    return m ? m->status_code : -1;
}

// Every Contact of a message as text.
QByteArray contactsOf(const QByteArray& datagram)
{
    SipMessagePtr m = SipMessage::parse(datagram);
    QByteArray all;
    for (int i = 0; m && i < osip_list_size(&m->contacts); ++i) {
        char* text = nullptr;
        osip_contact_to_str(static_cast<osip_contact_t*>(osip_list_get(&m->contacts, i)), &text);
        all += QByteArray(text ? text : "") + '\n';
        osip_free(text);
    }
    return all;
}

// A user agent: one socket, requests written as the clients write them.
class Ua
{
public:
    explicit Ua(quint16 server) : mServer(server) {}

    quint16 port() const { return mPhone.port(); }
    QByteArray contact(const QByteArray& user) const { return "<sip:" + user + "@127.0.0.1:" + num(port()) + ">"; }
    QByteArray serverUri() const { return "sip:127.0.0.1:" + num(mServer); }

    // A request out of a dialog; `headers` brings Contact, Expires and the
    // rest. From carries a tag fixed by the Call-ID.
    QByteArray request(const QByteArray& method, const QByteArray& ruri, const QByteArray& from, const QByteArray& to,
                       const QByteArray& cid, int cseq, const QByteArray& headers, QByteArray* branch = nullptr)
    {
        const QByteArray b = "z9hG4bK" + SipMessage::randomToken(6);
        if (branch)
            *branch = b;
        return method + ' ' + ruri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + num(port()) + ";branch=" + b
             + ";rport\r\n" + "Max-Forwards: 70\r\n" + "From: <" + from + ">;tag=ft-" + cid + "\r\n" + "To: <" + to
             + ">\r\n" + "Call-ID: " + cid + "\r\n" + "CSeq: " + num(cseq) + ' ' + method + "\r\n" + headers
             + "Content-Length: 0\r\n\r\n";
    }

    // Sends and waits for the final answer (provisional ones are skipped);
    // empty on timeout.
    QByteArray transact(const QByteArray& text, int timeoutMs = 10000)
    {
        const int from = mPhone.count();
        mPhone.send(text, mServer);
        QByteArray final;
        // Nothing final in time leaves `final` empty.
        (void)QTest::qWaitFor(
            [&] {
                mPhone.settle(0);
                for (int i = from; i < mPhone.count() && final.isEmpty(); ++i) {
                    if (codeOf(mPhone.answers().at(i)) >= 200)
                        final = mPhone.answers().at(i);
                }
                return !final.isEmpty();
            },
            timeoutMs);
        return final;
    }

    // Datagrams that came after the first `from` (requests of the server too).
    QList<QByteArray> since(int from)
    {
        mPhone.settle(0);
        return mPhone.answers().mid(from);
    }
    int received()
    {
        mPhone.settle(0);
        return mPhone.count();
    }
    void send(const QByteArray& text) { mPhone.send(text, mServer); }

    // A REGISTER of `user` with `headers`, its challenge answered with
    // `password` over `digestUri` (the Request-URI when empty). The final
    // answer of the second request, or of the first when that was no 401.
    QByteArray registerUser(const QByteArray& user, const QByteArray& cid, const QByteArray& headers,
                            const QByteArray& password, const QByteArray& digestUri = QByteArray())
    {
        const QByteArray aor = "sip:" + user + "@127.0.0.1";
        const QByteArray first = transact(request("REGISTER", serverUri(), aor, aor, cid, 1, headers));
        if (codeOf(first) != 401)
            return first;
        SipMessagePtr challenge = SipMessage::parse(first);
        const QByteArray auth = SipPhone::authorization(challenge.get(), user, password, "REGISTER",
                                                        digestUri.isEmpty() ? serverUri() : digestUri);
        return transact(request("REGISTER", serverUri(), aor, aor, cid, 2, headers + auth));
    }

    // An INVITE from `caller` to `ruri` (To `to`), challenged and repeated
    // with credentials; every final answer acknowledged. The final answer.
    QByteArray call(const QByteArray& caller, const QByteArray& ruri, const QByteArray& to, const QByteArray& cid)
    {
        const QByteArray from = "sip:" + caller + "@127.0.0.1:" + num(port());
        const QByteArray headers = "Contact: " + contact(caller) + "\r\n";
        QByteArray branch;
        const QByteArray first = transact(request("INVITE", ruri, from, to, cid, 1, headers, &branch));
        ack(first, ruri, cid, 1, branch);
        if (codeOf(first) != 401)
            return first;
        SipMessagePtr challenge = SipMessage::parse(first);
        const QByteArray auth = SipPhone::authorization(challenge.get(), caller, "pw" + caller, "INVITE", ruri);
        const QByteArray second = transact(request("INVITE", ruri, from, to, cid, 2, headers + auth, &branch));
        ack(second, ruri, cid, 2, branch);
        return second;
    }

    // The ACK of a final non-2xx answer: the INVITE's branch and the
    // answer's From and To.
    void ack(const QByteArray& answer, const QByteArray& ruri, const QByteArray& cid, int cseq, const QByteArray& branch)
    {
        if (codeOf(answer) < 300)
            return;
        send("ACK " + ruri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + num(port()) + ";branch=" + branch
             + ";rport\r\nMax-Forwards: 70\r\nFrom: " + headerOf(answer, "from") + "\r\nTo: " + headerOf(answer, "to")
             + "\r\nCall-ID: " + cid + "\r\nCSeq: " + num(cseq) + " ACK\r\nContent-Length: 0\r\n\r\n");
    }

private:
    quint16 mServer;
    SipPhone mPhone;
};

enum Case {
    PlainEd137,
    ExpiryInContactOnly,
    RefreshWithoutExpiry,
    WildcardRemoval,
    RedirectToRequestUri,
    MessageOutsideDialog,
    InfoOutsideDialog,
    UnknownMethod,
    SubscribeUnknownPackage,
    OptionsCapabilities,
    ChangeFromElsewhere,
    DigestOverAnotherUri,
    WildcardWithExpiry,
    OptionsForeignScheme,
    ContactOnAnyAddress,
    WildcardAcrossCallIds,
    WildcardNotLater,
    ExpiryParameterFirst,
    UnknownRegisterLikeWrongPassword,
    UnknownInviteLikeWrongPassword,
};

} // namespace

class TstServerSipUa : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void userAgents_data();
    void userAgents();

private:
    // Registration rows of the account (any status).
    int registrations(int account)
    {
        return mRig.db->value(QStringLiteral("select count(*) from TB_ACTIVE_SESSIONS where SES_ACC_ID = ? and "
                                             "SES_TYPE = 3"),
                              {account})
            .toInt();
    }
    // Waits until the account has `n` admitted registrations.
    bool admitted(int account, int n)
    {
        return QTest::qWaitFor(
            [&] {
                return mRig.db->value(QStringLiteral("select count(*) from TB_ACTIVE_SESSIONS where SES_ACC_ID = ? "
                                                     "and SES_TYPE = 3 and ASTATUS = 2"),
                                      {account})
                           .toInt()
                       == n;
            },
            8000);
    }
    // The account's URI at the server.
    QByteArray uriAtServer(int account) { return "sip:" + num(account) + "@127.0.0.1:" + num(mRig.sipPort); }
    // A call of the caller to `account` through the server; its final answer.
    QByteArray callTo(int account, const QByteArray& ruri = QByteArray())
    {
        Ua caller(mRig.sipPort);
        const QByteArray to = uriAtServer(account);
        return caller.call(num(kCaller), ruri.isEmpty() ? to : ruri, to,
                           ServerTest::newCallId(QStringLiteral("call-")).toLatin1());
    }
    QString dump() { return mRig.server->dump(); }
    // Registers `account` from `ua` under `cid` with Expires 300 and waits
    // until the registration is admitted; fails the test otherwise.
    void registerAdmitted(Ua& ua, int account, const QByteArray& cid)
    {
        const QByteArray user = num(account);
        const QByteArray ok = ua.registerUser(user, cid, "Contact: " + ua.contact(user) + "\r\nExpires: 300\r\n",
                                              "pw" + user);
        VERIFY_OR_DUMP(codeOf(ok) == 200, show(ok) + dump());
        QVERIFY(admitted(account, 1));
    }
    // A REGISTER of `user` (From and To its address of record) sent from
    // `ua` with the Call-ID `cid`; the final answer.
    static QByteArray reRegister(Ua& ua, const QByteArray& user, const QByteArray& cid, int cseq,
                                 const QByteArray& headers)
    {
        const QByteArray aor = "sip:" + user + "@127.0.0.1";
        return ua.transact(ua.request("REGISTER", ua.serverUri(), aor, aor, cid, cseq, headers));
    }

    ServerTest::SystemRig mRig;
    quint16 mAnyPort = 0;
};

void TstServerSipUa::initTestCase()
{
    mRig.fb = SbcTest::FbTestEnv::load();
    mAnyPort = mRig.holdUdpPort(QHostAddress(QHostAddress::AnyIPv4));
    QVERIFY(mAnyPort != 0);
    QStringList sql = accounts();
    // A second transport, bound to every address (the default provisioning);
    // its lower id makes it the first the server attaches.
    sql << QStringLiteral("insert into TB_SIP_IP_TRANSPORTS (ID, PROTOCOL, IP, PORT, NAME, IS_IP_V6) "
                          "values (%1, 'udp', '0.0.0.0', %2, 'any', 0)")
               .arg(kAnyTransportId)
               .arg(mAnyPort);
    QString err;
    QVERIFY2(mRig.setUp(QStringLiteral("sipua"), sql, &err), qPrintable(err));
    QVERIFY2(mRig.server->waitFor(QStringLiteral("endpont transport: any[ID=%1] -> STARTED").arg(kAnyTransportId)),
             qPrintable(dump()));
}

void TstServerSipUa::cleanupTestCase()
{
    if (mRig.server)
        mRig.server->stop();
    mRig.controller.reset();
    mRig.db.reset();
    mRig.fb.removeDatabases();
}

void TstServerSipUa::userAgents_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("ED-137 REGISTER with Expires, INVITE with Request-URI = To") << int(PlainEd137);
    QTest::newRow("expiry only in the Contact (baresip)") << int(ExpiryInContactOnly);
    QTest::newRow("refresh without any expiry") << int(RefreshWithoutExpiry);
    QTest::newRow("Contact * with Expires 0 removes the registration") << int(WildcardRemoval);
    QTest::newRow("redirect target equal to the Request-URI: 482") << int(RedirectToRequestUri);
    QTest::newRow("MESSAGE outside a dialog: 405") << int(MessageOutsideDialog);
    QTest::newRow("INFO outside a dialog: 481") << int(InfoOutsideDialog);
    QTest::newRow("unknown method: 501") << int(UnknownMethod);
    QTest::newRow("SUBSCRIBE for an unknown package: 489") << int(SubscribeUnknownPackage);
    QTest::newRow("OPTIONS offers only what is built") << int(OptionsCapabilities);
    QTest::newRow("registration changed from another address is challenged") << int(ChangeFromElsewhere);
    QTest::newRow("digest over another URI: 400") << int(DigestOverAnotherUri);
    QTest::newRow("Contact * with another expiry or more Contacts: 400") << int(WildcardWithExpiry);
    QTest::newRow("OPTIONS with a foreign URI scheme: 416") << int(OptionsForeignScheme);
    QTest::newRow("own Contact on a transport bound to 0.0.0.0") << int(ContactOnAnyAddress);
    QTest::newRow("Contact * on a third Call-ID removes the bindings of two others") << int(WildcardAcrossCallIds);
    QTest::newRow("Contact * on a binding's Call-ID without a higher CSeq: 400") << int(WildcardNotLater);
    QTest::newRow("the Contact's expires before the Expires header") << int(ExpiryParameterFirst);
    QTest::newRow("REGISTER of an unknown account answered as a wrong password")
        << int(UnknownRegisterLikeWrongPassword);
    QTest::newRow("INVITE of an unknown account answered as a wrong password") << int(UnknownInviteLikeWrongPassword);
}

void TstServerSipUa::userAgents()
{
    QFETCH(int, kind);
    QVERIFY(mRig.server && mRig.server->isRunning());
    const QByteArray cid = ServerTest::newCallId(QStringLiteral("ua-")).toLatin1();
    Ua ua(mRig.sipPort);
    const QByteArray allow = "INVITE, ACK, BYE, CANCEL, INFO, SUBSCRIBE, NOTIFY, REFER, REGISTER, OPTIONS";

    switch (Case(kind)) {
    case PlainEd137: {
        // What an ED-137 peer sends today: the same answers and database calls.
        const int account = 3000;
        const QByteArray user = num(account);
        const QByteArray ok = ua.registerUser(user, cid, "Contact: " + ua.contact(user) + "\r\nExpires: 300\r\n",
                                              "pw" + user);
        VERIFY_OR_DUMP(codeOf(ok) == 200, show(ok) + dump());
        QCOMPARE(headerOf(ok, "expires"), QByteArray("300"));
        QVERIFY2(contactsOf(ok).contains(";expires=300"), contactsOf(ok).constData());
        QVERIFY(admitted(account, 1));
        QVERIFY2(mRig.server->count(QStringLiteral("PROC_NEW_REGISTER_SESSION(1,'%1',7,'%2','127.0.0.1',%3,300)")
                                        .arg(QString::fromLatin1(cid), QString::fromLatin1(user))
                                        .arg(ua.port()))
                     == 1,
                 qPrintable(dump()));
        const QByteArray redirect = callTo(account);
        VERIFY_OR_DUMP(codeOf(redirect) == 302, show(redirect) + dump());
        QVERIFY2(contactsOf(redirect).contains("sip:" + user + "@127.0.0.1:" + num(ua.port())), show(redirect).toLatin1());
        // The callee was looked up by the To URI, as before.
        QVERIFY(mRig.server->count(QStringLiteral("'<sip:%1@127.0.0.1:%2>','<sip:%3@127.0.0.1:")
                                       .arg(account)
                                       .arg(mRig.sipPort)
                                       .arg(kCaller))
                >= 1);
        break;
    }
    case ExpiryInContactOnly: {
        // baresip: no Expires header, the expiry in the Contact. A wrong
        // password is refused; the right one registers for that expiry.
        const int account = 3001;
        const QByteArray user = num(account);
        const QByteArray headers = "Contact: " + ua.contact(user) + ";expires=300\r\n";
        const QByteArray refused = ua.registerUser(user, cid + "-x", headers, "guess");
        VERIFY_OR_DUMP(codeOf(refused) == 403, show(refused) + dump());
        const QByteArray ok = ua.registerUser(user, cid, headers, "pw" + user);
        VERIFY_OR_DUMP(codeOf(ok) == 200, show(ok) + dump());
        QCOMPARE(headerOf(ok, "expires"), QByteArray("300"));
        QVERIFY(admitted(account, 1));
        QCOMPARE(mRig.db->value(QStringLiteral("select EXPIRE from TB_ACTIVE_SESSIONS where CID = ?"), {cid}).toInt(),
                 300);
        const QByteArray redirect = callTo(account);
        VERIFY_OR_DUMP(codeOf(redirect) == 302, show(redirect) + dump());
        break;
    }
    case RefreshWithoutExpiry: {
        // A refresh that names no expiry keeps the registration (for the
        // registrar's default) instead of deleting its row.
        const int account = 3002;
        const QByteArray user = num(account);
        const QByteArray contact = "Contact: " + ua.contact(user) + "\r\n";
        registerAdmitted(ua, account, cid);
        if (QTest::currentTestFailed())
            return;
        const QByteArray refreshed = reRegister(ua, user, cid, 3, contact);
        VERIFY_OR_DUMP(codeOf(refreshed) == 200, show(refreshed) + dump());
        QCOMPARE(headerOf(refreshed, "expires"), QByteArray("300"));
        const qlonglong id =
            mRig.db->value(QStringLiteral("select ID from TB_ACTIVE_SESSIONS where CID = ?"), {cid}).toLongLong();
        QVERIFY2(mRig.server->waitFor(
                     QStringLiteral("PROC_RENEW_REGISTER_SESSION(%1,%2)").arg(id).arg(kRegistrarDefault)),
                 qPrintable(dump()));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return mRig.db->value(QStringLiteral("select EXPIRE from TB_ACTIVE_SESSIONS where CID = ?"), {cid})
                           .toInt()
                       == kRegistrarDefault;
            },
            8000));
        QVERIFY(admitted(account, 1));
        const QByteArray redirect = callTo(account);
        VERIFY_OR_DUMP(codeOf(redirect) == 302, show(redirect) + dump());
        break;
    }
    case WildcardRemoval: {
        // RFC 3261 10.2.2: "Contact: *" with "Expires: 0" removes every
        // binding of the account; calls are no longer redirected to it.
        const int account = 3003;
        const QByteArray user = num(account);
        registerAdmitted(ua, account, cid);
        if (QTest::currentTestFailed())
            return;
        const QByteArray removed = reRegister(ua, user, cid, 3, "Contact: *\r\nExpires: 0\r\n");
        VERIFY_OR_DUMP(codeOf(removed) == 200, show(removed) + dump());
        QCOMPARE(headerOf(removed, "expires"), QByteArray("0"));
        QVERIFY2(QTest::qWaitFor([&] { return registrations(account) == 0; }, 8000), qPrintable(dump()));
        const QByteArray notFound = callTo(account);
        VERIFY_OR_DUMP(codeOf(notFound) == 404, show(notFound) + dump());
        break;
    }
    case RedirectToRequestUri: {
        // The redirected INVITE comes back through the server (linphone):
        // redirecting it again would loop.
        const int account = 3004;
        const QByteArray user = num(account);
        registerAdmitted(ua, account, cid);
        if (QTest::currentTestFailed())
            return;
        const QByteArray redirect = callTo(account);
        VERIFY_OR_DUMP(codeOf(redirect) == 302, show(redirect) + dump());
        const QByteArray target = "sip:" + user + "@127.0.0.1:" + num(ua.port());
        QVERIFY(contactsOf(redirect).contains(target));
        const int loopsBefore = mRig.server->count(QStringLiteral("loop detected"));
        const QByteArray loop = callTo(account, target);
        VERIFY_OR_DUMP(codeOf(loop) == 482, show(loop) + dump());
        QVERIFY(contactsOf(loop).isEmpty());
        QVERIFY(mRig.server->waitFor(QStringLiteral("loop detected"), 5000, loopsBefore + 1));
        break;
    }
    case MessageOutsideDialog:
    case InfoOutsideDialog:
    case UnknownMethod: {
        const QByteArray method = kind == MessageOutsideDialog ? "MESSAGE" : kind == InfoOutsideDialog ? "INFO" : "FOO";
        const int code = kind == UnknownMethod ? 501 : kind == InfoOutsideDialog ? 481 : 405;
        const QByteArray to = uriAtServer(kCaller);
        const QByteArray answer = ua.transact(ua.request(method, to, "sip:" + num(3005) + "@127.0.0.1", to, cid, 1,
                                                         "Contact: " + ua.contact("3005") + "\r\n"));
        VERIFY_OR_DUMP(codeOf(answer) == code, show(answer) + dump());
        // A 405 lists what is taken outside a dialog.
        QCOMPARE(headerOf(answer, "allow"),
                 code == 405 ? QByteArray("INVITE, ACK, CANCEL, SUBSCRIBE, REGISTER, OPTIONS") : QByteArray());
        // Answered once, by itself: no session and no database call.
        QTest::qWait(300);
        QCOMPARE(ua.received(), 1);
        QCOMPARE(mRig.activeRows(QString::fromLatin1(cid)), 0);
        QCOMPARE(mRig.server->count(QString::fromLatin1(cid)), 0);
        break;
    }
    case SubscribeUnknownPackage: {
        const QByteArray to = uriAtServer(kCaller);
        const QByteArray answer = ua.transact(ua.request("SUBSCRIBE", to, "sip:watcher@127.0.0.1", to, cid, 1,
                                                         "Contact: " + ua.contact("watcher")
                                                             + "\r\nEvent: message-summary\r\nExpires: 60\r\n"));
        VERIFY_OR_DUMP(codeOf(answer) == 489, show(answer) + dump());
        QCOMPARE(headerOf(answer, "allow-events"), QByteArray("presence, refer"));
        break;
    }
    case OptionsCapabilities: {
        const QByteArray answer = ua.transact(ua.request("OPTIONS", ua.serverUri(), "sip:probe@127.0.0.1",
                                                         ua.serverUri(), cid, 1, QByteArray()));
        VERIFY_OR_DUMP(codeOf(answer) == 200, show(answer) + dump());
        QCOMPARE(headerOf(answer, "allow"), allow);
        QVERIFY2(headerOf(answer, "supported").isEmpty() && !answer.contains("100rel"), answer.constData());
        QCOMPARE(headerOf(answer, "allow-events"), QByteArray("presence, refer"));
        break;
    }
    case ChangeFromElsewhere: {
        // Another address repeats the registration's Call-ID, From and
        // Contact to remove it: challenged, and only the account's
        // credentials make it happen.
        const int account = 3007;
        const QByteArray user = num(account);
        const QByteArray contact = "Contact: " + ua.contact(user) + "\r\n";
        registerAdmitted(ua, account, cid);
        if (QTest::currentTestFailed())
            return;
        Ua other(mRig.sipPort);
        const QByteArray challenged = reRegister(other, user, cid, 3, contact + "Expires: 0\r\n");
        VERIFY_OR_DUMP(codeOf(challenged) == 401, show(challenged) + dump());
        QVERIFY(!headerOf(challenged, "www-authenticate").isEmpty());
        // A long expiry from there is challenged the same way.
        const QByteArray longer = reRegister(other, user, cid, 4, contact + "Expires: 86400\r\n");
        VERIFY_OR_DUMP(codeOf(longer) == 401, show(longer) + dump());
        QTest::qWait(300);
        QVERIFY(admitted(account, 1));
        QCOMPARE(mRig.db->value(QStringLiteral("select EXPIRE from TB_ACTIVE_SESSIONS where CID = ?"), {cid}).toInt(),
                 300);
        const QByteArray redirect = callTo(account);
        VERIFY_OR_DUMP(codeOf(redirect) == 302, show(redirect) + dump());
        QVERIFY(contactsOf(redirect).contains("@127.0.0.1:" + num(ua.port())));
        // With the credentials the removal is applied.
        SipMessagePtr challenge = SipMessage::parse(longer);
        const QByteArray auth = SipPhone::authorization(challenge.get(), user, "pw" + user, "REGISTER", other.serverUri());
        const QByteArray applied = reRegister(other, user, cid, 5, contact + "Expires: 0\r\n" + auth);
        VERIFY_OR_DUMP(codeOf(applied) == 200, show(applied) + dump());
        QCOMPARE(headerOf(applied, "expires"), QByteArray("0"));
        QVERIFY2(QTest::qWaitFor([&] { return registrations(account) == 0; }, 8000), qPrintable(dump()));
        break;
    }
    case DigestOverAnotherUri: {
        // RFC 2617 3.2.2.5: the digest's uri must be the Request-URI.
        const int account = 3008;
        const QByteArray user = num(account);
        const QByteArray answer = ua.registerUser(user, cid, "Contact: " + ua.contact(user) + "\r\nExpires: 300\r\n",
                                                  "pw" + user, "sip:elsewhere.example");
        VERIFY_OR_DUMP(codeOf(answer) == 400, show(answer) + dump());
        QVERIFY2(QTest::qWaitFor([&] { return registrations(account) == 0; }, 8000), qPrintable(dump()));
        break;
    }
    case WildcardWithExpiry: {
        // RFC 3261 10.3 step 6: "*" only with expiry 0 and alone.
        const int account = 3009;
        const QByteArray user = num(account);
        registerAdmitted(ua, account, cid);
        if (QTest::currentTestFailed())
            return;
        const QByteArray withExpiry = reRegister(ua, user, cid, 3, "Contact: *\r\nExpires: 300\r\n");
        VERIFY_OR_DUMP(codeOf(withExpiry) == 400, show(withExpiry) + dump());
        const QByteArray noExpiry = reRegister(ua, user, cid, 4, "Contact: *\r\n");
        VERIFY_OR_DUMP(codeOf(noExpiry) == 400, show(noExpiry) + dump());
        const QByteArray withContact =
            reRegister(ua, user, cid, 5, "Contact: *\r\nContact: " + ua.contact(user) + "\r\nExpires: 0\r\n");
        VERIFY_OR_DUMP(codeOf(withContact) == 400, show(withContact) + dump());
        QTest::qWait(300);
        QVERIFY(admitted(account, 1));
        break;
    }
    case OptionsForeignScheme: {
        const QByteArray answer =
            ua.transact(ua.request("OPTIONS", "nope:somebody", "sip:probe@127.0.0.1", ua.serverUri(), cid, 1, QByteArray()));
        VERIFY_OR_DUMP(codeOf(answer) == 416, show(answer) + dump());
        break;
    }
    case ContactOnAnyAddress: {
        // A presence subscription through the transport bound to 0.0.0.0:
        // the Contact of the 200 and of the NOTIFY names the address the
        // watcher can reach.
        Ua watcher(mAnyPort);
        const QByteArray uri = "sip:" + num(3010) + "@127.0.0.1:" + num(mAnyPort);
        const int before = watcher.received();
        const QByteArray answer = watcher.transact(watcher.request(
            "SUBSCRIBE", uri, "sip:watcher@127.0.0.1", uri, cid, 1,
            "Contact: " + watcher.contact("watcher") + "\r\nEvent: presence\r\nAccept: application/pidf+xml\r\nExpires: 60\r\n"));
        VERIFY_OR_DUMP(codeOf(answer) == 200, show(answer) + dump());
        const QByteArray expected = "sip:127.0.0.1:" + num(mAnyPort);
        QVERIFY2(contactsOf(answer).contains(expected), show(answer).toLatin1());
        QByteArray notify;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const QByteArray& d : watcher.since(before))
                    notify = d.startsWith("NOTIFY ") ? d : notify;
                return !notify.isEmpty();
            },
            8000));
        QVERIFY2(contactsOf(notify).contains(expected), show(notify).toLatin1());
        for (const QByteArray& d : watcher.since(before))
            QVERIFY2(!contactsOf(d).contains("0.0.0.0"), show(d).toLatin1());
        break;
    }
    case WildcardAcrossCallIds: {
        // RFC 3261 10.3 step 6: a phone that restarted (a new Call-ID) clears
        // the bindings it made before, from two addresses under two
        // Call-IDs. One challenge covers the request.
        const int account = 3006;
        const QByteArray user = num(account);
        Ua second(mRig.sipPort);
        const QByteArray headers = "Contact: " + ua.contact(user) + "\r\nExpires: 300\r\n";
        VERIFY_OR_DUMP(codeOf(ua.registerUser(user, cid + "-a", headers, "pw" + user)) == 200, dump());
        VERIFY_OR_DUMP(codeOf(second.registerUser(user, cid + "-b", "Contact: " + second.contact(user)
                                                                       + "\r\nExpires: 300\r\n",
                                                  "pw" + user))
                           == 200,
                       dump());
        QVERIFY(admitted(account, 2));
        const int admissions = mRig.server->count(QStringLiteral("PROC_AUTH_REGISTER_SESSION"));
        Ua restarted(mRig.sipPort);
        const QByteArray challenged = reRegister(restarted, user, cid + "-c", 1, "Contact: *\r\nExpires: 0\r\n");
        VERIFY_OR_DUMP(codeOf(challenged) == 401, show(challenged) + dump());
        SipMessagePtr challenge = SipMessage::parse(challenged);
        const QByteArray auth =
            SipPhone::authorization(challenge.get(), user, "pw" + user, "REGISTER", restarted.serverUri());
        const QByteArray removed = reRegister(restarted, user, cid + "-c", 2, "Contact: *\r\nExpires: 0\r\n" + auth);
        VERIFY_OR_DUMP(codeOf(removed) == 200, show(removed) + dump());
        QCOMPARE(statusLine(removed), QByteArray("SIP/2.0 200 OK"));
        QCOMPARE(headerOf(removed, "expires"), QByteArray("0"));
        QVERIFY2(QTest::qWaitFor([&] { return registrations(account) == 0; }, 8000), qPrintable(dump()));
        // The wildcard request made no registration of its own.
        QCOMPARE(mRig.server->count(QStringLiteral("PROC_AUTH_REGISTER_SESSION")), admissions);
        const QByteArray notFound = callTo(account);
        VERIFY_OR_DUMP(codeOf(notFound) == 404, show(notFound) + dump());
        QVERIFY(contactsOf(notFound).isEmpty());
        break;
    }
    case WildcardNotLater: {
        // RFC 3261 10.3 step 6: a binding of the same Call-ID is removed only
        // by a higher CSeq; otherwise nothing is removed.
        const int account = 3011;
        const QByteArray user = num(account);
        registerAdmitted(ua, account, cid);
        if (QTest::currentTestFailed())
            return;
        const QByteArray aborted = reRegister(ua, user, cid, 2, "Contact: *\r\nExpires: 0\r\n");
        VERIFY_OR_DUMP(codeOf(aborted) == 400, show(aborted) + dump());
        QTest::qWait(300);
        QVERIFY(admitted(account, 1));
        const QByteArray redirect = callTo(account);
        VERIFY_OR_DUMP(codeOf(redirect) == 302, show(redirect) + dump());
        break;
    }
    case ExpiryParameterFirst: {
        // RFC 3261 10.3 step 7: the Contact's expires parameter, else the
        // Expires header.
        const int account = 3012;
        const QByteArray user = num(account);
        const QByteArray ok = ua.registerUser(user, cid, "Contact: " + ua.contact(user) + ";expires=60\r\nExpires: 0\r\n",
                                              "pw" + user);
        VERIFY_OR_DUMP(codeOf(ok) == 200, show(ok) + dump());
        QCOMPARE(headerOf(ok, "expires"), QByteArray("60"));
        QVERIFY(admitted(account, 1));
        QCOMPARE(mRig.db->value(QStringLiteral("select EXPIRE from TB_ACTIVE_SESSIONS where CID = ?"), {cid}).toInt(),
                 60);
        const QByteArray removed =
            reRegister(ua, user, cid, 3, "Contact: " + ua.contact(user) + ";expires=0\r\nExpires: 3600\r\n");
        VERIFY_OR_DUMP(codeOf(removed) == 200, show(removed) + dump());
        QCOMPARE(headerOf(removed, "expires"), QByteArray("0"));
        QVERIFY2(QTest::qWaitFor([&] { return registrations(account) == 0; }, 8000), qPrintable(dump()));
        const QByteArray notFound = callTo(account);
        VERIFY_OR_DUMP(codeOf(notFound) == 404, show(notFound) + dump());
        break;
    }
    case UnknownRegisterLikeWrongPassword:
    case UnknownInviteLikeWrongPassword: {
        // A scanner must not tell an unknown account from a known one: the
        // challenge and the refusal of the answer are alike, only the nonce
        // and opaque differ; the log says which it was.
        const QByteArray method = kind == UnknownRegisterLikeWrongPassword ? "REGISTER" : "INVITE";
        struct Exchange {
            QByteArray challenge;
            QByteArray refusal;
        };
        const auto exchange = [&](const QByteArray& user, const QByteArray& callId) {
            Ua phone(mRig.sipPort);
            const QByteArray aor = "sip:" + user + "@127.0.0.1";
            const QByteArray ruri = method == "REGISTER" ? phone.serverUri() : uriAtServer(kCaller);
            const QByteArray to = method == "REGISTER" ? aor : uriAtServer(kCaller);
            const QByteArray headers = "Contact: " + phone.contact(user) + "\r\nExpires: 300\r\n";
            Exchange out;
            QByteArray branch;
            out.challenge = phone.transact(phone.request(method, ruri, aor, to, callId, 1, headers, &branch));
            if (method == "INVITE")
                phone.ack(out.challenge, ruri, callId, 1, branch);
            SipMessagePtr challenge = SipMessage::parse(out.challenge);
            const QByteArray auth = SipPhone::authorization(challenge.get(), user, "guess", method, ruri);
            if (!auth.isEmpty())
                out.refusal = phone.transact(phone.request(method, ruri, aor, to, callId, 2, headers + auth, &branch));
            if (method == "INVITE")
                phone.ack(out.refusal, ruri, callId, 2, branch);
            return out;
        };
        const Exchange known = exchange(num(3013), cid + "-k");
        const Exchange unknown = exchange("4999", cid + "-u");
        VERIFY_OR_DUMP(codeOf(known.challenge) == 401 && codeOf(known.refusal) == 403,
                       show(known.challenge) + show(known.refusal) + dump());
        VERIFY_OR_DUMP(codeOf(unknown.challenge) == 401, show(unknown.challenge) + dump());
        QCOMPARE(statusLine(unknown.challenge), statusLine(known.challenge));
        QCOMPARE(headerNames(unknown.challenge), headerNames(known.challenge));
        for (const char* param : {"scheme", "realm", "algorithm"})
            QCOMPARE(challengeParam(unknown.challenge, param), challengeParam(known.challenge, param));
        QCOMPARE(challengeParam(unknown.challenge, "realm"), QByteArray("zlnrealm-sbcreg"));
        QVERIFY(challengeParam(unknown.challenge, "nonce") != challengeParam(known.challenge, "nonce"));
        QVERIFY(challengeParam(unknown.challenge, "opaque") != challengeParam(known.challenge, "opaque"));
        VERIFY_OR_DUMP(codeOf(unknown.refusal) == 403, show(unknown.refusal) + dump());
        QCOMPARE(statusLine(unknown.refusal), statusLine(known.refusal));
        QCOMPARE(headerNames(unknown.refusal), headerNames(known.refusal));
        QVERIFY2(mRig.server->waitFor(QStringLiteral("unknown account 4999 - answered 403"), 5000), qPrintable(dump()));
        QCOMPARE(mRig.server->count(QStringLiteral("unknown account 3013")), 0);
        break;
    }
    }
}

QTEST_GUILESS_MAIN(TstServerSipUa)
#include "tst_server_sipua.moc"
