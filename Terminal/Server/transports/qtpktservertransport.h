#ifndef QTPKTSERVERTRANSPORT_H
#define QTPKTSERVERTRANSPORT_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>

class QTcpSocket;

// Buffers of one client accepted by QTPKTServerTransport; owned by the server.
struct QTPKTClientCollector
{
    QByteArray PacketRecever;       // received bytes not yet delivered
    int ReadPos = 0;                // where the next frame starts in PacketRecever
    bool DrainQueued = false;       // a turn of framing is posted; cleared by that turn only
    bool Gone = false;              // disconnected; reported once its frames are out
    bool WaitingForWrites = false;  // frames held back until the client reads its replies
    QByteArray PacketSender;        // frames written, not yet confirmed as sent
    QTcpSocket* TPKTClient = nullptr;
    quint64 SenderMarker = 0;       // bytes of the first frame already written
};

// TCP server whose clients exchange packets inside TPKT (RFC 1006) frames, or
// unframed in raw mode. Client positions are stable: the entry of a client
// that has gone is emptied and taken by the next client.
class QTPKTServerTransport : public QTcpServer
{
    Q_OBJECT
public:
    explicit QTPKTServerTransport(QObject* parent = nullptr);
    ~QTPKTServerTransport() override;

    bool Start(const QHostAddress& Addr, quint16 Port, bool Off_TPKT = false);
    bool Stop();
    bool Send2Client(QTcpSocket* client, const QByteArray& data);
    bool SendAll(const QByteArray& data);
    QTcpSocket* GetClient(int ID) const;
    int ClientCount() const;
    QTcpSocket* FindClientConnection(const QHostAddress& Addr, quint16 Port) const;

signals:
    void ClientConnected(QTcpSocket* client);
    void ClientDisconnected(QTcpSocket* client);
    void DataReceived(QTcpSocket* client, const QByteArray& data);
    void DataSent(QTcpSocket* client, const QByteArray& data);

private slots:
    void TCPClientConnected();
    void TCPClientDisconnected();
    void TCPClientDataReceived();
    void TCPClientDataSent(qint64 written);
    void TCPClientDestroyed(QObject* object);

private:
    int FindCollector(const QObject* client) const;
    void RemoveClient(QTPKTClientCollector* collector);
    // The posted turn of a client: hands over up to
    // TPKTFraming::kMaxFramesPerTurn frames and posts a later turn for the rest.
    void DrainClient(QObject* object);
    // Posts a turn of the client unless one is waiting already.
    void QueueDrain(QTPKTClientCollector* collector);
    // ClientDisconnected, then the collector goes.
    void FinishClient(QObject* object);

    bool mOff_TPKT = false;
    QList<QTPKTClientCollector*> mClientConnections;
};

#endif // QTPKTSERVERTRANSPORT_H
