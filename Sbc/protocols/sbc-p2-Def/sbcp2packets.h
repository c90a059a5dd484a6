#ifndef SBCP2PACKETS_H
#define SBCP2PACKETS_H

// SBCP2 packets. Each packet is a heap object without parent that lives for
// one frame: the sender deletes what it wrote, the receiver deletes what it
// read. SBC_P2_Packet() replaces the content of a byte array with the packet's
// XML document, which is sent as one TPKT frame.

#include "Sbc/protocols/sbc-p2-Def/sbcp2types.h"

#include <QByteArray>
#include <QObject>

namespace SBCP2Protocol {

class QCustomSBCP2Packet : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(QCustomSBCP2Packet)
public:
    explicit QCustomSBCP2Packet(QObject* parent);
    ~QCustomSBCP2Packet() override;

    qint32 id() const { return m_id; }
    void set_id(qint32 a_id) { m_id = a_id; }
    EPacketType type() const { return m_type; }
    void set_type(EPacketType a_type) { m_type = a_type; }
    bool isValid() const { return mIsValid; }
    void set_Valid(bool valid) { mIsValid = valid; }

    // Replaces the content of pkt with this packet's document.
    virtual void SBC_P2_Packet(QByteArray& pkt) const = 0;

private:
    bool mIsValid = false;
    qint32 m_id = -1;
    EPacketType m_type = ptNone;
};

class QCustomSBCP2CMDPacket : public QCustomSBCP2Packet
{
    Q_OBJECT
    Q_DISABLE_COPY(QCustomSBCP2CMDPacket)
public:
    explicit QCustomSBCP2CMDPacket(QObject* parent);
    ~QCustomSBCP2CMDPacket() override;

    EPacketCmdDesc CMD() const { return mCMD; }

protected:
    EPacketCmdDesc mCMD = pcdNone;
};

// "cs": creates or destroys a stream on the relay.
class QCS_SBCP2CMDPacket : public QCustomSBCP2CMDPacket
{
    Q_OBJECT
    Q_DISABLE_COPY(QCS_SBCP2CMDPacket)
public:
    // Create command; the stream type is stSBC until one of the set*Stream
    // functions is called.
    QCS_SBCP2CMDPacket(qint32 cmd_id, qint32 stream_id, EStreamDir dir, QObject* parent);
    // Destroy command.
    QCS_SBCP2CMDPacket(qint32 cmd_id, qint32 stream_id, QObject* parent);
    ~QCS_SBCP2CMDPacket() override;

    void SBC_P2_Packet(QByteArray& pkt) const override;

    void setRTPStream(const CRTPParams& rtp);
    void setFileStream(const CFileParams& file);
    void setSBCStream();
    void setMediaList(const QList<CMediaDesc>& lstMedia);

    CMediaStream* getMediaStream() { return &mMediaStream; }
    const CMediaStream* getMediaStream() const { return &mMediaStream; }
    qint32 getStreamID() const { return m_stream_id; }
    bool needDestroy() const { return m_need_destroy; }
    // The stream id as received when it was a number that 32 bits cannot
    // hold (the packet's id is then 0 and names no stream); empty otherwise.
    const QString& badStreamID() const { return m_bad_stream_id; }
    void setBadStreamID(const QString& text) { m_bad_stream_id = text; }

    static EStreamType getEStreamType(const QString& s_name);
    static EStreamDir getEStreamDir(const QString& s_name);
    static ERTPTransportType getERTPTransportType(const QString& s_name);
    static void getSStreamType(EStreamType est, QString& sst);
    static void getSStreamDir(EStreamDir esd, QString& ssd);

    // Text forms of this packet's own values.
    QString getSStreamType() const;
    QString getSStreamDir() const;
    QString getSIPType() const;

private:
    qint32 m_stream_id = 0;
    CMediaStream mMediaStream;
    bool m_need_destroy = false;
    QString m_bad_stream_id;
};

// "cm": sets or switches off MUX entries.
class QCM_SBCP2CMDPacket : public QCustomSBCP2CMDPacket
{
    Q_OBJECT
    Q_DISABLE_COPY(QCM_SBCP2CMDPacket)
public:
    QCM_SBCP2CMDPacket(qint32 cmd_id, QObject* parent);
    ~QCM_SBCP2CMDPacket() override;

    void SBC_P2_Packet(QByteArray& pkt) const override;

    const QList<CMUXDesc>& getMuxList() const { return mMuxList; }
    void setMuxList(const QList<CMUXDesc>& mlst) { mMuxList = mlst; }
    // The first MUX or stream id as received that was a number 32 bits
    // cannot hold; empty when every id fits.
    const QString& badID() const { return mBadID; }
    void setBadID(const QString& text) { mBadID = text; }

private:
    QList<SBCP2Protocol::CMUXDesc> mMuxList;
    QString mBadID;
};

// "ka": keeps the control connection alive.
class QKA_SBCP2CMDPacket : public QCustomSBCP2CMDPacket
{
    Q_OBJECT
    Q_DISABLE_COPY(QKA_SBCP2CMDPacket)
public:
    QKA_SBCP2CMDPacket(qint32 cmd_id, QObject* parent);
    ~QKA_SBCP2CMDPacket() override;

    void SBC_P2_Packet(QByteArray& pkt) const override;

    quint32 TimeOut() const { return mTimeOut; }   // milliseconds
    void setTimeOut(quint32 to) { mTimeOut = to; }

private:
    quint32 mTimeOut = 10000;
};

// "ss": status of one stream, sent by the relay.
class QSS_SBCP2MSGPacket : public QCustomSBCP2Packet
{
    Q_OBJECT
    Q_DISABLE_COPY(QSS_SBCP2MSGPacket)
public:
    QSS_SBCP2MSGPacket(qint32 msg_id, quint32 stream_id, EStreamType type, EStreamDir dir,
                       QObject* parent);
    ~QSS_SBCP2MSGPacket() override;

    void SBC_P2_Packet(QByteArray& pkt) const override;

    void setMediaList(const QList<CMediaDesc>& mlst) { m_MediaList = mlst; }
    void setMUXList(const QList<CMUXDesc>& mlst) { m_MuxList = mlst; }
    const QList<CMediaDesc>& getMediaList() const { return m_MediaList; }
    const QList<CMUXDesc>& getMUXList() const { return m_MuxList; }
    quint32 getStreamID() const { return m_stream_id; }
    EStreamType getStreamType() const { return m_type; }
    EStreamDir getStreamDir() const { return m_dir; }

    void setStatus(EStreamStatus status) { m_status = status; }
    void setStatus(const QString& status);
    EStreamStatus getStatus() const { return m_status; }
    QString getSStatus() const;

private:
    quint32 m_stream_id;
    EStreamType m_type;
    EStreamDir m_dir;
    QList<SBCP2Protocol::CMediaDesc> m_MediaList;
    QList<SBCP2Protocol::CMUXDesc> m_MuxList;
    EStreamStatus m_status = ssNone;
};

// Response to a command, sent by the relay.
class QSBCP2RESPPacket : public QCustomSBCP2Packet
{
    Q_OBJECT
    Q_DISABLE_COPY(QSBCP2RESPPacket)
public:
    QSBCP2RESPPacket(qint32 cmd_id, QString scmd, QObject* parent);
    ~QSBCP2RESPPacket() override;

    void SBC_P2_Packet(QByteArray& pkt) const override;

    void setResult(quint32 res, QString res_desc);

    const QString& commandName() const { return mCMD; }
    quint32 result() const { return mResult; }
    const QString& resultDesc() const { return mResultDesc; }

private:
    QString mCMD;         // name of the answered command
    quint32 mResult = 0;  // 0 for success
    QString mResultDesc;  // error text
};

} // namespace SBCP2Protocol

#endif // SBCP2PACKETS_H
