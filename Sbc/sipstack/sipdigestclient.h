#pragma once
#include "osipdefs.h"

#include <QByteArray>
#include <QList>
#include <QSet>

// One account a client may answer challenges with. The realm "*" answers
// any realm.
struct SipClientCredential {
    QByteArray realm = "*";
    QByteArray user;
    QByteArray password;
};

// HTTP digest (RFC 2617, RFC 3261 22) as client: answers the 401/407
// challenges of a response in the request that is sent again.
//
// One exchange (from reset() on) answers each realm once: a new challenge
// for a realm whose credentials were sent already means they were refused
// (a server may well send a new nonce with each refusal), unless the server
// marks the nonce stale. Stale or not, at most kMaxAnswers requests of an
// exchange carry credentials, so a server that challenges every answer can
// never keep a client sending.
class SipDigestClient {
public:
    // Requests of one exchange that may carry credentials.
    static constexpr int kMaxAnswers = 2;

    void setCredentials(const QList<SipClientCredential>& credentials) { m_credentials = credentials; }
    const QList<SipClientCredential>& credentials() const { return m_credentials; }
    bool hasCredentials() const { return !m_credentials.isEmpty(); }

    // Replaces the request's Authorization / Proxy-Authorization headers by
    // answers to every challenge of the 401 or 407 response. False, and the
    // request left as it was, when the challenge is final: no Digest MD5
    // challenge that a credential fits, a challenge for a realm answered
    // before in this exchange (not stale), or kMaxAnswers answers sent
    // already. The caller reports the response as the exchange's result
    // then, or sends the request as a new transaction (see
    // SipClientRequest::renew).
    bool authorize(osip_message_t* request, const osip_message_t* response);

    // Starts a new exchange: no realm answered, no answer counted.
    void reset()
    {
        m_answeredRealms.clear();
        m_answers = 0;
    }
    // Requests of this exchange that carried credentials.
    int answers() const { return m_answers; }

    // The Authorization value for one challenge (exposed for tests): with
    // qop "auth" when offered, nc 00000001 and the given cnonce.
    static QByteArray computeResponse(const QByteArray& user, const QByteArray& realm, const QByteArray& password,
                                      const QByteArray& method, const QByteArray& uri, const QByteArray& nonce,
                                      const QByteArray& qop, const QByteArray& cnonce);

private:
    const SipClientCredential* credentialFor(const QByteArray& realm) const;

    QList<SipClientCredential> m_credentials;
    QSet<QByteArray> m_answeredRealms;
    int m_answers = 0;
};
