#include "Sbc/zln-sbc-media/csbctransportmanager/csbcudpmediasocket.h"

#include <QMetaObject>
#include <QPointer>

namespace {
// Larger than any UDP payload over IPv4 or IPv6 (without jumbograms).
const int kMaxDatagram = 65536;
} // namespace

CSBCUDPMediaSocket::CSBCUDPMediaSocket(QObject* parent) : QUDPTransport(parent)
{
    // Take the reading over from the base class; should it ever read in
    // another way, it keeps reading and this class changes nothing.
    if (disconnect(this, SIGNAL(readyRead()), this, SLOT(UDPDataReceived())))
        connect(this, &QUdpSocket::readyRead, this, &CSBCUDPMediaSocket::readPendingDatagrams);
}

void CSBCUDPMediaSocket::readPendingDatagrams()
{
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
    if (!self || state() != BoundState || m_readQueued)
        return;
    // A full batch: the rest is read on a later turn. Qt announces a socket
    // that still holds data again too; the posted read does not depend on it.
    m_readQueued = true;
    QMetaObject::invokeMethod(this, &CSBCUDPMediaSocket::readPendingDatagrams, Qt::QueuedConnection);
}
