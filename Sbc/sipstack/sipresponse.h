#pragma once
#include "osipdefs.h"
#include "sippacketinfo.h"

#include <QByteArray>

// Builds responses to received requests: Via, Record-Route, From, To,
// Call-ID and CSeq copied, Content-Length 0. Above 100 the To header gets a
// local tag when the request's To has none: the given tag, otherwise the top
// Via branch (so a stateless answer repeated for a retransmission keeps its
// tag), otherwise a random one.
class SipResponse {
public:
    // With the default reason phrase of the code.
    static SipMessagePtr create(const osip_message_t* request, int code,
                                const QByteArray& localTag = QByteArray());
    // With the given reason phrase; an empty (or blank) one gives the
    // code's default phrase.
    static SipMessagePtr createWithReason(const osip_message_t* request, int code,
                                          const QByteArray& reason,
                                          const QByteArray& localTag = QByteArray());

    // Where a response to a request goes over UDP (RFC 3261 18.2.2, RFC 3581):
    // the top Via's maddr (with the Via port or 5060); else, with an rport
    // value, the received address and that port; else the received address
    // (or the Via host) and the Via port (or 5060). The socket is the one the
    // request came in on. Invalid when the Via is missing or the host is not
    // an IP address.
    static SipDestination destination(const osip_message_t* msg, const SipPacketInfo& info);
};
