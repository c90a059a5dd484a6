// Command line and application mode of the three programs.
#include "programrunner.h"
#include "tests/fixtures/procsignals.h"
#include "Terminal/Server/utils/services/src/qtservice.h"
#include "Terminal/Server/utils/services/src/qtservice_p.h"

#include <QtTest>

using namespace ServiceTest;

class TestServicePrograms : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void texts_data();
    void texts();
    void foregroundUntilSigint_data();
    void foregroundUntilSigint();

private:
    ProgramRunner mRunner;
    std::unique_ptr<MachineLock> mLock;
    std::unique_ptr<SettingsGuard> mSettings;
};

void TestServicePrograms::initTestCase()
{
    QVERIFY(mRunner.isValid());
    for (const char* p : {"zln-sbc-db", "zln-sbc-media", "zln-sbc-server", kTestProgram})
        QVERIFY2(QFileInfo(mRunner.programPath(QLatin1String(p))).isExecutable(), p);

    // Without an installed service, no argument means the foreground.
    mLock = std::make_unique<MachineLock>();
    QVERIFY(mLock->isLocked());
    mSettings = std::make_unique<SettingsGuard>();
    for (const char* name : {kServerName, kDbName, kTestName}) {
        const QtServiceController controller{QString::fromLatin1(name)};
        if (!controller.isInstalled())
            continue;
        if (controller.isRunning() || ::geteuid() != 0)
            QSKIP("a service of these programs is installed on this machine");
        QVERIFY(mSettings->removeEntry(QLatin1String(name)));
    }
}

void TestServicePrograms::cleanupTestCase()
{
    mSettings.reset();
    mLock.reset();
}

void TestServicePrograms::texts_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("stderrPattern");

    const QString versionPattern = QStringLiteral(R"( %1 (32|64) bit (debug|release) \d\d\.\d\d\.\d{4} )"
                                           R"(\d\d:\d\d:\d\d gcc [^\n]+ libs 5\.15\.\d+ \(5\.15\.\d+\)\n)");
    const QString help = QStringLiteral(
        R"(Usage: %1 \[--help\|--version\|--run\|--start\|--stop\|--install\|--uninstall\] \n)"
        R"(--help\t\t show this message \n--version\t show version information \n)"
        R"(--run\t\t run application \(default\) \n--start\t\t start service \n)"
        R"(--stop\t\t stop service \n--install\t install service \n--uninstall\t uninstall service\n)");

    for (const QString p : {"zln-sbc-db", "zln-sbc-media", "zln-sbc-server", kTestProgram}) {
        const QString name = QRegularExpression::escape(serviceNameOf(p));
        // The test program carries no version resources.
        const QString version = versionPattern.arg(p == QLatin1String(kTestProgram) ? "\\?" : "3\\.0\\.3\\.3");
        QTest::addRow("%s --version", qPrintable(p)) << p << QStringList{"--version"}
                                                     << "^" + name + version + "$";
        QTest::addRow("%s --help", qPrintable(p)) << p << QStringList{"--help"}
                                                  << "^" + name + version + help.arg(p) + "$";
        QTest::addRow("%s --RUN", qPrintable(p)) << p << QStringList{"--RUN"}
                                                 << "^Unknown command --RUN\n" + name + version + help.arg(p) + "$";
        QTest::addRow("%s ' --Help'", qPrintable(p))
            << p << QStringList{" --Help"} << "^Unknown command  --Help\n" + name + version + help.arg(p) + "$";
        QTest::addRow("%s --start", qPrintable(p)) << p << QStringList{"--start"} << "^Service is not installed\n$";
        QTest::addRow("%s --stop", qPrintable(p)) << p << QStringList{"--stop"} << "^Service is not installed\n$";
    }
}

void TestServicePrograms::texts()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, stderrPattern);

    const RunResult r = mRunner.run(program, args);
    QVERIFY(r.normalExit);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QString());
    const QString err = r.err();
    QVERIFY2(QRegularExpression(stderrPattern).match(err).hasMatch(), qPrintable(err));
}

void TestServicePrograms::foregroundUntilSigint_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    for (const QString p : {"zln-sbc-db", "zln-sbc-media", "zln-sbc-server", kTestProgram}) {
        QTest::addRow("%s ' --run '", qPrintable(p)) << p << QStringList{" --run "};
        QTest::addRow("%s no argument", qPrintable(p)) << p << QStringList();
    }
    QTest::addRow("%s --service", kTestProgram) << kTestProgram << QStringList{"--service"};
    QTest::addRow("%s two arguments", kTestProgram) << kTestProgram << QStringList{"--run", "--stop"};
}

void TestServicePrograms::foregroundUntilSigint()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);

    QProcess p;
    QString errFile;
    mRunner.start(&p, program, args, &errFile);
    QVERIFY(p.waitForStarted());
    const pid_t pid = pid_t(p.processId());
    // Once SIGINT is caught, the stop request cannot get lost: it waits for
    // the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(p.state() != QProcess::Running || SbcTest::catchesSignal(pid, SIGINT), 30000);
    QCOMPARE(p.state(), QProcess::Running);

    QCOMPARE(::kill(pid, SIGINT), 0);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);

    if (program == QLatin1String(kTestProgram)) {
        QFile f(errFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString err = QString::fromUtf8(f.readAll());
        QCOMPARE(err, QStringLiteral("SBC shell test (application mode) started, parent none\n"
                                     "SBC shell test (application mode) stopped with code 0\n"));
    }
}

QTEST_GUILESS_MAIN(TestServicePrograms)
#include "tst_service_programs.moc"
