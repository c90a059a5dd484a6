// The database thread of the database controller against the fixture's
// private Firebird server: restore of the empty database when the file is
// missing (also a failed or interrupted restore), opening, the patch check,
// the asynchronous queue and the synchronous call, and a bounded stop.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "Sbc/zln-sbc-db/database/qregistrardbproducer.h"
#include "tests/fixtures/fbtestenv.h"

namespace {
// The producer emits its lines and status from both threads (the database
// thread during start and stop), so, like the program's own receivers, the
// collector lives on the main thread and is reached through automatic
// (queued across threads) connections; a QSignalSpy would be called on the
// database thread directly.
class Collector : public QObject
{
public:
    explicit Collector(QRegistrarDBProducer* producer)
    {
        connect(producer, &QRegistrarDBProducer::logSignal, this,
                [this](int level, const QString& msg) { lines.append({level, msg}); });
        connect(producer, &QRegistrarDBProducer::statusChangedSignal, this,
                [this](EDatabaseStatus s) { statuses.append(s); });
    }
    QList<QPair<int, QString>> lines;
    QList<EDatabaseStatus> statuses;
};

bool hasLine(const Collector& c, const QString& text)
{
    for (const auto& l : c.lines)
        if (l.second == text)
            return true;
    return false;
}

bool hasLineStarting(const Collector& c, const QString& prefix)
{
    for (const auto& l : c.lines)
        if (l.second.startsWith(prefix))
            return true;
    return false;
}

QString allLines(const Collector& c)
{
    QStringList out;
    for (const auto& l : c.lines)
        out << QString("%1: %2").arg(l.first).arg(l.second);
    return out.join('\n');
}

bool lastStatusIs(const Collector& c, EDatabaseStatus status)
{
    return !c.statuses.isEmpty() && c.statuses.last() == status;
}

struct Completion
{
    QObject* owner;
    bool res;
    int rows;
    int cols;
};

// Replaces gbak on the search path with a script for the test's time.
class FakeGbak
{
public:
    explicit FakeGbak(const QString& body)
    {
        const QString path = mDir.path() + "/gbak";
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\n");
        // The last argument is "host:file": the file that the restore writes.
        f.write("for a; do target=\"$a\"; done\ntarget=\"${target#*:}\"\n");
        f.write(body.toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        mOldPath = qgetenv("PATH");
        qputenv("PATH", mDir.path().toLocal8Bit() + ":" + mOldPath);
    }
    ~FakeGbak() { qputenv("PATH", mOldPath); }
    QString dir() const { return mDir.path(); }

private:
    QTemporaryDir mDir;
    QByteArray mOldPath;
};
} // namespace

class TestProducer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void existingDatabase();
    void restoreWhenMissing();
    void failedRestoreLeavesNoDatabase_data();
    void failedRestoreLeavesNoDatabase();
    void stopDuringARestore();
    void manyStatementsCompleteInQueueOrder();
    void lockedRowFailsAfterTheLockTimeOut();

private:
    // A producer on a fresh copy of the registrar database, connected.
    bool startOnFresh(const QString& name, std::unique_ptr<QRegistrarDBProducer>* producer, QString* file);
    int ourAttachments(const QString& file);
    QString freshDir(const QString& name);

    SbcTest::FbTestEnv mFb;
    QStringList mDirs;
};

void TestProducer::initTestCase()
{
    mFb = SbcTest::FbTestEnv::load();
    QVERIFY2(mFb.isValid(), qPrintable(mFb.error()));
    registerDatabaseMetaTypes();
}

void TestProducer::cleanupTestCase()
{
    for (const QString& d : mDirs)
        QDir(d).removeRecursively();
    mFb.removeDatabases();
}

QString TestProducer::freshDir(const QString& name)
{
    const QString base = QString("%1/producer-%2-%3").arg(mFb.dataDir()).arg(QCoreApplication::applicationPid()).arg(name);
    QDir(base).removeRecursively();
    mDirs << base;
    return base;
}

// Attachments of this process to `file`, seen from a connection of its own.
int ourAttachments(const SbcTest::FbTestEnv& fb, const QString& file)
{
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QIBASE", "CHECK");
        db.setHostName(fb.host());
        db.setDatabaseName(file);
        db.setUserName(fb.user());
        db.setPassword(fb.password());
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare("select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                      "and MON$REMOTE_PID = ?");
            q.addBindValue(int(QCoreApplication::applicationPid()));
            if (q.exec() && q.next())
                n = q.value(0).toInt();
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase("CHECK");
    return n;
}

int TestProducer::ourAttachments(const QString& file)
{
    return ::ourAttachments(mFb, file);
}

void TestProducer::existingDatabase()
{
    QString file, err;
    QVERIFY2(mFb.restoreFresh("existing", &file, &err), qPrintable(err));
    const QString dir = QFileInfo(file).absolutePath();

    QRegistrarDBProducer producer(mFb.host(), file, mFb.user(), mFb.password(), 9);
    Collector log(&producer);
    const Collector& status = log;
    producer.start();
    QTRY_VERIFY_WITH_TIMEOUT(lastStatusIs(status, dsNormal), 30000);
    QCOMPARE(status.statuses.first(), dsNotConnected);
    QVERIFY2(hasLine(log, "DB Status changed -> [disconnected]"), qPrintable(allLines(log)));
    QVERIFY(hasLine(log, "DB Status changed -> [connected]"));
    QVERIFY(!hasLineStarting(log, "Extract database backup"));
    QVERIFY(!QFile::exists(dir + "/registrar.fbk"));
    // The password is never written in clear.
    QVERIFY(hasLine(log, QString("DB to open -> [host=%1,file=%2,user=%3,password=*****]")
                             .arg(mFb.host(), file, mFb.user())));
    for (const auto& l : log.lines)
        QVERIFY(!l.second.contains(mFb.password()));
    // The patches carried by the program are applied on the first connect.
    QVERIFY(hasLine(log, "Info: try patch database [from 1 to 7]"));
    QVERIFY(hasLine(log, "Patch 2 successfully applied"));
    QVERIFY(hasLine(log, "Patch 3 successfully applied"));
    QVERIFY(hasLine(log, "Patch 4 successfully applied"));
    QVERIFY(hasLine(log, "Patch 5 successfully applied"));
    QVERIFY(hasLine(log, "Patch 6 successfully applied"));
    QVERIFY(hasLine(log, "Patch 7 successfully applied"));

    // Queued statements: run on the main thread in order, one completion
    // each, the answer valid while the signal is delivered.
    QObject a, b, c;
    QList<Completion> done;
    connect(&producer, &QRegistrarDBProducer::sqlQueryCompleted, this,
            [&done](QObject* owner, bool res, PSDBDataAnswer answer) {
                done.append({owner, res, answer ? answer->rowCount() : -1, answer ? answer->colCount() : -1});
            },
            Qt::DirectConnection);
    QVERIFY(producer.AddSqlQuery(&a, "select OPTION_NAME, INT_VALUE from DB_OPTIONS where OPTION_NAME = ?",
                                 {QStringLiteral("DB_PATCH_RELEASE")}));
    QVERIFY(producer.AddSqlQuery(&b, "select * from NO_SUCH_TABLE"));
    QVERIFY(producer.AddSqlQuery(&c, "select * from GET_MEDIA_RESOURCES(?)", {QStringLiteral("DEFAULT")}));
    QTRY_COMPARE(done.size(), 3);
    QCOMPARE(done[0].owner, &a);
    QVERIFY(done[0].res);
    QCOMPARE(done[0].rows, 1);
    QCOMPARE(done[0].cols, 2);
    QCOMPARE(done[1].owner, &b);
    QVERIFY(!done[1].res);
    QCOMPARE(done[1].rows, -1);
    QCOMPARE(done[2].owner, &c);
    QVERIFY(done[2].res);
    QCOMPARE(done[2].rows, 1);

    // The synchronous call hands its answer to the caller.
    bool res = false;
    PSDBDataAnswer answer = nullptr;
    producer.ExecuteSqlQuery("select INT_VALUE from DB_OPTIONS where OPTION_NAME = ?",
                             {QStringLiteral("DB_PATCH_RELEASE")}, res, answer);
    QScopedPointer<SDBDataAnswer> owned(answer);
    QVERIFY(res);
    QCOMPARE(answer->data("int_value", 0)->toInt(), 7);

    QCOMPARE(ourAttachments(file), 1);
    producer.Stop();
    QVERIFY(producer.isFinished());
    // The thread body closed the connection on its way out.
    QCOMPARE(ourAttachments(file), 0);
    QTRY_VERIFY(lastStatusIs(status, dsNotConnected));
}

void TestProducer::restoreWhenMissing()
{
    const QString dir = freshDir("restore") + "/sub";
    const QString file = dir + "/registrar.fdb";
    QRegistrarDBProducer producer(mFb.host(), file, mFb.user(), mFb.password(), 9);
    Collector log(&producer);
    const Collector& status = log;
    producer.start();
    QTRY_VERIFY_WITH_TIMEOUT(lastStatusIs(status, dsNormal), 30000);
    QVERIFY2(hasLine(log, QString("Extract database backup from resourse to file [%1/registrar.fbk] - OK").arg(dir)),
             qPrintable(allLines(log)));
    QVERIFY(hasLine(log, QString("Start database restore empty from file [%1/registrar.fbk] - OK").arg(dir)));
    QVERIFY(hasLine(log, QString("Database restore from [%1/registrar.fbk] to [%2] - OK").arg(dir, file)));
    QVERIFY(hasLine(log, "Patch 2 successfully applied"));
    QVERIFY(hasLine(log, "Patch 3 successfully applied"));
    QVERIFY(hasLine(log, "Patch 4 successfully applied"));
    QVERIFY(hasLine(log, "Patch 5 successfully applied"));
    QVERIFY(hasLine(log, "Patch 6 successfully applied"));
    QVERIFY(hasLine(log, "Patch 7 successfully applied"));
    QVERIFY(QFile::exists(file));
    QVERIFY(!QFile::exists(producer.restoreTargetFile()));
    // The backup file goes with the finished request.
    QTRY_VERIFY(!QFile::exists(dir + "/registrar.fbk"));

    // The new directory is handed to "firebird" when that user and group exist.
    const struct passwd* pw = getpwnam("firebird");
    const struct group* gr = getgrnam("firebird");
    if (pw && gr) {
        struct stat st;
        QCOMPARE(stat(dir.toLocal8Bit().constData(), &st), 0);
        QCOMPARE(st.st_uid, pw->pw_uid);
        QCOMPARE(st.st_gid, gr->gr_gid);
    }
    producer.Stop();
}

void TestProducer::failedRestoreLeavesNoDatabase_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("result");
    QTest::newRow("exit code 1") << "echo half-restored > \"$target\"\nexit 1\n"
                                 << "FAIL[1]";
    QTest::newRow("killed") << "echo half-restored > \"$target\"\nkill -9 $$\n"
                            << "FAIL[";
}

void TestProducer::failedRestoreLeavesNoDatabase()
{
    QFETCH(QString, script);
    QFETCH(QString, result);
    FakeGbak gbak(script);
    const QString dir = freshDir(QString("failed-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    const QString file = dir + "/registrar.fdb";
    QRegistrarDBProducer producer(mFb.host(), file, mFb.user(), mFb.password(), 9);
    Collector log(&producer);
    const Collector& status = log;
    producer.start();
    const QString line = QString("Database restore from [%1/registrar.fbk] to [%2] - ").arg(dir, file);
    QTRY_VERIFY2_WITH_TIMEOUT(hasLineStarting(log, line + result), qPrintable(allLines(log)), 30000);
    QVERIFY(!QFile::exists(file));
    QVERIFY(!QFile::exists(producer.restoreTargetFile()));
    QTRY_VERIFY(!QFile::exists(dir + "/registrar.fbk"));
    // The reopen timer keeps failing on the missing file.
    QTRY_VERIFY_WITH_TIMEOUT(hasLineStarting(log, "DB open error -> ["), 15000);
    QVERIFY(!lastStatusIs(status, dsNormal));
    producer.Stop();
    QVERIFY(!QFile::exists(file));
}

void TestProducer::stopDuringARestore()
{
    FakeGbak gbak("echo $$ > \"" + QDir::tempPath() + "/dblayer-fakegbak-" +
                  QString::number(QCoreApplication::applicationPid()) +
                  ".pid\"\necho partial > \"$target\"\nexec sleep 60\n");
    const QString pidFile = QDir::tempPath() + "/dblayer-fakegbak-" + QString::number(QCoreApplication::applicationPid()) + ".pid";
    QFile::remove(pidFile);
    const QString dir = freshDir("stop");
    const QString file = dir + "/registrar.fdb";
    QRegistrarDBProducer producer(mFb.host(), file, mFb.user(), mFb.password(), 9);
    Collector log(&producer);
    producer.start();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(producer.restoreTargetFile()), 30000);
    QTRY_VERIFY(QFile::exists(pidFile));
    QFile f(pidFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const pid_t gbakPid = pid_t(f.readAll().trimmed().toInt());
    QVERIFY(gbakPid > 0);

    producer.Stop();
    QVERIFY(producer.isFinished());
    QVERIFY(!QFile::exists(producer.restoreTargetFile()));
    QVERIFY(!QFile::exists(file));
    QVERIFY(!QFile::exists(dir + "/registrar.fbk"));
    QVERIFY(!hasLineStarting(log, "Database thread did not stop")); // ended through its event loop
    QCOMPARE(::kill(gbakPid, 0), -1); // the tool was stopped with the request
    QFile::remove(pidFile);
}

bool TestProducer::startOnFresh(const QString& name, std::unique_ptr<QRegistrarDBProducer>* producer, QString* file)
{
    QString err;
    if (!mFb.restoreFresh(name, file, &err)) {
        qWarning("%s", qPrintable(err));
        return false;
    }
    *producer = std::make_unique<QRegistrarDBProducer>(mFb.host(), *file, mFb.user(), mFb.password(), 1);
    bool connected = false;
    connect(producer->get(), &QRegistrarDBProducer::statusChangedSignal, this,
            [&connected](EDatabaseStatus s) { connected = s == dsNormal; });
    (*producer)->start();
    return QTest::qWaitFor([&] { return connected; }, 30000);
}

void TestProducer::manyStatementsCompleteInQueueOrder()
{
    // Statements run on the database thread; their results come back on
    // this thread in queue order, each with its own answer, and one queued
    // by a completion runs after all those queued before it.
    std::unique_ptr<QRegistrarDBProducer> producer;
    QString file;
    QVERIFY(startOnFresh("order", &producer, &file));
    const int count = 2000;
    QList<int> values;
    QList<QObject*> owners;
    QObject late;
    bool allHere = true;
    connect(producer.get(), &QRegistrarDBProducer::sqlQueryCompleted, this,
            [&](QObject* owner, bool res, PSDBDataAnswer answer) {
                allHere = allHere && res && answer && answer->rowCount() == 1
                          && QThread::currentThread() == thread();
                owners.append(owner);
                values.append(answer && answer->rowCount() == 1 ? answer->data(0, 0)->toInt() : -1);
                if (values.size() == 1)
                    QVERIFY(producer->AddSqlQuery(&late, "select cast(? as integer) from rdb$database", {-5}));
            },
            Qt::DirectConnection);
    for (int i = 0; i < count; ++i)
        QVERIFY(producer->AddSqlQuery(this, "select cast(? as integer) from rdb$database", {i}));
    QTRY_COMPARE_WITH_TIMEOUT(values.size(), count + 1, 60000);
    QVERIFY(allHere);
    for (int i = 0; i < count; ++i)
        QCOMPARE(values.at(i), i);
    QCOMPARE(values.last(), -5);
    QCOMPARE(owners.last(), &late);
    producer->Stop();
}

void TestProducer::lockedRowFailsAfterTheLockTimeOut()
{
    // A statement that meets a row locked by another transaction fails
    // once the lock time-out has passed instead of waiting for the lock (on
    // its first run too); the main thread goes on meanwhile, and the
    // statement runs again once the lock is gone.
    std::unique_ptr<QRegistrarDBProducer> producer;
    QString file;
    QVERIFY(startOnFresh("lock", &producer, &file));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QIBASE", "LOCKER");
        db.setHostName(mFb.host());
        db.setDatabaseName(file);
        db.setUserName(mFb.user());
        db.setPassword(mFb.password());
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec("create table T_LOCK (ID integer not null primary key, V integer)"));
        QVERIFY(q.exec("insert into T_LOCK values (1, 0)"));
        QVERIFY2(q.exec("create procedure P_TOUCH (ID integer) returns (R integer) as begin "
                        "update T_LOCK set V = V + 1 where ID = :ID; R = row_count; suspend; end"),
                 qPrintable(q.lastError().text()));
    }
    QList<bool> results;
    int ticks = 0;
    QList<int> ticksAtResult;
    connect(producer.get(), &QRegistrarDBProducer::sqlQueryCompleted, this,
            [&](QObject*, bool res, PSDBDataAnswer) {
                results.append(res);
                ticksAtResult.append(ticks);
            },
            Qt::DirectConnection);
    Collector log(producer.get());
    QSqlDatabase locker = QSqlDatabase::database("LOCKER");
    QVERIFY(locker.transaction());
    {
        QSqlQuery q(locker);
        QVERIFY(q.exec("update T_LOCK set V = V + 10 where ID = 1"));
    }
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(100);
    // Its first run already, and a run of it kept prepared.
    for (int run = 0; run < 2; ++run) {
        QVERIFY(producer->AddSqlQuery(this, "select * from P_TOUCH(?)", {1}));
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), run + 1, 60000);
        QVERIFY(!results.at(run));
        QVERIFY(ticksAtResult.at(run) > 0); // this thread was not held meanwhile
        ticks = 0;
    }
    QTRY_VERIFY(hasLineStarting(log, "Error getting option ["));
    QVERIFY(locker.rollback());

    QVERIFY(producer->AddSqlQuery(this, "select * from P_TOUCH(?)", {1}));
    QTRY_COMPARE(results.size(), 3);
    QVERIFY(results.at(2));
    producer->Stop();
    locker.close();
    locker = QSqlDatabase();
    QSqlDatabase::removeDatabase("LOCKER");
}

QTEST_GUILESS_MAIN(TestProducer)
#include "tst_producer.moc"
