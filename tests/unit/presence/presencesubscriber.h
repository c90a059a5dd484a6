#pragma once
// Presence subscribers for the tests, sending as a user agent sends over
// UDP: a request goes out again until its final answer comes (RFC 3261 timers
// E and F: after 0.5, 1, 2, 4, 4 ... s, for at most 32 s), so that a datagram
// that a busy machine drops does not fail the test.
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"

#include "tests/unit/endpoint/sipphone.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

// The requests of one SipPhone still waiting for their final answer, sent
// again when due. Answers are matched by Call-ID, CSeq number and method.
class Retransmitter
{
public:
    static constexpr qint64 kT1Ms = 500;
    static constexpr qint64 kT2Ms = 4000;
    static constexpr qint64 kGiveUpMs = 64 * kT1Ms;

    Retransmitter(SipPhone& phone, quint16 server) : mPhone(phone), mServer(server) { mClock.start(); }
    void setServer(quint16 server) { mServer = server; }

    void send(const QByteArray& request)
    {
        mPhone.send(request, mServer);
        SipMessagePtr m = SipMessage::parse(request);
        if (!m)
            return;
        const QByteArray k = key(SipMessage::callId(m.get()), SipMessage::cseqNumber(m.get()), SipMessage::method(m.get()));
        mFinal.remove(k);
        mWaiting.insert(k, {request, mClock.elapsed(), mClock.elapsed() + kT1Ms, kT1Ms});
    }

    // Takes the answers that came and sends again what is due.
    void poll()
    {
        const QList<QByteArray> in = mPhone.answers();
        for (; mSeen < in.size(); ++mSeen) {
            SipMessagePtr m = SipMessage::parse(in.at(mSeen));
            if (!m || SipMessage::isRequest(m.get()) || m->status_code < 200)
                continue;
            const QByteArray k = key(SipMessage::callId(m.get()), SipMessage::cseqNumber(m.get()), SipMessage::cseqMethod(m.get()));
            if (mWaiting.remove(k) > 0 || !mFinal.contains(k))
                mFinal.insert(k, in.at(mSeen));
        }
        const qint64 now = mClock.elapsed();
        for (auto it = mWaiting.begin(); it != mWaiting.end();) {
            if (now - it->sentAt > kGiveUpMs) {
                it = mWaiting.erase(it);
                continue;
            }
            if (now >= it->due) {
                mPhone.send(it->request, mServer);
                it->interval = qMin(2 * it->interval, kT2Ms);
                it->due = now + it->interval;
            }
            ++it;
        }
    }

    // The first final answer to the request cid/cseq/method; null while none.
    SipMessagePtr finalAnswer(const QByteArray& cid, int cseq, const QByteArray& method) const
    {
        const auto it = mFinal.constFind(key(cid, cseq, method));
        return it == mFinal.constEnd() ? nullptr : SipMessage::parse(*it);
    }
    bool waiting() const { return !mWaiting.isEmpty(); }

private:
    struct Waiting {
        QByteArray request;
        qint64 sentAt;
        qint64 due;
        qint64 interval;
    };
    static QByteArray key(const QByteArray& cid, int cseq, const QByteArray& method)
    {
        return cid + ' ' + QByteArray::number(cseq) + ' ' + method.toUpper();
    }

    SipPhone& mPhone;
    quint16 mServer;
    QElapsedTimer mClock;
    QHash<QByteArray, Waiting> mWaiting;
    QHash<QByteArray, QByteArray> mFinal;
    int mSeen = 0;
};

// A subscriber with its own socket on any loopback address (127.0.0.2 is
// another source than 127.0.0.1). It answers every NOTIFY 200, 481 those of
// the Call-ID it refuses, and none at all when mute, as a prober does.
struct PresenceSubscriber {
    SipPhone phone;
    quint16 server;
    Retransmitter out;
    int seen = 0;
    QByteArray refuseCid;
    bool mute = false;

    PresenceSubscriber(const char* address, quint16 serverPort)
        : phone(QHostAddress(QString::fromLatin1(address))), server(serverPort), out(phone, serverPort)
    {
    }

    // Lets the event loop run a little, answers the NOTIFYs that came
    // (unless mute) and sends again the SUBSCRIBEs still unanswered.
    void pump()
    {
        phone.settle(10);
        const QList<QByteArray> in = phone.answers();
        for (; seen < in.size(); ++seen) {
            SipMessagePtr m = SipMessage::parse(in.at(seen));
            if (mute || !m || !SipMessage::isRequest(m.get()) || SipMessage::method(m.get()) != "NOTIFY")
                continue;
            SipMessagePtr r = SipResponse::create(m.get(), SipMessage::callId(m.get()) == refuseCid ? 481 : 200);
            phone.send(SipMessage::toBytes(r.get()), server);
        }
        out.poll();
    }
    // Answers every NOTIFY received so far, those already let pass too.
    void answerAll()
    {
        mute = false;
        seen = 0;
    }
    void send(const QByteArray& cid, int cseq, int expires, const QByteArray& toTag = QByteArray())
    {
        QByteArray r = phone.request("SUBSCRIBE", "alice", cid, cseq, cid + '.' + QByteArray::number(cseq), server,
                                     expires, "Event: presence\r\n");
        if (!toTag.isEmpty())
            r.replace("To: <sip:alice@127.0.0.1>", "To: <sip:alice@127.0.0.1>;tag=" + toTag);
        out.send(r);
    }
    // The final answer to the SUBSCRIBE cid/cseq; null when none came
    // while it was sent again for the time a user agent tries.
    SipMessagePtr answer(const QByteArray& cid, int cseq)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < Retransmitter::kGiveUpMs + 2000) {
            pump();
            if (SipMessagePtr m = out.finalAnswer(cid, cseq, "SUBSCRIBE"))
                return m;
        }
        return nullptr;
    }
    SipMessagePtr subscribe(const QByteArray& cid, int cseq, int expires, const QByteArray& toTag = QByteArray())
    {
        send(cid, cseq, expires, toTag);
        return answer(cid, cseq);
    }
    // NOTIFYs received for cid (retransmissions included).
    int notifies(const QByteArray& cid) const
    {
        int n = 0;
        for (const QByteArray& d : phone.answers()) {
            SipMessagePtr m = SipMessage::parse(d);
            n += m && SipMessage::isRequest(m.get()) && SipMessage::method(m.get()) == "NOTIFY"
                         && SipMessage::callId(m.get()) == cid
                     ? 1
                     : 0;
        }
        return n;
    }
    // Distinct From tags of the NOTIFYs received from datagram `from` on:
    // the subscriptions (dialogs) that sent one since.
    QSet<QByteArray> notifyingDialogs(int from) const
    {
        QSet<QByteArray> tags;
        const QList<QByteArray> in = phone.answers();
        for (int i = from; i < in.size(); ++i) {
            SipMessagePtr m = SipMessage::parse(in.at(i));
            if (m && SipMessage::isRequest(m.get()) && SipMessage::method(m.get()) == "NOTIFY")
                tags.insert(SipMessage::fromTag(m.get()));
        }
        return tags;
    }
};
