#include "sipuri.h"

#include "sipmessage.h"

namespace {

QByteArray lower(const char* text)
{
    return QByteArray(text ? text : "").toLower();
}

int portOf(const osip_uri_t* uri)
{
    const QByteArray port(uri->port ? uri->port : "");
    if (!port.isEmpty()) {
        bool ok = false;
        const int n = port.toInt(&ok);
        return ok ? n : -1;
    }
    return lower(uri->scheme) == "sips" ? 5061 : 5060;
}

} // namespace

bool SipUri::sameAddress(const osip_uri_t* a, const osip_uri_t* b, bool anyUserOfB)
{
    if (!a || !b || !a->host || !b->host || !a->host[0])
        return false;
    const QByteArray userA(a->username ? a->username : "");
    const bool sameUser = userA == QByteArray(b->username ? b->username : "") || (anyUserOfB && userA.isEmpty());
    return sameUser && lower(a->scheme) == lower(b->scheme) && lower(a->host) == lower(b->host)
           && portOf(a) == portOf(b) && portOf(a) >= 0;
}

bool SipUri::sameAddress(const QByteArray& a, const osip_uri_t* b, bool anyUserOfB)
{
    QByteArray text = a.trimmed();
    const int open = text.indexOf('<');
    if (open >= 0) {
        const int close = text.indexOf('>', open + 1);
        if (close < 0)
            return false;
        text = text.mid(open + 1, close - open - 1).trimmed();
    }
    if (text.isEmpty())
        return false;
    SipMessage::initParser();
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0 || !uri)
        return false;
    const bool same = osip_uri_parse(uri, text.constData()) == 0 && sameAddress(uri, b, anyUserOfB);
    osip_uri_free(uri);
    return same;
}

bool SipUri::isSupportedScheme(const osip_uri_t* uri)
{
    if (!uri || !uri->scheme)
        return false;
    const QByteArray scheme = lower(uri->scheme);
    return scheme == "sip" || scheme == "sips" || scheme == "tel";
}
