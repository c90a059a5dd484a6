#pragma once
// A SIP client on a loopback UDP socket for the endpoint tests: it writes
// requests and collects what comes back.
#include "Sbc/sipstack/sipdigestserver.h"
#include "Sbc/sipstack/sipmessage.h"
#include "tests/fixtures/freeport.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTest>
#include <QUdpSocket>

// The status line of an answer, and the names of its header lines in their
// order (lower case).
inline QByteArray statusLine(const QByteArray& datagram) { return datagram.left(datagram.indexOf("\r\n")); }
inline QList<QByteArray> headerNames(const QByteArray& datagram)
{
    QList<QByteArray> names;
    const QList<QByteArray> lines = datagram.left(datagram.indexOf("\r\n\r\n")).split('\n');
    for (int i = 1; i < lines.size(); ++i)
        names.append(lines.at(i).left(lines.at(i).indexOf(':')).trimmed().toLower());
    return names;
}

class SipPhone
{
public:
    // Another loopback address (127.0.0.2, ...) makes another source.
    explicit SipPhone(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost)) { m_sock.bind(address, 0); }

    quint16 port() const { return m_sock.localPort(); }

    void send(const QByteArray& text, quint16 serverPort)
    {
        m_sock.writeDatagram(text, QHostAddress::LocalHost, serverPort);
    }

    // Waits (event loop running) until n answers are there.
    bool waitFor(int n, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            read();
            if (m_in.size() >= n)
                return true;
            if (clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(10);
        }
    }
    // Lets the endpoint run for a while and collects whatever comes.
    void settle(int ms = 300)
    {
        QTest::qWait(ms);
        read();
    }

    QList<QByteArray> answers() const { return m_in; }
    int count() const { return m_in.size(); }
    SipMessagePtr at(int i) const { return SipMessage::parse(m_in.value(i)); }
    QList<int> codes() const
    {
        QList<int> out;
        for (const QByteArray& d : m_in) {
            SipMessagePtr m = SipMessage::parse(d);
            out.append(m ? m->status_code : -1);
        }
        return out;
    }
    void clear() { m_in.clear(); }

    // The Request-URI of the requests this phone writes.
    static QByteArray serverUri(quint16 serverPort) { return "sip:127.0.0.1:" + QByteArray::number(serverPort); }

    // A REGISTER from user@127.0.0.1 with its Contact on this phone.
    QByteArray registerRequest(const QByteArray& user, const QByteArray& cid, int cseq, const QByteArray& branch,
                               quint16 serverPort, int expires = 300, const QByteArray& extra = QByteArray()) const
    {
        return request("REGISTER", user, cid, cseq, branch, serverPort, expires, extra);
    }

    QByteArray request(const QByteArray& method, const QByteArray& user, const QByteArray& cid, int cseq,
                       const QByteArray& branch, quint16 serverPort, int expires = -1,
                       const QByteArray& extra = QByteArray()) const
    {
        const QByteArray p = QByteArray::number(port());
        const QByteArray sp = QByteArray::number(serverPort);
        const QByteArray here = m_sock.localAddress().toString().toLatin1();
        QByteArray r = method + " sip:127.0.0.1:" + sp + " SIP/2.0\r\n"
                     + "Via: SIP/2.0/UDP " + here + ":" + p + ";branch=z9hG4bK" + branch + ";rport\r\n"
                     + "Max-Forwards: 70\r\n"
                     + "From: <sip:" + user + "@127.0.0.1>;tag=ft-" + cid + "\r\n"
                     + "To: <sip:" + user + "@127.0.0.1>\r\n"
                     + "Call-ID: " + cid + "\r\n"
                     + "CSeq: " + QByteArray::number(cseq) + ' ' + method + "\r\n"
                     + "Contact: <sip:" + user + "@" + here + ":" + p + ">\r\n";
        if (expires >= 0)
            r += "Expires: " + QByteArray::number(expires) + "\r\n";
        r += extra;
        r += "Content-Length: 0\r\n\r\n";
        return r;
    }

    // Authorization answering the challenge of a 401.
    static QByteArray authorization(const osip_message_t* challenge, const QByteArray& user,
                                    const QByteArray& password, const QByteArray& method, const QByteArray& uri)
    {
        osip_www_authenticate_t* wa = nullptr;
        if (!challenge || osip_message_get_www_authenticate(challenge, 0, &wa) < 0 || !wa)
            return QByteArray();
        const QByteArray realm = SipDigestServer::unquote(wa->realm);
        const QByteArray nonce = SipDigestServer::unquote(wa->nonce);
        const QByteArray opaque = SipDigestServer::unquote(wa->opaque);
        const QByteArray ha1 = SipDigestServer::ha1(user, realm, password);
        const QByteArray resp = SipDigestServer::response(ha1, nonce, method, uri);
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce
             + "\", uri=\"" + uri + "\", response=\"" + resp + "\", opaque=\"" + opaque + "\", algorithm=MD5\r\n";
    }

private:
    void read()
    {
        while (m_sock.hasPendingDatagrams()) {
            QByteArray d(int(m_sock.pendingDatagramSize()), '\0');
            m_sock.readDatagram(d.data(), d.size());
            m_in.append(d);
        }
    }

    QUdpSocket m_sock;
    QList<QByteArray> m_in;
};

using SbcTest::freeUdpPort;
