#ifndef QTPKTCLIENTTRANSPORT_H
#define QTPKTCLIENTTRANSPORT_H

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

// TCP client that sends and receives packets inside TPKT (RFC 1006) frames,
// or unframed in raw mode. It never reconnects by itself: the owner decides.
class QTPKTClientTransport : public QTcpSocket
{
    Q_OBJECT
public:
    explicit QTPKTClientTransport(QObject* parent = nullptr);
    ~QTPKTClientTransport() override;

    bool Connect(const QHostAddress& Addr, quint16 Port, bool Off_TPKT = false);
    bool ReConnect(bool forced);
    bool Disconnect(bool forced);
    bool Send2Server(const QByteArray& data);
    bool IsConnected() const { return mConnected; }
    void SetLocalConnectionDsc(const QHostAddress& Addr, quint16 Port);

signals:
    void ServerConnected();
    void ServerDisconnected(bool ping_timeout);
    void ServerDataReceived(const QByteArray& data);
    void ServerDataSent(const QByteArray& data);

private slots:
    void TCPServerConnected();
    void TCPServerDisconnected();
    void TCPServerDataReceived();
    void TCPServerDataSent(qint64 written);
    void TCPServerError(QAbstractSocket::SocketError error);

private:
    void ClearBuffers();
    void StartAttempt();
    void RetryAfterSelfConnection();
    // The posted turn: hands over up to TPKTFraming::kMaxFramesPerTurn frames
    // and posts a later turn for the rest.
    void DrainFrames();
    // Posts a turn unless one is waiting already.
    void QueueDrain();

    bool mOff_TPKT = false;
    QByteArray PacketRecever;
    int ReadPos = 0;              // where the next frame starts in PacketRecever
    bool mDrainQueued = false;    // a turn of framing is posted; cleared by that turn only
    QByteArray PacketSender;
    quint64 SenderMarker = 0;
    QHostAddress mAddr;
    quint16 mPort = 0;
    bool mConnected = false;
};

#endif // QTPKTCLIENTTRANSPORT_H
