// Signals to the programs that attach to the registrar database, run in
// application mode as the run script runs them: SIGTERM keeps its default
// action, also once the database is connected (the Firebird client library
// installs a handler of its own at the first attach).
#include <QtTest>

#include <csignal>
#include <memory>

#include "serverrig.h"

using namespace ServerTest;

namespace {

// Sends SIGTERM to a running program; true when it ends by that signal
// within a bounded wait, otherwise what happened with `output()` in `report`.
template <class Program, class Output>
bool endsBySigterm(Program& program, Output output, QString* report)
{
    const qint64 pid = program.pid();
    if (pid <= 0 || ::kill(pid_t(pid), SIGTERM) != 0) {
        *report = QStringLiteral("was not running");
        return false;
    }
    if (!program.waitEnded(20000)) {
        *report = QStringLiteral("still runs 20 s after SIGTERM; its output:\n") + output();
        return false;
    }
    if (program.exitStatus() == QProcess::CrashExit && program.exitCode() == SIGTERM)
        return true;
    *report = QStringLiteral("ended with status %1, code %2; its output:\n")
                  .arg(int(program.exitStatus()))
                  .arg(program.exitCode())
              + output();
    return false;
}

} // namespace

class TstServerSignals : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void sigtermEndsConnectedProgram_data();
    void sigtermEndsConnectedProgram();

private:
    std::unique_ptr<SystemRig> mRig;
};

void TstServerSignals::init()
{
    mRig = std::make_unique<SystemRig>();
    mRig->fb = SbcTest::FbTestEnv::load();
}

void TstServerSignals::cleanup()
{
    // The programs let go of the database before its file is removed.
    mRig->server.reset();
    mRig->controller.reset();
    mRig->db.reset();
    mRig->fb.removeDatabases();
    mRig.reset();
}

void TstServerSignals::sigtermEndsConnectedProgram_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("zln-sbc-db") << QStringLiteral("zln-sbc-db");
    QTest::newRow("zln-sbc-server") << QStringLiteral("zln-sbc-server");
}

void TstServerSignals::sigtermEndsConnectedProgram()
{
    QFETCH(QString, program);
    QString error;
    // Once set up, both programs have attached: the controller has patched
    // the database and the server has started its endpoint from it.
    QVERIFY2(mRig->setUp(QStringLiteral("sigterm_") + QString(program).remove(QLatin1Char('-')), {}, &error),
             qPrintable(error));
    const bool ended = program == QLatin1String("zln-sbc-db")
                           ? endsBySigterm(*mRig->controller, [&] { return mRig->controller->output(); }, &error)
                           : endsBySigterm(*mRig->server, [&] { return mRig->server->dump(); }, &error);
    VERIFY_OR_DUMP(ended, program + QLatin1Char(' ') + error);
}

QTEST_GUILESS_MAIN(TstServerSignals)
#include "tst_server_signals.moc"
