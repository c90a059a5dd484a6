#ifndef QUDPTRANSPORT_H
#define QUDPTRANSPORT_H

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>

class QTimerEvent;

// One UDP socket: bound to a unicast address and port, or bound to a
// multicast group's port on all IPv4 addresses and joined to the group.
// Every received datagram is handed over with its sender by DataReceived,
// read with one system call each and at most 64 in one turn of the event loop.
// A one-second watchdog reads datagrams whose readyRead() was lost and warns
// about a socket that has lost its binding.
class QUDPTransport : public QUdpSocket
{
    Q_OBJECT
public:
    explicit QUDPTransport(QObject* parent = nullptr);
    ~QUDPTransport() override;

    bool Connect(const QHostAddress& Addr, quint16 Port);
    bool DoReJoin(bool is_net_acc);
    bool Disconnect();
    bool Send2Host(const QByteArray& data, const QHostAddress& Addr, quint16 Port);

    static bool IsMultiCast(const QHostAddress& Addr);

signals:
    void DataReceived(const QByteArray& data, const QHostAddress& Addr, quint16 Port);
    void DataSent(const QByteArray& data, const QHostAddress& Addr, quint16 Port);

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void UDPDataReceived();

private:
    void SetQt5WD();

    int mQt5WDtimer = 0;
    QHostAddress mAddr;
    quint16 mPort = 0;
    bool mIsMulticast = false;
};

#endif // QUDPTRANSPORT_H
