// sipp against the endpoint: a loopback transport, the scripted engine, one
// sipp run per case (scenario templates filled in per case).
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include "tests/unit/endpoint/fakeengine.h"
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
    // Resolves a scenario template in the source tree named by SBC_SOURCE_DIR, so the test depends
    // on that variable pointing at the checkout.
    return qEnvironmentVariable("SBC_SOURCE_DIR") + QStringLiteral("/tests/integration/endpoint/") + name;
}

} // namespace

// Each test function gets a fresh engine and endpoint from init() and loses them in cleanup(),
// while one transport manager serves every case.
class TstEndpointSipp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void options();
    void registerWithDigest_data();
    void registerWithDigest();
    void refusals_data();
    void refusals();

private:
    // Fills the template and runs sipp for `calls` calls as `user`; true
    // when every call succeeded.
    bool runSipp(const QString& scenario, const QHash<QString, QString>& fill, const QString& user,
                 const QString& password, int calls = 1);

    // The endpoint is built with a pointer to this manager, so cleanup() resets the endpoint
    // before clearing the manager.
    PJIOQUEUE::cpjsiptransportmanager m_manager;
    std::unique_ptr<FakeEngine> m_engine;
    std::unique_ptr<CPJSIP_EP_Wrapper> m_ep;
    quint16 m_port = 0;
};

void TstEndpointSipp::initTestCase()
{
    // The whole class is skipped when no sipp binary is found, rather than failing each case.
    if (SbcTest::SippRunner::program().isEmpty())
        QSKIP("sipp (package sip-tester) is not installed");
}

void TstEndpointSipp::init()
{
    m_engine = std::make_unique<FakeEngine>();
    m_ep = std::make_unique<CPJSIP_EP_Wrapper>(&m_manager, 0, nullptr);
    // The engine is attached before resources are allocated and the transport attached, so it sees
    // every request from the first datagram.
    m_engine->attach(m_ep.get());
    QVERIFY(m_ep->AllocateResources());
    bool attached = false;
    // A port found free can still be taken before the transport binds it, so up to five candidates
    // are tried before the case fails.
    for (int attempt = 0; !attached && attempt < 5; ++attempt) {
        m_port = freeUdpPort();
        attached = m_ep->AttachServerTransport(1, QStringLiteral("udp"), false, QStringLiteral("127.0.0.1"), m_port,
                                               QStringLiteral("sipp"));
    }
    QVERIFY(attached);
}

void TstEndpointSipp::cleanup()
{
    // The endpoint goes first because it refers to both the engine and the manager.
    m_ep.reset();
    m_engine.reset();
    m_manager.clear();
}

bool TstEndpointSipp::runSipp(const QString& scenario, const QHash<QString, QString>& fill, const QString& user,
                              const QString& password, int calls)
{
    // The filled scenario lives in this directory only until runSipp returns, which is after sipp
    // has finished.
    QTemporaryDir dir;
    const QString path = dir.filePath(scenario);
    // A missing temporary directory or a template that cannot be filled or written ends the run as
    // a failure before sipp starts.
    if (!dir.isValid() || !writeSippScenario(sourceFile(scenario), fill, path))
        return false;

    SbcTest::SippRunner sipp;
    sipp.setWorkingDirectory(dir.path());
    // -s sets the request user, -au/-ap the digest credentials, -m the total call count, and -r 50
    // the call rate per second. -timeout 20 with -timeout_error turns a hung run into a failure,
    // and -recv_timeout 5000 bounds each wait in milliseconds.
    const QStringList args{QStringLiteral("127.0.0.1:%1").arg(m_port),
                           QStringLiteral("-sf"), path,
                           QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("-s"), user,
                           QStringLiteral("-au"), user,
                           QStringLiteral("-ap"), password,
                           QStringLiteral("-m"), QString::number(calls),
                           QStringLiteral("-r"), QStringLiteral("50"),
                           QStringLiteral("-nostdin"),
                           QStringLiteral("-timeout"), QStringLiteral("20"),
                           QStringLiteral("-timeout_error"),
                           QStringLiteral("-recv_timeout"), QStringLiteral("5000"),
                           QStringLiteral("-trace_err")};
    // The endpoint lives in this event loop: finish() keeps it turning.
    quint16 sippPort = 0;
    // finish() is reached only if sipp started, and waits at most 30000 ms while pumping the event
    // loop the endpoint answers from.
    const bool ok = sipp.startOnFreePort(args, &sippPort) && sipp.finish(30000);
    if (!ok)
        qWarning().noquote() << sipp.report();
    return ok;
}

void TstEndpointSipp::options()
{
    // Three OPTIONS are answered by the endpoint itself: none reaches the engine as a new request
    // and none leaves a registration behind.
    QVERIFY(runSipp(QStringLiteral("options.xml"), {}, QStringLiteral("alice"), QString(), 3));
    QCOMPARE(m_engine->newRequests, 0);
    QCOMPARE(m_ep->regSessionCount(), 0);
}

void TstEndpointSipp::registerWithDigest_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("finalCode");
    QTest::addColumn<int>("expires");
    // The expires column is the value the 200 must carry, 120 for alice and 90 for bob; -1 marks a
    // refused row with no such check.
    QTest::newRow("plain password") << "alice" << "secret" << 200 << 120;
    QTest::newRow("password hash") << "bob" << "b0bpass" << 200 << 90;
    QTest::newRow("wrong password") << "alice" << "not-it" << 403 << -1;
    // An account the database does not know: challenged in the same realm,
    // its answer refused as a wrong password is.
    QTest::newRow("unknown account") << "unknown" << "not-it" << 403 << -1;
}

void TstEndpointSipp::registerWithDigest()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, finalCode);
    QFETCH(int, expires);
    const int calls = 3;
    QHash<QString, QString> fill;
    fill.insert(QStringLiteral("@FINAL@"), QString::number(finalCode));
    // For a refused row the pattern "^SIP" matches any status line, so the check passes trivially.
    // For alice the pattern is "Expires: 120[^0-9]", where the trailing class keeps a value such
    // as 1200 from matching.
    fill.insert(QStringLiteral("@EXPIRES_RE@"),
                expires < 0 ? QStringLiteral("^SIP") : QStringLiteral("Expires: %1[^0-9]").arg(expires));
    fill.insert(QStringLiteral("@CONTACT_RE@"),
                expires < 0 ? QStringLiteral("^SIP") : QStringLiteral("Contact: .sip:%1@127.0.0.1:[0-9]+.;expires=%2[^0-9]").arg(user).arg(expires));
    QVERIFY(runSipp(QStringLiteral("register_auth.xml"), fill, user, password, calls));
    // Every call reaches the engine once as a new request, whether it ends accepted or refused.
    QCOMPARE(m_engine->newRequests, calls);
    if (finalCode == 200) {
        // An accepted run leaves one registration session per call, each in the user-defined
        // state. A refused run leaves none and reports one deletion per call to the engine.
        QCOMPARE(m_ep->regSessionCount(), calls);
        for (CPJSIP_REG_Session* ssn : m_ep->regSessions())
            QCOMPARE(ssn->get_AStatus(), pjASuserDefined);
    } else {
        QCOMPARE(m_ep->regSessionCount(), 0);
        QCOMPARE(m_engine->deletions, calls);
    }
}

void TstEndpointSipp::refusals_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("REGISTER database failure") << "REGISTER" << "dbfail" << 500 << "Server Internal Error";
    QTest::newRow("REGISTER spam") << "REGISTER" << "spammer" << 403 << "Spam host detected";
    QTest::newRow("REGISTER blocked") << "REGISTER" << "blocked" << 406 << "User blocked";
    QTest::newRow("REGISTER call limit") << "REGISTER" << "limited" << 403 << "Call limit detected";
    QTest::newRow("REGISTER removed") << "REGISTER" << "removed" << 200 << "OK";
    QTest::newRow("REGISTER engine refuses") << "REGISTER" << "refused" << 503 << "SBC server can not process REGISTER request";
    QTest::newRow("INVITE removed") << "INVITE" << "removed" << 406 << "User is not acceptable now";
    QTest::newRow("INVITE call limit") << "INVITE" << "limited" << 403 << "Call limit detected";
    QTest::newRow("INVITE engine refuses") << "INVITE" << "refused" << 503 << "SBC server can not process INVITE request";
}

void TstEndpointSipp::refusals()
{
    QFETCH(QString, method);
    QFETCH(QString, user);
    QFETCH(int, code);
    QFETCH(QString, reason);
    // Only the 503 rows are refused by the engine itself. The engine then records neither new
    // requests nor deletions, and the scenario is told that a provisional answer may not come.
    const bool engineRefuses = code == 503;
    // A REGISTER for "removed" is answered 200, so the scenario must also see "Expires: 0". The
    // extra ereg checks this and assigns the exp variable, which is joined to the template's
    // variable list.
    const bool removedRegister = method == QLatin1String("REGISTER") && user == QLatin1String("removed");
    QHash<QString, QString> fill;
    fill.insert(QStringLiteral("@CODE@"), QString::number(code));
    fill.insert(QStringLiteral("@REASON@"), reason);
    fill.insert(QStringLiteral("@PROVISIONAL_OPTIONAL@"), engineRefuses ? QStringLiteral("true") : QStringLiteral("false"));
    fill.insert(QStringLiteral("@EXTRA_CHECK@"),
                removedRegister ? QStringLiteral("<ereg regexp=\"Expires: 0[^0-9]\" search_in=\"msg\" check_it=\"true\" assign_to=\"exp\"/>")
                                : QString());
    fill.insert(QStringLiteral("@EXTRA_VARS@"), removedRegister ? QStringLiteral(",exp") : QString());
    const QString scenario = method == QLatin1String("INVITE") ? QStringLiteral("refusal_invite.xml")
                                                               : QStringLiteral("refusal_register.xml");
    // Two calls per row, with no password, since each refusal comes before any challenge.
    QVERIFY(runSipp(scenario, fill, user, QString(), 2));
    QCOMPARE(m_engine->newRequests, engineRefuses ? 0 : 2);
    QCOMPARE(m_engine->deletions, engineRefuses ? 0 : 2);
    // No refusal leaves a registration session, not even the 200 with Expires: 0.
    QCOMPARE(m_ep->regSessionCount(), 0);
}

QTEST_GUILESS_MAIN(TstEndpointSipp)
#include "tst_endpoint_sipp.moc"
