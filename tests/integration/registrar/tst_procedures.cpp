// Stored procedures of the registrar database, run against the private
// Firebird server on a database freshly restored from the committed backup
// for every case (and, for the patches, from an older backup kept under
// fixtures/).
#include "registrartestdb.h"

#include <QFile>
#include <QSqlField>
#include <QtTest>

// Runs the registrar database's stored procedures on a private Firebird server and compares both
// what they answer and the rows they leave behind with fixed expectations. Most cases are rows of
// one data table: each restores a fresh database, runs the two shared transport rows and the
// case's own setup statements, makes one call, and then checks either that the call fails or that
// its rows match column by column, followed by an optional check query whose joined text must
// equal a given string. The other slots test URI decoding and encoding, patch files applied by
// splitting at '^', routing cost under many unrelated sessions, and two status write-back
// sequences that must leave equal tables. The helpers above the class only build SQL text; running
// it and formatting the results are left to the test database wrapper, and the metatype
// declaration lets a list of expected rows be a QTest data column.
Q_DECLARE_METATYPE(QList<QVariantMap>)

namespace {

// A null QVariant used both as an expected SQL NULL in rowMatches and as a NULL argument passed
// through sqlValue.
const QVariant null;
// The realm expected when the restored REALM option is left as it is and the account sets no
// REALM; kFallbackRealm is expected once that option's STR_VALUE is set to NULL.
const QString kDefaultRealm = "zlnrealm-sbcreg";
const QString kFallbackRealm = "ddnm-ebae-szbjj";

// Transport 2 (udp) and 3 (tcp) exist in every case.
const QStringList kBase{
    sqlInsert("TB_SIP_IP_TRANSPORTS", {{"ID", 2}, {"PROTOCOL", "udp"}, {"IP", "0.0.0.0"},
                                       {"PORT", 5060}, {"NAME", "main"}, {"IS_IP_V6", 0}}),
    sqlInsert("TB_SIP_IP_TRANSPORTS", {{"ID", 3}, {"PROTOCOL", "tcp"}, {"IP", "0.0.0.0"},
                                       {"PORT", 5061}, {"NAME", "stream"}, {"IS_IP_V6", 0}}),
};

// A user account (type 1, any transport, digest) with the given overrides.
QString account(int id, const QString& name, const QVariantMap& extra = {})
{
    // The defaults come first, so a key in extra replaces its default. A null value in extra
    // writes NULL, which is how the account-list case gets an account without a type. The
    // "pw-alice" passwords expected below come from the SECRET prefix.
    QVariantMap cols{{"ID", id}, {"ACCOUNTTYPEID", 1}, {"NAME", name},
                     {"SECRET", "pw-" + name}, {"SECRET_MODE", 2}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        cols[it.key()] = it.value();
    // Only builds the INSERT text; the caller runs it, usually after kBase so that transport ids 2
    // and 3 already exist.
    return sqlInsert("TB_SIP_ACCOUNTS", cols);
}

// The admission of an authenticated REGISTER (`procedure` "NEW": the
// first one, before any challenge).
QString reg(const QVariant& user, const QVariant& host, const QVariant& port, const QVariant& expire,
            const QString& cid = "cid", const QVariant& tr = 2, const QString& procedure = "AUTH")
{
    // The procedure name is spliced into the SQL, so "AUTH" calls PROC_AUTH_REGISTER_SESSION and
    // "NEW" calls PROC_NEW_REGISTER_SESSION. The multi-argument arg() fills %1 to %7 in one pass,
    // so a quoted value that contains a '%' marker is not substituted again. The first argument is
    // always 1.
    return QString("select * from PROC_%7_REGISTER_SESSION(1,%1,%2,%3,%4,%5,%6)")
        .arg(sqlValue(cid), sqlValue(tr), sqlValue(user), sqlValue(host), sqlValue(port),
             sqlValue(expire), procedure);
}

QString invite(const QVariant& user, const QVariant& to, const QString& cid = "call",
               const QVariant& tr = 2, const QString& procedure = "AUTH")
{
    return QString("select * from PROC_%6_INVITE_SESSION(1,%1,%2,%3,'10.0.0.7',5060,%4,%5)")
        .arg(sqlValue(cid), sqlValue(tr), sqlValue(user), sqlValue(to),
             sqlValue(QString("sip:caller@sbc.example")), procedure);
}

// A live, authorised registration row of account `acc` at host:port,
// written as it is.
QString sessionRow(int id, int acc, const QString& host, const QVariant& port, const QString& cid)
{
    // Bypasses the admission procedures and writes an authorised (ASTATUS 2, FSTATUS 2)
    // registration (SES_TYPE 3) with an explicit id. The case that uses it puts these rows at ids
    // 5 to 8 and still expects the next admission to get session 2.
    return sqlInsert("TB_ACTIVE_SESSIONS", {{"ID", id}, {"IS_INCOMING", 1}, {"CID", cid}, {"SES_TYPE", 3},
                                            {"SES_ACC_ID", acc}, {"TR_ID", 2}, {"ASTATUS", 2}, {"FSTATUS", 2},
                                            {"OWNER_USER", "u"}, {"FROM_HOST", host}, {"FROM_PORT", port},
                                            {"EXPIRE", 3600}});
}

// The first, unchallenged REGISTER, with the fixed Call-ID "cid" on transport 2; the check texts
// ending in ",cid" depend on it.
QString newReg(const QVariant& user, const QVariant& host, const QVariant& port, const QVariant& expire)
{
    return reg(user, host, port, expire, "cid", 2, "NEW");
}

// The first, unchallenged INVITE, with the fixed Call-ID "call" on transport 2.
QString newInvite(const QVariant& user, const QVariant& to)
{
    return invite(user, to, "call", 2, "NEW");
}

// The route of one session. writeBackSequences rewrites a route(0) call to the session id it gets
// at run time.
QString route(int id)
{
    return QString("select * from BUILD_SESSION_ROUTE(%1)").arg(id);
}

// The option name is pasted between quotes, while the value goes through sqlValue, so passing null
// sets INT_VALUE to NULL, as one ROUTE_DEF_METHOD case needs.
QString setOption(const QString& name, const QVariant& intValue)
{
    return QString("update DB_OPTIONS set INT_VALUE = %1 where OPTION_NAME = '%2'")
        .arg(sqlValue(intValue), name);
}

// Each archived row carries the live-session count as its last column. "2,0,2,User successfully
// removed,0" reads as: session 2, RSTATUS 0, RTYPE 2, that description, and no live session left.
const QString kArchive = "select ID, RSTATUS, RTYPE, RDESC, (select count(*) from TB_ACTIVE_SESSIONS) "
                         "from TB_ARCHIVE_SESSIONS order by ID";
const QString kActiveCount = "select count(*) from TB_ACTIVE_SESSIONS";

// Setup for routing: caller alice (static, so admitted at once), callee bob
// registered from 10.0.0.1:5060 and 10.0.0.2:5070 (sessions 2 and 3), and a
// call from alice to bob (session 4).
QStringList routeSetup(const QVariantMap& alice = {}, const QVariantMap& bob = {},
                       const QString& to = "<sip:bob@sbc.example;user=phone?subject=hi>")
{
    // Both accounts default to SECRET_MODE 0 here, and the caller's overrides are merged over that
    // default key by key.
    QVariantMap a{{"SECRET_MODE", 0}};
    for (auto it = alice.begin(); it != alice.end(); ++it)
        a[it.key()] = it.value();
    QVariantMap b{{"SECRET_MODE", 0}};
    for (auto it = bob.begin(); it != bob.end(); ++it)
        b[it.key()] = it.value();
    // The order gives the ids: the session generator hands out 2 and 3 to bob's registrations and
    // 4 to alice's call, which is why the route cases call route(4). The default To carries angle
    // brackets, a user=phone parameter and a header, so the cases can see which parts the route
    // keeps.
    return {account(10, "alice", a), account(11, "bob", b),
            reg("bob", "10.0.0.1", 5060, 3600, "r1"), reg("bob", "10.0.0.2", 5070, 3600, "r2"),
            invite("alice", to)};
}

// Checks only the columns named in expected; any other column of the actual row is ignored. A null
// must meet a null on both sides. Non-null values are compared as text, with the actual value
// trimmed of the blanks Firebird pads CHAR columns with, so an expected int 2 matches a stored
// "2". On a mismatch, why names the column and both values.
bool rowMatches(const QSqlRecord& actual, const QVariantMap& expected, QString* why)
{
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // indexOf gives -1 for a column the procedure does not return, which counts as a mismatch
        // rather than being skipped.
        const int i = actual.indexOf(it.key());
        if (i < 0) {
            *why = QString("no column %1").arg(it.key());
            return false;
        }
        // A null expected value is satisfied by nullness alone; the text comparison runs only when
        // both sides are non-null.
        if (it.value().isNull() != actual.isNull(i)
            || (!it.value().isNull()
                && it.value().toString() != actual.value(i).toString().trimmed())) {
            *why = QString("%1 is '%2'%3, expected '%4'%5")
                       .arg(it.key(), actual.value(i).toString(),
                            actual.isNull(i) ? " (null)" : "", it.value().toString(),
                            it.value().isNull() ? " (null)" : "");
            return false;
        }
    }
    return true;
}

// The text of patch `number` of the source tree (empty when unreadable).
QString patchText(int number)
{
    // The number is zero-padded to eight digits, so patch 2 is read from patch00000002.sql. An
    // unset SBC_SOURCE_DIR, a missing file and a failed open all give an empty string, which is
    // what stops the patch loop in patchKeepsSchemaProcedures.
    QFile patch(qEnvironmentVariable("SBC_SOURCE_DIR")
                + QString("/Sbc/zln-sbc-db/database/patches/patch%1.sql").arg(number, 8, 10, QChar('0')));
    return patch.open(QIODevice::ReadOnly) ? QString::fromUtf8(patch.readAll()) : QString();
}

// Runs a patch text as the database controller does: split at '^', each
// non-blank part a statement of its own.
bool applyPatch(RegistrarTestDb& db, const QString& text, QString* err)
{
    // Refusing blank text makes an unreadable patch fail here instead of passing with nothing
    // applied.
    if (text.trimmed().isEmpty()) {
        *err = "empty or unreadable patch";
        return false;
    }
    // Blank parts, such as the text after the last '^', are skipped. The loop stops at the first
    // failing statement and reports it with the server's error; statements already run are not
    // undone here.
    for (const QString& part : text.split('^')) {
        if (part.trimmed().isEmpty())
            continue;
        const SqlResult r = db.run(part);
        if (!r.ok) {
            *err = part + "\n" + r.error;
            return false;
        }
    }
    return true;
}

} // namespace

// A Qt Test object whose private slots QTest runs in declaration order, each *_data slot feeding
// rows to the slot of the same name. Every test slot restores its own database through the shared
// Firebird environment.
class TestProcedures : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void procedures_data();
    void procedures();
    void uriRoundTrip_data();
    void uriRoundTrip();
    void mediaResourcesPatch();
    void patchKeepsSchemaProcedures_data();
    void patchKeepsSchemaProcedures();
    void routeIgnoresOtherSessions();
    void writeBackSequences_data();
    void writeBackSequences();
    void cleanupTestCase();

private:
    // Loaded once in initTestCase; it restores databases and removes them again at the end.
    SbcTest::FbTestEnv mFb;
    // Incremented before each restore that needs a fresh name (case, upgrade, wb), so no two
    // restores in a run share a database name.
    int mCase = 0;
};

void TestProcedures::initTestCase()
{
    mFb = SbcTest::FbTestEnv::load();
    // A failure in initTestCase makes QTest skip every test slot, so a missing server stops the
    // run here.
    QVERIFY2(mFb.isValid(), qPrintable(mFb.error()));
}

// Each row gives: the setup statements run after kBase; the call under test; whether it must fail;
// the rows it must return, in order; and a check query with its expected text. An empty check
// query skips the check.
void TestProcedures::procedures_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QList<QVariantMap>>("rows");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("checkResult");

    using Rows = QList<QVariantMap>;

    // Registrations.
    QTest::newRow("register: expiry 0 archives the new session at once")
        << QStringList{account(10, "alice", {{"SECRET_MODE", 1}})}
        << reg("alice", "10.0.0.7", 5060, 0) << false
        << Rows{{{"SESS_ID", 2}, {"AUTH_STATUS", 8}, {"FUNC_STATUS", 2}, {"PASSMODE", 1},
                 {"PASSWD", "pw-alice"}, {"EXPIRE_REAL", 0}}}
        << kArchive << "2,0,2,User successfully removed,0";
    // The account is authenticated (or needs no digest): its session is
    // authorised at once.
    QTest::newRow("register: new session with the account's expiry and default realm")
        << QStringList{account(10, "alice", {{"EXPIRE", 120}, {"FULLNAME", "Alice A."}})}
        << reg("alice", "10.0.0.7", 5060, 3600) << false
        << Rows{{{"SESS_ID", 2}, {"AUTH_STATUS", 2}, {"FUNC_STATUS", 2}, {"PASSMODE", 2},
                 {"REALM", kDefaultRealm}, {"EXPIRE_REAL", 120}, {"ACC_TYPE", 1},
                 {"ACC_DESC", "Alice A."}, {"REPLACED_ID", null}}}
        << "select ID, IS_INCOMING, CID, SES_TYPE, SES_ACC_ID, TR_ID, ASTATUS, FSTATUS, OWNER_USER, "
           "FROM_HOST, FROM_PORT, EXPIRE from TB_ACTIVE_SESSIONS"
        << "2,1,cid,3,10,2,2,2,alice,10.0.0.7,5060,120";
    // With no EXPIRE on the account, the requested 3600 comes back as EXPIRE_REAL; the row before,
    // whose account has EXPIRE 120, got 120 for the same request.
    QTest::newRow("register: requested expiry and account realm")
        << QStringList{account(10, "alice", {{"REALM", "corp"}})}
        << reg("alice", "10.0.0.7", 5060, 3600) << false
        << Rows{{{"REALM", "corp"}, {"EXPIRE_REAL", 3600}}} << kActiveCount << "1";
    // With the REALM option's string set to NULL, the answer carries the fallback realm instead of
    // the default one.
    QTest::newRow("register: realm option unset gives the fallback realm")
        << QStringList{account(10, "alice"),
                       "update DB_OPTIONS set STR_VALUE = NULL where OPTION_NAME = 'REALM'"}
        << reg("alice", "10.0.0.7", 5060, 3600) << false << Rows{{{"REALM", kFallbackRealm}}}
        << kActiveCount << "1";
    QTest::newRow("register: REGLIMIT reached")
        << QStringList{account(10, "alice", {{"REGLIMIT", 1}, {"SECRET_MODE", 5}}),
                       reg("alice", "10.0.0.7", 5060, 3600, "c1")}
        << reg("alice", "10.0.0.8", 5060, 3600, "c2") << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 7}, {"FUNC_STATUS", 0}, {"PASSMODE", 5},
                 {"REPLACED_ID", null}}}
        << "select ID, CID from TB_ACTIVE_SESSIONS" << "2,c1";
    // A new binding replaces the account's bindings at its contact address
    // (host without regard to case, port; an absent one is not 5060): a
    // device registering again under a new Call-ID. The limit counts that
    // address once; a second address at the limit changes nothing.
    const QString replaced = "Registration replaced by a new one of its contact";
    QTest::newRow("register: the same address under a new Call-ID replaces its binding")
        << QStringList{account(10, "alice", {{"REGLIMIT", 1}}), reg("alice", "10.0.0.7", 5060, 3600, "c1")}
        << reg("alice", "10.0.0.7", 5060, 3600, "c2") << false
        << Rows{{{"SESS_ID", 3}, {"AUTH_STATUS", 2}, {"FUNC_STATUS", 2}, {"REPLACED_ID", 2}}}
        << kArchive << "2,0,2," + replaced + ",1";
    // No REGLIMIT is needed for the replacement. Both ports are NULL and the hosts differ only in
    // case, so the new binding replaces session 2 and keeps the spelling of the newer request.
    QTest::newRow("register: the host's case does not matter, an absent port is one")
        << QStringList{account(10, "alice"), reg("alice", "Phone.Example", null, 3600, "c1")}
        << reg("alice", "phone.example", null, 3600, "c2") << false
        << Rows{{{"SESS_ID", 3}, {"REPLACED_ID", 2}}}
        << "select ID, CID, FROM_HOST from TB_ACTIVE_SESSIONS" << "3,c2,phone.example";
    // The bound 5060 and the NULL port are different addresses, so with REGLIMIT 1 the request
    // counts as a second address and is refused with status 7.
    QTest::newRow("register: an absent port is not 5060")
        << QStringList{account(10, "alice", {{"REGLIMIT", 1}}), reg("alice", "10.0.0.7", 5060, 3600, "c1")}
        << reg("alice", "10.0.0.7", null, 3600, "c2") << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 7}, {"REPLACED_ID", null}}}
        << "select ID, CID from TB_ACTIVE_SESSIONS" << "2,c1";
    QTest::newRow("register: every binding at the address is replaced, one row each")
        << QStringList{account(10, "alice", {{"REGLIMIT", 2}}), account(11, "bob"),
                       sessionRow(5, 10, "10.0.0.7", 5060, "old1"), sessionRow(6, 10, "10.0.0.7", 5060, "old2"),
                       sessionRow(7, 10, "10.0.0.8", 5060, "other"), sessionRow(8, 11, "10.0.0.7", 5060, "bob")}
        << reg("alice", "10.0.0.7", 5060, 3600, "new") << false
        << Rows{{{"SESS_ID", 2}, {"AUTH_STATUS", 2}, {"REPLACED_ID", 5}},
                {{"SESS_ID", 2}, {"AUTH_STATUS", 2}, {"REPLACED_ID", 6}}}
        << "select ID, CID from TB_ACTIVE_SESSIONS order by ID" << "2,new|7,other|8,bob";
    // A removal or a query (no expiry) binds nothing: never refused by the
    // limit, and it leaves the bindings to the signalling server.
    QTest::newRow("register: at its REGLIMIT, expiry 0")
        << QStringList{account(10, "alice", {{"REGLIMIT", 1}}), reg("alice", "10.0.0.7", 5060, 3600, "c1")}
        << reg("alice", "10.0.0.8", 5060, 0, "c2") << false
        << Rows{{{"SESS_ID", 3}, {"AUTH_STATUS", 8}, {"REPLACED_ID", null}}}
        << kArchive << "3,0,2,User successfully removed,1";
    // The expiry-0 request gets session 3 and status 8 but replaces nothing. Session 3 does not
    // stay live, so only c1 remains.
    QTest::newRow("register: expiry 0 from a bound address replaces nothing")
        << QStringList{account(10, "alice", {{"REGLIMIT", 1}}), reg("alice", "10.0.0.7", 5060, 3600, "c1")}
        << reg("alice", "10.0.0.7", 5060, 0, "c2") << false
        << Rows{{{"SESS_ID", 3}, {"AUTH_STATUS", 8}, {"REPLACED_ID", null}}}
        << "select ID, CID from TB_ACTIVE_SESSIONS" << "2,c1";
    // The gw account is found by its REG_HOST whatever the user name. Port 5081 is a second
    // address at REGLIMIT 1, but with expiry 0 the request is still admitted and removed: session
    // 3 is archived and c1 stays live.
    QTest::newRow("new register: without a digest, at its REGLIMIT, expiry 0")
        << QStringList{account(10, "gw", {{"REG_HOST", "10.0.0.9"}, {"SECRET_MODE", 0}, {"REGLIMIT", 1}}),
                       reg("pbx-7", "10.0.0.9", 5080, 3600, "c1")}
        << newReg("pbx-7", "10.0.0.9", 5081, 0) << false << Rows{{{"SESS_ID", 3}, {"AUTH_STATUS", 8}}}
        << kArchive << "3,0,2,User successfully removed,1";
    // Port 5080 is the bound address itself, so the NEW request is admitted without a digest and
    // replaces session 2; the live row carries newReg's Call-ID "cid".
    QTest::newRow("new register: without a digest, at its REGLIMIT, from its bound address")
        << QStringList{account(10, "gw", {{"REG_HOST", "10.0.0.9"}, {"SECRET_MODE", 0}, {"REGLIMIT", 1}}),
                       reg("pbx-7", "10.0.0.9", 5080, 3600, "c1")}
        << newReg("pbx-7", "10.0.0.9", 5080, 3600) << false
        << Rows{{{"SESS_ID", 3}, {"AUTH_STATUS", 2}, {"REPLACED_ID", 2}}}
        << "select ID, CID from TB_ACTIVE_SESSIONS" << "3,cid";
    // An unknown account is told the realm a known one without its own gets,
    // for a challenge like theirs.
    QTest::newRow("register: unknown user")
        << QStringList{account(10, "alice")} << reg("mallory", "10.0.0.7", 5060, 3600) << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 3}, {"FUNC_STATUS", 0}, {"PASSMODE", 2},
                 {"PASSWD", null}, {"REALM", kDefaultRealm}, {"EXPIRE_REAL", null}}}
        << kActiveCount << "0";
    // Even for an unknown user, clearing the REALM option switches the answered realm to the
    // fallback one.
    QTest::newRow("register: unknown user, realm option unset")
        << QStringList{account(10, "alice"), "update DB_OPTIONS set STR_VALUE = NULL where OPTION_NAME = 'REALM'"}
        << reg("mallory", "10.0.0.7", 5060, 3600) << false
        << Rows{{{"AUTH_STATUS", 3}, {"PASSWD", null}, {"REALM", kFallbackRealm}}} << kActiveCount << "0";
    // Only the account type differs from a matching user, yet the account is not found: status 3
    // and no session.
    QTest::newRow("register: account of type 4 is not matched by name")
        << QStringList{account(10, "out", {{"ACCOUNTTYPEID", 4}})}
        << reg("out", "10.0.0.7", 5060, 3600) << false << Rows{{{"AUTH_STATUS", 3}}}
        << kActiveCount << "0";
    // The account is bound to transport 3 while the request comes in on transport 2, so the
    // request is treated as coming from an unknown user.
    QTest::newRow("register: account bound to another transport")
        << QStringList{account(10, "alice", {{"TR_ID", 3}})} << reg("alice", "10.0.0.7", 5060, 3600)
        << false << Rows{{{"AUTH_STATUS", 3}}} << kActiveCount << "0";
    // The match is by REG_HOST alone. The session stores the request's user "pbx-7" as OWNER_USER
    // and its port 5080, not anything taken from the account.
    QTest::newRow("register: found by fixed host under another name")
        << QStringList{account(10, "gw", {{"ACCOUNTTYPEID", 2}, {"REG_HOST", "10.0.0.9"}})}
        << reg("pbx-7", "10.0.0.9", 5080, 3600) << false
        << Rows{{{"SESS_ID", 2}, {"AUTH_STATUS", 2}, {"ACC_TYPE", 2}}}
        << "select SES_ACC_ID, OWNER_USER, FROM_PORT from TB_ACTIVE_SESSIONS" << "10,pbx-7,5080";
    // A REG_PORT of 5090 against a request from port 5080 fails the host match, giving status 3.
    QTest::newRow("register: fixed host with another port")
        << QStringList{account(10, "gw", {{"REG_HOST", "10.0.0.9"}, {"REG_PORT", 5090}})}
        << reg("pbx-7", "10.0.0.9", 5080, 3600) << false << Rows{{{"AUTH_STATUS", 3}}}
        << kActiveCount << "0";
    // The OWNER_USER stored is the empty string, not NULL; that is why the check text starts with
    // a comma and not with "null".
    QTest::newRow("register: empty user name is matched by host")
        << QStringList{account(10, "gw", {{"REG_HOST", "10.0.0.9"}})}
        << reg("", "10.0.0.9", 5080, 3600) << false << Rows{{{"SESS_ID", 2}, {"AUTH_STATUS", 2}}}
        << "select OWNER_USER, FROM_HOST from TB_ACTIVE_SESSIONS" << ",10.0.0.9";

    // SECRET_MODE values: the password mode told, and whether the first
    // request is challenged (1) or admitted at once (2). Once authenticated
    // every account is admitted authorised, a call asking for its route.
    const QList<QPair<QVariant, QPair<int, int>>> modes{
        {null, {2, 1}}, {-1, {2, 1}}, {5, {2, 1}}, {0, {0, 2}}, {1, {1, 1}}, {2, {2, 1}}};
    // Each entry holds a SECRET_MODE and then a pair: the PASSMODE answered, and the AUTH_STATUS
    // of a NEW request. NULL, -1, 5 and 2 all answer PASSMODE 2 and are challenged (1); 0 answers
    // 0 and is admitted at once (2); 1 answers 1 and is challenged. Every mode yields four rows.
    for (const auto& m : modes) {
        const QString mode = m.first.isNull() ? "null" : m.first.toString();
        QTest::addRow("register: SECRET_MODE %s", qPrintable(mode))
            << QStringList{account(10, "alice", {{"SECRET_MODE", m.first}})}
            << reg("alice", "10.0.0.7", 5060, 3600) << false
            << Rows{{{"PASSMODE", m.second.first}, {"AUTH_STATUS", 2}}}
            << "select ASTATUS from TB_ACTIVE_SESSIONS" << "2";
        // A challenged NEW request creates no session, so the check query returns no rows and its
        // text is empty.
        QTest::addRow("new register: SECRET_MODE %s", qPrintable(mode))
            << QStringList{account(10, "alice", {{"SECRET_MODE", m.first}})}
            << newReg("alice", "10.0.0.7", 5060, 3600) << false
            << Rows{{{"PASSMODE", m.second.first}, {"AUTH_STATUS", m.second.second}}}
            << "select ASTATUS from TB_ACTIVE_SESSIONS" << (m.second.second == 2 ? "2" : "");
        // An authenticated INVITE is authorised with FUNC_STATUS 1, which is the state of a call
        // waiting for its route.
        QTest::addRow("invite: SECRET_MODE %s", qPrintable(mode))
            << QStringList{account(10, "alice", {{"SECRET_MODE", m.first}})}
            << invite("alice", "sip:bob@sbc.example") << false
            << Rows{{{"PASSMODE", m.second.first}, {"AUTH_STATUS", 2}, {"FUNC_STATUS", 1}}}
            << "select ASTATUS, FSTATUS from TB_ACTIVE_SESSIONS" << "2,1";
        // FUNC_STATUS is 1 only when the request is admitted at once; a challenged request answers
        // 0 and leaves no row.
        QTest::addRow("new invite: SECRET_MODE %s", qPrintable(mode))
            << QStringList{account(10, "alice", {{"SECRET_MODE", m.first}})}
            << newInvite("alice", "sip:bob@sbc.example") << false
            << Rows{{{"PASSMODE", m.second.first}, {"AUTH_STATUS", m.second.second},
                     {"FUNC_STATUS", m.second.second == 2 ? 1 : 0}}}
            << "select ASTATUS, FSTATUS from TB_ACTIVE_SESSIONS" << (m.second.second == 2 ? "2,1" : "");
    }

    // Before the challenge an account is only looked up: a known one that
    // needs a digest gets no session and no limit check, as an unknown one.
    QTest::newRow("new register: digest account, no session yet")
        << QStringList{account(10, "alice", {{"EXPIRE", 120}, {"SECRET_MODE", 1}})}
        << newReg("alice", "10.0.0.7", 5060, 3600) << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 1}, {"FUNC_STATUS", 0}, {"PASSMODE", 1},
                 {"PASSWD", "pw-alice"}, {"REALM", kDefaultRealm}, {"EXPIRE_REAL", 120}, {"ACC_ID", 10}}}
        << kActiveCount << "0";
    // Before the challenge the limit is not checked: the request from a second address gets status
    // 1, not 7, and c1 stays the only live session.
    QTest::newRow("new register: digest account over its REGLIMIT is challenged")
        << QStringList{account(10, "alice", {{"REGLIMIT", 1}}), reg("alice", "10.0.0.7", 5060, 3600, "c1")}
        << newReg("alice", "10.0.0.8", 5060, 3600) << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 1}, {"ACC_ID", 10}}} << kActiveCount << "1";
    // A challenged removal creates no session, so nothing reaches the archive.
    QTest::newRow("new register: digest account, expiry 0 is challenged")
        << QStringList{account(10, "alice")} << newReg("alice", "10.0.0.7", 5060, 0) << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 1}}} << "select count(*) from TB_ARCHIVE_SESSIONS" << "0";
    QTest::newRow("new register: found by host, digest")
        << QStringList{account(10, "gw", {{"REG_HOST", "10.0.0.9"}})}
        << newReg("pbx-7", "10.0.0.9", 5080, 3600) << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 1}, {"ACC_ID", 10}}} << kActiveCount << "0";
    // With REGLIMIT 2 and no live binding, the first request is admitted as session 2 with ASTATUS
    // 2 and no challenge.
    QTest::newRow("new register: without a digest, admitted at once")
        << QStringList{account(10, "gw", {{"REG_HOST", "10.0.0.9"}, {"SECRET_MODE", 0}, {"REGLIMIT", 2}})}
        << newReg("pbx-7", "10.0.0.9", 5080, 3600) << false
        << Rows{{{"SESS_ID", 2}, {"AUTH_STATUS", 2}, {"FUNC_STATUS", 2}, {"PASSMODE", 0}, {"ACC_ID", 10}}}
        << "select SES_ACC_ID, OWNER_USER, FROM_PORT, ASTATUS from TB_ACTIVE_SESSIONS" << "10,pbx-7,5080,2";
    // Port 5081 is a second address while c1 holds the only one REGLIMIT 1 allows, so the request
    // is refused with status 7 and gets no session.
    QTest::newRow("new register: without a digest, over its REGLIMIT")
        << QStringList{account(10, "gw", {{"REG_HOST", "10.0.0.9"}, {"SECRET_MODE", 0}, {"REGLIMIT", 1}}),
                       reg("pbx-7", "10.0.0.9", 5080, 3600, "c1")}
        << newReg("pbx-7", "10.0.0.9", 5081, 3600) << false << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 7}}}
        << kActiveCount << "1";
    // Session 2 is made and then removed within the same call (status 8), so no live session
    // remains.
    QTest::newRow("new register: without a digest, expiry 0")
        << QStringList{account(10, "alice", {{"SECRET_MODE", 0}})} << newReg("alice", "10.0.0.7", 5060, 0)
        << false << Rows{{{"SESS_ID", 2}, {"AUTH_STATUS", 8}, {"ACC_ID", 10}}} << kActiveCount << "0";
    QTest::newRow("new register: unknown user")
        << QStringList{account(10, "alice")} << newReg("mallory", "10.0.0.7", 5060, 3600) << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 3}, {"FUNC_STATUS", 0}, {"PASSMODE", 2},
                 {"PASSWD", null}, {"REALM", kDefaultRealm}, {"EXPIRE_REAL", null}, {"ACC_ID", null}}}
        << kActiveCount << "0";
    // Like a registration, a digest account's first INVITE is challenged before its CALLLIMIT is
    // looked at. The answer still carries the password and realm needed for the challenge.
    QTest::newRow("new invite: digest account over its CALLLIMIT is challenged")
        << QStringList{account(10, "alice", {{"CALLLIMIT", 1}}), invite("alice", "sip:x@y", "c1")}
        << newInvite("alice", "sip:x@y") << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 1}, {"PASSMODE", 2}, {"PASSWD", "pw-alice"},
                 {"REALM", kDefaultRealm}, {"ACC_ID", 10}}}
        << kActiveCount << "1";
    // Unlike a refused registration, a refused call gets a session: session 3 is stored with
    // ASTATUS 7 beside c1, which stays at 2.
    QTest::newRow("new invite: without a digest, over its CALLLIMIT")
        << QStringList{account(10, "alice", {{"CALLLIMIT", 1}, {"SECRET_MODE", 0}}), invite("alice", "sip:x@y", "c1")}
        << newInvite("alice", "sip:x@y") << false << Rows{{{"SESS_ID", 3}, {"AUTH_STATUS", 7}, {"ACC_ID", 10}}}
        << "select ID, ASTATUS from TB_ACTIVE_SESSIONS order by ID" << "2,2|3,7";
    QTest::newRow("new invite: unknown caller")
        << QStringList{account(10, "alice")} << newInvite("mallory", "sip:alice@sbc.example") << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 3}, {"PASSWD", null}, {"REALM", kDefaultRealm},
                 {"ACC_ID", null}}}
        << kActiveCount << "0";

    // Refresh: the registration stays authorised (routable) in the same
    // call, whatever its password mode; one that was not is authorised.
    QTest::newRow("renew: a registration within its REGLIMIT")
        << QStringList{account(10, "alice", {{"REGLIMIT", 1}}), reg("alice", "10.0.0.7", 5060, 3600)}
        << "select * from PROC_RENEW_REGISTER_SESSION(2, 600)" << false
        << Rows{{{"AUTH_STATUS", 2}, {"PASSMODE", 2}, {"EXPIRE_REAL", 600},
                 {"REALM", kDefaultRealm}}}
        << "select ID, ASTATUS, EXPIRE from TB_ACTIVE_SESSIONS" << "2,2,600";
    // The setup drops session 2 to ASTATUS 1. The refresh brings back both statuses to 2 and
    // stores the new expiry 600.
    QTest::newRow("renew: a digest registration waiting in status 1 is authorised")
        << QStringList{account(10, "alice", {{"SECRET_MODE", 1}}), reg("alice", "10.0.0.7", 5060, 3600),
                       "select * from PROC_SET_SESSION_STATUS(2, 1, NULL, NULL)"}
        << "select * from PROC_RENEW_REGISTER_SESSION(2, 600)" << false
        << Rows{{{"AUTH_STATUS", 2}, {"PASSMODE", 1}, {"PASSWD", "pw-alice"}}}
        << "select ASTATUS, FSTATUS, EXPIRE from TB_ACTIVE_SESSIONS" << "2,2,600";
    // EXPIRE_REAL answers the account's 60, while the stored EXPIRE becomes the requested 600.
    QTest::newRow("renew: the requested expiry is stored, not the account's")
        << QStringList{account(10, "alice", {{"EXPIRE", 60}}), reg("alice", "10.0.0.7", 5060, 3600)}
        << "select * from PROC_RENEW_REGISTER_SESSION(2, 600)" << false
        << Rows{{{"AUTH_STATUS", 2}, {"EXPIRE_REAL", 60}}}
        << "select EXPIRE from TB_ACTIVE_SESSIONS" << "600";
    QTest::newRow("renew: expiry 0 ends the registration")
        << QStringList{account(10, "alice"), reg("alice", "10.0.0.7", 5060, 3600)}
        << "select * from PROC_RENEW_REGISTER_SESSION(2, 0)" << false
        << Rows{{{"AUTH_STATUS", 8}}} << kArchive << "2,0,2,User successfully removed,0";
    // An id with no live session answers status 3 with the default PASSMODE 2 and no password.
    QTest::newRow("renew: unknown session")
        << QStringList{account(10, "alice")} << "select * from PROC_RENEW_REGISTER_SESSION(99, 600)"
        << false << Rows{{{"AUTH_STATUS", 3}, {"PASSMODE", 2}, {"PASSWD", null}}} << kActiveCount
        << "0";

    // Calls.
    QTest::newRow("invite: CALLLIMIT reached still creates the session")
        << QStringList{account(10, "alice", {{"CALLLIMIT", 2}}), invite("alice", "sip:x@y", "c1"),
                       invite("alice", "sip:x@y", "c2")}
        << invite("alice", "sip:x@y", "c3") << false
        << Rows{{{"SESS_ID", 4}, {"AUTH_STATUS", 7}, {"FUNC_STATUS", 0}}}
        << "select ID, ASTATUS, FSTATUS from TB_ACTIVE_SESSIONS where SES_TYPE = 1 order by ID"
        << "2,2,1|3,2,1|4,7,0";
    // Alice's registration is session 2 and does not count against her CALLLIMIT 1, so the call
    // becomes session 3. To and From are stored as given.
    QTest::newRow("invite: registrations do not count against CALLLIMIT")
        << QStringList{account(10, "alice", {{"CALLLIMIT", 1}}), reg("alice", "10.0.0.7", 5060, 3600)}
        << invite("alice", "sip:x@y") << false << Rows{{{"SESS_ID", 3}, {"AUTH_STATUS", 2}}}
        << "select ATTR_TO, ATTR_FROM from TB_ACTIVE_SESSIONS where ID = 3"
        << "sip:x@y,sip:caller@sbc.example";
    QTest::newRow("invite: unknown caller")
        << QStringList{account(10, "alice")} << invite("mallory", "sip:alice@sbc.example") << false
        << Rows{{{"SESS_ID", null}, {"AUTH_STATUS", 3}, {"FUNC_STATUS", 0}, {"PASSMODE", 2},
                 {"PASSWD", null}, {"REALM", kDefaultRealm}}}
        << kActiveCount << "0";

    // Routes.
    QTest::newRow("route: two registrations are steps 1 and 2")
        << routeSetup() << route(4) << false
        << Rows{{{"ATTR_TO", "sip:bob@10.0.0.1;user=phone?subject=hi"},
                 {"ATTR_FROM", "sip:caller@sbc.example"}, {"STEP", 1}, {"STEP_METHOD", 0},
                 {"TR_ID", 2}, {"ANSWER_TO", null}, {"TALK_TO", null}, {"STEP_CONF", null},
                 {"STEP_PAUSE", null}, {"CODEC_SET", null}, {"MUST_REC", null}},
                {{"ATTR_TO", "sip:bob@10.0.0.2:5070;user=phone?subject=hi"}, {"STEP", 2},
                 {"STEP_METHOD", 0}, {"TR_ID", 2}}}
        << kActiveCount << "3";
    // Option value 2 appears as STEP_METHOD on both steps; the three values in the loop below and
    // a deleted option all give method 0.
    QTest::newRow("route: ROUTE_DEF_METHOD 2")
        << routeSetup() + QStringList{setOption("ROUTE_DEF_METHOD", 2)} << route(4) << false
        << Rows{{{"STEP", 1}, {"STEP_METHOD", 2}}, {{"STEP", 2}, {"STEP_METHOD", 2}}} << QString()
        << QString();
    for (const QVariant& v : {QVariant(3), QVariant(-1), null}) {
        QTest::addRow("route: ROUTE_DEF_METHOD %s is method 0",
                      v.isNull() ? "null" : qPrintable(v.toString()))
            << routeSetup() + QStringList{setOption("ROUTE_DEF_METHOD", v)} << route(4) << false
            << Rows{{{"STEP", 1}, {"STEP_METHOD", 0}}, {{"STEP", 2}, {"STEP_METHOD", 0}}}
            << QString() << QString();
    }
    QTest::newRow("route: ROUTE_DEF_METHOD deleted is method 0")
        << routeSetup() + QStringList{"delete from DB_OPTIONS where OPTION_NAME = 'ROUTE_DEF_METHOD'"}
        << route(4) << false << Rows{{{"STEP_METHOD", 0}}, {{"STEP_METHOD", 0}}} << QString()
        << QString();
    // A registration has no route: the single answer row has no step and method -1, the same as
    // for an unknown id.
    QTest::newRow("route: a registration session")
        << routeSetup() << route(2) << false << Rows{{{"STEP", null}, {"STEP_METHOD", -1}}}
        << QString() << QString();
    QTest::newRow("route: unknown session")
        << routeSetup() << route(99) << false << Rows{{{"STEP", null}, {"STEP_METHOD", -1}}}
        << QString() << QString();
    // With the caller's session set back to status 1, the single step has method -2 and keeps the
    // To exactly as received, brackets included.
    QTest::newRow("route: caller not authorised")
        << routeSetup() + QStringList{"select * from PROC_SET_SESSION_STATUS(4, 1, NULL, NULL)"} << route(4)
        << false
        << Rows{{{"STEP", 1}, {"STEP_METHOD", -2}, {"TR_ID", 2},
                 {"ATTR_TO", "<sip:bob@sbc.example;user=phone?subject=hi>"}}}
        << QString() << QString();
    // Both of bob's registrations are set to status 1, so no target is left and no row is
    // returned.
    QTest::newRow("route: callee without an authorised registration")
        << routeSetup() + QStringList{"update TB_ACTIVE_SESSIONS set ASTATUS = 1 where SES_TYPE = 3"} << route(4)
        << false << Rows{} << QString() << QString();
    // The To names carol, who has no account, so no row is returned.
    QTest::newRow("route: no account has the called name")
        << routeSetup({}, {}, "sip:carol@sbc.example") << route(4) << false << Rows{} << QString()
        << QString();
    // A dial plan on the caller gives a single step with method -3 and no To or From; the same
    // method appears below for a callee with a fixed host.
    QTest::newRow("route: caller with a dial plan")
        << routeSetup({{"DIALPLANID", 7}}) << route(4) << false
        << Rows{{{"STEP", 1}, {"STEP_METHOD", -3}, {"ATTR_TO", null}, {"ATTR_FROM", null},
                 {"TR_ID", 2}}}
        << QString() << QString();
    QTest::newRow("route: static callee with a fixed host")
        << routeSetup({}, {{"REG_HOST", "10.0.0.1"}}) << route(4) << false
        << Rows{{{"STEP", 1}, {"STEP_METHOD", -3}, {"ATTR_TO", null}}} << QString() << QString();

    // Start and stop of a signalling server, status, removal.
    const QStringList three{account(10, "alice", {{"SECRET_MODE", 0}}),
                            reg("alice", "10.0.0.7", 5060, 3600), invite("alice", "sip:x@y", "c1"),
                            invite("alice", "sip:x@y", "c2")};
    // The setup gives three sessions: registration 2 and calls 3 and 4. The start notice archives
    // all three with RSTATUS 0, RTYPE 3000 and the start text, answers their count 3, and leaves
    // no live row.
    QTest::newRow("NOTIFY_SBC_RUN(0) archives every live session")
        << three << "select * from NOTIFY_SBC_RUN(0)" << false << Rows{{{"RESULT", 3}}}
        << "select count(*), min(RSTATUS), min(RTYPE), max(RTYPE), min(RDESC), max(RDESC), "
           "(select count(*) from TB_ACTIVE_SESSIONS) from TB_ARCHIVE_SESSIONS"
        << "3,0,3000,3000,deleted from start SBC,deleted from start SBC,0";
    // The stop notice archives the same three sessions with RTYPE 3001 and the stop text.
    QTest::newRow("NOTIFY_SBC_RUN(1) at stop")
        << three << "select * from NOTIFY_SBC_RUN(1)" << false << Rows{{{"RESULT", 3}}}
        << "select count(*), min(RTYPE), max(RTYPE), min(RDESC) from TB_ARCHIVE_SESSIONS"
        << "3,3001,3001,deleted from stop SBC";
    QTest::newRow("NOTIFY_SBC_RUN(0) without sessions")
        << QStringList{} << "select * from NOTIFY_SBC_RUN(0)" << false << Rows{{{"RESULT", 0}}}
        << "select count(*) from TB_ARCHIVE_SESSIONS" << "0";
    // RESULT returns the session id. The NULL function status and expiry keep 2 and 3600, while
    // the new ASTATUS is written.
    QTest::newRow("set status: null inputs keep their columns")
        << QStringList{account(10, "alice"), reg("alice", "10.0.0.7", 5060, 3600)}
        << "select * from PROC_SET_SESSION_STATUS(2, 2, NULL, NULL)" << false
        << Rows{{{"RESULT", 2}}} << "select ASTATUS, FSTATUS, EXPIRE from TB_ACTIVE_SESSIONS"
        << "2,2,3600";
    QTest::newRow("set status: every input written")
        << QStringList{account(10, "alice"), reg("alice", "10.0.0.7", 5060, 3600)}
        << "select * from PROC_SET_SESSION_STATUS(2, 4, 1, 90)" << false << Rows{{{"RESULT", 2}}}
        << "select ASTATUS, FSTATUS, EXPIRE from TB_ACTIVE_SESSIONS" << "4,1,90";
    // For an unknown id RESULT is NULL and nothing is inserted.
    QTest::newRow("set status: unknown session")
        << QStringList{} << "select * from PROC_SET_SESSION_STATUS(99, 2, 2, 60)" << false
        << Rows{{{"RESULT", null}}} << kActiveCount << "0";
    // The archive row keeps the call's To and From, SES_TYPE 1 and a NULL EXPIRE, and takes
    // RSTATUS 487, RTYPE 1 and the text from the arguments. DELETE_TIME is set; iif shows it as 1.
    // RESULT 0 means the session was found, and -1 below means it was not.
    QTest::newRow("delete session: archived with the release values")
        << QStringList{account(10, "alice"), invite("alice", "sip:bob@h")}
        << "select * from PROC_DEL_SESSION(2, 487, 1, 'Request Terminated')" << false
        << Rows{{{"RESULT", 0}}}
        << "select ID, RSTATUS, RTYPE, RDESC, URI_TO, URI_FROM, SES_TYPE, EXPIRE, "
           "iif(DELETE_TIME is null, 0, 1) from TB_ARCHIVE_SESSIONS"
        << "2,487,1,Request Terminated,sip:bob@h,sip:caller@sbc.example,1,null,1";
    QTest::newRow("delete session: unknown")
        << QStringList{} << "select * from PROC_DEL_SESSION(99, 0, 1, 'x')" << false
        << Rows{{{"RESULT", -1}}} << "select count(*) from TB_ARCHIVE_SESSIONS" << "0";

    // Errors raised while the procedure runs are failures; nothing remains.
    QTest::newRow("fails: session on an unknown transport (foreign key)")
        << QStringList{account(10, "alice")} << invite("alice", "sip:x@y", "c", 99) << true
        << Rows{} << kActiveCount << "0";
    // The failed call leaves session 2 at ASTATUS 2, FSTATUS 2, EXPIRE 3600.
    QTest::newRow("fails: status outside 0..8 (foreign key)")
        << QStringList{account(10, "alice"), reg("alice", "10.0.0.7", 5060, 3600)}
        << "select * from PROC_SET_SESSION_STATUS(2, 9, 0, 0)" << true << Rows{}
        << "select ASTATUS, FSTATUS, EXPIRE from TB_ACTIVE_SESSIONS" << "2,2,3600";
    // Two accounts share a REG_HOST, so the singleton lookup by host raises an error, and no
    // session is left.
    QTest::newRow("fails: fixed host of two accounts (singleton select)")
        << QStringList{account(10, "gw1", {{"REG_HOST", "10.0.0.9"}}),
                       account(11, "gw2", {{"REG_HOST", "10.0.0.9"}})}
        << reg("pbx", "10.0.0.9", 5060, 3600) << true << Rows{} << kActiveCount << "0";
    // 129 characters exceed the 128 the procedure holds for the called user. The error leaves the
    // three sessions from routeSetup as they were.
    QTest::newRow("fails: called user longer than 128 characters (string truncation)")
        << routeSetup({}, {}, "sip:" + QString(129, 'u') + "@sbc.example") << route(4) << true
        << Rows{} << kActiveCount << "3";
    QTest::newRow("fails: called host longer than 64 characters (string truncation)")
        << routeSetup({}, {}, "sip:bob@" + QString(65, 'h')) << route(4) << true << Rows{}
        << QString() << QString();
    // The expiry-0 registration is archived at once (as the first register case shows), so the row
    // refering to account 10 is an archived one.
    QTest::newRow("fails: deleting an account that a session refers to")
        << QStringList{account(10, "alice"), reg("alice", "10.0.0.7", 5060, 0)}
        << "select * from SIP_ACCOUNT_DEL(10)" << true << Rows{}
        << "select count(*) from TB_SIP_ACCOUNTS" << "1";
    // Type 1 can't be deleted while alice's live session refers to her account; the next row shows
    // a type without such a session cascading to its accounts.
    QTest::newRow("fails: deleting an account type whose account a session refers to")
        << QStringList{account(10, "alice"), reg("alice", "10.0.0.7", 5060, 3600)}
        << "delete from TB_SIP_ACCOUNT_TYPES where ID = 1" << true << Rows{}
        << "select count(*) from TB_SIP_ACCOUNTS" << "1";

    // Management procedures.
    QTest::newRow("account type delete cascades to its accounts")
        << QStringList{account(10, "alice", {{"ACCOUNTTYPEID", 3}}), account(11, "bob")}
        << "delete from TB_SIP_ACCOUNT_TYPES where ID = 3" << false << Rows{}
        << "select ID from TB_SIP_ACCOUNTS" << "11";
    // With a NULL id the generator gives 2. The sixth argument is CALLLIMIT, so it becomes 0,
    // while REGLIMIT, which the procedure is not given, stays NULL.
    QTest::newRow("SIP_ACCOUNT_EDT inserts with the account generator")
        << QStringList{}
        << "select * from SIP_ACCOUNT_EDT(NULL, 1, 2, NULL, 'Carol', 0, 'carol', 's', 2, NULL, "
           "NULL, NULL, NULL)"
        << false << Rows{{{"RESULT", "SUCCESS"}}}
        << "select ID, NAME, TR_ID, REGLIMIT, CALLLIMIT from TB_SIP_ACCOUNTS" << "2,carol,2,null,0";
    // Updating id 10 replaces type, name, CALLLIMIT, secret mode, host, port, expiry and realm
    // from the arguments, but keeps REGLIMIT 3, which is not among them.
    QTest::newRow("SIP_ACCOUNT_EDT updates a given id")
        << QStringList{account(10, "alice", {{"REGLIMIT", 3}})}
        << "select * from SIP_ACCOUNT_EDT(10, 2, NULL, NULL, 'A', 5, 'alice2', 's', 0, 'h', 5070, "
           "60, 'r')"
        << false << Rows{{{"RESULT", "SUCCESS"}}}
        << "select ID, ACCOUNTTYPEID, NAME, CALLLIMIT, SECRET_MODE, REG_HOST, REG_PORT, EXPIRE, "
           "REALM, REGLIMIT from TB_SIP_ACCOUNTS"
        << "10,2,alice2,5,0,h,5070,60,r,3";
    // After the restart the first generated transport id is 4, past the kBase rows. Transport 2 is
    // then edited in place and transport 3 is deleted, leaving 2 and 4.
    QTest::newRow("SIP_IP_TRANSPORT_EDT and _DEL")
        << QStringList{"alter sequence SIP_IP_TRANSPORT_GEN restart with 3",
                       "select * from SIP_IP_TRANSPORT_EDT(NULL, 'udp', '127.0.0.1', 5070, 'lo', "
                       "NULL, NULL, 0)",
                       "select * from SIP_IP_TRANSPORT_EDT(2, 'udp', '10.1.1.1', 5080, 'main2', "
                       "NULL, NULL, 1)"}
        << "select * from SIP_IP_TRANSPORT_DEL(3)" << false << Rows{{{"RESULT", "SUCCESS"}}}
        << "select ID, IP, PORT, NAME, IS_IP_V6 from TB_SIP_IP_TRANSPORTS order by ID"
        << "2,10.1.1.1,5080,main2,1|4,127.0.0.1,5070,lo,0";
    // Going by the rows: the string 'null' is stored as NULL; a second 'a' call for the existing X
    // leaves its first values; and the 'e' call on LANGUAGE sets STR_VALUE 'en', NULL INT_VALUE,
    // and NULL DESCRIPTION from 'null'.
    QTest::newRow("DB_OPTIONS_EDT adds, keeps an existing row, maps 'null'")
        << QStringList{"select * from DB_OPTIONS_EDT('X', 1, 'null', NULL, NULL, 'd', 0, 0, 'a')",
                       "select * from DB_OPTIONS_EDT('X', 2, 'two', NULL, NULL, 'd', 0, 0, 'a')"}
        << "select * from DB_OPTIONS_EDT('LANGUAGE', NULL, 'en', NULL, NULL, 'null', NULL, NULL, 'e')"
        << false << Rows{{{"RESULT", "SUCCESS"}}}
        << "select OPTION_NAME, INT_VALUE, STR_VALUE, DESCRIPTION from DB_OPTIONS "
           "where OPTION_NAME in ('X', 'LANGUAGE') order by OPTION_NAME"
        << "LANGUAGE,null,en,null|X,1,null,d";
    // With action 'ed', the LOG_LEVEL option is removed entirely.
    QTest::newRow("DB_OPTIONS_EDT deletes")
        << QStringList{}
        << "select * from DB_OPTIONS_EDT('LOG_LEVEL', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'ed')"
        << false << Rows{{{"RESULT", "SUCCESS"}}}
        << "select count(*) from DB_OPTIONS where OPTION_NAME = 'LOG_LEVEL'" << "0";
    // The expected UTF-8 text is the phrase the restored database stores for id 3 in its current
    // LANGUAGE; IS_FOUND is shown as 1 or 0 through iif.
    QTest::newRow("phrase in the current language")
        << QStringList{} << "select PHRASE, iif(IS_FOUND, 1, 0) as FOUND from PROC_GET_CURR_LANG_PHRASE(3)"
        << false << Rows{{{"PHRASE", QString::fromUtf8("шлюз")}, {"FOUND", 1}}} << QString()
        << QString();
    // Id 9 has no text, so PHRASE is NULL and IS_FOUND is false.
    QTest::newRow("phrase without text")
        << QStringList{} << "select PHRASE, iif(IS_FOUND, 1, 0) as FOUND from PROC_GET_CURR_LANG_PHRASE(9)"
        << false << Rows{{{"PHRASE", null}, {"FOUND", 0}}} << QString() << QString();
    QTest::newRow("account types in English")
        << QStringList{"update DB_OPTIONS set STR_VALUE = 'en' where OPTION_NAME = 'LANGUAGE'"}
        << "select * from GET_SIP_ACCOUNT_TYPES" << false
        << Rows{{{"ID", 1}, {"NAME", "user"}, {"DESCRIPTION", "user account"}},
                {{"ID", 2}, {"NAME", "gateway"}},
                {{"ID", 3}, {"NAME", "terminal"}},
                {{"ID", 4}, {"NAME", "registration"}, {"DESCRIPTION", "outgoing registration"}}}
        << QString() << QString();
    // Without a LANGUAGE option the type names can't be looked up, and no row is returned.
    QTest::newRow("account types without a language option")
        << QStringList{"delete from DB_OPTIONS where OPTION_NAME = 'LANGUAGE'"}
        << "select * from GET_SIP_ACCOUNT_TYPES" << false << Rows{} << QString() << QString();
    // Bob has neither type nor transport, so his TYPE_NAME and transport fields are NULL. His row
    // is still listed, after alice's.
    QTest::newRow("accounts with type and transport")
        << QStringList{account(10, "alice", {{"TR_ID", 2}}), account(11, "bob", {{"ACCOUNTTYPEID", null}})}
        << "select * from GET_SIP_ACCOUNTS" << false
        << Rows{{{"ID", 10}, {"TYPE_NAME", QString::fromUtf8("пользователь")},
                 {"TRANS_NAME", "main"}, {"TRANS_PORT", 5060}},
                {{"ID", 11}, {"TYPE_NAME", null}, {"TRANS_NAME", null}}}
        << QString() << QString();
    // The registration with a NULL transport is stored (two live rows) but not listed, so only
    // session 2 comes back, with type name REGISTER for SES_TYPE 3.
    QTest::newRow("active sessions list only sessions with account and transport")
        << QStringList{account(10, "alice", {{"SECRET_MODE", 0}}),
                       reg("alice", "10.0.0.7", 5060, 3600),
                       reg("alice", "10.0.0.7", 5062, 3600, "no-tr", null)}
        << "select * from GET_ACTIVE_SESSIONS" << false
        << Rows{{{"ID", 2}, {"SES_TYPE", "REGISTER"}, {"SES_TYPE_ID", 3},
                 {"ACCOUNT_TYPE", QString::fromUtf8("пользователь")}, {"TRANS_NAME", "main"},
                 {"ASTATUS", 2}, {"OWNER_USER", "alice"}}}
        << kActiveCount << "2";
    // The three sessions are archived by the start notice first. The list names types 3 and 1 as
    // REGISTER and INVITE, and the registration has no URI_TO.
    QTest::newRow("archived sessions")
        << three + QStringList{"select * from NOTIFY_SBC_RUN(0)"}
        << "select ID, SES_TYPE, URI_TO from GET_ARCHIVE_SESSIONS" << false
        << Rows{{{"ID", 2}, {"SES_TYPE", "REGISTER"}, {"URI_TO", null}},
                {{"ID", 3}, {"SES_TYPE", "INVITE"}, {"URI_TO", "sip:x@y"}},
                {{"ID", 4}, {"SES_TYPE", "INVITE"}}}
        << QString() << QString();

    // What the signalling server reads at start.
    QTest::newRow("GET_SIP_TRANSPORTS: UDP transports of every segment")
        << QStringList{sqlInsert("TB_SIP_IP_TRANSPORTS", {{"ID", 4}, {"NAME", "bare"}}),
                       sqlInsert("TB_SIP_IP_TRANSPORTS",
                                 {{"ID", 5}, {"PROTOCOL", "UDP"}, {"IP", "::1"}, {"PORT", 5062},
                                  {"NAME", "v6"}, {"IS_IP_V6", 1}})}
        << "select * from GET_SIP_TRANSPORTS('segment-1')" << false
        << Rows{{{"ID", 2}, {"PROTOCOL", "udp"}, {"IP", "0.0.0.0"}, {"PORT", 5060},
                 {"NAME", "main"}, {"IS_IP_V6", 0}},
                {{"ID", 4}, {"PROTOCOL", null}, {"IP", null}, {"PORT", null}, {"NAME", "bare"}},
                {{"ID", 5}, {"IP", "::1"}, {"IS_IP_V6", 1}}}
        << QString() << QString();
    // The restored database has no media resources; mediaResourcesPatch shows the one that patch 2
    // brings.
    QTest::newRow("GET_MEDIA_RESOURCES: none in the empty database")
        << QStringList{} << "select * from GET_MEDIA_RESOURCES('segment-1')" << false << Rows{}
        << QString() << QString();
}

// Each row restores its own database, so cases can't see each other's rows or generator values.
// The file is removed at the end.
void TestProcedures::procedures()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, call);
    QFETCH(bool, fails);
    QFETCH(QList<QVariantMap>, rows);
    QFETCH(QString, check);
    QFETCH(QString, checkResult);

    QString file, err;
    // ++mCase comes before the name is built, so the first database is case1 and no later one
    // reuses a name.
    QVERIFY2(mFb.restoreFresh(QString("case%1").arg(++mCase), &file, &err), qPrintable(err));
    RegistrarTestDb db(QString("case%1").arg(mCase));
    QVERIFY2(db.open(mFb, file, &err), qPrintable(err));

    // kBase comes first because the accounts and sessions of the setup refer to transports 2 and
    // 3.
    for (const QString& sql : kBase + setup) {
        const SqlResult r = db.run(sql);
        QVERIFY2(r.ok, qPrintable(sql + "\n" + r.error));
    }

    const SqlResult r = db.run(call);
    if (fails) {
        // An unexpected success prints the rows it returned; a failure must also carry error text.
        QVERIFY2(!r.ok, qPrintable("succeeded: " + r.text()));
        QVERIFY(!r.error.isEmpty());
    } else {
        QVERIFY2(r.ok, qPrintable(r.error));
        // Comparing the counts first lets rows.at(i) index r.rows safely, and an extra or missing
        // row fails before any column is compared.
        QCOMPARE(r.rows.size(), rows.size());
        for (int i = 0; i < rows.size(); ++i) {
            QString why;
            QVERIFY2(rowMatches(r.rows.at(i), rows.at(i), &why),
                     qPrintable(QString("row %1: %2").arg(i).arg(why)));
        }
    }

    // Runs after a failing call too, which is how the failure rows show that nothing remains.
    if (!check.isEmpty()) {
        const SqlResult c = db.run(check);
        QVERIFY2(c.ok, qPrintable(c.error));
        QCOMPARE(c.text(), checkResult);
    }
    db.close();
    QFile::remove(file);
}

void TestProcedures::uriRoundTrip_data()
{
    // Each decoded row lists URI_TYPE, user, password, host, port, params and headers joined by
    // '|', with NULL written as "null". An encoded "null" means ENCODE_URI_ATTR returned NULL.
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("decoded");   // type|user|passwd|host|port|params|headers
    QTest::addColumn<QString>("encoded");

    QTest::newRow("plain") << "sip:bob@example.org" << "sip|bob|null|example.org|null|null|null"
                           << "sip:bob@example.org";
    QTest::newRow("every part in angle brackets")
        << "<sip:bob:secret@10.0.0.1:5070;transport=udp;lr?subject=hi&x=y>"
        << "sip|bob|secret|10.0.0.1|5070|transport=udp;lr|subject=hi&x=y"
        << "sip:bob:secret@10.0.0.1:5070;transport=udp;lr?subject=hi&x=y";
    // Decoding keeps port 5060, while encoding leaves it out.
    QTest::newRow("port 5060 is dropped") << "sip:bob@h:5060" << "sip|bob|null|h|5060|null|null"
                                          << "sip:bob@h";
    // The scheme is lower-cased and blanks around ':', ';' and '?' are dropped, but the blank
    // after the host stays in URI_HOST as "h ".
    QTest::newRow("scheme case and blanks") << " SIPS :alice@h ; p=1 ? q=2 "
                                            << "sips|alice|null|h |null|p=1|q=2"
                                            << "sips:alice@h ;p=1?q=2";
    QTest::newRow("no user") << "sip:gw.example:5080" << "sip|null|null|gw.example|5080|null|null"
                             << "sip:gw.example:5080";
    // A ';' with nothing after it gives an empty params string, not NULL, and encoding writes the
    // ';' back.
    QTest::newRow("empty parameter list") << "sip:bob@h;" << "sip|bob|null|h|null||null"
                                          << "sip:bob@h;";
    // A tel URI has a user and params but no host, so it can't be encoded back.
    QTest::newRow("tel has no host") << "tel:+4930123;phone-context=x"
                                     << "tel|+4930123|null|null|null|phone-context=x|null" << "null";
    QTest::newRow("other scheme") << "mailto:bob@example.org"
                                  << "mailto|null|null|null|null|null|null" << "null";
    QTest::newRow("no colon") << "bob@example.org" << "null|null|null|null|null|null|null"
                              << "null";
    // Only the opening bracket: the '<' stays part of the type and nothing else is decoded.
    QTest::newRow("bracket only at the start") << "<sip:bob@h" << "<sip|null|null|null|null|null|null"
                                               << "null";
    // 300 characters of params with a one-letter host must come back whole in both directions.
    QTest::newRow("long parameters with a short host")
        << "sip:bob@h;" + QString(300, 'p') << "sip|bob|null|h|null|" + QString(300, 'p') + "|null"
        << "sip:bob@h;" + QString(300, 'p');
}

void TestProcedures::uriRoundTrip()
{
    QFETCH(QString, uri);
    QFETCH(QString, decoded);
    QFETCH(QString, encoded);

    // The static file name makes the first row restore the database and every later row reuse it,
    // since decoding and encoding don't change it. Each row opens its own "uri" connection.
    static QString file;
    QString err;
    if (file.isEmpty())
        QVERIFY2(mFb.restoreFresh("uri", &file, &err), qPrintable(err));
    RegistrarTestDb db("uri");
    QVERIFY2(db.open(mFb, file, &err), qPrintable(err));

    const SqlResult d = db.run(QString("select * from DECODE_URI_ATTR(%1)").arg(sqlValue(uri)));
    QVERIFY2(d.ok, qPrintable(d.error));
    QCOMPARE(d.rows.size(), 1);
    QStringList parts;
    // Every column of the single decoded row is turned into text, in procedure column order, to
    // match the decoded column.
    for (int i = 0; i < d.rows.first().count(); ++i)
        parts << (d.rows.first().isNull(i) ? QString("null") : d.rows.first().value(i).toString());
    QCOMPARE(parts.join('|'), decoded);

    // The cross join feeds the decoded columns straight into ENCODE_URI_ATTR in one statement, so
    // the round trip never goes through client-side values.
    const SqlResult e = db.run(QString("select e.URI_ATTR from DECODE_URI_ATTR(%1) d "
                                       "cross join ENCODE_URI_ATTR(d.URI_TYPE, d.URI_USER, "
                                       "d.URI_PASSWD, d.URI_HOST, d.URI_PORT, d.URI_PARAMS, "
                                       "d.URI_HEADERS) e")
                                   .arg(sqlValue(uri)));
    QVERIFY2(e.ok, qPrintable(e.error));
    QCOMPARE(e.text(), encoded);
}

// Patch 2 as the database controller applies it (statements split at '^',
// each run on its own): media servers appear in GET_MEDIA_RESOURCES.
void TestProcedures::mediaResourcesPatch()
{
    // Patch 2 must be readable; an empty text would otherwise be refused only later, by
    // applyPatch.
    const QString text = patchText(2);
    QVERIFY(!text.isEmpty());
    // No ':' anywhere: a runner that prepares statements with Qt placeholder
    // parsing must not see parameters in the procedure body.
    QVERIFY(!text.contains(':'));

    QString file, err;
    QVERIFY2(mFb.restoreFresh("patch", &file, &err), qPrintable(err));
    RegistrarTestDb db("patch");
    QVERIFY2(db.open(mFb, file, &err), qPrintable(err));
    QVERIFY2(applyPatch(db, text, &err), qPrintable(err));

    SqlResult r = db.run("select * from GET_MEDIA_RESOURCES('segment-1')");
    QVERIFY2(r.ok, qPrintable(r.error));
    // The one default resource the patch itself adds: server 1, name, control address and port,
    // port range start 10000, count 1000.
    QCOMPARE(r.text(), QString("1,default,127.0.0.1,45160,10000,1000"));

    // Resource 2 belongs to server 1 and has no SEGMENT_NAME; the queries below show it listed for
    // any segment.
    QVERIFY(db.run(sqlInsert("TB_MEDIA_RESOURCES",
                             {{"ID", 2}, {"MEDIA_SERVER_ID", 1}, {"MEDIA_NAME", "default"},
                              {"MEDIA_IP", "127.0.0.1"}, {"MEDIA_CONTROL_PORT", 45160},
                              {"MEDIA_PORT_START", 20000}, {"MEDIA_PORT_COUNT", 500}}))
                .ok);
    // Resource 3 is on server 2 and is named for segment-2 only; it has no address or control
    // port.
    QVERIFY(db.run(sqlInsert("TB_MEDIA_RESOURCES",
                             {{"ID", 3}, {"MEDIA_SERVER_ID", 2}, {"MEDIA_NAME", "remote"},
                              {"SEGMENT_NAME", "segment-2"}, {"MEDIA_PORT_START", 30000},
                              {"MEDIA_PORT_COUNT", 100}}))
                .ok);
    r = db.run("select * from GET_MEDIA_RESOURCES('segment-1')");
    QVERIFY2(r.ok, qPrintable(r.error));
    // segment-1 sees the two unsegmented resources, ordered by port range.
    QCOMPARE(r.text(), QString("1,default,127.0.0.1,45160,10000,1000|"
                               "1,default,127.0.0.1,45160,20000,500"));
    r = db.run("select * from GET_MEDIA_RESOURCES('segment-2')");
    QVERIFY2(r.ok, qPrintable(r.error));
    // segment-2 sees those two plus its own resource 3, whose missing address and port show as
    // null.
    QCOMPARE(r.text(), QString("1,default,127.0.0.1,45160,10000,1000|"
                               "1,default,127.0.0.1,45160,20000,500|"
                               "2,remote,null,null,30000,100"));
    db.close();
}

// A patch that replaces procedures brings older databases to the schema's
// text of them: applied to a database restored from the backup, it leaves
// every procedure's source as it was; applied to one restored from the
// backup the program carried when patch 6 was its last, it gives that
// database the procedures of a new one. A registration and a call then run
// through the patched database.
void TestProcedures::patchKeepsSchemaProcedures_data()
{
    QTest::addColumn<QString>("backup");
    // The backup a fresh database is restored from, so patches must leave its procedures
    // unchanged.
    QTest::newRow("committed backup") << SbcTest::FbTestEnv::committedBackup();
    // The older fixture; an unset SBC_SOURCE_DIR makes the path point to the filesystem root and
    // the restore fails.
    QTest::newRow("backup of patch 6")
        << qEnvironmentVariable("SBC_SOURCE_DIR") + "/tests/integration/registrar/fixtures/registrar-patch6.fbk";
}

void TestProcedures::patchKeepsSchemaProcedures()
{
    QFETCH(QString, backup);
    // User procedures only, in name order so texts can be compared. GET_MEDIA_RESOURCES is left
    // out; it is the procedure patch 2 changes, as mediaResourcesPatch checks.
    const QString sources = "select RDB$PROCEDURE_NAME, RDB$PROCEDURE_SOURCE from RDB$PROCEDURES "
                            "where RDB$SYSTEM_FLAG = 0 and RDB$PROCEDURE_NAME <> 'GET_MEDIA_RESOURCES' "
                            "order by RDB$PROCEDURE_NAME";
    QString file, err;
    // What a new database holds.
    QVERIFY2(mFb.restoreFresh("schema", &file, &err), qPrintable(err));
    SqlResult schema;
    {
        RegistrarTestDb fresh("schema");
        QVERIFY2(fresh.open(mFb, file, &err), qPrintable(err));
        schema = fresh.run(sources);
        QVERIFY2(schema.ok, qPrintable(schema.error));
    }
    // More than 20 procedures must be read, so an empty or failed read can't make the final
    // comparison pass.
    QVERIFY(schema.rows.size() > 20);

    const QString name = QString("upgrade%1").arg(++mCase);
    QVERIFY2(mFb.restoreFresh(name, &file, &err, backup), qPrintable(err));
    RegistrarTestDb db(name);
    QVERIFY2(db.open(mFb, file, &err), qPrintable(err));
    const SqlResult before = db.run(sources);
    QVERIFY2(before.ok, qPrintable(before.error));
    // The older backup holds older procedures, or there is nothing to show.
    if (backup != SbcTest::FbTestEnv::committedBackup())
        QVERIFY(before.text() != schema.text());
    // Every patch in turn, as an old database gets them.
    for (int number = 2; !patchText(number).isEmpty(); ++number)
        QVERIFY2(applyPatch(db, patchText(number), &err), qPrintable(QString("patch %1: %2").arg(number).arg(err)));
    // Requiring patch 4 means an unset or wrong source directory can't pass with no patch applied.
    QVERIFY(!patchText(4).isEmpty());
    const SqlResult after = db.run(sources);
    QVERIFY2(after.ok, qPrintable(after.error));
    QCOMPARE(after.text(), schema.text());

    // Alice (plain password, one address at a time): challenged, admitted,
    // registered again from her address under a new Call-ID (the binding it
    // replaces ends), refused from a second address, refreshed, and calling.
    for (const QString& sql : kBase + QStringList{account(10, "alice", {{"REGLIMIT", 1}, {"SECRET_MODE", 1}})}) {
        const SqlResult r = db.run(sql);
        QVERIFY2(r.ok, qPrintable(sql + "\n" + r.error));
    }
    const QList<QPair<QString, QVariantMap>> steps{
        {newReg("alice", "10.0.0.7", 5060, 3600), {{"SESS_ID", null}, {"AUTH_STATUS", 1}, {"PASSMODE", 1}}},
        {reg("alice", "10.0.0.7", 5060, 3600, "c1"),
         {{"SESS_ID", 2}, {"AUTH_STATUS", 2}, {"FUNC_STATUS", 2}, {"REPLACED_ID", null}}},
        {reg("alice", "10.0.0.7", 5060, 3600, "c2"), {{"SESS_ID", 3}, {"AUTH_STATUS", 2}, {"REPLACED_ID", 2}}},
        {reg("alice", "10.0.0.8", 5060, 3600, "c3"), {{"SESS_ID", null}, {"AUTH_STATUS", 7}, {"PASSMODE", 1}}},
        {"select * from PROC_RENEW_REGISTER_SESSION(3, 600)", {{"AUTH_STATUS", 2}, {"EXPIRE_REAL", 600}}},
        {invite("alice", "<sip:bob@sbc.example>"), {{"SESS_ID", 4}, {"AUTH_STATUS", 2}, {"FUNC_STATUS", 1}}},
    };
    for (const auto& step : steps) {
        const SqlResult r = db.run(step.first);
        QVERIFY2(r.ok, qPrintable(step.first + "\n" + r.error));
        // Every step must answer exactly one row; a replacement of two bindings would give two and
        // fail here.
        QVERIFY2(r.rows.size() == 1, qPrintable(step.first + "\n" + r.text()));
        QString why;
        QVERIFY2(rowMatches(r.rows.first(), step.second, &why), qPrintable(step.first + "\n" + why));
    }
    // Only session 2 is archived, with the replacement text, and sessions 3 and 4 stay live.
    QCOMPARE(db.run(kArchive).text(), QString("2,0,2,Registration replaced by a new one of its contact,2"));
    QCOMPARE(db.run("select ID, EXPIRE from TB_ACTIVE_SESSIONS where SES_TYPE = 3").text(), QString("3,600"));
    db.close();
}

// Routing reads the registrations of the called account. Its cost must not
// grow with the sessions of other accounts: page fetches of a warm route call
// with a few live sessions and with 20 000 more of another account.
void TestProcedures::routeIgnoresOtherSessions()
{
    QString file, err;
    QVERIFY2(mFb.restoreFresh("scale", &file, &err), qPrintable(err));
    RegistrarTestDb db("scale");
    QVERIFY2(db.open(mFb, file, &err), qPrintable(err));
    // Bob's two registrations are sessions 2 and 3, so the route below must give two rows. Carol's
    // account 12 owns the bulk rows added later.
    QStringList setup = kBase;
    setup << account(10, "alice", {{"SECRET_MODE", 0}}) << account(11, "bob", {{"SECRET_MODE", 0}})
          << account(12, "carol") << reg("bob", "10.0.0.1", 5060, 3600, "r1")
          << reg("bob", "10.0.0.2", 5070, 3600, "r2");
    for (const QString& sql : setup) {
        const SqlResult r = db.run(sql);
        QVERIFY2(r.ok, qPrintable(sql + "\n" + r.error));
    }

    // Page fetches of this attachment so far. The counter only grows, so one route call costs the
    // difference between two readings.
    const QString fetched = "select I.MON$PAGE_FETCHES from MON$IO_STATS I join MON$ATTACHMENTS A "
                            "on A.MON$STAT_ID = I.MON$STAT_ID "
                            "where A.MON$ATTACHMENT_ID = CURRENT_CONNECTION";
    const QString routeToBob =
        "select * from BUILD_ABSTRACT_ROUTE('<sip:bob@sbc.example>', '<sip:alice@sbc.example>', "
        "2, '10.0.0.7', 5060, 10)";
    // Fetches of one route call, warmed up first (its metadata loaded).
    auto fetchesOfRoute = [&](qint64* n) {
        SqlResult r = db.run(routeToBob);
        const SqlResult a = db.run(fetched);
        r = db.run(routeToBob);
        const SqlResult b = db.run(fetched);
        if (!r.ok || !a.ok || !b.ok || a.rows.size() != 1 || b.rows.size() != 1 || r.rows.size() != 2)
            return QString("route or measure failed: %1 %2 %3").arg(r.error, a.error, b.error);
        *n = b.rows.first().value(0).toLongLong() - a.rows.first().value(0).toLongLong();
        return QString();
    };
    qint64 few = 0;
    QString e = fetchesOfRoute(&few);
    QVERIFY2(e.isEmpty(), qPrintable(e));

    // 200 x 100 rows, half of them registrations and half calls of carol.
    const SqlResult fill = db.run(
        "insert into TB_ACTIVE_SESSIONS (ID, IS_INCOMING, CID, SES_TYPE, SES_ACC_ID, TR_ID, "
        "ASTATUS, FSTATUS, OWNER_USER, FROM_HOST, FROM_PORT, EXPIRE, CREATE_TIME, UPDATE_TIME) "
        "with recursive n (i) as (select 0 from RDB$DATABASE union all "
        "select i + 1 from n where i < 199) "
        "select next value for ACTIVE_SESSION_GEN, 1, 'bulk', iif(mod(a.i, 2) = 0, 3, 1), 12, 2, "
        "2, 2, 'carol', '10.0.1.1', 5060, 3600, current_timestamp, current_timestamp "
        "from n a cross join n b where b.i < 100");
    QVERIFY2(fill.ok, qPrintable(fill.error));
    // 20 000 bulk rows plus bob's two registrations.
    QCOMPARE(db.run(kActiveCount).text(), QString("20002"));

    qint64 many = 0;
    e = fetchesOfRoute(&many);
    QVERIFY2(e.isEmpty(), qPrintable(e));
    // A deeper index level is expected, a walk over every live session is not.
    QVERIFY2(many <= few + 6, qPrintable(QString("%1 page fetches with 20000 other sessions, %2 without")
                                             .arg(many).arg(few)));
}

// Every row of a table in ID order, columns by ',' and rows by '|'; a
// timestamp (set from the clock) shows only whether it is set.
static QString tableText(RegistrarTestDb& db, const QString& table, QString* err)
{
    // Rows in ID order, columns in select * order. Example: a row reads
    // "ID=2,CID=a1,…,CREATE_TIME=set", so clock values can be compared between runs. On a query
    // error err is set and the text is empty.
    const SqlResult r = db.run(QString("select * from %1 order by ID").arg(table));
    if (!r.ok) {
        *err = r.error;
        return QString();
    }
    QStringList rows;
    for (const QSqlRecord& rec : r.rows) {
        QStringList cols;
        for (int i = 0; i < rec.count(); ++i) {
            if (rec.isNull(i))
                cols << rec.fieldName(i) + "=null";
            else if (rec.field(i).type() == QVariant::DateTime)
                cols << rec.fieldName(i) + "=set";
            else
                cols << rec.fieldName(i) + "=" + rec.value(i).toString().trimmed();
        }
        rows << cols.join(',');
    }
    return rows.join('|');
}

// The status write-backs of the signalling server as it made them before
// (every status change, each in its own call, after an admission that
// stored the status before authentication and no function status) and as
// it makes them now (an admission that stores the authorised status, and
// for a call the route it asks for, and only what differs from that
// afterwards) leave the same rows behind: live and archived sessions, the
// session generator, and the same answers to the calls both make. `before`
// starts with the write of what the earlier admission stored. $ID is the
// session id that the first call answers.
void TestProcedures::writeBackSequences_data()
{
    // first makes the session; before and now are the two write-back sequences run after it, each
    // in a database of its own.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("now");

    // set.arg(1).arg(2) gives "PROC_SET_SESSION_STATUS($ID,1,2,null)". The string "null" passed as
    // an argument becomes SQL NULL, and $ID is filled in at run time.
    const QString set = "select * from PROC_SET_SESSION_STATUS($ID,%1,%2,null)";
    // Arguments: release status, release type, description, for the session in $ID.
    const QString end = "select * from PROC_DEL_SESSION($ID,%1,%2,'%3')";
    // Alice needs a digest. The earlier server wrote challenged (1,2) and then authorised with a
    // NULL function status; now the admission stores the final state, and nothing is written.
    QTest::newRow("register: challenged, then admitted")
        << reg("alice", "10.0.0.7", 5060, 3600, "a1") << QStringList{set.arg(1).arg(2), set.arg(2).arg("null")}
        << QStringList{};
    QTest::newRow("register: admitted at once")
        << reg("bob", "10.0.0.3", 5062, 3600, "b2") << QStringList{set.arg(2).arg(2)}
        << QStringList{};
    // The procedure has already removed the session, so the earlier write of status 8 finds no
    // live row and changes nothing (as the unknown-session case shows).
    QTest::newRow("register: expiry 0, removed by the procedure")
        << reg("alice", "10.0.0.7", 5060, 0, "a0") << QStringList{set.arg(8).arg("null")} << QStringList{};
    const QString call = invite("alice", "<sip:bob@sbc.example>");
    // Every route(0) here is rewritten to the session id before it runs, so both sequences call
    // the route of the same session.
    QTest::newRow("invite: challenged, admitted, routed, ended")
        << call
        << QStringList{set.arg(1).arg(0), set.arg(2).arg("null"), set.arg("null").arg(1), route(0),
                       end.arg(0).arg(1).arg("call ended")}
        << QStringList{route(0), end.arg(0).arg(1).arg("call ended")};
    QTest::newRow("invite: admitted at once, routed, ended")
        << invite("bob", "<sip:alice@sbc.example>", "b-call")
        << QStringList{set.arg(2).arg(0), set.arg("null").arg(1), route(0), end.arg(0).arg(1).arg("done")}
        << QStringList{route(0), end.arg(0).arg(1).arg("done")};
    // Carol already has her one call (session 3 of the setup), so the new call is refused with 7,
    // and the earlier server wrote that status itself.
    QTest::newRow("invite: over the call limit, ended")
        << invite("carol", "<sip:bob@sbc.example>", "c2")
        << QStringList{set.arg(7).arg(0), end.arg(3).arg(2).arg("limit")}
        << QStringList{end.arg(3).arg(2).arg("limit")};
    // Admitted, but the request cannot become a call: it never asks for
    // its route.
    QTest::newRow("invite: admitted, refused before routing, ended")
        << call
        << QStringList{set.arg(1).arg(0), set.arg(2).arg("null"), end.arg(0).arg(2).arg("bad request")}
        << QStringList{set.arg("null").arg(0), end.arg(0).arg(2).arg("bad request")};
}

void TestProcedures::writeBackSequences()
{
    QFETCH(QString, first);
    QFETCH(QStringList, before);
    QFETCH(QStringList, now);

    // Callee bob is registered (admitted at once); carol has one call of
    // her limit of one.
    QStringList setup = kBase;
    // Bob's registration is session 2 and carol's first call session 3, so the first call of each
    // row gets 4.
    setup << account(10, "alice", {{"SECRET_MODE", 1}}) << account(11, "bob", {{"SECRET_MODE", 0}})
          << account(12, "carol", {{"SECRET_MODE", 1}, {"CALLLIMIT", 1}})
          << reg("bob", "10.0.0.1", 5060, 3600, "b1") << invite("carol", "<sip:bob@sbc.example>", "c1");

    QStringList states;
    QList<QMap<QString, QString>> answers;
    // Each sequence gets a fresh restore and the same setup, so the only difference between the
    // two runs is the sequence itself.
    for (const QStringList& sequence : {before, now}) {
        const QString name = QString("wb%1").arg(++mCase);
        QString file, err;
        QVERIFY2(mFb.restoreFresh(name, &file, &err), qPrintable(err));
        RegistrarTestDb db(name);
        QVERIFY2(db.open(mFb, file, &err), qPrintable(err));
        for (const QString& sql : setup) {
            const SqlResult r = db.run(sql);
            QVERIFY2(r.ok, qPrintable(sql + "\n" + r.error));
        }
        QMap<QString, QString> answered;
        const SqlResult made = db.run(first);
        QVERIFY2(made.ok && made.rows.size() == 1, qPrintable(first + "\n" + made.error));
        answered.insert(first, made.text());
        // Every row, the expiry-0 one included, answers a session id; an empty one would leave $ID
        // unreplaced.
        const QString id = made.rows.first().value("SESS_ID").toString();
        QVERIFY(!id.isEmpty());
        for (QString sql : sequence) {
            // Substitutes the real id for $ID and for the route(0) placeholder, so equal texts in
            // both sequences make equal keys in answered.
            sql.replace("$ID", id).replace("BUILD_SESSION_ROUTE(0)", "BUILD_SESSION_ROUTE(" + id + ")");
            const SqlResult r = db.run(sql);
            QVERIFY2(r.ok, qPrintable(sql + "\n" + r.error));
            answered.insert(sql, r.text());
        }
        QString state;
        for (const char* table : {"TB_ACTIVE_SESSIONS", "TB_ARCHIVE_SESSIONS"}) {
            state += QString::fromLatin1(table) + ": " + tableText(db, QString::fromLatin1(table), &err) + "\n";
            QVERIFY2(err.isEmpty(), qPrintable(err));
        }
        // A step of zero reads the generator without moving it, so an extra session made by one
        // sequence would show here.
        const SqlResult gen = db.run("select gen_id(ACTIVE_SESSION_GEN, 0) from RDB$DATABASE");
        QVERIFY2(gen.ok, qPrintable(gen.error));
        state += "ACTIVE_SESSION_GEN: " + gen.text();
        states << state;
        answers << answered;
        db.close();
    }
    // Both sequences must leave the same live rows, archived rows and generator value.
    QCOMPARE(states.at(1), states.at(0));
    // The flow leaves some trace to compare: a live row or an archived one.
    QVERIFY(states.at(0).contains("CID=" + first.section('\'', 1, 1) + ","));
    // Only statements run in both sequences are compared; the first call and any shared route or
    // end call must answer alike.
    for (auto it = answers.at(1).cbegin(); it != answers.at(1).cend(); ++it) {
        if (answers.at(0).contains(it.key()))
            QCOMPARE(it.value(), answers.at(0).value(it.key()));
    }
}

void TestProcedures::cleanupTestCase()
{
    // Removes the databases the environment restored during the run.
    mFb.removeDatabases();
}

// Runs the tests with a QCoreApplication, without a GUI; the moc include is needed because the
// Q_OBJECT class is defined in this file.
QTEST_GUILESS_MAIN(TestProcedures)
#include "tst_procedures.moc"
