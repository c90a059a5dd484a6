// The signalling server as a whole: the real program against the real
// database controller and a registrar database on the fixture's Firebird
// server, with sipp as the SIP peer.
#include <QtTest>

#include "serverrig.h"

using namespace ServerTest;

namespace {

// Runs the real signalling server end to end against its database controller and a registrar
// database seeded with four SIP accounts, using sipp as the SIP peer. The test slots run in
// declaration order and build on each other. registration stores the callee's sipp port in
// mCalleePort, which calls needs. The sessions left active by registration and sqlTextStaysText
// are the ones stopEndsEverySession counts and expects to be archived on stop. Each check reads
// either the server's log lines (waitFor, lines, count) or the registrar tables (value, exec).
const char kAccounts[] = "insert into TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT) "
                         "values (%1, 1, '%2', '%3', %4, %5)";

// Each QString::arg fills the lowest remaining placeholder, and the two-string arg fills the next
// two. For 1001 this gives %1=1001, %2='1001', %3='pw1001', %4=1, %5=0. Account 1003 alone gets
// CALLLIMIT 1, for the call limit row. Account 1004's doubled quotes are SQL escapes, so the
// stored name and secret are o'brien and pw'x.
QStringList accounts()
{
    return {QString::fromLatin1(kAccounts).arg(1001).arg("1001", "pw1001").arg(1).arg(0),
            QString::fromLatin1(kAccounts).arg(1002).arg("1002", "pw1002").arg(2).arg(0),
            QString::fromLatin1(kAccounts).arg(1003).arg("1003", "pw1003").arg(1).arg(1),
            QString::fromLatin1(kAccounts).arg(1004).arg("o''brien", "pw''x").arg(1).arg(0)};
}

// The ACK that calls passes to the scenario through the ACK value. The bracketed fields are sipp
// keywords filled at run time, and the last_ fields copy headers from the last message received.
const QString kInviteAck = QStringLiteral(R"(<send><![CDATA[
      ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]></send>)");

// One refresh of a registration: same Call-ID, no credentials.
const QString kRefresh = QStringLiteral(R"(<pause milliseconds="300"/>
  <send retrans="500"><![CDATA[

      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[service]@[local_ip]>;tag=[call_number]
      To: <sip:[service]@[local_ip]>
      Call-ID: [call_id]
      CSeq: [cseq] REGISTER
      Contact: <sip:[service]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Expires: 300
      Content-Length: 0

    ]]></send>
  <recv response="100" optional="true"/>
  <recv response="200"/>
)");

} // namespace

// The slots depend on running in this order; for example, calls fails at once if registration has
// not set mCalleePort.
class TstServerSystem : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void startsFromTheDatabase();
    void registration();
    void calls_data();
    void calls();
    void sqlTextStaysText();
    void stopEndsEverySession();

private:
    // localPort receives the local port sipp used and may be null; refreshes is the number of
    // extra REGISTERs sent after the first.
    bool registerUser(const QString& user, const QString& password, const QString& cid, quint16* localPort,
                      int refreshes, QString* report);

    SystemRig mRig;
    Sipp mSipp;
    // Stays 0 until registration succeeds; calls checks the 302 Contact against this port.
    quint16 mCalleePort = 0;
};

// A missing or unusable sipp skips every test instead of failing. The Firebird environment is
// loaded into the rig before setUp creates the databases and inserts the accounts.
void TstServerSystem::initTestCase()
{
    QString err;
    if (!mSipp.init(&err))
        QSKIP(qPrintable(err));
    mRig.fb = SbcTest::FbTestEnv::load();
    QVERIFY2(mRig.setUp(QStringLiteral("system"), accounts(), &err), qPrintable(err));
}

// The controller and database handles are released before removeDatabases deletes the databases
// they were using.
void TstServerSystem::cleanupTestCase()
{
    if (mRig.server)
        mRig.server->stop();
    mRig.controller.reset();
    mRig.db.reset();
    mRig.fb.removeDatabases();
}

bool TstServerSystem::registerUser(const QString& user, const QString& password, const QString& cid,
                                   quint16* localPort, int refreshes, QString* report)
{
    // kRefresh.repeated(n) concatenates n refresh blocks into the template's REFRESHES slot; with
    // n = 0 the slot is empty and only the initial REGISTER is sent.
    return mSipp.run(QStringLiteral("register.xml.in"),
                     {{"USER", user}, {"PASS", password}, {"CALLID", cid}, {"REFRESHES", kRefresh.repeated(refreshes)}},
                     mRig.sipPort, user, localPort, report);
}

// First waits for the last expected line so the whole sequence has been logged. It then checks the
// order, and that the Firebird password appears in no line.
void TstServerSystem::startsFromTheDatabase()
{
    ServerProcess& srv = *mRig.server;
    // SBCP1: parameters from the controller, the password never in a line.
    QVERIFY(srv.waitFor(QStringLiteral("connected to DB controller service")));
    QVERIFY(srv.waitFor(QStringLiteral("DB params from DB controller[host=127.0.0.1,file=%1,user=%2,pswd=*****,"
                                       "segment=DEFAULT]")
                            .arg(mRig.file, mRig.fb.user())));
    QVERIFY(srv.waitFor(QStringLiteral("DB Status changed -> [connected]")));
    // Endpoint start from the database, in this order.
    const QStringList expected{
        QStringLiteral("Set SIP log level to 5"),
        QStringLiteral("INFORM DB about START SBC  - DB RESULT(0)"),
        QStringLiteral("signalling endpont - STARTED with 5 log level"),
        QStringLiteral("we FOUND 1 transport(s)"),
        QStringLiteral("we TRY START endpont transport: test[ID=7, IP=127.0.0.1:%1, PROTOCOL=udp]").arg(mRig.sipPort),
        QStringLiteral("endpont transport: test[ID=7] -> STARTED"),
        QStringLiteral("media resource appended: [srvID=1,resName=default,srvIP=127.0.0.1,srvPort=%1,"
                       "srvMPortStart=10000,srvMPortCount=1000] -> OK")
            .arg(mRig.media.serverPort()),
    };
    QVERIFY2(srv.waitFor(expected.last()), qPrintable(srv.dump()));
    // at is the index of the previous match. Each search starts just after it, so found > at fails
    // only when a line is missing or out of order. Example: with matches at 3 and 5, the second
    // search starts at 4.
    int at = -1;
    for (const QString& want : expected) {
        int found = -1;
        for (int i = at + 1; i < srv.lines().size() && found < 0; ++i)
            found = srv.lines().at(i).contains(want) ? i : -1;
        QVERIFY2(found > at, qPrintable(want + "\n" + srv.dump()));
        at = found;
    }
    // The media server's control link is opened.
    QVERIFY(QTest::qWaitFor([&] { return mRig.media.hasPendingConnections(); }, 15000));
    for (const QString& line : srv.lines())
        QVERIFY2(!line.contains(mRig.fb.password()), qPrintable(line));
}

// Account 1002 is registered with two refreshes under a single Call-ID, so all three REGISTERs
// must map to one active row.
void TstServerSystem::registration()
{
    // The callee registers (password kept as a hash) and refreshes twice.
    const QString cid = newCallId(QStringLiteral("reg-"));
    QString report;
    VERIFY_OR_DUMP(registerUser(QStringLiteral("1002"), QStringLiteral("pw1002"), cid, &mCalleePort, 2, &report),
                   report + mRig.server->dump());
    QCOMPARE(mRig.activeRows(cid), 1);
    // The extra 2 matches the two refreshes requested in registerUser.
    QVERIFY(mRig.server->waitFor(QStringLiteral("ReNew Register Call [tr=test[7], user=1002"), 5000, 2));
    // After the refreshes have been to the database the registration is
    // still the admitted one (and so can be called).
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     // Polls because the refreshes reach the database after their 200 responses;
                     // ASTATUS 2 is the value this test treats as admitted.
                     return mRig.db->value(QStringLiteral("select ASTATUS from TB_ACTIVE_SESSIONS where CID = ?"), {cid})
                                .toInt()
                            == 2;
                 },
                 5000),
             qPrintable(mRig.server->dump()));
    const QVariant host = mRig.db->value(QStringLiteral("select FROM_HOST || ':' || FROM_PORT || '|' || OWNER_USER || "
                                                        "'|' || TR_ID || '|' || SES_TYPE from TB_ACTIVE_SESSIONS "
                                                        "where CID = ?"),
                                         {cid});
    QCOMPARE(host.toString(), QStringLiteral("127.0.0.1:%1|1002|7|3").arg(mCalleePort));
}

// routeMethod is written to ROUTE_DEF_METHOD before each call; the registered callee gives 503
// under both non-zero methods. Caller 7777 has no account.
void TstServerSystem::calls_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("called");
    QTest::addColumn<int>("routeMethod");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");

    QTest::newRow("302 to the registered contact") << "invite.xml.in" << "1001" << "1002" << 0 << 302 << "";
    QTest::newRow("unknown callee 404") << "invite.xml.in" << "1001" << "4711" << 0 << 404 << "";
    QTest::newRow("route method 1 503") << "invite.xml.in" << "1001" << "1002" << 1 << 503 << "";
    QTest::newRow("route method 2 503") << "invite.xml.in" << "1001" << "1002" << 2 << 503 << "";
    QTest::newRow("unknown caller challenged 401") << "request_refused.xml.in" << "7777" << "1002" << 0 << 401
                                                   << "Unauthorized";
    // Told only after authentication: a stranger cannot learn of the account.
    QTest::newRow("call limit 403") << "invite.xml.in" << "1003" << "1002" << 0 << 403 << "Call limit detected";
}

void TstServerSystem::calls()
{
    QFETCH(QString, scenario);
    QFETCH(QString, caller);
    QFETCH(QString, called);
    QFETCH(int, routeMethod);
    QFETCH(int, code);
    QFETCH(QString, reason);
    QVERIFY2(mCalleePort != 0, "the callee did not register");
    RegistrarDb& db = *mRig.db;
    // Switched back to 0 right after sipp finishes and before its result is checked, so a failing
    // row cannot leave the method set for later rows.
    QVERIFY(db.exec(QStringLiteral("update DB_OPTIONS set INT_VALUE = ? where OPTION_NAME = 'ROUTE_DEF_METHOD'"),
                    {routeMethod}));
    // Account 1003 may have one call: it has one already.
    QVERIFY(db.exec(QStringLiteral("delete from TB_ACTIVE_SESSIONS where CID = 'busy'")));
    // Deleted and then re-inserted so every row starts with exactly one active session for account
    // 1003, which is at its limit.
    QVERIFY(db.exec(QStringLiteral("insert into TB_ACTIVE_SESSIONS (ID, CID, SES_TYPE, SES_ACC_ID, TR_ID, ASTATUS, "
                                   "FSTATUS) values (1000000, 'busy', 1, 1003, 7, 2, 2)")));

    const QString cid = newCallId(QStringLiteral("call-"));
    // CONTACT_RE defaults to ".", which matches any response. PASS follows the seeded pattern, so
    // 7777 sends pw7777, which no account has.
    QHash<QString, QString> values{{"USER", caller},
                                   {"PASS", QStringLiteral("pw") + caller},
                                   {"CALLID", cid},
                                   {"CODE", QString::number(code)},
                                   {"METHOD", QStringLiteral("INVITE")},
                                   {"REASON", reason},
                                   {"ACK", kInviteAck},
                                   {"CONTACT_RE", QStringLiteral(".")}};
    if (code == 302)
        values.insert("CONTACT_RE", QStringLiteral("Contact: *.?sip:1002@127\\.0\\.0\\.1:%1[^0-9]").arg(mCalleePort));
    else if (scenario == QLatin1String("invite.xml.in") && !reason.isEmpty())
        values.insert("CONTACT_RE", QStringLiteral("^SIP/2\\.0 %1 %2").arg(code).arg(reason));
    QString report;
    const bool ok = mSipp.run(scenario, values, mRig.sipPort, called, nullptr, &report);
    QVERIFY(db.exec(QStringLiteral("update DB_OPTIONS set INT_VALUE = 0 where OPTION_NAME = 'ROUTE_DEF_METHOD'")));
    VERIFY_OR_DUMP(ok, report + "\n" + mRig.server->dump());

    // The call's row is archived once the call is over (a refused call's too).
    QVERIFY2(QTest::qWaitFor([&] { return mRig.activeRows(cid) == 0; }, 5000), qPrintable(mRig.server->dump()));
    // The pre-inserted busy session must survive the call, whether or not the call was refused.
    QCOMPARE(db.value(QStringLiteral("select count(*) from TB_ACTIVE_SESSIONS where SES_ACC_ID = 1003")).toInt(), 1);
    // The unauthenticated caller only has its active row checked; the archive checks apply to the
    // other rows.
    if (caller != QLatin1String("7777")) {
        QCOMPARE(db.value(QStringLiteral("select count(*) from TB_ARCHIVE_SESSIONS where CID = ?"), {cid}).toInt(), 1);
        QCOMPARE(db.value(QStringLiteral("select URI_TO from TB_ARCHIVE_SESSIONS where CID = ?"), {cid}).toString(),
                 QStringLiteral("<sip:%1@127.0.0.1:%2>").arg(called).arg(mRig.sipPort));
    }
}

// The Call-ID holds a quote, a comment marker and %3 and %1 markers. Any of these would change if
// the server built its SQL by plain text substitution or with QString::arg.
void TstServerSystem::sqlTextStaysText()
{
    // A user name with a quote and a Call-ID that looks like SQL and carries
    // a place marker are stored as they are.
    const QString cid = QStringLiteral("x'),(1);--%3'%1");
    QString report;
    VERIFY_OR_DUMP(registerUser(QStringLiteral("o'brien"), QStringLiteral("pw'x"), cid, nullptr, 0, &report),
                   report + mRig.server->dump());
    QList<QVariantList> rows;
    // The admission reaches the database just after the 200.
    QVERIFY(QTest::qWaitFor(
        [&] {
            rows.clear();
            return mRig.db->exec(QStringLiteral("select CID, OWNER_USER, ASTATUS from TB_ACTIVE_SESSIONS "
                                                "where CID = ?"),
                                 {cid}, &rows)
                   && rows.size() == 1 && rows.first().at(2).toInt() == 2;
        },
        5000));
    QCOMPARE(rows.first().at(1).toString(), QStringLiteral("o'brien"));
    // Still four accounts, so nothing in the Call-ID ran as a statement of its own.
    QCOMPARE(mRig.db->value(QStringLiteral("select count(*) from TB_SIP_ACCOUNTS")).toInt(), 4);
    // The log shows the statement with the values written in.
    QVERIFY(mRig.server->count(QStringLiteral("PROC_NEW_REGISTER_SESSION(1,'x''),(1);--%3''%1',7,'o''brien',"
                                              "'127.0.0.1',"))
            >= 1);
}

// Expects at least the two registrations made earlier, from 1002 and o'brien. Stop must exit with
// code 0, report that active count to the database, log the shutdown steps in order, and archive
// every active row.
void TstServerSystem::stopEndsEverySession()
{
    const int active = mRig.db->value(QStringLiteral("select count(*) from TB_ACTIVE_SESSIONS")).toInt();
    QVERIFY(active >= 2);
    QCOMPARE(mRig.server->stop(), 0);
    const QStringList& lines = mRig.server->lines();
    QVERIFY2(mRig.server->count(QStringLiteral("INFORM DB about STOP SBC  - DB RESULT(%1)").arg(active)) == 1,
             qPrintable(lines.join('\n').right(3000)));
    const QStringList order{QStringLiteral("INFORM DB about STOP SBC"), QStringLiteral("SIP subsystem STOPPED"),
                            QStringLiteral("Database subsystem STOPPED"), QStringLiteral("SYSTEM STOPPED with code 0")};
    int at = -1;
    for (const QString& want : order) {
        int found = -1;
        for (int i = at + 1; i < lines.size() && found < 0; ++i)
            found = lines.at(i).contains(want) ? i : -1;
        QVERIFY2(found > at, qPrintable(want));
        at = found;
    }
    QCOMPARE(mRig.db->value(QStringLiteral("select count(*) from TB_ACTIVE_SESSIONS")).toInt(), 0);
    // Each active session becomes exactly one archive row with RTYPE 3001.
    QCOMPARE(mRig.db->value(QStringLiteral("select count(*) from TB_ARCHIVE_SESSIONS where RTYPE = 3001")).toInt(),
             active);
    // No log line ever showed an account's password.
    for (const QString& line : lines) {
        // pw1001 was sent by caller 1001's calls and pw1002 by the callee's registration, so both
        // went through the server.
        QVERIFY2(!line.contains(QLatin1String("pw1001")) && !line.contains(QLatin1String("pw1002")), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TstServerSystem)
#include "tst_server_system.moc"
