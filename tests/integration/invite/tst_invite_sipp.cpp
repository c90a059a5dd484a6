// sipp against the endpoint (with a scripted engine): redirects, refusals,
// digest, CANCEL with its Q.850 reason and retransmissions, checked on the
// wire by sipp and in the engine's reports by the test.
#include "tests/fixtures/freeport.h"
#include "tests/fixtures/lineserver.h"
#include "tests/fixtures/sipprunner.h"
#include "tests/fixtures/sippscenario.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

class TstInviteSipp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void call_data();
    void call();
    void cleanupTestCase();

private:
    QString scenarioFile(const QString& file, const QString& caller, int pause, int code);

    SbcTest::LineServer m_server;
    QTemporaryDir m_work;
};

void TstInviteSipp::initTestCase()
{
    if (SbcTest::SippRunner::program().isEmpty())
        QSKIP("sipp is not installed");
    QVERIFY(m_work.isValid());
    QVERIFY(m_server.start(QStringLiteral(INVITE_TESTSERVER), m_work.filePath(QStringLiteral("server.err")), 10000));
}

QString TstInviteSipp::scenarioFile(const QString& file, const QString& caller, int pause, int code)
{
    const QString source = QStringLiteral(INVITE_SCENARIOS) + QLatin1Char('/') + file;
    if (!file.endsWith(QLatin1String(".in")))
        return source;
    const QString target = m_work.filePath(QStringLiteral("%1-%2-%3-%4.xml").arg(file).arg(caller).arg(pause).arg(code));
    const QHash<QString, QString> fill{{QStringLiteral("@CALLER@"), caller},
                                       {QStringLiteral("@PAUSE@"), QString::number(pause)},
                                       {QStringLiteral("@CODE@"), QString::number(code)}};
    return writeSippScenario(source, fill, target) ? target : QString();
}

void TstInviteSipp::call_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("called");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<int>("pause");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("events");

    const QString target = QStringLiteral("\"Tower A\" <sip:twr@192.0.2.7:5070;transport=udp>;q=0.7");
    QTest::newRow("302 to the step's target") << "redirect.xml" << "redirect" << "carol" << 0 << 302
        << QStringList{QStringLiteral("has to be REDIRECT to <%1>").arg(target),
                       QStringLiteral("DELETED carol|redirect|127|0|Call completed")};
    QTest::newRow("empty plan 404") << "refusal.xml.in" << "empty" << "carol" << 0 << 404
        << QStringList{QStringLiteral("has not any route"), QStringLiteral("DELETED carol|empty|1|0|Call completed")};
    QTest::newRow("method 1 503") << "refusal.xml.in" << "m1" << "carol" << 0 << 503
        << QStringList{QStringLiteral("has to be TERMINATE with unsupported route method <1>"),
                       QStringLiteral("DELETED carol|m1|41|0|Call completed")};
    QTest::newRow("method 2 503") << "refusal.xml.in" << "m2" << "carol" << 0 << 503
        << QStringList{QStringLiteral("has to be TERMINATE with unsupported route method <2>"),
                       QStringLiteral("DELETED carol|m2|41|0|Call completed")};
    QTest::newRow("method -1 503") << "refusal.xml.in" << "mneg1" << "carol" << 0 << 503
        << QStringList{QStringLiteral("has to be TERMINATE with error <-1>"),
                       QStringLiteral("DELETED carol|mneg1|41|0|Call completed")};
    QTest::newRow("method 7 500") << "refusal.xml.in" << "m7" << "carol" << 0 << 500
        << QStringList{QStringLiteral("DELETED carol|m7|127|0|Call completed")};
    QTest::newRow("unparsable target 500") << "refusal.xml.in" << "bad" << "carol" << 0 << 500
        << QStringList{QStringLiteral("DELETED carol|bad|127|0|Call completed")};
    QTest::newRow("digest then 302") << "digest.xml" << "redirect" << "alice" << 0 << 302
        << QStringList{QStringLiteral("DELETED alice|redirect|127|0|Call completed")};
    const QString reason = QStringLiteral("Detected CANCEL with extended reason (format=Q.850, code=31, text=\"Normal, unspecified\")");
    QTest::newRow("CANCEL while the database decides") << "cancel.xml.in" << "redirect" << "slowdb" << 0 << 487
        << QStringList{QStringLiteral("cancelled before its call was made"), reason,
                       QStringLiteral("STATUS Downing(7)|31"),
                       QStringLiteral("DELETED slowdb|redirect|31|0|Call completed")};
    QTest::newRow("CANCEL after the 100") << "cancel.xml.in" << "hold" << "carol" << 300 << 487
        << QStringList{QStringLiteral("processUserDefined - route started"), reason,
                       QStringLiteral("STATUS Downing(7)|31"), QStringLiteral("DELETED carol|hold|31|0|Call completed")};
    QTest::newRow("CANCEL before the route plan") << "cancel.xml.in" << "late" << "carol" << 300 << 487
        << QStringList{QStringLiteral("DELETED carol|late|31|0|Call completed"),
                       QStringLiteral("Route plan of a session that is gone or answered - dropped")};
    QTest::newRow("retransmitted INVITE") << "retransmit.xml" << "late" << "carol" << 0 << 302
        << QStringList{QStringLiteral("DELETED carol|late|127|0|Call completed")};
}

void TstInviteSipp::call()
{
    QFETCH(QString, file);
    QFETCH(QString, called);
    QFETCH(QString, caller);
    QFETCH(int, pause);
    QFETCH(int, code);
    QFETCH(QStringList, events);
    const QString scenario = scenarioFile(file, caller, pause, code);
    QVERIFY(!scenario.isEmpty());
    SbcTest::SippRunner sipp;
    sipp.setWorkingDirectory(m_work.path());
    const QString errors = m_work.filePath(QStringLiteral("%1.errors").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    QVERIFY(sipp.start({QStringLiteral("127.0.0.1:%1").arg(m_server.port()), QStringLiteral("-sf"), scenario,
                        QStringLiteral("-s"), called, QStringLiteral("-m"), QStringLiteral("1"), QStringLiteral("-i"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("-bind_local"), QStringLiteral("-p"),
                        QStringLiteral("0"), QStringLiteral("-nostdin"),
                        QStringLiteral("-timeout"), QStringLiteral("15s"), QStringLiteral("-timeout_error"),
                        QStringLiteral("-trace_err"), QStringLiteral("-error_file"), errors}));
    QVERIFY2(sipp.finish(30000), qPrintable(sipp.report(2000)));

    m_server.clearSeen();
    QVERIFY2(m_server.waitForLines(events, 10000), qPrintable(m_server.seen().join(QLatin1Char('\n'))));
    // One call, one report of its end.
    QCOMPARE(m_server.seen().filter(QStringLiteral("DELETED ")).size(), 1);
}

void TstInviteSipp::cleanupTestCase()
{
    QByteArray why;
    QVERIFY2(m_server.finish(why), why.constData());
}

QTEST_GUILESS_MAIN(TstInviteSipp)
#include "tst_invite_sipp.moc"
