// The endpoint's outgoing clients against sipp as registrar, notifier and
// OPTIONS responder: the endpoint on a loopback transport, driven through
// its client lists; sipp plays the peer (scenario templates filled per case).
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/coutgoingoptions.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/coutgoingregistrations.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/coutgoingsubscriptions.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include "tests/fixtures/freeport.h"
#include "tests/fixtures/sipprunner.h"
#include "tests/fixtures/sippscenario.h"
#include "tests/unit/endpoint/sipphone.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QString sourceFile(const QString& name)
{
    return qEnvironmentVariable("SBC_SOURCE_DIR") + QStringLiteral("/tests/integration/clients/") + name;
}

} // namespace

class TstClientsSipp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void registrationWithDigestRefreshAndWithdrawal();
    void refusedRegistrationRetried();
    void presenceStatusesAndRestart();
    void optionsKeepAlive_data();
    void optionsKeepAlive();

private:
    // Starts sipp as the peer with the filled template; m_sippPort is then its
    // SIP port, picked free or, with `samePort`, the one of the run before.
    bool startSipp(const QString& scenario, const QHash<QString, QString>& fill, int calls, bool samePort = false);
    // Waits for sipp to end (the endpoint keeps running); true on success.
    bool sippSucceeded(int timeoutMs = 30000);
    QStringList linesWith(const QString& text) const;

    PJIOQUEUE::cpjsiptransportmanager m_manager;
    std::unique_ptr<CPJSIP_EP_Wrapper> m_ep;
    quint16 m_port = 0;
    quint16 m_sippPort = 0;
    QStringList m_log;
    QTemporaryDir* m_dir = nullptr;
    SbcTest::SippRunner* m_proc = nullptr;
};

void TstClientsSipp::initTestCase()
{
    if (SbcTest::SippRunner::program().isEmpty())
        QSKIP("sipp (package sip-tester) is not installed");
}

void TstClientsSipp::init()
{
    m_log.clear();
    m_ep = std::make_unique<CPJSIP_EP_Wrapper>(&m_manager, 5, nullptr);
    connect(m_ep.get(), &CPJSIP_EP_Wrapper::doLogMSG, this, [this](int, const QString& line) { m_log.append(line); });
    QVERIFY(m_ep->AllocateResources());
    bool attached = false;
    for (int attempt = 0; !attached && attempt < 5; ++attempt) {
        m_port = freeUdpPort();
        attached = m_ep->AttachServerTransport(1, QStringLiteral("udp"), false, QStringLiteral("127.0.0.1"), m_port,
                                               QStringLiteral("clients"));
    }
    QVERIFY(attached);
    QCOMPARE(m_ep->endpt_address(), QStringLiteral("127.0.0.1:%1").arg(m_port));
}

void TstClientsSipp::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "endpoint log:\n" << m_log.join(QLatin1Char('\n')).right(6000);
    delete m_proc;   // kills a sipp that still runs
    m_proc = nullptr;
    delete m_dir;
    m_dir = nullptr;
    m_ep.reset();
    m_manager.clear();
}

bool TstClientsSipp::startSipp(const QString& scenario, const QHash<QString, QString>& fill, int calls, bool samePort)
{
    // A later run on the same port follows a finished one.
    if (m_proc && m_proc->isRunning())
        return false;
    delete m_proc;
    m_proc = nullptr;
    delete m_dir;
    m_dir = new QTemporaryDir();
    const QString path = m_dir->filePath(scenario);
    if (!m_dir->isValid() || !writeSippScenario(sourceFile(scenario), fill, path))
        return false;
    m_proc = new SbcTest::SippRunner();
    m_proc->setWorkingDirectory(m_dir->path());
    const QStringList args{QStringLiteral("-sf"), path,
                           QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("-m"), QString::number(calls),
                           QStringLiteral("-nostdin"),
                           QStringLiteral("-timeout"), QStringLiteral("25"),
                           QStringLiteral("-timeout_error"),
                           QStringLiteral("-trace_err")};
    // Ready once it holds its SIP port.
    const bool started = samePort ? m_proc->startOnPort(args, m_sippPort) : m_proc->startOnFreePort(args, &m_sippPort);
    if (started && m_proc->isRunning())
        return true;
    qWarning().noquote() << m_proc->report();
    return false;
}

bool TstClientsSipp::sippSucceeded(int timeoutMs)
{
    if (!m_proc)
        return false;
    const bool ok = m_proc->finish(timeoutMs);
    if (!ok)
        qWarning().noquote() << m_proc->report();
    return ok;
}

QStringList TstClientsSipp::linesWith(const QString& text) const
{
    QStringList out;
    for (const QString& l : m_log)
        if (l.contains(text))
            out.append(l);
    return out;
}

void TstClientsSipp::registrationWithDigestRefreshAndWithdrawal()
{
    QVERIFY(startSipp(QStringLiteral("registrar_digest.xml"),
                      {{QStringLiteral("@USER@"), QStringLiteral("alice")},
                       {QStringLiteral("@PASSWORD@"), QStringLiteral("s3cret")},
                       {QStringLiteral("@EXPIRES@"), QStringLiteral("3600")},
                       {QStringLiteral("@GRANTED@"), QStringLiteral("7")}},
                      1));
    COutgoingRegistrations* regs = m_ep->outRegistrations();
    QVERIFY(regs);
    regs->AddReg(QStringLiteral("alice:s3cret:3600@127.0.0.1:%1").arg(m_sippPort));
    regs->Start(m_ep.get());
    COutgoingRegistration* reg = regs->registrations().first();
    QCOMPARE(reg->Contact(), QStringLiteral("alice <sip:alice@127.0.0.1:%1>").arg(m_port));
    const QString uas = QStringLiteral("sip:127.0.0.1:%1").arg(m_sippPort);
    const QString success = QStringLiteral("Login result [srv=%1, login=alice] - SUCCESS").arg(uas);
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(success).size(), 1, 10000);
    QVERIFY(reg->IsRegistred());
    // The registrar granted 7 s: the refresh leaves before they are over.
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(success).size(), 2, 10000);
    QVERIFY(linesWith(QStringLiteral("FAIL[")).isEmpty());

    m_ep->ShutDown();
    QVERIFY(!m_ep->IsShutDown());
    QCOMPARE(linesWith(QStringLiteral("STOPPING [login=alice, uas=%1] - wait unregister").arg(uas)).size(), 1);
    QCOMPARE(linesWith(QStringLiteral("Start Logoff [srv=%1, login=alice]").arg(uas)).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_ep->IsShutDown(), 10000);
    QCOMPARE(linesWith(QStringLiteral("Logoff result [srv=%1, login=alice] - OK").arg(uas)).size(), 1);
    QVERIFY(sippSucceeded());
}

void TstClientsSipp::refusedRegistrationRetried()
{
    QVERIFY(startSipp(QStringLiteral("registrar_forbidden.xml"), {}, 1));
    COutgoingRegistrations* regs = m_ep->outRegistrations();
    regs->setRetryIntervalMs(1000);
    regs->AddReg(QStringLiteral("bob:pw:60@127.0.0.1:%1").arg(m_sippPort));
    regs->Start(m_ep.get());
    const QString uas = QStringLiteral("sip:127.0.0.1:%1").arg(m_sippPort);
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(QStringLiteral("Login result [srv=%1, login=bob] - FAIL[403->Forbidden]").arg(uas)).size(),
                              1, 10000);
    QVERIFY(!regs->registrations().first()->IsRegistred());
    QVERIFY(sippSucceeded());
    // The retry (a new registration, so a new call for sipp) follows the
    // pause; the registrar now accepts. Retransmissions bridge a late start.
    QVERIFY(startSipp(QStringLiteral("registrar_accepting.xml"), {}, 1, true));
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(QStringLiteral("Login result [srv=%1, login=bob] - SUCCESS").arg(uas)).size(),
                              1, 10000);
    QCOMPARE(linesWith(QStringLiteral("Start Login [srv=%1, login=bob]").arg(uas)).size(), 2);
    m_ep->ShutDown();
    QTRY_VERIFY_WITH_TIMEOUT(m_ep->IsShutDown(), 10000);
    QVERIFY(sippSucceeded());
}

void TstClientsSipp::presenceStatusesAndRestart()
{
    QVERIFY(startSipp(QStringLiteral("presence_notifier.xml"), {}, 2));
    COutgoingSubscriptions* subs = m_ep->outSubscriptions();
    QVERIFY(subs);
    subs->setRestartIntervalMs(500);
    subs->AddSub(QStringLiteral("presence:60:bob@127.0.0.1:%1").arg(m_sippPort));
    subs->Start(m_ep.get());
    const QString first = QStringLiteral("Presence info [contact=sip:gs1@gateway.test, basic=open, tesk=GGS:on:rx, "
                                         "note=first, resource=GS-1, stat=, count=1]");
    const QString second = QStringLiteral("Presence info [contact=sip:gs1@gateway.test, basic=open, tesk=GGS:on:rx, "
                                          "note=second, resource=GS-1, stat=, count=1]");
    const QString gone = QStringLiteral("Presence info [contact=sip:bob@127.0.0.1:%1, basic=closed, tesk=UNKNOWN, "
                                        "note=remote side is unavailable, resource=, stat=, count=1]")
                             .arg(m_sippPort);
    // Two subscriptions one after the other: the second is the restart.
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(QStringLiteral("Presence info [")).size(), 6, 20000);
    QVERIFY(sippSucceeded());
    QStringList reports;
    for (const QString& l : linesWith(QStringLiteral("Presence info [")))
        reports.append(l.mid(l.indexOf(QStringLiteral("Presence info ["))));
    QCOMPARE(reports, (QStringList{first, second, gone, first, second, gone}));
    m_ep->ShutDown();
    QTRY_VERIFY_WITH_TIMEOUT(m_ep->IsShutDown(), 10000);
}

void TstClientsSipp::optionsKeepAlive_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("200 answers") << 200 << "OK";
    QTest::newRow("404 answers") << 404 << "Not Found";
}

void TstClientsSipp::optionsKeepAlive()
{
    QFETCH(int, code);
    QFETCH(QString, reason);
    const int answers = 3;
    QVERIFY(startSipp(QStringLiteral("options_responder.xml"),
                      {{QStringLiteral("@CODE@"), QString::number(code)}, {QStringLiteral("@REASON@"), reason}},
                      answers));
    COutgoingOptions* opts = m_ep->outOptions();
    QVERIFY(opts);
    opts->setRequestIntervalMs(300);
    opts->AddOpt(QStringLiteral("presence:60:127.0.0.1:%1").arg(m_sippPort));
    const QString key = QStringLiteral("127.0.0.1:%1").arg(m_sippPort);
    QCOMPARE(opts->statuses().value(key, true), false);
    opts->Start(m_ep.get());
    QTRY_COMPARE_WITH_TIMEOUT(opts->statuses().value(key), true, 10000);
    // sipp answers a few, then ends: the peer falls silent and is reported dead.
    QVERIFY(sippSucceeded());
    QTRY_COMPARE_WITH_TIMEOUT(opts->statuses().value(key), false, 10000);
    m_ep->ShutDown();
    QVERIFY(m_ep->IsShutDown());
    QVERIFY(!opts->requests().value(key)->IsRunning());
}

QTEST_MAIN(TstClientsSipp)
#include "tst_clients_sipp.moc"
