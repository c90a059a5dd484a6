/*
 * Implements the server side of HTTP digest for one realm. addChallenge stores a fresh random
 * nonce and opaque and writes them, quoted, into a WWW-Authenticate header. verify later checks a
 * request's Authorization against those stored values. The nonce is the state shared by the two
 * calls: verify answers 403 until a challenge has been issued, and a successful verify clears the
 * nonce so the same answer cannot pass twice. The static helpers compute the MD5 values that both
 * sides of the exchange use.
 */
#include "sipdigestserver.h"

#include "sipmessage.h"
#include "sipuri.h"

#include <QCryptographicHash>

namespace {

// oSIP writes parameter values as given, so the quotes that realm, nonce and opaque need on the
// wire are added here; unquote strips them when an Authorization is read.
QByteArray quoted(const QByteArray& v) { return '"' + v + '"'; }

} // namespace

SipDigestServer::SipDigestServer(const QByteArray& realm) : m_realm(realm) {}

QByteArray SipDigestServer::md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray SipDigestServer::ha1(const QByteArray& user, const QByteArray& realm, const QByteArray& password)
{
    return md5Hex(user + ':' + realm + ':' + password);
}

QByteArray SipDigestServer::response(const QByteArray& ha1Hex, const QByteArray& nonce, const QByteArray& method,
                                     const QByteArray& uri, const QByteArray& qop, const QByteArray& nc,
                                     const QByteArray& cnonce)
{
    const QByteArray ha2 = md5Hex(method + ':' + uri);
    // Without qop this is MD5(HA1:nonce:HA2), and nc and cnonce are ignored. ha1Hex is lowered
    // because a stored credential may hold upper-case hex, while toHex yields lower case.
    if (qop.isEmpty())
        return md5Hex(ha1Hex.toLower() + ':' + nonce + ':' + ha2);
    return md5Hex(ha1Hex.toLower() + ':' + nonce + ':' + nc + ':' + cnonce + ':' + qop + ':' + ha2);
}

QByteArray SipDigestServer::unquote(const char* text)
{
    QByteArray v(text ? text : "");
    v = v.trimmed();
    // Quotes go only when present at both ends, so a lone quote stays; null text gives an empty
    // array.
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
        v = v.mid(1, v.size() - 2);
    return v;
}

bool SipDigestServer::addChallenge(osip_message_t* response, bool offerQop)
{
    if (!response)
        return false;
    // Each challenge replaces the earlier nonce and opaque, so an answer to an older challenge
    // from this object gets 403.
    m_nonce = SipMessage::randomToken(16);
    m_opaque = SipMessage::randomToken(8);
    osip_www_authenticate_t* h = nullptr;
    if (osip_www_authenticate_init(&h) != 0)
        return false;
    osip_www_authenticate_set_auth_type(h, osip_strdup("Digest"));
    osip_www_authenticate_set_realm(h, osip_strdup(quoted(m_realm).constData()));
    osip_www_authenticate_set_nonce(h, osip_strdup(quoted(m_nonce).constData()));
    osip_www_authenticate_set_opaque(h, osip_strdup(quoted(m_opaque).constData()));
    osip_www_authenticate_set_algorithm_MD5(h);
    if (offerQop)
        osip_www_authenticate_set_qop_options(h, osip_strdup("\"auth\""));
    // Until it is in the list the header belongs to nobody, so a failed add must free it here.
    if (osip_list_add(&response->www_authenticates, h, -1) < 0) {
        osip_www_authenticate_free(h);
        return false;
    }
    osip_message_force_update(response);
    return true;
}

int SipDigestServer::verify(const osip_message_t* request, const Lookup& lookup)
{
    if (!request)
        return 400;
    osip_authorization_t* auth = nullptr;
    // Only an Authorization for this server's realm counts; credentials for other realms are
    // skipped, and with none for this realm the caller challenges again.
    for (int i = 0; i < osip_list_size(&request->authorizations); ++i) {
        auto* a = static_cast<osip_authorization_t*>(osip_list_get(&request->authorizations, i));
        if (a && unquote(a->realm) == m_realm) {
            auth = a;
            break;
        }
    }
    if (!auth)
        return 401;
    if (!auth->auth_type || osip_strcasecmp(auth->auth_type, "Digest") != 0)
        return 400;
    const QByteArray user = unquote(auth->username);
    SipDigestCredential cred;
    if (!lookup || !lookup(m_realm, user, cred))
        return 403;
    const QByteArray nonce = unquote(auth->nonce);
    // An empty stored nonce means no challenge is outstanding, or its answer was already accepted.
    if (m_nonce.isEmpty() || nonce != m_nonce)
        return 403;
    if (!m_opaque.isEmpty() && unquote(auth->opaque) != m_opaque)
        return 403;
    const QByteArray algorithm = unquote(auth->algorithm);
    if (!algorithm.isEmpty() && algorithm.toUpper() != "MD5")
        return 403;
    // A stored ha1Hex takes precedence over the password, so an account need not keep its password
    // in clear.
    const QByteArray h1 = cred.ha1Hex.isEmpty() ? ha1(user, m_realm, cred.password) : cred.ha1Hex;
    const QByteArray qop = unquote(auth->message_qop);
    if (!qop.isEmpty() && qop != "auth")
        return 403;
    // The digest covers the resource of the Request-Line and no other. Some
    // clients (sipp among them) write the server's address without the
    // Request-URI's user: that still names this server.
    if (!SipUri::sameAddress(unquote(auth->uri), request->req_uri, true))
        return 400;
    const QByteArray expected = response(h1, nonce, SipMessage::method(request), unquote(auth->uri), qop,
                                         unquote(auth->nonce_count), unquote(auth->cnonce));
    // The client's hex is lowered because expected comes from md5Hex, which is always lower case.
    if (unquote(auth->response).toLower() != expected)
        return 403;
    m_nonce.clear();   // one use per nonce
    return 200;
}
