// The whole signalling server side of the system for tests: the real
// zln-sbc-server and zln-sbc-db programs, each copied into a directory of its
// own with its configuration beside it and run in application mode, a
// registrar database on a private Firebird server, sipp as the SIP peer, and
// the server's log lines received as log datagrams.
#pragma once

#include <csignal>
#include <memory>
#include <vector>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QUuid>

#include "tests/fixtures/fbtestenv.h"
#include "tests/fixtures/freeport.h"
#include "tests/fixtures/sipprunner.h"
#include "tests/integration/srvdb/dbcontrollerprocess.h"

// QTest cuts long messages: the whole story goes to the log first.
#define VERIFY_OR_DUMP(cond, text)                                                                                     \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            qWarning().noquote() << (text);                                                                            \
            QFAIL(#cond);                                                                                              \
        }                                                                                                              \
    } while (false)

namespace ServerTest {

using SbcTest::freeTcpPort;

// The signalling server program with its log receiver.
class ServerProcess
{
public:
    ~ServerProcess() { stop(); }

    QString dir() const { return mDir.path(); }
    QString confPath() const { return QDir(mDir.path()).filePath("zln-sbc-server.conf"); }
    quint16 logPort() const { return mLog.localPort(); }

    // Copies the program and, unless sbcp1Port is 0, writes a configuration
    // that sends every line up to `logLevel` to this object's log receiver.
    bool prepare(quint16 sbcp1Port, int logLevel = 3)
    {
        const QString source = QDir(qEnvironmentVariable("SBC_BINARY_DIR")).filePath("Sbc/zln-sbc-server/zln-sbc-server");
        mProgram = QDir(mDir.path()).filePath("zln-sbc-server");
        if (!mDir.isValid() || !QFile::copy(source, mProgram))
            return false;
        QFile::setPermissions(mProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!mLog.bind(QHostAddress(QHostAddress::LocalHost), quint16(0)))
            return false;
        if (sbcp1Port == 0)
            return true;
        QSettings conf(confPath(), QSettings::IniFormat);
        conf.setIniCodec("UTF-8");
        conf.setValue("MAIN/LogLevel", logLevel);
        conf.setValue("MAIN/LogAddress", QStringLiteral("127.0.0.1:%1").arg(mLog.localPort()));
        conf.setValue("SBCP1/Port", sbcp1Port);
        conf.sync();
        return conf.status() == QSettings::NoError;
    }

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QTSERVICE_RUN"));
        mProcess.setProcessEnvironment(env);
        mProcess.setStandardInputFile(QProcess::nullDevice());
        mProcess.setStandardOutputFile(QDir(mDir.path()).filePath("out"), QIODevice::Append);
        mProcess.setStandardErrorFile(QDir(mDir.path()).filePath("err"), QIODevice::Append);
        mProcess.start(mProgram, {QStringLiteral("--run")});
        return mProcess.waitForStarted(10000);
    }

    // SIGINT (the application-mode stop); killed when it hangs. The exit
    // code, or -1 when it had to be killed or was not running.
    int stop()
    {
        if (mProcess.state() == QProcess::NotRunning)
            return -1;
        ::kill(pid_t(mProcess.processId()), SIGINT);
        if (mProcess.waitForFinished(30000)) {
            pump();
            return mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
        }
        mProcess.kill();
        mProcess.waitForFinished(5000);
        return -1;
    }

    bool isRunning() const { return mProcess.state() == QProcess::Running; }

    qint64 pid() const { return mProcess.processId(); }

    // Waits up to `timeoutMs` for the program to end by itself; true when it
    // has ended. Its exit status and code are then those of QProcess.
    bool waitEnded(int timeoutMs)
    {
        return mProcess.state() == QProcess::NotRunning || mProcess.waitForFinished(timeoutMs);
    }
    QProcess::ExitStatus exitStatus() const { return mProcess.exitStatus(); }
    int exitCode() const { return mProcess.exitCode(); }

    // Collects the log datagrams received so far.
    void pump()
    {
        while (mLog.hasPendingDatagrams()) {
            const QNetworkDatagram d = mLog.receiveDatagram();
            mLines << QString::fromUtf8(d.data());
        }
    }

    const QStringList& lines()
    {
        pump();
        return mLines;
    }

    int count(const QString& part)
    {
        int n = 0;
        for (const QString& line : lines())
            n += line.contains(part) ? 1 : 0;
        return n;
    }

    // Waits until `n` lines contain `part`.
    bool waitFor(const QString& part, int timeoutMs = 15000, int n = 1)
    {
        return QTest::qWaitFor([&] { return count(part) >= n || !isRunning(); }, timeoutMs) && count(part) >= n;
    }

    QString output() const
    {
        QString text;
        for (const char* name : {"out", "err"}) {
            QFile f(QDir(mDir.path()).filePath(name));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll()).right(4000);
        }
        return text;
    }

    QString dump() { return lines().join('\n').right(6000) + "\n--- output:\n" + output(); }

private:
    QTemporaryDir mDir;
    QString mProgram;
    QProcess mProcess;
    QUdpSocket mLog;
    QStringList mLines;
};

// sipp runs of scenario templates (@NAME@ replaced from a table).
class Sipp
{
public:
    bool init(QString* error)
    {
        if (SbcTest::SippRunner::program().isEmpty()) {
            *error = QStringLiteral("sipp is not installed");
            return false;
        }
        return mWork.isValid();
    }

    // Runs one call of the scenario (with the Call-ID of the value CALLID) to the server, from any port, or when
    // `localPort` is given from a port picked for it and told there; true when sipp ends with the call successful.
    bool run(const QString& file, const QHash<QString, QString>& values, quint16 serverPort, const QString& service,
             quint16* localPort, QString* report)
    {
        QFile in(QStringLiteral(SERVER_SCENARIOS) + QLatin1Char('/') + file);
        if (!in.open(QIODevice::ReadOnly)) {
            *report = QStringLiteral("no scenario %1").arg(file);
            return false;
        }
        QByteArray text = in.readAll();
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            text.replace(QStringLiteral("@%1@").arg(it.key()).toUtf8(), it.value().toUtf8());
        const QString tag = QString::number(++mRuns);
        const QString scenario = mWork.filePath(tag + QStringLiteral(".xml"));
        QFile out(scenario);
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size()) {
            *report = QStringLiteral("cannot write the scenario");
            return false;
        }
        out.close();
        const QString errors = mWork.filePath(tag + QStringLiteral(".errors"));
        QStringList extra;
        // sipp writes the Call-ID itself, from a format in which "%%" is "%".
        if (values.contains(QStringLiteral("CALLID")))
            extra << QStringLiteral("-cid_str") << QString(values.value(QStringLiteral("CALLID"))).replace("%", "%%");
        SbcTest::SippRunner sipp;
        sipp.setWorkingDirectory(mWork.path());
        const QStringList args = extra + QStringList{QStringLiteral("127.0.0.1:%1").arg(serverPort), QStringLiteral("-sf"), scenario,
                           QStringLiteral("-s"), service, QStringLiteral("-m"), QStringLiteral("1"),
                           QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-nostdin"),
                           QStringLiteral("-timeout"), QStringLiteral("20s"), QStringLiteral("-timeout_error"),
                           QStringLiteral("-trace_err"), QStringLiteral("-error_file"), errors};
        const bool started = localPort ? sipp.startOnFreePort(args, localPort)
                                       : sipp.start(args + QStringList{QStringLiteral("-p"), QStringLiteral("0")});
        const bool ok = started && sipp.finish(40000);
        QFile err(errors);
        const QByteArray errText = err.open(QIODevice::ReadOnly) ? err.readAll() : QByteArray();
        *report = QString::fromUtf8(sipp.output().right(1500) + "\n" + errText.right(3000));
        return ok;
    }

private:
    QTemporaryDir mWork;
    int mRuns = 0;
};

// The test's own connection to the registrar database.
class RegistrarDb
{
public:
    explicit RegistrarDb(const QString& name) : mName(name) {}
    ~RegistrarDb()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(mName, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(mName);
    }

    bool open(const SbcTest::FbTestEnv& fb, const QString& file)
    {
        QSqlDatabase db = QSqlDatabase::contains(mName) ? QSqlDatabase::database(mName, false)
                                                        : QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), mName);
        db.setHostName(fb.host());
        db.setDatabaseName(file);
        db.setUserName(fb.user());
        db.setPassword(fb.password());
        db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
        return db.open();
    }

    void close() { QSqlDatabase::database(mName, false).close(); }

    // One statement in a transaction of its own; false on any error.
    bool exec(const QString& sql, const QVariantList& values = {}, QList<QVariantList>* rows = nullptr)
    {
        QSqlDatabase db = QSqlDatabase::database(mName, false);
        if (!db.isOpen() || !db.transaction()) {
            mError = db.lastError().text();
            return false;
        }
        bool ok = false;
        {
            QSqlQuery q(db);
            q.setForwardOnly(true);
            ok = q.prepare(sql);
            for (const QVariant& v : values)
                q.addBindValue(v);
            ok = ok && q.exec();
            while (ok && q.next()) {
                QVariantList row;
                for (int c = 0; c < q.record().count(); ++c)
                    row << q.value(c);
                if (rows)
                    rows->append(row);
            }
            if (!ok)
                mError = q.lastError().text();
        }
        if (ok)
            return db.commit();
        db.rollback();
        return false;
    }

    // The first column of the first row; an invalid value on error or no row.
    QVariant value(const QString& sql, const QVariantList& values = {})
    {
        QList<QVariantList> rows;
        if (!exec(sql, values, &rows) || rows.isEmpty() || rows.first().isEmpty())
            return QVariant();
        return rows.first().first();
    }

    QString error() const { return mError; }

private:
    QString mName;
    QString mError;
};

// Registrar database, database controller and signalling server, with one
// SIP transport row on a free port, a media server row that points at a
// listener of the test, and the accounts of `accountsSql`.
class SystemRig
{
public:
    static const int kTransportId = 7;

    SbcTest::FbTestEnv fb;
    QString file;
    quint16 sipPort = 0;
    QTcpServer media;
    std::unique_ptr<SrvDbTest::DbControllerProcess> controller;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<RegistrarDb> db;
    // The controller's MAIN/LogLevel (bit 3: it writes its log files).
    int controllerLogLevel = 1;

    // A UDP port for one of the server's transports, held by the test until
    // the server starts, so that no other process takes it while the database
    // is made ready; 0 when none was found.
    quint16 holdUdpPort(const QHostAddress& on = QHostAddress(QHostAddress::LocalHost))
    {
        mHeld.push_back(std::make_unique<QUdpSocket>());
        return SbcTest::holdFreeUdpPort(*mHeld.back(), on);
    }

    bool setUp(const QString& name, const QStringList& accountsSql, QString* error)
    {
        if (!fb.isValid()) {
            *error = fb.error();
            return false;
        }
        if (!fb.restoreFresh(name, &file, error))
            return false;
        db = std::make_unique<RegistrarDb>(QStringLiteral("rig-") + name);
        if (!db->open(fb, file)) {
            *error = QStringLiteral("cannot open the database");
            return false;
        }
        sipPort = holdUdpPort();
        bool ok = sipPort != 0 && db->exec(QStringLiteral("insert into TB_SIP_IP_TRANSPORTS (ID, PROTOCOL, IP, PORT, NAME, IS_IP_V6) "
                                          "values (?, 'udp', '127.0.0.1', ?, 'test', 0)"),
                           {kTransportId, sipPort});
        for (const QString& sql : accountsSql)
            ok = ok && db->exec(sql);
        if (!ok) {
            *error = QStringLiteral("provisioning failed: ") + db->error();
            return false;
        }
        if (!media.listen(QHostAddress::LocalHost, 0)) {
            *error = QStringLiteral("no media listener");
            return false;
        }
        SrvDbTest::DbControllerProcess::Config config;
        config.sbcp1Port = freeTcpPort();
        config.sbcp3Port = freeTcpPort();
        config.dbFile = file;
        config.dbUser = fb.user();
        config.dbPassword = fb.password();
        config.logLevel = controllerLogLevel;
        controller = std::make_unique<SrvDbTest::DbControllerProcess>();
        if (!controller->start(config, error))
            return false;
        // The controller brings the schema up to date on its first connect;
        // the server starts once every patch is in (a patch still running
        // alters procedures under the server's start-up statements), and the
        // media server row a patch adds is pointed at the test's listener.
        const int lastPatch = QDir(qEnvironmentVariable("SBC_SOURCE_DIR") + "/Sbc/zln-sbc-db/database/patches")
                                  .entryList({QStringLiteral("patch*.sql")}, QDir::Files)
                                  .size()
                              + 1;
        const bool patched = QTest::qWaitFor(
            [&] {
                return db->value(QStringLiteral("select INT_VALUE from DB_OPTIONS where OPTION_NAME = "
                                                "'DB_PATCH_RELEASE'"))
                               .toInt()
                           >= lastPatch
                       && db->value(QStringLiteral("select count(*) from TB_MEDIA_RESOURCES")).toInt() > 0;
            },
            20000);
        if (!patched || !db->exec(QStringLiteral("update TB_MEDIA_RESOURCES set MEDIA_IP = '127.0.0.1', "
                                                 "MEDIA_CONTROL_PORT = ?"),
                                  {media.serverPort()})) {
            *error = QStringLiteral("the database was not patched: ") + db->error();
            return false;
        }
        server = std::make_unique<ServerProcess>();
        mHeld.clear();
        if (!server->prepare(config.sbcp1Port) || !server->start()) {
            *error = QStringLiteral("the server did not start");
            return false;
        }
        if (!server->waitFor(QStringLiteral("endpont transport: test[ID=%1] -> STARTED").arg(kTransportId), 20000)) {
            // The whole log goes to the test's output; a failure message is cut.
            qWarning().noquote() << "server log:\n" << server->dump();
            *error = QStringLiteral("the endpoint did not start (its log is above)");
            return false;
        }
        return true;
    }

    // Active session rows whose Call-ID is `cid`.
    int activeRows(const QString& cid)
    {
        return db->value(QStringLiteral("select count(*) from TB_ACTIVE_SESSIONS where CID = ?"), {cid}).toInt();
    }

private:
    std::vector<std::unique_ptr<QUdpSocket>> mHeld;
};

inline QString newCallId(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

} // namespace ServerTest
