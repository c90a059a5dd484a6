#include "sipregclient.h"

#include "sipmessage.h"
#include "sipreason.h"
#include "sipstack.h"
#include "siptransaction.h"

namespace {

QByteArray contactUri(const QByteArray& contact)
{
    const int lt = contact.indexOf('<');
    const int gt = contact.indexOf('>', lt + 1);
    if (lt >= 0 && gt > lt)
        return contact.mid(lt + 1, gt - lt - 1);
    return contact.trimmed();
}

} // namespace

SipRegClient::SipRegClient(SipStack* stack, QObject* parent) : QObject(parent), m_stack(stack)
{
    qRegisterMetaType<SipRegResult>();
    m_refresh.setSingleShot(true);
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        if (m_autoRefresh && !m_tsx)
            send(m_expires);
    });
}

SipRegClient::~SipRegClient()
{
    if (m_tsx)
        m_tsx->disconnect(this);
}

bool SipRegClient::init(const QByteArray& registrarUri, const QByteArray& from, const QByteArray& to,
                        const QByteArray& contact, int expires, const SipClientOrigin& origin)
{
    if (contact.isEmpty() || expires <= 0 || !m_template.init(registrarUri, from, to, contact, origin))
        return false;
    m_expires = expires;
    return true;
}

bool SipRegClient::registerNow(bool autoRefresh)
{
    m_autoRefresh = autoRefresh;
    m_refresh.stop();
    return send(m_expires);
}

bool SipRegClient::unregister()
{
    m_autoRefresh = false;
    m_refresh.stop();
    return send(0);
}

bool SipRegClient::send(int expires)
{
    if (!m_stack || !m_template.isValid())
        return false;
    if (m_tsx) {
        // A running exchange is left behind.
        m_tsx->disconnect(this);
        m_tsx = nullptr;
    }
    SipMessagePtr req = m_template.next("REGISTER", expires == 0 ? m_template.contact() + ";expires=0" : QByteArray());
    if (!req)
        return false;
    osip_message_set_expires(req.get(), QByteArray::number(expires).constData());
    m_sentExpires = expires;
    m_min423Tried = false;
    m_digest.reset();
    return transmit(std::move(req));
}

bool SipRegClient::transmit(SipMessagePtr request)
{
    if (!m_stack || !request)
        return false;
    SipTransaction* t = SipClientRequest::start(*m_stack, SipMessage::clone(request.get()), m_template.destination());
    if (!t)
        return false;
    m_request = std::move(request);
    m_tsx = t;
    connect(t, &SipTransaction::responseReceived, this, &SipRegClient::onResponse);
    connect(t, &SipTransaction::stateChanged, this, &SipRegClient::onState);
    return true;
}

int SipRegClient::grantedExpiry(const osip_message_t* response) const
{
    // The expires of our own Contact, else the Expires header, else what we asked.
    const QByteArray ours = contactUri(m_template.contact());
    for (int i = 0; i < osip_list_size(&response->contacts); ++i) {
        auto* c = static_cast<osip_contact_t*>(osip_list_get(&response->contacts, i));
        if (!c || !c->url)
            continue;
        char* text = nullptr;
        if (osip_uri_to_str(c->url, &text) != 0 || !text)
            continue;
        const bool same = QByteArray(text) == ours;
        osip_free(text);
        osip_generic_param_t* p = nullptr;
        if (same && osip_contact_param_get_byname(c, const_cast<char*>("expires"), &p) == 0 && p && p->gvalue) {
            bool ok = false;
            const int v = QByteArray(p->gvalue).trimmed().toInt(&ok);
            if (ok && v >= 0)
                return v;
        }
    }
    const int hdr = SipMessage::expires(response);
    return hdr >= 0 ? hdr : m_sentExpires;
}

void SipRegClient::onResponse(int code)
{
    if (code < 200 || !m_tsx)
        return;
    SipTransaction* t = m_tsx;
    const osip_message_t* response = t->lastResponse();
    t->disconnect(this);
    m_tsx = nullptr;
    if (!response) {
        report({false, 503, SipReason::text(503), 0, 0});
        return;
    }
    if ((code == 401 || code == 407) && m_request && m_digest.authorize(m_request.get(), response)) {
        if (SipClientRequest::renew(m_request.get()) && resend())
            return;
    }
    if (code == 423 && !m_min423Tried && m_sentExpires > 0) {
        const QByteArray min = SipMessage::header(response, "min-expires").trimmed();
        bool ok = false;
        const int v = min.toInt(&ok);
        if (ok && v > m_sentExpires) {
            m_expires = v;
            const bool auto_ = m_autoRefresh;
            if (send(v)) {
                m_autoRefresh = auto_;
                m_min423Tried = true;
                return;
            }
        }
    }
    SipRegResult r;
    r.answered = true;
    r.code = code;
    r.reason = response->reason_phrase ? QByteArray(response->reason_phrase) : SipReason::text(code);
    if (code >= 200 && code < 300 && m_sentExpires > 0) {
        r.expiration = grantedExpiry(response);
        if (r.expiration > 0 && m_autoRefresh) {
            m_interval = r.expiration;
            m_refresh.start(SipClientRequest::refreshDelayMs(r.expiration, kRefreshMarginS));
        } else {
            m_interval = 0;
        }
    } else {
        m_interval = 0;
        m_autoRefresh = m_autoRefresh && code >= 200 && code < 300;
    }
    r.interval = m_interval;
    report(r);
}

bool SipRegClient::resend()
{
    if (!m_request)
        return false;
    m_template.setCSeq(SipMessage::cseqNumber(m_request.get()));
    return transmit(SipMessage::clone(m_request.get()));
}

void SipRegClient::onState(SipTransaction::State state, SipTransaction::Cause cause)
{
    if (!m_tsx || state != SipTransaction::Terminated || m_tsx->hasFinalResponse())
        return;
    const bool timeout = cause != SipTransaction::TransportError;
    m_tsx->disconnect(this);
    m_tsx = nullptr;
    m_interval = 0;
    const int code = timeout ? 408 : 503;
    report({false, code, SipReason::text(code), 0, 0});
}

void SipRegClient::report(const SipRegResult& result)
{
    emit finished(result);
}
