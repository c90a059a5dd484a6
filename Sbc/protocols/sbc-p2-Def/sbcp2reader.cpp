#include "Sbc/protocols/sbc-p2-Def/sbcp2reader.h"

namespace SBCP2Protocol {

namespace {

// True while there are tokens left; a malformed or cut-off document ends the
// reading with what was read so far.
bool moreTokens(const QXmlStreamReader& stream)
{
    return !stream.atEnd() && !stream.hasError();
}

bool isStart(const QXmlStreamReader& stream, QLatin1String name)
{
    return stream.isStartElement() && stream.name() == name;
}

bool isEnd(const QXmlStreamReader& stream, QLatin1String name)
{
    return stream.isEndElement() && stream.name() == name;
}

// The text of the element whose start tag is the current token: the reader
// advances by one token and takes its characters; empty when the element is
// empty or starts with a child element.
QString elementText(QXmlStreamReader& stream)
{
    stream.readNext();
    return stream.isCharacters() ? stream.text().toString() : QString();
}

// Unsigned decimal numbers; 0 when not a number.
quint32 toUInt32(const QStringRef& text)
{
    return text.toUInt(nullptr, 10);
}

quint32 toUInt32(const QString& text)
{
    return text.toUInt(nullptr, 10);
}

// A decimal id of 32 bits. A text that is no number reads as 0. A number
// that 32 bits cannot hold also reads as 0, and its text goes to `bad` (when
// that is still empty): such an id must be refused, never taken as stream 0.
// `signedToo` accepts -2147483648..-1 as well, taken by their 32 bits.
quint32 readId32(const QStringRef& text, bool signedToo, QString& bad)
{
    const QStringRef t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-'))) {
        negative = t.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == t.size())
        return 0;
    quint64 value = 0;
    bool tooLarge = false;
    for (; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
        if (!tooLarge) {
            value = value * 10 + quint64(c.unicode() - '0');
            tooLarge = value > 0xFFFFFFFFull;
        }
    }
    if (negative && value != 0 && (!signedToo || value > 0x80000000ull))
        tooLarge = true;
    if (tooLarge) {
        if (bad.isEmpty())
            bad = t.toString();
        return 0;
    }
    return negative ? quint32(0 - quint32(value)) : quint32(value);
}

// "media" of an IN or OUT element: the low 8 bits of the number.
quint8 mediaIdOf(const QXmlStreamAttributes& attrs)
{
    return quint8(toUInt32(attrs.value(QLatin1String("media"))) & 0xFFu);
}

// A "MEDIA" element; false (element dropped) when "id" or "rate" is not an
// unsigned number.
bool readMedia(QXmlStreamReader& stream, CMediaDesc& media)
{
    const QXmlStreamAttributes attrs = stream.attributes();
    bool idOk = false;
    bool rateOk = false;
    const quint32 id = attrs.value(QLatin1String("id")).toUInt(&idOk, 10);
    const quint32 rate = attrs.value(QLatin1String("rate")).toUInt(&rateOk, 10);
    if (!idOk || !rateOk)
        return false;
    media.id = quint8(id & 0xFFu);
    media.rate = rate;
    media.fmtp = attrs.value(QLatin1String("fmtp")).toString();
    media.dflt = attrs.value(QLatin1String("def")) == QLatin1String("yes");
    media.desc = elementText(stream);
    return true;
}

// An "IN" or "OUT" element of a MUX entry.
void readMuxEnd(QXmlStreamReader& stream, CStreamMediaDesc& end, QString& bad)
{
    end.media_id = mediaIdOf(stream.attributes());
    const QString text = elementText(stream);
    end.stream_id = readId32(QStringRef(&text), false, bad);
}

// Reads "IN"/"OUT" into the working entry when the current token is one.
bool readMuxEnds(QXmlStreamReader& stream, CMUXDesc& mux, QString& bad)
{
    if (isStart(stream, QLatin1String("IN"))) {
        mux.off = false;
        readMuxEnd(stream, mux.in, bad);
        return true;
    }
    if (isStart(stream, QLatin1String("OUT"))) {
        mux.off = false;
        readMuxEnd(stream, mux.out, bad);
        return true;
    }
    return false;
}

// The start of a "MUX" element: a new working entry, off until IN or OUT.
void startMux(const QXmlStreamReader& stream, CMUXDesc& mux, QString& bad)
{
    mux.id = readId32(stream.attributes().value(QLatin1String("id")), false, bad);
    mux.off = true;
}

} // namespace

QObject* unpackPacket(const QByteArray& pkt, EPacketCmdDesc& cmd, EPacketMsgDesc& msg,
                      EPacketType& res)
{
    res = ptNone;
    cmd = pcdNone;
    msg = pmdNone;

    QXmlStreamReader stream(pkt);
    while (moreTokens(stream)) {
        if (stream.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attrs = stream.attributes();
        bool idOk = false;
        const int id = attrs.value(QLatin1String("id")).toInt(&idOk, 10);
        if (!idOk)
            continue;

        // This element is the root.
        const QStringRef root = stream.name();
        const QString name = attrs.value(QLatin1String("name")).toString();
        if (root == QLatin1String("CMD")) {
            res = ptCmd;
            if (!attrs.hasAttribute(QLatin1String("name")))
                return nullptr;
            cmd = getPacketCmdEnum(name);
            switch (cmd) {
            case pcdCS:
                return unpackPacketCMD_CS(stream, id);
            case pcdCM:
                return unpackPacketCMD_CM(stream, id);
            case pcdKA:
                return unpackPacketCMD_KA(stream, id);
            default:
                return nullptr;
            }
        }
        if (root == QLatin1String("MSG")) {
            res = ptMsg;
            msg = getPacketMsgEnum(name);
            return msg == pmdSS ? unpackPacketMSG_SS(stream, id) : nullptr;
        }
        if (root == QLatin1String("RESP")) {
            res = ptResp;
            cmd = getPacketCmdEnum(name);
            const quint32 result = toUInt32(attrs.value(QLatin1String("result")));
            return unpackPacketRESP(stream, id, name, result);
        }
        return nullptr;
    }
    return nullptr;
}

QCS_SBCP2CMDPacket* unpackPacketCMD_CS(QXmlStreamReader& stream, int id)
{
    QCS_SBCP2CMDPacket* packet = nullptr;
    EStreamType streamType = stNone;
    bool insideRtp = false;
    CRTPParams rtp;
    CFileParams file;
    QList<CMediaDesc> media;

    while (moreTokens(stream)) {
        stream.readNext();
        if (isEnd(stream, QLatin1String("RTP"))) {
            insideRtp = false;
            continue;
        }
        if (!stream.isStartElement())
            continue;

        if (isStart(stream, QLatin1String("STREAM"))) {
            const QXmlStreamAttributes attrs = stream.attributes();
            if (!attrs.hasAttribute(QLatin1String("id")))
                continue;
            // Signed on the wire, unsigned in "cm" and "ss": either form of
            // the same 32 bits names the same stream.
            QString bad;
            const qint32 streamId = qint32(readId32(attrs.value(QLatin1String("id")), true, bad));
            // A later STREAM replaces what an earlier one started.
            delete packet;
            packet = nullptr;
            if (!attrs.hasAttribute(QLatin1String("type")) || !attrs.hasAttribute(QLatin1String("dir"))) {
                auto* destroy = new QCS_SBCP2CMDPacket(id, streamId, nullptr);
                destroy->setBadStreamID(bad);
                return destroy;
            }
            packet = new QCS_SBCP2CMDPacket(
                id, streamId, streamDirFromText(attrs.value(QLatin1String("dir")).toString()), nullptr);
            packet->setBadStreamID(bad);
            streamType = streamTypeFromText(attrs.value(QLatin1String("type")).toString());
            continue;
        }
        if (!packet)
            continue;

        if (isStart(stream, QLatin1String("MEDIA"))) {
            CMediaDesc desc;
            if (readMedia(stream, desc))
                media.append(desc);
        } else if (isStart(stream, QLatin1String("RTP"))) {
            if (streamType == stRTP) {
                insideRtp = true;
                rtp.OffRTCP = stream.attributes().value(QLatin1String("rtcp")) == QLatin1String("no");
            }
        } else if (isStart(stream, QLatin1String("IP"))) {
            if (insideRtp) {
                const QXmlStreamAttributes attrs = stream.attributes();
                rtp.trType = rtpTransportTypeFromText(attrs.value(QLatin1String("type")).toString());
                if (rtp.trType != ttNone)
                    rtp.isActive = attrs.value(QLatin1String("srv")) == QLatin1String("no");
            }
        } else if (isStart(stream, QLatin1String("ADDR"))) {
            if (insideRtp) {
                const QXmlStreamAttributes attrs = stream.attributes();
                const bool local = attrs.value(QLatin1String("dir")) == QLatin1String("local");
                const quint16 port = attrs.value(QLatin1String("port")).toUShort(nullptr, 10);
                const QHostAddress addr(elementText(stream));
                if (local) {
                    rtp.localAddr = addr;
                    rtp.localPort = port;
                } else {
                    rtp.remoteAddr = addr;
                    rtp.remotePort = port;
                }
            }
        } else if (isStart(stream, QLatin1String("FILE"))) {
            file.place = elementText(stream);
        }
    }

    if (!packet)
        return nullptr;
    switch (streamType) {
    case stFile:
        packet->setFileStream(file);
        break;
    case stSBC:
        packet->setSBCStream();
        break;
    case stRTP:
        packet->setRTPStream(rtp);
        break;
    default:
        break;   // keeps the type the constructor gave
    }
    packet->setMediaList(media);
    return packet;
}

QCM_SBCP2CMDPacket* unpackPacketCMD_CM(QXmlStreamReader& stream, int id)
{
    auto* packet = new QCM_SBCP2CMDPacket(id, nullptr);
    CMUXDesc mux;
    bool muxSeen = false;
    QList<CMUXDesc> list;
    QString bad;

    while (moreTokens(stream)) {
        stream.readNext();
        if (isStart(stream, QLatin1String("MUX"))) {
            startMux(stream, mux, bad);
            muxSeen = true;
        } else if (muxSeen && readMuxEnds(stream, mux, bad)) {
            // IN or OUT read
        } else if (isEnd(stream, QLatin1String("MUX"))) {
            list.append(mux);
        }
    }
    packet->setMuxList(list);
    packet->setBadID(bad);
    return packet;
}

QKA_SBCP2CMDPacket* unpackPacketCMD_KA(QXmlStreamReader& stream, int id)
{
    auto* packet = new QKA_SBCP2CMDPacket(id, nullptr);
    while (moreTokens(stream)) {
        stream.readNext();
        if (isStart(stream, QLatin1String("TIMEOUT"))) {
            packet->setTimeOut(toUInt32(elementText(stream)));
            break;
        }
    }
    return packet;
}

QSBCP2RESPPacket* unpackPacketRESP(QXmlStreamReader& stream, int id, const QString& scmd,
                                   quint32 res)
{
    auto* packet = new QSBCP2RESPPacket(id, scmd, nullptr);
    QString desc;
    if (res != 0) {
        while (moreTokens(stream)) {
            stream.readNext();
            if (isStart(stream, QLatin1String("ERROR"))) {
                desc = elementText(stream);
                break;
            }
        }
    }
    packet->setResult(res, desc);
    return packet;
}

QSS_SBCP2MSGPacket* unpackPacketMSG_SS(QXmlStreamReader& stream, int id)
{
    QSS_SBCP2MSGPacket* packet = nullptr;
    CMUXDesc mux;
    bool insideMux = false;
    QList<CMediaDesc> media;
    QList<CMUXDesc> muxes;
    QString ignored;   // nothing acts on a "ss": its ids are taken as they read

    while (moreTokens(stream)) {
        stream.readNext();
        if (isEnd(stream, QLatin1String("MUX"))) {
            muxes.append(mux);
            insideMux = false;
            continue;
        }
        if (!stream.isStartElement())
            continue;

        if (isStart(stream, QLatin1String("STREAM"))) {
            const QXmlStreamAttributes attrs = stream.attributes();
            // A later STREAM replaces what an earlier one started.
            delete packet;
            packet = new QSS_SBCP2MSGPacket(
                id, toUInt32(attrs.value(QLatin1String("id"))),
                streamTypeFromText(attrs.value(QLatin1String("type")).toString()),
                streamDirFromText(attrs.value(QLatin1String("dir")).toString()), nullptr);
            continue;
        }
        if (!packet)
            continue;

        if (isStart(stream, QLatin1String("STATUS"))) {
            packet->setStatus(elementText(stream));
        } else if (isStart(stream, QLatin1String("MEDIA"))) {
            CMediaDesc desc;
            if (readMedia(stream, desc))
                media.append(desc);
        } else if (isStart(stream, QLatin1String("MUX"))) {
            startMux(stream, mux, ignored);
            insideMux = true;
        } else if (insideMux) {
            readMuxEnds(stream, mux, ignored);
        }
    }

    if (packet) {
        packet->setMUXList(muxes);
        packet->setMediaList(media);
    }
    return packet;
}

} // namespace SBCP2Protocol
