// Registrations of devices that restart, unregister and refresh, on the real
// signalling server and registrar database: one binding per contact address
// of an account, removals and queries never refused by the registration
// limit, and a callee that refreshes reachable at every moment. The test's
// user agents retransmit until answered, as phones do.
#include <QtTest>

#include "serverrig.h"
#include "tests/unit/endpoint/sipphone.h"

using namespace ServerTest;

namespace {

const char kAccount[] = "insert into TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT, "
                        "REGLIMIT, REG_HOST) values (%1, %2, '%3', %4, %5, 0, %6, %7)";

// 1001: digest, one registration at a time; 1002: digest, no limit; 1003:
// admitted without a digest (the caller); a gateway known by its host
// 127.0.0.2, without a digest, one registration at a time.
QStringList accounts()
{
    const QString a = QString::fromLatin1(kAccount);
    return {a.arg(1001).arg(1).arg("1001", "'pw1001'").arg(1).arg("1", "null"),
            a.arg(1002).arg(1).arg("1002", "'pw1002'").arg(1).arg("null", "null"),
            a.arg(1003).arg(1).arg("1003", "null").arg(0).arg("null", "null"),
            a.arg(1010).arg(2).arg("gw", "null").arg(0).arg("1", "'127.0.0.2'")};
}

// The reason phrase of an answer.
QByteArray reasonOf(const QByteArray& datagram)
{
    const QByteArray line = datagram.left(datagram.indexOf("\r\n"));
    const int sp = line.indexOf(' ', line.indexOf(' ') + 1);
    return sp < 0 ? QByteArray() : line.mid(sp + 1);
}

// The request with its Contact line replaced by `contact` (none when empty).
QByteArray withContact(QByteArray text, const QByteArray& contact)
{
    const int at = text.indexOf("Contact:");
    text.remove(at, text.indexOf("\r\n", at) + 2 - at);
    if (!contact.isEmpty())
        text.insert(at, "Contact: " + contact + "\r\n");
    return text;
}

} // namespace

class TstServerBindings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void restartKeepsOneBinding();
    void removalsAtTheLimit();
    void refreshingCalleeStaysReachable();

private:
    // Sends `text` and retransmits it every 500 ms until a final answer
    // comes (10 s at most); that answer's code, 0 without one.
    int finalAnswer(SipPhone& phone, const QByteArray& text);
    // A REGISTER of `user` from `phone` under `cid` (CSeq `cseq`, `contact`
    // in place of the phone's own when given, From and To at `host`),
    // repeated with the credentials when challenged; the final code. `cseq`
    // is left at the last CSeq sent.
    int registerAs(SipPhone& phone, const QByteArray& user, const QByteArray& cid, int& cseq, int expires = 300,
                   const QByteArray& contact = QByteArray(), const QByteArray& host = "127.0.0.1");
    // A call from 1003 to `called`: the final code (the request is
    // acknowledged); the answer in `answer`.
    int call(const QByteArray& called, QByteArray* answer = nullptr);
    // Live registrations of the account, their Call-IDs in id order.
    QStringList liveRegistrations(int account);

    SystemRig mRig;
    SipPhone mCaller;
    int mCalls = 0;
};

void TstServerBindings::initTestCase()
{
    mRig.fb = SbcTest::FbTestEnv::load();
    QString err;
    QVERIFY2(mRig.setUp(QStringLiteral("bindings"), accounts(), &err), qPrintable(err));
}

void TstServerBindings::cleanupTestCase()
{
    if (mRig.server)
        mRig.server->stop();
    mRig.controller.reset();
    mRig.db.reset();
    mRig.fb.removeDatabases();
}

int TstServerBindings::finalAnswer(SipPhone& phone, const QByteArray& text)
{
    const int before = phone.count();
    const auto finalCode = [&] {
        const QList<int> codes = phone.codes();
        for (int i = before; i < codes.size(); ++i)
            if (codes.at(i) >= 200)
                return codes.at(i);
        return 0;
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        phone.send(text, mRig.sipPort);
        if (QTest::qWaitFor(
                [&] {
                    phone.settle(0);
                    return finalCode() != 0;
                },
                500))
            return finalCode();
    }
    return 0;
}

int TstServerBindings::registerAs(SipPhone& phone, const QByteArray& user, const QByteArray& cid, int& cseq,
                                  int expires, const QByteArray& contact, const QByteArray& host)
{
    const auto request = [&](const QByteArray& extra) {
        QByteArray text = phone.registerRequest(user, cid, cseq, cid + "-" + QByteArray::number(cseq), mRig.sipPort,
                                                expires, extra);
        text.replace("@127.0.0.1>", "@" + host + ">");
        return contact.isNull() ? text : withContact(text, contact);
    };
    int code = finalAnswer(phone, request(QByteArray()));
    if (code != 401)
        return code;
    const QByteArray auth = SipPhone::authorization(phone.at(phone.count() - 1).get(), user, "pw" + user, "REGISTER",
                                                    SipPhone::serverUri(mRig.sipPort));
    ++cseq;
    return finalAnswer(phone, request(auth));
}

int TstServerBindings::call(const QByteArray& called, QByteArray* answer)
{
    const QByteArray cid = "call-" + QByteArray::number(++mCalls) + "-" + newCallId(QString()).toLatin1();
    const QByteArray branch = "c" + QByteArray::number(mCalls);
    QByteArray invite = mCaller.request("INVITE", "1003", cid, 1, branch, mRig.sipPort);
    invite.replace("To: <sip:1003@", "To: <sip:" + called + "@");
    const int code = finalAnswer(mCaller, invite);
    if (code != 0) {
        if (answer)
            *answer = mCaller.answers().last();
        mCaller.send(mCaller.request("ACK", "1003", cid, 1, branch, mRig.sipPort), mRig.sipPort);
    }
    return code;
}

QStringList TstServerBindings::liveRegistrations(int account)
{
    QList<QVariantList> rows;
    mRig.db->exec(QStringLiteral("select CID from TB_ACTIVE_SESSIONS where SES_TYPE = 3 and SES_ACC_ID = ? "
                                 "order by ID"),
                  {account}, &rows);
    QStringList cids;
    for (const QVariantList& row : qAsConst(rows))
        cids << row.value(0).toString();
    return cids;
}

void TstServerBindings::restartKeepsOneBinding()
{
    // A phone registers 1001 (one registration at a time), restarts without
    // unregistering and registers the same address again under a new
    // Call-ID, its contact's user part changed as some phones do.
    SipPhone phone;
    const QByteArray address = "127.0.0.1:" + QByteArray::number(phone.port());
    int cseq = 1;
    QCOMPARE(registerAs(phone, "1001", "boot-1", cseq), 200);
    cseq = 1;
    const int restarted = registerAs(phone, "1001", "boot-2", cseq, 300, "<sip:1001-0x5ea1@" + address + ">");
    VERIFY_OR_DUMP(restarted == 200, mRig.server->dump());
    QCOMPARE(liveRegistrations(1001), QStringList{"boot-2"});
    QCOMPARE(mRig.db->value(QStringLiteral("select RSTATUS || ',' || RTYPE || ',' || RDESC from TB_ARCHIVE_SESSIONS "
                                           "where CID = 'boot-1'"))
                 .toString(),
             QStringLiteral("0,2,Registration replaced by a new one of its contact"));
    QByteArray answer;
    QCOMPARE(call("1001", &answer), 302);
    QVERIFY2(QString::fromLatin1(answer).contains(
                 QRegularExpression(QStringLiteral("\r\nContact: *<?sip:1001@%1[^0-9]").arg(QString::fromLatin1(address)))),
             answer.constData());

    // A second device at the limit is refused, and changes nothing.
    SipPhone second;
    int secondCseq = 1;
    QCOMPARE(registerAs(second, "1001", "other-1", secondCseq), 403);
    QCOMPARE(reasonOf(second.answers().last()), QByteArray("Call limit detected"));
    QCOMPARE(liveRegistrations(1001), QStringList{"boot-2"});

    // The phone unregisters on its last Call-ID: nothing of it remains,
    // and a call to the account finds no one.
    ++cseq;
    QCOMPARE(finalAnswer(phone, phone.registerRequest("1001", "boot-2", cseq, "boot-2-z", mRig.sipPort, 0)), 200);
    QCOMPARE(osip_list_size(&phone.at(phone.count() - 1)->contacts), 0);
    QTRY_COMPARE(liveRegistrations(1001), QStringList{});
    QCOMPARE(call("1001"), 404);
}

void TstServerBindings::removalsAtTheLimit()
{
    // The gateway (no digest, one registration at a time) is bound; its
    // query, its removals and a new registration of its own address are
    // answered, each on a new Call-ID, as for an account below its limit.
    const QByteArray gwAt = "127.0.0.2";
    const QHostAddress gwHost(QString::fromLatin1(gwAt));
    SipPhone gw(gwHost);
    const QByteArray bound = "<sip:radio@127.0.0.2:" + QByteArray::number(gw.port()) + ">";
    int cseq = 1;
    QCOMPARE(registerAs(gw, "radio", "gw-1", cseq, 300, QByteArray(), gwAt), 200);
    QCOMPARE(liveRegistrations(1010), QStringList{"gw-1"});

    cseq = 1;
    QCOMPARE(registerAs(gw, "radio", "gw-2", cseq, -1, QByteArray(""), gwAt), 200);
    QCOMPARE(osip_list_size(&gw.at(gw.count() - 1)->contacts), 1);
    QCOMPARE(liveRegistrations(1010), QStringList{"gw-1"});

    cseq = 1;
    QCOMPARE(registerAs(gw, "radio", "gw-3", cseq, 0, bound, gwAt), 200);
    QTRY_COMPARE(liveRegistrations(1010), QStringList{});

    cseq = 1;
    QCOMPARE(registerAs(gw, "radio", "gw-4", cseq, 300, QByteArray(), gwAt), 200);
    // Another address of the gateway at its limit is refused.
    SipPhone second(gwHost);
    int secondCseq = 1;
    QCOMPARE(registerAs(second, "radio", "gw-5", secondCseq, 300, QByteArray(), gwAt), 403);
    cseq = 1;
    QCOMPARE(registerAs(gw, "radio", "gw-6", cseq, 0, "*", gwAt), 200);
    QTRY_COMPARE(liveRegistrations(1010), QStringList{});
    cseq = 1;
    QCOMPARE(registerAs(second, "radio", "gw-7", cseq, 300, QByteArray(), gwAt), 200);
    QCOMPARE(liveRegistrations(1010), QStringList{"gw-7"});
}

void TstServerBindings::refreshingCalleeStaysReachable()
{
    // The callee refreshes its registration as each call to it arrives
    // (sent right after the INVITE, so that its refresh and the call's
    // route meet in the database): every call finds it.
    SipPhone callee;
    int cseq = 1;
    QCOMPARE(registerAs(callee, "1002", "callee-1", cseq), 200);
    const int rounds = 60;
    int redirected = 0;
    int notFound = 0;
    for (int i = 0; i < rounds; ++i) {
        const QByteArray cid = "round-" + QByteArray::number(i) + "-" + newCallId(QString()).toLatin1();
        const QByteArray branch = "r" + QByteArray::number(i);
        QByteArray invite = mCaller.request("INVITE", "1003", cid, 1, branch, mRig.sipPort);
        invite.replace("To: <sip:1003@", "To: <sip:1002@");
        mCaller.send(invite, mRig.sipPort);
        ++cseq;
        const QByteArray refresh =
            callee.registerRequest("1002", "callee-1", cseq, "rf" + QByteArray::number(cseq), mRig.sipPort, 300);
        QCOMPARE(finalAnswer(callee, refresh), 200);
        const int code = finalAnswer(mCaller, invite);
        mCaller.send(mCaller.request("ACK", "1003", cid, 1, branch, mRig.sipPort), mRig.sipPort);
        redirected += code == 302 ? 1 : 0;
        notFound += code == 404 ? 1 : 0;
    }
    VERIFY_OR_DUMP(notFound == 0, QStringLiteral("%1 of %2 calls answered 404").arg(notFound).arg(rounds));
    QCOMPARE(redirected, rounds);
}

QTEST_GUILESS_MAIN(TstServerBindings)
#include "tst_server_bindings.moc"
