/*
 * Admission sessions built from a received request. The constructor reads the user, host, port and
 * expiry from the request and keeps its own clone of it, which set_RData replaces and the
 * destructor deletes. The To, From and callee texts are all printed from that stored clone. Every
 * status and database id setter stores the value first and then reports the session to the
 * endpoint wrapper. CPJSIP_REG_Session only adds the release record and fixes the request type.
 */
#include "cpjsipauthsession.h"

#include "cpjsipepwrapper.h"
#include "cpjutils.h"

#include "Sbc/sipstack/sipmessage.h"

#include <QCryptographicHash>

QString AuthSessionStatusNames(EPJAuthStatus status)
{
    const char* name = nullptr;
    switch (status) {
    case pjASnone: name = "pjASnone"; break;
    case pjASwaitDefineUser: name = "pjASwaitDefineUser"; break;
    case pjASwaitAuthUser: name = "pjASwaitAuthUser"; break;
    case pjASuserDefined: name = "pjASuserDefined"; break;
    case pjASuserUnknown: name = "pjASuserUnknown"; break;
    case pjASuserAuthFail: name = "pjASuserAuthFail"; break;
    case pjASuserSpamTimeout: name = "pjASuserSpamTimeout"; break;
    case pjASuserBlocked: name = "pjASuserBlocked"; break;
    case pjASuserCallLimited: name = "pjASuserCallLimited"; break;
    case pjASuserRemoved: name = "pjASuserRemoved"; break;
    }
    return QStringLiteral("%1(%2)").arg(QLatin1String(name ? name : "Unknown")).arg(int(status));
}

CPJSIP_AUTH_Session::CPJSIP_AUTH_Session(CPJSIP_EP_Wrapper* wrapper, pjsip_rx_data* rdata, bool is_incoming)
    : m_wrapper(wrapper), m_is_incoming(is_incoming)
{
    // Without a request or message, the user fields and the expiry keep their defaults.
    const osip_message_t* msg = rdata ? rdata->msg : nullptr;
    if (msg) {
        m_user_name = CPJUtils::extractUserEx(msg, m_user_host, m_user_port);
        if (MSG_IS_REGISTER(msg)) {
            // A registration that names no expiry gets the registrar's.
            const qint32 e = requestedExpiry(msg);
            // For example, a Contact with ";expires=0" gives 0 (kept, since 0 passes e >= 0), and
            // a REGISTER with neither a parameter nor a header gives 3600.
            m_expire = e >= 0 ? e : kDefaultRegisterExpiry;
        } else {
            // Other requests keep only a positive Expires value; zero or a negative result becomes
            // 0.
            const int e = SipMessage::expires(msg);
            m_expire = e > 0 ? e : 0;
        }
    }
    m_rdata = pjsip_rx_data_clone(rdata);
}

CPJSIP_AUTH_Session::~CPJSIP_AUTH_Session()
{
    delete m_rdata;
}

QString CPJSIP_AUTH_Session::ssnDesc()
{
    if (is_db_init())
        m_stmp = QStringLiteral("%1|%2|%3:%4").arg(m_db_id).arg(m_user_name, m_user_host).arg(m_user_port);
    else
        m_stmp = m_cid;
    return m_stmp;
}

void CPJSIP_AUTH_Session::set_AStatus(EPJAuthStatus status)
{
    // The endpoint is handed the previous status while the session already holds the new one.
    const EPJAuthStatus old = m_AuthStatus;
    m_AuthStatus = status;
    if (m_wrapper)
        m_wrapper->OnRegSSNStatus(this, old);
}

void CPJSIP_AUTH_Session::set_FStatus(EPJFuncStatus status)
{
    const EPJFuncStatus old = m_FuncStatus;
    m_FuncStatus = status;
    if (m_wrapper)
        m_wrapper->OnRegSSNStatus(this, old);
}

void CPJSIP_AUTH_Session::set_db_id(qint32 id)
{
    m_db_id = id;
    if (m_wrapper)
        m_wrapper->OnRegSSNRow(this);
}

void CPJSIP_AUTH_Session::set_RData(pjsip_rx_data* rdata)
{
    // Cloning before deleting keeps this correct when rdata is the stored pointer itself.
    pjsip_rx_data* copy = pjsip_rx_data_clone(rdata);
    delete m_rdata;
    m_rdata = copy;
}

void CPJSIP_AUTH_Session::set_transport_name(const QString& name)
{
    m_local_transport_name = name;
    const int open = name.lastIndexOf(QLatin1Char('['));
    if (open < 0)
        return;
    // Takes everything after "[" except the last character, so the name is expected to end in "]".
    // For example, "udp[3]" gives open=3 and mid(4, 1) = "3", so the id is 3; "udp[x]" gives -1.
    const QString inner = name.mid(open + 1, name.size() - open - 2);
    bool ok = false;
    const int id = inner.toInt(&ok, 10);
    m_local_transport_id = ok ? id : -1;
}

QByteArray CPJSIP_AUTH_Session::get_digest_hash()
{
    const QByteArray text = m_user_name.toLatin1() + ':' + m_realm.toLatin1() + ':' + m_passwd.toLatin1();
    m_DigestHash = QCryptographicHash::hash(text, QCryptographicHash::Md5);
    return m_DigestHash;
}

QString CPJSIP_AUTH_Session::printUri(bool to)
{
    const osip_message_t* msg = m_rdata ? m_rdata->msg : nullptr;
    const osip_from_t* hdr = msg ? (to ? msg->to : msg->from) : nullptr;
    if (!hdr || !hdr->url)
        return QString();
    char* text = nullptr;
    // A failed conversion gives an empty text.
    if (osip_uri_to_str(hdr->url, &text) != 0 || !text)
        return QString();
    // The URI is cut to 256 bytes, and the string osip allocated is released with osip_free.
    const QByteArray bytes = QByteArray(text).left(256);
    osip_free(text);
    return QString::fromLatin1(bytes);
}

qint32 CPJSIP_AUTH_Session::requestedExpiry(const osip_message_t* msg)
{
    if (!msg)
        return -1;
    // RFC 3261 10.3 step 7: the binding's own "expires" parameter, else the
    // request's Expires header.
    osip_contact_t* contact = nullptr;
    osip_generic_param_t* param = nullptr;
    // Only the first Contact is read. A parameter that is not a number or is negative falls
    // through to the Expires header.
    if (osip_message_get_contact(msg, 0, &contact) >= 0 && contact && contact->url
        && osip_contact_param_get_byname(contact, const_cast<char*>("expires"), &param) == 0 && param
        && param->gvalue) {
        bool ok = false;
        const int e = QByteArray(param->gvalue).trimmed().toInt(&ok);
        if (ok && e >= 0)
            return e;
    }
    if (SipMessage::hasHeader(msg, "expires"))
        return SipMessage::expires(msg);
    return -1;
}

bool CPJSIP_AUTH_Session::fromSameSource(const SipPacketInfo& info) const
{
    // Ports are compared first; TolerantConversion lets an IPv4 address match its IPv4-mapped IPv6
    // form.
    return m_rdata && m_rdata->info.sourcePort == info.sourcePort
           && m_rdata->info.source.isEqual(info.source, QHostAddress::TolerantConversion);
}

QString CPJSIP_AUTH_Session::get_AttrCallee()
{
    const osip_message_t* msg = m_rdata ? m_rdata->msg : nullptr;
    const osip_uri_t* ruri = msg ? msg->req_uri : nullptr;
    const osip_uri_t* to = (msg && msg->to) ? msg->to->url : nullptr;
    // For example, with To sip:alice@x and Request-URI sip:bob@y the Request-URI is returned; with
    // Request-URI sip:alice@proxy, or one without a user, the To URI is returned.
    if (!ruri || !ruri->username || !ruri->username[0] || !to
        || qstrcmp(ruri->username, to->username ? to->username : "") == 0)
        return get_AttrTo();
    char* text = nullptr;
    if (osip_uri_to_str(ruri, &text) != 0 || !text)
        return get_AttrTo();
    const QByteArray bytes = QByteArray(text).left(256);
    osip_free(text);
    return QString::fromLatin1(bytes);
}

QString CPJSIP_AUTH_Session::get_AttrTo()
{
    // The printed text is also cached in m_AttrTo.
    m_AttrTo = printUri(true);
    return m_AttrTo;
}

QString CPJSIP_AUTH_Session::get_AttrFrom()
{
    m_AttrFrom = printUri(false);
    return m_AttrFrom;
}

CPJSIP_REG_Session::CPJSIP_REG_Session(CPJSIP_EP_Wrapper* wrapper, pjsip_rx_data* rdata, bool is_incoming)
    : CPJSIP_REG_Session(wrapper, rdata, is_incoming, artRegister)
{
}

CPJSIP_REG_Session::CPJSIP_REG_Session(CPJSIP_EP_Wrapper* wrapper, pjsip_rx_data* rdata, bool is_incoming,
                                       EAuthReqType type)
    : CPJSIP_AUTH_Session(wrapper, rdata, is_incoming)
{
    // Set after the base constructor, which leaves the type at artUnknown.
    mAuthReqType = type;
}

void CPJSIP_REG_Session::set_rel_all(int status, int rel_type, const QString& desc)
{
    m_rel_status = status;
    m_rel_type = rel_type;
    m_rel_desc = desc;
}
