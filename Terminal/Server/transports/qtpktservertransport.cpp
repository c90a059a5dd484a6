#include "Terminal/Server/transports/qtpktservertransport.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>
#include <QTcpSocket>

#include "Terminal/Server/transports/tpktframing.h"

QTPKTServerTransport::QTPKTServerTransport(QObject* parent)
    : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, &QTPKTServerTransport::TCPClientConnected);
}

QTPKTServerTransport::~QTPKTServerTransport()
{
    for (int i = 0; i < mClientConnections.size(); ++i) {
        RemoveClient(mClientConnections.at(i));
        mClientConnections[i] = nullptr;
    }
}

bool QTPKTServerTransport::Start(const QHostAddress& Addr, quint16 Port, bool Off_TPKT)
{
    mOff_TPKT = Off_TPKT;
    if (isListening())
        return false;
    return listen(Addr, Port);
}

bool QTPKTServerTransport::Stop()
{
    if (!isListening())
        return false;
    for (int i = 0; i < mClientConnections.size(); ++i) {
        QTPKTClientCollector* collector = mClientConnections.at(i);
        if (!collector)
            continue;
        // A client without pending data disconnects at once, which removes
        // its collector through TCPClientDisconnected.
        collector->TPKTClient->disconnectFromHost();
        if (i < mClientConnections.size() && mClientConnections.at(i) == collector) {
            RemoveClient(collector);
            mClientConnections[i] = nullptr;
        }
    }
    close();
    return true;
}

bool QTPKTServerTransport::Send2Client(QTcpSocket* client, const QByteArray& data)
{
    const int index = FindCollector(client);
    if (index < 0)
        return false;
    QByteArray out;
    if (!TPKTFraming::Outgoing(data, mOff_TPKT, out, "TPKT server"))
        return false;
    if (client->write(out) < 0)
        return false;
    mClientConnections.at(index)->PacketSender.append(out);
    return true;
}

bool QTPKTServerTransport::SendAll(const QByteArray& data)
{
    bool any = false;
    // Collect first: a send may not change the list, but keep the walk simple.
    QList<QTcpSocket*> clients;
    for (QTPKTClientCollector* collector : qAsConst(mClientConnections))
        if (collector)
            clients << collector->TPKTClient;
    for (QTcpSocket* client : qAsConst(clients)) {
        any = true;
        Send2Client(client, data);
    }
    return any;
}

QTcpSocket* QTPKTServerTransport::GetClient(int ID) const
{
    if (ID < 0 || ID >= mClientConnections.size() || !mClientConnections.at(ID))
        return nullptr;
    return mClientConnections.at(ID)->TPKTClient;
}

int QTPKTServerTransport::ClientCount() const
{
    int n = 0;
    for (QTPKTClientCollector* collector : mClientConnections)
        if (collector)
            ++n;
    return n;
}

QTcpSocket* QTPKTServerTransport::FindClientConnection(const QHostAddress& Addr, quint16 Port) const
{
    for (QTPKTClientCollector* collector : mClientConnections) {
        if (collector && collector->TPKTClient->peerAddress() == Addr
            && collector->TPKTClient->peerPort() == Port)
            return collector->TPKTClient;
    }
    return nullptr;
}

int QTPKTServerTransport::FindCollector(const QObject* client) const
{
    if (!client)
        return -1;
    for (int i = 0; i < mClientConnections.size(); ++i) {
        const QTPKTClientCollector* collector = mClientConnections.at(i);
        if (collector && static_cast<const QObject*>(collector->TPKTClient) == client)
            return i;
    }
    return -1;
}

void QTPKTServerTransport::RemoveClient(QTPKTClientCollector* collector)
{
    if (!collector)
        return;
    QTcpSocket* client = collector->TPKTClient;
    disconnect(client, nullptr, this, nullptr);
    client->deleteLater();
    delete collector;
}

void QTPKTServerTransport::TCPClientConnected()
{
    while (QTcpSocket* client = nextPendingConnection()) {
        // What the client sends beyond this waits in the system, and TCP
        // slows the client down until its frames have been handled.
        client->setReadBufferSize(TPKTFraming::kReadBufferSize);
        connect(client, &QAbstractSocket::disconnected, this, &QTPKTServerTransport::TCPClientDisconnected);
        // readyRead only posts a turn of framing: packets are handed over
        // from an event of the server, never from inside the socket's
        // readyRead, so a receiver may delete the client (which Qt's socket
        // code would still use after its signal).
        connect(client, &QIODevice::readyRead, this, &QTPKTServerTransport::TCPClientDataReceived);
        connect(client, &QIODevice::bytesWritten, this, &QTPKTServerTransport::TCPClientDataSent);
        connect(client, &QObject::destroyed, this, &QTPKTServerTransport::TCPClientDestroyed);

        auto* collector = new QTPKTClientCollector;
        collector->TPKTClient = client;
        const int free = mClientConnections.indexOf(nullptr);
        if (free >= 0)
            mClientConnections[free] = collector;
        else
            mClientConnections.append(collector);
        emit ClientConnected(client);
    }
}

void QTPKTServerTransport::TCPClientDisconnected()
{
    QObject* object = sender();
    const int index = FindCollector(object);
    if (index < 0)
        return;
    QTPKTClientCollector* collector = mClientConnections.at(index);
    if (collector->Gone)
        return;
    // Frames that arrived before the close are still handed over, in later
    // turns like all others; the owner learns of the close after them.
    QTcpSocket* client = collector->TPKTClient;
    if (!mOff_TPKT && client->bytesAvailable() > 0)
        collector->PacketRecever.append(client->readAll());
    if (!mOff_TPKT && collector->PacketRecever.size() - collector->ReadPos >= TPKTFraming::kHeaderSize) {
        collector->Gone = true;
        QueueDrain(collector);
        return;
    }
    FinishClient(object);
}

void QTPKTServerTransport::FinishClient(QObject* object)
{
    int index = FindCollector(object);
    if (index < 0)
        return;
    emit ClientDisconnected(mClientConnections.at(index)->TPKTClient);
    // The receiver may have changed the list (or deleted the socket).
    index = FindCollector(object);
    if (index < 0)
        return;
    RemoveClient(mClientConnections.at(index));
    mClientConnections[index] = nullptr;
}

void QTPKTServerTransport::TCPClientDestroyed(QObject* object)
{
    // A client deleted by someone else: forget it without touching the socket.
    const int index = FindCollector(object);
    if (index < 0)
        return;
    delete mClientConnections.at(index);
    mClientConnections[index] = nullptr;
}

void QTPKTServerTransport::TCPClientDataReceived()
{
    const int index = FindCollector(sender());
    if (index >= 0)
        QueueDrain(mClientConnections.at(index));
}

void QTPKTServerTransport::QueueDrain(QTPKTClientCollector* collector)
{
    // One turn waits at a time, whatever signals arrive meanwhile: the
    // posted turn takes whatever has come by then.
    if (collector->DrainQueued)
        return;
    collector->DrainQueued = true;
    // Behind the events already posted: the other clients' frames, timers and
    // sockets get their turn first. Dropped with the server; a client that
    // has gone meanwhile has no collector and is skipped.
    QPointer<QTcpSocket> client(collector->TPKTClient);
    QMetaObject::invokeMethod(
        this, [this, client]() {
            if (client)
                DrainClient(client.data());
        },
        Qt::QueuedConnection);
}

void QTPKTServerTransport::DrainClient(QObject* object)
{
    int index = FindCollector(object);
    if (index < 0)
        return;
    QTPKTClientCollector* collector = mClientConnections.at(index);
    QTcpSocket* client = collector->TPKTClient;
    // This is the posted turn: from now on a new one may be posted.
    collector->DrainQueued = false;
    if (mOff_TPKT) {
        collector->PacketRecever.append(client->readAll());
        QByteArray payload;
        payload.swap(collector->PacketRecever);
        if (!payload.isEmpty())
            emit DataReceived(client, payload);
        return;
    }
    // A receiver may close or delete the client, or delete the server.
    QPointer<QTPKTServerTransport> self(this);
    int taken = 0;
    while (taken < TPKTFraming::kMaxFramesPerTurn) {
        if (!collector->Gone && client->bytesToWrite() > TPKTFraming::kMaxUnsentToPeer) {
            // The client does not read its replies: its further frames wait
            // until it does (TCPClientDataSent goes on then).
            collector->WaitingForWrites = true;
            return;
        }
        QByteArray payload;
        switch (TPKTFraming::NextFrame(*client, collector->PacketRecever, collector->ReadPos, payload)) {
        case TPKTFraming::ECut::ctNeedMore:
            // A closed client's bytes were all taken at its close.
            if (collector->Gone)
                FinishClient(object);
            return;
        case TPKTFraming::ECut::ctBadLength: {
            const QByteArray header = collector->PacketRecever.mid(collector->ReadPos, TPKTFraming::kHeaderSize);
            qWarning().noquote() << QString("TPKT server: invalid frame length %1 from %2:%3, connection dropped")
                                        .arg(TPKTFraming::FrameLength(header))
                                        .arg(client->peerAddress().toString())
                                        .arg(client->peerPort());
            collector->PacketRecever.clear();
            collector->ReadPos = 0;
            if (collector->Gone) {
                FinishClient(object);
                return;
            }
            // Reported to the owner as ClientDisconnected; the collector goes.
            client->abort();
            return;
        }
        case TPKTFraming::ECut::ctFrame:
            emit DataReceived(client, payload);
            if (!self)
                return;
            index = FindCollector(object);
            if (index < 0)
                return;
            collector = mClientConnections.at(index);
            ++taken;
            break;
        }
    }
    // This turn's share is used up: the rest on a later one. The socket
    // raises no readyRead for bytes it holds already, and reads no more from
    // the system while its buffer is full, so the turns go on by themselves
    // until everything it holds is framed.
    QueueDrain(collector);
}

void QTPKTServerTransport::TCPClientDataSent(qint64 written)
{
    QObject* object = sender();
    const int index = FindCollector(object);
    if (index < 0)
        return;
    QTPKTClientCollector* collector = mClientConnections.at(index);
    QTcpSocket* client = collector->TPKTClient;
    if (collector->WaitingForWrites && client->bytesToWrite() <= TPKTFraming::kMaxUnsentToPeer) {
        collector->WaitingForWrites = false;
        QueueDrain(collector);
    }
    const QList<QByteArray> done =
        TPKTFraming::ConfirmSent(collector->PacketSender, collector->SenderMarker, written, mOff_TPKT);
    QPointer<QTPKTServerTransport> self(this);
    for (const QByteArray& payload : done) {
        emit DataSent(client, payload);
        if (!self || FindCollector(object) < 0)
            return;
    }
}
