// The signalling server's database client against the real database
// controller program and a registrar database on the fixture's private
// Firebird server.
#include <algorithm>
#include <memory>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "Sbc/zln-sbc-server/database/cregistrardatabase.h"
#include "Sbc/zln-sbc-server/database/qregistrardbproducer.h"
#include "dbcontrollerprocess.h"
#include "sbcp1peer.h"
#include "tests/fixtures/fbtestenv.h"

using namespace SrvDbTest;

namespace {

const int kTickWaitMs = 8000; // one 3000 ms check tick, with room to spare

QStringList linesOf(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out << args.at(1).toString();
    return out;
}

struct StatusReport
{
    EDatabaseStatus status;
    QString segment;
    QString database;
    bool onMainThread;
};

} // namespace

class TestRealController : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void loginsAndParameters();
    void controllerDownAndBack();
    void producerReportsToTheMainThread();
    void inactiveControllerDatabase();

private:
    SbcTest::FbTestEnv mFb;
    QString mFile;
    DbControllerProcess::Config mConfig;
    std::unique_ptr<DbControllerProcess> mController;
};

void TestRealController::initTestCase()
{
    registerDatabaseMetaTypes();
    mFb = SbcTest::FbTestEnv::load();
    QVERIFY2(mFb.isValid(), qPrintable(mFb.error()));
    QString err;
    QVERIFY2(mFb.restoreFresh(QStringLiteral("registrar"), &mFile, &err), qPrintable(err));
}

void TestRealController::cleanupTestCase()
{
    mFb.removeDatabases();
}

void TestRealController::init()
{
    mConfig = DbControllerProcess::Config();
    mConfig.sbcp1Port = freePort();
    mConfig.sbcp3Port = freePort();
    mConfig.dbFile = mFile;
    mConfig.dbUser = mFb.user();
    mConfig.dbPassword = mFb.password();
    mController = std::make_unique<DbControllerProcess>();
    QString err;
    QVERIFY2(mController->start(mConfig, &err), qPrintable(err));
}

void TestRealController::cleanup()
{
    mController.reset();
}

void TestRealController::loginsAndParameters()
{
    RecordingProxy proxy(mConfig.sbcp1Port);
    QVERIFY(proxy.listen());
    CRegistrarDatabase db(proxy.port());
    db.setLoginInterval(100);
    QSignalSpy log(&db, &CRegistrarDatabase::logSignal);

    QVERIFY(QTest::qWaitFor([&] { return proxy.logins().size() >= 3; }, 10000));
    const QList<Login> logins = proxy.logins();
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(logins.at(i).id, i);
        QCOMPARE(logins.at(i).timeout, 10000);
    }
    // The controller answers the first login with the parameters, then
    // echoes every login.
    QVERIFY(QTest::qWaitFor([&] { return proxy.fromController.size() >= 4; }, 5000));
    QCOMPARE(packetName(proxy.fromController.at(0)), QStringLiteral("DB_CONN_PKT"));
    for (int i = 1; i < 4; ++i) {
        Login echo;
        QVERIFY(readLogin(proxy.fromController.at(i), &echo));
        QCOMPARE(echo.id, i - 1);
    }

    QVERIFY(QTest::qWaitFor([&] { return db.getStatus() == dsNormal; }, kTickWaitMs));
    QCOMPARE(db.segmentName(), QStringLiteral("DEFAULT"));
    QVERIFY(linesOf(log).contains(
        QStringLiteral("DB params from DB controller[host=127.0.0.1,file=%1,user=%2,pswd=*****,segment=DEFAULT]")
            .arg(mFile, mFb.user())));
    for (const QString& line : linesOf(log))
        QVERIFY2(!line.contains(mFb.password()), qPrintable(line));
    QCOMPARE(proxy.connections, 1);
}

void TestRealController::controllerDownAndBack()
{
    RecordingProxy proxy(mConfig.sbcp1Port);
    QVERIFY(proxy.listen());
    CRegistrarDatabase db(proxy.port());
    db.setLoginInterval(600000); // only the login at connecting
    QSignalSpy status(&db, &CRegistrarDatabase::statusChanged);
    QVERIFY(QTest::qWaitFor([&] { return db.getStatus() == dsNormal; }, kTickWaitMs));
    QCOMPARE(status.count(), 1);

    mController->stop();
    const int before = proxy.logins().size();
    QCOMPARE(before, 1);
    // The database connection does not depend on the controller.
    bool res = false;
    PSDBDataAnswer answer = nullptr;
    db.ExecuteSqlQuery(QStringLiteral("select 1 from rdb$database"), res, answer);
    QVERIFY(res);
    delete answer;

    QString err;
    QVERIFY2(mController->start(mConfig, &err), qPrintable(err));
    // The link comes back at a check tick and logs in at once; the ids go on.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::any_of(proxy.fromController.cbegin() + 1, proxy.fromController.cend(),
                               [](const QByteArray& p) { return packetName(p) == QLatin1String("DB_CONN_PKT"); });
        },
        kTickWaitMs));
    const QList<Login> logins = proxy.logins();
    QVERIFY(logins.size() > before);
    for (int i = 0; i < logins.size(); ++i)
        QCOMPARE(logins.at(i).id, i);
    // The same parameters: the open connection stays.
    QTest::qWait(200);
    QCOMPARE(status.count(), 1);
    QCOMPARE(db.getStatus(), dsNormal);
    db.ExecuteSqlQuery(QStringLiteral("select 1 from rdb$database"), res, answer);
    QVERIFY(res);
    delete answer;
}

void TestRealController::producerReportsToTheMainThread()
{
    QRegistrarDBProducer producer(mConfig.sbcp1Port, 9);
    QSignalSpy log(&producer, &QRegistrarDBProducer::logSignal);
    QList<StatusReport> reports;
    QThread* mainThread = QThread::currentThread();
    connect(&producer, &QRegistrarDBProducer::statusChangedSignal, &producer,
            [&](EDatabaseStatus s, const QString& segment, const QString& database) {
                reports << StatusReport{s, segment, database, QThread::currentThread() == mainThread};
            });
    producer.start();
    QVERIFY(QTest::qWaitFor([&] { return !reports.isEmpty() && reports.last().status == dsNormal; }, kTickWaitMs));
    QCOMPARE(reports.first().status, dsNotConnected);
    QCOMPARE(reports.first().segment, QString());
    QCOMPARE(reports.last().segment, QStringLiteral("DEFAULT"));
    // The connected database is named as the controller handed it over,
    // with the moment it was made.
    QCOMPARE(reports.first().database, QString());
    QVERIFY2(reports.last().database.contains(QStringLiteral(":%1 created ").arg(mFile)),
             qPrintable(reports.last().database));
    QVERIFY2(!reports.last().database.endsWith(QStringLiteral("unknown")), qPrintable(reports.last().database));
    for (const StatusReport& r : reports)
        QVERIFY(r.onMainThread);

    const QStringList lines = linesOf(log);
    QCOMPARE(lines.first(), QStringLiteral("DB to start -> [SBCP2Port=%1]").arg(mConfig.sbcp1Port));
    QVERIFY(lines.contains(QStringLiteral("DB Status changed -> [disconnected]")));
    QVERIFY(lines.contains(QStringLiteral("DB Status changed -> [connected]")));
    for (const QString& line : lines)
        QVERIFY2(!line.contains(mFb.password()), qPrintable(line));

    // Statements, synchronous and queued, run on the main thread.
    bool res = false;
    PSDBDataAnswer answer = nullptr;
    producer.ExecuteSqlQuery(QStringLiteral("select count(*) from rdb$database"), res, answer);
    QVERIFY(res && answer);
    QCOMPARE(answer->data(0, 0)->toInt(), 1);
    delete answer;
    QSignalSpy done(&producer, &QRegistrarDBProducer::sqlQueryCompleted);
    QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 1 from rdb$database")));
    QVERIFY(done.wait(5000));
    QCOMPARE(done.first().at(1).toBool(), true);

    producer.Stop();
    QVERIFY(producer.isFinished());
}

void TestRealController::inactiveControllerDatabase()
{
    mController.reset();
    mController = std::make_unique<DbControllerProcess>();
    mConfig.dbActive = false;
    QString err;
    QVERIFY2(mController->start(mConfig, &err), qPrintable(err));

    RecordingProxy proxy(mConfig.sbcp1Port);
    QVERIFY(proxy.listen());
    CRegistrarDatabase db(proxy.port());
    QSignalSpy log(&db, &CRegistrarDatabase::logSignal);
    QVERIFY(QTest::qWaitFor([&] { return !proxy.fromController.isEmpty(); }, 10000));
    QCOMPARE(packetName(proxy.fromController.first()), QStringLiteral("DB_CONN_PKT"));
    // No database to open: the next check tick still finds nothing defined.
    log.clear();
    QVERIFY(QTest::qWaitFor([&] { return linesOf(log).contains("DB open error -> [Not defined]"); }, kTickWaitMs));
    QCOMPARE(db.getStatus(), dsNotConnected);
    QVERIFY(db.segmentName().isEmpty());
}

QTEST_MAIN(TestRealController)
#include "tst_realcontroller.moc"
