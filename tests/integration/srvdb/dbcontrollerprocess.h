// Runs the real database controller program in a directory of its own, with
// a configuration file that points it at a test database.
#pragma once

#include <csignal>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace SrvDbTest {

class DbControllerProcess
{
public:
    struct Config
    {
        quint16 sbcp1Port = 0;
        quint16 sbcp3Port = 0;
        QString segmentName = QStringLiteral("DEFAULT");
        QString dbHost = QStringLiteral("127.0.0.1");
        QString dbFile;
        QString dbUser;
        QString dbPassword;
        bool dbActive = true;
        // MAIN/LogLevel: with bit 3 (8) the program writes its log files
        // (logText()).
        int logLevel = 1;
    };

    ~DbControllerProcess() { stop(); }

    // Copies the program into a directory of its own (it reads its
    // configuration beside its executable), writes the configuration and
    // starts it in application mode; true once its SBCP1 port accepts.
    bool start(const Config& config, QString* error)
    {
        if (!mDir.isValid()) {
            *error = QStringLiteral("no temporary directory");
            return false;
        }
        const QString source = QDir(qEnvironmentVariable("SBC_BINARY_DIR")).filePath("Sbc/zln-sbc-db/zln-sbc-db");
        mProgram = QDir(mDir.path()).filePath("zln-sbc-db");
        if (!QFile::exists(mProgram) && !QFile::copy(source, mProgram)) {
            *error = QStringLiteral("cannot copy %1").arg(source);
            return false;
        }
        QFile::setPermissions(mProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        {
            QSettings conf(QDir(mDir.path()).filePath("zln-sbc-db.conf"), QSettings::IniFormat);
            conf.setIniCodec("UTF-8");
            conf.setValue("MAIN/LogLevel", config.logLevel);
            conf.setValue("MAIN/LogAddress", "0.0.0.0:0");
            conf.setValue("MAIN/SBCP1Port", config.sbcp1Port);
            conf.setValue("MAIN/SBCP3Port", config.sbcp3Port);
            conf.setValue("MAIN/SegmentName", config.segmentName);
            conf.setValue("MAIN/DbSegments", 0);
            conf.setValue("DB/Host", config.dbHost);
            conf.setValue("DB/File", config.dbFile);
            conf.setValue("DB/Login", config.dbUser);
            conf.setValue("DB/Password", config.dbPassword);
            conf.setValue("DB/Active", config.dbActive);
            conf.sync();
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QTSERVICE_RUN"));
        mProcess.setProcessEnvironment(env);
        mProcess.setStandardInputFile(QProcess::nullDevice());
        mProcess.setStandardOutputFile(QDir(mDir.path()).filePath("out"), QIODevice::Append);
        mProcess.setStandardErrorFile(QDir(mDir.path()).filePath("err"), QIODevice::Append);
        mProcess.start(mProgram, {QStringLiteral("--run")});
        if (!mProcess.waitForStarted(10000)) {
            *error = mProcess.errorString();
            return false;
        }
        const bool up = QTest::qWaitFor(
            [&] {
                if (mProcess.state() != QProcess::Running)
                    return true;
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, config.sbcp1Port);
                const bool ok = probe.waitForConnected(200);
                probe.abort();
                return ok;
            },
            20000);
        if (!up || mProcess.state() != QProcess::Running) {
            *error = QStringLiteral("the controller did not come up: %1").arg(output());
            stop();
            return false;
        }
        return true;
    }

    // SIGINT (the application-mode stop), then waits; killed when it hangs.
    void stop()
    {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(mProcess.processId()), SIGINT);
        if (!mProcess.waitForFinished(20000)) {
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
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

    // The program's log files, oldest first (their paths hold the date and
    // the hour).
    QString logText() const
    {
        QStringList files;
        QDirIterator it(QDir(mDir.path()).filePath("Logs"), {QStringLiteral("*.log")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        files.sort();
        QString text;
        for (const QString& name : qAsConst(files)) {
            QFile f(name);
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }

    QString output() const
    {
        QString text;
        for (const char* name : {"out", "err"}) {
            QFile f(QDir(mDir.path()).filePath(name));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }

private:
    QTemporaryDir mDir;
    QString mProgram;
    QProcess mProcess;
};

} // namespace SrvDbTest
