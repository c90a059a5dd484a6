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
//
// With a queue age bound (SetMaxQueueAge), a datagram that waited in the
// socket's receive queue longer than the bound is dropped at read, unparsed
// and unannounced, by the kernel's receive timestamp: under overload the
// reader spends its time on requests whose senders still wait for them and
// not on copies their senders have already retransmitted. The drops are
// counted and written once per watchdog interval.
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

    // Datagrams older than Ms milliseconds when read are dropped; 0 (the
    // default) delivers every datagram whatever its age.
    void SetMaxQueueAge(int Ms);
    int MaxQueueAge() const { return mMaxQueueAgeMs; }
    // Datagrams dropped for their age since the transport was made.
    quint64 StaleDropped() const { return mStaleDropped; }

signals:
    void DataReceived(const QByteArray& data, const QHostAddress& Addr, quint16 Port);
    void DataSent(const QByteArray& data, const QHostAddress& Addr, quint16 Port);

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void UDPDataReceived();

private:
    void SetQt5WD();
    void EnableReceiveTimestamps();
    bool ReadStamped(char* data, int size, qint64* length, QHostAddress* sender, quint16* port,
                     qint64* receivedNs);
    bool IsStale(qint64 receivedNs) const;
    void ReadAgeChecked(char* buffer, int size);
    void ReportStaleDrops();

    int mQt5WDtimer = 0;
    QHostAddress mAddr;
    quint16 mPort = 0;
    bool mIsMulticast = false;
    int mMaxQueueAgeMs = 0;
    quint64 mStaleDropped = 0;
    quint64 mStaleReported = 0;
};

#endif // QUDPTRANSPORT_H
