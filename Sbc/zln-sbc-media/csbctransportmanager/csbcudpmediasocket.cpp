#include "Sbc/zln-sbc-media/csbctransportmanager/csbcudpmediasocket.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QPointer>
#include <QTimerEvent>

namespace {
// Larger than any UDP payload over IPv4 or IPv6 (without jumbograms).
const int kMaxDatagram = 65536;
} // namespace

CSBCUDPMediaSocket::CSBCUDPMediaSocket(QObject* parent) : QUDPTransport(parent)
{
    // Take the reading over from the base class; should it ever read in
    // another way, it keeps reading and this class changes nothing.
    if (!disconnect(this, SIGNAL(readyRead()), this, SLOT(UDPDataReceived())))
        return;
    m_ownReads = true;
    connect(this, &QUdpSocket::readyRead, this, &CSBCUDPMediaSocket::requestRead);
    // The base class's one timer is its watchdog, which reads through a
    // posted read of its own; this class answers it with its own instead.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        const QList<QAbstractEventDispatcher::TimerInfo> timers = dispatcher->registeredTimers(this);
        if (timers.size() == 1)
            m_watchdogTimer = timers.first().timerId;
    }
}

void CSBCUDPMediaSocket::timerEvent(QTimerEvent* event)
{
    // A socket that has lost its binding goes to the base class, which warns
    // about it; its read finds nothing to read there.
    if (m_ownReads && event->timerId() == m_watchdogTimer && state() == BoundState) {
        requestRead();
        return;
    }
    QUDPTransport::timerEvent(event);
}

void CSBCUDPMediaSocket::requestRead()
{
    if (m_readQueued)
        return;
    m_readQueued = true;
    QMetaObject::invokeMethod(this, &CSBCUDPMediaSocket::readPendingDatagrams, Qt::QueuedConnection);
}

void CSBCUDPMediaSocket::readPendingDatagrams()
{
    // Only the posted read clears the flag: until it runs, nothing posts another.
    m_readQueued = false;
    static thread_local QByteArray buffer(kMaxDatagram, Qt::Uninitialized);
    // A receiver may delete the socket from its slot.
    QPointer<CSBCUDPMediaSocket> self(this);
    int taken = 0;
    // The read that finds no datagram ends the batch early.
    while (taken < MaxBatch && self && state() == BoundState) {
        QHostAddress sender;
        quint16 port = 0;
        const qint64 n = readDatagram(buffer.data(), buffer.size(), &sender, &port);
        if (n < 0)
            return;
        ++taken;
        emit DataReceived(QByteArray(buffer.constData(), int(n)), sender, port);
    }
    if (!self || state() != BoundState)
        return;
    // A full batch: the rest is read on a later turn. Qt announces a socket
    // that still holds data again too; the posted read does not depend on it.
    requestRead();
}
