// Test-side SBCP1 peers of the signalling server's database client: a fake
// database controller, and a recording proxy in front of the real one.
#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "Sbc/protocols/sbc-p1-Def/sbcp1protocol.h"
#include "Terminal/Server/transports/qtpktservertransport.h"
#include "tests/fixtures/freeport.h"

namespace SrvDbTest {

struct Login
{
    int id = -1;
    int timeout = -1;
};

inline bool readLogin(const QByteArray& payload, Login* login)
{
    QString name;
    return SBCP1Protocol::unpackPacketName(payload, name) && name == QLatin1String("DB_LOGIN_PKT")
        && SBCP1Protocol::unpackLoginPKT(payload, login->id, login->timeout);
}

inline QString packetName(const QByteArray& payload)
{
    QString name;
    SBCP1Protocol::unpackPacketName(payload, name);
    return name;
}

// A port on the loopback interface that nothing listens on (just freed).
inline quint16 freePort()
{
    return SbcTest::freeTcpPort();
}

// Plays the database controller: records the logins it receives, echoes
// each, and answers with `answer` (when set) before the echo of the first
// login of each connection.
class FakeController : public QObject
{
    Q_OBJECT
public:
    QTPKTServerTransport server;
    QList<Login> logins;
    QList<QPointer<QTcpSocket>> clients;
    QByteArray answer;

    FakeController()
    {
        connect(&server, &QTPKTServerTransport::ClientConnected, this, [this](QTcpSocket* c) {
            clients << QPointer<QTcpSocket>(c);
            mAnswered = false;
        });
        connect(&server, &QTPKTServerTransport::DataReceived, this, [this](QTcpSocket* c, const QByteArray& data) {
            Login login;
            if (!readLogin(data, &login))
                return;
            logins << login;
            if (!mAnswered && !answer.isEmpty())
                server.Send2Client(c, answer);
            mAnswered = true;
            QByteArray echo;
            SBCP1Protocol::packLoginPKT(echo, login.id, login.timeout);
            server.Send2Client(c, echo);
        });
    }

    bool listen(quint16 port = 0) { return server.Start(QHostAddress::LocalHost, port, false); }
    quint16 port() const { return server.serverPort(); }
    bool waitLogins(int n) { return QTest::qWaitFor([&] { return logins.size() >= n; }, 10000); }
    bool waitClients(int n) { return QTest::qWaitFor([&] { return clients.size() >= n; }, 10000); }
    bool send(const QByteArray& payload)
    {
        return !clients.isEmpty() && clients.last() && server.Send2Client(clients.last(), payload);
    }

private:
    bool mAnswered = false;
};

} // namespace SrvDbTest

namespace SrvDbTest {

// Payloads of the complete TPKT frames at the head of `buffer`, removed from it.
inline QList<QByteArray> takeFrames(QByteArray& buffer)
{
    QList<QByteArray> out;
    while (buffer.size() >= 4) {
        const int length = (quint8(buffer.at(2)) << 8) | quint8(buffer.at(3));
        if (length < 4 || buffer.size() < length)
            break;
        out << buffer.mid(4, length - 4);
        buffer.remove(0, length);
    }
    return out;
}

// Sits between the database client and the real database controller,
// passing bytes on unchanged and recording the frames of both directions.
class RecordingProxy : public QObject
{
    Q_OBJECT
public:
    QList<QByteArray> toController;
    QList<QByteArray> fromController;
    int connections = 0;

    explicit RecordingProxy(quint16 controllerPort) : mControllerPort(controllerPort)
    {
        connect(&mServer, &QTcpServer::newConnection, this, &RecordingProxy::accept);
    }

    bool listen() { return mServer.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return mServer.serverPort(); }

    QList<Login> logins() const
    {
        QList<Login> out;
        for (const QByteArray& p : toController) {
            Login l;
            if (readLogin(p, &l))
                out << l;
        }
        return out;
    }

private:
    void accept()
    {
        while (QTcpSocket* accepted = mServer.nextPendingConnection()) {
            ++connections;
            accepted->setParent(this);
            QPointer<QTcpSocket> client(accepted);
            QPointer<QTcpSocket> upstream(new QTcpSocket(this));
            auto up = std::make_shared<QByteArray>();
            auto down = std::make_shared<QByteArray>();
            connect(client, &QIODevice::readyRead, this, [this, client, upstream, up] {
                if (!client || !upstream)
                    return;
                const QByteArray data = client->readAll();
                up->append(data);
                toController << takeFrames(*up);
                upstream->write(data);
            });
            connect(upstream, &QIODevice::readyRead, this, [this, client, upstream, down] {
                if (!client || !upstream)
                    return;
                const QByteArray data = upstream->readAll();
                down->append(data);
                fromController << takeFrames(*down);
                client->write(data);
            });
            auto closeBoth = [client, upstream] {
                for (const QPointer<QTcpSocket>& s : {client, upstream}) {
                    if (s) {
                        s->abort();
                        s->deleteLater();
                    }
                }
            };
            connect(client, &QTcpSocket::disconnected, this, closeBoth);
            connect(upstream, &QTcpSocket::disconnected, this, closeBoth);
            connect(upstream, &QAbstractSocket::errorOccurred, this, closeBoth);
            upstream->connectToHost(QHostAddress::LocalHost, mControllerPort);
        }
    }

    QTcpServer mServer;
    quint16 mControllerPort;
};

} // namespace SrvDbTest
