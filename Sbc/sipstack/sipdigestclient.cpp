#include "sipdigestclient.h"

#include "sipdigestserver.h"
#include "sipmessage.h"

namespace {

QByteArray quoted(const QByteArray& v) { return '"' + v + '"'; }

// True when the comma-separated qop options offer "auth".
bool offersAuth(const QByteArray& options)
{
    const QList<QByteArray> parts = options.split(',');
    for (const QByteArray& p : parts) {
        if (p.trimmed().toLower() == "auth")
            return true;
    }
    return false;
}

void clearList(osip_list_t* list)
{
    while (osip_list_size(list) > 0) {
        auto* a = static_cast<osip_authorization_t*>(osip_list_get(list, 0));
        osip_list_remove(list, 0);
        osip_authorization_free(a);
    }
}

} // namespace

const SipClientCredential* SipDigestClient::credentialFor(const QByteArray& realm) const
{
    for (const SipClientCredential& c : m_credentials) {
        if (c.realm == realm)
            return &c;
    }
    for (const SipClientCredential& c : m_credentials) {
        if (c.realm == "*")
            return &c;
    }
    return nullptr;
}

QByteArray SipDigestClient::computeResponse(const QByteArray& user, const QByteArray& realm,
                                            const QByteArray& password, const QByteArray& method,
                                            const QByteArray& uri, const QByteArray& nonce, const QByteArray& qop,
                                            const QByteArray& cnonce)
{
    const QByteArray ha1 = SipDigestServer::ha1(user, realm, password);
    if (qop.isEmpty())
        return SipDigestServer::response(ha1, nonce, method, uri);
    return SipDigestServer::response(ha1, nonce, method, uri, qop, "00000001", cnonce);
}

bool SipDigestClient::authorize(osip_message_t* request, const osip_message_t* response)
{
    if (!request || !response || !request->req_uri || !request->sip_method || m_answers >= kMaxAnswers)
        return false;
    char* uriRaw = nullptr;
    if (osip_uri_to_str(request->req_uri, &uriRaw) != 0 || !uriRaw)
        return false;
    const QByteArray uri(uriRaw);
    osip_free(uriRaw);
    const QByteArray method(request->sip_method);

    struct Answer {
        bool proxy;
        osip_authorization_t* header;
    };
    QList<Answer> answers;
    QList<QByteArray> realms;
    bool refused = false;
    const struct {
        const osip_list_t* list;
        bool proxy;
    } sources[] = {{&response->www_authenticates, false}, {&response->proxy_authenticates, true}};
    for (const auto& src : sources) {
        for (int i = 0; i < osip_list_size(src.list); ++i) {
            auto* ch = static_cast<osip_www_authenticate_t*>(osip_list_get(src.list, i));
            if (!ch || !ch->auth_type || osip_strcasecmp(ch->auth_type, "Digest") != 0)
                continue;
            const QByteArray algorithm = SipDigestServer::unquote(ch->algorithm);
            if (!algorithm.isEmpty() && algorithm.toUpper() != "MD5")
                continue;
            const QByteArray realm = SipDigestServer::unquote(ch->realm);
            const QByteArray nonce = SipDigestServer::unquote(ch->nonce);
            const bool stale = SipDigestServer::unquote(ch->stale).toLower() == "true";
            const SipClientCredential* cred = credentialFor(realm);
            if (!cred || nonce.isEmpty())
                continue;
            if (m_answeredRealms.contains(realm) && !stale) {
                // Our credentials for this realm were refused.
                refused = true;
                continue;
            }
            const QByteArray qop = offersAuth(SipDigestServer::unquote(ch->qop_options)) ? "auth" : QByteArray();
            const QByteArray cnonce = qop.isEmpty() ? QByteArray() : SipMessage::randomToken(8);
            const QByteArray digest = computeResponse(cred->user, realm, cred->password, method, uri, nonce, qop, cnonce);
            osip_authorization_t* a = nullptr;
            if (osip_authorization_init(&a) != 0)
                continue;
            osip_authorization_set_auth_type(a, osip_strdup("Digest"));
            osip_authorization_set_username(a, osip_strdup(quoted(cred->user).constData()));
            osip_authorization_set_realm(a, osip_strdup(quoted(realm).constData()));
            osip_authorization_set_nonce(a, osip_strdup(quoted(nonce).constData()));
            osip_authorization_set_uri(a, osip_strdup(quoted(uri).constData()));
            osip_authorization_set_response(a, osip_strdup(quoted(digest).constData()));
            osip_authorization_set_algorithm(a, osip_strdup("MD5"));
            if (ch->opaque)
                osip_authorization_set_opaque(a, osip_strdup(ch->opaque));
            if (!qop.isEmpty()) {
                osip_authorization_set_message_qop(a, osip_strdup("auth"));
                osip_authorization_set_nonce_count(a, osip_strdup("00000001"));
                osip_authorization_set_cnonce(a, osip_strdup(quoted(cnonce).constData()));
            }
            answers.append({src.proxy, a});
            realms.append(realm);
        }
    }
    if (refused || answers.isEmpty()) {
        for (const Answer& a : answers)
            osip_authorization_free(a.header);
        return false;
    }
    clearList(&request->authorizations);
    clearList(&request->proxy_authorizations);
    for (const Answer& a : answers) {
        osip_list_t* target = a.proxy ? &request->proxy_authorizations : &request->authorizations;
        if (osip_list_add(target, a.header, -1) < 0)
            osip_authorization_free(a.header);
    }
    for (const QByteArray& r : realms)
        m_answeredRealms.insert(r);
    ++m_answers;
    osip_message_force_update(request);
    return true;
}
