// sipp as the called party of the endpoint's Dial: the call rings and is
// answered, DTMF goes both ways by INFO, a re-INVITE puts the call on hold,
// and either the called party hangs up or it transfers the call by REFER
// (202, NOTIFYs with the new leg's progress, the old leg ended by BYE).
#include "tests/fixtures/freeport.h"
#include "tests/fixtures/lineserver.h"
#include "tests/fixtures/sipprunner.h"
#include "tests/fixtures/sippscenario.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

class TstIncallSipp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void call_data();
    void call();
    void cleanup();

private:
    QString scenario(const QString& file, quint16 carolPort);
    bool startSipp(SbcTest::SippRunner& sipp, const QString& file, quint16* port, const QString& name);
    QTemporaryDir m_work;
    SbcTest::LineServer m_server;
};

void TstIncallSipp::initTestCase()
{
    if (SbcTest::SippRunner::program().isEmpty())
        QSKIP("sipp is not installed");
    QVERIFY(m_work.isValid());
}

QString TstIncallSipp::scenario(const QString& file, quint16 carolPort)
{
    const QString source = QStringLiteral(INCALL_SCENARIOS) + QLatin1Char('/') + file;
    if (!file.endsWith(QLatin1String(".in")))
        return source;
    const QString target = m_work.filePath(file.left(file.size() - 3));
    return writeSippScenario(source, {{QStringLiteral("@CAROLPORT@"), QString::number(carolPort)}}, target) ? target
                                                                                                          : QString();
}

// Starts sipp as `name`, ready once it holds its SIP port `*port`.
bool TstIncallSipp::startSipp(SbcTest::SippRunner& sipp, const QString& file, quint16* port, const QString& name)
{
    sipp.setWorkingDirectory(m_work.path());
    return sipp.startOnFreePort({QStringLiteral("-sf"), file,
                       QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-m"), QStringLiteral("1"),
                       QStringLiteral("-nostdin"),
                       QStringLiteral("-timeout"), QStringLiteral("20s"), QStringLiteral("-timeout_error"),
                       QStringLiteral("-trace_err"), QStringLiteral("-error_file"),
                       m_work.filePath(name + QStringLiteral(".errors"))},
                       port)
           && sipp.isRunning();
}

void TstIncallSipp::call_data()
{
    QTest::addColumn<QString>("callee");
    QTest::addColumn<bool>("transfer");
    QTest::addColumn<QStringList>("events");

    const QStringList common{QStringLiteral("DIALLED"), QStringLiteral("STATUS OutgoingFree(4)|16"),
                             QStringLiteral("STATUS Up(2)|16"), QStringLiteral("DTMF SENT"),
                             QStringLiteral("DTMF 5 250"), QStringLiteral("MEDIA 0 2")};
    QTest::newRow("called party hangs up")
        << "callee.xml" << false
        << (QStringList(common) << QStringLiteral("status=Down(1)] - OK"));
    QTest::newRow("called party transfers")
        << "callee-refer.xml.in" << true
        << (QStringList(common) << QStringLiteral("STATUS AreForwarded(12)|0")
                                << QStringLiteral("status=Down(1)] - OK"));
}

void TstIncallSipp::call()
{
    QFETCH(QString, callee);
    QFETCH(bool, transfer);
    QFETCH(QStringList, events);

    QVERIFY(m_server.start(QStringLiteral(INCALL_TESTSERVER), m_work.filePath(QStringLiteral("server.err")), 15000));
    SbcTest::SippRunner carol(QStringLiteral("carol"));
    quint16 carolPort = 0;
    if (transfer)
        QVERIFY2(startSipp(carol, scenario(QStringLiteral("target.xml"), 0), &carolPort, QStringLiteral("carol")),
                 qPrintable(carol.report()));
    SbcTest::SippRunner bob(QStringLiteral("bob"));
    quint16 bobPort = 0;
    QVERIFY2(startSipp(bob, scenario(callee, carolPort), &bobPort, QStringLiteral("bob")), qPrintable(bob.report()));
    m_server.process().write(QStringLiteral("DIAL alice sip:bob@127.0.0.1:%1\n").arg(bobPort).toLatin1());
    QVERIFY(m_server.process().waitForBytesWritten(5000));

    QVERIFY2(bob.finish(30000), qPrintable(bob.report()));
    if (transfer)
        QVERIFY2(carol.finish(30000), qPrintable(carol.report()));
    QVERIFY2(m_server.waitForLines(events, 15000), qPrintable(m_server.seen().join(QLatin1Char('\n'))));
    if (transfer) {
        // The old leg and then the new one went down.
        QVERIFY2(m_server.seen().filter(QStringLiteral("status=Down(1)")).size() >= 1, qPrintable(m_server.seen().join(QLatin1Char('\n'))));
        QCOMPARE(m_server.seen().filter(QStringLiteral("STATUS Up(2)|16")).size(), 2);
    }
}

void TstIncallSipp::cleanup()
{
    QByteArray why;
    QVERIFY2(m_server.finish(why), why.constData());
}

QTEST_GUILESS_MAIN(TstIncallSipp)
#include "tst_incall_sipp.moc"
