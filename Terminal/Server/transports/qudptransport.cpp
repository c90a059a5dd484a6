#include "Terminal/Server/transports/qudptransport.h"

#include <QDebug>
#include <QNetworkInterface>
#include <QPointer>
#include <QTimerEvent>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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

// Room for the receive time and the larger of the two packet infos.
const size_t kControlSpace = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in6_pktinfo));

int boundFamily(qintptr fd)
{
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (fd < 0 || ::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return 0;
    return local.ss_family;
}

QHostAddress fromIn6(const in6_addr& a, unsigned int ifindex)
{
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        quint32 v4 = 0;
        std::memcpy(&v4, &a.s6_addr[12], sizeof(v4));
        return QHostAddress(quint32(ntohl(v4)));
    }
    // A multicast destination is no address to answer from.
    if (IN6_IS_ADDR_MULTICAST(&a))
        return QHostAddress();
    Q_IPV6ADDR bytes;
    std::memcpy(&bytes, &a, sizeof(bytes));
    QHostAddress address(bytes);
    if (IN6_IS_ADDR_LINKLOCAL(&a) && ifindex != 0)
        address.setScopeId(QNetworkInterface::interfaceNameFromIndex(int(ifindex)));
    return address;
}

// The local address named by a received packet info; null when none came.
// For IPv4 the kernel's "specific destination": the destination itself for
// a unicast datagram, the receiving interface's address for a broadcast.
QHostAddress destinationOf(const cmsghdr* c)
{
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        return QHostAddress(quint32(ntohl(info.ipi_spec_dst.s_addr)));
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO
        && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        return fromIn6(info.ipi6_addr, info.ipi6_ifindex);
    }
    return QHostAddress();
}

// An address as the socket's family takes it: IPv4 stays IPv4 on an IPv4
// socket; on an IPv6 socket it becomes IPv4-mapped. False when it does not fit.
bool toSockaddr(const QHostAddress& address, quint16 port, int family, sockaddr_storage* out, socklen_t* len)
{
    std::memset(out, 0, sizeof(*out));
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (family == AF_INET) {
        if (!isV4)
            return false;
        auto* a = reinterpret_cast<sockaddr_in*>(out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(v4);
        *len = sizeof(sockaddr_in);
        return true;
    }
    if (family != AF_INET6)
        return false;
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (isV4) {
        a->sin6_addr.s6_addr[10] = 0xff;
        a->sin6_addr.s6_addr[11] = 0xff;
        const quint32 n = htonl(v4);
        std::memcpy(&a->sin6_addr.s6_addr[12], &n, sizeof(n));
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, &bytes, sizeof(bytes));
        if (!address.scopeId().isEmpty())
            a->sin6_scope_id = uint32_t(QNetworkInterface::interfaceIndexFromName(address.scopeId()));
    } else {
        return false;
    }
    *len = sizeof(sockaddr_in6);
    return true;
}

// The sender of a received datagram as the socket's own read gives it (an
// IPv4 sender on an IPv6 socket stays IPv4-mapped).
void senderOf(const sockaddr_storage& from, QHostAddress* sender, quint16* port)
{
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
    mFamily = boundFamily(socketDescriptor());
    if (mMaxQueueAgeMs > 0)
        EnableReceiveTimestamps();
    if (mReportDestination)
        EnablePacketInfo();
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

bool QUDPTransport::IsAnyAddress(const QHostAddress& Addr)
{
    switch (Addr.protocol()) {
    case QAbstractSocket::IPv4Protocol:
        return Addr.toIPv4Address() == 0;
    case QAbstractSocket::IPv6Protocol:
    case QAbstractSocket::AnyIPProtocol: {
        const Q_IPV6ADDR bytes = Addr.toIPv6Address();
        return std::all_of(bytes.c, bytes.c + 16, [](quint8 b) { return b == 0; });
    }
    default:
        return false;
    }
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

bool QUDPTransport::Send2Host(const QByteArray& data, const QHostAddress& Addr, quint16 Port,
                              const QHostAddress& From)
{
    // A socket bound to one address sends from it whatever is asked.
    if (From.isNull() || IsAnyAddress(From) || state() != BoundState || !IsAnyAddress(localAddress()))
        return Send2Host(data, Addr, Port);
    if (!SendFrom(data, Addr, Port, From))
        return false;
    setPeerAddress(Addr);
    setPeerPort(Port);
    emit DataSent(data, Addr, Port);
    return true;
}

// One sendmsg carrying the source address as packet info (IPv4: the
// "specific destination" ipi_spec_dst, which Linux takes as the source;
// IPv6 and IPv4 on an IPv6 socket: ipi6_addr). Falls back to the route's
// choice when the two addresses do not fit the socket or the send from the
// source fails (it is no longer an address of this host).
bool QUDPTransport::SendFrom(const QByteArray& data, const QHostAddress& Addr, quint16 Port, const QHostAddress& From)
{
    sockaddr_storage to{};
    sockaddr_storage from{};
    socklen_t toLen = 0;
    socklen_t fromLen = 0;
    if (!toSockaddr(Addr, Port, mFamily, &to, &toLen) || !toSockaddr(From, 0, mFamily, &from, &fromLen))
        return writeDatagram(data, Addr, Port) >= 0;

    iovec iov{const_cast<char*>(data.constData()), size_t(data.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = toLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (mFamily == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(info));
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        msg.msg_controllen = CMSG_SPACE(sizeof(info));
    } else {
        const auto* f6 = reinterpret_cast<const sockaddr_in6*>(&from);
        in6_pktinfo info{};
        info.ipi6_addr = f6->sin6_addr;
        // A link-local source is only an address together with its interface.
        info.ipi6_ifindex = f6->sin6_scope_id;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(info));
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        msg.msg_controllen = CMSG_SPACE(sizeof(info));
    }
    ssize_t n;
    do {
        n = ::sendmsg(int(socketDescriptor()), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return true;
    if (errno == EMSGSIZE)
        return false;
    // Linux refuses a source that is not (or no longer) an address of this
    // host with EINVAL, or ENETUNREACH when the route is tied to the source.
    qWarning().noquote() << QString("UDP SEND FROM %1 [%2] %3 [%4]")
                                .arg(From.toString()).arg(localPort())
                                .arg("FAIL", QString::fromLocal8Bit(std::strerror(errno)));
    return writeDatagram(data, Addr, Port) >= 0;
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

void QUDPTransport::SetReportDestination(bool on)
{
    mReportDestination = on;
    mDatagramDestination.clear();
    EnablePacketInfo();
}

void QUDPTransport::EnablePacketInfo()
{
    const qintptr fd = socketDescriptor();
    if (fd < 0 || mFamily == 0)
        return;
    // An IPv6 socket reports IPv4 datagrams (dual stack) as IPv4-mapped
    // IPV6_PKTINFO too.
    const int on = mReportDestination ? 1 : 0;
    const int rc = mFamily == AF_INET6 ? ::setsockopt(int(fd), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))
                                       : ::setsockopt(int(fd), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    if (rc != 0)
        qWarning().noquote() << QString("UDP PKTINFO [%1:%2] %3 [%4]")
                                    .arg(localAddress().toString()).arg(localPort())
                                    .arg("FAIL", QString::fromLocal8Bit(std::strerror(errno)));
}

// The destination of the next datagram, read without taking it; the read
// through the socket itself that follows takes that very datagram (this
// thread is the socket's only reader). Null when none is waiting.
QHostAddress QUDPTransport::PeekDestination()
{
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[kControlSpace];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(int(socketDescriptor()), &msg, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return QHostAddress();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        const QHostAddress destination = destinationOf(c);
        if (!destination.isNull())
            return destination;
    }
    return QHostAddress();
}

// One recvmsg: the datagram, its sender, its receive time (0 when the
// kernel gave none) and its local destination (null when not reported).
// False when none is waiting or the read failed; the next read through the
// socket itself reports a failure.
bool QUDPTransport::ReadStamped(char* data, int size, qint64* length, QHostAddress* sender,
                                quint16* port, qint64* receivedNs, QHostAddress* destination)
{
    sockaddr_storage from{};
    iovec iov{data, size_t(size)};
    alignas(cmsghdr) char control[kControlSpace];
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
    destination->clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS
            && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            *receivedNs = qint64(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        } else if (destination->isNull()) {
            *destination = destinationOf(c);
        }
    }
    senderOf(from, sender, port);
    return true;
}

qint64 QUDPTransport::ReadNext(char* data, int size, QHostAddress* sender, quint16* port)
{
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n;
    do {
        n = ::recvfrom(int(socketDescriptor()), data, size_t(size), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    senderOf(from, sender, port);
    return n;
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
    QHostAddress destination = mReportDestination ? PeekDestination() : QHostAddress();
    const qint64 n = readDatagram(buffer, size, &sender, &port);
    if (n < 0)
        return;
    QByteArray held(buffer, int(n));
    QHostAddress heldSender = sender;
    quint16 heldPort = port;
    const QHostAddress heldDestination = destination;
    bool holding = true;
    for (int taken = 1; taken <= kMaxBatch; ++taken) {
        qint64 length = 0;
        qint64 receivedNs = 0;
        const bool more = taken < kMaxBatch
                          && ReadStamped(buffer, size, &length, &sender, &port, &receivedNs, &destination);
        const bool stale = more && IsStale(receivedNs);
        // Copied before anything is emitted: a receiver may read another
        // socket into the same buffer.
        const QByteArray current = more && !stale ? QByteArray(buffer, int(length)) : QByteArray();
        if (holding) {
            holding = false;
            if (stale) {
                ++mStaleDropped;
            } else {
                mDatagramDestination = heldDestination;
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
        mDatagramDestination = destination;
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

// Qt's readyRead() (and the watchdog) only ask for a turn of reads: the
// datagrams are handed over from an event of the transport's own, so that a
// receiver may delete the transport from its slot (Qt goes on using the
// socket after its readyRead() returns). Qt announces no further readyRead()
// until the socket is read, so at most one turn is waiting at a time.
void QUDPTransport::UDPDataReceived()
{
    if (mReadQueued)
        return;
    mReadQueued = true;
    QMetaObject::invokeMethod(this, &QUDPTransport::ReadBatch, Qt::QueuedConnection);
}

void QUDPTransport::ReadBatch()
{
    // One system call per datagram: each is read at once into a buffer that
    // holds any UDP payload, without asking first whether one is there and
    // how long it is; the read that finds none ends the batch. A batch takes
    // at most kMaxBatch datagrams: when they come faster than they are
    // handled, the event loop (timers, other sockets, posted events) still
    // gets its turns, and the rest is read on the next readyRead().
    mReadQueued = false;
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
        const QHostAddress destination = mReportDestination ? PeekDestination() : QHostAddress();
        const qint64 n = readDatagram(buffer.data(), buffer.size(), &sender, &port);
        if (n < 0)
            break;
        mDatagramDestination = destination;
        emit DataReceived(QByteArray(buffer.constData(), int(n)), sender, port);
    }
}

void QUDPTransport::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mQt5WDtimer) {
        QUdpSocket::timerEvent(event);
        return;
    }
    WatchdogTick();
}

void QUDPTransport::StopOwnWatchdog()
{
    if (mQt5WDtimer == 0)
        return;
    killTimer(mQt5WDtimer);
    mQt5WDtimer = 0;
}

void QUDPTransport::WatchdogTick()
{
    if (mPort == 0)
        return;
    if (state() == UnconnectedState) {
        qWarning() << "UDPWD" << "mport" << mPort << "maddr" << mAddr
                   << "laddr" << localAddress() << "lport" << localPort();
    }
    WatchdogRead();
    ReportStaleDrops();
}

void QUDPTransport::WatchdogRead()
{
    UDPDataReceived();
}
