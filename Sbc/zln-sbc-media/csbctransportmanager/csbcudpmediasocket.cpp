#include "Sbc/zln-sbc-media/csbctransportmanager/csbcudpmediasocket.h"

#include <QBasicTimer>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <poll.h>

#include <cerrno>
#include <vector>

namespace {
// Larger than any UDP payload over IPv4 or IPv6 (without jumbograms).
const int kMaxDatagram = 65536;
// As the watchdog of each QUDPTransport.
const int kWatchdogIntervalMs = 1000;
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

// The watchdog of the media sockets of one thread: one coarse timer for all
// of them, made with the first socket and deleted with the last. A period
// costs a look at each socket's notifier, and one poll() over the sockets
// whose notifier does not watch, when there are any.
class CSBCUDPMediaSocket::Watchdog : public QObject
{
public:
    static void add(CSBCUDPMediaSocket* socket)
    {
        if (!t_current)
            t_current = new Watchdog;
        socket->m_watchdog = t_current;
        socket->m_watchIndex = int(t_current->m_sockets.size());
        t_current->m_sockets.push_back(socket);
        t_current->wake();
    }

    // A socket's notifier does not watch (it is not made yet, rests or has
    // gone with the binding): the sweeps go on until every notifier watches.
    void wake()
    {
        if (!m_timer.isActive())
            m_timer.start(kWatchdogIntervalMs, Qt::CoarseTimer, this);
    }

    static void remove(CSBCUDPMediaSocket* socket)
    {
        Watchdog* w = socket->m_watchdog;
        if (!w)
            return;
        CSBCUDPMediaSocket* last = w->m_sockets.back();
        w->m_sockets[size_t(socket->m_watchIndex)] = last;
        last->m_watchIndex = socket->m_watchIndex;
        w->m_sockets.pop_back();
        socket->m_watchdog = nullptr;
        socket->m_watchIndex = -1;
        if (!w->m_sockets.empty())
            return;
        if (t_current == w)
            t_current = nullptr;
        delete w;
    }

protected:
    void timerEvent(QTimerEvent* e) override
    {
        if (e->timerId() == m_timer.timerId())
            sweep();
        else
            QObject::timerEvent(e);
    }

private:
    Watchdog() = default;

    void sweep()
    {
        // Nothing here hands a datagram over or deletes a socket: the
        // reads it asks for are posted.
        m_polled.clear();
        m_polledSockets.clear();
        bool unwatched = false;
        for (CSBCUDPMediaSocket* s : m_sockets) {
            // The notifier reports a waiting datagram in this very turn.
            if (s->m_notifier && s->m_notifier->isEnabled())
                continue;
            unwatched = true;
            // A read is on its way.
            if (s->m_readQueued)
                continue;
            const qintptr fd = s->socketDescriptor();
            if (fd < 0 || s->state() != BoundState) {
                s->WatchdogTick();   // warns about a lost binding
                continue;
            }
            m_polled.push_back(pollfd{int(fd), POLLIN, 0});
            m_polledSockets.push_back(s);
        }
        // Every notifier watches: nothing to sweep until one rests again.
        if (!unwatched)
            m_timer.stop();
        if (m_polled.empty())
            return;
        int ready;
        do {
            ready = ::poll(m_polled.data(), nfds_t(m_polled.size()), 0);
        } while (ready < 0 && errno == EINTR);
        for (size_t i = 0; ready > 0 && i < m_polled.size(); ++i) {
            if (m_polled[i].revents != 0)
                m_polledSockets[i]->WatchdogTick();
        }
    }

    static thread_local Watchdog* t_current;
    QBasicTimer m_timer;
    std::vector<CSBCUDPMediaSocket*> m_sockets;
    std::vector<pollfd> m_polled;
    std::vector<CSBCUDPMediaSocket*> m_polledSockets;
};

thread_local CSBCUDPMediaSocket::Watchdog* CSBCUDPMediaSocket::Watchdog::t_current = nullptr;

CSBCUDPMediaSocket::CSBCUDPMediaSocket(QObject* parent) : QUDPTransport(parent)
{
    // Take the reading over from the base class; should it ever read in
    // another way, it keeps reading and this class changes nothing.
    if (!disconnect(this, SIGNAL(readyRead()), this, SLOT(UDPDataReceived())))
        return;
    m_ownReads = true;
    connect(this, &QUdpSocket::readyRead, this, &CSBCUDPMediaSocket::onReadyRead);
    m_stateWatch = connect(this, &QAbstractSocket::stateChanged, this, &CSBCUDPMediaSocket::onStateChanged);
    StopOwnWatchdog();
    Watchdog::add(this);
}

CSBCUDPMediaSocket::~CSBCUDPMediaSocket()
{
    // The base classes close the socket after this: nothing of this class
    // hears of it, and the notifier leaves while its descriptor is open.
    Watchdog::remove(this);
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
    wakeWatchdog();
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
    wakeWatchdog();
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
        wakeWatchdog();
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
    if (m_notifier) {
        m_notifier->setEnabled(true);
        return;
    }
    quietQtNotifier();
    m_notifier = new ReadNotifier(socketDescriptor(), this);
}

void CSBCUDPMediaSocket::wakeWatchdog()
{
    if (m_watchdog)
        m_watchdog->wake();
}

void CSBCUDPMediaSocket::quietQtNotifier()
{
    // Qt's socket engine, a child of the socket, watches the descriptor with
    // a read notifier of its own until a read through Qt, which never comes:
    // switched off, the descriptor is polled once per turn, not twice.
    const qintptr fd = socketDescriptor();
    const QList<QSocketNotifier*> notifiers = findChildren<QSocketNotifier*>();
    for (QSocketNotifier* n : notifiers) {
        if (n != m_notifier && n->type() == QSocketNotifier::Read && n->socket() == fd && n->isEnabled())
            n->setEnabled(false);
    }
}
