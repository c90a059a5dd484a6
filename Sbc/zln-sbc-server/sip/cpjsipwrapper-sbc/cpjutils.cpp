#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjutils.h"

#include "Sbc/sipstack/sipsdp.h"

#include <QDateTime>
#include <cstring>
#include <limits>

#include "Terminal/Server/protocols/ed137/callmodebytes.h"

const char* const CPJUtils::kUserAgent = "NOLT TAVR version 3.0";
const char* const CPJUtils::kWG67Version = "radio.01; phone.01";

namespace {

// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
const qint64 kNtpUnixOffset = 2208988800LL;

// oSIP takes ownership of the strings its SDP setters are given, so each one
// gets a copy of its own. A copy that oSIP did not take is released here.
class OsipText
{
public:
    explicit OsipText(const char* text) : m_text(text ? osip_strdup(text) : nullptr) {}
    explicit OsipText(const QByteArray& text) : OsipText(text.constData()) {}
    ~OsipText()
    {
        if (m_text)
            osip_free(m_text);
    }
    OsipText(const OsipText&) = delete;
    OsipText& operator=(const OsipText&) = delete;

    bool ok() const { return m_text != nullptr; }
    char* get() const { return m_text; }
    void taken() { m_text = nullptr; }

private:
    char* m_text;
};

bool addMediaAttribute(sdp_message_t* sdp, const char* field, const QByteArray& value,
                       bool withValue = true)
{
    OsipText f(field);
    OsipText v(withValue ? value.constData() : nullptr);
    if (!f.ok() || (withValue && !v.ok()))
        return false;
    if (sdp_message_a_attribute_add(sdp, 0, f.get(), v.get()) != OSIP_SUCCESS)
        return false;
    f.taken();
    v.taken();
    return true;
}

bool addPayload(sdp_message_t* sdp, const char* format)
{
    OsipText f(format);
    if (!f.ok() || sdp_message_m_payload_add(sdp, 0, f.get()) != OSIP_SUCCESS)
        return false;
    f.taken();
    return true;
}

// Builds the offer into sdp; false when oSIP runs out of memory.
bool fillOffer(sdp_message_t* sdp, const QByteArray& sessionId, const char* addrType,
               const QByteArray& addrText, quint16 port, unsigned char mode,
               unsigned char ed137mode, const QString& ed137freq)
{
    {
        OsipText v("0");
        if (!v.ok() || sdp_message_v_version_set(sdp, v.get()) != OSIP_SUCCESS)
            return false;
        v.taken();
    }
    {
        OsipText user("tesk-terminal"), id(sessionId), version(sessionId), net("IN"),
            type(addrType), addr(addrText);
        if (!user.ok() || !id.ok() || !version.ok() || !net.ok() || !type.ok() || !addr.ok())
            return false;
        if (sdp_message_o_origin_set(sdp, user.get(), id.get(), version.get(), net.get(),
                                     type.get(), addr.get()) != OSIP_SUCCESS)
            return false;
        user.taken();
        id.taken();
        version.taken();
        net.taken();
        type.taken();
        addr.taken();
    }
    {
        OsipText name("tesk-client-SIP");
        if (!name.ok() || sdp_message_s_name_set(sdp, name.get()) != OSIP_SUCCESS)
            return false;
        name.taken();
    }
    {
        OsipText net("IN"), type(addrType), addr(addrText);
        if (!net.ok() || !type.ok() || !addr.ok())
            return false;
        if (sdp_message_c_connection_add(sdp, -1, net.get(), type.get(), addr.get(), nullptr,
                                         nullptr) != OSIP_SUCCESS)
            return false;
        net.taken();
        type.taken();
        addr.taken();
    }
    {
        OsipText start("0"), stop("0");
        if (!start.ok() || !stop.ok()
            || sdp_message_t_time_descr_add(sdp, start.get(), stop.get()) != OSIP_SUCCESS)
            return false;
        start.taken();
        stop.taken();
    }
    {
        OsipText media("audio"), portText(QByteArray::number(port)), proto("RTP/AVP");
        if (!media.ok() || !portText.ok() || !proto.ok())
            return false;
        if (sdp_message_m_media_add(sdp, media.get(), portText.get(), nullptr, proto.get())
            != OSIP_SUCCESS)
            return false;
        media.taken();
        portText.taken();
        proto.taken();
    }

    if (!addPayload(sdp, "8"))
        return false;

    if (!CCallModeByte::isRadioCall(mode)) {
        if (!addPayload(sdp, "101") || !addMediaAttribute(sdp, "rtpmap", "8 PCMA/8000")
            || !addMediaAttribute(sdp, "rtpmap", "101 telephone-event/8000")
            || !addMediaAttribute(sdp, "fmtp", "101 0-15"))
            return false;
        const QString service = CCallModeByte::serviceName(CCallModeByte::service(mode));
        if (!service.isEmpty() && !addMediaAttribute(sdp, "service", service.toLatin1()))
            return false;
    } else {
        if (!addPayload(sdp, "123") || !addMediaAttribute(sdp, "rtpmap", "8 PCMA/8000")
            || !addMediaAttribute(sdp, "rtpmap", "123 R2S/8000")
            || !addMediaAttribute(sdp, "sendrecv", QByteArray(), false))
            return false;
        const QString type = CED137ModeByte::typeAttribute(ed137mode);
        if (!type.isEmpty() && !addMediaAttribute(sdp, "type", type.toLatin1()))
            return false;
        const QString txrx = CED137ModeByte::txrxAttribute(ed137mode);
        if (!txrx.isEmpty() && !addMediaAttribute(sdp, "txrxmode", txrx.toLatin1()))
            return false;
        if (!ed137freq.isEmpty() && !addMediaAttribute(sdp, "fid", ed137freq.toLatin1()))
            return false;
        if (!addMediaAttribute(sdp, "rtphe", "1"))
            return false;
    }
    return addMediaAttribute(sdp, "ptime", "20");
}

sdp_media_t* mediaAt(const sdp_message_t* sdp, int pos)
{
    return static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, pos));
}

// Connection address of a media: its own first c= line, else the session's.
const char* connectionAddress(const sdp_message_t* sdp, const sdp_media_t* media)
{
    auto* own = static_cast<sdp_connection_t*>(osip_list_get(&media->c_connections, 0));
    if (own && own->c_addr)
        return own->c_addr;
    if (sdp->c_connection && sdp->c_connection->c_addr)
        return sdp->c_connection->c_addr;
    return nullptr;
}

sdp_attribute_t* attributeAt(const sdp_media_t* media, int pos)
{
    return static_cast<sdp_attribute_t*>(osip_list_get(&media->a_attributes, pos));
}

// First attribute of a media with that name (exact), null when there is none.
const sdp_attribute_t* findAttribute(const sdp_media_t* media, const char* name)
{
    const int n = osip_list_size(&media->a_attributes);
    for (int i = 0; i < n; ++i) {
        const sdp_attribute_t* a = attributeAt(media, i);
        if (a && a->a_att_field && std::strcmp(a->a_att_field, name) == 0)
            return a;
    }
    return nullptr;
}

bool hasPayload(const sdp_media_t* media, const char* format)
{
    const int n = osip_list_size(&media->m_payloads);
    for (int i = 0; i < n; ++i) {
        auto* p = static_cast<const char*>(osip_list_get(&media->m_payloads, i));
        if (p && std::strcmp(p, format) == 0)
            return true;
    }
    return false;
}

template <typename T>
void readNumber(const char* value, T& field, T fallback)
{
    bool ok = false;
    const quint32 n = QByteArray(value).toUInt(&ok, 10);
    field = (ok && n <= std::numeric_limits<T>::max()) ? T(n) : fallback;
}

// Reads a decimal unsigned 16-bit number and keeps its low byte.
void readLowByte(const char* value, quint8& field, quint8 fallback)
{
    bool ok = false;
    const quint16 n = QByteArray(value).toUShort(&ok, 10);
    field = ok ? quint8(n & 0xff) : fallback;
}

bool isSipScheme(const osip_uri_t* uri)
{
    return uri && uri->scheme
           && (osip_strcasecmp(uri->scheme, "sip") == 0
               || osip_strcasecmp(uri->scheme, "sips") == 0);
}

bool isTelScheme(const osip_uri_t* uri)
{
    return uri && uri->scheme && osip_strcasecmp(uri->scheme, "tel") == 0;
}

quint16 uriPort(const osip_uri_t* uri)
{
    bool ok = false;
    const quint16 port = QByteArray(uri->port).toUShort(&ok, 10);
    return ok ? port : 0;
}

bool hasHeader(const osip_message_t* msg, const char* name)
{
    osip_header_t* h = nullptr;
    return osip_message_header_get_byname(msg, name, 0, &h) >= 0 && h;
}

// Value of the first header of that name (or of its compact form, which oSIP
// does not expand); null when there is none.
const char* headerValue(const osip_message_t* msg, const char* name, const char* compact)
{
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &h) >= 0 && h)
        return h->hvalue ? h->hvalue : "";
    h = nullptr;
    if (compact && osip_message_header_get_byname(msg, compact, 0, &h) >= 0 && h)
        return h->hvalue ? h->hvalue : "";
    return nullptr;
}

void addHeaderOnce(osip_message_t* msg, const char* name, const char* value)
{
    if (msg && !hasHeader(msg, name))
        osip_message_set_header(msg, name, value);
}

const char* ownStatusText(pj_status_t status)
{
    switch (status) {
    case PJ_SUCCESS: return "Success";
    case PJ_EINVAL: return "Invalid argument";
    case PJ_ENOTFOUND: return "Not found";
    case PJ_ENOMEM: return "Not enough memory";
    case PJ_ECANCELLED: return "Operation cancelled";
    case PJSIP_ESESSIONTERMINATED: return "INVITE session already terminated";
    default: return nullptr;
    }
}

} // namespace

quint32 CPJUtils::sdpSessionId(qint64 unixSeconds)
{
    return quint32(quint64(unixSeconds + kNtpUnixOffset) & 0xffffffffULL);
}

pj_status_t CPJUtils::createSDP(const QHostAddress& addr, quint16 port, unsigned char mode,
                                unsigned char ed137mode, const QString& ed137freq,
                                sdp_message_t** p_sdp)
{
    return createSDPAt(QDateTime::currentSecsSinceEpoch(), addr, port, mode, ed137mode,
                       ed137freq, p_sdp);
}

pj_status_t CPJUtils::createSDPAt(qint64 unixSeconds, const QHostAddress& addr, quint16 port,
                                  unsigned char mode, unsigned char ed137mode,
                                  const QString& ed137freq, sdp_message_t** p_sdp)
{
    if (!p_sdp)
        return PJ_EINVAL;

    const char* addrType = nullptr;
    QHostAddress plain(addr);
    switch (addr.protocol()) {
    case QAbstractSocket::IPv4Protocol:
        addrType = "IP4";
        break;
    case QAbstractSocket::IPv6Protocol:
        addrType = "IP6";
        plain.setScopeId(QString()); // a zone id has no place in SDP
        break;
    default:
        return PJ_EINVAL;
    }

    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != OSIP_SUCCESS || !sdp)
        return PJ_ENOMEM;

    const QByteArray sessionId = QByteArray::number(sdpSessionId(unixSeconds));
    if (!fillOffer(sdp, sessionId, addrType, plain.toString().toLatin1(), port, mode, ed137mode,
                   ed137freq)) {
        sdp_message_free(sdp);
        return PJ_ENOMEM;
    }
    *p_sdp = sdp;
    return PJ_SUCCESS;
}

bool CPJUtils::checkForEd137RadioMatch(const sdp_message_t* p_sdp, WG67SDPGRSInfo& GRSInfo)
{
    GRSInfo.setSdpDefaults();
    if (!p_sdp)
        return false;

    const int mediaCount = osip_list_size(&p_sdp->m_medias);
    for (int m = 0; m < mediaCount; ++m) {
        const sdp_media_t* media = mediaAt(p_sdp, m);
        if (!media)
            continue;
        const int attrCount = osip_list_size(&media->a_attributes);
        for (int i = 0; i < attrCount; ++i) {
            const sdp_attribute_t* a = attributeAt(media, i);
            if (!a || !a->a_att_field)
                continue;
            const char* name = a->a_att_field;
            const char* value = a->a_att_value ? a->a_att_value : "";
            const QString text = QString::fromUtf8(value);

            if (std::strcmp(name, "ls-pl") == 0)
                GRSInfo.ls_pl = text;
            else if (std::strcmp(name, "ls-execute") == 0)
                GRSInfo.ls_execute = text;
            else if (std::strcmp(name, "type") == 0)
                GRSInfo.type = text;
            else if (std::strcmp(name, "txrxmode") == 0)
                GRSInfo.txrxmode = text;
            else if (std::strcmp(name, "bss") == 0)
                GRSInfo.bss = text;
            else if (std::strcmp(name, "fid") == 0)
                GRSInfo.fid = text;
            else if (std::strcmp(name, "rtphe") == 0)
                readLowByte(value, GRSInfo.rtphe, WG67SDPGRSInfo::kRtpheNotGiven);
            else if (std::strcmp(name, "ptt-id") == 0)
                readLowByte(value, GRSInfo.ptt_id, WG67SDPGRSInfo::kDefaultPttId);
            else if (std::strcmp(name, "sigtime") == 0)
                readNumber(value, GRSInfo.sigtime, WG67SDPGRSInfo::kDefaultSigtime);
            else if (std::strcmp(name, "ptt_rep") == 0)
                readNumber(value, GRSInfo.ptt_rep, WG67SDPGRSInfo::kDefaultPttRep);
            else if (std::strcmp(name, "R2S-KeepAlivePeriod") == 0)
                readNumber(value, GRSInfo.r2s_kap, WG67SDPGRSInfo::kDefaultR2SKeepAlivePeriod);
            else if (std::strcmp(name, "R2S-KeepAliveMultiplier") == 0)
                readNumber(value, GRSInfo.r2s_kam,
                           WG67SDPGRSInfo::kDefaultR2SKeepAliveMultiplier);
        }
    }
    return GRSInfo.rtphe != WG67SDPGRSInfo::kRtpheNotGiven;
}

bool CPJUtils::checkForCodecsMatch(const sdp_message_t* p_sdp, QHostAddress& mediaAddress,
                                   quint16& mediaPort, QString& service)
{
    service.clear();
    if (!p_sdp)
        return false;

    const int mediaCount = osip_list_size(&p_sdp->m_medias);
    for (int m = 0; m < mediaCount; ++m) {
        const sdp_media_t* media = mediaAt(p_sdp, m);
        if (!media)
            continue;
        if (service.isEmpty()) {
            if (const sdp_attribute_t* a = findAttribute(media, "service"))
                service = QString::fromUtf8(a->a_att_value ? a->a_att_value : "");
        }
        if (!media->m_media || std::strcmp(media->m_media, "audio") != 0
            || !hasPayload(media, "8"))
            continue;
        bool portOk = false;
        const quint16 port = QByteArray(media->m_port).toUShort(&portOk, 10);
        if (!portOk)
            continue; // a media line without a usable port offers nothing
        mediaPort = port;
        const char* addr = connectionAddress(p_sdp, media);
        mediaAddress = addr ? QHostAddress(QString::fromLatin1(addr)) : QHostAddress();
        return true;
    }
    return false;
}

bool CPJUtils::checkForCodecsMatch(const osip_message_t* msg, QHostAddress& mediaAddress,
                                   quint16& mediaPort, QString& service)
{
    if (!msg)
        return false;
    osip_body_t* body = static_cast<osip_body_t*>(osip_list_get(&msg->bodies, 0));
    if (!body || !body->body || body->length == 0)
        return false;
    // Exactly the body's bytes (not copied here: the parser is given its own
    // terminated copy).
    const QByteArray text = QByteArray::fromRawData(body->body, int(body->length));
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != OSIP_SUCCESS || !sdp)
        return false;
    bool match = false;
    if (SipSdp::parseInto(sdp, text) == OSIP_SUCCESS)
        match = checkForCodecsMatch(sdp, mediaAddress, mediaPort, service);
    sdp_message_free(sdp);
    return match;
}

pjmedia_dir CPJUtils::getSDPDirection(const sdp_message_t* sdp)
{
    if (!sdp)
        return PJMEDIA_DIR_NONE;
    const sdp_media_t* media = mediaAt(sdp, 0);

    pjmedia_dir dir = PJMEDIA_DIR_ENCODING_DECODING;
    if (media) {
        if (findAttribute(media, "sendonly"))
            dir = PJMEDIA_DIR_ENCODING;
        else if (findAttribute(media, "recvonly"))
            dir = PJMEDIA_DIR_DECODING;
        else if (findAttribute(media, "inactive"))
            dir = PJMEDIA_DIR_NONE;
    }

    // The older hold convention: a connection address of zero.
    const char* addr = media ? connectionAddress(sdp, media)
                             : (sdp->c_connection ? sdp->c_connection->c_addr : nullptr);
    if (addr && (std::strcmp(addr, "0.0.0.0") == 0 || std::strcmp(addr, "0") == 0))
        dir = PJMEDIA_DIR_NONE;
    return dir;
}

int CPJUtils::translateQ931toSIP(unsigned char code)
{
    switch (code) {
    case 1:
    case 2:
    case 3:
    case 26:
        return 404;
    case 16:
    case 17:
        return 486;
    case 18:
        return 408;
    case 19:
    case 20:
    case 31:
        return 480;
    case 21:
    case 55:
    case 57:
    case 87:
        return 403;
    case 22:
        return 301;
    case 23:
        return 410;
    case 27:
        return 502;
    case 28:
        return 484;
    case 29:
        return 501;
    case 34:
    case 38:
    case 41:
    case 42:
    case 47:
    case 58:
    case 88:
        return 503;
    case 65:
    case 70:
    case 79:
        return 488;
    case 102:
        return 504;
    default:
        return 500;
    }
}

unsigned char CPJUtils::translateSIPtoQ931(int code)
{
    switch (code) {
    case 200:
    case 487:
        return 16;
    case 301:
    case 410:
        return 22;
    case 403:
        return 21;
    case 404:
        return 1;
    case 408:
        return 18;
    case 480:
        return 19;
    case 484:
        return 28;
    case 486:
        return 17;
    case 488:
        return 65;
    case 501:
        return 29;
    case 502:
        return 27;
    case 503:
        return 41;
    case 504:
        return 111;
    default:
        return 127;
    }
}

QByteArray CPJUtils::buildURI(const QString& def_uri_scheme, const QString& number,
                              const QString& addr, quint16 port)
{
    if (number.contains(QLatin1Char('@')) || number.startsWith(def_uri_scheme + QLatin1Char(':')))
        return number.toLatin1();
    if (port != 0)
        return QStringLiteral("%1:%2@%3:%4").arg(def_uri_scheme, number, addr).arg(port).toLatin1();
    return QStringLiteral("%1:%2@%3").arg(def_uri_scheme, number, addr).toLatin1();
}

QString CPJUtils::extractUser(const osip_uri_t* uri)
{
    if (isSipScheme(uri)) {
        if (uri->username && uri->username[0] != '\0' && uri->username[0] != '+')
            return QString::fromUtf8(uri->username);
        osip_uri_param_t* param = nullptr;
        if (osip_uri_param_get_byname(const_cast<osip_list_t*>(&uri->url_params),
                                      const_cast<char*>("user"), &param)
                == OSIP_SUCCESS
            && param && param->gvalue && param->gvalue[0] != '\0')
            return QString::fromUtf8(param->gvalue);
        return QStringLiteral("ip");
    }
    if (isTelScheme(uri))
        return QStringLiteral("phone");
    return QString();
}

osip_uri_t* CPJUtils::getSipUri(const osip_message_t* msg)
{
    if (!msg)
        return nullptr;
    osip_uri_t* uri = nullptr;
    const int n = osip_list_size(&msg->contacts);
    for (int i = 0; i < n; ++i) {
        auto* contact = static_cast<osip_contact_t*>(osip_list_get(&msg->contacts, i));
        uri = contact ? contact->url : nullptr; // "*" carries no URI
        if (isSipScheme(uri))
            break;
    }
    if (!uri && msg->from)
        uri = msg->from->url;
    return isSipScheme(uri) ? uri : nullptr;
}

QString CPJUtils::extractUserEx(const osip_message_t* msg, QString& host, quint16& port)
{
    host.clear();
    port = 0;
    const osip_uri_t* uri = getSipUri(msg);
    if (!uri)
        return QString();
    const QString user = (msg->from && msg->from->url) ? extractUser(msg->from->url)
                                                        : QString::fromUtf8(uri->username);
    host = QString::fromUtf8(uri->host);
    port = uriPort(uri);
    return user;
}

QString CPJUtils::extractNumber(const osip_uri_t* uri)
{
    if (isSipScheme(uri)) {
        QString text = QStringLiteral("sip:");
        if (uri->username && uri->username[0] != '\0')
            text += QString::fromUtf8(uri->username) + QLatin1Char('@');
        text += QString::fromUtf8(uri->host);
        const quint16 port = uriPort(uri);
        if (port != 0)
            text += QLatin1Char(':') + QString::number(port);
        return text;
    }
    if (isTelScheme(uri))
        return QStringLiteral("tel:") + QString::fromUtf8(uri->string);
    return QString();
}

QString CPJUtils::extractNumber(const osip_from_t* hdr)
{
    if (!hdr)
        return QString();
    const QString number = extractNumber(hdr->url);
    if (!number.isEmpty() || !hdr->displayname)
        return number;
    QString name = QString::fromUtf8(hdr->displayname);
    if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2);
    return name;
}

void CPJUtils::fillEd137Mode(const osip_message_t* msg, quint8& ed137mode, bool& present)
{
    ed137mode = 0;
    present = false;
    if (!msg)
        return;
    if (const char* subject = headerValue(msg, "subject", "s")) {
        present = true;
        const int type = CCallModeByte::callTypeFromName(QString::fromUtf8(subject));
        if (type >= 0)
            ed137mode = quint8(type);
    }
    if (const char* priority = headerValue(msg, "priority", nullptr)) {
        present = true;
        const int value = CCallModeByte::priorityFromName(QString::fromUtf8(priority));
        if (value > 0)
            ed137mode = quint8(ed137mode + (value << 3));
    }
}

void CPJUtils::addUserAgentHdr(osip_message_t* msg)
{
    addHeaderOnce(msg, "User-Agent", kUserAgent);
}

void CPJUtils::addWG67VersionPhone01Hdr(osip_message_t* msg)
{
    addHeaderOnce(msg, "WG67-Version", kWG67Version);
}

void CPJUtils::placeDataToMem(int maxPoint, unsigned char* mem, const QByteArray& data)
{
    if (!mem || maxPoint < 0)
        return;
    const int n = qMin(data.size(), maxPoint);
    if (n > 0)
        std::memcpy(mem, data.constData(), size_t(n));
    std::memset(mem + n, 0, size_t(maxPoint - n) + 1);
}

QString CPJUtils::pj_str2qstring(const char* ptr, int len)
{
    if (!ptr)
        return QString();
    return QString::fromUtf8(ptr, len < 0 ? int(std::strlen(ptr)) : len);
}

void CPJUtils::strerrorMSG(pj_status_t statcode, QString& msg)
{
    if (const char* text = ownStatusText(statcode)) {
        msg = QString::fromLatin1(text);
        return;
    }
    if (const int code = sipStatusFromStatus(statcode)) {
        const char* reason = osip_message_get_reason(code);
        msg = (reason && reason[0] != '\0') ? QString::fromLatin1(reason)
                                            : QStringLiteral("SIP status %1").arg(code);
        return;
    }
    if (statcode < 0) { // oSIP's own error codes
        const char* text = osip_strerror(statcode);
        if (text && text[0] != '\0') {
            msg = QString::fromLatin1(text);
            return;
        }
    }
    msg = QStringLiteral("Unknown error %1").arg(statcode);
}
