// sipp against the test server built on the stack.
#include "tests/fixtures/freeport.h"
#include "tests/fixtures/sipprunner.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

class TestSipp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void scenario_data();
    void scenario();
    void cleanupTestCase();

private:
    QProcess m_server;
    quint16 m_port = 0;
    QTemporaryDir m_work;
};

void TestSipp::initTestCase()
{
    if (SbcTest::SippRunner::program().isEmpty())
        QSKIP("sipp is not installed");
    QVERIFY(m_work.isValid());
    m_server.setProcessChannelMode(QProcess::SeparateChannels);
    m_server.setStandardErrorFile(m_work.filePath(QStringLiteral("server.log")));
    m_server.start(QStringLiteral(SIPSTACK_TESTSERVER), {QStringLiteral("0")});
    QVERIFY(m_server.waitForStarted(5000));
    QByteArray line;
    while (!line.contains('\n') && m_server.waitForReadyRead(10000))
        line += m_server.readAllStandardOutput();
    QVERIFY2(line.startsWith("PORT "), line.constData());
    m_port = quint16(line.mid(5).trimmed().toUInt());
    QVERIFY(m_port != 0);
}

void TestSipp::scenario_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("OPTIONS") << "options.xml" << 0;
    QTest::newRow("REGISTER digest") << "register.xml" << 0;
    QTest::newRow("REGISTER wrong password") << "register_wrong.xml" << 0;
    QTest::newRow("INVITE 302") << "invite302.xml" << 0;
    QTest::newRow("CANCEL") << "cancel.xml" << 0;
}

void TestSipp::scenario()
{
    QFETCH(QString, file);
    QFETCH(int, exitCode);
    SbcTest::SippRunner sipp;
    sipp.setWorkingDirectory(m_work.path());
    const QString errors = m_work.filePath(file + QStringLiteral(".errors"));
    QVERIFY(sipp.start({QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("-sf"),
                        QStringLiteral(SIPSTACK_SCENARIOS) + QLatin1Char('/') + file, QStringLiteral("-m"),
                        QStringLiteral("1"), QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("-bind_local"), QStringLiteral("-p"), QStringLiteral("0"),
                        QStringLiteral("-nostdin"),
                        QStringLiteral("-timeout"), QStringLiteral("15s"), QStringLiteral("-timeout_error"),
                        QStringLiteral("-trace_err"), QStringLiteral("-error_file"), errors}));
    QVERIFY2(sipp.finish(30000, exitCode), qPrintable(sipp.report(2000)));
    QCOMPARE(m_server.state(), QProcess::Running);
}

void TestSipp::cleanupTestCase()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(3000)) {
            m_server.kill();
            m_server.waitForFinished(3000);
        }
    }
}

QTEST_GUILESS_MAIN(TestSipp)
#include "tst_sipp.moc"
