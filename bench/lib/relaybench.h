#ifndef BENCH_RELAYBENCH_H
#define BENCH_RELAYBENCH_H

// What the benchmarks of the media relay share: the real zln-sbc-media run
// from a temporary directory, and an SBCP2 control connection to it.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace relaybench {

// The host's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
QByteArray loadAverage();

// Time on a CPU (ns) of every thread of a process, from the scheduler's
// own accounting (finer than the clock ticks of /proc/<pid>/stat).
qint64 cpuNs(qint64 pid);

// A TCP port that was free on every IPv4 address a moment ago.
quint16 freeTcpPort();

// A "cs" that makes an RTP stream with PCMU on 127.0.0.1 (or the addresses
// given), RTCP on the next ports only when asked.
QByteArray streamCommand(int id, const char* dir, quint16 local, quint16 remote, bool rtcp = false,
                         const QByteArray& localAddr = "127.0.0.1",
                         const QByteArray& remoteAddr = "127.0.0.1");
// A "cs" that destroys a stream.
QByteArray destroyCommand(int cmdId, int streamId);
// A "cm" that links media 0 of one stream to media 0 of another.
QByteArray muxCommand(int cmd, int id, int in, int out);
QByteArray keepAliveCommand(int id);

// The relay program copied into a temporary directory with a configuration
// of its own ([MAIN] with log level 0 and a free SBCP2 port, then
// `extraMain`), run in application mode, its standard error passed on, and
// stopped with SIGINT.
class Relay
{
public:
    ~Relay();
    // False (and a line printed) when the program is not there or does not start.
    bool start(const QString& programPath, const QByteArray& extraMain = QByteArray());
    void stop();
    quint16 controlPort() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// An SBCP2 control connection: XML documents in TPKT frames.
class Control
{
public:
    // Tries for up to `waitMs` while the relay comes up.
    bool connectTo(quint16 port, int waitMs = 5000);
    void send(const QByteArray& xml);
    // The payload of the next RESP (frames of other kinds are passed over);
    // empty when none came within `timeoutMs`.
    QByteArray nextResp(int timeoutMs = 10000);
    // Sends a command and reads frames until its RESP; true for result 0.
    bool command(const QByteArray& xml);
    static bool isOk(const QByteArray& resp) { return resp.contains("result=\"0\""); }

private:
    QTcpSocket m_sock;
    QByteArray m_buf;
};

} // namespace relaybench

#endif // BENCH_RELAYBENCH_H
