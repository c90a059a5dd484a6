// Signals to the programs that attach to the registrar database, run in
// application mode as the run script runs them: SIGTERM keeps its default
// action once the database is connected (the Firebird client library
// installs a handler of its own at the first attach), and also while that
// first attach waits for a database server that does not answer; SIGINT, the
// application mode's stop, stops the program in order (exit code 0, its stop
// logged) also while its database thread waits for that server, in the
// first attach or in closing the connection at the stop. The test runs a
// Firebird server of its own, which it holds (SIGSTOP).
#include <QtTest>

#include <csignal>
#include <memory>

#include "privatefirebird.h"
#include "tests/fixtures/procsignals.h"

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

// Sends SIGINT to a running program; true when it ends within a bounded
// wait with exit code 0 and `log()` holds its stop lines, otherwise what
// happened with `output()` in `report`.
template <class Program, class Log, class Output>
bool stopsBySigint(Program& program, Log log, Output output, QString* report)
{
    const qint64 pid = program.pid();
    if (pid <= 0 || ::kill(pid_t(pid), SIGINT) != 0) {
        *report = QStringLiteral("was not running");
        return false;
    }
    if (!program.waitEnded(30000)) {
        *report = QStringLiteral("still runs 30 s after SIGINT; its output:\n") + output();
        return false;
    }
    if (program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0) {
        *report = QStringLiteral("ended with status %1, code %2; its output:\n")
                      .arg(int(program.exitStatus()))
                      .arg(program.exitCode())
                  + output();
        return false;
    }
    const QString text = log();
    if (!text.contains(QLatin1String("Database subsystem STOPPED"))
        || !text.contains(QLatin1String("SYSTEM STOPPED with code 0"))) {
        *report = QStringLiteral("ended with code 0, its stop not logged; its log:\n") + text.right(4000);
        return false;
    }
    return true;
}

} // namespace

class TstServerSignals : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void sigtermEndsConnectedProgram_data();
    void sigtermEndsConnectedProgram();
    void sigtermEndsProgramInFirstAttach_data();
    void sigtermEndsProgramInFirstAttach();
    void sigintStopsProgramWhileDatabaseHeld_data();
    void sigintStopsProgramWhileDatabaseHeld();

private:
    // Waits until the program `pid` catches SIGTERM (its first attach has
    // begun), then a little longer: it is inside the attach, which waits
    // for the held server.
    bool inFirstAttach(qint64 pid, QString* report);
    // Starts `program` ("zln-sbc-db" or "zln-sbc-server") with its first
    // attach waiting for the held database server: the controller alone, or
    // the server beside a controller that attached before the hold. The
    // controller writes its log files.
    bool startInFirstAttach(const QString& program, QString* error);

    PrivateFirebird mFb{QStringLiteral("srvsignals")};
    std::unique_ptr<SystemRig> mRig;
};

bool TstServerSignals::inFirstAttach(qint64 pid, QString* report)
{
    if (!QTest::qWaitFor([&] { return SbcTest::catchesSignal(pid, SIGTERM); }, 20000)) {
        *report = QStringLiteral("never began to attach");
        return false;
    }
    QTest::qWait(500);
    return true;
}

bool TstServerSignals::startInFirstAttach(const QString& program, QString* error)
{
    if (!mRig->fb.isValid()) {
        *error = mRig->fb.error();
        return false;
    }
    if (program == QLatin1String("zln-sbc-db")) {
        // The controller starts while the database server is held: its
        // first attach waits.
        QString file;
        if (!mRig->fb.restoreFresh(QStringLiteral("sigattach_db"), &file, error))
            return false;
        SrvDbTest::DbControllerProcess::Config config;
        config.sbcp1Port = freeTcpPort();
        config.sbcp3Port = freeTcpPort();
        config.dbFile = file;
        config.dbUser = mRig->fb.user();
        config.dbPassword = mRig->fb.password();
        config.logLevel = 9;
        if (!mFb.hold(true)) {
            *error = QStringLiteral("cannot hold the database server");
            return false;
        }
        mRig->controller = std::make_unique<SrvDbTest::DbControllerProcess>();
        return mRig->controller->start(config, error) && inFirstAttach(mRig->controller->pid(), error);
    }
    // A server started while the controller runs and the database server is
    // held: the server's first attach, with the parameters the controller
    // hands over, waits.
    if (!mRig->setUp(QStringLiteral("sigattach_server"), {}, error))
        return false;
    const quint16 sbcp1Port =
        quint16(QSettings(mRig->server->confPath(), QSettings::IniFormat).value("SBCP1/Port").toUInt());
    if (mRig->server->stop() != 0) {
        *error = QStringLiteral("the first server did not stop with code 0");
        return false;
    }
    mRig->db->close();
    if (!mFb.hold(true)) {
        *error = QStringLiteral("cannot hold the database server");
        return false;
    }
    mRig->server = std::make_unique<ServerProcess>();
    if (!mRig->server->prepare(sbcp1Port) || !mRig->server->start()) {
        *error = QStringLiteral("the server did not start");
        return false;
    }
    if (!inFirstAttach(mRig->server->pid(), error)) {
        *error += mRig->server->dump();
        return false;
    }
    return true;
}

void TstServerSignals::initTestCase()
{
    QString out;
    QVERIFY2(mFb.start(&out), qPrintable(out));
    qputenv("SBC_FB_ENV", (mFb.path() + QStringLiteral("/env")).toLocal8Bit());
}

void TstServerSignals::cleanupTestCase()
{
    if (mFb.isHeld())
        mFb.hold(false);
    QString out;
    if (mFb.isStarted())
        mFb.stop(&out);
}

void TstServerSignals::init()
{
    mRig = std::make_unique<SystemRig>();
    mRig->fb = SbcTest::FbTestEnv::load();
}

void TstServerSignals::cleanup()
{
    // A program still attaching gets its answer, and the programs let go
    // of the database before its file is removed.
    if (mFb.isHeld())
        mFb.hold(false);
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

void TstServerSignals::sigtermEndsProgramInFirstAttach_data()
{
    sigtermEndsConnectedProgram_data();
}

void TstServerSignals::sigtermEndsProgramInFirstAttach()
{
    QFETCH(QString, program);
    QString error;
    QVERIFY2(startInFirstAttach(program, &error), qPrintable(error));
    const bool ended = program == QLatin1String("zln-sbc-db")
                           ? endsBySigterm(*mRig->controller, [&] { return mRig->controller->output(); }, &error)
                           : endsBySigterm(*mRig->server, [&] { return mRig->server->dump(); }, &error);
    // Ended by the one signal, while the database server is still held.
    VERIFY_OR_DUMP(ended, program + QLatin1Char(' ') + error);
}

void TstServerSignals::sigintStopsProgramWhileDatabaseHeld_data()
{
    QTest::addColumn<QString>("program");
    // false: the program starts while the database server is held, its
    // first attach waits; true: the database server is held once the
    // program has connected, the closing of the connection at the stop
    // waits.
    QTest::addColumn<bool>("connected");
    QTest::newRow("zln-sbc-db in first attach") << QStringLiteral("zln-sbc-db") << false;
    QTest::newRow("zln-sbc-server in first attach") << QStringLiteral("zln-sbc-server") << false;
    QTest::newRow("zln-sbc-db connected") << QStringLiteral("zln-sbc-db") << true;
    // The server tells the database that it stops, with a statement the
    // held database server does not answer.
    QTest::newRow("zln-sbc-server connected") << QStringLiteral("zln-sbc-server") << true;
}

void TstServerSignals::sigintStopsProgramWhileDatabaseHeld()
{
    QFETCH(QString, program);
    QFETCH(bool, connected);
    QString error;
    if (connected) {
        mRig->controllerLogLevel = 9;
        QVERIFY2(mRig->setUp(QStringLiteral("sigint_connected_") + QString(program).remove(QLatin1Char('-')), {},
                             &error),
                 qPrintable(error));
        mRig->db->close();
        QVERIFY(mFb.hold(true));
    } else {
        QVERIFY2(startInFirstAttach(program, &error), qPrintable(error));
    }
    // The database thread is held inside the client library for as long as
    // the database server is: the stop does not wait for it, and the
    // program ends in order, not by a signal.
    const bool stopped =
        program == QLatin1String("zln-sbc-db")
            ? stopsBySigint(
                  *mRig->controller, [&] { return mRig->controller->logText(); },
                  [&] { return mRig->controller->output().right(6000); }, &error)
            : stopsBySigint(
                  *mRig->server, [&] { return mRig->server->lines().join(QLatin1Char('\n')); },
                  [&] { return mRig->server->dump(); }, &error);
    VERIFY_OR_DUMP(stopped, program + QLatin1Char(' ') + error);
}

QTEST_GUILESS_MAIN(TstServerSignals)
#include "tst_server_signals.moc"
