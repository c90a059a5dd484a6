// Commit floor and stored-procedure call rate of the registrar database layer.
//
// Starts a private Firebird server (scripts/firebird.sh) in a temporary
// directory (below $TMPDIR: put it on tmpfs to take the disk out of the
// figures), restores the registrar database, adds two accounts and a
// transport, and then measures on the layer's one connection:
//   - the commit floor: an empty transaction started and committed;
//   - one statement without database work, prepared per call;
//   - the procedure calls of the REGISTER and INVITE flows, with the
//     statement texts the engine sends (REGISTER: the account looked up,
//     its admission once authenticated, removal; INVITE: the lookup, the
//     admission, route, removal), first the old
//     way (a new query prepared per call, straight on the driver), then
//     through CRegistrarDatabase::ExecuteSqlQuery, with the CPU of both
//     processes per call, the database pages written per call and the time
//     of each procedure.
//
//   db-calls-bench [--seconds S] [--only WHAT] [--rounds N] [--async-writes]
//                  [--engine-flows N]
//     S     measuring time per figure (default 3)
//     WHAT  "old" or "layer": after the floor, only the flows of that way
//           (to watch one of them with other tools); "engine": only the
//           floor and --engine-flows
//     --async-writes  forced writes off on the bench's database (gfix -write
//           async): measures what the synchronous page writes cost; a host
//           crash can lose the last commits of a database run that way
//     N     then N rounds of floor, REGISTER and INVITE through the layer,
//           S/3 seconds each, with the ratio to the floor of each round and
//           their median (steadier on a loaded machine)
//     --engine-flows N  then N rounds of the signalling server's statement
//           sequences through the layer, the former ones (the authorised
//           status, and a call's function status, written after the
//           admission) and the present ones (the admission stores them),
//           and a registration made again at the same address (its
//           binding replaced by the admission),
//           S/4 seconds each, interleaved: flows per second, CPU of
//           this process and of the database server per flow, and the
//           medians; then the database's transaction markers (the gap
//           between the oldest interesting or active and the next
//           transaction shows whether garbage collection keeps up)

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <unistd.h>
#include <functional>

#include "Sbc/zln-sbc-db/database/cregistrardatabase.h"
#include "tests/fixtures/fbtestenv.h"
#include "tests/integration/dblayer/dblayertestdb.h"

namespace {

const char kProvisionSql[] = R"(
INSERT INTO TB_SIP_IP_TRANSPORTS (ID, PROTOCOL, IP, PORT, NAME) VALUES (1, 'udp', '127.0.0.1', 5060, 'default');
INSERT INTO TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT)
  VALUES (101, 1, 'alice', 'alicepw', 1, 0);
INSERT INTO TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT)
  VALUES (102, 1, 'bob', 'bobpw', 1, 0);
COMMIT;
)";

struct Figure
{
    qint64 calls = 0;
    double seconds = 0;
    bool ok = true;
    QString error;
    double rate() const { return seconds > 0 ? calls / seconds : 0; }
};

// Calls `step` until `seconds` have passed; `step` answers how many calls it
// made (0: failed).
Figure measure(double seconds, const std::function<int(QString*)>& step)
{
    Figure f;
    QElapsedTimer t;
    t.start();
    while (t.nsecsElapsed() < qint64(seconds * 1e9)) {
        const int n = step(&f.error);
        if (n <= 0) {
            f.ok = false;
            break;
        }
        f.calls += n;
    }
    f.seconds = t.nsecsElapsed() / 1e9;
    return f;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void print(const char* what, const Figure& f, double floor = 0)
{
    if (!f.ok) {
        std::printf("%-44s FAILED after %lld calls: %s\n", what, (long long)f.calls, qPrintable(f.error));
        return;
    }
    std::printf("%-44s %9.0f calls/s  %7.1f us/call", what, f.rate(), 1e6 / f.rate());
    if (floor > 0)
        std::printf("  %.2f of floor", f.rate() / floor);
    std::printf("\n");
    std::fflush(stdout);
}

// One statement the old way: a new query prepared for the text, in a
// transaction of its own, rows fetched, committed.
bool driverCall(QSqlDatabase& db, const QString& sql, QString* error, qint64* firstValue = nullptr)
{
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    bool ok;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        ok = q.exec(sql);
        bool first = true;
        while (ok && q.next()) {
            if (first && firstValue)
                *firstValue = q.value(0).toLongLong();
            first = false;
        }
        if (ok && q.lastError().isValid())
            ok = false;
        if (!ok)
            *error = q.lastError().text();
    }
    if (ok && !db.commit()) {
        *error = db.lastError().text();
        ok = false;
    }
    if (!ok)
        db.rollback();
    return ok;
}

// One statement through the layer; `value` receives the column `column` of
// the first row when asked for.
bool layerCall(CRegistrarDatabaseBase& rdb, const QString& sql, QString* error, const char* column = nullptr,
               qint64* value = nullptr)
{
    bool res = false;
    PSDBDataAnswer answer = nullptr;
    rdb.ExecuteSqlQuery(sql, res, answer);
    if (!res) {
        *error = rdb.lastQueryError();
        delete answer;
        return false;
    }
    if (column && value) {
        const QVariant* v = answer ? answer->data(QString::fromLatin1(column), 0) : nullptr;
        if (!v || v->isNull()) {
            *error = QString("no %1 in the answer of %2").arg(column, sql);
            delete answer;
            return false;
        }
        *value = v->toLongLong();
    }
    delete answer;
    return true;
}

// CPU time (user + system) of a process so far, in microseconds; -1 unknown.
qint64 cpuMicros(const QString& pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Fields after the name start at "state" (field 3); utime and stime are 14 and 15.
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000000 / sysconf(_SC_CLK_TCK);
}

// CPU of this process and of the database server while a figure is measured.
struct CpuSplit
{
    QString serverPid;
    qint64 self0 = 0, server0 = 0;
    void start()
    {
        self0 = cpuMicros("self");
        server0 = cpuMicros(serverPid);
    }
    void print(const Figure& f) const
    {
        const qint64 self1 = cpuMicros("self"), server1 = cpuMicros(serverPid);
        if (!f.ok || f.calls == 0 || self0 < 0 || server0 < 0 || self1 < 0 || server1 < 0)
            return;
        const double wall = f.seconds * 1e6 / f.calls;
        const double self = double(self1 - self0) / f.calls, server = double(server1 - server0) / f.calls;
        std::printf("    per call: %.0f us wall = %.0f us CPU here + %.0f us CPU in the server + %.0f us waiting\n",
                    wall, self, server, qMax(0.0, wall - self - server));
    }
};

// Time spent per procedure.
class ProcTimes
{
public:
    void add(const char* name, qint64 ns)
    {
        Entry& e = mEntries[QString::fromLatin1(name)];
        e.ns += ns;
        ++e.calls;
    }
    void print() const
    {
        for (auto it = mEntries.cbegin(); it != mEntries.cend(); ++it)
            std::printf("  %-30s %8.1f us/call over %lld calls\n", qPrintable(it.key()),
                        it->calls ? it->ns / 1e3 / it->calls : 0.0, (long long)it->calls);
    }

private:
    struct Entry
    {
        qint64 ns = 0;
        qint64 calls = 0;
    };
    QMap<QString, Entry> mEntries;
};

// Pages the server wrote to the database file so far (-1: unknown).
qint64 pageWrites(QSqlDatabase& db)
{
    QString err;
    qint64 v = -1;
    if (!driverCall(db, "select i.MON$PAGE_WRITES from MON$IO_STATS i where i.MON$STAT_GROUP = 0", &err, &v))
        return -1;
    return v;
}

// "page writes per call" between two readings of pageWrites(), less `other`
// pages that were not the calls' (the first reading's own transaction, which
// counts where the calls write next to nothing).
void printPageWrites(qint64 before, qint64 after, qint64 calls, qint64 other = 0)
{
    if (before >= 0 && after >= 0 && calls > 0)
        std::printf("    page writes per call: %.1f\n", double(after - before - other) / calls);
}

// Record operations of the whole database so far (MON$RECORD_STATS), in the
// order of kRecordOps; empty when unknown.
const char* const kRecordOps[] = {"seq reads", "idx reads", "inserts", "updates", "deletes",
                                  "backouts", "purges",    "expunges"};
QVector<qint64> recordOps(QSqlDatabase& db)
{
    QVector<qint64> v;
    if (!db.transaction())
        return v;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (q.exec("select r.MON$RECORD_SEQ_READS, r.MON$RECORD_IDX_READS, r.MON$RECORD_INSERTS, "
                   "r.MON$RECORD_UPDATES, r.MON$RECORD_DELETES, r.MON$RECORD_BACKOUTS, r.MON$RECORD_PURGES, "
                   "r.MON$RECORD_EXPUNGES from MON$DATABASE d join MON$RECORD_STATS r "
                   "on r.MON$STAT_ID = d.MON$STAT_ID")
            && q.next()) {
            for (int i = 0; i < 8; ++i)
                v.append(q.value(i).toLongLong());
        }
    }
    db.commit();
    return v;
}

void printRecordOps(const QVector<qint64>& before, const QVector<qint64>& after, qint64 calls)
{
    if (before.size() != 8 || after.size() != 8 || calls <= 0)
        return;
    std::printf("    record operations per call:");
    for (int i = 0; i < 8; ++i)
        std::printf(" %s %.1f%s", kRecordOps[i], double(after[i] - before[i]) / calls, i < 7 ? "," : "\n");
}

// Whether the server writes the database file synchronously.
QString forcedWrites(QSqlDatabase& db)
{
    QString err;
    qint64 v = -1;
    if (!driverCall(db, "select MON$FORCED_WRITES from MON$DATABASE", &err, &v))
        return "unknown";
    return v ? "on" : "off";
}

QString newRegister(qint64 n, const char* user = "alice")
{
    return QString("select * from PROC_NEW_REGISTER_SESSION(1,'bench-reg-%1@127.0.0.1',1,'%2','127.0.0.1',5060,3600)")
        .arg(n)
        .arg(user);
}
// The admission of the authenticated request; each registration at an
// address of its own, or at `port` (a device registering again there
// replaces its binding).
QString authRegister(qint64 n, const char* user = "alice", int port = 0)
{
    return QString("select * from PROC_AUTH_REGISTER_SESSION(1,'bench-reg-%1@127.0.0.1',1,'%2','127.0.0.1',%3,3600)")
        .arg(n)
        .arg(user)
        .arg(port ? port : 1024 + n % 60000);
}
QString newInvite(qint64 n, const char* procedure = "NEW")
{
    return QString("select * from PROC_%2_INVITE_SESSION(1,'bench-inv-%1@127.0.0.1',1,'alice','127.0.0.1',5060,"
                   "'sip:bob@127.0.0.1','sip:alice@127.0.0.1')")
        .arg(n)
        .arg(procedure);
}
QString authInvite(qint64 n) { return newInvite(n, "AUTH"); }
QString route(qint64 id) { return QString("select * from BUILD_SESSION_ROUTE(%1)").arg(id); }
QString status(qint64 id, const char* auth, const char* func)
{
    return QString("select * from PROC_SET_SESSION_STATUS(%1,%2,%3,null)").arg(id).arg(auth, func);
}

// Oldest interesting, oldest active, oldest snapshot and next transaction
// of the database, as "OIT a, OAT b, OST c, next d".
QString transactionMarkers(QSqlDatabase& db)
{
    QString out = "unknown";
    if (!db.transaction())
        return out;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (q.exec("select MON$OLDEST_TRANSACTION, MON$OLDEST_ACTIVE, MON$OLDEST_SNAPSHOT, "
                   "MON$NEXT_TRANSACTION from MON$DATABASE")
            && q.next())
            out = QString("OIT %1, OAT %2, OST %3, next %4")
                      .arg(q.value(0).toLongLong())
                      .arg(q.value(1).toLongLong())
                      .arg(q.value(2).toLongLong())
                      .arg(q.value(3).toLongLong());
    }
    db.commit();
    return out;
}
QString removal(qint64 id) { return QString("select * from PROC_DEL_SESSION(%1,0,1,'bench')").arg(id); }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double seconds = 3;
    QString only;
    int rounds = 0;
    bool asyncWrites = false;
    int engineRounds = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == "--seconds" && i + 1 < args.size())
            seconds = args.at(++i).toDouble();
        else if (args.at(i) == "--async-writes")
            asyncWrites = true;
        else if (args.at(i) == "--engine-flows" && i + 1 < args.size())
            engineRounds = qBound(0, args.at(++i).toInt(), 1000);
        else if (args.at(i) == "--rounds" && i + 1 < args.size())
            rounds = qBound(0, args.at(++i).toInt(), 1000);
        else if (args.at(i) == "--only" && i + 1 < args.size() && (args.at(i + 1) == "old" || args.at(i + 1) == "layer" || args.at(i + 1) == "engine"))
            only = args.at(++i);
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--only old|layer|engine] [--rounds N] [--async-writes] "
                         "[--engine-flows N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("SBC_SOURCE_DIR"))
        qputenv("SBC_SOURCE_DIR", SBC_BENCH_SOURCE_DIR);

    QTemporaryDir dir(QDir::tempPath() + "/db-calls-bench-XXXXXX");
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary directory\n");
        return 1;
    }
    DbLayerTest::PrivateServer server(dir.path() + "/fb", "benchpw");
    QString error;
    if (!server.start(0, &error)) {
        std::fprintf(stderr, "Firebird server did not start: %s\n", qPrintable(error));
        return 1;
    }
    qputenv("SBC_FB_ENV", QString(dir.path() + "/fb/env").toLocal8Bit());
    const SbcTest::FbTestEnv fb = SbcTest::FbTestEnv::load();
    QString file;
    QString out;
    if (!fb.isValid() || !fb.restoreFresh("bench", &file, &error)) {
        std::fprintf(stderr, "registrar database not restored: %s %s\n", qPrintable(fb.error()), qPrintable(error));
        return 1;
    }
    if (fb.runIsql(file, kProvisionSql, &out, {"-bail"}) != 0) {
        std::fprintf(stderr, "provisioning failed: %s\n", qPrintable(out));
        return 1;
    }
    if (asyncWrites) {
        // The password goes through the environment, not the command line.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ISC_USER", fb.user());
        env.insert("ISC_PASSWORD", fb.password());
        if (SbcTest::FbTestEnv::runTool("gfix", {"-write", "async", fb.host() + ":" + file}, QString(), env, &out)
            != 0) {
            std::fprintf(stderr, "gfix -write async failed: %s\n", qPrintable(out));
            return 1;
        }
    }

    int rc = 0;
    {
        CRegistrarDatabase rdb(fb.host(), file, fb.user(), fb.password());
        if (!rdb.open()) {
            std::fprintf(stderr, "open failed: %s\n", qPrintable(rdb.lastError().text()));
            return 1;
        }
        // The layer's own connection (this thread made it).
        QSqlDatabase db = QSqlDatabase::database(CRegistrarDatabaseBase::ConnectionName, false);

        std::printf("Firebird over TCP on loopback, one connection, %.1f s per figure\n", seconds);
        std::printf("database %s, forced writes %s\n\n", qPrintable(file), qPrintable(forcedWrites(db)));
        CpuSplit cpu;
        {
            QFile pidFile(dir.path() + "/fb/server.pid");
            if (pidFile.open(QIODevice::ReadOnly))
                cpu.serverPid = QString::fromLatin1(pidFile.readAll()).trimmed();
        }
        const auto emptyTransaction = [&](QString* err) {
            if (!db.transaction() || !db.commit()) {
                *err = db.lastError().text();
                return 0;
            }
            return 1;
        };
        const qint64 floorWrites0 = pageWrites(db);
        cpu.start();
        const Figure floor = measure(seconds, emptyTransaction);
        print("commit floor (empty transaction)", floor);
        cpu.print(floor);
        const qint64 floorWrites1 = pageWrites(db);
        printPageWrites(floorWrites0, floorWrites1, floor.calls, 1);
        const double fl = floor.ok ? floor.rate() : 0;

        // bob is registered and authorised, so that alice's calls have a route.
        qint64 bobId = 0;
        if (!layerCall(rdb, authRegister(0, "bob"), &error, "SESS_ID", &bobId) || bobId <= 0) {
            std::fprintf(stderr, "registration of bob failed: %s\n", qPrintable(error));
            return 1;
        }

        qint64 n = 1;
        Figure oneStatement;
        if (only.isEmpty()) {
            std::printf("\none statement without database work (select 1 from rdb$database), query prepared per call:\n");
            cpu.start();
            oneStatement = measure(seconds,
                                   [&](QString* e) { return driverCall(db, "select 1 from rdb$database", e) ? 1 : 0; });
            print("  on the driver", oneStatement, fl);
            cpu.print(oneStatement);
        }

        // One procedure call: its name (for the times), text, and the column
        // of the first row to hand back (optional).
        using Call = std::function<bool(const char*, const QString&, QString*, const char*, qint64*)>;
        ProcTimes times;
        const Call oldWay = [&](const char*, const QString& sql, QString* e, const char*, qint64* value) {
            return driverCall(db, sql, e, value);
        };
        const Call layer = [&](const char* name, const QString& sql, QString* e, const char* column, qint64* value) {
            QElapsedTimer t;
            t.start();
            const bool ok = layerCall(rdb, sql, e, column, value);
            times.add(name, t.nsecsElapsed());
            return ok;
        };
        // The flows keep the session table steady: every session made is
        // removed. The old way reads SESS_ID as the first column.
        bool allOk = floor.ok && oneStatement.ok;
        // One flow each; they answer the number of calls made (0: failed).
        const auto registerFlow = [&](const Call& call, QString* e) {
            qint64 sid = 0;
            const qint64 at = n++;
            if (!call("PROC_NEW_REGISTER_SESSION", newRegister(at), e, nullptr, nullptr)
                || !call("PROC_AUTH_REGISTER_SESSION", authRegister(at), e, "SESS_ID", &sid)
                || !call("PROC_DEL_SESSION", removal(sid), e, nullptr, nullptr))
                return 0;
            return 3;
        };
        const auto inviteFlow = [&](const Call& call, QString* e) {
            qint64 sid = 0;
            const qint64 at = n++;
            if (!call("PROC_NEW_INVITE_SESSION", newInvite(at), e, nullptr, nullptr)
                || !call("PROC_AUTH_INVITE_SESSION", authInvite(at), e, "SESS_ID", &sid)
                || !call("BUILD_SESSION_ROUTE", route(sid), e, nullptr, nullptr)
                || !call("PROC_DEL_SESSION", removal(sid), e, nullptr, nullptr))
                return 0;
            return 4;
        };
        auto flows = [&](const Call& call) {
            qint64 writes0 = pageWrites(db);
            const QVector<qint64> ops0 = recordOps(db);
            cpu.start();
            const Figure reg = measure(seconds, [&](QString* e) { return registerFlow(call, e); });
            cpu.print(reg);
            qint64 writes1 = pageWrites(db);
            print("  REGISTER: lookup, admission, removal", reg, fl);
            printPageWrites(writes0, writes1, reg.calls);
            const QVector<qint64> ops1 = recordOps(db);
            printRecordOps(ops0, ops1, reg.calls);
            cpu.start();
            const Figure inv = measure(seconds, [&](QString* e) { return inviteFlow(call, e); });
            cpu.print(inv);
            qint64 writes2 = pageWrites(db);
            print("  INVITE: lookup, admission, route, removal", inv, fl);
            printPageWrites(writes1, writes2, inv.calls);
            printRecordOps(ops1, recordOps(db), inv.calls);
            allOk = allOk && reg.ok && inv.ok;
            if (reg.ok && inv.ok)
                std::printf("    flows per second: REGISTER %.0f, INVITE %.0f\n", reg.rate() / 3, inv.rate() / 4);
        };
        if (only.isEmpty() || only == "old") {
            std::printf("\nprocedure calls of the flows, old way (query prepared per call, on the driver):\n");
            flows(oldWay);
        }
        if (only.isEmpty() || only == "layer") {
            // The same round trips as a flow's call, without the writing.
            std::printf("\na read-only procedure through the access layer (FIND_DEFAULT_REALM):\n");
            const qint64 roWrites0 = pageWrites(db);
            cpu.start();
            const Figure readOnly = measure(seconds, [&](QString* e) {
                return layerCall(rdb, "select * from FIND_DEFAULT_REALM", e) ? 1 : 0;
            });
            print("  FIND_DEFAULT_REALM", readOnly, fl);
            cpu.print(readOnly);
            const qint64 roWrites1 = pageWrites(db);
            printPageWrites(roWrites0, roWrites1, readOnly.calls, 1);
            allOk = allOk && readOnly.ok;
            std::printf("\nprocedure calls of the flows through the access layer (ExecuteSqlQuery):\n");
            flows(layer);
            std::printf("\ntime per procedure call through the access layer:\n");
            times.print();
            if (rounds > 0 && allOk) {
                // The machine's load moves single figures; the ratio of
                // neighbouring short figures moves much less.
                std::printf("\n%d rounds of floor, REGISTER and INVITE through the layer, %.1f s each:\n", rounds,
                            seconds / 3);
                std::vector<double> regRatios, invRatios;
                for (int r = 0; r < rounds && allOk; ++r) {
                    const Figure f = measure(seconds / 3, emptyTransaction);
                    const Figure reg = measure(seconds / 3, [&](QString* e) { return registerFlow(layer, e); });
                    const Figure inv = measure(seconds / 3, [&](QString* e) { return inviteFlow(layer, e); });
                    allOk = f.ok && reg.ok && inv.ok;
                    if (!allOk)
                        break;
                    regRatios.push_back(reg.rate() / f.rate());
                    invRatios.push_back(inv.rate() / f.rate());
                    std::printf("  floor %6.0f/s  REGISTER %6.0f/s %.2f  INVITE %6.0f/s %.2f\n", f.rate(), reg.rate(),
                                regRatios.back(), inv.rate(), invRatios.back());
                }
                if (allOk)
                    std::printf("  median of floor: REGISTER %.2f, INVITE %.2f\n", median(regRatios),
                                median(invRatios));
                else
                    std::printf("  FAILED: %s\n", qPrintable(error));
            }
        }
        if (engineRounds > 0 && allOk) {
            // The signalling server's sequences per flow (a registration
            // challenged once and ended when it expires; a call challenged
            // once, routed and ended), the former and the present way.
            struct Sequence
            {
                const char* name;
                int statements;
                std::function<int(QString*)> run;
            };
            const auto made = [&](const QString& sql, QString* e, qint64* sid) {
                return layer("new session", sql, e, "SESS_ID", sid);
            };
            const auto done = [&](const QString& sql, QString* e) { return layer("write", sql, e, nullptr, nullptr); };
            const std::vector<Sequence> sequences{
                {"REGISTER before", 4,
                 [&](QString* e) {
                     qint64 sid = 0;
                     const qint64 at = n++;
                     return done(newRegister(at), e) && made(authRegister(at), e, &sid)
                                    && done(status(sid, "2", "null"), e) && done(removal(sid), e)
                                ? 4
                                : 0;
                 }},
                {"REGISTER now", 3,
                 [&](QString* e) {
                     qint64 sid = 0;
                     const qint64 at = n++;
                     return done(newRegister(at), e) && made(authRegister(at), e, &sid) && done(removal(sid), e)
                                ? 3
                                : 0;
                 }},
                // A device that registers again under a new Call-ID: its
                // binding is replaced (ended) by the admission itself.
                {"REGISTER again", 2,
                 [&](QString* e) {
                     qint64 sid = 0;
                     const qint64 at = n++;
                     return done(newRegister(at), e) && made(authRegister(at, "alice", 5999), e, &sid) ? 2 : 0;
                 }},
                {"INVITE before", 5,
                 [&](QString* e) {
                     qint64 sid = 0;
                     const qint64 at = n++;
                     return done(newInvite(at), e) && made(authInvite(at), e, &sid)
                                    && done(status(sid, "2", "1"), e) && done(route(sid), e) && done(removal(sid), e)
                                ? 5
                                : 0;
                 }},
                {"INVITE now", 4,
                 [&](QString* e) {
                     qint64 sid = 0;
                     const qint64 at = n++;
                     return done(newInvite(at), e) && made(authInvite(at), e, &sid) && done(route(sid), e)
                                    && done(removal(sid), e)
                                ? 4
                                : 0;
                 }},
            };
            std::printf("\n%d rounds of the signalling server's statement sequences through the layer, %.2f s each "
                        "(statements per flow in brackets):\n",
                        engineRounds, seconds / 4);
            std::printf("  before: %s\n", qPrintable(transactionMarkers(db)));
            std::vector<std::vector<double>> rates(sequences.size()), here(sequences.size()),
                server(sequences.size()), writes(sequences.size());
            for (int r = 0; r < engineRounds && allOk; ++r) {
                std::printf("  round %d:", r + 1);
                for (size_t i = 0; i < sequences.size() && allOk; ++i) {
                    const Sequence& seq = sequences[i];
                    const qint64 writes0 = pageWrites(db);
                    const qint64 self0 = cpuMicros("self"), server0 = cpuMicros(cpu.serverPid);
                    const Figure f = measure(seconds / 4, seq.run);
                    const qint64 self1 = cpuMicros("self"), server1 = cpuMicros(cpu.serverPid);
                    const qint64 writes1 = pageWrites(db);
                    allOk = f.ok;
                    if (!allOk) {
                        std::printf(" %s FAILED: %s\n", seq.name, qPrintable(f.error));
                        break;
                    }
                    const double flows = double(f.calls) / seq.statements;
                    rates[i].push_back(flows / f.seconds);
                    here[i].push_back((self1 - self0) / flows);
                    server[i].push_back((server1 - server0) / flows);
                    // Less the page the first reading's own transaction wrote.
                    writes[i].push_back(double(writes1 - writes0 - 1) / flows);
                    std::printf("  %s %.0f/s", seq.name, rates[i].back());
                }
                std::printf("\n");
                std::fflush(stdout);
            }
            if (allOk) {
                std::printf("  medians per flow:\n");
                for (size_t i = 0; i < sequences.size(); ++i)
                    std::printf("    %-16s [%d] %7.0f flows/s  %6.0f us CPU here  %6.0f us CPU in the database server"
                                "  %5.1f page writes\n",
                                sequences[i].name, sequences[i].statements, median(rates[i]), median(here[i]),
                                median(server[i]), median(writes[i]));
            }
            std::printf("  after:  %s\n", qPrintable(transactionMarkers(db)));
        }
        if (!allOk)
            rc = 1;
    }
    fb.removeDatabases();
    return rc;
}
