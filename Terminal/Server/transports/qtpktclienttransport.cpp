#include "Terminal/Server/transports/qtpktclienttransport.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "Terminal/Server/transports/tpktframing.h"

namespace {
const int kSelfConnectionRetryMs = 50;
}

QTPKTClientTransport::QTPKTClientTransport(QObject* parent)
    : QTcpSocket(parent)
{
    connect(this, &QAbstractSocket::connected, this, &QTPKTClientTransport::TCPServerConnected);
    connect(this, &QAbstractSocket::disconnected, this, &QTPKTClientTransport::TCPServerDisconnected);
    // What the server sends beyond this waits in the system, and TCP slows
    // the server down until its frames have been handled.
    setReadBufferSize(TPKTFraming::kReadBufferSize);
    // readyRead only posts a turn of framing: received packets are handed
    // over from an event of the transport's own, never from inside the
    // socket's readyRead, so a receiver may delete the transport, which Qt's
    // socket code would still use after its signal.
    connect(this, &QIODevice::readyRead, this, &QTPKTClientTransport::TCPServerDataReceived);
    connect(this, &QIODevice::bytesWritten, this, &QTPKTClientTransport::TCPServerDataSent);
    connect(this, &QAbstractSocket::errorOccurred, this, &QTPKTClientTransport::TCPServerError);
}

QTPKTClientTransport::~QTPKTClientTransport()
{
    // The socket's own destructor aborts the connection; by then this part of
    // the object is gone, so its slots must no longer be called.
    disconnect(this, &QAbstractSocket::connected, this, &QTPKTClientTransport::TCPServerConnected);
    disconnect(this, &QAbstractSocket::disconnected, this, &QTPKTClientTransport::TCPServerDisconnected);
    disconnect(this, &QIODevice::readyRead, this, &QTPKTClientTransport::TCPServerDataReceived);
    disconnect(this, &QIODevice::bytesWritten, this, &QTPKTClientTransport::TCPServerDataSent);
    disconnect(this, &QAbstractSocket::errorOccurred, this, &QTPKTClientTransport::TCPServerError);
}

void QTPKTClientTransport::ClearBuffers()
{
    PacketRecever.clear();
    ReadPos = 0;
    PacketSender.clear();
    SenderMarker = 0;
}

void QTPKTClientTransport::StartAttempt()
{
    ClearBuffers();
    connectToHost(mAddr, mPort, QIODevice::ReadWrite);
}

bool QTPKTClientTransport::Connect(const QHostAddress& Addr, quint16 Port, bool Off_TPKT)
{
    if (mConnected)
        return true;
    mAddr = Addr;
    mPort = Port;
    mOff_TPKT = Off_TPKT;
    if (state() != UnconnectedState && state() != BoundState) {
        // An attempt still running (to the old address) gives way silently.
        const bool blocked = blockSignals(true);
        abort();
        blockSignals(blocked);
    }
    StartAttempt();
    return false;
}

bool QTPKTClientTransport::ReConnect(bool forced)
{
    if (!forced && mConnected)
        return true;
    mConnected = false;
    if (state() == UnconnectedState || state() == BoundState)
        StartAttempt();
    return false;
}

bool QTPKTClientTransport::Disconnect(bool forced)
{
    if (forced) {
        abort();
        disconnectFromHost();
        ClearBuffers();
        return true;
    }
    if (state() == ConnectedState) {
        disconnectFromHost();
        return true;
    }
    return false;
}

bool QTPKTClientTransport::Send2Server(const QByteArray& data)
{
    if (!mConnected)
        return false;
    QByteArray out;
    if (!TPKTFraming::Outgoing(data, mOff_TPKT, out, "TPKT client"))
        return false;
    if (write(out) < 0)
        return false;
    PacketSender.append(out);
    return true;
}

void QTPKTClientTransport::SetLocalConnectionDsc(const QHostAddress& Addr, quint16 Port)
{
    setLocalAddress(Addr);
    setLocalPort(Port);
}

void QTPKTClientTransport::TCPServerConnected()
{
    const QString local = QString("%1:%2").arg(localAddress().toString()).arg(localPort());
    const QString peer = QString("%1:%2").arg(peerAddress().toString()).arg(peerPort());
    if (local.compare(peer, Qt::CaseInsensitive) != 0) {
        mConnected = true;
        setSocketOption(QAbstractSocket::LowDelayOption, 1);
        setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        emit ServerConnected();
        return;
    }
    // Connected to itself: the target port on this host was free and the
    // system chose it as our own port. Try again without telling the owner.
    QTimer::singleShot(kSelfConnectionRetryMs, this, &QTPKTClientTransport::RetryAfterSelfConnection);
}

void QTPKTClientTransport::RetryAfterSelfConnection()
{
    const bool blocked = blockSignals(true);
    Disconnect(true);
    blockSignals(blocked);
    ReConnect(true);
}

void QTPKTClientTransport::TCPServerDisconnected()
{
    mConnected = false;
    ClearBuffers();
    emit ServerDisconnected(false);
}

void QTPKTClientTransport::TCPServerError(QAbstractSocket::SocketError)
{
    mConnected = false;
    ClearBuffers();
    emit ServerDisconnected(false);
}

void QTPKTClientTransport::TCPServerDataReceived()
{
    QueueDrain();
}

void QTPKTClientTransport::QueueDrain()
{
    // One turn waits at a time, whatever signals arrive meanwhile: the posted
    // turn takes whatever has come by then. Behind the events already posted;
    // dropped with the transport.
    if (mDrainQueued)
        return;
    mDrainQueued = true;
    QMetaObject::invokeMethod(this, &QTPKTClientTransport::DrainFrames, Qt::QueuedConnection);
}

void QTPKTClientTransport::DrainFrames()
{
    // This is the posted turn: from now on a new one may be posted.
    mDrainQueued = false;
    if (mOff_TPKT) {
        PacketRecever.append(readAll());
        QByteArray payload;
        payload.swap(PacketRecever);
        if (!payload.isEmpty())
            emit ServerDataReceived(payload);
        return;
    }
    // A receiver may disconnect or delete the transport from its slot.
    QPointer<QTPKTClientTransport> self(this);
    int taken = 0;
    while (taken < TPKTFraming::kMaxFramesPerTurn) {
        QByteArray payload;
        switch (TPKTFraming::NextFrame(*this, PacketRecever, ReadPos, payload)) {
        case TPKTFraming::ECut::ctNeedMore:
            return;
        case TPKTFraming::ECut::ctBadLength:
            qWarning().noquote() << QString("TPKT client: invalid frame length %1 from %2:%3, connection dropped")
                                        .arg(TPKTFraming::FrameLength(PacketRecever.mid(ReadPos, TPKTFraming::kHeaderSize)))
                                        .arg(peerAddress().toString())
                                        .arg(peerPort());
            ClearBuffers();
            abort();
            return;
        case TPKTFraming::ECut::ctFrame:
            emit ServerDataReceived(payload);
            if (!self)
                return;
            ++taken;
            break;
        }
    }
    // This turn's share is used up: the rest on a later one. The socket
    // raises no readyRead for bytes it holds already, and reads no more from
    // the system while its buffer is full, so the turns go on by themselves
    // until everything it holds is framed.
    QueueDrain();
}

void QTPKTClientTransport::TCPServerDataSent(qint64 written)
{
    const QList<QByteArray> done = TPKTFraming::ConfirmSent(PacketSender, SenderMarker, written, mOff_TPKT);
    QPointer<QTPKTClientTransport> self(this);
    for (const QByteArray& payload : done) {
        emit ServerDataSent(payload);
        if (!self)
            return;
    }
}
