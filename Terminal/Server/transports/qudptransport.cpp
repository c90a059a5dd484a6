#include "Terminal/Server/transports/qudptransport.h"

#include <QDebug>
#include <QPointer>
#include <QTimerEvent>

namespace {
const int kWatchdogIntervalMs = 1000;
// Larger than any UDP payload over IPv4 or IPv6 (without jumbograms).
const int kMaxDatagram = 65536;
// Datagrams read in one go before the event loop gets its turn again.
const int kMaxBatch = 64;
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

void QUDPTransport::UDPDataReceived()
{
    // One system call per datagram: each is read at once into a buffer that
    // holds any UDP payload, without asking first whether one is there and
    // how long it is; the read that finds none ends the batch. A batch takes
    // at most kMaxBatch datagrams: when they come faster than they are
    // handled, the event loop (timers, other sockets, posted events) still
    // gets its turns, and the rest is read on the next readyRead().
    static thread_local QByteArray buffer(kMaxDatagram, Qt::Uninitialized);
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
    UDPDataReceived();
}
