#pragma once
#include "osipdefs.h"
#include "sippacketinfo.h"

#include <QByteArray>

class SipStack;
class SipTransaction;

// Where a client sends from: the socket, and the host and port written into
// the Via (and usually the Contact) of its requests.
struct SipClientOrigin {
    qintptr sock = -1;
    QByteArray host;   // IP address text (IPv6 without brackets)
    quint16 port = 0;
    bool isValid() const { return !host.isEmpty() && port != 0; }
    // "host:port", IPv6 hosts in brackets.
    QByteArray hostPort() const;
};

// Requests outside any dialog (REGISTER, an initial SUBSCRIBE, OPTIONS).
class SipClientRequest {
public:
    // Request line to requestUri; From (with the given tag, or a new one
    // when empty) and To as name-addr texts; Call-ID (new when empty); CSeq
    // number and method; Via from the origin with a new branch and rport;
    // Max-Forwards 70; Contact when given; Content-Length 0. Null when a
    // part does not parse.
    static SipMessagePtr create(const QByteArray& method, const QByteArray& requestUri, const QByteArray& from,
                                const QByteArray& to, const SipClientOrigin& origin,
                                const QByteArray& callId = QByteArray(), int cseq = 1,
                                const QByteArray& contact = QByteArray(),
                                const QByteArray& fromTag = QByteArray());

    // The same request sent again as a new transaction: CSeq one up, a new
    // top Via branch. False on a message without CSeq or Via.
    static bool renew(osip_message_t* request);

    // Where a request to that URI goes when its host is an IP address (port
    // 5060 when none), from the origin's socket. Invalid otherwise.
    static SipDestination destinationOf(const QByteArray& uri, qintptr sock);

    // Sends the request once, without a transaction (the message is only
    // borrowed). Its responses reach the stack handler's unmatched-response
    // path. False when it could not be sent.
    static bool sendStateless(SipStack& stack, osip_message_t* request, const SipDestination& to);

    // A new Call-ID "<random>@<host>".
    static QByteArray newCallId(const QByteArray& host);

    // Sends the request in a new client transaction. Null when none could
    // be made or the send failed at once (the transaction then ended).
    static SipTransaction* start(SipStack& stack, SipMessagePtr request, const SipDestination& to);

    // Longest wait before a refresh (a QTimer takes an int of milliseconds;
    // refreshing earlier than needed is always allowed).
    static constexpr qint64 kMaxRefreshDelayMs = 24LL * 3600 * 1000;
    // Milliseconds until the refresh of something granted for `seconds`:
    // marginS before it ends, at least 1 s, at most kMaxRefreshDelayMs.
    // Any granted value, however large, gives a positive delay.
    static int refreshDelayMs(qint64 seconds, int marginS);
};

// What a client's requests outside a dialog keep from one to the next:
// request URI, From with one tag, To, Contact, Call-ID, a rising CSeq, and
// where they go (the request URI's IP host and port).
class SipRequestTemplate {
public:
    // False when a text is empty, the origin is incomplete or the request
    // URI has no IP host.
    bool init(const QByteArray& requestUri, const QByteArray& from, const QByteArray& to,
              const QByteArray& contact, const SipClientOrigin& origin);
    bool isValid() const { return m_destination.isValid(); }

    // The next request, CSeq one up; a non-empty contact replaces the Contact.
    SipMessagePtr next(const QByteArray& method, const QByteArray& contact = QByteArray());
    // The CSeq taken by a request sent again (see SipClientRequest::renew).
    void setCSeq(int cseq) { m_cseq = cseq; }

    const SipDestination& destination() const { return m_destination; }
    QByteArray contact() const { return m_contact; }
    QByteArray callId() const { return m_callId; }

private:
    QByteArray m_requestUri;
    QByteArray m_from;
    QByteArray m_to;
    QByteArray m_contact;
    QByteArray m_callId;
    QByteArray m_fromTag;
    SipClientOrigin m_origin;
    SipDestination m_destination;
    int m_cseq = 0;
};
