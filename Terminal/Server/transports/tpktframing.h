#ifndef TPKTFRAMING_H
#define TPKTFRAMING_H

#include <QByteArray>
#include <QIODevice>
#include <QList>

// RFC 1006 (TPKT) framing shared by the packet client and server:
// version 3, reserved 0, 16-bit big-endian length of the whole frame
// (header included), then the payload.
namespace TPKTFraming {

const int kHeaderSize = 4;
const int kMaxFrameSize = 0xFFFF;
const int kMaxPayloadSize = kMaxFrameSize - kHeaderSize;

enum class ECut { ctNeedMore, ctFrame, ctBadLength };

// Builds the frame of one payload; false when the payload does not fit the
// 16-bit length.
bool BuildFrame(const QByteArray& payload, QByteArray& frame);

// What goes on the wire for one packet: the packet itself in raw mode, else
// its frame. False (and a warning naming `side`) when it cannot be framed.
bool Outgoing(const QByteArray& data, bool raw, QByteArray& out, const char* side);

// Length field of the frame at the start of buf (which holds at least the header).
int FrameLength(const QByteArray& buf);

// Takes the first complete frame off the front of buf and hands out its payload.
// ctNeedMore: the frame is not complete yet (buf untouched).
// ctBadLength: the length field is below the header size (buf untouched).
ECut TakeFrame(QByteArray& buf, QByteArray& payload);

// Takes the complete frame that starts at `pos` in buf: hands out its payload
// and moves `pos` past it, leaving buf itself as it is, so that a run of
// frames costs no move of the bytes after each. Results as for TakeFrame, with
// pos untouched unless a frame is taken.
ECut TakeFrameAt(const QByteArray& buf, int& pos, QByteArray& payload);

// Frames one receiver hands over in one turn of the event loop; the rest
// waits for a later turn, so that one peer's burst does not hold up the
// other peers, timers and sockets of the thread.
const int kMaxFramesPerTurn = 64;
// Bytes taken from a socket into the frame buffer at once: a backlog of
// megabytes stays in the socket's own buffer until it is framed.
const qint64 kReadChunk = 256 * 1024;
// Bytes of a peer's input that a socket of a transport holds before they are
// framed: above this the socket reads nothing more from the system, so that
// TCP slows down a peer that sends faster than its frames are handled. At
// least one whole frame, and no more than one read, so that each read that
// empties the socket's buffer lets it read again.
const qint64 kReadBufferSize = kReadChunk;
static_assert(kReadBufferSize >= kMaxFrameSize && kReadBufferSize <= kReadChunk,
              "the read buffer holds one whole frame and is emptied by one read");
// Bytes sent to a peer of a server transport and not yet taken by the system
// above which the transport hands over no more of that peer's frames until it
// reads: the replies of a peer that does not read them then stop piling up in
// memory, and its own input waits (and TCP slows it down) instead.
const qint64 kMaxUnsentToPeer = 1024 * 1024;

// The next frame of a stream: TakeFrameAt on buf, and while the frame is not
// complete, the bytes before `pos` are dropped (one move per read, not one
// per frame) and up to kReadChunk more are read from `in`. ctNeedMore only
// when `in` has nothing more to give for now.
ECut NextFrame(QIODevice& in, QByteArray& buf, int& pos, QByteArray& payload);

// Accounts `written` more bytes of the send buffer as written and returns the
// payloads whose frame (raw mode: the bytes themselves) is now completely out.
QList<QByteArray> ConfirmSent(QByteArray& sender, quint64& marker, qint64 written, bool raw);

} // namespace TPKTFraming

#endif // TPKTFRAMING_H
