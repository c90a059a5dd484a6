#include "sipsdp.h"

#include "sipmessage.h"

SdpMessagePtr SipSdp::parse(const QByteArray& text)
{
    if (text.trimmed().isEmpty())
        return SdpMessagePtr();
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0)
        return SdpMessagePtr();
    SdpMessagePtr sdp(raw);
    if (parseInto(raw, text) != 0)
        return SdpMessagePtr();
    if (sdp_message_endof_media(raw, 0) != 0)
        return SdpMessagePtr();   // no m= line
    const bool sessionAddress = sdp_message_c_addr_get(raw, -1, 0) != nullptr;
    for (int pos = 0; sdp_message_endof_media(raw, pos) == 0; ++pos) {
        if (!sessionAddress && !sdp_message_c_addr_get(raw, pos, 0))
            return SdpMessagePtr();
        if (!sdp_message_m_media_get(raw, pos) || !sdp_message_m_port_get(raw, pos))
            return SdpMessagePtr();
    }
    return sdp;
}

int SipSdp::parseInto(sdp_message_t* sdp, const QByteArray& text)
{
    if (!sdp)
        return OSIP_BADPARAMETER;
    SipMessage::initParser();
    // QByteArray keeps one zero after its data; the second is ours.
    QByteArray padded;
    padded.reserve(text.size() + 1);
    padded.append(text);
    padded.append('\0');
    return sdp_message_parse(sdp, padded.constData());
}

SdpMessagePtr SipSdp::fromMessage(const osip_message_t* msg)
{
    if (SipMessage::contentType(msg) != "application/sdp")
        return SdpMessagePtr();
    return parse(SipMessage::body(msg));
}

QByteArray SipSdp::toBytes(const sdp_message_t* sdp)
{
    char* text = nullptr;
    if (!sdp || sdp_message_to_str(const_cast<sdp_message_t*>(sdp), &text) != 0 || !text)
        return QByteArray();
    QByteArray out(text);
    osip_free(text);
    return out;
}

SdpMessagePtr SipSdp::clone(const sdp_message_t* sdp)
{
    sdp_message_t* copy = nullptr;
    if (!sdp || sdp_message_clone(const_cast<sdp_message_t*>(sdp), &copy) != 0)
        return SdpMessagePtr();
    return SdpMessagePtr(copy);
}

SdpMessagePtr SipSdp::create()
{
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0)
        return SdpMessagePtr();
    return SdpMessagePtr(raw);
}

bool SipSdp::attach(osip_message_t* msg, const sdp_message_t* sdp)
{
    const QByteArray text = toBytes(sdp);
    if (text.isEmpty())
        return false;
    return SipMessage::setBody(msg, "application/sdp", text);
}
