#include "siprequestcheck.h"

#include "sipmessage.h"

#include <QHostAddress>

#include <cstring>

namespace {

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allDigits(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Characters of `text` are `allowed` ones or %-escapes of two hex digits.
bool escapedOf(const QByteArray& text, const char* allowed)
{
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text.at(i + 1)) || !isHex(text.at(i + 2)))
                return false;
            i += 2;
        } else if (!isAlnum(c) && (c == '\0' || !std::strchr(allowed, c))) {
            return false;
        }
    }
    return true;
}

// user / password: unreserved, escaped, user-unreserved (and ':' between
// user and password); '#' too, which dial strings of deployed phones carry
// unescaped.
const char* const kUserInfoChars = "-_.!~*'()&=+$,;?/:#";
// Parameters and headers: their unreserved sets, separators, escapes.
const char* const kTailChars = "-_.!~*'()[]/:&+$;=?";

bool isHostName(const QByteArray& host)
{
    if (host.isEmpty())
        return false;
    for (char c : host) {
        if (!isAlnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

} // namespace

QByteArray SipRequestCheck::requestUriText(const QByteArray& datagram)
{
    int start = 0;
    while (start < datagram.size() && (datagram.at(start) == '\r' || datagram.at(start) == '\n'))
        ++start;
    int end = datagram.indexOf('\n', start);
    if (end < 0)
        end = datagram.size();
    QByteArray line = datagram.mid(start, end - start);
    if (line.endsWith('\r'))
        line.chop(1);
    const int first = line.indexOf(' ');
    const int last = line.lastIndexOf(' ');
    if (first < 0 || last <= first)
        return QByteArray();
    return line.mid(first + 1, last - first - 1).trimmed();
}

bool SipRequestCheck::isWellFormedSipUri(const QByteArray& text)
{
    const int colon = text.indexOf(':');
    if (colon < 0)
        return false;
    const QByteArray scheme = text.left(colon).toLower();
    if (scheme != "sip" && scheme != "sips")
        return false;
    QByteArray rest = text.mid(colon + 1);
    // Neither the user part nor anything after the host holds an '@'.
    const int at = rest.indexOf('@');
    if (at >= 0) {
        const QByteArray userinfo = rest.left(at);
        if (userinfo.isEmpty() || userinfo.startsWith(':') || !escapedOf(userinfo, kUserInfoChars))
            return false;
        rest = rest.mid(at + 1);
    }
    int tailAt = rest.size();
    for (const char sep : {';', '?'}) {
        const int i = rest.indexOf(sep);
        if (i >= 0 && i < tailAt)
            tailAt = i;
    }
    const QByteArray hostport = rest.left(tailAt);
    const QByteArray tail = rest.mid(tailAt);
    if (!escapedOf(tail, kTailChars))
        return false;

    QByteArray port;
    bool hasPort = false;
    if (hostport.startsWith('[')) {
        const int close = hostport.indexOf(']');
        if (close < 0)
            return false;
        const QByteArray v6 = hostport.mid(1, close - 1);
        QHostAddress address;
        if (v6.contains('%') || !address.setAddress(QString::fromLatin1(v6))
            || address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        const QByteArray after = hostport.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(':'))
                return false;
            hasPort = true;
            port = after.mid(1);
        }
    } else {
        const int portAt = hostport.indexOf(':');
        const QByteArray host = portAt < 0 ? hostport : hostport.left(portAt);
        if (!isHostName(host))
            return false;
        if (portAt >= 0) {
            hasPort = true;
            port = hostport.mid(portAt + 1);
        }
    }
    return !hasPort || allDigits(port);
}

bool SipRequestCheck::isSip20(const QByteArray& version, bool* malformed)
{
    if (malformed)
        *malformed = false;
    const int dot = version.indexOf('.');
    const bool wellFormed = version.size() > 4 && version.left(4).toUpper() == "SIP/" && dot > 4
                            && allDigits(version.mid(4, dot - 4)) && allDigits(version.mid(dot + 1));
    if (!wellFormed) {
        if (malformed)
            *malformed = true;
        return false;
    }
    // Leading zeros name the same number.
    bool okMajor = false;
    bool okMinor = false;
    const qulonglong major = version.mid(4, dot - 4).toULongLong(&okMajor);
    const qulonglong minor = version.mid(dot + 1).toULongLong(&okMinor);
    return okMajor && okMinor && major == 2 && minor == 0;
}

int SipRequestCheck::refusal(const osip_message_t* request, const QByteArray& datagram)
{
    if (!SipMessage::isRequest(request))
        return 0;
    bool malformed = false;
    if (!isSip20(QByteArray(request->sip_version ? request->sip_version : ""), &malformed))
        return malformed ? 400 : 505;
    // Method names are case-sensitive (RFC 3261 7.1).
    if (SipMessage::cseqMethod(request) != SipMessage::method(request))
        return 400;
    const osip_uri_t* uri = request->req_uri;
    const QByteArray scheme = QByteArray(uri && uri->scheme ? uri->scheme : "").toLower();
    if ((scheme == "sip" || scheme == "sips") && !isWellFormedSipUri(requestUriText(datagram)))
        return 400;
    return 0;
}
