#ifndef MEDIA_RELAYPROCESS_H
#define MEDIA_RELAYPROCESS_H

#include <signal.h>
#include <sys/socket.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include "Terminal/Server/transports/tpktframing.h"
#include "tests/unit/mediastreams/udptestutil.h"

// The real zln-sbc-media, copied into a temporary directory with its
// configuration file beside it, run in application mode and stopped with
// SIGINT.
class RelayProcess
{
public:
    // A TCP port that was free on every IPv4 address a moment ago.
    static quint16 freeTcpPort()
    {
        QTcpServer s;
        if (!s.listen(QHostAddress::AnyIPv4, 0))
            return 0;
        return s.serverPort();
    }

    static QString binaryPath()
    {
        return qEnvironmentVariable("SBC_BINARY_DIR") + "/Sbc/zln-sbc-media/zln-sbc-media";
    }

    QString dirPath() const { return m_dir.path(); }
    QString confPath() const { return m_dir.path() + "/zln-sbc-media.conf"; }
    quint16 port() const { return m_port; }
    QProcess& process() { return m_proc; }

    // Copies the program; `conf` (when not null) becomes its configuration.
    bool prepare(const QByteArray& conf)
    {
        if (!m_dir.isValid() || !QFile::copy(binaryPath(), m_dir.path() + "/zln-sbc-media"))
            return false;
        QFile::setPermissions(m_dir.path() + "/zln-sbc-media",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (conf.isNull())
            return true;
        QFile f(confPath());
        return f.open(QIODevice::WriteOnly) && f.write(conf) == conf.size();
    }

    // Starts with a configuration on a free port plus `extraMain` lines of
    // the [MAIN] section, and waits until the SBCP2 port accepts.
    bool start(const QByteArray& extraMain = QByteArray(), int logLevel = 9)
    {
        m_port = freeTcpPort();
        const QByteArray conf = "[MAIN]\nLogLevel=" + QByteArray::number(logLevel)
                                + "\nLogAddress=0.0.0.0:0\nSBCP2Port=" + QByteArray::number(m_port)
                                + "\n" + extraMain;
        return prepare(conf) && launch(m_port);
    }

    bool launch(quint16 port) { return spawn(port) && waitForPort(); }

    bool spawn(quint16 port)
    {
        m_port = port;
        m_proc.setProgram(m_dir.path() + "/zln-sbc-media");
        m_proc.setArguments({QStringLiteral("--run")});
        m_proc.setWorkingDirectory(m_dir.path());
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start();
        return m_proc.waitForStarted(10000);
    }

    bool waitForPort()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000 && m_proc.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(1000)) {
                probe.disconnectFromHost();
                return true;
            }
            QTest::qWait(50);
        }
        return false;
    }

    // SIGINT; the exit code, or -1 when the program did not end normally.
    int stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
        ::kill(pid_t(m_proc.processId()), SIGINT);
        if (!m_proc.waitForFinished(20000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
            return -1;
        }
        m_output += QString::fromUtf8(m_proc.readAllStandardError());
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    }

    // Waits until the program has written `text` to standard error.
    bool waitForOutput(const QString& text)
    {
        QElapsedTimer t;
        t.start();
        while (!output().contains(text)) {
            if (t.elapsed() > 20000 || m_proc.state() != QProcess::Running)
                return false;
            m_proc.waitForReadyRead(200);
        }
        return true;
    }

    // What the program wrote to standard error so far (its log lines).
    QString output()
    {
        m_output += QString::fromUtf8(m_proc.readAllStandardError());
        return m_output;
    }

    ~RelayProcess()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    quint16 m_port = 0;
    QString m_output;
};

// An SBCP2 control connection: XML documents in TPKT frames.
class ControlClient
{
public:
    bool connectTo(quint16 port)
    {
        m_sock.connectToHost(QHostAddress::LocalHost, port);
        m_sock.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return m_sock.waitForConnected(5000);
    }

    static QByteArray frame(const QByteArray& payload)
    {
        QByteArray f;
        TPKTFraming::BuildFrame(payload, f);
        return f;
    }

    void send(const QByteArray& xml) { sendRaw(frame(xml)); }
    void sendRaw(const QByteArray& bytes)
    {
        m_sock.write(bytes);
        m_sock.waitForBytesWritten(5000);
    }

    // The next frame's payload; empty when none came within `timeoutMs`.
    QByteArray next(int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            // Frames are taken from a read position, so that megabytes of
            // replies read at once are not moved once per frame.
            const QByteArray rest = QByteArray::fromRawData(m_buf.constData() + m_pos, m_buf.size() - m_pos);
            if (rest.size() >= TPKTFraming::kHeaderSize) {
                const int length = TPKTFraming::FrameLength(rest);
                if (length >= TPKTFraming::kHeaderSize && rest.size() >= length) {
                    const QByteArray payload(rest.constData() + TPKTFraming::kHeaderSize,
                                             length - TPKTFraming::kHeaderSize);
                    m_pos += length;
                    return payload;
                }
                if (length < TPKTFraming::kHeaderSize)
                    return QByteArray();
            }
            if (t.elapsed() > timeoutMs || m_sock.state() != QAbstractSocket::ConnectedState)
                return QByteArray();
            if (m_sock.bytesAvailable() == 0)
                m_sock.waitForReadyRead(200);
            m_buf.remove(0, m_pos);
            m_pos = 0;
            m_buf += m_sock.readAll();
        }
    }

    bool hasBufferedFrame() const { return m_buf.size() > m_pos || m_sock.bytesAvailable() > 0; }

    void close()
    {
        m_sock.disconnectFromHost();
        if (m_sock.state() != QAbstractSocket::UnconnectedState)
            m_sock.waitForDisconnected(5000);
    }

    // Ends the sending side and waits until the relay has closed the
    // connection in turn: by then it has dropped the connection's descriptor.
    bool closeAndWaitForRelay()
    {
        ::shutdown(int(m_sock.socketDescriptor()), SHUT_WR);
        QElapsedTimer t;
        t.start();
        while (m_sock.state() != QAbstractSocket::UnconnectedState && t.elapsed() < 10000)
            m_sock.waitForReadyRead(200);
        return m_sock.state() == QAbstractSocket::UnconnectedState;
    }

    QTcpSocket& socket() { return m_sock; }

private:
    QTcpSocket m_sock;
    QByteArray m_buf;
    int m_pos = 0;   // where the next frame starts in m_buf
};

#endif // MEDIA_RELAYPROCESS_H
