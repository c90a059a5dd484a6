#include "sipclientrequest.h"

#include "sipmessage.h"
#include "sipstack.h"
#include "siptransaction.h"

QByteArray SipClientOrigin::hostPort() const
{
    const QByteArray h = host.contains(':') ? '[' + host + ']' : host;
    return h + ':' + QByteArray::number(port);
}

int SipClientRequest::refreshDelayMs(qint64 seconds, int marginS)
{
    // Seconds are clamped before they become milliseconds: no product overflows.
    const qint64 lead = qBound<qint64>(1, seconds - marginS, kMaxRefreshDelayMs / 1000);
    return int(lead * 1000);
}

QByteArray SipClientRequest::newCallId(const QByteArray& host)
{
    return SipMessage::randomToken(12) + (host.isEmpty() ? QByteArray() : '@' + host);
}

SipMessagePtr SipClientRequest::create(const QByteArray& method, const QByteArray& requestUri,
                                       const QByteArray& from, const QByteArray& to, const SipClientOrigin& origin,
                                       const QByteArray& callId, int cseq, const QByteArray& contact,
                                       const QByteArray& fromTag)
{
    SipMessage::initParser();
    if (method.isEmpty() || requestUri.isEmpty() || from.isEmpty() || to.isEmpty() || !origin.isValid())
        return SipMessagePtr();
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0)
        return SipMessagePtr();
    SipMessagePtr msg(raw);
    osip_message_set_method(raw, osip_strdup(method.constData()));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return SipMessagePtr();
    if (osip_uri_parse(uri, requestUri.constData()) != 0) {
        osip_uri_free(uri);
        return SipMessagePtr();
    }
    osip_message_set_uri(raw, uri);
    if (osip_message_set_from(raw, from.constData()) != 0 || !raw->from
        || osip_message_set_to(raw, to.constData()) != 0 || !raw->to)
        return SipMessagePtr();
    osip_from_set_tag(raw->from, osip_strdup((fromTag.isEmpty() ? SipMessage::randomToken() : fromTag).constData()));
    const QByteArray cid = callId.isEmpty() ? newCallId(origin.host) : callId;
    if (osip_message_set_call_id(raw, cid.constData()) != 0)
        return SipMessagePtr();
    if (osip_message_set_cseq(raw, (QByteArray::number(cseq) + ' ' + method).constData()) != 0)
        return SipMessagePtr();
    const QByteArray via = "SIP/2.0/UDP " + origin.hostPort() + ";rport;branch=" + SipMessage::newBranch();
    if (osip_message_set_via(raw, via.constData()) != 0)
        return SipMessagePtr();
    osip_message_set_max_forwards(raw, "70");
    if (!contact.isEmpty() && osip_message_set_contact(raw, contact.constData()) != 0)
        return SipMessagePtr();
    osip_message_set_content_length(raw, "0");
    return msg;
}

bool SipClientRequest::renew(osip_message_t* request)
{
    if (!request || !request->cseq || !request->cseq->number)
        return false;
    auto* via = static_cast<osip_via_t*>(osip_list_get(&request->vias, 0));
    if (!via)
        return false;
    const int next = QByteArray(request->cseq->number).toInt() + 1;
    osip_free(request->cseq->number);
    request->cseq->number = osip_strdup(QByteArray::number(next).constData());
    osip_generic_param_t* branch = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) == 0 && branch) {
        osip_free(branch->gvalue);
        branch->gvalue = osip_strdup(SipMessage::newBranch().constData());
    } else {
        osip_via_set_branch(via, osip_strdup(SipMessage::newBranch().constData()));
    }
    osip_message_force_update(request);
    return true;
}

SipDestination SipClientRequest::destinationOf(const QByteArray& uriText, qintptr sock)
{
    SipDestination d;
    d.sock = sock;
    SipMessage::initParser();
    osip_uri_t* uri = nullptr;
    if (uriText.isEmpty() || osip_uri_init(&uri) != 0)
        return d;
    if (osip_uri_parse(uri, uriText.constData()) == 0 && uri->host) {
        QByteArray h(uri->host);
        if (h.startsWith('[') && h.endsWith(']'))
            h = h.mid(1, h.size() - 2);
        QHostAddress host;
        bool portOk = true;
        uint port = 5060;
        if (uri->port && *uri->port)
            port = QByteArray(uri->port).toUInt(&portOk);
        if (host.setAddress(QString::fromLatin1(h)) && portOk && port > 0 && port <= 65535) {
            d.host = host;
            d.port = quint16(port);
        }
    }
    osip_uri_free(uri);
    return d;
}

bool SipClientRequest::sendStateless(SipStack& stack, osip_message_t* request, const SipDestination& to)
{
    return request && to.isValid() && stack.sendMessage(request, to);
}

SipTransaction* SipClientRequest::start(SipStack& stack, SipMessagePtr request, const SipDestination& to)
{
    if (!request)
        return nullptr;
    SipTransaction* t = stack.createClientTransaction(std::move(request), to);
    return (t && t->state() != SipTransaction::Terminated) ? t : nullptr;
}

bool SipRequestTemplate::init(const QByteArray& requestUri, const QByteArray& from, const QByteArray& to,
                              const QByteArray& contact, const SipClientOrigin& origin)
{
    if (requestUri.isEmpty() || from.isEmpty() || to.isEmpty() || !origin.isValid())
        return false;
    const SipDestination d = SipClientRequest::destinationOf(requestUri, origin.sock);
    if (!d.isValid())
        return false;
    m_requestUri = requestUri;
    m_from = from;
    m_to = to;
    m_contact = contact;
    m_origin = origin;
    m_destination = d;
    m_callId = SipClientRequest::newCallId(origin.host);
    m_fromTag = SipMessage::randomToken();
    m_cseq = 0;
    return true;
}

SipMessagePtr SipRequestTemplate::next(const QByteArray& method, const QByteArray& contact)
{
    if (!isValid())
        return SipMessagePtr();
    return SipClientRequest::create(method, m_requestUri, m_from, m_to, m_origin, m_callId, ++m_cseq,
                                    contact.isEmpty() ? m_contact : contact, m_fromTag);
}
