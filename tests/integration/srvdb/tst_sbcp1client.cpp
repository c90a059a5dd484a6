// The signalling server's database connection object on the test's thread,
// against a fake database controller; the database it is sent to open is a
// fresh registrar database on the private Firebird server of the fixture.
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Sbc/protocols/sbc-p1-Def/sbcp1protocol.h"
#include "Sbc/zln-sbc-server/database/cregistrardatabase.h"
#include "sbcp1peer.h"
#include "tests/fixtures/fbtestenv.h"

using namespace SrvDbTest;

namespace {

QStringList linesOf(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out << args.at(1).toString();
    return out;
}

QByteArray dbConn(const QString& segment, const QString& host, const QString& file, const QString& user,
                  const QString& password, bool noDatabase = false)
{
    QByteArray pkt;
    SBCP1Protocol::packDBConnection(pkt, 9, QStringLiteral("0.0.0.0:0"), segment, host, file, user, password,
                                    noDatabase);
    return pkt;
}

const int kCheckTickMs = 3000;
const int kTickWaitMs = kCheckTickMs * 2 + 2000; // one tick with room to spare

} // namespace

class TestSbcp1Client : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void loginAtOnceThenPeriodically();
    void controllerAbsentAtStart();
    void linkLostAndRegained();
    void packetsThatAreIgnored_data();
    void packetsThatAreIgnored();
    void parametersOpenTheDatabase();
    void newParametersWaitForTheConnection();
    void identityTellsDatabasesApart();
    void extractEmptyBackup();

private:
    SbcTest::FbTestEnv mFb;
    QString mFile;
    QString mOtherFile;
};

void TestSbcp1Client::initTestCase()
{
    mFb = SbcTest::FbTestEnv::load();
    QVERIFY2(mFb.isValid(), qPrintable(mFb.error()));
    QString err;
    QVERIFY2(mFb.restoreFresh(QStringLiteral("one"), &mFile, &err), qPrintable(err));
    QVERIFY2(mFb.restoreFresh(QStringLiteral("two"), &mOtherFile, &err), qPrintable(err));
}

void TestSbcp1Client::cleanupTestCase()
{
    mFb.removeDatabases();
}

void TestSbcp1Client::loginAtOnceThenPeriodically()
{
    FakeController controller;
    QVERIFY(controller.listen());
    CRegistrarDatabase db(controller.port());
    db.setLoginInterval(50);
    QSignalSpy log(&db, &CRegistrarDatabase::logSignal);
    QVERIFY(controller.waitLogins(4));
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(controller.logins.at(i).id, i);
        QCOMPARE(controller.logins.at(i).timeout, 10000);
    }
    QCOMPARE(controller.clients.size(), 1);
    const QString connected = QStringLiteral("connected to DB controller service [local port=%1]").arg(controller.port());
    QCOMPARE(linesOf(log).count(connected), 1);
    QCOMPARE(log.first().at(0).toInt(), 1);
    // The echoes change nothing.
    QCOMPARE(db.getStatus(), dsNotConnected);
    QVERIFY(db.segmentName().isEmpty());
}

void TestSbcp1Client::controllerAbsentAtStart()
{
    const quint16 port = freePort();
    QVERIFY(port);
    CRegistrarDatabase db(port);
    QSignalSpy log(&db, &CRegistrarDatabase::logSignal);
    // Without parameters every check tick reports that nothing is defined.
    QVERIFY(QTest::qWaitFor([&] { return log.count() >= 1; }, kTickWaitMs));
    QCOMPARE(log.first().at(0).toInt(), 1);
    QCOMPARE(log.first().at(1).toString(), QStringLiteral("DB open error -> [Not defined]"));

    // The controller comes up: the next tick reconnects and logs in at once.
    FakeController controller;
    QVERIFY(controller.listen(port));
    QVERIFY(controller.waitLogins(1));
    QCOMPARE(controller.logins.first().id, 0);
}

void TestSbcp1Client::linkLostAndRegained()
{
    FakeController controller;
    QVERIFY(controller.listen());
    CRegistrarDatabase db(controller.port());
    db.setLoginInterval(600000); // only the login at connecting
    QVERIFY(controller.waitLogins(1));
    QVERIFY(controller.waitClients(1));
    controller.clients.first()->abort();

    QVERIFY(controller.waitClients(2));
    QVERIFY(controller.waitLogins(2));
    QCOMPARE(controller.logins.at(1).id, 1);
    QCOMPARE(controller.logins.at(1).timeout, 10000);
}

void TestSbcp1Client::packetsThatAreIgnored_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("not XML") << QByteArray("\x01\x02 no xml <<");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("unknown packet") << QByteArray("<?xml version=\"1.0\"?><DB_OTHER_PKT><x>1</x></DB_OTHER_PKT>");
    QByteArray login;
    SBCP1Protocol::packLoginPKT(login, 5, 10000);
    QTest::newRow("login echo") << login;
    QTest::newRow("parameters without database")
        << dbConn("DEFAULT", "127.0.0.1", "/x.fdb", "SYSDBA", "secret", true);
    QTest::newRow("parameters cut off")
        << QByteArray("<?xml version=\"1.0\"?><DB_CONN_PKT><MAIN><SegmentName>S</SegmentName>");
    QTest::newRow("database element before the packet")
        << QByteArray("<?xml version=\"1.0\"?><DB><DBHost>h</DBHost></DB>");
}

void TestSbcp1Client::packetsThatAreIgnored()
{
    QFETCH(QByteArray, payload);
    FakeController controller;
    QVERIFY(controller.listen());
    CRegistrarDatabase db(controller.port());
    QSignalSpy status(&db, &CRegistrarDatabase::statusChanged);
    QVERIFY(controller.waitLogins(1));
    QSignalSpy log(&db, &CRegistrarDatabase::logSignal);
    QVERIFY(controller.send(payload));
    // Something that does get handled afterwards shows the ignored packet
    // has been read (frames arrive in order).
    QVERIFY(controller.send(dbConn("MARK", "127.0.0.1", "", "u", "p")));
    QVERIFY(QTest::qWaitFor([&] { return db.segmentName() == QLatin1String("MARK"); }, 5000));
    QStringList lines = linesOf(log);
    // The check ticks go on reporting that no database is defined.
    lines = lines.filter(QRegularExpression(QStringLiteral("^(?!DB open error -> )")));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().startsWith(QLatin1String("DB params from DB controller[")));
    QVERIFY(lines.first().endsWith(QLatin1String("segment=MARK]")));
    QCOMPARE(status.count(), 0);
}

void TestSbcp1Client::parametersOpenTheDatabase()
{
    FakeController controller;
    controller.answer = dbConn("DEFAULT", mFb.host(), mFile, mFb.user(), mFb.password());
    QVERIFY(controller.listen());
    CRegistrarDatabase db(controller.port());
    QSignalSpy log(&db, &CRegistrarDatabase::logSignal);
    QSignalSpy status(&db, &CRegistrarDatabase::statusChanged);

    QVERIFY(QTest::qWaitFor([&] { return db.getStatus() == dsNormal; }, kTickWaitMs));
    QCOMPARE(status.count(), 1);
    QCOMPARE(db.segmentName(), QStringLiteral("DEFAULT"));
    const QString params = QStringLiteral("DB params from DB controller[host=%1,file=%2,user=%3,pswd=*****,segment=DEFAULT]")
                               .arg(mFb.host(), mFile, mFb.user());
    QVERIFY2(linesOf(log).contains(params), qPrintable(linesOf(log).join('\n')));
    for (const QString& line : linesOf(log))
        QVERIFY2(!line.contains(mFb.password()), qPrintable(line));

    bool res = false;
    PSDBDataAnswer answer = nullptr;
    db.ExecuteSqlQuery(QStringLiteral("select count(*) from rdb$database"), res, answer);
    QVERIFY(res);
    QVERIFY(answer);
    QCOMPARE(answer->data(0, 0)->toInt(), 1);
    delete answer;

    // The same parameters again (the controller answers every new link so):
    // the open connection is kept.
    QVERIFY(controller.send(controller.answer));
    QVERIFY(controller.send(dbConn("MARK", "", "", "", "", true)));
    QTest::qWait(200);
    QCOMPARE(status.count(), 1);
    QCOMPARE(db.getStatus(), dsNormal);
    db.ExecuteSqlQuery(QStringLiteral("select count(*) from rdb$database"), res, answer);
    QVERIFY(res);
    delete answer;
}

void TestSbcp1Client::newParametersWaitForTheConnection()
{
    FakeController controller;
    controller.answer = dbConn("DEFAULT", mFb.host(), mFile, mFb.user(), mFb.password());
    QVERIFY(controller.listen());
    CRegistrarDatabase db(controller.port());
    QSignalSpy release(&db, &CRegistrarDatabase::releaseRequested);
    QVERIFY(QTest::qWaitFor([&] { return db.getStatus() == dsNormal; }, kTickWaitMs));

    // Other parameters while the connection is in use: nothing is swapped
    // until the connection is handed back; statements go on meanwhile.
    QVERIFY(controller.send(dbConn("SECOND", mFb.host(), mOtherFile, mFb.user(), mFb.password())));
    QVERIFY(release.wait(5000));
    QCOMPARE(release.count(), 1);
    QCOMPARE(db.segmentName(), QStringLiteral("DEFAULT"));
    bool res = false;
    PSDBDataAnswer answer = nullptr;
    db.ExecuteSqlQuery(QStringLiteral("select mon$database_name from mon$database"), res, answer);
    QVERIFY(res && answer);
    QCOMPARE(QFileInfo(answer->data(0, 0)->toString().trimmed()).fileName(), QFileInfo(mFile).fileName());
    delete answer;

    // A further packet before the hand-over: the latest parameters win and
    // no second request is made.
    QVERIFY(controller.send(dbConn("THIRD", mFb.host(), mOtherFile, mFb.user(), mFb.password())));
    QTest::qWait(200);
    QCOMPARE(release.count(), 1);

    QSignalSpy status(&db, &CRegistrarDatabase::statusChanged);
    db.releaseConnection();
    QCOMPARE(db.getStatus(), dsNotConnected);
    QCOMPARE(status.count(), 1);
    db.ExecuteSqlQuery(QStringLiteral("select 1 from rdb$database"), res, answer);
    QVERIFY(!res && !answer);

    QVERIFY(QTest::qWaitFor([&] { return db.getStatus() == dsNormal; }, kTickWaitMs));
    QCOMPARE(db.segmentName(), QStringLiteral("THIRD"));
    db.ExecuteSqlQuery(QStringLiteral("select mon$database_name from mon$database"), res, answer);
    QVERIFY(res && answer);
    QCOMPARE(QFileInfo(answer->data(0, 0)->toString().trimmed()).fileName(), QFileInfo(mOtherFile).fileName());
    delete answer;
}

void TestSbcp1Client::identityTellsDatabasesApart()
{
    // Another file, and the same file restored anew (which hands its row
    // ids out again), are told apart from the database first opened; the
    // same database stays the same.
    QString err;
    const QString restored = mFb.databasePath(QStringLiteral("identity"));
    QVERIFY2(mFb.restore(SbcTest::FbTestEnv::committedBackup(), restored, &err), qPrintable(err));
    FakeController controller;
    controller.answer = dbConn("DEFAULT", mFb.host(), restored, mFb.user(), mFb.password());
    QVERIFY(controller.listen());
    CRegistrarDatabase db(controller.port());
    QSignalSpy release(&db, &CRegistrarDatabase::releaseRequested);
    QVERIFY(QTest::qWaitFor([&] { return db.getStatus() == dsNormal; }, kTickWaitMs));
    const QString first = db.databaseIdentity();
    QVERIFY2(first.startsWith(QStringLiteral("%1:%2 created ").arg(mFb.host(), restored)), qPrintable(first));
    QVERIFY2(!first.endsWith(QStringLiteral("unknown")), qPrintable(first));
    QCOMPARE(db.databaseIdentity(), first);

    auto handOver = [&](const QString& file) {
        const int asked = release.count();
        if (!controller.send(dbConn("DEFAULT", mFb.host(), file, mFb.user(), mFb.password())))
            return false;
        if (!QTest::qWaitFor([&] { return release.count() > asked; }, 5000))
            return false;
        db.releaseConnection();
        return QTest::qWaitFor([&] { return db.getStatus() == dsNormal; }, kTickWaitMs);
    };
    QVERIFY(handOver(mOtherFile));
    const QString other = db.databaseIdentity();
    QVERIFY2(other.startsWith(QStringLiteral("%1:%2 created ").arg(mFb.host(), mOtherFile)), qPrintable(other));
    QVERIFY(other != first);

    // Restored while nobody uses it, then handed over again.
    QVERIFY2(mFb.restore(SbcTest::FbTestEnv::committedBackup(), restored, &err), qPrintable(err));
    QVERIFY(handOver(restored));
    const QString again = db.databaseIdentity();
    QVERIFY2(again.startsWith(QStringLiteral("%1:%2 created ").arg(mFb.host(), restored)), qPrintable(again));
    QVERIFY2(again != first, qPrintable(again));
}

void TestSbcp1Client::extractEmptyBackup()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CRegistrarDatabase db(freePort());
    QSignalSpy log(&db, &CRegistrarDatabase::logSignal);
    QSignalSpy status(&db, &CRegistrarDatabase::statusChanged);

    // Next to a database file in a directory that does not exist: nothing.
    const QString missing = dir.filePath(QStringLiteral("none/registrar.fbk"));
    db.connectDatabase("DEFAULT", "127.0.0.1", dir.filePath(QStringLiteral("none/registrar.fdb")), "u", "p");
    db.StartGenerateEmpty();
    QCOMPARE(linesOf(log), QStringList{QStringLiteral("Extract database backup from resourse to file [%1] - FAIL").arg(missing)});
    QCOMPARE(status.count(), 0);
    QCOMPARE(db.getStatus(), dsNotConnected);

    // An existing file of that name is replaced.
    log.clear();
    const QString target = dir.filePath(QStringLiteral("registrar.fbk"));
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(4096, 'x'));
    old.close();
    db.connectDatabase("DEFAULT", "127.0.0.1", dir.filePath(QStringLiteral("registrar.fdb")), "u", "p");
    db.StartGenerateEmpty();
    QCOMPARE(linesOf(log), QStringList{QStringLiteral("Extract database backup from resourse to file [%1] - OK").arg(target)});
    QCOMPARE(log.first().at(0).toInt(), 0);
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QFile resource(QStringLiteral(":/DB/registrar.fbk"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), resource.readAll());
    QCOMPARE(db.getStatus(), dsRegenerating);
    QCOMPARE(status.count(), 1);
}

QTEST_MAIN(TestSbcp1Client)
#include "tst_sbcp1client.moc"
