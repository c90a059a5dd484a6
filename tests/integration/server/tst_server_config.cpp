// The signalling server's configuration file and log settings, on the real
// program without a database.
#include <QtTest>

#include "Sbc/zln-sbc-server/cconfigurationholder-sbc/cconfigurationholder.h"
#include "serverrig.h"

using namespace ServerTest;

// Each test drives the server program through a ServerProcess in its own prepared directory,
// except subscriptionBound, which only reads a configuration file through CConfigurationHolder;
// the tests share no state.
class TstServerConfig : public QObject
{
    Q_OBJECT
private slots:
    void firstStartWritesDefaults();
    // Qt runs logSettings once for each row added here, and subscriptionBound likewise for
    // subscriptionBound_data.
    void logSettings_data();
    void logSettings();
    void subscriptionBound_data();
    void subscriptionBound();
};

void TstServerConfig::firstStartWritesDefaults()
{
    // The default SBCP1 port is held by the test, so that the program talks
    // to nobody else's database controller.
    QTcpServer controller;
    // With this socket already listening on 23232, the program's database client connects here;
    // when another process holds the port, the test is skipped rather than failed.
    if (!controller.listen(QHostAddress::LocalHost, 23232))
        QSKIP("port 23232 is in use");
    ServerProcess srv;
    QVERIFY(srv.prepare(0));
    // A configuration file present after start can then only have been written by the program.
    QVERIFY(!QFile::exists(srv.confPath()));
    QVERIFY(srv.start());
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(srv.confPath()); }, 10000));
    // The database client logs in at the default port.
    QVERIFY(QTest::qWaitFor([&] { return controller.hasPendingConnections(); }, 10000));
    // The file is read only after the program has stopped and 0 has come back from stop().
    QCOMPARE(srv.stop(), 0);
    QSettings conf(srv.confPath(), QSettings::IniFormat);
    // Exactly four keys: the defaults written on a first start are these four and nothing more.
    QCOMPARE(conf.allKeys().size(), 4);
    QCOMPARE(conf.value("MAIN/LogLevel").toString(), QStringLiteral("0"));
    QCOMPARE(conf.value("MAIN/LogAddress").toString(), QStringLiteral("0.0.0.0:0"));
    QCOMPARE(conf.value("SBCP1/Port").toString(), QStringLiteral("23232"));
    QCOMPARE(conf.value("MAIN/MaxSubscriptionsPerSource").toString(), QStringLiteral("64"));
    // Level 0 writes no log file.
    QVERIFY(!QDir(srv.dir() + "/Logs").exists());
}

void TstServerConfig::logSettings_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<bool>("levelOneLines");
    // 265 − 256 = 9 is expected to act as level 1 plus the file bit; since "1" has level 1 without
    // the file bit, that bit is the 8 in 9 = 8 + 1.
    QTest::newRow("265 reads as 9: file and level 1") << "265" << true << true;
    QTest::newRow("not a number reads as 0") << "abc" << false << false;
    QTest::newRow("1 without the file bit") << "1" << false << true;
}

void TstServerConfig::logSettings()
{
    QFETCH(QString, level);
    QFETCH(bool, toFile);
    QFETCH(bool, levelOneLines);
    ServerProcess srv;
    QVERIFY(srv.prepare(0));
    {
        // The enclosing scope destroys the QSettings, which writes these values to the file before
        // the program starts.
        QSettings conf(srv.confPath(), QSettings::IniFormat);
        conf.setValue("MAIN/LogLevel", level);
        conf.setValue("MAIN/LogAddress", QStringLiteral("127.0.0.1:%1").arg(srv.logPort()));
        // Nobody listens there: the database never connects.
        conf.setValue("SBCP1/Port", freeTcpPort());
    }
    QVERIFY(srv.start());
    // On a timeout the program's captured output is printed.
    QVERIFY2(srv.waitFor(QStringLiteral("Database subsystem STARTED")), qPrintable(srv.dump()));
    QVERIFY(srv.waitFor(QStringLiteral("SYSTEM STARTED")));
    // The producer's first status line is a level-1 line.
    if (levelOneLines)
        QVERIFY(srv.waitFor(QStringLiteral("DB Status changed -> [disconnected]")));
    // A stop before the database ever connected ends at once.
    QCOMPARE(srv.stop(), 0);
    QCOMPARE(srv.count(QStringLiteral("SYSTEM STOPPED with code 0")), 1);
    // No stop report goes to the database, since it never connected.
    QCOMPARE(srv.count(QStringLiteral("INFORM DB about STOP SBC")), 0);
    if (!levelOneLines)
        QCOMPARE(srv.count(QStringLiteral("DB Status changed")), 0);
    // Logs holds one directory per day, and it exists only when the file bit is set.
    const QStringList days = QDir(srv.dir() + "/Logs").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(!days.isEmpty(), toFile);
    if (toFile) {
        const QString dayDir = srv.dir() + "/Logs/" + days.first();
        const QStringList files = QDir(dayDir).entryList(QDir::Files);
        // A single run writes a single log file into that day's directory.
        QCOMPARE(files.size(), 1);
        QVERIFY(files.first().endsWith(QLatin1String("_zln-sbc-server.log")));
        QFile f(dayDir + "/" + files.first());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("SYSTEM STARTED") && text.contains("SYSTEM STOPPED with code 0"));
    }
}

void TstServerConfig::subscriptionBound_data()
{
    QTest::addColumn<QString>("value");   // empty: no key
    QTest::addColumn<int>("bound");
    QTest::newRow("no key: 64") << QString() << 64;
    QTest::newRow("a number") << QStringLiteral("200") << 200;
    QTest::newRow("0: no bound") << QStringLiteral("0") << 0;
    QTest::newRow("not a number: 64") << QStringLiteral("lots") << 64;
    QTest::newRow("negative: 64") << QStringLiteral("-5") << 64;
    // 4294967295 does not fit in an int, so it falls back to 64 like any other unreadable value.
    QTest::newRow("beyond an int: 64") << QStringLiteral("4294967295") << 64;
}

// "MAIN/MaxSubscriptionsPerSource" of an existing file, which is read and
// left as it is.
void TstServerConfig::subscriptionBound()
{
    QFETCH(QString, value);
    QFETCH(int, bound);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("zln-sbc-server.conf"));
    {
        QSettings conf(path, QSettings::IniFormat);
        conf.setValue("MAIN/LogLevel", 3);
        if (!value.isEmpty())
            conf.setValue("MAIN/MaxSubscriptionsPerSource", value);
    }
    // The bound is expected to be 64 whenever the key is missing, not a number, negative or too
    // large, while 0 is kept as 0.
    ConfigurationNamespace::CConfigurationHolder holder(path);
    QCOMPARE(holder.MaxSubscriptionsPerSource(), bound);
    QCOMPARE(int(holder.LogLevel()), 3);
    QSettings conf(path, QSettings::IniFormat);
    // The holder adds no key: the file keeps only LogLevel and the key written above, unlike the
    // four defaults a first start writes.
    QCOMPARE(conf.allKeys().size(), value.isEmpty() ? 1 : 2);
}

// Builds a main() with a QCoreApplication that runs every private slot in declaration order.
QTEST_GUILESS_MAIN(TstServerConfig)
#include "tst_server_config.moc"
