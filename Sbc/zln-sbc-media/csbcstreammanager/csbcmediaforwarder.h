#ifndef CSBCMEDIAFORWARDER_H
#define CSBCMEDIAFORWARDER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QVector>

class CSBCCustomStream;
class CSBCCustomRTPStream;

// Header fields that an outgoing stream gives to every packet it forwards:
// its own SSRC, and sequence numbers and timestamps that keep the deltas of
// the source they come from. When the source changes (another incoming
// stream, or a new SSRC on the same one) the numbering is re-based so that it
// goes on from the last packet sent.
class CRTPForwardNumbering
{
public:
    CRTPForwardNumbering();
    // Test hook: fixed SSRC and the first sequence number and timestamp.
    CRTPForwardNumbering(quint32 ssrc, quint16 seq, quint32 ts);

    // Sequence number and timestamp for a packet of `source` (any tag that
    // names the incoming stream) with the incoming `ssrc`, `seq` and `ts`;
    // `rate` is the clock rate of the outgoing media, used to advance the
    // timestamp over the pause at a re-base; `nowMs` a monotonic clock.
    void map(const void* source, quint32 ssrc, quint16 seq, quint32 ts, quint32 rate, qint64 nowMs,
             quint16& outSeq, quint32& outTs);

    quint32 ssrc() const { return m_ssrc; }

private:
    quint32 m_ssrc;
    bool m_sent = false;           // a packet has left with this numbering
    const void* m_source = nullptr;
    quint32 m_sourceSsrc = 0;
    quint16 m_seqDelta = 0;        // out = in + delta, modulo 2^16
    quint32 m_tsDelta = 0;         // out = in + delta, modulo 2^32
    quint16 m_lastSeq;             // last sent (or the first to send)
    quint32 m_lastTs;
    qint64 m_lastMs = 0;
};

// Passes RTP between linked streams. A route takes every packet of one
// payload type received on an incoming stream and sends it on an outgoing
// stream with the outgoing media's payload type and the outgoing stream's
// numbering; payload, CSRCs, header extension, padding and marker go on
// unchanged. Streams are not owned: their routes must be removed before they
// are deleted.
class CSBCMediaForwarder : public QObject
{
    Q_OBJECT
public:
    explicit CSBCMediaForwarder(QObject* parent = nullptr);
    ~CSBCMediaForwarder() override;

    // Whether addRoute would take this route: both streams are started RTP
    // streams of the right direction and both payload types fit RTP (0..127).
    static bool canRoute(const CSBCCustomStream* in, quint8 inPt, const CSBCCustomStream* out,
                         quint8 outPt);
    // False (nothing changed) when canRoute is false.
    bool addRoute(CSBCCustomStream* in, quint8 inPt, CSBCCustomStream* out, quint8 outPt,
                  quint32 outRate);
    void removeRoute(CSBCCustomStream* in, quint8 inPt, CSBCCustomStream* out, quint8 outPt);
    // Forgets the numbering of an outgoing stream that is going away (its
    // routes are gone already). Until then relinking keeps its SSRC.
    void dropStream(CSBCCustomStream* stream);

    // Routes in service, each counted once.
    int routeCount() const;
    quint64 forwarded() const { return m_forwarded; }
    quint64 dropped() const { return m_dropped; }

private:
    struct Route
    {
        quint8 inPt;
        quint8 outPt;
        quint32 outRate;
        CSBCCustomRTPStream* out;
        int refs;   // MUX entries naming this route
    };
    struct Tap;
    struct Output
    {
        CRTPForwardNumbering numbering;
    };

    void forward(Tap* tap, const QByteArray& datagram);

    QHash<CSBCCustomStream*, Tap*> m_taps;          // by incoming stream
    QHash<CSBCCustomStream*, Output*> m_outputs;    // by outgoing stream, while it lives
    QElapsedTimer m_clock;
    quint64 m_forwarded = 0;
    quint64 m_dropped = 0;
};

#endif // CSBCMEDIAFORWARDER_H
