#ifndef CSBCSTREAMMANAGER_H
#define CSBCSTREAMMANAGER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <queue>
#include <vector>

#include "Sbc/protocols/sbc-p2-Def/sbcp2types.h"
#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmedialoopguard.h"

class QTcpSocket;
class QTimer;
class QTPKTServerTransport;
class CSBCCustomStream;
class CSBCTransportManager;
class CSBCStreamConnectionManager;

namespace SBCP2Protocol {
class QCS_SBCP2CMDPacket;
class QCM_SBCP2CMDPacket;
class QKA_SBCP2CMDPacket;
}

// The relay's SBCP2 processor: serves SBCP2 control connections (TPKT over
// TCP on every IPv4 address), executes "cs", "cm" and "ka", answers each with
// a RESP and reports stream changes with "ss". Owns every stream, the MUX
// registry and the transport manager. Streams and MUX entries belong to the
// connection id, not to the socket: they outlive their control connection
// and are reached again by the next connection given the same id.
class CSBCStreamManager : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DefaultSBCP2Port = 45160;
    // Defaults of the resource limits.
    static constexpr int DefaultMaxStreams = 1024;       // per connection id
    static constexpr int DefaultMaxMuxEntries = 1024;    // per connection id
    static constexpr qint64 DefaultMaxPendingReplies = 1024 * 1024;   // bytes per socket
    static constexpr int DefaultReplyStallMs = 5000;
    // Unread reply bytes that close a control connection at once, whether it
    // reads or not, as a multiple of the pending-reply bound.
    static constexpr int HardPendingFactor = 64;

    // Port 0 stands for 45160.
    CSBCStreamManager(int logLevel, quint16 sbcP2Port, QObject* parent = nullptr);
    ~CSBCStreamManager() override;

    // Streams and MUX entries a connection id may hold; reply bytes a control
    // connection may leave unread. A connection whose unread replies stay
    // above that bound while none of them is written for the stall time is
    // closed; one whose unread replies pass HardPendingFactor times the bound
    // is closed at once.
    void setLimits(int maxStreams, int maxMuxEntries, qint64 maxPendingReplies);
    void setReplyStallTimeout(int ms) { m_replyStallMs = ms; }

    bool isListening() const;
    quint16 serverPort() const;
    QString listenError() const;

    // For inspection.
    int streamCount() const { return mStreamHash.size(); }
    CSBCCustomStream* stream(quint64 key) const { return mStreamHash.value(key, nullptr); }
    const CSBCStreamConnectionManager* muxRegistry() const { return m_Cn_Manager; }
    CSBCTransportManager* transportManager() const { return m_Tr_Manager; }
    // The id of a live control connection; 0 for a socket that is none.
    quint32 connectionId(QTcpSocket* client) const;

    static quint64 streamKey(quint32 connId, quint32 id) { return (quint64(connId) << 32) | id; }

signals:
    void LogMsg(int logLevel, const QString& msg);

public slots:
    void OnSBCP2ClientConnected(QTcpSocket* client);
    void OnSBCP2ClientDisconnected(QTcpSocket* client);
    void OnSBCP2DataReceived(QTcpSocket* client, const QByteArray& data);

private:
    struct ConnectionDesc
    {
        qint64 ka_moment = 0;
        quint32 timeout = 0;
        quint32 id = 0;
        bool closing = false;   // replies left unread: being closed
        // Elapsed ms of the last write progress while the unread replies were
        // above the bound; -1 while they are not.
        qint64 replyProgress = -1;
    };

    void process_SBCP2_CMD_CS(QTcpSocket* client, ConnectionDesc* desc,
                              SBCP2Protocol::QCS_SBCP2CMDPacket* pkt);
    void process_SBCP2_CMD_CM(QTcpSocket* client, ConnectionDesc* desc,
                              SBCP2Protocol::QCM_SBCP2CMDPacket* pkt);
    void process_SBCP2_CMD_KA(QTcpSocket* client, ConnectionDesc* desc,
                              SBCP2Protocol::QKA_SBCP2CMDPacket* pkt);
    void CreateStream(QTcpSocket* client, ConnectionDesc* desc,
                      SBCP2Protocol::QCS_SBCP2CMDPacket* pkt, quint64 key);
    // Empty when the new stream's datagrams cannot reach a media socket of
    // the relay and no stream's datagrams can reach the new stream's sockets;
    // otherwise the refusal.
    QString CheckForwardingLoop(const SBCP2Protocol::CRTPParams& rtp);
    // The loop guard learns the sockets of a stream that has been opened, or
    // forgets those of one that is being closed.
    void GuardStream(const CSBCCustomStream* stream, bool opened);
    void DestroyStream(QTcpSocket* client, ConnectionDesc* desc, qint32 cmd_id, quint64 key);
    // One MUX entry of a "cm"; an empty result when it was linked or removed.
    QString LinkMux(QTcpSocket* client, ConnectionDesc* desc, const SBCP2Protocol::CMUXDesc& mux);

    void SendSBCP2Resp(QTcpSocket* client, qint32 cmd_id, const QString& cmd, quint32 res_id,
                       const QString& res_desc);
    void SendSBC2MsgSS(QTcpSocket* client, CSBCCustomStream* stream);
    void SendFrame(QTcpSocket* client, const QByteArray& data);
    // Empty when every "ss" the command sends fits one frame; otherwise the
    // error of the first MUX entry that would make one too large.
    QString CheckMuxListSizes(ConnectionDesc* desc, const QList<SBCP2Protocol::CMUXDesc>& muxes);
    // Bytes of a "ss" with an empty MUX list.
    static qint64 StatusBaseSize(quint32 streamId, SBCP2Protocol::EStreamType type,
                                 SBCP2Protocol::EStreamDir dir,
                                 const QList<SBCP2Protocol::CMediaDesc>& media,
                                 SBCP2Protocol::EStreamStatus status);
    void OnRepliesWritten(QTcpSocket* client);
    void CheckStalledReaders();
    void CloseUnread(QTcpSocket* client, ConnectionDesc* desc, const QString& why);
    void RemoveSBCP2Client(QTcpSocket* client);
    // The smallest id from 1 upwards that no live connection holds, without
    // a walk over the connections; releaseConnectionID gives one back.
    quint32 getConnectionID();
    void releaseConnectionID(quint32 id);
    qint32 getMSGID();
    bool isLogLeveled(int logLevel) const { return m_logLevel >= logLevel; }

    QTPKTServerTransport* mSBC_P2_Transport;
    int m_logLevel;
    QElapsedTimer m_Elapsed;
    QHash<QTcpSocket*, ConnectionDesc*> mControlConnections;
    // Every id below m_freshConnectionID is held by a live connection or
    // waits in m_releasedConnectionIDs; none from it upwards is held.
    quint32 m_freshConnectionID = 1;
    std::priority_queue<quint32, std::vector<quint32>, std::greater<quint32>> m_releasedConnectionIDs;
    QHash<quint64, CSBCCustomStream*> mStreamHash;
    CSBCTransportManager* m_Tr_Manager = nullptr;
    qint32 m_MsgID = 0;
    CSBCStreamConnectionManager* m_Cn_Manager = nullptr;
    // The media sockets of every stream, as the loop check sees them.
    CSBCMediaLoopGuard m_loopGuard;

    QHash<quint32, int> m_streamsPerClient;
    int m_maxStreams = DefaultMaxStreams;
    int m_maxMuxEntries = DefaultMaxMuxEntries;
    qint64 m_maxPendingReplies = DefaultMaxPendingReplies;
    int m_replyStallMs = DefaultReplyStallMs;
    QTimer* m_stallTimer = nullptr;
};

#endif // CSBCSTREAMMANAGER_H
