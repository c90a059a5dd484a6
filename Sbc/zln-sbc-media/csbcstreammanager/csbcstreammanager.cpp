#include "Sbc/zln-sbc-media/csbcstreammanager/csbcstreammanager.h"

#include <limits>

#include <QMetaObject>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>

#include "Sbc/protocols/sbc-p2-Def/sbcp2protocol.h"
#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmediaforwarder.h"
#include "Sbc/zln-sbc-media/csbcstreammanager/csbcstreamconnectionmanager.h"
#include "Sbc/zln-sbc-media/csbcstreams/csbcinrtpstream.h"
#include "Sbc/zln-sbc-media/csbcstreams/csbcoutrtpstream.h"
#include "Sbc/zln-sbc-media/csbctransportmanager/csbctransportmanager.h"
#include "Terminal/Server/transports/qtpktservertransport.h"
#include "Terminal/Server/transports/tpktframing.h"

using namespace SBCP2Protocol;

namespace {

const quint32 InitialKeepAliveTimeout = 10000;

const quint32 ResOK = 0;
const quint32 ResUnsupported = 2;
const quint32 ResStreamError = 3;
const quint32 ResMuxError = 4;

const char CmdCS[] = "cs";
const char CmdCM[] = "cm";
const char CmdKA[] = "ka";

// How often connections with unread replies above the bound are looked at.
const int StallCheckMs = 250;
int digits(quint32 v)
{
    return QByteArray::number(v).size();
}

// Bytes that one entry adds to the MUX list of a "ss" message.
qint64 muxEntryBytes(quint32 inMedia, quint32 inStream, quint32 outMedia, quint32 outStream)
{
    // The markup around the four numbers, measured once on the writer itself.
    static const qint64 markup = []() {
        QSS_SBCP2MSGPacket bare(0, 0, stRTP, sdIn, nullptr);
        QByteArray without, with;
        bare.SBC_P2_Packet(without);
        CMUXDesc zero;
        bare.setMUXList({zero});
        bare.SBC_P2_Packet(with);
        return qint64(with.size() - without.size()) - 4;
    }();
    return markup + digits(inMedia) + digits(inStream) + digits(outMedia) + digits(outStream);
}

qint64 muxEntryBytes(const StreamConnection& sc)
{
    return muxEntryBytes(sc.first.second.id, quint32(sc.first.first->StreamID()),
                         sc.second.second.id, quint32(sc.second.first->StreamID()));
}

} // namespace

CSBCStreamManager::CSBCStreamManager(int logLevel, quint16 sbcP2Port, QObject* parent)
    : QObject(parent), mSBC_P2_Transport(new QTPKTServerTransport(this)), m_logLevel(logLevel)
{
    connect(mSBC_P2_Transport, &QTPKTServerTransport::ClientConnected, this,
            &CSBCStreamManager::OnSBCP2ClientConnected);
    connect(mSBC_P2_Transport, &QTPKTServerTransport::ClientDisconnected, this,
            &CSBCStreamManager::OnSBCP2ClientDisconnected);
    connect(mSBC_P2_Transport, &QTPKTServerTransport::DataReceived, this,
            &CSBCStreamManager::OnSBCP2DataReceived);
    if (sbcP2Port == 0)
        sbcP2Port = DefaultSBCP2Port;
    // The owner checks isListening() and reports a failure.
    mSBC_P2_Transport->Start(QHostAddress::AnyIPv4, sbcP2Port, false);

    m_Tr_Manager = new CSBCTransportManager(this);
    m_Cn_Manager = new CSBCStreamConnectionManager(this);
    m_stallTimer = new QTimer(this);
    m_stallTimer->setInterval(StallCheckMs);
    connect(m_stallTimer, &QTimer::timeout, this, &CSBCStreamManager::CheckStalledReaders);
    m_MsgID = 0;
    m_Elapsed.start();
}

CSBCStreamManager::~CSBCStreamManager()
{
    disconnect(mSBC_P2_Transport, nullptr, this, nullptr);
    m_stallTimer->stop();
    delete mSBC_P2_Transport;
    mSBC_P2_Transport = nullptr;
    qDeleteAll(mControlConnections);
    mControlConnections.clear();
    // The MUX registry goes first: no link may name a deleted stream.
    delete m_Cn_Manager;
    m_Cn_Manager = nullptr;
    qDeleteAll(mStreamHash);
    mStreamHash.clear();
    delete m_Tr_Manager;
    m_Tr_Manager = nullptr;
}

void CSBCStreamManager::setLimits(int maxStreams, int maxMuxEntries, qint64 maxPendingReplies)
{
    m_maxStreams = maxStreams;
    m_maxMuxEntries = maxMuxEntries;
    m_maxPendingReplies = maxPendingReplies;
}

bool CSBCStreamManager::isListening() const
{
    return mSBC_P2_Transport && mSBC_P2_Transport->isListening();
}

quint16 CSBCStreamManager::serverPort() const
{
    return mSBC_P2_Transport ? mSBC_P2_Transport->serverPort() : 0;
}

QString CSBCStreamManager::listenError() const
{
    return mSBC_P2_Transport ? mSBC_P2_Transport->errorString() : QString();
}

// ---------------------------------------------------------------------------
// Control connections

void CSBCStreamManager::OnSBCP2ClientConnected(QTcpSocket* client)
{
    ConnectionDesc* desc = mControlConnections.value(client, nullptr);
    if (!desc) {
        desc = new ConnectionDesc;
        mControlConnections.insert(client, desc);
        desc->id = getConnectionID();
        // Write progress of the replies: a reader is judged by whether it reads.
        connect(client, &QIODevice::bytesWritten, this, [this, client]() { OnRepliesWritten(client); });
    }
    desc->ka_moment = m_Elapsed.elapsed();
    desc->timeout = InitialKeepAliveTimeout;
}

void CSBCStreamManager::OnSBCP2ClientDisconnected(QTcpSocket* client)
{
    RemoveSBCP2Client(client);
}

void CSBCStreamManager::RemoveSBCP2Client(QTcpSocket* client)
{
    ConnectionDesc* desc = mControlConnections.take(client);
    if (!desc)
        return;
    releaseConnectionID(desc->id);
    delete desc;
}

quint32 CSBCStreamManager::connectionId(QTcpSocket* client) const
{
    const ConnectionDesc* desc = mControlConnections.value(client, nullptr);
    return desc ? desc->id : 0;
}

quint32 CSBCStreamManager::getConnectionID()
{
    // A released id is smaller than every id never given yet.
    if (!m_releasedConnectionIDs.empty()) {
        const quint32 id = m_releasedConnectionIDs.top();
        m_releasedConnectionIDs.pop();
        return id;
    }
    // Ids are 32 bits; the live connections, far fewer than 2^32, hold every
    // id below this one, so it never wraps.
    return m_freshConnectionID++;
}

void CSBCStreamManager::releaseConnectionID(quint32 id)
{
    if (id != 0)
        m_releasedConnectionIDs.push(id);
}

qint32 CSBCStreamManager::getMSGID()
{
    const qint32 id = m_MsgID;
    m_MsgID = m_MsgID == std::numeric_limits<qint32>::max() ? 0 : m_MsgID + 1;
    return id;
}

// ---------------------------------------------------------------------------
// Commands

void CSBCStreamManager::OnSBCP2DataReceived(QTcpSocket* client, const QByteArray& data)
{
    ConnectionDesc* desc = mControlConnections.value(client, nullptr);
    if (!desc || desc->closing)
        return;
    EPacketCmdDesc cmd = pcdNone;
    EPacketMsgDesc msg = pmdNone;
    EPacketType type = ptNone;
    QObject* pkt = unpackPacket(data, cmd, msg, type);
    if (!pkt)
        return;
    if (type == ptCmd) {
        switch (cmd) {
        case pcdCS:
            process_SBCP2_CMD_CS(client, desc, static_cast<QCS_SBCP2CMDPacket*>(pkt));
            break;
        case pcdCM:
            process_SBCP2_CMD_CM(client, desc, static_cast<QCM_SBCP2CMDPacket*>(pkt));
            break;
        case pcdKA:
            process_SBCP2_CMD_KA(client, desc, static_cast<QKA_SBCP2CMDPacket*>(pkt));
            break;
        case pcdNone:
            break;
        }
    }
    delete pkt;
}

void CSBCStreamManager::process_SBCP2_CMD_CS(QTcpSocket* client, ConnectionDesc* desc,
                                             QCS_SBCP2CMDPacket* pkt)
{
    if (!pkt->badStreamID().isEmpty()) {
        // Never cut to some other id: that could be another stream's.
        SendSBCP2Resp(client, pkt->id(), CmdCS, ResStreamError,
                      QStringLiteral("stream id %1 out of range").arg(pkt->badStreamID()));
        return;
    }
    // The stream id is signed on the wire; only its 32 bits enter the key, so
    // a negative id stays within its own connection.
    const quint64 key = streamKey(desc->id, quint32(pkt->getStreamID()));
    if (pkt->needDestroy())
        DestroyStream(client, desc, pkt->id(), key);
    else if (mStreamHash.contains(key))
        SendSBCP2Resp(client, pkt->id(), CmdCS, ResStreamError, QStringLiteral("already exists"));
    else
        CreateStream(client, desc, pkt, key);
}

void CSBCStreamManager::CreateStream(QTcpSocket* client, ConnectionDesc* desc,
                                     QCS_SBCP2CMDPacket* pkt, quint64 key)
{
    const CMediaStream* ms = pkt->getMediaStream();
    if (ms->type != stRTP) {
        SendSBCP2Resp(client, pkt->id(), CmdCS, ResUnsupported,
                      QStringLiteral("Unsupported stream type"));
        return;
    }
    if (m_streamsPerClient.value(desc->id, 0) >= m_maxStreams) {
        SendSBCP2Resp(client, pkt->id(), CmdCS, ResStreamError,
                      QStringLiteral("stream limit %1 reached").arg(m_maxStreams));
        return;
    }
    // Its status message lists every media; ssNone is the longest status.
    const qint64 ssBytes = StatusBaseSize(quint32(key), ms->type, ms->dir == sdIn ? sdIn : sdOut,
                                          ms->media, ssNone);
    if (ssBytes > TPKTFraming::kMaxPayloadSize) {
        emit LogMsg(0, QStringLiteral("SBCP2 connection %1: \"cs\" %2 refused, the status message "
                                      "of stream %3 would take %4 bytes (one frame holds %5)")
                           .arg(desc->id)
                           .arg(pkt->id())
                           .arg(quint32(key))
                           .arg(ssBytes)
                           .arg(TPKTFraming::kMaxPayloadSize));
        SendSBCP2Resp(client, pkt->id(), CmdCS, ResStreamError,
                      QStringLiteral("too many media for one status message"));
        return;
    }
    const CRTPParams& rtp = ms->opt_rtp;
    const QString loop = CheckForwardingLoop(rtp);
    if (!loop.isEmpty()) {
        emit LogMsg(1, QStringLiteral("SBCP2 connection %1: \"cs\" %2 refused, %3")
                           .arg(desc->id)
                           .arg(pkt->id())
                           .arg(loop));
        SendSBCP2Resp(client, pkt->id(), CmdCS, ResStreamError, loop);
        return;
    }
    CSBCCustomStream* stream = nullptr;
    if (ms->dir == sdIn)
        stream = new CSBCInRTPStream(key, rtp.trType, rtp.localAddr, rtp.localPort,
                                     rtp.remoteAddr, rtp.remotePort, !rtp.isActive, !rtp.OffRTCP,
                                     m_Tr_Manager, ms->media, nullptr);
    else
        stream = new CSBCOutRTPStream(key, rtp.trType, rtp.localAddr, rtp.localPort,
                                      rtp.remoteAddr, rtp.remotePort, !rtp.isActive, !rtp.OffRTCP,
                                      m_Tr_Manager, ms->media, nullptr);
    if (!stream->Started()) {
        SendSBCP2Resp(client, pkt->id(), CmdCS, ResStreamError, stream->Start_Error_Desc());
        delete stream;
        return;
    }
    mStreamHash.insert(key, stream);
    GuardStream(stream, true);
    ++m_streamsPerClient[desc->id];
    SendSBCP2Resp(client, pkt->id(), CmdCS, ResOK, QString());
    SendSBC2MsgSS(client, stream);
}

QString CSBCStreamManager::CheckForwardingLoop(const CRTPParams& rtp)
{
    // The sockets the new stream would open, each with where it sends (RTCP
    // on the next ports).
    QVector<CSBCMediaLoopGuard::Opening> opening{{rtp.localAddr, rtp.localPort, rtp.remoteAddr, rtp.remotePort}};
    if (!rtp.OffRTCP && rtp.localPort < 65535 && rtp.remotePort < 65535)
        opening.append({rtp.localAddr, quint16(rtp.localPort + 1), rtp.remoteAddr, quint16(rtp.remotePort + 1)});
    // An address of the host may have come or gone since the last stream.
    m_loopGuard.readHostAddresses();
    for (const CSBCMediaLoopGuard::Opening& o : qAsConst(opening))
        if (m_loopGuard.reachesLocal(rtp.remoteAddr, o.remotePort, opening))
            return QStringLiteral("remote address %1:%2 is a media address of this relay")
                .arg(rtp.remoteAddr.toString())
                .arg(o.remotePort);
    if (m_loopGuard.remoteReaches(opening))
        return QStringLiteral("local address %1:%2 is the remote address of another stream")
            .arg(rtp.localAddr.toString())
            .arg(rtp.localPort);
    return QString();
}

void CSBCStreamManager::GuardStream(const CSBCCustomStream* stream, bool opened)
{
    auto* r = qobject_cast<const CSBCCustomRTPStream*>(stream);
    if (!r)
        return;
    auto socket = [&](quint16 local, quint16 remote) {
        if (opened)
            m_loopGuard.addLocal(r->localAddress(), local, r->remoteAddress(), remote);
        else
            m_loopGuard.removeLocal(r->localAddress(), local, r->remoteAddress(), remote);
    };
    if (r->rtp_transport())
        socket(r->localPort(), r->remotePort());
    if (r->rtcp_transport())
        socket(quint16(r->localPort() + 1), quint16(r->remotePort() + 1));
}

void CSBCStreamManager::DestroyStream(QTcpSocket* client, ConnectionDesc* desc, qint32 cmd_id,
                                      quint64 key)
{
    CSBCCustomStream* stream = mStreamHash.take(key);
    if (!stream) {
        SendSBCP2Resp(client, cmd_id, CmdCS, ResStreamError, QStringLiteral("is not exist"));
        return;
    }
    auto n = m_streamsPerClient.find(desc->id);
    if (n != m_streamsPerClient.end() && --n.value() <= 0)
        m_streamsPerClient.erase(n);
    // Its MUX entries go with it; the streams they linked it to learn it.
    QList<CSBCCustomStream*> partners;
    m_Cn_Manager->delStreamConnections(stream, partners);
    GuardStream(stream, false);
    delete stream;
    SendSBCP2Resp(client, cmd_id, CmdCS, ResOK, QString());
    for (CSBCCustomStream* partner : qAsConst(partners))
        SendSBC2MsgSS(client, partner);
}

void CSBCStreamManager::process_SBCP2_CMD_CM(QTcpSocket* client, ConnectionDesc* desc,
                                             QCM_SBCP2CMDPacket* pkt)
{
    if (!pkt->badID().isEmpty()) {
        // An id cut to 32 bits could name another entry or stream.
        SendSBCP2Resp(client, pkt->id(), CmdCM, ResMuxError,
                      QStringLiteral("id %1 out of range, nothing applied").arg(pkt->badID()));
        return;
    }
    // Refused whole, before anything is applied, when a status message it
    // would send cannot fit one frame.
    const QString refused = CheckMuxListSizes(desc, pkt->getMuxList());
    if (!refused.isEmpty()) {
        SendSBCP2Resp(client, pkt->id(), CmdCM, ResMuxError, refused);
        return;
    }
    QString errors;
    for (const CMUXDesc& mux : pkt->getMuxList()) {
        const QString err = LinkMux(client, desc, mux);
        if (err.isEmpty())
            continue;
        if (!errors.isEmpty())
            errors += QLatin1Char('|');
        errors += err;
    }
    if (errors.isEmpty())
        SendSBCP2Resp(client, pkt->id(), CmdCM, ResOK, QString());
    else
        SendSBCP2Resp(client, pkt->id(), CmdCM, ResMuxError, errors);
}

qint64 CSBCStreamManager::StatusBaseSize(quint32 streamId, EStreamType type, EStreamDir dir,
                                         const QList<CMediaDesc>& media, EStreamStatus status)
{
    // The largest MSG id: the size holds whatever id the message gets.
    QSS_SBCP2MSGPacket ss(std::numeric_limits<qint32>::max(), streamId, type, dir, nullptr);
    if (type == stRTP)
        ss.setMediaList(media);
    ss.setStatus(status);
    QByteArray bytes;
    ss.SBC_P2_Packet(bytes);
    return bytes.size();
}

QString CSBCStreamManager::CheckMuxListSizes(ConnectionDesc* desc, const QList<CMUXDesc>& muxes)
{
    // Walks the entries as LinkMux will, on an overlay of the registry, and
    // follows the MUX list size of every stream they touch.
    QHash<quint64, StreamConnection> added;
    QSet<quint64> removed;
    QHash<const CSBCCustomStream*, qint64> listBytes;
    QHash<const CSBCCustomStream*, qint64> baseBytes;
    int count = m_Cn_Manager->connectionCount(desc->id);

    auto lookup = [&](quint64 key, StreamConnection& sc) {
        auto it = added.constFind(key);
        if (it != added.constEnd()) {
            sc = it.value();
            return true;
        }
        return !removed.contains(key) && m_Cn_Manager->getConnection(key, sc);
    };
    auto bytesOf = [&](CSBCCustomStream* s) -> qint64& {
        auto it = listBytes.find(s);
        if (it == listBytes.end()) {
            QList<CMUXDesc> now;
            m_Cn_Manager->getConnectionList(now, s);
            qint64 b = 0;
            for (const CMUXDesc& d : qAsConst(now))
                b += muxEntryBytes(d.in.media_id, d.in.stream_id, d.out.media_id, d.out.stream_id);
            it = listBytes.insert(s, b);
        }
        return it.value();
    };
    auto tooLarge = [&](CSBCCustomStream* s) {
        auto it = baseBytes.constFind(s);
        if (it == baseBytes.constEnd())
            it = baseBytes.insert(s, StatusBaseSize(quint32(s->StreamID()), s->StreamType(),
                                                    s->StreamDir(), s->mediaList(), s->StreamStatus()));
        return it.value() + bytesOf(s) > TPKTFraming::kMaxPayloadSize;
    };

    for (const CMUXDesc& mux : muxes) {
        const quint64 muxKey = streamKey(desc->id, mux.id);
        StreamConnection old;
        if (lookup(muxKey, old)) {
            added.remove(muxKey);
            removed.insert(muxKey);
            --count;
            bytesOf(old.first.first) -= muxEntryBytes(old);
            bytesOf(old.second.first) -= muxEntryBytes(old);
        }
        if (mux.off)
            continue;
        CSBCCustomStream* in = mStreamHash.value(streamKey(desc->id, mux.in.stream_id), nullptr);
        CSBCCustomStream* out = mStreamHash.value(streamKey(desc->id, mux.out.stream_id), nullptr);
        CMediaDesc inMedia, outMedia;
        if (!in || in->StreamDir() != sdIn || !in->mediaDesc(mux.in.media_id, inMedia) || !out
            || out->StreamDir() != sdOut || !out->mediaDesc(mux.out.media_id, outMedia)
            || count >= m_maxMuxEntries
            || !CSBCMediaForwarder::canRoute(in, inMedia.id, out, outMedia.id))
            continue;   // LinkMux reports these and links nothing
        const StreamConnection sc(StreamMedia(in, inMedia), StreamMedia(out, outMedia));
        added.insert(muxKey, sc);
        ++count;
        const qint64 entry = muxEntryBytes(sc);
        bytesOf(in) += entry;
        bytesOf(out) += entry;
        CSBCCustomStream* over = tooLarge(in) ? in : tooLarge(out) ? out : nullptr;
        if (!over)
            continue;
        const quint32 overId = quint32(over->StreamID());
        emit LogMsg(0, QStringLiteral("SBCP2 connection %1: \"cm\" refused at MUX %2, the status "
                                      "message of stream %3 would not fit one frame")
                           .arg(desc->id)
                           .arg(mux.id)
                           .arg(overId));
        return QStringLiteral("%1{stream %2 MUX list too large, nothing applied}").arg(mux.id).arg(overId);
    }
    return QString();
}

QString CSBCStreamManager::LinkMux(QTcpSocket* client, ConnectionDesc* desc, const CMUXDesc& mux)
{
    const quint64 muxKey = streamKey(desc->id, mux.id);
    StreamConnection old;
    if (m_Cn_Manager->getConnection(muxKey, old)) {
        m_Cn_Manager->delConnection(muxKey);
        SendSBC2MsgSS(client, old.first.first);
        SendSBC2MsgSS(client, old.second.first);
    } else if (mux.off) {
        return QStringLiteral("%1{not found}").arg(mux.id);
    }
    if (mux.off)
        return QString();

    CSBCCustomStream* in = mStreamHash.value(streamKey(desc->id, mux.in.stream_id), nullptr);
    if (!in)
        return QStringLiteral("%1{stream %2 is not found}").arg(mux.id).arg(mux.in.stream_id);
    if (in->StreamDir() != sdIn)
        return QStringLiteral("%1{stream %2 is not incoming}").arg(mux.id).arg(mux.in.stream_id);
    CMediaDesc inMedia;
    if (!in->mediaDesc(mux.in.media_id, inMedia))
        return QStringLiteral("%1{in stream %2 media %3 is not found}")
            .arg(mux.id)
            .arg(mux.in.stream_id)
            .arg(mux.in.media_id);
    CSBCCustomStream* out = mStreamHash.value(streamKey(desc->id, mux.out.stream_id), nullptr);
    if (!out)
        return QStringLiteral("%1{stream %2 is not found}").arg(mux.id).arg(mux.out.stream_id);
    if (out->StreamDir() != sdOut)
        return QStringLiteral("%1{stream %2 is not outgoing}").arg(mux.id).arg(mux.out.stream_id);
    CMediaDesc outMedia;
    if (!out->mediaDesc(mux.out.media_id, outMedia))
        return QStringLiteral("%1{in stream %2 media %3 is not found}")
            .arg(mux.id)
            .arg(mux.out.stream_id)
            .arg(mux.out.media_id);
    if (m_Cn_Manager->connectionCount(desc->id) >= m_maxMuxEntries)
        return QStringLiteral("%1{MUX limit %2 reached}").arg(mux.id).arg(m_maxMuxEntries);
    if (!m_Cn_Manager->setConnection(muxKey, StreamConnection(StreamMedia(in, inMedia),
                                                              StreamMedia(out, outMedia))))
        return QStringLiteral("%1{%2(%3)&%4(%5) media compatibility}")
            .arg(mux.id)
            .arg(mux.in.stream_id)
            .arg(mux.in.media_id)
            .arg(mux.out.stream_id)
            .arg(mux.out.media_id);
    SendSBC2MsgSS(client, in);
    SendSBC2MsgSS(client, out);
    return QString();
}

void CSBCStreamManager::process_SBCP2_CMD_KA(QTcpSocket* client, ConnectionDesc* desc,
                                             QKA_SBCP2CMDPacket* pkt)
{
    desc->ka_moment = m_Elapsed.elapsed();
    desc->timeout = pkt->TimeOut();
    if (isLogLeveled(3))
        emit LogMsg(3, QStringLiteral("Receive KA[id=%1,to=%2]").arg(pkt->id()).arg(pkt->TimeOut()));
    SendSBCP2Resp(client, pkt->id(), CmdKA, ResOK, QString());
}

// ---------------------------------------------------------------------------
// Replies

void CSBCStreamManager::SendSBCP2Resp(QTcpSocket* client, qint32 cmd_id, const QString& cmd,
                                      quint32 res_id, const QString& res_desc)
{
    auto* resp = new QSBCP2RESPPacket(cmd_id, cmd, nullptr);
    resp->setResult(res_id, res_desc);
    QByteArray bytes;
    resp->SBC_P2_Packet(bytes);
    if (bytes.size() > TPKTFraming::kMaxPayloadSize) {
        // Too long for one frame: the error text is cut (at an error
        // boundary when it can be) and says so.
        const QString mark = QStringLiteral("|...(cut: %1 characters in all)").arg(res_desc.size());
        qint64 keep = res_desc.size();
        while (bytes.size() > TPKTFraming::kMaxPayloadSize && keep > 0) {
            keep -= qMax<qint64>(bytes.size() - TPKTFraming::kMaxPayloadSize + mark.size(), 16);
            keep = qMax<qint64>(keep, 0);
            QString text = res_desc.left(int(keep));
            const int bar = text.lastIndexOf(QLatin1Char('|'));
            if (bar > 0)
                text.truncate(bar);
            resp->setResult(res_id, text + mark);
            resp->SBC_P2_Packet(bytes);
        }
        const ConnectionDesc* desc = mControlConnections.value(client, nullptr);
        emit LogMsg(0, QStringLiteral("SBCP2 connection %1: RESP to \"%2\" %3 cut to %4 bytes, "
                                      "its error text had %5 characters")
                           .arg(desc ? desc->id : 0)
                           .arg(cmd)
                           .arg(cmd_id)
                           .arg(bytes.size())
                           .arg(res_desc.size()));
    }
    delete resp;
    SendFrame(client, bytes);
}

void CSBCStreamManager::SendSBC2MsgSS(QTcpSocket* client, CSBCCustomStream* stream)
{
    auto* ss = new QSS_SBCP2MSGPacket(getMSGID(), quint32(stream->StreamID()),
                                      stream->StreamType(), stream->StreamDir(), nullptr);
    if (stream->StreamType() == stRTP)
        ss->setMediaList(stream->mediaList());
    ss->setStatus(stream->StreamStatus());
    QList<CMUXDesc> muxes;
    m_Cn_Manager->getConnectionList(muxes, stream);
    ss->setMUXList(muxes);
    QByteArray bytes;
    ss->SBC_P2_Packet(bytes);
    delete ss;
    SendFrame(client, bytes);
}

void CSBCStreamManager::SendFrame(QTcpSocket* client, const QByteArray& data)
{
    ConnectionDesc* desc = mControlConnections.value(client, nullptr);
    if (!desc || desc->closing)
        return;
    if (!mSBC_P2_Transport->Send2Client(client, data))
        return;
    // The replies of one command (and of frames that arrived together) all
    // wait here until the event loop writes them; a reader is judged later,
    // by whether they leave.
    const qint64 pending = client->bytesToWrite();
    if (pending > m_maxPendingReplies * HardPendingFactor) {
        CloseUnread(client, desc, QString());
        return;
    }
    if (pending > m_maxPendingReplies && desc->replyProgress < 0) {
        desc->replyProgress = m_Elapsed.elapsed();
        if (!m_stallTimer->isActive())
            m_stallTimer->start();
    }
}

void CSBCStreamManager::OnRepliesWritten(QTcpSocket* client)
{
    ConnectionDesc* desc = mControlConnections.value(client, nullptr);
    if (!desc || desc->closing)
        return;
    desc->replyProgress = client->bytesToWrite() > m_maxPendingReplies ? m_Elapsed.elapsed() : -1;
}

void CSBCStreamManager::CheckStalledReaders()
{
    const qint64 now = m_Elapsed.elapsed();
    bool watching = false;
    for (auto it = mControlConnections.constBegin(); it != mControlConnections.constEnd(); ++it) {
        ConnectionDesc* desc = it.value();
        if (desc->closing || desc->replyProgress < 0)
            continue;
        QTcpSocket* client = it.key();
        if (client->bytesToWrite() <= m_maxPendingReplies) {
            desc->replyProgress = -1;
            continue;
        }
        if (now - desc->replyProgress < m_replyStallMs) {
            watching = true;
            continue;
        }
        CloseUnread(client, desc, QStringLiteral(" for %1 ms").arg(now - desc->replyProgress));
    }
    if (!watching)
        m_stallTimer->stop();
}

void CSBCStreamManager::CloseUnread(QTcpSocket* client, ConnectionDesc* desc, const QString& why)
{
    // A client that does not read its replies would make them pile up here.
    desc->closing = true;
    desc->replyProgress = -1;
    emit LogMsg(1, QStringLiteral("SBCP2 connection %1 from %2:%3 leaves %4 reply bytes unread%5, "
                                  "connection closed")
                       .arg(desc->id)
                       .arg(client->peerAddress().toString())
                       .arg(client->peerPort())
                       .arg(client->bytesToWrite())
                       .arg(why));
    // Not from inside a send or the walk over the connections: the abort
    // reports the disconnection, which removes the descriptor.
    QMetaObject::invokeMethod(client, [client]() { client->abort(); }, Qt::QueuedConnection);
}
