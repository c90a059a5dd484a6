// scripts/firebird.sh: the private server it starts does not carry the
// database password in its environment, and that password is the one the
// env file hands to clients; the server starts, and clients reach it, in a
// network namespace whose link carries only IPv6 addresses as well as in one
// that also has an IPv4 address.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

namespace {

// Runs `program` with `args` (stdin from `input`), at most `waitMs`; the
// merged output in `output`. A process still running then is killed.
bool runTool(const QString& program, const QStringList& args, QString* output, int waitMs = 30000,
             const QByteArray& input = QByteArray())
{
    QProcess p;
    // Stdout and stderr are merged, so `output` holds both in the order the tool wrote them, and
    // error messages reach the test's failure text.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // If the program cannot be started within 10 s, `output` holds the program name and Qt's error
    // string instead of tool output, and the call fails.
    if (!p.waitForStarted(10000)) {
        *output = program + QStringLiteral(": ") + p.errorString();
        return false;
    }
    // The write channel is closed even when `input` is empty, so a tool that reads stdin sees end
    // of input instead of blocking until the timeout.
    p.write(input);
    p.closeWriteChannel();
    const bool finished = p.waitForFinished(waitMs);
    // A timed-out process is killed and given up to 5 s to end, so `readAll` gets what it printed
    // and no process outlives the call.
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    *output = QString::fromUtf8(p.readAll());
    if (!finished)
        output->append(QStringLiteral("\n[still running after %1 ms: killed]").arg(waitMs));
    // Success needs all three: finishing in time, a normal exit and exit code 0. `output` is
    // filled in every case.
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A network namespace of the test's own with loopback up and one veth link
// (its peer end in a second namespace of the test's) carrying the given
// addresses. On destruction every process left in it is killed and both
// namespaces, with the link, are deleted.
class NetNamespace
{
public:
    // Both names come from the test's PID. PID 4242 gives namespaces "sbcfb4242" and "sbcfb4242p",
    // and link ends "sbcfb4242a" and "sbcfb4242b".
    NetNamespace()
        : mName(QStringLiteral("sbcfb%1").arg(::getpid())), mPeer(mName + QStringLiteral("p"))
    {
    }
    // Processes are killed before the deletes. Only namespaces that `create` recorded are deleted,
    // and failures of the deletes are ignored.
    ~NetNamespace()
    {
        killAll();
        QString out;
        if (mCreated)
            runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), mName}, &out);
        if (mPeerCreated)
            runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), mPeer}, &out);
    }
    // Copying is deleted because two copies would each kill and delete the same namespaces.
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Each flag is set right after its namespace is added, so after a failure partway through, the
    // destructor still deletes what exists. `error` holds the first failing `ip` command and its
    // output.
    bool create(const QStringList& linkAddresses, QString* error)
    {
        const QString link = mName + QStringLiteral("a");
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), mName}, error))
            return false;
        mCreated = true;
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), mPeer}, error))
            return false;
        mPeerCreated = true;
        // End "a" of the veth pair goes into this namespace and end "b" into the peer. The `||`
        // chain stops at the first failing step.
        if (!ip({QStringLiteral("link"), QStringLiteral("add"), link, QStringLiteral("netns"), mName,
                 QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                 mName + QStringLiteral("b"), QStringLiteral("netns"), mPeer},
                error)
            || !ip({QStringLiteral("-n"), mName, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                    QStringLiteral("up")},
                   error)
            || !ip({QStringLiteral("-n"), mName, QStringLiteral("link"), QStringLiteral("set"), link,
                    QStringLiteral("up")},
                   error)
            || !ip({QStringLiteral("-n"), mPeer, QStringLiteral("link"), QStringLiteral("set"), mName + "b",
                    QStringLiteral("up")},
                   error))
            return false;
        for (const QString& address : linkAddresses) {
            QStringList args{QStringLiteral("-n"), mName, QStringLiteral("address"), QStringLiteral("add"),
                             address, QStringLiteral("dev"), link};
            // An address containing a colon is taken as IPv6. `nodad` skips duplicate address
            // detection.
            if (address.contains(QLatin1Char(':')))
                args << QStringLiteral("nodad");   // usable at once, not tentative
            if (!ip(args, error))
                return false;
        }
        // A final `true` run inside the namespace shows that commands can be executed there, not
        // merely that it exists.
        return runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), mName,
                                              QStringLiteral("true")},
                       error);
    }

    // The command line that runs `args` inside the namespace.
    QStringList exec(const QStringList& args) const
    {
        // For example, `exec({"ss", "-Hltn"})` gives "netns exec sbcfb4242 ss -Hltn", which is
        // meant as the argument list of `ip`.
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), mName} + args;
    }

    QList<qint64> pids() const
    {
        QString out;
        QList<qint64> found;
        // An empty list comes back when the namespace was never created or `ip` fails. Otherwise
        // each whitespace-separated word of the output becomes one PID.
        if (mCreated && runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("pids"), mName}, &out))
            for (const QString& word : out.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                found << word.toLongLong();
        return found;
    }

private:
    // Wraps `runTool`. On failure `error` reads "ip <args joined by spaces>: <trimmed output>".
    bool ip(const QStringList& args, QString* error)
    {
        QString out;
        if (runTool(QStringLiteral("ip"), args, &out))
            return true;
        *error = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), out.trimmed());
        return false;
    }

    // Only processes inside this test's own namespace: what it started there.
    void killAll()
    {
        // Up to 50 rounds 100 ms apart, about 5 s. It returns once no process is left. PIDs of 1
        // or less are skipped.
        for (int round = 0; round < 50; ++round) {
            const QList<qint64> left = pids();
            if (left.isEmpty())
                return;
            for (qint64 pid : left)
                if (pid > 1)
                    ::kill(pid_t(pid), SIGKILL);
            QThread::msleep(100);
        }
    }

    QString mName;
    QString mPeer;
    // These record what `create` made, so the destructor deletes nothing it did not add.
    bool mCreated = false;
    bool mPeerCreated = false;
};

QString envValue(const QByteArray& envFile, const QByteArray& key)
{
    for (const QByteArray& line : envFile.split('\n'))
        if (line.startsWith("export " + key + "="))
            return QString::fromUtf8(line.mid(8 + key.size())).remove(QLatin1Char('\''));
    return QString();
}

} // namespace

class TestFirebirdScript : public QObject
{
    Q_OBJECT
private slots:
    void serverEnvironmentHoldsNoPassword();
    void otherDirectorysServerIsLeftAlone();
    void avoidedPortsAreNotTaken();
    void directoryNamedThroughALink_data();
    void directoryNamedThroughALink();
    void startsInNetworkNamespace_data();
    void startsInNetworkNamespace();

private:
    bool run(const QStringList& args, const QProcessEnvironment& env, QString* output);
};

// Runs the script from `SBC_SOURCE_DIR` under bash with exactly `env`, waiting up to 60 s. It
// succeeds only on a normal exit with code 0.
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
    // A random password, so any occurrence of it in the server's environment can only come from
    // this run.
    const QByteArray password = "pw-" + QByteArray::number(QRandomGenerator::global()->generate());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables are given to the script, so the test covers either of them being passed on to
    // the server.
    env.insert(QStringLiteral("SBC_FB_PASSWORD"), QString::fromLatin1(password));
    env.insert(QStringLiteral("ISC_PASSWORD"), QString::fromLatin1(password));
    QString out;
    QVERIFY2(run({QStringLiteral("start"), dir.path()}, env, &out), qPrintable(out));
    QFile pidFile(dir.path() + "/server.pid");
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    QVERIFY(pid > 0);

    // The environment and the env file are read before the stop, while the server still exists.
    // The checks come only after the stop, because a failing `QVERIFY` returns at once and would
    // leave the server running.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    const bool read = environ.open(QIODevice::ReadOnly);
    const QByteArray serverEnv = read ? environ.readAll() : QByteArray();
    QFile envFile(dir.path() + "/env");
    const QByteArray handedOut = envFile.open(QIODevice::ReadOnly) ? envFile.readAll() : QByteArray();
    QVERIFY2(run({QStringLiteral("stop"), dir.path()}, env, &out), qPrintable(out));

    QVERIFY(read);
    // Finding "FIREBIRD=" proves a real environment was read, so the absence checks below cannot
    // pass on empty data.
    QVERIFY(serverEnv.contains("FIREBIRD="));   // the environment was read
    QVERIFY(!serverEnv.contains(password));
    QVERIFY(!serverEnv.contains("SBC_FB_PASSWORD="));
    QVERIFY(!serverEnv.contains("ISC_PASSWORD="));
    // The env file must carry the same password, single-quoted, for clients.
    QVERIFY(handedOut.contains("SBC_FB_PASSWORD='" + password + "'"));
}

void TestFirebirdScript::otherDirectorysServerIsLeftAlone()
{
    // A server.pid whose PID is now another directory's server (a file left
    // behind, its PID taken since) names no server of its own directory:
    // stop leaves that server running and start does not refuse.
    if (!QFile::exists(QStringLiteral("/usr/sbin/firebird")))
        QSKIP("no Firebird server installed");
    QTemporaryDir first;
    QTemporaryDir second;
    QVERIFY(first.isValid() && second.isValid());
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString out;
    QVERIFY2(run({QStringLiteral("start"), first.path()}, env, &out), qPrintable(out));
    QFile pidFile(first.path() + "/server.pid");
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const QByteArray firstPid = pidFile.readAll().trimmed();
    QVERIFY(firstPid.toLongLong() > 0);
    QFile stale(second.path() + "/server.pid");
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // The second directory's server.pid now names the first directory's running server.
    stale.write(firstPid + "\n");
    stale.close();

    // All results are collected first and checked only after both servers are stopped, so a
    // failing check leaves no server behind.
    const bool stopped = run({QStringLiteral("stop"), second.path()}, env, &out);
    const bool firstAlive = ::kill(pid_t(firstPid.toLongLong()), 0) == 0;
    QString startOut;
    // Starting in the second directory is tried only if the first server survived the stop.
    const bool started = firstAlive && run({QStringLiteral("start"), second.path()}, env, &startOut);
    QString stopOut;
    if (started)
        run({QStringLiteral("stop"), second.path()}, env, &stopOut);
    run({QStringLiteral("stop"), first.path()}, env, &stopOut);

    QVERIFY2(stopped, qPrintable(out));
    QVERIFY2(firstAlive, qPrintable(out));
    QVERIFY2(started, qPrintable(startOut));
    // After the first directory's own stop its PID is gone, which shows that server was still
    // being managed by its own directory.
    QVERIFY(::kill(pid_t(firstPid.toLongLong()), 0) != 0);
}

void TestFirebirdScript::avoidedPortsAreNotTaken()
{
    // The ports the caller's programs will listen on are free when the
    // server starts, but not its to take: with every port of the range it
    // picks from avoided, it takes none of them.
    if (!QFile::exists(QStringLiteral("/usr/sbin/firebird")))
        QSKIP("no Firebird server installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList avoided;
    // 12000 ports, 20000 through 31999, passed to the script space-separated.
    for (int port = 20000; port < 32000; ++port)
        avoided << QString::number(port);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SBC_FB_AVOID_PORTS"), avoided.join(QLatin1Char(' ')));
    QString out;
    QVERIFY2(run({QStringLiteral("start"), dir.path()}, env, &out), qPrintable(out));
    QFile envFile(dir.path() + QStringLiteral("/env"));
    const QByteArray handedOut = envFile.open(QIODevice::ReadOnly) ? envFile.readAll() : QByteArray();
    QString stopOut;
    QVERIFY2(run({QStringLiteral("stop"), dir.path()}, env, &stopOut), qPrintable(stopOut));
    // The env file was read into memory before the stop, so the port can be parsed afterwards.
    const int port = envValue(handedOut, "SBC_FB_PORT").toInt();
    QVERIFY2(port > 0, handedOut.constData());
    QVERIFY2(port < 20000 || port >= 32000, qPrintable(QStringLiteral("took port %1").arg(port)));
}

void TestFirebirdScript::directoryNamedThroughALink_data()
{
    // Paths below the test's directory: "real/fb" is the server's
    // directory, "link" a symbolic link to "real".
    QTest::addColumn<QString>("startPath");
    QTest::addColumn<QString>("stopPath");
    // In the third row the link is deleted after the start, so the start path no longer resolves
    // when the stop runs.
    QTest::addColumn<bool>("linkRemoved");   // before the stop
    QTest::newRow("started through the link, stopped by the real path")
        << QStringLiteral("link/fb") << QStringLiteral("real/fb") << false;
    QTest::newRow("started by the real path, stopped through the link")
        << QStringLiteral("real/fb") << QStringLiteral("link/fb") << false;
    QTest::newRow("started through the link, link taken away, stopped by the real path")
        << QStringLiteral("link/fb") << QStringLiteral("real/fb") << true;
}

void TestFirebirdScript::directoryNamedThroughALink()
{
    // One directory is one server's, whatever path names it.
    QFETCH(QString, startPath);
    QFETCH(QString, stopPath);
    QFETCH(bool, linkRemoved);
    if (!QFile::exists(QStringLiteral("/usr/sbin/firebird")))
        QSKIP("no Firebird server installed");
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QVERIFY(QDir(base.path()).mkpath(QStringLiteral("real/fb")));
    // "link" points at "real", so "link/fb" and "real/fb" name the same directory.
    QVERIFY(QFile::link(base.path() + QStringLiteral("/real"), base.path() + QStringLiteral("/link")));
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString out;
    QVERIFY2(run({QStringLiteral("start"), base.path() + QLatin1Char('/') + startPath}, env, &out), qPrintable(out));
    // server.pid is read through the real path whichever path started the server, since it lies in
    // the directory itself.
    QFile pidFile(base.path() + QStringLiteral("/real/fb/server.pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toLongLong());
    pidFile.close();
    QVERIFY(pid > 0);
    if (linkRemoved)
        QVERIFY(QFile::remove(base.path() + QStringLiteral("/link")));

    QString stopOut;
    const bool stopped = run({QStringLiteral("stop"), base.path() + QLatin1Char('/') + stopPath}, env, &stopOut);
    // Signal 0 only probes whether the PID still exists.
    const bool leftRunning = ::kill(pid, 0) == 0;
    if (leftRunning) {
        // Not left behind by the test.
        ::kill(pid, SIGKILL);
        // Waits up to 100 × 20 ms, 2 s, for the killed server to go.
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
            QThread::msleep(20);
    }
    QVERIFY2(stopped, qPrintable(stopOut));
    // The stop must report the very PID the start recorded.
    QVERIFY2(stopOut.contains(QStringLiteral("stopped PID %1").arg(pid)), qPrintable(stopOut));
    QVERIFY(!leftRunning);
    QVERIFY(!pidFile.exists());
}

void TestFirebirdScript::startsInNetworkNamespace_data()
{
    QTest::addColumn<QStringList>("linkAddresses");
    QTest::addColumn<QString>("listenAddress");   // as ss shows the server's socket
    // Without an IPv4 address besides loopback's the server's resolver maps
    // 127.0.0.1 to an IPv6 socket.
    QTest::newRow("IPv6-only link") << QStringList{QStringLiteral("fd00::9/64")}
                                    << QStringLiteral("[::ffff:127.0.0.1]");
    QTest::newRow("IPv4 and IPv6 on the link")
        << QStringList{QStringLiteral("fd00::9/64"), QStringLiteral("10.201.0.9/24")} << QStringLiteral("127.0.0.1");
}

void TestFirebirdScript::startsInNetworkNamespace()
{
    QFETCH(QStringList, linkAddresses);
    QFETCH(QString, listenAddress);
    if (!QFile::exists(QStringLiteral("/usr/sbin/firebird")))
        QSKIP("no Firebird server installed");
    if (::geteuid() != 0)
        QSKIP("not root: no network namespace can be made (ip netns needs root)");
    NetNamespace ns;
    QString error;
    // Failing to make a namespace skips the case rather than failing it. `ns`'s destructor still
    // removes whatever was made.
    if (!ns.create(linkAddresses, &error))
        QSKIP(qPrintable(QStringLiteral("no network namespace can be made here: ") + error));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = qEnvironmentVariable("SBC_SOURCE_DIR") + QStringLiteral("/scripts/firebird.sh");
    QString out;
    // The start gets 90 s instead of the default 30 s.
    QVERIFY2(runTool(QStringLiteral("ip"), ns.exec({QStringLiteral("bash"), script, QStringLiteral("start"), dir.path()}),
                     &out, 90000),
             qPrintable(out));
    QFile envFile(dir.path() + QStringLiteral("/env"));
    QVERIFY(envFile.open(QIODevice::ReadOnly));
    const QByteArray env = envFile.readAll();
    const QString port = envValue(env, "SBC_FB_PORT");
    QVERIFY2(!port.isEmpty(), env.constData());

    // The socket is in the form this case is about.
    QVERIFY(runTool(QStringLiteral("ip"),
                    ns.exec({QStringLiteral("ss"), QStringLiteral("-Hltn"), QStringLiteral("sport = :") + port}), &out));
    // The trailing space keeps port 3050 from matching a line for port 30500.
    QVERIFY2(out.contains(listenAddress + QLatin1Char(':') + port + QLatin1Char(' ')), qPrintable(out));

    // A client reaches it through 127.0.0.1.
    const QString sql = QStringLiteral("create database '127.0.0.1/%1:%2/probe.fdb';\n"
                                       "select 'reached' || 'ok' from rdb$database;\n")
                            .arg(port, envValue(env, "SBC_FB_DATA"));
    // Inside `bash -c`, "isql" becomes `$0` and the directory `$1`. The env file is sourced, and
    // its user and password are handed to isql-fb. `-bail` stops isql at the first error.
    QVERIFY(runTool(QStringLiteral("ip"),
                    ns.exec({QStringLiteral("bash"), QStringLiteral("-c"),
                             QStringLiteral(". \"$1/env\" && ISC_USER=$SBC_FB_USER ISC_PASSWORD=$SBC_FB_PASSWORD "
                                            "exec isql-fb -q -bail"),
                             QStringLiteral("isql"), dir.path()}),
                    &out, 60000, sql.toUtf8()));
    QVERIFY2(out.contains(QStringLiteral("reachedok")), qPrintable(out));

    QVERIFY2(runTool(QStringLiteral("ip"), ns.exec({QStringLiteral("bash"), script, QStringLiteral("stop"), dir.path()}),
                     &out),
             qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("stopped PID")), qPrintable(out));
    // After the stop, no process of the server or its helpers is left in the namespace.
    QCOMPARE(ns.pids(), QList<qint64>());
}

QTEST_GUILESS_MAIN(TestFirebirdScript)
#include "tst_firebirdscript.moc"
