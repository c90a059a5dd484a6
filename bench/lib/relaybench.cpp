/*
 * Helpers shared by the relay benchmarks: figures read from /proc, SBCP2 command documents built
 * as XML text, a relay process run from a temporary directory, and a control connection that
 * exchanges TPKT-framed documents with it. The expected order is Relay::start, then
 * Control::connectTo(controlPort()), then send or command. Control keeps unread bytes in m_buf
 * across calls, so replies already received are not lost between calls.
 */
#include "bench/lib/relaybench.h"

#include <signal.h>

#include <cstdio>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include "Terminal/Server/transports/tpktframing.h"

namespace relaybench {

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "?";
    // The first three space-separated fields, e.g. "0.52 0.48 0.40"; the rest of the line is
    // dropped.
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.mid(0, 3).join(' ');
}

qint64 cpuNs(qint64 pid)
{
    qint64 sum = 0;
    const QString dir = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList tasks = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& t : tasks) {
        // The first field of schedstat is time spent on a CPU in ns; threads that end between the
        // listing and the open are simply not counted.
        QFile f(dir + "/" + t + "/schedstat");
        if (f.open(QIODevice::ReadOnly))
            sum += f.readAll().split(' ').value(0).toLongLong();
    }
    return sum;
}

quint16 freeTcpPort()
{
    // The listener closes when this returns, so the port was only free at that moment.
    QTcpServer s;
    s.listen(QHostAddress::AnyIPv4, 0);
    return s.serverPort();
}

QByteArray streamCommand(int id, const char* dir, quint16 local, quint16 remote, bool rtcp,
                         const QByteArray& localAddr, const QByteArray& remoteAddr)
{
    // The same id is used for the command and the stream.
    return QStringLiteral("<CMD name=\"cs\" id=\"%1\"><STREAM id=\"%1\" type=\"rtp\" dir=\"%2\">"
                          "<RTP rtcp=\"%5\"><IP type=\"udp\" srv=\"yes\">"
                          "<ADDR dir=\"local\" port=\"%3\">%6</ADDR>"
                          "<ADDR dir=\"remote\" port=\"%4\">%7</ADDR></IP></RTP>"
                          "<MEDIA id=\"0\" rate=\"8000\" def=\"yes\">PCMU</MEDIA></STREAM></CMD>")
        .arg(id)
        .arg(QLatin1String(dir))
        .arg(local)
        .arg(remote)
        .arg(QLatin1String(rtcp ? "yes" : "no"))
        .arg(QString::fromLatin1(localAddr), QString::fromLatin1(remoteAddr))
        .toUtf8();
}

QByteArray destroyCommand(int cmdId, int streamId)
{
    return QStringLiteral("<CMD name=\"cs\" id=\"%1\"><STREAM id=\"%2\"/></CMD>").arg(cmdId).arg(streamId).toUtf8();
}

QByteArray muxCommand(int cmd, int id, int in, int out)
{
    return QStringLiteral("<CMD name=\"cm\" id=\"%1\"><MUX id=\"%2\"><IN media=\"0\">%3</IN>"
                          "<OUT media=\"0\">%4</OUT></MUX></CMD>")
        .arg(cmd)
        .arg(id)
        .arg(in)
        .arg(out)
        .toUtf8();
}

QByteArray keepAliveCommand(int id)
{
    return QStringLiteral("<CMD name=\"ka\" id=\"%1\"><TIMEOUT>10000</TIMEOUT></CMD>").arg(id).toUtf8();
}

Relay::~Relay()
{
    stop();
}

bool Relay::start(const QString& programPath, const QByteArray& extraMain)
{
    // The port is chosen first because the configuration written below must carry it as SBCP2Port.
    m_port = freeTcpPort();
    if (!QFile::copy(programPath, m_dir.path() + "/zln-sbc-media")) {
        std::printf("relay not found at %s\n", qPrintable(programPath));
        return false;
    }
    QFile conf(m_dir.path() + "/zln-sbc-media.conf");
    if (!conf.open(QIODevice::WriteOnly))
        return false;
    conf.write("[MAIN]\nLogLevel=0\nSBCP2Port=" + QByteArray::number(m_port) + "\n" + extraMain);
    conf.close();
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(m_dir.path() + "/zln-sbc-media", {QStringLiteral("--run")});
    // This only shows the process was launched, not that it listens; Control::connectTo retries
    // for that.
    if (!m_process.waitForStarted(10000)) {
        std::printf("relay did not start\n");
        return false;
    }
    return true;
}

void Relay::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGINT);
    if (!m_process.waitForFinished(30000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool Control::connectTo(quint16 port, int waitMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        m_sock.connectToHost(QHostAddress::LocalHost, port);
        // Each attempt may wait up to 5 s, so the total can run past waitMs.
        if (m_sock.waitForConnected(5000))
            return true;
        m_sock.abort();
        if (t.elapsed() > waitMs)
            return false;
        QThread::msleep(50);
    }
}

void Control::send(const QByteArray& xml)
{
    QByteArray f;
    TPKTFraming::BuildFrame(xml, f);
    m_sock.write(f);
    m_sock.waitForBytesWritten(5000);
}

QByteArray Control::nextResp(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QByteArray payload;
        // Frames already buffered are taken before waiting on the socket; frames that are not a
        // RESP are dropped.
        if (TPKTFraming::TakeFrame(m_buf, payload) == TPKTFraming::ECut::ctFrame) {
            if (payload.contains("<RESP"))
                return payload;
            continue;
        }
        m_sock.waitForReadyRead(200);
        m_buf += m_sock.readAll();
    }
    return QByteArray();
}

bool Control::command(const QByteArray& xml)
{
    send(xml);
    // An empty result from a timeout has no result="0", so it counts as a failure.
    return isOk(nextResp());
}

} // namespace relaybench
