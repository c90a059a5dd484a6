// Control-link flood benchmark of the media relay and the database controller.
//
// Starts the real program in a directory of its own, lets one control client
// send frames as fast as TCP takes them for S seconds, and prints the
// program's resident memory (idle, largest during the flood, 1 s and 3 s
// after the flooding client closed), the CPU time it spends after that close,
// and the bytes the flooder got through.
//   - zln-sbc-media: the flooder sends commands that get no reply
//     (<CMD name="zz" id="1"/>) while a second client sends a keep-alive every
//     100 ms and waits for its answer; the largest round trip is printed.
//   - zln-sbc-db (no local database, so none is needed): the flooder logs in
//     as the signalling server and sends logins, which the controller echoes;
//     once reading the echoes, once reading nothing. The controller serves one
//     signalling server at a time, so there is no second client.
//
//   control-flood-bench [--relay <zln-sbc-media>] [--db <zln-sbc-db>]
//                       [--seconds S] [--only relay|db]
// Every byte goes to 127.0.0.1 only; each run is bounded in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "Sbc/protocols/sbc-p1-Def/sbcp1protocol.h"
#include "Terminal/Server/transports/tpktframing.h"

namespace {

qint64 nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

quint16 freeTcpPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Resident set of a process in kB (0 once it is gone).
qint64 rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// User and system time of a process in ms.
qint64 cpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

int connectLocal(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray frameOf(const QByteArray& payload)
{
    QByteArray f;
    TPKTFraming::BuildFrame(payload, f);
    return f;
}

// Writes `unit` over and over for `ms`, as fast as the connection takes it;
// with `readBack`, a second thread reads and drops whatever comes back.
// Returns the bytes written. The socket is closed at the end.
quint64 flood(int fd, const QByteArray& unit, qint64 ms, bool readBack)
{
    QByteArray block;
    while (block.size() < 64 * 1024)
        block += unit;
    std::atomic<bool> running{true};
    std::thread reader;
    if (readBack)
        reader = std::thread([&]() {
            char buf[65536];
            while (running) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0)
                    break;
            }
        });
    quint64 sent = 0;
    const qint64 end = nowMs() + ms;
    int at = 0;
    while (nowMs() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::send(fd, block.constData() + at, size_t(block.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        sent += quint64(n);
        at = (at + int(n)) % block.size();
    }
    running = false;
    if (reader.joinable())
        reader.join();
    ::close(fd);
    return sent;
}

// A program under test, in a directory of its own with its configuration.
class Program
{
public:
    bool start(const QString& built, const QString& name, const QString& conf, quint16 port)
    {
        if (!m_dir.isValid() || !QFile::copy(built, m_dir.filePath(name))) {
            std::printf("%s not found at %s\n", qPrintable(name), qPrintable(built));
            return false;
        }
        QFile f(m_dir.filePath(name + ".conf"));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(conf.toUtf8());
        f.close();
        // Its warnings (a write to a client that has gone, once per reply)
        // would drown the figures.
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(m_dir.filePath(name), {QStringLiteral("--run")});
        if (!m_process.waitForStarted(10000))
            return false;
        // Listening once a connection goes through.
        for (int i = 0; i < 100; ++i) {
            const int fd = connectLocal(port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("%s does not listen on port %u\n", qPrintable(name), port);
        return false;
    }
    ~Program()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGINT);
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

struct Figures
{
    qint64 idleKb = 0;
    qint64 peakKb = 0;
    qint64 after1sKb = 0;
    qint64 after3sKb = 0;
    qint64 cpuAfterCloseMs = 0;
    quint64 sentBytes = 0;
};

// Runs `flooder` in a thread while sampling the program's memory every
// 100 ms and calling `probe` between samples; then the after-close figures.
template <typename Flooder, typename Probe>
Figures measure(qint64 pid, Flooder flooder, Probe probe)
{
    Figures f;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.idleKb = rssKb(pid);
    f.peakKb = f.idleKb;
    std::atomic<bool> done{false};
    std::thread t([&]() {
        f.sentBytes = flooder();
        done = true;
    });
    while (!done) {
        probe();
        f.peakKb = std::max(f.peakKb, rssKb(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    t.join();
    const qint64 closedAt = nowMs();
    const qint64 cpuAtClose = cpuMs(pid);
    while (nowMs() - closedAt < 3000) {
        f.peakKb = std::max(f.peakKb, rssKb(pid));
        if (!f.after1sKb && nowMs() - closedAt >= 1000)
            f.after1sKb = rssKb(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    f.after3sKb = rssKb(pid);
    f.cpuAfterCloseMs = cpuMs(pid) - cpuAtClose;
    return f;
}

void print(const char* name, const Figures& f, double seconds)
{
    std::printf("  %-34s RSS idle %7.1f MB, peak %7.1f MB, 1 s after close %7.1f MB, 3 s after %7.1f MB; "
                "CPU after close %5lld ms; flooder sent %8.1f MB (%6.1f MB/s)\n",
                name, f.idleKb / 1024.0, f.peakKb / 1024.0, f.after1sKb / 1024.0, f.after3sKb / 1024.0,
                (long long)f.cpuAfterCloseMs, f.sentBytes / 1048576.0, f.sentBytes / 1048576.0 / seconds);
    std::fflush(stdout);
}

// A control client that sends a keep-alive and waits for its answer.
class KeepAlive
{
public:
    bool connectTo(quint16 port)
    {
        m_sock.connectToHost(QHostAddress::LocalHost, port);
        return m_sock.waitForConnected(5000);
    }
    // Round trip in ms, or -1 when no answer came within 10 s.
    qint64 roundTrip()
    {
        m_sock.write(frameOf("<CMD name=\"ka\" id=\"7\"><TIMEOUT>10000</TIMEOUT></CMD>"));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            QByteArray payload;
            while (TPKTFraming::TakeFrame(m_buf, payload) == TPKTFraming::ECut::ctFrame)
                if (payload.contains("<RESP"))
                    return t.elapsed();
            m_sock.waitForReadyRead(20);
            m_buf += m_sock.readAll();
        }
        return -1;
    }

private:
    QTcpSocket m_sock;
    QByteArray m_buf;
};

bool runRelay(const QString& path, double seconds)
{
    const quint16 port = freeTcpPort();
    Program relay;
    if (!relay.start(path, QStringLiteral("zln-sbc-media"),
                     QStringLiteral("[MAIN]\nLogLevel=0\nSBCP2Port=%1\n").arg(port), port))
        return false;
    KeepAlive other;
    if (!other.connectTo(port) || other.roundTrip() < 0) {
        std::printf("relay: the keep-alive client gets no answer\n");
        return false;
    }
    const int fd = connectLocal(port);
    if (fd < 0)
        return false;
    qint64 worstMs = 0;
    int unanswered = 0;
    int asked = 0;
    const QByteArray unit = frameOf("<CMD name=\"zz\" id=\"1\"/>");
    const Figures f = measure(
        relay.pid(), [&]() { return flood(fd, unit, qint64(seconds * 1000), false); },
        [&]() {
            const qint64 rt = other.roundTrip();
            ++asked;
            if (rt < 0)
                ++unanswered;
            worstMs = std::max(worstMs, rt);
        });
    print("zln-sbc-media, commands without reply", f, seconds);
    std::printf("  %-34s other client: %d keep-alives, %d unanswered, largest round trip %lld ms\n", "",
                asked, unanswered, (long long)worstMs);
    return true;
}

bool runController(const QString& path, double seconds, bool readBack)
{
    const quint16 port = freeTcpPort();
    const quint16 sbcp3 = freeTcpPort();
    Program db;
    if (!db.start(path, QStringLiteral("zln-sbc-db"),
                  QStringLiteral("[MAIN]\nLogLevel=0\nSBCP1Port=%1\nSBCP3Port=%2\nDbSegments=0\n"
                                 "[DB]\nActive=false\n")
                      .arg(port)
                      .arg(sbcp3),
                  port))
        return false;
    const int fd = connectLocal(port);
    if (fd < 0)
        return false;
    QByteArray login;
    SBCP1Protocol::packLoginPKT(login, 1, 8000);
    const QByteArray unit = frameOf(login);
    const Figures f = measure(
        db.pid(), [&]() { return flood(fd, unit, qint64(seconds * 1000), readBack); }, []() {});
    print(readBack ? "zln-sbc-db, logins, echoes read" : "zln-sbc-db, logins, nothing read", f, seconds);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath() + "/../../Sbc/";
    QString relayPath = bin + "zln-sbc-media/zln-sbc-media";
    QString dbPath = bin + "zln-sbc-db/zln-sbc-db";
    double seconds = 15.0;
    QString only;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--relay" && hasValue) {
            relayPath = args[++i];
        } else if (args[i] == "--db" && hasValue) {
            dbPath = args[++i];
        } else if (args[i] == "--seconds" && hasValue) {
            seconds = qBound(1.0, args[++i].toDouble(), 60.0);
        } else if (args[i] == "--only" && hasValue) {
            only = args[++i];
        } else {
            std::printf("unknown or incomplete option %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    std::printf("one control client floods for %.1f s\n", seconds);
    std::fflush(stdout);
    bool ok = true;
    if (only.isEmpty() || only == "relay")
        ok = runRelay(relayPath, seconds) && ok;
    if (only.isEmpty() || only == "db") {
        ok = runController(dbPath, seconds, true) && ok;
        ok = runController(dbPath, seconds, false) && ok;
    }
    return ok ? 0 : 1;
}
