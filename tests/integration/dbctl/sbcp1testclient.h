// An SBCP1 client for the tests: a TPKT connection that keeps every frame it
// receives, with helpers to wait for frames and for the connection's end.
#ifndef SBCP1TESTCLIENT_H
#define SBCP1TESTCLIENT_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSignalSpy>
#include <QString>
#include <QTcpServer>
#include <QTest>

#include "Sbc/protocols/sbc-p1-Def/sbcp1protocol.h"
#include "Terminal/Server/transports/qtpktclienttransport.h"
#include "tests/fixtures/freeport.h"

namespace DbctlTest {

// A TCP port that was free a moment ago on `addr`.
inline quint16 freePort(const QHostAddress& addr = QHostAddress(QHostAddress::LocalHost))
{
    return SbcTest::freeTcpPort(addr);
}

// What a received frame says, as one comparable text: "login <id> <timeout>",
// "conn <level> <address> <segment>" followed by " db <host> <file> <user>
// <password>" or " nodb", or "other <packet name>".
inline QString describe(const QByteArray& frame)
{
    QString name;
    if (!SBCP1Protocol::unpackPacketName(frame, name))
        return QStringLiteral("unreadable");
    if (name == QLatin1String("DB_LOGIN_PKT")) {
        int id = 0;
        int to = 0;
        if (!SBCP1Protocol::unpackLoginPKT(frame, id, to))
            return QStringLiteral("bad login");
        return QString("login %1 %2").arg(id).arg(to);
    }
    if (name == QLatin1String("DB_CONN_PKT")) {
        int lvl = 0;
        QString addr, seg, host, file, user, pw;
        bool empty = true;
        if (!SBCP1Protocol::unpackDBConnection(frame, lvl, addr, seg, host, file, user, pw, empty))
            return QStringLiteral("bad conn");
        QString text = QString("conn %1 %2 %3").arg(lvl).arg(addr, seg);
        return empty ? text + " nodb" : text + QString(" db %1 %2 %3 %4").arg(host, file, user, pw);
    }
    return QStringLiteral("other ") + name;
}

class Sbcp1Client
{
public:
    Sbcp1Client()
        : mConnected(&mSocket, &QTPKTClientTransport::ServerConnected)
        , mDisconnected(&mSocket, &QTPKTClientTransport::ServerDisconnected)
    {
        QObject::connect(&mSocket, &QTPKTClientTransport::ServerDataReceived,
                         [this](const QByteArray& frame) { mFrames << describe(frame); });
    }

    bool connectTo(quint16 port)
    {
        // Connect() answers true only when already connected.
        const int before = mConnected.count();
        if (mSocket.Connect(QHostAddress(QHostAddress::LocalHost), port))
            return true;
        return mConnected.count() > before || mConnected.wait(10000);
    }

    bool send(const QByteArray& payload)
    {
        if (!mSocket.Send2Server(payload))
            return false;
        mSocket.flush();
        return true;
    }

    bool sendLogin(int id, int timeout)
    {
        QByteArray pkt;
        SBCP1Protocol::packLoginPKT(pkt, id, timeout);
        return send(pkt);
    }

    // Waits until `n` frames have been received in all, and hands them over.
    QStringList waitFrames(int n, int timeoutMs = 10000)
    {
        (void)QTest::qWaitFor([&] { return mFrames.size() >= n; }, timeoutMs);
        QStringList got = mFrames;
        mFrames.clear();
        return got;
    }

    // Frames received so far, taken.
    QStringList takeFrames()
    {
        QStringList got = mFrames;
        mFrames.clear();
        return got;
    }

    bool waitClosed(int timeoutMs = 10000)
    {
        return mDisconnected.count() > 0 || mDisconnected.wait(timeoutMs);
    }

    int pendingFrames() const { return mFrames.size(); }
    bool isClosed() const { return mDisconnected.count() > 0; }
    void close() { mSocket.Disconnect(true); }

private:
    QTPKTClientTransport mSocket;
    QSignalSpy mConnected;
    QSignalSpy mDisconnected;
    QStringList mFrames;
};

} // namespace DbctlTest

#endif // SBCP1TESTCLIENT_H
