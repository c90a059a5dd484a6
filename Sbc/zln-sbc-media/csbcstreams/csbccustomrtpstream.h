#ifndef CSBCCUSTOMRTPSTREAM_H
#define CSBCCUSTOMRTPSTREAM_H

#include <QHostAddress>
#include <QPointer>

#include "Sbc/zln-sbc-media/csbcstreams/csbccustomstream.h"
#include "Sbc/zln-sbc-media/csbctransportmanager/csbctransportmanager.h"

// An RTP stream: its RTP connection (and RTCP on the next ports) opened
// through the transport manager, closed again when the stream is deleted.
class CSBCCustomRTPStream : public CSBCCustomStream
{
    Q_OBJECT
public:
    CSBCCustomRTPStream(quint64 key, SBCP2Protocol::EStreamDir sd,
                        SBCP2Protocol::ERTPTransportType tt, const QHostAddress& localAddr,
                        quint16 localPort, const QHostAddress& remoteAddr, quint16 remotePort,
                        bool srv, bool rtcp, CSBCTransportManager* tm,
                        const QList<SBCP2Protocol::CMediaDesc>& media, QObject* parent = nullptr);
    ~CSBCCustomRTPStream() override;

    ETransportType convertRTP2TT() const;
    static void ETOE2STR(ETransportOperationError err, QString& text);
    // Payload type and clock rate of the first media marked default.
    bool getDefaultMedia(quint8& media, quint32& rate) const;

    const QHostAddress& localAddress() const { return m_localAddr; }
    quint16 localPort() const { return m_localPort; }
    const QHostAddress& remoteAddress() const { return m_remoteAddr; }
    quint16 remotePort() const { return m_remotePort; }

    CSBCCustomTransportConnection* rtp_transport() const { return m_rtp_t; }
    CSBCCustomTransportConnection* rtcp_transport() const { return m_rtcp_t; }

    virtual void start() {}

protected:
    // Opens the connections; `in_dir` becomes their incoming flag.
    void start(bool in_dir);
    // After a start: the default media that configures the stream's filter.
    // False when the stream did not start, or (the stream then does not
    // start, "default media") when no media is marked default.
    bool defaultMediaForFilter(quint8& media, quint32& rate);

    SBCP2Protocol::ERTPTransportType m_tt;
    QHostAddress m_localAddr;
    quint16 m_localPort;
    QHostAddress m_remoteAddr;
    quint16 m_remotePort;
    bool m_srv;
    bool m_rtcp;
    QPointer<CSBCTransportManager> m_tm;   // not owned
    CSBCCustomTransportConnection* m_rtp_t = nullptr;
    CSBCCustomTransportConnection* m_rtcp_t = nullptr;
    ETransportOperationError m_tr_rtp_err = toeSuccess;
    ETransportOperationError m_tr_rtcp_err = toeSuccess;
};

#endif // CSBCCUSTOMRTPSTREAM_H
