// A Firebird server of the test's own, for tests that stop, start or hold
// it while the signalling server runs against it.
#pragma once

#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "serverrig.h"

namespace ServerTest {

// scripts/firebird.sh on a temporary directory: the server's files, its
// pid file and the environment file that SBC_FB_ENV names.
class PrivateFirebird
{
public:
    explicit PrivateFirebird(const QString& name) : mDir(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral("-XXXXXX")) {}

    QString path() const { return mDir.path(); }
    bool isStarted() const { return mStarted; }

    // Starts the server (on `port` when not 0); the script's output in `output`.
    bool start(QString* output, int port = 0)
    {
        QStringList args{QStringLiteral("start"), mDir.path()};
        if (port != 0)
            args << QString::number(port);
        if (!run(args, output))
            return false;
        mStarted = true;
        return true;
    }

    // SIGSTOP (true) or SIGCONT (false) to the server, as a disk stall or a
    // long sweep would hold it.
    bool hold(bool held)
    {
        QFile pidFile(mDir.path() + QStringLiteral("/server.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return false;
        const qint64 pid = pidFile.readAll().trimmed().toLongLong();
        if (pid <= 0 || ::kill(pid_t(pid), held ? SIGSTOP : SIGCONT) != 0)
            return false;
        mHeld = held;
        return true;
    }
    bool isHeld() const { return mHeld; }

    bool stop(QString* output)
    {
        if (!run({QStringLiteral("stop"), mDir.path()}, output))
            return false;
        mStarted = false;
        return true;
    }

    // Starts the server, points SBC_FB_ENV at it and sets the rig up on it
    // with the accounts of `accountsSql`.
    bool setUp(SystemRig* rig, const QString& name, const QStringList& accountsSql, QString* error)
    {
        if (!mDir.isValid()) {
            *error = QStringLiteral("no temporary directory for the Firebird server");
            return false;
        }
        if (!start(error))
            return false;
        qputenv("SBC_FB_ENV", (mDir.path() + QStringLiteral("/env")).toLocal8Bit());
        rig->fb = SbcTest::FbTestEnv::load();
        return rig->setUp(name, accountsSql, error);
    }

    // Stops the rig's programs, then the Firebird server.
    void tearDown(SystemRig* rig)
    {
        if (rig->server)
            rig->server->stop();
        rig->controller.reset();
        rig->db.reset();
        if (mStarted) {
            QString out;
            stop(&out);
        }
    }

private:
    bool run(const QStringList& args, QString* output)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"),
                QStringList{qEnvironmentVariable("SBC_SOURCE_DIR") + "/scripts/firebird.sh"} + args);
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        *output = QString::fromUtf8(p.readAll());
        return ok;
    }

    QTemporaryDir mDir;
    bool mStarted = false;
    bool mHeld = false;
};

// An account row named `id` with the password "pw<id>" and CALLLIMIT `callLimit`.
inline QString accountSql(int id, int callLimit = 0)
{
    return QStringLiteral("insert into TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT) "
                          "values (%1, 1, '%1', 'pw%1', 1, %2)")
        .arg(id)
        .arg(callLimit);
}

// One registration of `user` (password "pw<user>") through sipp.
inline bool registration(Sipp* sipp, quint16 serverPort, const QString& user, QString* report)
{
    return sipp->run(QStringLiteral("register.xml.in"),
                     {{"USER", user}, {"PASS", QStringLiteral("pw") + user},
                      {"CALLID", newCallId(QStringLiteral("reg-"))}, {"REFRESHES", QString()}},
                     serverPort, user, nullptr, report);
}

} // namespace ServerTest
