#pragma once
#include "osipdefs.h"

#include <QByteArray>

// Checks of a received request that oSIP's parser lets through but that a
// user-agent server must refuse before any transaction or dialog sees the
// request (RFC 3261 8.2, 21.5.7).
class SipRequestCheck {
public:
    // The status code to refuse the request with, 0 when it may go on:
    // 505 for a SIP version other than 2.0; 400 for a malformed version, a
    // CSeq method that is not the request line's method (CANCEL and ACK
    // carry their own), or a sip/sips Request-URI that does not parse.
    // `datagram` is the text the request was parsed from.
    static int refusal(const osip_message_t* request, const QByteArray& datagram);

    // The Request-URI as written on the request line, empty when the line
    // cannot be found.
    static QByteArray requestUriText(const QByteArray& datagram);
    // True when the text is a SIP or SIPS URI as RFC 3261 25.1 writes it:
    // the user part in its characters, a host name, IPv4 address or
    // bracketed IPv6 address, a numeric port, then parameters and headers
    // without spaces or angle brackets. Host names may carry '_' and user
    // parts '#', which deployed equipment sends.
    static bool isWellFormedSipUri(const QByteArray& text);
    // True for "SIP/2.0" (the name without regard to case). `malformed` says
    // whether another version was not of the form SIP/digits.digits.
    static bool isSip20(const QByteArray& version, bool* malformed = nullptr);
};
