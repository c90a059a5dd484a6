#include "sipresponse.h"

#include "sipmessage.h"
#include "sipreason.h"

namespace {

bool copyList(const osip_list_t* from, osip_list_t* to, int (*cloneFn)(void*, void**))
{
    return osip_list_clone(from, to, cloneFn) == 0;
}

QByteArray viaParam(osip_via_t* via, const char* name, bool* present = nullptr)
{
    osip_generic_param_t* p = nullptr;
    const bool found = osip_via_param_get_byname(via, const_cast<char*>(name), &p) == 0 && p;
    if (present)
        *present = found;
    return (found && p->gvalue) ? QByteArray(p->gvalue) : QByteArray();
}

quint16 portOf(const char* text, quint16 fallback)
{
    if (!text || !*text)
        return fallback;
    bool ok = false;
    const uint p = QByteArray(text).toUInt(&ok);
    return (ok && p > 0 && p <= 65535) ? quint16(p) : 0;
}

} // namespace

SipMessagePtr SipResponse::create(const osip_message_t* request, int code, const QByteArray& localTag)
{
    return createWithReason(request, code, SipReason::text(code), localTag);
}

SipMessagePtr SipResponse::createWithReason(const osip_message_t* request, int code,
                                            const QByteArray& reason, const QByteArray& localTag)
{
    if (!SipMessage::isRequest(request) || code < 100 || code > 699 || !request->from
        || !request->to || !request->call_id || !request->cseq)
        return SipMessagePtr();
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0)
        return SipMessagePtr();
    SipMessagePtr r(raw);
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(raw, code);
    // Every status line carries a phrase: without one, the code's own.
    const QByteArray phrase = reason.trimmed().isEmpty() ? SipReason::text(code) : reason;
    osip_message_set_reason_phrase(raw, osip_strdup(phrase.constData()));

    if (!copyList(&request->vias, &raw->vias, reinterpret_cast<int (*)(void*, void**)>(&osip_via_clone))
        || !copyList(&request->record_routes, &raw->record_routes,
                     reinterpret_cast<int (*)(void*, void**)>(&osip_record_route_clone)))
        return SipMessagePtr();
    if (osip_from_clone(request->from, &raw->from) != 0 || osip_to_clone(request->to, &raw->to) != 0
        || osip_call_id_clone(request->call_id, &raw->call_id) != 0
        || osip_cseq_clone(request->cseq, &raw->cseq) != 0)
        return SipMessagePtr();

    if (code > 100 && SipMessage::toTag(request).isEmpty()) {
        QByteArray tag = localTag;
        if (tag.isEmpty())
            tag = SipMessage::topViaBranch(request);
        if (tag.isEmpty())
            tag = SipMessage::randomToken();
        osip_to_set_tag(raw->to, osip_strdup(tag.constData()));
    }
    osip_message_set_content_length(raw, "0");
    return r;
}

SipDestination SipResponse::destination(const osip_message_t* msg, const SipPacketInfo& info)
{
    SipDestination d;
    d.sock = info.sock;
    d.source = info.destination;
    if (!msg)
        return d;
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    if (!via || !via->host)
        return d;
    const quint16 viaPort = portOf(via->port, 5060);
    const QByteArray maddr = viaParam(via, "maddr");
    bool hasRport = false;
    const QByteArray rport = viaParam(via, "rport", &hasRport);
    const QByteArray received = viaParam(via, "received");

    QByteArray host;
    quint16 port = viaPort;
    if (!maddr.isEmpty()) {
        host = maddr;
    } else if (hasRport && !rport.isEmpty()) {
        host = received.isEmpty() ? QByteArray(via->host) : received;
        port = portOf(rport.constData(), 0);
    } else {
        host = received.isEmpty() ? QByteArray(via->host) : received;
    }
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress addr;
    if (!addr.setAddress(QString::fromLatin1(host)) || port == 0)
        return d;
    d.host = addr;
    d.port = port;
    return d;
}
