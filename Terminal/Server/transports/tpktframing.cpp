#include "Terminal/Server/transports/tpktframing.h"

#include <QDebug>
#include <QString>

namespace TPKTFraming {

namespace {

// The length field of the frame header at `header` (its first 4 bytes).
int lengthAt(const char* header)
{
    return int(quint8(header[2])) * 256 + int(quint8(header[3]));
}

} // namespace

bool BuildFrame(const QByteArray& payload, QByteArray& frame)
{
    if (payload.size() > kMaxPayloadSize)
        return false;
    const int length = payload.size() + kHeaderSize;
    frame.clear();
    frame.reserve(length);
    frame.append(char(0x03));
    frame.append(char(0x00));
    frame.append(char((length >> 8) & 0xFF));
    frame.append(char(length & 0xFF));
    frame.append(payload);
    return true;
}

bool Outgoing(const QByteArray& data, bool raw, QByteArray& out, const char* side)
{
    if (raw) {
        out = data;
        return true;
    }
    if (BuildFrame(data, out))
        return true;
    qWarning().noquote() << QString("%1: packet of %2 bytes does not fit a frame, not sent")
                                .arg(QLatin1String(side))
                                .arg(data.size());
    return false;
}

int FrameLength(const QByteArray& buf)
{
    return lengthAt(buf.constData());
}

ECut TakeFrame(QByteArray& buf, QByteArray& payload)
{
    int pos = 0;
    const ECut cut = TakeFrameAt(buf, pos, payload);
    if (cut == ECut::ctFrame)
        buf.remove(0, pos);
    return cut;
}

ECut TakeFrameAt(const QByteArray& buf, int& pos, QByteArray& payload)
{
    const int available = buf.size() - pos;
    if (available < kHeaderSize)
        return ECut::ctNeedMore;
    const char* at = buf.constData() + pos;
    const int length = lengthAt(at);
    if (length < kHeaderSize)
        return ECut::ctBadLength;
    if (available < length)
        return ECut::ctNeedMore;
    payload = QByteArray(at + kHeaderSize, length - kHeaderSize);
    pos += length;
    return ECut::ctFrame;
}

ECut NextFrame(QIODevice& in, QByteArray& buf, int& pos, QByteArray& payload)
{
    for (;;) {
        const ECut cut = TakeFrameAt(buf, pos, payload);
        if (cut != ECut::ctNeedMore)
            return cut;
        buf.remove(0, pos);
        pos = 0;
        if (in.bytesAvailable() <= 0)
            return ECut::ctNeedMore;
        buf.append(in.read(kReadChunk));
    }
}

QList<QByteArray> ConfirmSent(QByteArray& sender, quint64& marker, qint64 written, bool raw)
{
    QList<QByteArray> done;
    if (written <= 0)
        return done;
    if (raw) {
        const int n = int(qMin<qint64>(written, sender.size()));
        if (n > 0) {
            done << sender.left(n);
            sender.remove(0, n);
        }
        marker = 0;
        return done;
    }
    marker += quint64(written);
    // The confirmed frames leave the buffer in one piece: megabytes of
    // replies are not moved once per frame.
    int pos = 0;
    while (sender.size() - pos >= kHeaderSize) {
        const int length = FrameLength(QByteArray::fromRawData(sender.constData() + pos, kHeaderSize));
        if (length < kHeaderSize || length > sender.size() - pos) {
            // Never written by this side: drop the accounting instead of guessing.
            sender.clear();
            pos = 0;
            break;
        }
        if (marker < quint64(length))
            break;
        done << sender.mid(pos + kHeaderSize, length - kHeaderSize);
        pos += length;
        marker -= quint64(length);
    }
    if (pos > 0)
        sender.remove(0, pos);
    if (sender.isEmpty())
        marker = 0;
    return done;
}

} // namespace TPKTFraming
