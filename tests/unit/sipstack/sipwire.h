#pragma once
// Test helpers: a fake wire under the stack and SIP request texts.
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipstack.h"

#include <QByteArray>
#include <QList>

struct SentDatagram {
    qintptr sock;
    QByteArray data;
    QHostAddress host;
    quint16 port;

    SipMessagePtr parse() const { return SipMessage::parse(data); }
    int status() const
    {
        SipMessagePtr m = parse();
        return m ? m->status_code : -1;
    }
    QByteArray method() const { SipMessagePtr m = parse(); return SipMessage::cseqMethod(m.get()); }
};

// Collects what the stack sends; can be told to fail.
struct FakeWire {
    QList<SentDatagram> sent;
    bool fail = false;
    void attach(SipStack& stack)
    {
        stack.setSendFunction([this](qintptr sock, const QByteArray& d, const QHostAddress& h, quint16 p, const QHostAddress&) {
            if (fail)
                return false;
            sent.append({sock, d, h, p});
            return true;
        });
    }
    QList<int> statuses() const
    {
        QList<int> out;
        for (const SentDatagram& d : sent)
            out.append(d.status());
        return out;
    }
};

inline SipPacketInfo peerInfo(quint16 port = 5070)
{
    SipPacketInfo i;
    i.sock = 7;
    i.source = QHostAddress(QStringLiteral("127.0.0.1"));
    i.sourcePort = port;
    i.localAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    i.localPort = 5060;
    return i;
}

inline QByteArray sipRequest(const QByteArray& method, const QByteArray& branch, const QByteArray& callId,
                             int cseq = 1, const QByteArray& toTag = QByteArray(),
                             const QByteArray& cseqMethod = QByteArray(),
                             const QByteArray& extra = QByteArray(), const QByteArray& body = QByteArray())
{
    QByteArray m = method + " sip:sbc@127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" + branch + "\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:alice@127.0.0.1>;tag=fromtag1\r\n"
        "To: <sip:sbc@127.0.0.1>" + (toTag.isEmpty() ? QByteArray() : ";tag=" + toTag) + "\r\n"
        "Call-ID: " + callId + "\r\n"
        "CSeq: " + QByteArray::number(cseq) + ' ' + (cseqMethod.isEmpty() ? method : cseqMethod) + "\r\n"
        "Contact: <sip:alice@127.0.0.1:5070>\r\n" + extra;
    if (!body.isEmpty())
        m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return m;
}
