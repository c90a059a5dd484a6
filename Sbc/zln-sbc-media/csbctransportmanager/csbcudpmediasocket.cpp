#include "Sbc/zln-sbc-media/csbctransportmanager/csbcudpmediasocket.h"

#include <QBasicTimer>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QtGlobal>

#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {
// Larger than any UDP payload over IPv4 or IPv6 (without jumbograms).
const int kMaxDatagram = 65536;
// As the watchdog of each QUDPTransport.
const int kWatchdogIntervalMs = 1000;
// Ready sockets taken from the epoll set in one turn; level-triggered, so
// the sockets left over are reported again in the next turn.
const int kReadyPerTurn = 256;

// Each failing epoll call is written once per process: it fails the same way
// for every socket.
void warnOnce(bool& written, const char* call, int error)
{
    if (written)
        return;
    written = true;
    qWarning().noquote() << QString("UDP MEDIA EPOLL %1 FAIL [%2]").arg(call, QString::fromLocal8Bit(strerror(error)));
}
bool g_createWarned = false;
bool g_addWarned = false;
bool g_modWarned = false;
bool g_delWarned = false;
bool g_waitWarned = false;
} // namespace

// Hands its activation straight to the socket, without a signal, and touches
// nothing of its own afterwards: a receiver may have deleted the socket, and
// with it this notifier, by then. Watches a socket's descriptor only when the
// thread's epoll set cannot take it.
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

// The poller of the media sockets of one thread, made with the first socket
// and deleted with the last: one epoll set that watches their descriptors,
// one read notifier on the epoll descriptor in the event loop, and one coarse
// watchdog timer. Sockets are found through a registry of tokens, which the
// epoll set hands back with each ready descriptor: a socket deleted while
// its readiness is on hand is not found any more, and is never touched.
class CSBCUDPMediaSocket::Poller : public QObject
{
public:
    static void add(CSBCUDPMediaSocket* socket)
    {
        if (!t_current)
            t_current = new Poller;
        Poller* p = t_current;
        quint32 index;
        if (!p->m_free.empty()) {
            index = p->m_free.back();
            p->m_free.pop_back();
        } else {
            index = quint32(p->m_slots.size());
            p->m_slots.push_back(Slot{nullptr, 0});
        }
        Slot& slot = p->m_slots[index];
        slot.socket = socket;
        ++p->m_count;
        socket->m_poller = p;
        socket->m_token = (quint64(slot.generation) << 32) | index;
        p->wake();
    }

    static void remove(CSBCUDPMediaSocket* socket)
    {
        Poller* p = socket->m_poller;
        if (!p)
            return;
        const quint32 index = quint32(socket->m_token & 0xffffffffu);
        Slot& slot = p->m_slots[index];
        slot.socket = nullptr;
        ++slot.generation;   // the token handed to the epoll set finds nothing now
        p->m_free.push_back(index);
        socket->m_poller = nullptr;
        if (--p->m_count > 0)
            return;
        if (t_current == p)
            t_current = nullptr;
        if (p->m_dispatching) {
            // Deleted by a receiver of the ready batch: the batch ends first.
            p->m_orphaned = true;
            p->m_timer.stop();
            return;
        }
        delete p;
    }

    // A socket's watch does not watch (not made yet, resting, gone with the
    // binding), or the poller rests: the sweeps go on until all watch.
    void wake()
    {
        if (!m_orphaned && !m_timer.isActive())
            m_timer.start(kWatchdogIntervalMs, Qt::CoarseTimer, this);
    }

    // Puts a descriptor into the epoll set, watched for reading; false when
    // the set cannot take it (the socket then watches it itself).
    bool watch(CSBCUDPMediaSocket* socket, int fd)
    {
        if (m_epoll < 0)
            return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = socket->m_token;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0)
            return true;
        warnOnce(g_addWarned, "ADD", errno);
        return false;
    }

    // Lets a descriptor of the set watch for reading, or rest; false when the
    // set refused (the descriptor is then out of the set).
    bool modify(CSBCUDPMediaSocket* socket, int fd, bool reading)
    {
        epoll_event ev{};
        ev.events = reading ? quint32(EPOLLIN) : 0u;
        ev.data.u64 = socket->m_token;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0)
            return true;
        warnOnce(g_modWarned, "MOD", errno);
        unwatch(fd);
        return false;
    }

    // Takes a descriptor out of the set, while it is still open.
    void unwatch(int fd)
    {
        epoll_event ev{};
        if (::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev) != 0 && errno != ENOENT && errno != EBADF)
            warnOnce(g_delWarned, "DEL", errno);
    }

private:
    // The read notifier of the epoll descriptor.
    class Notifier : public QSocketNotifier
    {
    public:
        Notifier(int fd, Poller* poller) : QSocketNotifier(fd, QSocketNotifier::Read, poller), m_poller(poller) {}

    protected:
        bool event(QEvent* e) override
        {
            if (e->type() != QEvent::SockAct)
                return QSocketNotifier::event(e);
            // A receiver may delete the poller, and this notifier with it.
            m_poller->dispatch();
            return true;
        }

    private:
        Poller* const m_poller;
    };

    struct Slot
    {
        CSBCUDPMediaSocket* socket;
        quint32 generation;
    };

    Poller()
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) {
            warnOnce(g_createWarned, "CREATE", errno);
            return;
        }
        m_notifier = new Notifier(m_epoll, this);
    }

    ~Poller() override
    {
        delete m_notifier;
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    CSBCUDPMediaSocket* find(quint64 token) const
    {
        const quint32 index = quint32(token & 0xffffffffu);
        if (index >= m_slots.size() || m_slots[index].generation != quint32(token >> 32))
            return nullptr;
        return m_slots[index].socket;
    }

    // Each ready socket reads as its own notifier's activation would.
    void dispatch()
    {
        if (m_dispatching) {
            // A receiver runs an event loop inside the batch: the notifier
            // rests until the batch ends, and the watchdog looks meanwhile.
            m_notifier->setEnabled(false);
            m_suspended = true;
            wake();
            return;
        }
        int n;
        do {
            n = ::epoll_wait(m_epoll, m_ready, kReadyPerTurn, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            warnOnce(g_waitWarned, "WAIT", errno);
            return;
        }
        m_dispatching = true;
        for (int i = 0; i < n; ++i) {
            // Looked up for each one: an earlier receiver may have deleted
            // or closed any socket of the batch.
            if (CSBCUDPMediaSocket* s = find(m_ready[i].data.u64))
                s->readAtOnce();
        }
        m_dispatching = false;
        if (m_orphaned) {
            delete this;
            return;
        }
        if (m_suspended) {
            m_suspended = false;
            m_notifier->setEnabled(true);
        }
    }

    void timerEvent(QTimerEvent* e) override
    {
        if (e->timerId() == m_timer.timerId())
            sweep();
        else
            QObject::timerEvent(e);
    }

    void sweep()
    {
        // Nothing here hands a datagram over or deletes a socket: the
        // reads it asks for are posted (requestRead).
        m_polled.clear();
        m_polledSockets.clear();
        bool unwatched = m_suspended;
        for (const Slot& slot : m_slots) {
            CSBCUDPMediaSocket* s = slot.socket;
            // A watch reports a waiting datagram in this very turn; the
            // sockets of a resting poller are looked at below.
            if (!s || s->m_watching)
                continue;
            unwatched = true;
            // A read is on its way.
            if (s->m_readQueued)
                continue;
            const qintptr fd = s->socketDescriptor();
            if (fd < 0 || s->state() != BoundState) {
                // As its own watchdog would (WatchdogTick): a socket given
                // a port by Connect() is warned about while it is
                // unconnected, and gets a posted read, which finds it
                // unbound and hands nothing over; a socket that Connect()
                // gave no port is left alone.
                s->WatchdogTick();
                continue;
            }
            m_polled.push_back(pollfd{int(fd), POLLIN, 0});
            m_polledSockets.push_back(s);
        }
        // Everything watches: nothing to sweep until a watch rests again.
        if (!unwatched)
            m_timer.stop();
        if (m_suspended) {
            // The poller rests inside a receiver's event loop: the sockets of
            // the set with a datagram waiting get a posted read, whose
            // request makes their watch rest, so they are not reported again.
            // A resting one (its posted read waits or runs) is reported for
            // an error or a hang-up only, and is left alone.
            epoll_event ready[kReadyPerTurn];
            int n;
            do {
                n = ::epoll_wait(m_epoll, ready, kReadyPerTurn, 0);
            } while (n < 0 && errno == EINTR);
            for (int i = 0; i < n; ++i) {
                CSBCUDPMediaSocket* s = find(ready[i].data.u64);
                if (s && s->m_watching)
                    s->requestRead();
            }
        }
        if (m_polled.empty())
            return;
        int ready;
        do {
            ready = ::poll(m_polled.data(), nfds_t(m_polled.size()), 0);
        } while (ready < 0 && errno == EINTR);
        for (size_t i = 0; ready > 0 && i < m_polled.size(); ++i) {
            if (m_polled[i].revents != 0)
                m_polledSockets[i]->requestRead();
        }
    }

    static thread_local Poller* t_current;
    int m_epoll = -1;
    Notifier* m_notifier = nullptr;   // child; exists with the epoll set
    QBasicTimer m_timer;
    std::vector<Slot> m_slots;
    std::vector<quint32> m_free;
    size_t m_count = 0;
    bool m_dispatching = false;   // a ready batch is handed over
    bool m_suspended = false;     // the notifier rests until the batch ends
    bool m_orphaned = false;      // the last socket went during a batch
    epoll_event m_ready[kReadyPerTurn];
    std::vector<pollfd> m_polled;
    std::vector<CSBCUDPMediaSocket*> m_polledSockets;
};

thread_local CSBCUDPMediaSocket::Poller* CSBCUDPMediaSocket::Poller::t_current = nullptr;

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
    Poller::add(this);
}

CSBCUDPMediaSocket::~CSBCUDPMediaSocket()
{
    // The base classes close the socket after this: nothing of this class
    // hears of it, and the descriptor leaves the epoll set while it is open.
    disconnect(m_stateWatch);
    dropWatch();
    Poller::remove(this);
}

void CSBCUDPMediaSocket::onStateChanged(QAbstractSocket::SocketState state)
{
    if (state == BoundState) {
        // Qt starts its own notification when the bind is through; the read
        // posted here runs after that and starts this socket's watch.
        requestRead();
        return;
    }
    // The descriptor closes with the binding. Closing announces ClosingState
    // while it is still open, and it leaves the epoll set then; after an
    // abort, only UnconnectedState comes, once it has closed, and the kernel
    // has taken it out of the set with its file already (the set knows a
    // descriptor by its file, so a number used again is not taken for it).
    dropWatch();
    wakeWatchdog();
}

void CSBCUDPMediaSocket::onReadyRead()
{
    // While the watch is on, it reads in this turn what Qt announces.
    if (m_watching)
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
    restWatch();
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
    // The watch rested or went since the descriptor was reported ready, or
    // the epoll set reports a resting descriptor, for an error or a hang-up:
    // the posted read or the return of the watch takes what waits.
    if (!m_watching)
        return;
    // The watch is on only while no read is posted. Inside a pass (a
    // receiver runs an event loop of its own), it rests until the pass ends.
    if (m_passRunning) {
        restWatch();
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
        armWatch();
}

void CSBCUDPMediaSocket::armWatch()
{
    if (m_watching)
        return;
    // The watch goes with the binding (onStateChanged), so one that exists
    // watches the socket's present descriptor.
    if (m_watchedFd >= 0) {
        if (m_poller->modify(this, m_watchedFd, true)) {
            m_watching = true;
            return;
        }
        m_watchedFd = -1;   // refused: watched by a notifier of its own below
    } else if (m_notifier) {
        m_notifier->setEnabled(true);
        m_watching = true;
        return;
    }
    quietQtNotifier();
    const qintptr fd = socketDescriptor();
    if (m_poller && m_poller->watch(this, int(fd)))
        m_watchedFd = int(fd);
    else
        m_notifier = new ReadNotifier(fd, this);
    m_watching = true;
}

void CSBCUDPMediaSocket::restWatch()
{
    if (!m_watching)
        return;
    m_watching = false;
    if (m_watchedFd >= 0) {
        if (!m_poller->modify(this, m_watchedFd, false))
            m_watchedFd = -1;   // out of the set: the return of the watch uses a notifier
    } else if (m_notifier) {
        m_notifier->setEnabled(false);
    }
}

void CSBCUDPMediaSocket::dropWatch()
{
    m_watching = false;
    if (m_watchedFd >= 0) {
        m_poller->unwatch(m_watchedFd);
        m_watchedFd = -1;
    }
    delete m_notifier;
    m_notifier = nullptr;
}

void CSBCUDPMediaSocket::wakeWatchdog()
{
    if (m_poller)
        m_poller->wake();
}

void CSBCUDPMediaSocket::quietQtNotifier()
{
    // Qt's socket engine, a child of the socket, watches the descriptor with
    // a read notifier of its own until a read through Qt, which never comes:
    // switched off, the event loop does not poll the descriptor itself.
    const qintptr fd = socketDescriptor();
    const QList<QSocketNotifier*> notifiers = findChildren<QSocketNotifier*>();
    for (QSocketNotifier* n : notifiers) {
        if (n != m_notifier && n->type() == QSocketNotifier::Read && n->socket() == fd && n->isEnabled())
            n->setEnabled(false);
    }
}
