#pragma once
#include "osipdefs.h"

#include <QByteArray>

#include <functional>

// What the application knows of an account: the password in clear, or the
// lower-case hex MD5 of "user:realm:password".
struct SipDigestCredential {
    QByteArray password;
    QByteArray ha1Hex;
};

// HTTP digest (RFC 2617, RFC 3261 22) as server for one exchange: it issues
// a challenge (realm, random nonce and opaque, algorithm MD5) and verifies
// the answer. A nonce is good for one successful verification.
class SipDigestServer {
public:
    // Finds the credential of an account; false when unknown.
    using Lookup = std::function<bool(const QByteArray& realm, const QByteArray& user, SipDigestCredential& out)>;

    explicit SipDigestServer(const QByteArray& realm = QByteArray());

    void setRealm(const QByteArray& realm) { m_realm = realm; }
    QByteArray realm() const { return m_realm; }
    QByteArray nonce() const { return m_nonce; }
    QByteArray opaque() const { return m_opaque; }

    // Adds a WWW-Authenticate challenge with a new nonce and opaque to a
    // 401 response; with qop "auth" offered when asked.
    bool addChallenge(osip_message_t* response, bool offerQop = false);

    // Checks the request's credentials for the realm. Result: 200 when
    // right; 401 when no credential for the realm is there; 400 when the
    // scheme is not Digest or the digest's uri names another address than
    // the Request-URI (a uri without a user may stand for the Request-URI's
    // host and port); 403 when the account is unknown, the nonce or
    // opaque is not the one issued (or already used), the algorithm is not
    // MD5 or the digest is wrong.
    int verify(const osip_message_t* request, const Lookup& lookup);

    static QByteArray md5Hex(const QByteArray& data);
    static QByteArray ha1(const QByteArray& user, const QByteArray& realm, const QByteArray& password);
    // The request digest; with qop the RFC 2617 form, else RFC 2069's.
    static QByteArray response(const QByteArray& ha1Hex, const QByteArray& nonce, const QByteArray& method,
                               const QByteArray& uri, const QByteArray& qop = QByteArray(),
                               const QByteArray& nc = QByteArray(), const QByteArray& cnonce = QByteArray());
    static QByteArray unquote(const char* text);

private:
    QByteArray m_realm;
    QByteArray m_nonce;
    QByteArray m_opaque;
};
