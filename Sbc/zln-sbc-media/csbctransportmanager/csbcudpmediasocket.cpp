#include "Sbc/zln-sbc-media/csbctransportmanager/csbcudpmediasocket.h"

#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

namespace {
// Larger than any UDP payload over IPv4 or IPv6 (without jumbograms).
const int kMaxDatagram = 65536;
} // namespace

// Hands its activation straight to the socket, without a signal, and touches
// nothing of its own afterwards: a receiver may have deleted the socket, and
// with it this notifier, by then.
class CSBCUDPMediaSocket::ReadNotifier : public QSocketNotifier
{
public:
    ReadNotifier(qintptr descriptor, CSBCUDPMediaSocket* socket)
        : QSocketNotifier(descriptor, QSocketNotifier::Read, socket), m_socket(socket)
    {
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::SockAct)
            return QSocketNotifier::event(e);
        m_socket->readAtOnce();
        return true;
    }

private:
    CSBCUDPMediaSocket* const m_socket;
};

CSBCUDPMediaSocket::CSBCUDPMediaSocket(QObject* parent) : QUDPTransport(parent)
{
    // Take the reading over from the base class; should it ever read in
    // another way, it keeps reading and this class changes nothing.
    if (!disconnect(this, SIGNAL(readyRead()), this, SLOT(UDPDataReceived())))
        return;
    m_ownReads = true;
    connect(this, &QUdpSocket::readyRead, this, &CSBCUDPMediaSocket::onReadyRead);
    m_stateWatch = connect(this, &QAbstractSocket::stateChanged, this, &CSBCUDPMediaSocket::onStateChanged);
}

CSBCUDPMediaSocket::~CSBCUDPMediaSocket()
{
    // The base classes close the socket after this: nothing of this class
    // hears of it, and the notifier leaves while its descriptor is open.
    disconnect(m_stateWatch);
    delete m_notifier;
}

void CSBCUDPMediaSocket::onStateChanged(QAbstractSocket::SocketState state)
{
    if (state == BoundState) {
        // Qt starts its own notification when the bind is through; the read
        // posted here runs after that and starts this socket's notifier.
        requestRead();
        return;
    }
    // The descriptor closes (or has closed) with the binding.
    delete m_notifier;
    m_notifier = nullptr;
}

void CSBCUDPMediaSocket::onReadyRead()
{
    // While the notifier watches, it reads in this turn what Qt announces.
    if (m_notifier && m_notifier->isEnabled())
        return;
    requestRead();
}

void CSBCUDPMediaSocket::WatchdogRead()
{
    if (m_ownReads)
        requestRead();
    else
        QUDPTransport::WatchdogRead();
}

void CSBCUDPMediaSocket::requestRead()
{
    if (m_readQueued)
        return;
    m_readQueued = true;
    // Until the posted read has run, the queue is its alone.
    if (m_notifier)
        m_notifier->setEnabled(false);
    QMetaObject::invokeMethod(this, &CSBCUDPMediaSocket::readPosted, Qt::QueuedConnection);
}

void CSBCUDPMediaSocket::readPosted()
{
    // Only the posted read clears the flag: until it runs, nothing posts another.
    m_readQueued = false;
    if (m_passRunning) {
        // A receiver runs an event loop inside a pass: that pass reads again
        // when it ends.
        m_readAgain = true;
        return;
    }
    readPass(MaxBatch, true);
}

void CSBCUDPMediaSocket::readAtOnce()
{
    if (m_passRunning || m_readQueued) {
        // Inside a pass (a receiver runs an event loop of its own), or a
        // posted read has the queue: the notifier rests until that ends.
        m_notifier->setEnabled(false);
        return;
    }
    const int budget = MaxBatch - m_carried;
    m_carried = 0;
    readPass(budget, false);
}

void CSBCUDPMediaSocket::readPass(int budget, bool posted)
{
    static thread_local QByteArray buffer(kMaxDatagram, Qt::Uninitialized);
    // A receiver may delete the socket from its slot.
    QPointer<CSBCUDPMediaSocket> self(this);
    m_passRunning = true;
    int taken = 0;
    // The read that finds no datagram ends the pass early.
    while (taken < budget && state() == BoundState) {
        QHostAddress sender;
        quint16 port = 0;
        const qint64 n = ReadNext(buffer.data(), buffer.size(), &sender, &port);
        if (n < 0)
            break;
        ++taken;
        emit DataReceived(QByteArray(buffer.constData(), int(n)), sender, port);
        if (!self)
            return;
    }
    m_passRunning = false;
    if (state() != BoundState)
        return;
    if (taken == budget || m_readAgain) {
        // The rest is read on a later turn, behind the events already posted.
        m_readAgain = false;
        requestRead();
        return;
    }
    // The queue is empty: what comes next is read at once, unless a read was
    // posted meanwhile (readyRead() inside a receiver's event loop); that
    // read comes first.
    m_carried = posted ? taken : 0;
    if (!m_readQueued)
        armNotifier();
}

void CSBCUDPMediaSocket::armNotifier()
{
    // The notifier goes with the binding (onStateChanged), so one that
    // exists watches the socket's present descriptor.
    if (m_notifier)
        m_notifier->setEnabled(true);
    else
        m_notifier = new ReadNotifier(socketDescriptor(), this);
}
