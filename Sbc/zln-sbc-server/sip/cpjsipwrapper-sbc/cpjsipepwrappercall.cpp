// Calls of the endpoint: an admitted INVITE gets its INVITE session and asks
// for its route; the first step of the route answers it (redirect or
// refusal); the INVITE session's transactions drive the call's status until
// it is released.
#include "cpjsipepwrapper.h"

#include "coutgoingsubscriptions.h"

#include "cpjutils.h"

#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipstack.h"
#include "Sbc/sipstack/sipuri.h"

#include <QStringList>

namespace {

// Sender tag passed to sipLog for every log line written by the call code.
const char* const kCallSender = "CPJSIP_EP_Wrapper";

// A Contact value with a URI ("*" has none).
bool isContactValue(const QByteArray& text)
{
    // Blank or whitespace-only text is refused before osip is asked to parse it.
    if (text.trimmed().isEmpty())
        return false;
    osip_contact_t* contact = nullptr;
    // If init fails, false is returned and nothing is allocated; once init succeeds the contact is
    // freed on the single path below.
    if (osip_contact_init(&contact) != 0 || !contact)
        return false;
    // True only when parsing succeeds and produces a URL, so a parsed value without a URI is
    // refused.
    const bool ok = osip_contact_parse(contact, text.constData()) == 0 && contact->url;
    osip_contact_free(contact);
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------
// Tables and helpers

EPJSIPStatus CPJSIP_EP_Wrapper::invite2session_status(pjsip_inv_state state, bool isIncoming)
{
    // Maps the pjsip INVITE state to the endpoint status, and only EARLY depends on direction: an
    // incoming EARLY call becomes pjIncomingFree and an outgoing one pjOutgoingFree. CONNECTING
    // already counts as up.
    switch (state) {
    case PJSIP_INV_STATE_NULL:
    case PJSIP_INV_STATE_DISCONNECTED: return pjDown;
    case PJSIP_INV_STATE_CALLING: return pjOutgoing;
    case PJSIP_INV_STATE_INCOMING: return pjIncoming;
    case PJSIP_INV_STATE_EARLY: return isIncoming ? pjIncomingFree : pjOutgoingFree;
    case PJSIP_INV_STATE_CONNECTING:
    case PJSIP_INV_STATE_CONFIRMED: return pjUp;
    }
    // Reached only for a value outside the enum, which is reported as pjError.
    return pjError;
}

QString CPJSIP_EP_Wrapper::dupmInvState(pjsip_inv_state state)
{
    // Indexed by the numeric enum value, so the order must match pjsip_inv_state.
    static const char* const names[] = {"INV_STATE_NULL",       "INV_STATE_CALLING",   "INV_STATE_INCOMING",
                                        "INV_STATE_EARLY",      "INV_STATE_CONNECTING", "INV_STATE_CONFIRMED",
                                        "INV_STATE_DISCONNECTED"};
    const int n = int(state);
    // Out-of-range values are not indexed: state 9 gives "INV_STATE_UNKNOWN_9".
    if (n >= 0 && n < int(sizeof(names) / sizeof(names[0])))
        return QLatin1String(names[n]);
    return QStringLiteral("INV_STATE_UNKNOWN_%1").arg(n);
}

QString CPJSIP_EP_Wrapper::dupmTsxState(pjsip_tsx_state_e state)
{
    // Nine names indexed by pjsip_tsx_state_e, in enum order, with the same bounds check as
    // dupmInvState.
    static const char* const names[] = {"TSX_STATE_NULL",      "TSX_STATE_CALLING",    "TSX_STATE_TRYING",
                                        "TSX_STATE_PROCEEDING", "TSX_STATE_COMPLETED",  "TSX_STATE_CONFIRMED",
                                        "TSX_STATE_TERMINATED", "TSX_STATE_DESTROYED",  "TSX_STATE_MAX"};
    const int n = int(state);
    if (n >= 0 && n < int(sizeof(names) / sizeof(names[0])))
        return QLatin1String(names[n]);
    return QStringLiteral("TSX_STATE_UNKNOWN_%1").arg(n);
}

bool CPJSIP_EP_Wrapper::parse_reason_hdr(const QByteArray& reason_hdr, QString& rsn_type, quint32& rsn_code,
                                         QString& rsn_text)
{
    // A Reason value is split on ';' into the protocol and its parameters. For example,
    // Q.850;cause=16;text="Busy" gives type "Q.850", code 16 and text "Busy" with its quotes kept,
    // because the text is only trimmed.
    const QStringList parts = QString::fromUtf8(reason_hdr).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    // Without any parameter, false is returned and none of the outputs are touched.
    if (parts.size() < 2)
        return false;
    rsn_type = parts.first().trimmed();
    bool result = false;
    for (int i = 1; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        int at = part.indexOf(QLatin1String("cause="));
        if (at >= 0) {
            bool ok = false;
            // The offset 6 skips "cause=". A value that is not a number sets the code to 0 and
            // makes the result false.
            const uint code = part.mid(at + 6).trimmed().toUInt(&ok, 10);
            rsn_code = ok ? code : 0;
            result = ok;
        }
        // Every part is searched for both keys. When a key appears more than once, the last one
        // wins.
        at = part.indexOf(QLatin1String("text="));
        if (at >= 0)
            rsn_text = part.mid(at + 5).trimmed();
    }
    // The result comes from the last cause= seen. A missing text= leaves rsn_text as the caller
    // passed it.
    return result;
}

// Each wrapper stores its envelope in the INVITE session under its own module id. Modules of all
// wrappers are tried, and the first non-null slot wins. Modules with id -1 hold no slot and are
// skipped.
session_envelope* CPJSIP_EP_Wrapper::find_envelope(pjsip_inv_session* inv)
{
    if (!inv)
        return nullptr;
    for (auto it = GlobalWrapperList.constBegin(); it != GlobalWrapperList.constEnd(); ++it) {
        const pjsip_module* module = it.key();
        if (!module || module->id == -1)
            continue;
        if (void* slot = pjsip_get_mod_data(inv, module->id))
            return static_cast<session_envelope*>(slot);
    }
    return nullptr;
}

// Port 0 means no media port was taken, so nothing is freed.
void CPJSIP_EP_Wrapper::freeMedia(quint16 port)
{
    if (port)
        m_port_usage.freePort(port);
}

void CPJSIP_EP_Wrapper::forgetCall(CPJSIP_INV_Session* ssn)
{
    // The call is dropped from the downing list and from the route timers, so neither
    // processDowning nor processRouteWaits can reach it again.
    mWaitDownList.removeAll(ssn);
    mRouteWaits.remove(ssn);
    // The REFER subscriptions of the call go with it.
    if (mOutSubscriptions)
        mOutSubscriptions->clearReferBySsn(ssn);
}

CPJSIP_INV_Session* CPJSIP_EP_Wrapper::liveCall(CPJSIP_AUTH_Session* ssn) const
{
    // Compared by address only: a session that is gone must not be read.
    if (!ssn)
        return nullptr;
    for (auto it = mRegSSNList.constBegin(); it != mRegSSNList.constEnd(); ++it) {
        // The stored pointer is compared as a plain address before the dynamic_cast. Only a
        // pointer still found in the table is ever cast or dereferenced.
        if (static_cast<CPJSIP_AUTH_Session*>(it.value()) == ssn)
            return dynamic_cast<CPJSIP_INV_Session*>(it.value());
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Admitted INVITE

void CPJSIP_EP_Wrapper::processUserDefinedCall(CPJSIP_INV_Session* ssn)
{
    // The default answer code, used if the INVITE session is never attempted;
    // make_pjsip_invite_session overwrites it.
    int st_code = 500;
    // Checked once, so the log strings are built only when level 3 is on.
    const bool logged = logs(3);
    if (logged)
        LogMSG(3, QStringLiteral("INV_SSN[%1] processUserDefined - start").arg(ssn->ssnDesc()));
    // On failure, st_code holds 400 for a malformed INVITE and 500 for any other fault.
    if (!make_pjsip_invite_session(ssn, st_code)) {
        LogMSG(3, QStringLiteral("INV_SSN[%1] dropped - can not make pjsip invite session").arg(ssn->ssnDesc()));
        // Through the request's server transaction when it has one, so that
        // its retransmissions get the same answer.
        pjsip_rx_data* rd = ssn->get_RData();
        sendResponse(rd, createResponse(rd, st_code));
        // No INVITE session will release this call, so its registered session is removed right
        // after the answer.
        removeRegSession(ssn, false);
        return;
    }
    if (logged)
        LogMSG(3, QStringLiteral("INV_SSN[%1] processUserDefined - invite created").arg(ssn->ssnDesc()));
    if (!make_route_invite_session(ssn)) {
        // Nobody will answer a route that was not asked for: the call is
        // answered now, as a request the database could not take (or as a
        // server fault), and ends as a refused call does.
        LogMSG(3, QStringLiteral("INV_SSN[%1] route not asked - refused").arg(ssn->ssnDesc()));
        // A database failure is answered 500 with the DB reason. Any other refusal is answered
        // 503, with a Retry-After header.
        if (ssn->db_failure())
            answerCall(ssn, 500, DbFailureReason);
        else
            answerCall(ssn, 503, "SBC server can not process INVITE request", RetryAfterSeconds);
        return;
    }
    if (logged)
        LogMSG(3, QStringLiteral("INV_SSN[%1] processUserDefined - route started").arg(ssn->ssnDesc()));
    // A call that already went down or failed while the route was being asked for is removed now.
    if (ssn->status() == pjDown || ssn->status() == pjError)
        removeRegSession(ssn, false);
}

bool CPJSIP_EP_Wrapper::make_pjsip_invite_session(CPJSIP_INV_Session* ssn, int& st_code)
{
    // 100 means everything has succeeded so far. Each failure below sets the code the caller
    // answers with.
    st_code = 100;
    pjsip_rx_data* rd = ssn->get_RData();
    if (!rd || !rd->msg || !mEndpoint) {
        st_code = 500;
        return false;
    }
    // A nonzero result from the request check makes the answer 400 Bad Request.
    if (SipInviteSession::verifyRequest(rd->msg) != 0) {
        st_code = 400;
        return false;
    }
    auto* inv = new SipInviteSession(mEndpoint);
    // The server transaction made on arrival answers the INVITE from now on.
    const bool made = rd->tsx ? inv->createUas(rd->tsx, rd->msg, rd->info, contactFor(rd->info))
                              : inv->createUas(rd->msg, rd->info, contactFor(rd->info));
    // A UAS that could not be created is deleted here and never attached to the session.
    if (!made) {
        delete inv;
        st_code = 500;
        return false;
    }
    ssn->set_session(inv);
    ssn->set_dialog(inv->dialog());
    // The envelope is stored under this module's id. find_envelope reads it back to route
    // transaction callbacks to this session.
    pjsip_set_mod_data(inv, mAppModule.id, ssn->get_envelope());
    connectInviteSession(inv);
    // Admission may have answered 100 on this transaction already.
    SipTransaction* ist = inv->inviteTransaction();
    // A provisional or higher answer already on the transaction makes a second 100 unnecessary.
    if (ist && ist->lastStatusCode() >= 100)
        return true;
    SipMessagePtr trying = inv->createAnswer(100);
    if (!trying) {
        st_code = 500;
        // The envelope is detached before terminating, so callbacks raised by the termination find
        // no session to report to.
        pjsip_set_mod_data(inv, mAppModule.id, nullptr);
        inv->terminate(500, false);
        return false;
    }
    inv->answer(std::move(trying));
    return true;
}

bool CPJSIP_EP_Wrapper::make_route_invite_session(CPJSIP_INV_Session* ssn)
{
    // The report of the new status asks the engine for the route; an engine
    // that cannot ask marks the session so.
    ssn->set_FStatus(pjFSrouteDefining);
    // A refused or failed database lookup starts no route and no wait timer, and
    // processUserDefinedCall answers the call itself.
    if (ssn->db_refused() || ssn->db_failure())
        return false;
    // Whatever becomes of the request, the call does not wait for ever.
    startCallWait(ssn);
    return true;
}

// Stores a deadline of mRouteWaitMs per call. processRouteWaits refuses the call with 500 once
// that deadline passes.
void CPJSIP_EP_Wrapper::startCallWait(CPJSIP_INV_Session* ssn)
{
    // Counted from the first wait on (its admission, when it had to wait
    // for one), not again for the route.
    if (!mRouteWaits.contains(ssn))
        mRouteWaits.insert(ssn, QDeadlineTimer(mRouteWaitMs));
}

// A CANCEL that matches the INVITE while the database still decides about
// the caller (there is no INVITE session yet) ends the call: the stack
// answers 200 and 487, the session is released here.
void CPJSIP_EP_Wrapper::watchEarlyCancel(pjsip_rx_data* rdata)
{
    // Only a call that has no INVITE session yet is watched. Once a session exists, CANCEL goes
    // through on_tsx_state_changed_dyn.
    auto* call = dynamic_cast<CPJSIP_INV_Session*>(findRegSession(rdata));
    if (!call || call->session())
        return;
    pjsip_rx_data* rd = call->get_RData();
    SipTransaction* ist = rd ? rd->tsx.data() : nullptr;
    // The property marks the transaction, so the cancel handler is connected at most once. A
    // transaction with a final answer has nothing left to cancel.
    if (!ist || ist->hasFinalResponse() || ist->property("sbc-early-cancel").toBool())
        return;
    ist->setProperty("sbc-early-cancel", true);
    // The lambda captures the key rather than the call pointer. onEarlyCancel looks the call up
    // again and finds nothing if the call was released in the meantime.
    const QString key = regSessionKey(call->userHost(), call->userPort(), call->userName(), call->get_cid());
    connect(ist, &SipTransaction::cancelReceived, this,
            [this, key, ist](SipTransaction* cancel) { onEarlyCancel(key, ist, cancel); });
}

void CPJSIP_EP_Wrapper::onEarlyCancel(const QString& key, SipTransaction* ist, SipTransaction* cancel)
{
    auto* call = dynamic_cast<CPJSIP_INV_Session*>(mRegSSNList.value(key, nullptr));
    if (!call || call->session() || !cancel || ist->hasFinalResponse())
        return;
    pjsip_rx_data* rd = call->get_RData();
    // The stored request must still belong to this INVITE transaction, not to a later one.
    if (!rd || rd->tsx != ist)
        return;
    // A synthetic TSX_STATE event carrying the CANCEL request. It lets CheckForCancelMessage set
    // downing, take the cause from the Reason header and report the status as it does for a live
    // call.
    pjsip_event e;
    e.type = PJSIP_EVENT_TSX_STATE;
    e.src_type = PJSIP_EVENT_RX_MSG;
    e.rx_msg = cancel->request();
    CheckForCancelMessage(cancel, &e, call);
    LogMSG(3, QStringLiteral("INV_SSN[%1] cancelled before its call was made").arg(call->ssnDesc()));
    call->set_rel_all(call->get_release_cause(), 0, QStringLiteral("Call completed"));
    removeRegSession(call, false);
}

// ---------------------------------------------------------------------------
// Transaction events

void CPJSIP_EP_Wrapper::on_tsx_state_changed(pjsip_inv_session* inv, pjsip_transaction* tsx, pjsip_event* e)
{
    // Static pjsip callback. It finds the envelope attached to the INVITE session and hands the
    // event to the wrapper and session stored there. Sessions whose envelope was cleared are
    // ignored.
    if (!inv || !tsx || !e)
        return;
    session_envelope* envelope = find_envelope(inv);
    if (!envelope || !envelope->wrapper || !envelope->session)
        return;
    envelope->wrapper->on_tsx_state_changed_dyn(inv, tsx, e, envelope->session);
}

void CPJSIP_EP_Wrapper::on_tsx_state_changed_dyn(pjsip_inv_session* inv, pjsip_transaction* tsx, pjsip_event* e,
                                                 CPJSIP_INV_Session* ssn)
{
    if (!e || e->type != PJSIP_EVENT_TSX_STATE || !ssn || !inv || !tsx)
        return;
    if (m_pj_log_level >= 5)
        sipLog(5, kCallSender,
               QStringLiteral("Proccess SIP session [callerid=%1, calledid=%2, inv=%3, tsx=%4, slot=%5] - STATUS")
                   .arg(ssn->callerID(), QString::fromLatin1(ssn->calledID().toLatin1()),
                        dupmInvState(pjsip_inv_state_of(inv)), dupmTsxState(pjsip_tsx_state_of(tsx)),
                        QString::number(ssn->get_db_id())));
    // CANCEL is handled first, so a CANCEL has already switched the call to downing when the new
    // status is computed below.
    CheckForCancelMessage(tsx, e, ssn);
    const EPJSIPStatus next = invite2session_status(pjsip_inv_state_of(inv), ssn->is_incoming());
    // While downing, only a move to pjDown is applied. For example, if a 200 arrives for a downing
    // call, CONFIRMED maps to pjUp. The call is then queued in mWaitDownList so that
    // processDowning ends it.
    const bool downing = ssn->status() == pjDowning;
    if (!downing || next == pjDown) {
        // Nothing is logged or reported unless set_state accepts the new status.
        if (ssn->set_state(next)) {
            if (m_pj_log_level >= 3)
                sipLog(3, kCallSender, QStringLiteral("INVITE SESSION STATUS CHANGED [db_id=%1, status=%2] - OK")
                                           .arg(ssn->get_db_id())
                                           .arg(SipSessionStatusNames(next)));
            // The cause is read before releaseCall can change it. It is reported with the new
            // status.
            const unsigned char cause = ssn->get_release_cause();
            if (next == pjDown) {
                // Once the call is released, the INFO and REFER checks below are skipped.
                releaseCall(ssn, inv, tsx, downing);
                return;
            }
            emit OnSessionStatus(ssn, cause);
        }
    } else if (next == pjUp && pjsip_tsx_state_of(tsx) != PJSIP_TSX_STATE_CALLING) {
        // Each call is queued at most once. The check skips transactions still in CALLING.
        if (!mWaitDownList.contains(ssn))
            mWaitDownList.append(ssn);
    }
    CheckForInfoMessage(tsx, e, ssn);
    CheckForReferMessage(tsx, e, ssn);
}

void CPJSIP_EP_Wrapper::releaseCall(CPJSIP_INV_Session* ssn, pjsip_inv_session* inv, pjsip_transaction* tsx,
                                    bool was_downing)
{
    // A call that was downing keeps the cause set by CANCEL or Deactivate. Otherwise the cause
    // comes from the transaction's last status code when the session is disconnected, or from 500
    // when it is not, or when there is no transaction.
    unsigned char cause = ssn->get_release_cause();
    if (!was_downing) {
        const bool disconnected = pjsip_inv_state_of(inv) == PJSIP_INV_STATE_DISCONNECTED;
        cause = CPJUtils::translateSIPtoQ931(disconnected && tsx ? tsx->lastStatusCode() : 500);
        ssn->set_release_cause(cause);
    }
    ssn->set_rel_all(cause, 0, QStringLiteral("Call completed"));
    // The envelope is cleared from both the session and the transaction, so callbacks that come
    // later find no session.
    pjsip_set_mod_data(inv, mAppModule.id, nullptr);
    pjsip_set_mod_data(tsx, mAppModule.id, nullptr);
    mWaitDownList.removeAll(ssn);
    removeRegSession(ssn, false);
}

void CPJSIP_EP_Wrapper::CheckForCancelMessage(pjsip_transaction* tsx, pjsip_event* e, CPJSIP_INV_Session* ssn)
{
    // Only a received CANCEL request is handled here. Responses and sent messages pass through
    // unchanged.
    if (!tsx || !e || !ssn || e->src_type != PJSIP_EVENT_RX_MSG || !e->rx_msg || !MSG_IS_CANCEL(e->rx_msg))
        return;
    // A repeated CANCEL, or one for a call already ending, changes neither the cause nor the
    // status.
    if (ssn->status() == pjDowning || ssn->status() == pjDown)
        return;
    // Default cause, used when there is no Reason header or it carries no Q.850 code.
    unsigned char cause = 16;
    const bool hasReason = SipMessage::hasHeader(e->rx_msg, "Reason");
    ssn->set_state(pjDowning);
    if (hasReason) {
        QString type;
        QString text;
        quint32 code = 0;
        if (parse_reason_hdr(SipMessage::header(e->rx_msg, "Reason"), type, code, text)) {
            // Only a Q.850 cause is taken, and only its low 8 bits: cause=300 becomes 44.
            if (type == QLatin1String("Q.850"))
                cause = static_cast<unsigned char>(code & 0xff);
            if (m_pj_log_level >= 1)
                sipLog(1, kCallSender, QStringLiteral("Detected CANCEL with extended reason (format=%1, code=%2, text=%3)")
                                           .arg(type, QString::number(code), text));
        }
    }
    ssn->set_release_cause(cause);
    emit OnSessionStatus(ssn, cause);
}

// ---------------------------------------------------------------------------
// Routes

void CPJSIP_EP_Wrapper::OnSessionRouteCompete(CPJSIP_AUTH_Session* ssn, const CSBC_ROUTE_Plan& route_plan)
{
    // A plan for a call that was cancelled or ended while it was built has
    // nobody to go to.
    CPJSIP_INV_Session* call = liveCall(ssn);
    // The route wait ends for any live call, even one that was answered in the meantime.
    if (call)
        mRouteWaits.remove(call);
    if (!call || !awaitsAnswer(call)) {
        LogMSG(3, QStringLiteral("Route plan of a session that is gone or answered - dropped"));
        return;
    }
    // An empty plan is answered 500 when the database failed, and 404 otherwise.
    if (route_plan.plan.isEmpty()) {
        LogMSG(3, QStringLiteral("Session [%1] has not any route").arg(call->ssnDesc()));
        // A route that could not be asked for is a server fault.
        if (call->db_failure())
            answerCall(call, 500, DbFailureReason);
        else
            answerCall(call, 404);
        return;
    }
    if (logs(3)) {
        LogMSG(3, QStringLiteral("Session [%1] has %2 route(s):").arg(call->ssnDesc()).arg(route_plan.plan.size()));
        for (int i = 0; i < route_plan.plan.size(); ++i) {
            QString desc;
            CSBC_ROUTE_Plan::getStepDesc(desc, route_plan.plan.at(i));
            LogMSG(3, QStringLiteral("Route [%1] -> [%2]").arg(i + 1).arg(desc));
        }
    }
    // The plan is stored on the call, and its first step is taken at once.
    call->set_route_plan(route_plan);
    makeNextRouteStep(call);
}

void CPJSIP_EP_Wrapper::makeNextRouteStep(CPJSIP_INV_Session* ssn)
{
    CSBC_ROUTE_Step step;
    // When no step is left, the call is refused with 403.
    if (!ssn->get_route_next_step(step)) {
        LogMSG(3, QStringLiteral("Session [%1] has not any route").arg(ssn->ssnDesc()));
        answerCall(ssn, 403);
        return;
    }
    // Method 0 is a redirect. Methods 1 and 2 are refused with 503, negative methods with 503, and
    // any other value with 500.
    if (step.method == 0) {
        if (logs(3))
            LogMSG(3, QStringLiteral("Session [%1] has to be REDIRECT to <%2>").arg(ssn->ssnDesc(), step.uriTo));
        // The target URI is used as the Contact of the 302, so it must parse as a Contact with a
        // URI.
        const QByteArray contact = step.uriTo.toLatin1();
        pjsip_inv_session* inv = ssn->session();
        if (!inv || !isContactValue(contact)) {
            LogMSG(3, QStringLiteral("Session [%1] has a redirect target that is no Contact - refused")
                          .arg(ssn->ssnDesc()));
            answerCall(ssn, 500);
            return;
        }
        // A redirect to the Request-URI itself would bring the same request
        // back (RFC 3261 8.3): a loop.
        const pjsip_rx_data* rd = ssn->get_RData();
        if (rd && rd->msg && SipUri::sameAddress(contact, rd->msg->req_uri)) {
            LogMSG(3, QStringLiteral("Session [%1] would be redirected to its own Request-URI <%2> - loop detected")
                          .arg(ssn->ssnDesc(), step.uriTo));
            answerCall(ssn, 482);
            return;
        }
        // The dialog's local Contact is set to the target before the redirect is sent.
        if (inv->dialog())
            inv->dialog()->setLocalContact(contact);
        // A redirect that cannot be sent is answered 500 instead.
        if (!inv->redirect(302, contact)) {
            LogMSG(3, QStringLiteral("Session [%1] can not be redirected - refused").arg(ssn->ssnDesc()));
            answerCall(ssn, 500);
        }
        return;
    }
    if (step.method == 1 || step.method == 2) {
        LogMSG(3, QStringLiteral("Session [%1] has to be TERMINATE with unsupported route method <%2>")
                      .arg(ssn->ssnDesc())
                      .arg(step.method));
        answerCall(ssn, 503);
        return;
    }
    if (step.method < 0) {
        LogMSG(3, QStringLiteral("Session [%1] has to be TERMINATE with error <%2>").arg(ssn->ssnDesc()).arg(step.method));
        answerCall(ssn, 503);
        return;
    }
    LogMSG(3, QStringLiteral("Session [%1] has to be TERMINATE with unknown route method <%2>")
                  .arg(ssn->ssnDesc())
                  .arg(step.method));
    answerCall(ssn, 500);
}

void CPJSIP_EP_Wrapper::answerCall(CPJSIP_INV_Session* ssn, int code, const char* reason, int retryAfter)
{
    // The route wait ends here, so processRouteWaits never answers the same call a second time.
    mRouteWaits.remove(ssn);
    pjsip_inv_session* inv = ssn->session();
    // Without an INVITE session, no answer is built and the call is dropped below.
    SipMessagePtr answer = inv ? inv->createAnswer(code) : SipMessagePtr();
    // The reason phrase is replaced only when a non-empty reason is given. The old phrase is freed
    // first.
    if (answer && reason && *reason) {
        osip_free(answer->reason_phrase);
        answer->reason_phrase = osip_strdup(reason);
    }
    // Retry-After is added only for a positive number of seconds, as with the 503 in
    // processUserDefinedCall.
    if (answer && retryAfter > 0)
        SipMessage::addHeader(answer.get(), "Retry-After", QByteArray::number(retryAfter));
    if (answer && inv->answer(std::move(answer)))
        return;   // the final answer releases the call
    // Not sent (or the call went down meanwhile): end it here.
    if (liveCall(ssn) == ssn)
        dropCall(ssn, code);
}

void CPJSIP_EP_Wrapper::dropCall(CPJSIP_INV_Session* ssn, int code)
{
    // The envelope is detached before terminating, so no callback reports on a session that is
    // being removed.
    if (pjsip_inv_session* inv = ssn->session()) {
        pjsip_set_mod_data(inv, mAppModule.id, nullptr);
        inv->terminate(code, false);
    }
    mWaitDownList.removeAll(ssn);
    removeRegSession(ssn, false);
}

// ---------------------------------------------------------------------------
// Ending calls

pj_status_t CPJSIP_EP_Wrapper::Call_Disconnect(pjsip_inv_session* inv, int sipCode)
{
    if (!inv)
        return PJ_EINVAL;
    // Both a sent end and a deferred end count as success. An already terminated session returns
    // its own status, and any failure returns PJ_EINVAL.
    switch (inv->end(sipCode)) {
    case SipInviteSession::EndSent:
        return PJ_SUCCESS;
    case SipInviteSession::EndWaiting:
        if (m_pj_log_level >= 3)
            sipLog(3, kCallSender, QStringLiteral("Deactivate session [inv %1]: WAIT PROVISION").arg(quintptr(inv)));
        return PJ_SUCCESS;
    case SipInviteSession::EndAlreadyTerminated:
        return PJSIP_ESESSIONTERMINATED;
    case SipInviteSession::EndFailed:
        break;
    }
    return PJ_EINVAL;
}

bool CPJSIP_EP_Wrapper::Deactivate(CPJSIP_INV_Session* ssn, unsigned char release_cause)
{
    if (!ssn || !ssn->session())
        return false;
    // Calls that never started or are already ending or gone are left alone, and false is
    // returned.
    switch (ssn->status()) {
    case pjNone:
    case pjDown:
    case pjDowning:
    case pjDestroyed:
        return false;
    default:
        break;
    }
    const unsigned char cause = release_cause;
    // The Q.931 cause is translated to the SIP code used to end the call.
    const int code = CPJUtils::translateQ931toSIP(cause);
    ssn->set_release_cause(cause);
    // The order matters: the cause and downing are set and reported before the end request is
    // made. Transaction events that follow therefore see a downing call.
    ssn->set_state(pjDowning);
    emit OnSessionStatus(ssn, cause);
    endCall(ssn, code);
    return true;
}

void CPJSIP_EP_Wrapper::endCall(CPJSIP_INV_Session* ssn, int code)
{
    pjsip_inv_session* inv = ssn->session();
    // On success, the release comes later from the INVITE session's transaction events.
    const pj_status_t r = Call_Disconnect(inv, code);
    if (r == PJ_SUCCESS) {
        mWaitDownList.removeAll(ssn);
        return;
    }
    if (r == PJSIP_ESESSIONTERMINATED) {
        mWaitDownList.removeAll(ssn);
        ssn->set_state(pjDown);
        emit OnSessionStatus(ssn, ssn->get_release_cause());
    } else {
        // Any other failure forces termination, and releaseIfDown then releases the call if the
        // session is now disconnected.
        inv->terminate(code, true);
        LogMSG(3, QStringLiteral("Deactivate session %1: res[%2] - FORCE TERMINATE").arg(inv->objectName()).arg(r));
    }
    releaseIfDown(ssn);
}

void CPJSIP_EP_Wrapper::releaseIfDown(CPJSIP_INV_Session* ssn)
{
    // Nothing more will come for a call that is down: release it now.
    pjsip_inv_session* inv = ssn->session();
    // liveCall guards against releasing a call that was already removed from the table.
    if (inv && liveCall(ssn) == ssn && inv->state() == SipInviteSession::Disconnected) {
        ssn->set_state(pjDown);
        releaseCall(ssn, inv, nullptr, true);
    }
}

bool CPJSIP_EP_Wrapper::awaitsAnswer(CPJSIP_INV_Session* ssn) const
{
    const pjsip_inv_session* inv = ssn->session();
    // True only while the call is neither ending nor disconnected and its INVITE transaction has
    // no final answer yet.
    return inv && ssn->status() != pjDowning && ssn->status() != pjDown
           && inv->state() != SipInviteSession::Disconnected
           && !(inv->inviteTransaction() && inv->inviteTransaction()->hasFinalResponse());
}

void CPJSIP_EP_Wrapper::processRouteWaits()
{
    if (mRouteWaits.isEmpty())
        return;
    const QDeadlineTimer now = QDeadlineTimer::current();
    QList<CPJSIP_INV_Session*> late;
    // Late calls are collected first, because answering or removing a call changes mRouteWaits
    // while it is being walked.
    for (auto it = mRouteWaits.constBegin(); it != mRouteWaits.constEnd(); ++it) {
        if (it.value() <= now)
            late.append(it.key());
    }
    for (CPJSIP_INV_Session* ssn : qAsConst(late)) {
        mRouteWaits.remove(ssn);
        // Only a call still in the table and not yet answered.
        if (tableSession(ssn) != ssn)
            continue;
        // A call without an INVITE session is still waiting for its admission.
        if (!ssn->session()) {
            // Still waiting for its admission: answered on its transaction.
            if (ssn->get_AStatus() != pjASwaitDefineUser)
                continue;
            LogMSG(3, QStringLiteral("Session [%1] has waited %2 ms for its admission - refused")
                          .arg(ssn->ssnDesc())
                          .arg(mRouteWaitMs));
            // The request is answered 500 directly on its stored request, and the call is released
            // with the matching cause.
            pjsip_rx_data* rd = ssn->get_RData();
            sendResponse(rd, createResponse(rd, 500));
            ssn->set_rel_all(CPJUtils::translateSIPtoQ931(500), 0, QStringLiteral("Call completed"));
            removeRegSession(ssn, false);
            continue;
        }
        // Calls that were answered in the meantime are skipped.
        if (!awaitsAnswer(ssn))
            continue;
        LogMSG(3, QStringLiteral("Session [%1] has waited %2 ms for its route - refused")
                      .arg(ssn->ssnDesc())
                      .arg(mRouteWaitMs));
        answerCall(ssn, 500);
    }
}

void CPJSIP_EP_Wrapper::processDowning()
{
    // The list is walked from the end, so removeAt(i) does not skip entries.
    for (int i = mWaitDownList.size() - 1; i >= 0; --i) {
        // Deactivate, endCall and releaseIfDown can remove several entries during one pass, so the
        // index is checked again.
        if (i >= mWaitDownList.size())
            continue;
        CPJSIP_INV_Session* ssn = mWaitDownList.at(i);
        pjsip_inv_session* inv = ssn->session();
        if (!inv) {
            mWaitDownList.removeAt(i);
            continue;
        }
        const unsigned char cause = ssn->get_release_cause();
        if (ssn->is_starting()) {
            // A starting call is terminated when it is not downing, or when state_live() exceeds
            // 1999 while downing.
            if (ssn->status() != pjDowning || ssn->state_live() > 1999) {
                mWaitDownList.removeAt(i);
                inv->terminate(CPJUtils::translateQ931toSIP(cause), true);
                releaseIfDown(ssn);
            }
        } else if (invite2session_status(pjsip_inv_state_of(inv), ssn->is_incoming()) == pjUp) {
            // A downing call is ended here for real; Deactivate takes the
            // others.
            if (!Deactivate(ssn, cause)) {
                // Deactivate refuses a call that is already downing, so that call is ended
                // directly with the cause it already has.
                mWaitDownList.removeAll(ssn);
                endCall(ssn, CPJUtils::translateQ931toSIP(cause));
            }
        }
    }
}
