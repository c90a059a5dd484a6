#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmediaforwarder.h"

#include <QRandomGenerator>

#include "Sbc/rtpstack/rtppacket.h"
#include "Sbc/zln-sbc-media/csbcstreams/csbccustomrtpstream.h"

namespace {

void put16(uchar* p, quint16 v)
{
    p[0] = uchar(v >> 8);
    p[1] = uchar(v);
}

void put32(uchar* p, quint32 v)
{
    put16(p, quint16(v >> 16));
    put16(p + 2, quint16(v));
}

// RTCP sender and receiver reports (200, 201) look like marked RTP packets of
// type 72 and 73: such packets are not sent.
bool readsAsRtcp(quint8 pt, bool marker)
{
    return marker && (pt == 72 || pt == 73);
}

} // namespace

// ---------------------------------------------------------------------------

CRTPForwardNumbering::CRTPForwardNumbering()
    : m_ssrc(QRandomGenerator::global()->generate())
    , m_lastSeq(quint16(QRandomGenerator::global()->generate()))
    , m_lastTs(QRandomGenerator::global()->generate())
{
}

CRTPForwardNumbering::CRTPForwardNumbering(quint32 ssrc, quint16 seq, quint32 ts)
    : m_ssrc(ssrc), m_lastSeq(seq), m_lastTs(ts)
{
}

void CRTPForwardNumbering::map(const void* source, quint32 ssrc, quint16 seq, quint32 ts,
                               quint32 rate, qint64 nowMs, quint16& outSeq, quint32& outTs)
{
    if (!m_sent || source != m_source || ssrc != m_sourceSsrc) {
        quint16 baseSeq = m_lastSeq;
        quint32 baseTs = m_lastTs;
        if (m_sent) {
            // Go on after the last packet sent, the timestamp advanced by the
            // pause since then (at least one tick, so it never repeats).
            baseSeq = quint16(m_lastSeq + 1);
            const qint64 pauseMs = qMax<qint64>(0, nowMs - m_lastMs);
            const quint64 ticks = quint64(pauseMs) * rate / 1000;
            baseTs = m_lastTs + quint32(ticks ? ticks : 1);
        }
        m_seqDelta = quint16(baseSeq - seq);
        m_tsDelta = baseTs - ts;
        m_source = source;
        m_sourceSsrc = ssrc;
    }
    outSeq = quint16(seq + m_seqDelta);
    outTs = ts + m_tsDelta;
    // A late packet does not move the point a re-base goes on from.
    if (!m_sent || qint16(quint16(outSeq - m_lastSeq)) > 0) {
        m_lastSeq = outSeq;
        m_lastTs = outTs;
        m_lastMs = nowMs;
    }
    m_sent = true;
}

// ---------------------------------------------------------------------------

struct CSBCMediaForwarder::Tap
{
    CSBCCustomStream* in = nullptr;
    QMetaObject::Connection conn;
    QVector<Route> routes;
};

CSBCMediaForwarder::CSBCMediaForwarder(QObject* parent) : QObject(parent)
{
    m_clock.start();
}

CSBCMediaForwarder::~CSBCMediaForwarder()
{
    for (Tap* tap : qAsConst(m_taps)) {
        disconnect(tap->conn);
        delete tap;
    }
    m_taps.clear();
    qDeleteAll(m_outputs);
    m_outputs.clear();
}

bool CSBCMediaForwarder::canRoute(const CSBCCustomStream* in, quint8 inPt,
                                  const CSBCCustomStream* out, quint8 outPt)
{
    auto* rtpIn = qobject_cast<const CSBCCustomRTPStream*>(in);
    auto* rtpOut = qobject_cast<const CSBCCustomRTPStream*>(out);
    return rtpIn && rtpOut && rtpIn->StreamDir() == SBCP2Protocol::sdIn
           && rtpOut->StreamDir() == SBCP2Protocol::sdOut && rtpIn->rtp_transport()
           && rtpOut->rtp_transport() && inPt <= 127 && outPt <= 127;
}

bool CSBCMediaForwarder::addRoute(CSBCCustomStream* in, quint8 inPt, CSBCCustomStream* out,
                                  quint8 outPt, quint32 outRate)
{
    if (!canRoute(in, inPt, out, outPt))
        return false;
    auto* rtpIn = qobject_cast<CSBCCustomRTPStream*>(in);
    auto* rtpOut = qobject_cast<CSBCCustomRTPStream*>(out);

    Tap* tap = m_taps.value(in, nullptr);
    if (!tap) {
        tap = new Tap;
        tap->in = in;
        tap->conn = connect(rtpIn->rtp_transport(), &CSBCCustomTransportConnection::ReceiveData,
                            this, [this, tap](const QByteArray& d) { forward(tap, d); });
        m_taps.insert(in, tap);
    }
    bool found = false;
    for (Route& r : tap->routes) {
        if (r.inPt == inPt && r.out == rtpOut && r.outPt == outPt) {
            ++r.refs;   // a second MUX entry for the same route
            found = true;
            break;
        }
    }
    if (!found)
        tap->routes.append(Route{inPt, outPt, outRate, rtpOut, 1});

    if (!m_outputs.contains(out))
        m_outputs.insert(out, new Output);
    return true;
}

void CSBCMediaForwarder::removeRoute(CSBCCustomStream* in, quint8 inPt, CSBCCustomStream* out,
                                     quint8 outPt)
{
    Tap* tap = m_taps.value(in, nullptr);
    if (!tap)
        return;
    bool removed = false;
    for (int i = 0; i < tap->routes.size(); ++i) {
        Route& r = tap->routes[i];
        if (r.inPt == inPt && static_cast<CSBCCustomStream*>(r.out) == out && r.outPt == outPt) {
            if (--r.refs <= 0)
                tap->routes.remove(i);
            removed = true;
            break;
        }
    }
    if (!removed)
        return;
    if (tap->routes.isEmpty()) {
        disconnect(tap->conn);
        m_taps.remove(in);
        delete tap;
    }
}

void CSBCMediaForwarder::dropStream(CSBCCustomStream* stream)
{
    delete m_outputs.take(stream);
}

int CSBCMediaForwarder::routeCount() const
{
    int n = 0;
    for (const Tap* tap : m_taps)
        n += tap->routes.size();
    return n;
}

void CSBCMediaForwarder::forward(Tap* tap, const QByteArray& datagram)
{
    if (datagram.size() < RtpPacket::FixedHeaderSize)
        return;
    const uchar* p = reinterpret_cast<const uchar*>(datagram.constData());
    const quint8 pt = p[1] & 0x7F;
    const bool marker = (p[1] & 0x80) != 0;

    RtpHeader header;
    bool validated = false;
    for (int i = 0; i < tap->routes.size(); ++i) {
        const Route r = tap->routes.at(i);
        if (r.inPt != pt)
            continue;
        if (!validated) {
            if (!RtpHeader::parse(datagram, header)) {
                ++m_dropped;
                return;
            }
            validated = true;
        }
        Output* o = m_outputs.value(r.out, nullptr);
        CSBCCustomTransportConnection* conn = r.out->rtp_transport();
        if (!o || !conn || readsAsRtcp(r.outPt, marker)) {
            ++m_dropped;
            continue;
        }
        quint16 seq = 0;
        quint32 ts = 0;
        o->numbering.map(tap->in, header.ssrc, header.seq, header.ts, r.outRate,
                         m_clock.elapsed(), seq, ts);
        QByteArray outData(datagram.constData(), datagram.size());
        uchar* q = reinterpret_cast<uchar*>(outData.data());
        q[1] = uchar((marker ? 0x80 : 0) | r.outPt);
        put16(q + 2, seq);
        put32(q + 4, ts);
        put32(q + 8, o->numbering.ssrc());
        if (conn->SendData(outData))
            ++m_forwarded;
        else
            ++m_dropped;
    }
}
