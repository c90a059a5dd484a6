#include "Terminal/Server/transports/qudptransport.h"

#include <QDebug>
#include <QNetworkInterface>
#include <QPointer>
#include <QTimerEvent>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
const int kWatchdogIntervalMs = 1000;
// Larger than any UDP payload over IPv4 or IPv6 (without jumbograms).
const int kMaxDatagram = 65536;
// Datagrams read in one go before the event loop gets its turn again.
const int kMaxBatch = 64;

qint64 realtimeNowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}

QUDPTransport::QUDPTransport(QObject* parent)
    : QUdpSocket(parent)
{
    SetQt5WD();
    connect(this, SIGNAL(readyRead()), this, SLOT(UDPDataReceived()));
}

QUDPTransport::~QUDPTransport()
{
    if (mQt5WDtimer != 0) {
        killTimer(mQt5WDtimer);
        mQt5WDtimer = 0;
    }
}

void QUDPTransport::SetQt5WD()
{
    mQt5WDtimer = startTimer(kWatchdogIntervalMs, Qt::CoarseTimer);
}

bool QUDPTransport::IsMultiCast(const QHostAddress& Addr)
{
    if (Addr.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 first = Addr.toIPv4Address() >> 24;
        return first >= 224 && first <= 239;
    }
    if (Addr.protocol() == QAbstractSocket::IPv6Protocol)
        return Addr.toIPv6Address()[0] == 0xFF;
    return false;
}

bool QUDPTransport::Connect(const QHostAddress& Addr, quint16 Port)
{
    mAddr = Addr;
    mPort = Port;
    mIsMulticast = IsMultiCast(Addr);
    return DoReJoin(true);
}

bool QUDPTransport::DoReJoin(bool is_net_acc)
{
    if (!is_net_acc) {
        if (mIsMulticast) {
            qDebug().noquote() << QString("TRY JOIN MULTICAST [%3+%4] -> [%1:%2]")
                                      .arg(mAddr.toString()).arg(mPort).arg(0).arg(1);
            const bool left = leaveMulticastGroup(mAddr);
            disconnectFromHost();
            return left;
        }
        disconnectFromHost();
        return true;
    }

    bool result;
    if (mIsMulticast) {
        qDebug().noquote() << QString("TRY JOIN MULTICAST [%3+%4] -> [%1:%2]")
                                  .arg(mAddr.toString()).arg(mPort).arg(1).arg(1);
        if (!bind(QHostAddress::AnyIPv4, mPort, ShareAddress | ReuseAddressHint))
            qWarning().noquote() << QString("BIND IPv4 %1 [%2]").arg("FAIL", errorString());
        result = joinMulticastGroup(mAddr);
        if (!result)
            qWarning().noquote() << QString("JOIN MULTICAST IPv4 %1 [%2]").arg("FAIL", errorString());
    } else {
        result = bind(mAddr, mPort);
    }
    if (mPort == 0)
        mPort = localPort();
    if (mMaxQueueAgeMs > 0)
        EnableReceiveTimestamps();
    return result;
}

bool QUDPTransport::Disconnect()
{
    // A datagram socket is never "connected"; a bound or joined socket is
    // released the same way as DoReJoin(false) does it.
    if (state() == BoundState)
        return DoReJoin(false);
    if (state() == ConnectedState) {
        disconnectFromHost();
        return true;
    }
    return false;
}

bool QUDPTransport::Send2Host(const QByteArray& data, const QHostAddress& Addr, quint16 Port)
{
    setPeerAddress(Addr);
    setPeerPort(Port);
    if (writeDatagram(data, Addr, Port) < 0)
        return false;
    emit DataSent(data, Addr, Port);
    return true;
}

void QUDPTransport::SetMaxQueueAge(int Ms)
{
    mMaxQueueAgeMs = Ms > 0 ? Ms : 0;
    EnableReceiveTimestamps();
}

void QUDPTransport::EnableReceiveTimestamps()
{
    const qintptr fd = socketDescriptor();
    if (fd < 0)
        return;
    // The kernel stamps each datagram as it enters the receive queue
    // (CLOCK_REALTIME) and hands the stamp over with the datagram.
    const int on = mMaxQueueAgeMs > 0 ? 1 : 0;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        qWarning().noquote() << QString("UDP TIMESTAMPS [%1:%2] %3 [%4]")
                                    .arg(localAddress().toString()).arg(localPort())
                                    .arg("FAIL", QString::fromLocal8Bit(std::strerror(errno)));
}

// One recvmsg: the datagram, its sender and its receive time (0 when the
// kernel gave none). False when none is waiting or the read failed; the
// next read through the socket itself reports a failure.
bool QUDPTransport::ReadStamped(char* data, int size, qint64* length, QHostAddress* sender,
                                quint16* port, qint64* receivedNs)
{
    sockaddr_storage from{};
    iovec iov{data, size_t(size)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(int(socketDescriptor()), &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    *length = n;
    *receivedNs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS
            && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            *receivedNs = qint64(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
    // The sender as the socket's own read gives it.
    if (from.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&from);
        Q_IPV6ADDR bytes;
        std::memcpy(&bytes, &a6->sin6_addr, sizeof(bytes));
        *sender = QHostAddress(bytes);
        if (a6->sin6_scope_id != 0)
            sender->setScopeId(QNetworkInterface::interfaceNameFromIndex(int(a6->sin6_scope_id)));
        *port = ntohs(a6->sin6_port);
    } else if (from.ss_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&from);
        *sender = QHostAddress(quint32(ntohl(a4->sin_addr.s_addr)));
        *port = ntohs(a4->sin_port);
    } else {
        *sender = QHostAddress();
        *port = 0;
    }
    return true;
}

bool QUDPTransport::IsStale(qint64 receivedNs) const
{
    return mMaxQueueAgeMs > 0 && receivedNs > 0
           && realtimeNowNs() - receivedNs > qint64(mMaxQueueAgeMs) * 1000000;
}

// A turn of reads with the age bound. Its first read goes through the socket
// itself, since Qt announces the next readyRead() only after such a read; that
// read carries no receive time, so the first datagram is judged by the one
// read after it, which entered the queue later and so waited no longer: a
// stale successor makes it stale too, and a datagram is never dropped for
// the age of an older one. The other reads take the receive time along.
// Still one system call per datagram, and the read that finds none ends the turn.
void QUDPTransport::ReadAgeChecked(char* buffer, int size)
{
    QPointer<QUDPTransport> self(this);
    QHostAddress sender;
    quint16 port = 0;
    const qint64 n = readDatagram(buffer, size, &sender, &port);
    if (n < 0)
        return;
    QByteArray held(buffer, int(n));
    QHostAddress heldSender = sender;
    quint16 heldPort = port;
    bool holding = true;
    for (int taken = 1; taken <= kMaxBatch; ++taken) {
        qint64 length = 0;
        qint64 receivedNs = 0;
        const bool more = taken < kMaxBatch
                          && ReadStamped(buffer, size, &length, &sender, &port, &receivedNs);
        const bool stale = more && IsStale(receivedNs);
        // Copied before anything is emitted: a receiver may read another
        // socket into the same buffer.
        const QByteArray current = more && !stale ? QByteArray(buffer, int(length)) : QByteArray();
        if (holding) {
            holding = false;
            if (stale) {
                ++mStaleDropped;
            } else {
                emit DataReceived(held, heldSender, heldPort);
                if (!self || state() != BoundState)
                    return;
            }
        }
        if (!more)
            return;
        if (stale) {
            ++mStaleDropped;
            continue;
        }
        emit DataReceived(current, sender, port);
        if (!self || state() != BoundState)
            return;
    }
}

void QUDPTransport::ReportStaleDrops()
{
    if (mStaleDropped == mStaleReported)
        return;
    qWarning().noquote() << QString("UDP DROP STALE [%1:%2] %3 datagrams waited over %4 ms")
                                .arg(localAddress().toString()).arg(localPort())
                                .arg(mStaleDropped - mStaleReported).arg(mMaxQueueAgeMs);
    mStaleReported = mStaleDropped;
}

void QUDPTransport::UDPDataReceived()
{
    // One system call per datagram: each is read at once into a buffer that
    // holds any UDP payload, without asking first whether one is there and
    // how long it is; the read that finds none ends the batch. A batch takes
    // at most kMaxBatch datagrams: when they come faster than they are
    // handled, the event loop (timers, other sockets, posted events) still
    // gets its turns, and the rest is read on the next readyRead().
    static thread_local QByteArray buffer(kMaxDatagram, Qt::Uninitialized);
    if (mMaxQueueAgeMs > 0) {
        if (state() == BoundState)
            ReadAgeChecked(buffer.data(), buffer.size());
        return;
    }
    // A receiver may delete the transport from its slot.
    QPointer<QUDPTransport> self(this);
    for (int taken = 0; taken < kMaxBatch && self && state() == BoundState; ++taken) {
        QHostAddress sender;
        quint16 port = 0;
        const qint64 n = readDatagram(buffer.data(), buffer.size(), &sender, &port);
        if (n < 0)
            break;
        emit DataReceived(QByteArray(buffer.constData(), int(n)), sender, port);
    }
}

void QUDPTransport::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mQt5WDtimer) {
        QUdpSocket::timerEvent(event);
        return;
    }
    if (mPort == 0)
        return;
    if (state() == UnconnectedState) {
        qWarning() << "UDPWD" << "mport" << mPort << "maddr" << mAddr
                   << "laddr" << localAddress() << "lport" << localPort();
    }
    QPointer<QUDPTransport> self(this);
    UDPDataReceived();
    if (self)
        ReportStaleDrops();
}
