#pragma once
#include "osipdefs.h"

#include <QByteArray>

// SDP bodies as oSIP's sdp_message_t.
class SipSdp {
public:
    // Parses and checks an SDP text: what oSIP accepts, plus at least one
    // m= line and a connection address for every media (its own c= or the
    // session's). Null when the text is not such an SDP.
    static SdpMessagePtr parse(const QByteArray& text);
    // oSIP's parser alone over the text (what it accepts, nothing more);
    // its return code. Every SDP text goes to oSIP through here: on an m=
    // line without a format at the end of the text the parser reads one
    // byte past the terminating zero, so it is given a copy that ends in two.
    static int parseInto(sdp_message_t* sdp, const QByteArray& text);
    // The SDP body of a message (Content-Type application/sdp), parsed as
    // above; null when there is none or it does not parse.
    static SdpMessagePtr fromMessage(const osip_message_t* msg);
    // Text form, empty on failure.
    static QByteArray toBytes(const sdp_message_t* sdp);
    static SdpMessagePtr clone(const sdp_message_t* sdp);
    // An empty SDP to fill with the sdp_message_* setters (which keep the
    // pointers given: pass osip_strdup copies).
    static SdpMessagePtr create();
    // Puts the SDP into the message as its body with Content-Type application/sdp.
    static bool attach(osip_message_t* msg, const sdp_message_t* sdp);
};
