#include "sipdialog.h"

#include "sipmessage.h"
#include "sipresponse.h"

#include <QRandomGenerator>

namespace {

QByteArray uriText(const osip_uri_t* uri)
{
    char* text = nullptr;
    if (!uri || osip_uri_to_str(uri, &text) != 0 || !text)
        return QByteArray();
    QByteArray out(text);
    osip_free(text);
    return out;
}

QByteArray fromText(const osip_from_t* f)
{
    char* text = nullptr;
    if (!f || osip_from_to_str(f, &text) != 0 || !text)
        return QByteArray();
    QByteArray out(text);
    osip_free(text);
    return out;
}

// Host and port of a URI when the host is an IP address.
bool uriAddress(const osip_uri_t* uri, QHostAddress& host, quint16& port)
{
    if (!uri || !uri->host)
        return false;
    QByteArray h(uri->host);
    if (h.startsWith('[') && h.endsWith(']'))
        h = h.mid(1, h.size() - 2);
    if (!host.setAddress(QString::fromLatin1(h)))
        return false;
    port = 5060;
    if (uri->port && *uri->port) {
        bool ok = false;
        const uint p = QByteArray(uri->port).toUInt(&ok);
        if (!ok || p == 0 || p > 65535)
            return false;
        port = quint16(p);
    }
    return true;
}

} // namespace

struct SipDialog::Draft {
    QByteArray callId;
    QByteArray localTag;
    QByteArray localUri;
    QByteArray remoteUri;
    QByteArray target;
};

SipDialog::SipDialog(SipStack* stack, QObject* parent) : QObject(parent), m_stack(stack) {}

SipDialog::~SipDialog()
{
    m_draft.reset();
    if (m_stack)
        m_stack->removeDialog(this);
    if (m_dlg)
        osip_dialog_free(m_dlg);
}

bool SipDialog::initAsUas(const osip_message_t* request, const SipPacketInfo& info, const QByteArray& localTag)
{
    if (m_dlg || !m_stack || !SipMessage::isRequest(request))
        return false;
    const QByteArray tag = localTag.isEmpty() ? SipMessage::randomToken() : localTag;
    // oSIP takes the local tag from a response; an early one is enough.
    SipMessagePtr proto = SipResponse::create(request, 101, tag);
    if (!proto)
        return false;
    if (osip_dialog_init_as_uas(&m_dlg, const_cast<osip_message_t*>(request), proto.get()) != 0) {
        m_dlg = nullptr;
        return false;
    }
    m_uas = true;
    m_info = info;
    m_localCSeq = int(QRandomGenerator::system()->bounded(1, 10000));
    m_stack->addDialog(this);
    return true;
}

void SipDialog::becomeUac(const osip_message_t* request, const SipPacketInfo& info)
{
    m_uas = false;
    m_info = info;
    m_localCSeq = SipMessage::cseqNumber(request);
    m_stack->addDialog(this);
}

bool SipDialog::initAsUac(const osip_message_t* request, const osip_message_t* response, const SipPacketInfo& info)
{
    if (m_dlg || !m_stack || !SipMessage::isRequest(request) || !response
        || SipMessage::toTag(response).isEmpty())
        return false;
    if (osip_dialog_init_as_uac(&m_dlg, const_cast<osip_message_t*>(response)) != 0) {
        m_dlg = nullptr;
        return false;
    }
    becomeUac(request, info);
    return true;
}

bool SipDialog::initAsUacFromRequest(const osip_message_t* request, const osip_message_t* peerRequest,
                                     const SipPacketInfo& info)
{
    if (m_dlg || !m_stack || !SipMessage::isRequest(request) || !SipMessage::isRequest(peerRequest)
        || SipMessage::toTag(peerRequest).isEmpty() || SipMessage::fromTag(peerRequest).isEmpty())
        return false;
    if (osip_dialog_init_as_uac_with_remote_request(&m_dlg, const_cast<osip_message_t*>(peerRequest),
                                                    SipMessage::cseqNumber(request))
        != 0) {
        m_dlg = nullptr;
        return false;
    }
    becomeUac(request, info);
    return true;
}

bool SipDialog::initAsUacDraft(const QByteArray& localUri, const QByteArray& remoteUri, const QByteArray& target,
                               const SipPacketInfo& info)
{
    if (m_dlg || m_draft || !m_stack)
        return false;
    SipMessage::initParser();
    // Each part must parse as what it becomes.
    osip_from_t* from = nullptr;
    osip_to_t* to = nullptr;
    osip_uri_t* uri = nullptr;
    bool ok = osip_from_init(&from) == 0 && osip_from_parse(from, localUri.constData()) == 0 && from->url;
    ok = ok && osip_to_init(&to) == 0 && osip_to_parse(to, remoteUri.constData()) == 0 && to->url;
    ok = ok && osip_uri_init(&uri) == 0 && osip_uri_parse(uri, target.constData()) == 0 && uri->host
        && *uri->host;
    QHostAddress host;
    quint16 port = 0;
    const bool ipTarget = ok && uriAddress(uri, host, port);
    if (from)
        osip_from_free(from);
    if (to)
        osip_to_free(to);
    if (uri)
        osip_uri_free(uri);
    if (!ok)
        return false;
    m_draft = std::make_unique<Draft>();
    m_draft->callId = SipMessage::randomToken(12);
    m_draft->localTag = SipMessage::randomToken();
    m_draft->localUri = localUri;
    m_draft->remoteUri = remoteUri;
    m_draft->target = target;
    m_uas = false;
    m_info = info;
    if (ipTarget) {
        m_info.source = host;
        m_info.sourcePort = port;
    } else {
        m_info.source = QHostAddress();
        m_info.sourcePort = 0;
    }
    m_localCSeq = int(QRandomGenerator::system()->bounded(1, 10000));
    return true;
}

bool SipDialog::establishUac(const osip_message_t* response)
{
    if (m_uas || !m_stack || !response || SipMessage::statusCode(response) < 101)
        return false;
    const QByteArray tag = SipMessage::toTag(response);
    if (tag.isEmpty())
        return false;
    const bool ok2xx = SipMessage::statusCode(response) >= 200 && SipMessage::statusCode(response) < 300;
    if (m_dlg) {
        if (tag != remoteTag())
            return false;
        if (ok2xx && m_dlg->state != DIALOG_CONFIRMED) {
            osip_dialog_update_route_set_as_uac(m_dlg, const_cast<osip_message_t*>(response));
            m_dlg->state = DIALOG_CONFIRMED;
        }
        return true;
    }
    if (!m_draft || SipMessage::callId(response) != m_draft->callId || SipMessage::fromTag(response) != m_draft->localTag)
        return false;
    if (osip_dialog_init_as_uac(&m_dlg, const_cast<osip_message_t*>(response)) != 0) {
        m_dlg = nullptr;
        return false;
    }
    m_dlg->local_cseq = m_localCSeq;
    m_dlg->state = ok2xx ? DIALOG_CONFIRMED : DIALOG_EARLY;
    m_stack->addDialog(this);
    return true;
}

bool SipDialog::retarget(const QByteArray& target)
{
    if (!m_draft)
        return false;
    osip_uri_t* uri = nullptr;
    bool ok = osip_uri_init(&uri) == 0 && osip_uri_parse(uri, target.constData()) == 0 && uri->host && *uri->host;
    QHostAddress host;
    quint16 port = 0;
    const bool ipTarget = ok && uriAddress(uri, host, port);
    if (uri)
        osip_uri_free(uri);
    if (!ok)
        return false;
    if (m_dlg) {
        if (m_stack)
            m_stack->removeDialog(this);
        osip_dialog_free(m_dlg);
        m_dlg = nullptr;
    }
    m_draft->target = target;
    m_info.source = ipTarget ? host : QHostAddress();
    m_info.sourcePort = ipTarget ? port : 0;
    return true;
}

void SipDialog::setLocalContact(const QByteArray& contact)
{
    m_localContact = contact.left(kMaxContact);
}

QByteArray SipDialog::callId() const
{
    if (!m_dlg)
        return m_draft ? m_draft->callId : QByteArray();
    return m_dlg->call_id ? QByteArray(m_dlg->call_id) : QByteArray();
}

QByteArray SipDialog::localTag() const
{
    if (!m_dlg)
        return m_draft ? m_draft->localTag : QByteArray();
    return m_dlg->local_tag ? QByteArray(m_dlg->local_tag) : QByteArray();
}
QByteArray SipDialog::remoteTag() const { return (m_dlg && m_dlg->remote_tag) ? QByteArray(m_dlg->remote_tag) : QByteArray(); }

QByteArray SipDialog::remoteTarget() const
{
    if (!m_dlg)
        return m_draft ? m_draft->target : QByteArray();
    if (m_dlg->remote_contact_uri && m_dlg->remote_contact_uri->url)
        return uriText(m_dlg->remote_contact_uri->url);
    return m_dlg->remote_uri ? uriText(m_dlg->remote_uri->url) : QByteArray();
}

QByteArray SipDialog::localUri() const { return m_dlg ? fromText(m_dlg->local_uri) : QByteArray(); }
QByteArray SipDialog::remoteUri() const { return m_dlg ? fromText(m_dlg->remote_uri) : QByteArray(); }

QList<QByteArray> SipDialog::routeSet() const
{
    QList<QByteArray> out;
    if (!m_dlg)
        return out;
    for (int i = 0; i < osip_list_size(&m_dlg->route_set); ++i) {
        auto* r = static_cast<osip_route_t*>(osip_list_get(&m_dlg->route_set, i));
        out.append(fromText(r));
    }
    return out;
}

int SipDialog::remoteCSeq() const { return m_dlg ? m_dlg->remote_cseq : -1; }

bool SipDialog::isConfirmed() const { return m_dlg && m_dlg->state == DIALOG_CONFIRMED; }

void SipDialog::setConfirmed()
{
    if (m_dlg)
        m_dlg->state = DIALOG_CONFIRMED;
}

bool SipDialog::matches(const osip_message_t* request) const
{
    if (!m_dlg || !request)
        return false;
    return SipMessage::callId(request) == callId() && SipMessage::fromTag(request) == remoteTag()
        && SipMessage::toTag(request) == localTag();
}

SipMessagePtr SipDialog::createRequest(const QByteArray& method)
{
    if ((!m_dlg && !m_draft) || method.isEmpty())
        return SipMessagePtr();
    SipMessagePtr msg = buildRequest(method, m_localCSeq + 1);
    if (msg) {
        ++m_localCSeq;
        if (m_dlg)
            m_dlg->local_cseq = m_localCSeq;
    }
    return msg;
}

SipMessagePtr SipDialog::createRequest(const QByteArray& method, int cseq)
{
    if ((!m_dlg && !m_draft) || method.isEmpty() || cseq <= 0)
        return SipMessagePtr();
    return buildRequest(method, cseq);
}

SipMessagePtr SipDialog::buildRequest(const QByteArray& method, int cseq)
{
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0)
        return SipMessagePtr();
    SipMessagePtr msg(raw);
    osip_message_set_method(raw, osip_strdup(method.constData()));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));

    osip_uri_t* target = nullptr;
    if (m_dlg) {
        if (!m_dlg->local_uri || !m_dlg->remote_uri)
            return SipMessagePtr();
        const osip_uri_t* src = (m_dlg->remote_contact_uri && m_dlg->remote_contact_uri->url)
                                    ? m_dlg->remote_contact_uri->url : m_dlg->remote_uri->url;
        if (!src || osip_uri_clone(src, &target) != 0)
            return SipMessagePtr();
        osip_message_set_uri(raw, target);
        if (osip_from_clone(m_dlg->local_uri, &raw->from) != 0 || osip_to_clone(m_dlg->remote_uri, &raw->to) != 0)
            return SipMessagePtr();
        osip_message_set_call_id(raw, m_dlg->call_id);
    } else {
        if (osip_uri_init(&target) != 0)
            return SipMessagePtr();
        osip_message_set_uri(raw, target);
        if (osip_uri_parse(target, m_draft->target.constData()) != 0
            || osip_message_set_from(raw, m_draft->localUri.constData()) != 0 || !raw->from
            || osip_message_set_to(raw, m_draft->remoteUri.constData()) != 0 || !raw->to)
            return SipMessagePtr();
        osip_from_set_tag(raw->from, osip_strdup(m_draft->localTag.constData()));
        osip_message_set_call_id(raw, m_draft->callId.constData());
    }
    osip_message_set_cseq(raw, (QByteArray::number(cseq) + ' ' + method).constData());

    // Without a Contact: the address the dialog's peer talks to, as far as known.
    const QHostAddress local = m_info.destination.isNull() ? m_info.localAddress : m_info.destination;
    QByteArray viaHost = local.toString().toLatin1();
    quint16 viaPort = m_info.localPort;
    if (!m_localContact.isEmpty()) {
        osip_contact_t* c = nullptr;
        if (osip_contact_init(&c) == 0) {
            if (osip_contact_parse(c, m_localContact.constData()) == 0 && c->url && c->url->host) {
                viaHost = c->url->host;
                viaPort = (c->url->port && *c->url->port) ? quint16(QByteArray(c->url->port).toUInt()) : 5060;
            }
            osip_contact_free(c);
        }
        osip_message_set_contact(raw, m_localContact.constData());
    }
    if (viaPort == 0)
        viaPort = 5060;
    // oSIP gives an IPv6 host of a URI without its brackets; a Via needs them.
    if (viaHost.contains(':') && !viaHost.startsWith('['))
        viaHost = '[' + viaHost + ']';
    const QByteArray via = "SIP/2.0/UDP " + viaHost + ':' + QByteArray::number(viaPort) + ";rport;branch="
        + SipMessage::newBranch();
    osip_message_set_via(raw, via.constData());
    osip_message_set_max_forwards(raw, "70");
    if (m_dlg) {
        for (int i = 0; i < osip_list_size(&m_dlg->route_set); ++i) {
            auto* r = static_cast<osip_route_t*>(osip_list_get(&m_dlg->route_set, i));
            osip_route_t* copy = nullptr;
            if (osip_route_clone(r, &copy) == 0)
                osip_list_add(&raw->routes, copy, -1);
        }
    }
    osip_message_set_content_length(raw, "0");
    return msg;
}

SipDestination SipDialog::requestDestination() const
{
    SipDestination d;
    d.sock = m_info.sock;
    d.source = m_info.destination;
    if (!m_dlg) {
        // A draft goes to its target, when that is an address.
        if (m_draft) {
            d.host = m_info.source;
            d.port = m_info.sourcePort;
        }
        return d;
    }
    const osip_uri_t* uri = nullptr;
    if (osip_list_size(&m_dlg->route_set) > 0)
        uri = static_cast<osip_route_t*>(osip_list_get(&m_dlg->route_set, 0))->url;
    else if (m_dlg->remote_contact_uri)
        uri = m_dlg->remote_contact_uri->url;
    if (!uriAddress(uri, d.host, d.port)) {
        d.host = m_info.source;
        d.port = m_info.sourcePort;
    }
    return d;
}

void SipDialog::addUsage(SipDialogUsage* usage)
{
    if (usage && !m_usages.contains(usage))
        m_usages.append(usage);
}

void SipDialog::removeUsage(SipDialogUsage* usage)
{
    m_usages.removeAll(usage);
}

bool SipDialog::deliver(const SipIncomingMessage& request)
{
    const int cseq = SipMessage::cseqNumber(request.message);
    if (m_dlg && cseq > m_dlg->remote_cseq && !MSG_IS_ACK(request.message))
        m_dlg->remote_cseq = cseq;
    // A usage may end the dialog (delete it) while it takes the request.
    QPointer<SipDialog> self(this);
    const QList<SipDialogUsage*> usages = m_usages;
    for (SipDialogUsage* u : usages) {
        if (!self)
            return true;
        if (m_usages.contains(u) && u->onDialogRequest(*this, request))
            return true;
    }
    return false;
}

bool SipDialog::matchesResponse(const osip_message_t* response) const
{
    if (!m_dlg || !response)
        return false;
    return SipMessage::callId(response) == callId() && SipMessage::fromTag(response) == localTag()
        && SipMessage::toTag(response) == remoteTag();
}

bool SipDialog::deliverResponse(const SipIncomingMessage& response)
{
    const QList<SipDialogUsage*> usages = m_usages;
    for (SipDialogUsage* u : usages) {
        if (m_usages.contains(u) && u->onDialogResponse(*this, response))
            return true;
    }
    return false;
}
