#pragma once
#include "osipdefs.h"

#include <QByteArray>

// Comparison of SIP URIs by the address they name.
class SipUri {
public:
    // True when both name the same address: scheme and host without regard
    // to case, the same user, and the same port (an absent port is the
    // scheme's default: 5060 for sip, 5061 for sips). Parameters and headers
    // are not compared. False when either is null or has no host.
    // With `anyUserOfB`, an `a` without a user names any user at b's host
    // and port.
    static bool sameAddress(const osip_uri_t* a, const osip_uri_t* b, bool anyUserOfB = false);
    // The same with `a` as text (a URI, or a name-addr in angle brackets);
    // false when it does not parse.
    static bool sameAddress(const QByteArray& a, const osip_uri_t* b, bool anyUserOfB = false);
    // True for the schemes the endpoint serves: sip, sips and tel.
    static bool isSupportedScheme(const osip_uri_t* uri);
};
