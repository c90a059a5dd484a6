// scripts/firebird.sh: the private server it starts does not carry the
// database password in its environment, and that password is the one the
// env file hands to clients.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestFirebirdScript : public QObject
{
    Q_OBJECT
private slots:
    void serverEnvironmentHoldsNoPassword();

private:
    bool run(const QStringList& args, const QProcessEnvironment& env, QString* output);
};

bool TestFirebirdScript::run(const QStringList& args, const QProcessEnvironment& env, QString* output)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("bash"), QStringList{qEnvironmentVariable("SBC_SOURCE_DIR") + "/scripts/firebird.sh"} + args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    *output = QString::fromUtf8(p.readAll());
    return ok;
}

void TestFirebirdScript::serverEnvironmentHoldsNoPassword()
{
    if (!QFile::exists(QStringLiteral("/usr/sbin/firebird")))
        QSKIP("no Firebird server installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray password = "pw-" + QByteArray::number(QRandomGenerator::global()->generate());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SBC_FB_PASSWORD"), QString::fromLatin1(password));
    env.insert(QStringLiteral("ISC_PASSWORD"), QString::fromLatin1(password));
    QString out;
    QVERIFY2(run({QStringLiteral("start"), dir.path()}, env, &out), qPrintable(out));
    QFile pidFile(dir.path() + "/server.pid");
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    QVERIFY(pid > 0);

    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    const bool read = environ.open(QIODevice::ReadOnly);
    const QByteArray serverEnv = read ? environ.readAll() : QByteArray();
    QFile envFile(dir.path() + "/env");
    const QByteArray handedOut = envFile.open(QIODevice::ReadOnly) ? envFile.readAll() : QByteArray();
    QVERIFY2(run({QStringLiteral("stop"), dir.path()}, env, &out), qPrintable(out));

    QVERIFY(read);
    QVERIFY(serverEnv.contains("FIREBIRD="));   // the environment was read
    QVERIFY(!serverEnv.contains(password));
    QVERIFY(!serverEnv.contains("SBC_FB_PASSWORD="));
    QVERIFY(!serverEnv.contains("ISC_PASSWORD="));
    QVERIFY(handedOut.contains("SBC_FB_PASSWORD='" + password + "'"));
}

QTEST_GUILESS_MAIN(TestFirebirdScript)
#include "tst_firebirdscript.moc"
