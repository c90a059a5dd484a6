// Inside a call: DTMF by INFO, REFER and its dial, the answers to re-INVITE
// offers, the outcome of media negotiations and redirects; and the
// operations that place or change calls (Dial, Activate, Ringing, Refer,
// SendDtmf, MediaModify).
#include "cpjsipepwrapper.h"

#include "coutgoingregistrations.h"
#include "coutgoingsubscriptions.h"
#include "cpjsipsubscriptions.h"
#include "cpjutils.h"

#include "Sbc/sipstack/sipdialog.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/sipstack/sipsdp.h"
#include "Sbc/sipstack/sipsdpnegotiator.h"
#include "Sbc/sipstack/sipstack.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Terminal/Server/protocols/ed137/callmodebytes.h"
#include "Terminal/Server/transports/qudptransport.h"

#include <QPointer>
#include <QStringList>

#include <memory>

namespace {

// Sender name used on every log line written from this file.
const char* const kInCallSender = "CPJSIP_EP_Wrapper";
// Longest DTMF INFO body sent.
constexpr int kMaxDtmfBody = 79;

// Maps the cause of a transaction change to the pjsip event source; any cause not listed becomes
// PJSIP_EVENT_USER.
pjsip_event_id_e eventSourceOf(SipTransaction::Cause cause)
{
    switch (cause) {
    case SipTransaction::ReceivedMessage: return PJSIP_EVENT_RX_MSG;
    case SipTransaction::SentMessage: return PJSIP_EVENT_TX_MSG;
    case SipTransaction::TimerFired: return PJSIP_EVENT_TIMER;
    case SipTransaction::TransportError: return PJSIP_EVENT_TRANSPORT_ERROR;
    default: return PJSIP_EVENT_USER;
    }
}

// A dial target as a URI and as a To value, both without URI headers.
// Accepts a URI or a name-addr; false when it is neither.
bool dialTarget(const QByteArray& text, QByteArray& uri, QByteArray& remote)
{
    SipMessage::initParser();
    // The parsed value is freed on every path once it was initialised; only a failing init returns
    // without touching the outputs.
    osip_from_t* to = nullptr;
    if (osip_from_init(&to) != 0)
        return false;
    bool ok = osip_from_parse(to, text.constData()) == 0 && to->url && to->url->host && *to->url->host;
    if (ok) {
        // Dropping the URI headers strips a "?name=value" part, so "sip:bob@host?Subject=x" yields
        // uri "sip:bob@host", and the To value is built from the same stripped URI.
        osip_uri_param_freelist(&to->url->url_headers);
        char* u = nullptr;
        char* r = nullptr;
        ok = osip_uri_to_str(to->url, &u) == 0 && u && osip_from_to_str(to, &r) == 0 && r;
        if (ok) {
            uri = QByteArray(u);
            remote = QByteArray(r);
        }
        osip_free(u);
        osip_free(r);
    }
    osip_from_free(to);
    return ok;
}

// Removes the direction attributes of the first media and writes the given
// one (none for sendrecv).
void writeDirection(sdp_message_t* sdp, int dir)
{
    // Only the low two bits of dir are used as the direction.
    SipSdpNegotiator::setDirection(sdp, 0, SipSdpNegotiator::Direction(dir & 3));
}

} // namespace

// ---------------------------------------------------------------------------
// INVITE-session callbacks

void CPJSIP_EP_Wrapper::connectInviteSession(pjsip_inv_session* inv)
{
    // Turns the invite session's signals into the pjsip-style static callbacks. For a received
    // message rx_msg is the request on a server transaction and the last response on a client one;
    // for every other cause it is null.
    connect(inv, &SipInviteSession::transactionStateChanged, this,
            [inv](SipTransaction* tsx, SipTransaction::Cause cause) {
                pjsip_event e;
                e.type = PJSIP_EVENT_TSX_STATE;
                e.src_type = eventSourceOf(cause);
                e.rx_msg = (cause == SipTransaction::ReceivedMessage && tsx && tsx->isServer()) ? tsx->request()
                           : (cause == SipTransaction::ReceivedMessage && tsx) ? tsx->lastResponse()
                                                                                 : nullptr;
                on_tsx_state_changed(inv, tsx, &e);
            });
    connect(inv, &SipInviteSession::offerReceived, this,
            [inv](const sdp_message_t* offer) { on_rx_offer(inv, offer); });
    connect(inv, &SipInviteSession::mediaUpdated, this, [inv](int status) {
        // Status 0 becomes PJ_SUCCESS and any other value an error derived from 488, which
        // on_media_update_dyn ignores.
        on_media_update(inv, status == 0 ? PJ_SUCCESS : PJSIP_ERRNO_FROM_SIP_STATUS(488));
    });
    // A target that fails to parse counts as a reject; on_redirected is called with no event, and
    // only the two accept results follow the redirect.
    inv->setRedirectDecider([inv](const QByteArray& target) {
        osip_uri_t* uri = nullptr;
        if (osip_uri_init(&uri) != 0)
            return false;
        pjsip_redirect_op op = PJSIP_REDIRECT_REJECT;
        if (osip_uri_parse(uri, target.constData()) == 0)
            op = on_redirected(inv, uri, nullptr);
        osip_uri_free(uri);
        return op == PJSIP_REDIRECT_ACCEPT || op == PJSIP_REDIRECT_ACCEPT_REPLACE;
    });
}

void CPJSIP_EP_Wrapper::on_media_update(pjsip_inv_session* inv, pj_status_t status)
{
    // The envelope stored on the invite session leads to the owning wrapper and call; with no
    // envelope, wrapper or call the update is dropped.
    session_envelope* envelope = find_envelope(inv);
    if (envelope && envelope->wrapper && envelope->session)
        envelope->wrapper->on_media_update_dyn(inv, status, envelope->session);
}

void CPJSIP_EP_Wrapper::on_rx_offer(pjsip_inv_session* inv, const pjmedia_sdp_session* offer)
{
    session_envelope* envelope = find_envelope(inv);
    if (envelope && envelope->wrapper && envelope->session)
        envelope->wrapper->on_rx_offer_dyn(inv, offer, envelope->session);
}

pjsip_redirect_op CPJSIP_EP_Wrapper::on_redirected(pjsip_inv_session* inv, const pjsip_uri* target,
                                                   const pjsip_event* e)
{
    session_envelope* envelope = find_envelope(inv);
    if (!envelope || !envelope->wrapper || !envelope->session)
        return PJSIP_REDIRECT_REJECT;
    return envelope->wrapper->on_redirected_dyn(inv, target, e, envelope->session);
}

pjsip_redirect_op CPJSIP_EP_Wrapper::on_redirected_dyn(pjsip_inv_session*, const pjsip_uri*, const pjsip_event*,
                                                       CPJSIP_INV_Session*)
{
    // Every redirect is accepted unless a subclass decides otherwise.
    return PJSIP_REDIRECT_ACCEPT;
}

void CPJSIP_EP_Wrapper::on_rx_redirecting_info(pjsip_rx_data*, CPJSIP_INV_Session*) {}

// ---------------------------------------------------------------------------
// DTMF by INFO

void CPJSIP_EP_Wrapper::CheckForInfoMessage(pjsip_transaction* tsx, pjsip_event* e, CPJSIP_INV_Session* ssn)
{
    // Our own INFO is checked through its request, a received one through the event's message;
    // only a server transaction still in TRYING gets a response, so each INFO is answered once.
    if (!tsx || !e || !ssn || tsx->method() != "INFO")
        return;
    const osip_message_t* msg = nullptr;
    if (tsx->isServer())
        msg = e->src_type == PJSIP_EVENT_RX_MSG ? e->rx_msg : nullptr;
    else
        msg = tsx->request();
    if (!msg)
        return;
    const QByteArray body = SipMessage::body(msg);
    if (body.isEmpty() || SipMessage::contentType(msg) != "application/dtmf-relay")
        return;
    if (!tsx->isServer() || pjsip_tsx_state_of(tsx) != PJSIP_TSX_STATE_TRYING)
        return;
    // Tones belong to a call that is up; before that they are refused.
    if (ssn->status() != pjUp) {
        // Tones on a call that is not up get 403 and are not reported.
        tsx->respond(403);
        return;
    }
    // The 200 carries the transaction's local tag, and it goes out before the tones are reported.
    SipMessagePtr ok = SipResponse::create(tsx->request(), 200, tsx->localTag());
    if (ok)
        tsx->respond(std::move(ok));
    processIcomingSDPInfo(QString::fromUtf8(body), ssn);
}

void CPJSIP_EP_Wrapper::processIcomingSDPInfo(const QString& sdp, CPJSIP_INV_Session* session)
{
    // The body is read line by line and the first "signal=" and "duration=" lines win, matched
    // case-insensitively. Example: "Signal=5\r\nDuration=250" splits on '\n', trimming removes the
    // '\r', and gives signal "5" with duration "250"; without a Duration line it stays "160", and
    // without a signal nothing is emitted.
    const QStringList lines = sdp.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString signal;
    QString duration = QStringLiteral("160");
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("signal="), Qt::CaseInsensitive)) {
            signal = line.mid(7).trimmed();
            break;
        }
    }
    if (signal.isEmpty())
        return;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("duration="), Qt::CaseInsensitive)) {
            duration = line.mid(9).trimmed();
            break;
        }
    }
    emit OnDTMFInfo(session, signal, duration);
}

// ---------------------------------------------------------------------------
// REFER on a call

void CPJSIP_EP_Wrapper::CheckForReferMessage(pjsip_transaction* tsx, pjsip_event* e, CPJSIP_INV_Session* ssn)
{
    // Only a newly received REFER on a server transaction in TRYING is handled, so retransmissions
    // and later states are ignored.
    if (!tsx || !e || !ssn || tsx->method() != "REFER" || !tsx->isServer()
        || pjsip_tsx_state_of(tsx) != PJSIP_TSX_STATE_TRYING || e->src_type != PJSIP_EVENT_RX_MSG || !e->rx_msg)
        return;
    // A call that is not up, or a REFER without Refer-To, gets 400 and keeps its state.
    if (ssn->status() != pjUp) {
        tsx->respond(400);
        return;
    }
    if (!SipMessage::hasHeader(e->rx_msg, "Refer-To")) {
        tsx->respond(400);
        return;
    }
    // The raw Refer-To value is passed on; dialTarget accepts it as a URI or a name-addr.
    const QString referID = QString::fromUtf8(SipMessage::header(e->rx_msg, "Refer-To"));
    CIncomingSubscription* sub = startReferSubscription(tsx, ssn);
    // When no subscription starts, the REFER is left as startReferSubscription left it and the
    // call state is unchanged.
    if (!sub)
        return;
    // The call is marked forwarded before the dial, so observers see the transfer while the new
    // INVITE is being sent.
    ssn->set_state(pjAreForwarded);
    emit OnSessionStatus(ssn, 0);
    // The dialog is read before ReferDial, because a successful dial moves the session onto the
    // new leg's dialog.
    pjsip_dialog* oldDialog = ssn->dialog();
    const bool dialled = ReferDial(ssn, referID);
    if (dialled && oldDialog)
        oldDialog->setParent(sub);   // its subscription still NOTIFYs in it
    reportReferDial(ssn, dialled, sub);
    // Not transferred: the call stays on its leg.
    if (!dialled && ssn->status() == pjAreForwarded) {
        ssn->set_state(pjUp);
        emit OnSessionStatus(ssn, 0);
    }
}

// ---------------------------------------------------------------------------
// Re-INVITE offers and media updates

int CPJSIP_EP_Wrapper::offerAnswerDirection(int offered, int current)
{
    switch (offered) {
    case PJMEDIA_DIR_NONE:
        return PJMEDIA_DIR_NONE;
    // Example: the peer offers sendonly (ENCODING) while we are sendrecv, so the answer is
    // DECODING; if we only send ourselves, no direction fits and the answer is NONE.
    case PJMEDIA_DIR_ENCODING:   // the peer only sends: we only receive
        return (current == PJMEDIA_DIR_ENCODING_DECODING || current == PJMEDIA_DIR_DECODING) ? PJMEDIA_DIR_DECODING
                                                                                               : PJMEDIA_DIR_NONE;
    case PJMEDIA_DIR_DECODING:   // the peer only receives: we only send
        return (current == PJMEDIA_DIR_ENCODING_DECODING || current == PJMEDIA_DIR_ENCODING) ? PJMEDIA_DIR_ENCODING
                                                                                               : PJMEDIA_DIR_NONE;
    // Sendrecv and any other offered value give sendrecv.
    default:
        return PJMEDIA_DIR_ENCODING_DECODING;
    }
}

void CPJSIP_EP_Wrapper::on_rx_offer_dyn(pjsip_inv_session* inv, const pjmedia_sdp_session* offer,
                                        CPJSIP_INV_Session* session)
{
    Q_UNUSED(session);
    if (!inv)
        return;
    // Without an active local SDP no answer is set here.
    const sdp_message_t* local = inv->negotiator().activeLocal();
    if (!local)
        return;
    // The answer is made from a copy: the active SDP stays as negotiated.
    SdpMessagePtr answer = SipSdp::clone(local);
    if (!answer)
        return;
    // The direction is rewritten only when both sides have media and the worked-out direction
    // differs from the current one; otherwise the answer is an unchanged copy.
    const bool media = osip_list_size(&local->m_medias) > 0 && offer && osip_list_size(&offer->m_medias) > 0;
    if (media) {
        const int current = CPJUtils::getSDPDirection(local);
        const int offered = CPJUtils::getSDPDirection(offer);
        const int dir = offerAnswerDirection(offered, current);
        if (dir != current)
            writeDirection(answer.get(), dir);
    }
    inv->setSdpAnswer(answer.get());
}

void CPJSIP_EP_Wrapper::on_media_update_dyn(pjsip_inv_session* inv, pj_status_t status, CPJSIP_INV_Session* session)
{
    // A failed negotiation changes nothing.
    if (status != PJ_SUCCESS || !inv || !session)
        return;
    // A call waiting to go down is hung up with 487 once its media settles; only a session
    // reported as terminated is marked down, removed from the wait list and reported with status
    // 16.
    if (session->status() == pjDowning) {
        if (Call_Disconnect(inv, 487) == PJSIP_ESESSIONTERMINATED) {
            session->set_state(pjDown);
            mWaitDownList.removeAll(session);
            emit OnSessionStatus(session, 16);
        }
        return;
    }
    const sdp_message_t* local = inv->negotiator().activeLocal();
    const sdp_message_t* remote = inv->negotiator().activeRemote();
    if (!local || !remote)
        return;
    QHostAddress localAddress;
    quint16 localPort = 0;
    QString service;
    // An update is ignored unless the local SDP still carries this call's own media address and
    // port, so a negotiation for another media setup does not change the session.
    if (!CPJUtils::checkForCodecsMatch(local, localAddress, localPort, service) || localPort != session->mport()
        || localAddress != session->maddress())
        return;
    QHostAddress remoteAddress;
    quint16 remotePort = 0;
    if (!CPJUtils::checkForCodecsMatch(remote, remoteAddress, remotePort, service))
        return;
    // The remote media endpoint is stored only once the remote SDP has passed the codec check.
    session->set_remotemaddress(remoteAddress);
    session->set_remotemport(remotePort);
    const int dir = CPJUtils::getSDPDirection(local);
    WG67SDPGRSInfo info;
    CPJUtils::checkForEd137RadioMatch(remote, info);
    session->set_open_direction(quint8(dir));
    emit OnChangeMedia(session, info);
    // A direction other than sendrecv sets hold_side to 2 only if none is recorded yet
    // (MediaModify records 1) and reports every such update; a return to sendrecv clears it and
    // reports only when it was set.
    if (dir != PJMEDIA_DIR_ENCODING_DECODING) {
        if (session->hold_side() == 0)
            session->set_hold_side(2);
        emit OnSessionStatus(session, 0);
    } else if (session->hold_side() != 0) {
        session->set_hold_side(0);
        emit OnSessionStatus(session, 0);
    }
}

// ---------------------------------------------------------------------------
// Outgoing legs

void CPJSIP_EP_Wrapper::FillEd137InviteAttributes(pjsip_tx_data* tdata, unsigned char mode, unsigned char,
                                                  const QString&)
{
    if (!tdata)
        return;
    // Subject is added only for call types 0 to 5, and either header is skipped when its name is
    // empty.
    const unsigned char type = CCallModeByte::callType(mode);
    if (type <= 5) {
        const QByteArray subject = CCallModeByte::callTypeName(type).toUtf8();
        if (!subject.isEmpty())
            SipMessage::addHeader(tdata, "Subject", subject);
    }
    const QByteArray priority = CCallModeByte::priorityName(CCallModeByte::priority(mode)).toUtf8();
    if (!priority.isEmpty())
        SipMessage::addHeader(tdata, "Priority", priority);
}

bool CPJSIP_EP_Wrapper::dialLeg(const QString& callerID, const QString& calledID, unsigned char mode,
                                unsigned char ed137mode, const QString& ed137freq, bool refer, DialLeg& leg)
{
    const QString head = refer ? QStringLiteral("Proccess initiate SIP refer dial [callerid=%1, calledid=%2] - Stopped")
                               : QStringLiteral("Proccess initiate SIP session [callerid=%1, calledid=%2] - Stopped");
    // A leg needs the UDP transport of this endpoint's socket; without the endpoint or the
    // transport manager nothing is dialled.
    QUDPTransport* transport = (mEndpoint && m_pjsiptransportmanager)
                                   ? m_pjsiptransportmanager->find_transport_by_sock(m_sock)
                                   : nullptr;
    if (!transport)
        return false;
    // An account registered upstream for the caller answers challenges.
    QList<SipClientCredential> credentials;
    if (mOutRegistrations) {
        int count = 0;
        const pjsip_cred_info* cred = mOutRegistrations->getCredentails(callerID, count);
        for (int i = 0; cred && i < count; ++i) {
            SipClientCredential c;
            // An empty realm becomes "*".
            c.realm = cred[i].realm.isEmpty() ? QByteArray("*") : cred[i].realm;
            c.user = cred[i].username;
            c.password = cred[i].data;
            credentials.append(c);
        }
    }
    // With credentials the target's host is the caller's registrar.
    QString host;
    if (!credentials.isEmpty()) {
        const int at = callerID.indexOf(QLatin1Char('@'));
        // The host is the part of callerID after the first '@', or the whole callerID when it has
        // none.
        host = at >= 0 ? callerID.mid(at + 1) : callerID;
    }
    const QByteArray localUri = CPJUtils::buildURI(QStringLiteral("sip"), callerID, transport->localAddress().toString(),
                                                   transport->localPort());
    const QByteArray targetText = CPJUtils::buildURI(QStringLiteral("sip"), calledID, host, 0);
    const QString localText = QString::fromLatin1(localUri);
    const QString targetLog = QString::fromLatin1(targetText);

    QByteArray target;
    QByteArray remote;
    SipPacketInfo info;
    info.sock = m_sock;
    info.localAddress = transport->localAddress();
    info.localPort = transport->localPort();
    // Up to createUac the dialog is deleted on each failure, and every failure after the port is
    // reserved frees that port again.
    auto* dialog = new SipDialog(mEndpoint);
    if (!dialTarget(targetText, target, remote) || !dialog->initAsUacDraft(localUri, remote, target, info)) {
        delete dialog;
        if (m_pj_log_level >= 5)
            sipLog(5, kInCallSender, (head + QStringLiteral(" [CANNOT CREATE DIALOG - code %3]"))
                                         .arg(localText, targetLog).arg(PJ_EINVAL));
        return false;
    }
    // The Contact is chosen for the host the requests will be sent to.
    dialog->setLocalContact(contactFor(dialog->requestDestination().host));

    const quint16 port = m_port_usage.reservePort();
    if (!port) {
        delete dialog;
        if (m_pj_log_level >= 1)
            sipLog(1, kInCallSender, (head + QStringLiteral(" [CANNOT ALLOCATE FREE MEDIA PORT]")).arg(localText, targetLog));
        return false;
    }
    sdp_message_t* offer = nullptr;
    const pj_status_t st = CPJUtils::createSDP(m_media_address, port, mode, ed137mode, ed137freq, &offer);
    // offerOwner holds the offer only when createSDP succeeded.
    SdpMessagePtr offerOwner(st == PJ_SUCCESS ? offer : nullptr);
    if (st != PJ_SUCCESS) {
        delete dialog;
        m_port_usage.freePort(port);
        if (m_pj_log_level >= 1)
            sipLog(1, kInCallSender, (head + QStringLiteral(" [CANNOT ALLOCATE MEMORY FOR SDP code %3]"))
                                         .arg(localText, targetLog).arg(st));
        return false;
    }
    auto* inv = new SipInviteSession(mEndpoint);
    inv->setCredentials(credentials);
    if (!inv->createUac(dialog, offerOwner.get())) {
        delete dialog;
        delete inv;
        m_port_usage.freePort(port);
        return false;
    }
    SipMessagePtr invite = inv->createInvite();
    // ED-137 headers are added only when ed137mode is not 255.
    if (invite && ed137mode != 255)
        FillEd137InviteAttributes(invite.get(), mode, ed137mode, ed137freq);
    if (!invite || !inv->sendInvite(std::move(invite))) {
        inv->terminate(500, false);
        delete inv;   // with its dialog
        // Failed refer dials are logged at level 2, plain dials at level 5.
        const int level = refer ? 2 : 5;
        if (m_pj_log_level >= level)
            sipLog(level, kInCallSender, (head + QStringLiteral(" [CANNOT CREATE INITIAL INVITE]")).arg(localText, targetLog));
        m_port_usage.freePort(port);
        return false;
    }
    // leg is filled only on success; targetUri is the header-stripped URI from dialTarget.
    leg.inv = inv;
    leg.dialog = inv->dialog();
    leg.port = port;
    leg.localUri = localText;
    leg.targetUri = QString::fromLatin1(target);
    return true;
}

bool CPJSIP_EP_Wrapper::ReferDial(CPJSIP_INV_Session* session, const QString& referID)
{
    if (!session)
        return false;
    DialLeg leg;
    // Credentials and the caller of the new leg come from the call's current caller ID.
    if (!dialLeg(session->callerID(), referID, session->dial_mode(), session->ed137mode(), session->ed137freq(), true,
                 leg))
        return false;   // the old leg goes on as it was
    // The INVITE is out: the call moves to the new leg.
    pjsip_inv_session* old = session->session();
    const quint16 oldPort = session->mport();
    // Every piece of the call is moved before the old leg is touched, so the session and its
    // envelope already point at the new invite session.
    session->set_dialog(leg.dialog);
    session->set_called_id(leg.targetUri);
    session->set_caller_id(leg.localUri);
    session->set_mport(leg.port);
    session->set_maddress(m_media_address);
    session->set_session(leg.inv);
    pjsip_set_mod_data(leg.inv, mAppModule.id, session->get_envelope());
    connectInviteSession(leg.inv);

    freeMedia(oldPort);
    if (old) {
        // The old invite session is detached first (no envelope, no signals), so its hang-up
        // cannot reach the call that now lives on the new leg.
        pjsip_set_mod_data(old, mAppModule.id, nullptr);
        disconnect(old, nullptr, this, nullptr);
        // The old leg is closed with the SIP code mapped from Q.931 cause 23; if that fails
        // without the session being already over, it is terminated with 410.
        const pj_status_t r = Call_Disconnect(old, CPJUtils::translateQ931toSIP(23));
        if (r != PJ_SUCCESS && r != PJSIP_ESESSIONTERMINATED)
            old->terminate(410, true);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Operations

CPJSIP_INV_Session* CPJSIP_EP_Wrapper::Dial(const QString& callerID, const QString& calledID, unsigned char mode,
                                            unsigned char ed137mode, const QString& ed137freq)
{
    DialLeg leg;
    if (!dialLeg(callerID, calledID, mode, ed137mode, ed137freq, false, leg))
        return nullptr;
    // The call exists only once its INVITE is out; a failed leg gives nullptr and no session.
    auto* ssn = new CPJSIP_INV_Session(this, leg.inv, false, nullptr);
    ssn->set_dialog(leg.dialog);
    ssn->set_caller_id(leg.localUri);
    ssn->set_called_id(leg.targetUri);
    ssn->set_mport(leg.port);
    ssn->set_maddress(m_media_address);
    ssn->set_dial_mode(mode);
    ssn->set_ed137(ed137mode, ed137freq);
    // The envelope on the invite session is what the static callbacks use to find this call.
    pjsip_set_mod_data(leg.inv, mAppModule.id, ssn->get_envelope());
    connectInviteSession(leg.inv);
    return ssn;
}

bool CPJSIP_EP_Wrapper::Activate(CPJSIP_INV_Session* ssn, bool progress)
{
    pjsip_inv_session* inv = ssn ? ssn->session() : nullptr;
    // Only an incoming invite session can be answered; progress sends 183, otherwise 200.
    if (!inv || !inv->isIncoming())
        return false;
    // A 2xx must answer the INVITE's offer, and there is no local SDP to answer with.
    const osip_message_t* invite = inv->request();
    if (!progress && invite && !SipMessage::body(invite).isEmpty() && !inv->negotiator().activeLocal())
        return false;
    SipMessagePtr answer = inv->createAnswer(progress ? 183 : 200);
    return answer && inv->answer(std::move(answer));
}

bool CPJSIP_EP_Wrapper::Refer(CPJSIP_INV_Session* ssn, const QString& refer_addr)
{
    if (!ssn || !ssn->session())
        return false;
    pjsip_inv_session* inv = ssn->session();
    // A call not yet answered is redirected with 302: the target must parse as a Contact, and it
    // becomes the dialog's local Contact before the redirect.
    if (ssn->status() == pjIncoming || ssn->status() == pjIncomingFree) {
        const QByteArray target = refer_addr.toLatin1();
        if (target.isEmpty() || !inv->dialog())
            return false;
        osip_contact_t* contact = nullptr;
        if (osip_contact_init(&contact) != 0)
            return false;
        const bool ok = osip_contact_parse(contact, target.constData()) == 0 && contact->url;
        osip_contact_free(contact);
        if (!ok)
            return false;
        inv->dialog()->setLocalContact(target);
        return inv->redirect(302, target);
    }
    // On a call that is up, state and refer_to change only when the outgoing REFER was started; in
    // every other state nothing is done.
    if (ssn->status() == pjUp && startOutgoingRefer(ssn, refer_addr)) {
        ssn->set_refer_to(refer_addr);
        ssn->set_state(pjAreForwarded);
        emit OnSessionStatus(ssn, 0);
    }
    return false;
}

bool CPJSIP_EP_Wrapper::Ringing(CPJSIP_INV_Session* ssn)
{
    pjsip_inv_session* inv = ssn ? ssn->session() : nullptr;
    // Only an incoming invite session gets 180.
    if (!inv || !inv->isIncoming())
        return false;
    SipMessagePtr answer = inv->createAnswer(180);
    return answer && inv->answer(std::move(answer));
}

bool CPJSIP_EP_Wrapper::SendDtmf(CPJSIP_INV_Session* ssn, const QString& dtmf, quint16 duration)
{
    pjsip_dialog* dialog = ssn ? ssn->dialog() : nullptr;
    if (!dialog || !dialog->isValid() || !mEndpoint)
        return false;
    SipMessagePtr info = dialog->createRequest("INFO");
    if (!info)
        return false;
    // The INFO carries only the Allow and Supported entries of the endpoint's capabilities.
    const auto caps = capabilities();
    for (const auto& cap : caps) {
        if (cap.first == "Allow" || cap.first == "Supported")
            SipMessage::addHeader(info.get(), cap.first.constData(), cap.second);
    }
    // Example: dtmf "5" with duration 160 gives "Signal=5\r\nDuration=160", 22 bytes; longer
    // bodies are cut to 79 bytes.
    const QByteArray body = (QByteArray("Signal=") + dtmf.toLatin1() + "\r\nDuration=" + QByteArray::number(duration))
                                .left(kMaxDtmfBody);
    if (!SipMessage::setBody(info.get(), "application/dtmf-relay", body))
        return false;
    // The INFO goes in its own client transaction to the dialog's request destination; true means
    // it was sent, not answered.
    return mEndpoint->createClientTransaction(std::move(info), dialog->requestDestination()) != nullptr;
}

bool CPJSIP_EP_Wrapper::MediaModify(CPJSIP_INV_Session* ssn, quint8 mode)
{
    pjsip_inv_session* inv = ssn ? ssn->session() : nullptr;
    const sdp_message_t* local = inv ? inv->negotiator().activeLocal() : nullptr;
    if (!local || osip_list_size(&local->m_medias) == 0)
        return false;
    // Asking for the current direction sends no re-INVITE and succeeds.
    if (CPJUtils::getSDPDirection(local) == int(mode))
        return true;
    SdpMessagePtr offer = SipSdp::clone(local);
    if (!offer)
        return false;
    // The changed offer needs a higher origin version than the SDP it replaces.
    SipSdpNegotiator::setOriginVersion(offer.get(), SipSdpNegotiator::originVersion(offer.get()) + 1);
    writeDirection(offer.get(), mode);
    const QByteArray address = mode == PJMEDIA_DIR_NONE ? QByteArrayLiteral("0.0.0.0")
                                                         : ssn->maddress().toString().toLatin1();
    auto* media = static_cast<sdp_media_t*>(osip_list_get(&offer->m_medias, 0));
    sdp_connection_t* conn = media ? static_cast<sdp_connection_t*>(osip_list_get(&media->c_connections, 0)) : nullptr;
    if (!conn)
        conn = offer->c_connection;
    if (conn) {
        osip_free(conn->c_addr);
        conn->c_addr = osip_strdup(address.constData());
    }
    if (!inv->reinvite(offer.get()))
        return false;
    // Any direction but sendrecv records hold_side 1 once the re-INVITE is out; it is cleared in
    // on_media_update_dyn when sendrecv returns.
    if (mode != PJMEDIA_DIR_ENCODING_DECODING)
        ssn->set_hold_side(1);
    return true;
}

// ---------------------------------------------------------------------------
// REFER subscriptions

CIncomingSubscription* CPJSIP_EP_Wrapper::startReferSubscription(pjsip_transaction* tsx, CPJSIP_INV_Session* ssn)
{
    // Missing parts give nullptr without any response to the REFER.
    if (!mInSubscriptions || !mEndpoint || !tsx || !ssn->dialog())
        return nullptr;
    // While the endpoint stops, the REFER gets 503 with Retry-After and no subscription is made.
    if (mStopping) {
        // No new subscription while the endpoint stops.
        sipLog(3, "CPJSIP_EP_Wrapper", QStringLiteral("REFER refused: the endpoint is stopping"));
        SipMessagePtr response = tsx->createResponse(503);
        if (response) {
            SipMessage::addHeader(response.get(), "Retry-After", QByteArray::number(StoppingRetryAfterSeconds));
            tsx->respond(std::move(response));
        }
        return nullptr;
    }
    auto* sub = new CIncomingSubscription(mInSubscriptions, QString(), QHostAddress(), 0);
    // The subscription is registered before Start and removed again when Start fails.
    mInSubscriptions->AddSubscription(sub);
    // The subscription answers on the REFER's transaction.
    pjsip_rx_data rd(mEndpoint, const_cast<osip_message_t*>(tsx->request()), tsx->packetInfo());
    rd.tsx = tsx;
    if (!sub->Start(&rd, contactFor(rd.info), QStringLiteral("REFER"), ssn->dialog())) {
        mInSubscriptions->RemoveSubscription(sub);
        return nullptr;
    }
    return sub;
}

void CPJSIP_EP_Wrapper::reportReferDial(CPJSIP_INV_Session* ssn, bool dialled, CIncomingSubscription* sub)
{
    // The guard covers a subscription that is destroyed before the new leg answers.
    QPointer<CIncomingSubscription> guard(sub);
    if (!dialled) {
        // No new leg: the transfer failed.
        if (guard)
            guard->NotifyRefer(PJSIP_EVSUB_STATE_TERMINATED, 503);
        return;
    }
    // The referrer learns the new leg's real outcome: its final answer.
    pjsip_inv_session* leg = ssn->session();
    auto reported = std::make_shared<bool>(false);
    // Using sub as the connection's context ends the connection with the subscription; the shared
    // flag lets only one NOTIFY out.
    connect(leg, &SipInviteSession::transactionStateChanged, sub,
            [guard, leg, reported](SipTransaction* t, SipTransaction::Cause) {
                if (*reported || !guard || !t || t->kind() != SipTransaction::InviteClient)
                    return;
                const int code = leg->lastStatusCode();
                const bool over = leg->state() == SipInviteSession::Disconnected;
                // Reports the first 2xx, or a final code of 300 or more once the leg is
                // Disconnected. Example: 180 is skipped, and 486 with the leg down sends NOTIFY
                // 486 with that response's reason phrase; code 0 is reported as 408.
                if (code < 200 || (code >= 300 && !over))
                    return;   // still trying (provisional, redirect or challenge followed)
                *reported = true;
                const osip_message_t* r = t->lastResponse();
                const QByteArray reason = (r && r->reason_phrase && code == r->status_code) ? QByteArray(r->reason_phrase)
                                                                                             : QByteArray();
                guard->NotifyRefer(PJSIP_EVSUB_STATE_TERMINATED, code > 0 ? code : 408, reason);
            });
}

bool CPJSIP_EP_Wrapper::startOutgoingRefer(CPJSIP_INV_Session* ssn, const QString& target)
{
    // A dialog that is not valid or an empty target starts nothing.
    pjsip_dialog* dialog = ssn ? ssn->dialog() : nullptr;
    if (!mOutSubscriptions || !dialog || !dialog->isValid() || target.isEmpty())
        return false;
    // The subscription reads the call's target when it starts.
    ssn->set_refer_to(target);
    // The subscription is added before it starts, and true is returned once Start has been called;
    // its outcome comes through the subscription.
    auto* sub = new COutgoingSubscription(mOutSubscriptions, QStringLiteral("REFER"), dialog);
    sub->SetReferSsn(ssn);
    sub->SetReferTarget(target);
    mOutSubscriptions->AddSub(sub);
    sub->Start();
    return true;
}
