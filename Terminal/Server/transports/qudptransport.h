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
// A one-second watchdog reads datagrams whose readyRead() was lost (through
// WatchdogRead, which a subclass that reads in its own way overrides) and
// warns about a socket that has lost its binding.
//
// With a queue age bound (SetMaxQueueAge), a datagram that waited in the
// socket's receive queue longer than the bound is dropped at read, unparsed
// and unannounced, by the kernel's receive timestamp: under overload the
// reader spends its time on requests whose senders still wait for them and
// not on copies their senders have already retransmitted. The drops are
// counted and written once per watchdog interval.
//
// With destination reporting (SetReportDestination), each datagram's local
// destination address is read with it (IP_PKTINFO / IPV6_PKTINFO) and can be
// read back by DataReceived's receivers through DatagramDestination(). On a
// socket bound to every address, Send2Host with a source address sends from
// that address (the packet info of sendmsg), so that an answer leaves from
// the address its request came to and not from whichever one the route back
// picks.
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
    // The same from the local address From, when the socket is bound to
    // every address and From is not null; otherwise as Send2Host above. When
    // From is no longer an address of this host, the datagram leaves from
    // the address the route picks.
    bool Send2Host(const QByteArray& data, const QHostAddress& Addr, quint16 Port, const QHostAddress& From);

    static bool IsMultiCast(const QHostAddress& Addr);
    // 0.0.0.0, :: or the dual-stack any-address.
    static bool IsAnyAddress(const QHostAddress& Addr);

    // Reads the local destination address of every datagram from now on
    // (kept across rebinds). Costs one more system call for the first
    // datagram of each batch of reads.
    void SetReportDestination(bool on);
    bool ReportsDestination() const { return mReportDestination; }
    // Inside DataReceived: the local address the datagram was sent to (an
    // IPv4-mapped one as IPv4; for a broadcast, the address of the interface
    // it arrived on); null when not reported or unknown (an IPv6 multicast).
    QHostAddress DatagramDestination() const { return mDatagramDestination; }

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
    // The watchdog's read, once a second: a turn of reads posted as for
    // readyRead(). A subclass that reads in its own way asks for a read of
    // its own path there; it hands nothing over from here (the watchdog goes
    // on using the socket afterwards, and a receiver may delete it).
    virtual void WatchdogRead();
    // One period of the watchdog: the warning about a lost binding, the
    // read and the report of stale drops, as the socket's own timer runs it.
    void WatchdogTick();
    // For a subclass whose sockets are swept by a watchdog they share: the
    // socket's own timer stops, and that watchdog calls WatchdogTick.
    void StopOwnWatchdog();
    // One datagram read at once, without waiting, straight into data: its
    // length, with its sender as the socket's own read gives it; -1 when none
    // waits or the read failed. Qt's read notification is not touched.
    qint64 ReadNext(char* data, int size, QHostAddress* sender, quint16* port);

private slots:
    void UDPDataReceived();
    void ReadBatch();

private:
    void SetQt5WD();
    void EnableReceiveTimestamps();
    void EnablePacketInfo();
    bool ReadStamped(char* data, int size, qint64* length, QHostAddress* sender, quint16* port,
                     qint64* receivedNs, QHostAddress* destination);
    QHostAddress PeekDestination();
    bool SendFrom(const QByteArray& data, const QHostAddress& Addr, quint16 Port, const QHostAddress& From);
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
    int mFamily = 0;   // address family of the bound socket (AF_INET / AF_INET6), 0 before a bind
    bool mReportDestination = false;
    bool mReadQueued = false;   // a turn of reads is posted and not yet run
    QHostAddress mDatagramDestination;
};

#endif // QUDPTRANSPORT_H
