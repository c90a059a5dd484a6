/*
 * Drives one INVITE usage of a SIP dialog, as callee or caller. As UAS it adopts or creates the
 * invite server transaction and maps its states onto session states; as UAC it sends the INVITE
 * from a draft dialog and follows the responses through credential retries, redirects, ACK, CANCEL
 * and BYE. The session holds the dialog, the current INVITE transaction, any BYE, CANCEL and
 * outgoing re-INVITE, and an SDP negotiator whose offer state decides glare and where an answer is
 * expected. After a 2xx, a cloned copy is handed to oSIP to repeat until the ACK;
 * stopRetransmissions ends that. stateChanged and transactionStateChanged reach listeners only
 * while m_notify is set.
 */
#include "sipinvitesession.h"

#include "sipmessage.h"
#include "sipresponse.h"
#include "sipsdp.h"
#include "sipstack.h"

#include <osipparser2/osip_uri.h>

SipInviteSession::SipInviteSession(SipStack* stack, QObject* parent) : QObject(parent), m_stack(stack)
{
    // The hex address makes the name distinct among live sessions.
    setObjectName(QStringLiteral("inv%1").arg(quintptr(this), 0, 16));
}

SipInviteSession::~SipInviteSession()
{
    // Retransmissions stop while the dialog pointer is still usable; the transactions are not
    // deleted here, only their connections to this session are cut.
    stopRetransmissions();
    if (m_invite)
        disconnect(m_invite, nullptr, this, nullptr);
    if (m_bye)
        disconnect(m_bye, nullptr, this, nullptr);
    if (m_dialog)
        m_dialog->removeUsage(this);
}

QString SipInviteSession::stateName(State state)
{
    switch (state) {
    case Null: return QStringLiteral("NULL");
    case Calling: return QStringLiteral("CALLING");
    case Incoming: return QStringLiteral("INCOMING");
    case Early: return QStringLiteral("EARLY");
    case Connecting: return QStringLiteral("CONNECTING");
    case Confirmed: return QStringLiteral("CONFIRMED");
    case Disconnected: return QStringLiteral("DISCONNECTED");
    }
    return QStringLiteral("UNKNOWN");
}

// Returns 0 when the INVITE can be taken, else 400: for a non-request, a missing or "*" Contact, a
// body that is not SDP, or a Require tag absent from supported (compared without case). For
// example, "Require: 100rel, timer" with supported {"timer"} fails on 100rel.
int SipInviteSession::verifyRequest(const osip_message_t* invite, const QStringList& supported)
{
    if (!SipMessage::isRequest(invite))
        return 400;
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(invite, 0, &contact) < 0 || !contact || !contact->url)
        return 400;   // missing, or "*"
    const QByteArray body = SipMessage::body(invite);
    if (!body.isEmpty() && !SipSdp::fromMessage(invite))
        return 400;
    // Reads every Require header by position until oSIP has none at that index; each value is
    // split at commas.
    for (int pos = 0;; ++pos) {
        osip_header_t* h = nullptr;
        if (osip_message_header_get_byname(const_cast<osip_message_t*>(invite), "require", pos, &h) < 0 || !h)
            break;
        const QList<QByteArray> tags = QByteArray(h->hvalue ? h->hvalue : "").split(',');
        for (const QByteArray& t : tags) {
            const QString tag = QString::fromLatin1(t.trimmed());
            if (!tag.isEmpty() && !supported.contains(tag, Qt::CaseInsensitive))
                return 400;
        }
    }
    return 0;
}

const osip_message_t* SipInviteSession::request() const
{
    return m_invite ? m_invite->request() : nullptr;
}

bool SipInviteSession::createUas(const osip_message_t* invite, const SipPacketInfo& info, const QByteArray& localContact)
{
    // A session takes one INVITE in its life: an existing transaction or dialog refuses a second.
    if (!m_stack || m_invite || m_dialog || !invite || !MSG_IS_INVITE(invite))
        return false;
    return adopt(nullptr, invite, info, localContact);
}

bool SipInviteSession::createUas(SipTransaction* existingIst, const osip_message_t* invite, const SipPacketInfo& info,
                                 const QByteArray& localContact)
{
    if (!m_stack || m_invite || m_dialog || !invite || !MSG_IS_INVITE(invite) || !existingIst)
        return false;
    // Only a live invite server transaction of this same stack that has sent no final response yet
    // can be taken over.
    if (existingIst->kind() != SipTransaction::InviteServer || existingIst->stack() != m_stack.data()
        || existingIst->hasFinalResponse() || existingIst->state() == SipTransaction::Terminated)
        return false;
    return adopt(existingIst, invite, info, localContact);
}

bool SipInviteSession::adopt(SipTransaction* ist, const osip_message_t* invite, const SipPacketInfo& info,
                             const QByteArray& localContact)
{
    // The dialog is built first, with a random local tag, so a failure leaves the session empty;
    // the tag is later given to the transaction so its responses carry the dialog's To tag.
    auto* dialog = new SipDialog(m_stack, this);
    if (!dialog->initAsUas(invite, info, SipMessage::randomToken())) {
        delete dialog;
        return false;
    }
    dialog->setLocalContact(localContact);
    if (!ist)
        ist = m_stack->createServerTransaction(invite, info);
    if (!ist) {
        delete dialog;
        return false;
    }
    m_dialog = dialog;
    m_dialog->addUsage(this);
    m_invite = ist;
    ist->setLocalTag(dialog->localTag());
    connect(ist, &SipTransaction::stateChanged, this, &SipInviteSession::onInviteState);
    connect(ist, &SipTransaction::cancelReceived, this, &SipInviteSession::onCancel);
    // A transaction adopted after it has already moved on has its current state applied at once,
    // because its stateChanged for that state was emitted before the connection existed.
    if (ist->state() != SipTransaction::Null)
        onInviteState(ist->state(), SipTransaction::ReceivedMessage);
    return true;
}

SipMessagePtr SipInviteSession::createAnswer(int code) const
{
    if (!m_invite)
        return SipMessagePtr();
    SipMessagePtr r = m_invite->createResponse(code);
    // Contact goes only on 101 to 299 responses, which can set up the dialog; 100 and failure
    // responses carry none.
    if (r && code > 100 && code < 300 && m_dialog && !m_dialog->localContact().isEmpty())
        osip_message_set_contact(r.get(), m_dialog->localContact().constData());
    return r;
}

bool SipInviteSession::answer(SipMessagePtr response)
{
    // Refused once Disconnected; otherwise the transaction decides whether this response may still
    // go out.
    if (!m_invite || !response || m_state == Disconnected)
        return false;
    return m_invite->respond(std::move(response));
}

bool SipInviteSession::answer(int code)
{
    return answer(createAnswer(code));
}

bool SipInviteSession::answer(int code, const QByteArray& reason)
{
    if (!m_invite)
        return false;
    SipMessagePtr r = m_invite->createResponse(code, reason);
    if (r && code > 100 && code < 300 && m_dialog && !m_dialog->localContact().isEmpty())
        osip_message_set_contact(r.get(), m_dialog->localContact().constData());
    return answer(std::move(r));
}

bool SipInviteSession::redirect(int code, const QByteArray& contact)
{
    // Only a 3xx with a non-empty Contact is sent; oSIP parses the Contact text, and a parse
    // failure sends nothing.
    if (code < 300 || code > 399 || contact.isEmpty())
        return false;
    SipMessagePtr r = createAnswer(code);
    if (!r || osip_message_set_contact(r.get(), contact.constData()) != 0)
        return false;
    return answer(std::move(r));
}

SipInviteSession::EndResult SipInviteSession::end(int code)
{
    if (m_state == Disconnected)
        return EndAlreadyTerminated;
    if (!m_invite && !m_dialog)
        return EndFailed;
    // The caller's side before a 2xx. CANCEL needs a 1xx: if one is already in, CANCEL goes now;
    // otherwise m_endPending makes onClientInviteResponse send CANCEL on the first 1xx, or BYE if
    // a 2xx comes first.
    if (!m_incoming && (m_state == Null || m_state == Calling || m_state == Early)) {
        // CANCEL needs a provisional response; before one the end waits.
        m_endPending = true;
        if (m_invite && m_invite->lastStatusCode() >= 100 && m_invite->lastStatusCode() < 200)
            return sendCancel() ? EndSent : EndFailed;
        return EndWaiting;
    }
    // An unanswered incoming call is rejected with code when it lies in 300 to 699, else 603; for
    // example, end(200) rejects with 603.
    if (m_state == Incoming || m_state == Early || m_state == Null) {
        return answer(code >= 300 && code <= 699 ? code : 603) ? EndSent : EndFailed;
    }
    // Answered: BYE.
    return sendBye() ? EndSent : EndFailed;
}

bool SipInviteSession::sendBye()
{
    // A BYE already out counts as sent, so a second end() creates no second BYE.
    if (m_bye)
        return true;
    SipMessagePtr bye = m_dialog ? m_dialog->createRequest("BYE") : SipMessagePtr();
    if (!bye || !m_stack)
        return false;
    // Repeats of our 2xx stop before the BYE goes, whatever the BYE's outcome.
    stopRetransmissions();
    SipTransaction* t = m_stack->createClientTransaction(std::move(bye), m_dialog->requestDestination());
    if (!t)
        return false;
    m_bye = t;
    connect(t, &SipTransaction::stateChanged, this, &SipInviteSession::onByeState);
    // A transaction that ended while being created emits no stateChanged; handling it here still
    // moves the session to Disconnected.
    if (t->state() == SipTransaction::Terminated)
        onByeState(t->state(), SipTransaction::TransportError);
    return true;
}

void SipInviteSession::terminate(int code, bool notify)
{
    // Ends the session locally without a BYE. An unanswered INVITE gets a final code (300 to 699,
    // else 603). With notify false, this and all later stateChanged and transactionStateChanged
    // signals stay silent.
    m_notify = notify;
    if (m_invite && !m_invite->hasFinalResponse() && m_state != Disconnected)
        answer(code >= 300 && code <= 699 ? code : 603);
    stopRetransmissions();
    setState(Disconnected);
}

void SipInviteSession::setState(State s)
{
    // An unchanged state is not emitted again, so callers may set a state without checking it
    // first.
    if (s == m_state)
        return;
    m_state = s;
    if (m_notify)
        emit stateChanged(s);
}

void SipInviteSession::onInviteState(SipTransaction::State st, SipTransaction::Cause cause)
{
    SipTransaction* ist = m_invite;
    if (!ist)
        return;
    const int code = ist->lastStatusCode();
    if (code > 0)
        m_lastCode = code;
    State next = m_state;
    // Server side: Trying or Proceeding makes a Null session Incoming, and a sent 101 to 199 makes
    // it Early. Completed or Confirmed, which follow a final response other than 2xx, make it
    // Disconnected.
    switch (st) {
    case SipTransaction::Trying:
        if (m_state == Null)
            next = Incoming;
        break;
    case SipTransaction::Proceeding:
        if (m_state == Null)
            next = Incoming;
        if (code > 100 && code < 200 && next == Incoming)
            next = Early;
        break;
    case SipTransaction::Completed:
    case SipTransaction::Confirmed:
        next = Disconnected;
        break;
    case SipTransaction::Terminated:
        // A 2xx shows here as Terminated. Unless a transport error caused it, the session goes
        // Connecting, the dialog is confirmed, and a clone of the 2xx is handed to oSIP to repeat
        // until the ACK. m_repeated2xx owns that clone and must outlive oSIP's use of it.
        if (code >= 200 && code < 300 && cause != SipTransaction::TransportError && m_state != Disconnected) {
            if (m_state != Connecting && m_state != Confirmed) {
                next = Connecting;
                if (m_dialog)
                    m_dialog->setConfirmed();
                if (m_stack && m_dialog && ist->lastResponse()) {
                    m_repeated2xx = SipMessage::clone(ist->lastResponse());
                    if (m_repeated2xx) {
                        osip_start_200ok_retransmissions(m_stack->osip(), m_dialog->osipDialog(),
                                                         m_repeated2xx.get(), int(ist->packetInfo().sock));
                        m_retransmitting = true;
                    }
                }
            }
        } else if (m_state != Connecting && m_state != Confirmed) {
            // A termination without a usable 2xx, seen before Connecting, ends the session.
            next = Disconnected;
        }
        break;
    default:
        break;
    }
    setState(next);
    if (m_notify && m_invite)
        emit transactionStateChanged(ist, cause);
}

void SipInviteSession::onCancel(SipTransaction* cancel)
{
    if (m_notify && cancel)
        emit transactionStateChanged(cancel, SipTransaction::ReceivedMessage);
}

void SipInviteSession::onByeState(SipTransaction::State st, SipTransaction::Cause cause)
{
    SipTransaction* bye = m_bye;
    if (st == SipTransaction::Completed || st == SipTransaction::Terminated)
        setState(Disconnected);
    if (m_notify && bye)
        emit transactionStateChanged(bye, cause);
}

void SipInviteSession::stopRetransmissions()
{
    // oSIP is told to stop only when it was started; the clone is released in every case.
    if (m_retransmitting && m_stack && m_dialog)
        osip_stop_retransmissions_from_dialog(m_stack->osip(), m_dialog->osipDialog());
    m_retransmitting = false;
    m_repeated2xx.reset();
}

bool SipInviteSession::onDialogRequest(SipDialog& dialog, const SipIncomingMessage& request)
{
    osip_message_t* msg = request.message;
    if (MSG_IS_ACK(msg)) {
        // Only an ACK of the repeated 2xx stops it (oSIP matches it); the
        // 2xx stays alive while oSIP may still send it.
        if (m_retransmitting && m_stack && osip_stop_200ok_retransmissions(m_stack->osip(), msg)) {
            // The clone is released only after oSIP has confirmed this ACK matches it.
            m_retransmitting = false;
            m_repeated2xx.reset();
        }
        // Connecting becomes Confirmed on the ACK; a repeated ACK in Confirmed changes nothing.
        if (m_state == Connecting)
            setState(Confirmed);
        // The answer to the offer our 2xx carried.
        if (m_neg.state() == SipSdpNegotiator::LocalOffer && !m_reinviteOut)
            answerReceived(msg);
        return true;
    }
    // Methods not handled here return false, leaving the request unclaimed by this session.
    if (MSG_IS_INVITE(msg))
        return takeReinvite(request);
    if (MSG_IS_INFO(msg) || MSG_IS_REFER(msg))
        return takeOtherRequest(request);
    if (MSG_IS_BYE(msg)) {
        if (!m_stack)
            return false;
        // A BYE is answered 200 at once and ends the session; guard covers the transaction being
        // destroyed during respond or in a slot.
        SipTransaction* t = m_stack->createServerTransaction(msg, request.info);
        if (!t)
            return false;
        QPointer<SipTransaction> guard(t);
        t->respond(200);
        stopRetransmissions();
        setState(Disconnected);
        if (m_notify && guard)
            emit transactionStateChanged(t, SipTransaction::ReceivedMessage);
        return true;
    }
    Q_UNUSED(dialog);
    return false;
}

// ---------------------------------------------------------------------------
// Requests of the dialog besides ACK and BYE

bool SipInviteSession::takeOtherRequest(const SipIncomingMessage& request)
{
    if (!m_stack)
        return false;
    SipTransaction* t = m_stack->createServerTransaction(request.message, request.info);
    // A null transaction is treated as a repeat of a request already taken, so the request is
    // still claimed.
    if (!t)
        return true;   // a repeated request: its transaction answers it
    QPointer<SipTransaction> guard(t);
    if (m_notify)
        emit transactionStateChanged(t, SipTransaction::ReceivedMessage);
    // A listener may answer an INFO or REFER in its slot; if none did and the transaction still
    // lives, 500 closes it.
    if (guard && !guard->hasFinalResponse() && guard->state() != SipTransaction::Terminated)
        guard->respond(500, "Unhandled by dialog usages");
    return true;
}

bool SipInviteSession::takeReinvite(const SipIncomingMessage& request)
{
    if (!m_stack)
        return false;
    // Only a Connecting or Confirmed call takes a re-INVITE; otherwise it gets a stateless 481
    // once Disconnected, or 500 before the call is answered.
    if (m_state != Connecting && m_state != Confirmed) {
        m_stack->respondStateless(request.message, request.info, m_state == Disconnected ? 481 : 500);
        return true;
    }
    SipTransaction* t = m_stack->createServerTransaction(request.message, request.info);
    if (!t)
        return true;
    QPointer<SipTransaction> ist(t);
    // Responses to the re-INVITE must carry the dialog's local tag.
    t->setLocalTag(m_dialog ? m_dialog->localTag() : QByteArray());
    // An offer of ours is out, or the last one is unanswered: glare.
    if (m_reinviteOut || m_neg.state() == SipSdpNegotiator::LocalOffer
        || m_neg.state() == SipSdpNegotiator::RemoteOffer) {
        // The peer's re-INVITE is refused with 491, and nothing else in the session changes.
        t->respond(491);
        if (m_notify && ist)
            emit transactionStateChanged(ist, SipTransaction::ReceivedMessage);
        return true;
    }
    int code = 200;
    SdpMessagePtr answer;
    const bool withBody = !SipMessage::body(request.message).isEmpty();
    bool exchanged = false;
    int status = 0;
    // An offer in the re-INVITE is answered in the 200. An unparsable offer, one the negotiator
    // refuses, or one it cannot answer gives 488. offerReceived lets listeners see the offer
    // before the answer is made.
    if (withBody) {
        SdpMessagePtr offer = SipSdp::fromMessage(request.message);
        if (!offer || !m_neg.receiveOffer(offer.get())) {
            code = 488;
        } else {
            emit offerReceived(m_neg.pendingOffer());
            status = m_neg.makeAnswer(answer);
            exchanged = true;
            if (status != SipSdpNegotiator::Ok)
                code = 488;
        }
    } else if (m_neg.activeLocal()) {
        // No offer: ours goes in the 2xx and the answer comes in the ACK.
        answer = SipSdp::clone(m_neg.activeLocal());
        // Raising the origin version marks the resent SDP as a new offer although its content is
        // unchanged; for example, version 3 becomes 4.
        if (!answer || !SipSdpNegotiator::setOriginVersion(answer.get(),
                                                            SipSdpNegotiator::originVersion(answer.get()) + 1)
            || !m_neg.sendOffer(answer.get()))
            code = 500;
    }
    // A slot connected to offerReceived may have ended the transaction; then nothing more is sent.
    if (!ist)
        return true;
    SipMessagePtr r = ist->createResponse(code);
    if (r && code == 200) {
        if (m_dialog && !m_dialog->localContact().isEmpty())
            osip_message_set_contact(r.get(), m_dialog->localContact().constData());
        if (answer)
            SipSdp::attach(r.get(), answer.get());
    }
    // If the 200 could not be sent, the local offer just registered is withdrawn, so no answer is
    // awaited in an ACK that will not come. A sent 200 is repeated until the ACK.
    if (!r || !ist->respond(std::move(r))) {
        if (code == 200 && m_neg.state() == SipSdpNegotiator::LocalOffer)
            m_neg.cancelOffer();
    } else if (code == 200) {
        repeat2xx(ist);
    }
    // mediaUpdated fires only when a received offer was processed, whether or not it was answered.
    if (exchanged)
        emit mediaUpdated(status);
    if (m_notify && ist)
        emit transactionStateChanged(ist, SipTransaction::ReceivedMessage);
    return true;
}

void SipInviteSession::repeat2xx(SipTransaction* ist)
{
    // oSIP ends the server transaction on a 2xx; the dialog repeats it
    // until the ACK comes.
    if (!m_stack || !m_dialog || !ist || !ist->lastResponse())
        return;
    // One repeated 2xx per dialog at a time: an earlier one stops first.
    stopRetransmissions();
    m_repeated2xx = SipMessage::clone(ist->lastResponse());
    if (!m_repeated2xx)
        return;
    osip_start_200ok_retransmissions(m_stack->osip(), m_dialog->osipDialog(), m_repeated2xx.get(),
                                     int(ist->packetInfo().sock));
    m_retransmitting = true;
}

void SipInviteSession::answerReceived(const osip_message_t* msg)
{
    SdpMessagePtr answer = SipSdp::fromMessage(msg);
    // A message without parsable SDP withdraws our offer and reports NoCommonFormat.
    if (!answer) {
        m_neg.cancelOffer();
        emit mediaUpdated(SipSdpNegotiator::NoCommonFormat);
        return;
    }
    emit mediaUpdated(m_neg.receiveAnswer(answer.get()));
}

bool SipInviteSession::setSdpAnswer(const sdp_message_t* local)
{
    return m_neg.setAnswerBase(local);
}

// ---------------------------------------------------------------------------
// Client side

bool SipInviteSession::createUac(SipDialog* draft, const sdp_message_t* offer)
{
    // The dialog must still be a draft. The offer is registered first so that createInvite has a
    // pending offer to attach; the session then becomes the dialog's parent.
    if (!m_stack || m_invite || m_dialog || !draft || !draft->isDraft() || !offer)
        return false;
    if (!m_neg.sendOffer(offer))
        return false;
    draft->setParent(this);
    m_dialog = draft;
    m_dialog->addUsage(this);
    m_incoming = false;
    return true;
}

SipMessagePtr SipInviteSession::createInvite()
{
    // Null on the callee's side or without a pending offer; the same pending offer goes into every
    // INVITE made here, including retries and redirects.
    if (m_incoming || !m_dialog || !m_neg.pendingOffer())
        return SipMessagePtr();
    SipMessagePtr invite = m_dialog->createRequest("INVITE");
    if (!invite || !SipSdp::attach(invite.get(), m_neg.pendingOffer()))
        return SipMessagePtr();
    return invite;
}

bool SipInviteSession::sendInvite(SipMessagePtr invite)
{
    if (m_incoming || !m_stack || !m_dialog || !invite || !MSG_IS_INVITE(invite.get()) || m_state == Disconnected)
        return false;
    // The CSeq is read before the message moves into the transaction; the ACK and repeated 2xx are
    // matched against it.
    const int cseq = SipMessage::cseqNumber(invite.get());
    SipTransaction* t = m_stack->createClientTransaction(std::move(invite), m_dialog->requestDestination());
    if (!t)
        return false;
    // A retry or redirect replaces the INVITE transaction; the old one's signals are cut so its
    // late events cannot reach the session.
    if (m_invite)
        disconnect(m_invite, nullptr, this, nullptr);
    m_invite = t;
    m_inviteCSeq = cseq;
    connect(t, &SipTransaction::responseReceived, this, &SipInviteSession::onClientInviteResponse);
    connect(t, &SipTransaction::stateChanged, this, &SipInviteSession::onClientInviteState);
    setState(Calling);
    // A transaction that ended while being created emits no stateChanged, so its end is handled
    // here.
    if (t->state() == SipTransaction::Terminated)
        onClientInviteState(t->state(), SipTransaction::TransportError);
    return true;
}

void SipInviteSession::onClientInviteState(SipTransaction::State st, SipTransaction::Cause cause)
{
    // Responses are taken by onClientInviteResponse; here only the end of
    // an INVITE that got no final answer (timeout, transport failure).
    SipTransaction* ict = m_invite;
    if (!ict || st != SipTransaction::Terminated || ict->hasFinalResponse())
        return;
    if (m_state == Connecting || m_state == Confirmed || m_state == Disconnected)
        return;
    // No final answer: lastCode becomes 503 after a transport error and 408 otherwise.
    m_lastCode = cause == SipTransaction::TransportError ? 503 : 408;
    setState(Disconnected);
    if (m_notify)
        emit transactionStateChanged(ict, cause);
}

void SipInviteSession::onClientInviteResponse(int code)
{
    QPointer<SipTransaction> ict(m_invite);
    if (!ict || m_state == Disconnected)
        return;
    const osip_message_t* response = ict->lastResponse();
    m_lastCode = code;
    // A 101 to 199 sets up the early dialog and moves Calling to Early. A pending end sends its
    // CANCEL here, once.
    if (code > 100 && code < 200) {
        if (response && m_dialog)
            m_dialog->establishUac(response);
        if (m_state == Calling || m_state == Null)
            setState(Early);
        if (m_endPending && !m_cancelSent)
            sendCancel();
    } else if (code >= 200 && code < 300) {
        if (response && m_dialog && !m_dialog->establishUac(response) && !m_dialog->isValid()) {
            // Without a dialog the call cannot go on: acknowledge nothing, end.
            setState(Disconnected);
            if (m_notify && ict)
                emit transactionStateChanged(ict, SipTransaction::ReceivedMessage);
            return;
        }
        // Once the dialog is set up, the answer is read from the 2xx if our offer is open, and the
        // ACK goes with the INVITE's CSeq. Confirmed follows unless a slot has changed the state
        // meanwhile; a pending end then sends BYE at once.
        setState(Connecting);
        if (m_neg.state() == SipSdpNegotiator::LocalOffer)
            answerReceived(response);
        sendAck(m_inviteCSeq, nullptr);
        if (m_state == Connecting)
            setState(Confirmed);
        if (m_endPending)
            sendBye();
    } else if ((code == 401 || code == 407) && !m_endPending && retryWithCredentials(response)) {
        // A new INVITE was sent for the 401/407 or 3xx (tried only when no end is pending), so the
        // session keeps its state and the new transaction carries on.
        if (m_notify && ict)
            emit transactionStateChanged(ict, SipTransaction::ReceivedMessage);
        return;
    } else if (code >= 300 && code < 400 && !m_endPending && followRedirect(response)) {
        if (m_notify && ict)
            emit transactionStateChanged(ict, SipTransaction::ReceivedMessage);
        return;
    } else if (code >= 300) {
        // Any other final failure withdraws the offer and ends the session.
        m_neg.cancelOffer();
        setState(Disconnected);
    }
    if (m_notify && ict)
        emit transactionStateChanged(ict, SipTransaction::ReceivedMessage);
}

bool SipInviteSession::followRedirect(const osip_message_t* response)
{
    // Tried only when a redirect hook is set and fewer than kMaxRedirects redirects have been
    // followed; only the first Contact of the 3xx is used.
    if (!m_redirect || !response || !m_dialog || m_redirects >= kMaxRedirects)
        return false;
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(response, 0, &contact) < 0 || !contact || !contact->url)
        return false;
    osip_uri_t* uri = nullptr;
    if (osip_uri_clone(contact->url, &uri) != 0 || !uri)
        return false;
    // Headers embedded in the target are not taken over.
    osip_uri_param_freelist(&uri->url_headers);
    // oSIP allocates text; it is copied into target and then freed with osip_free.
    char* text = nullptr;
    const bool ok = osip_uri_to_str(uri, &text) == 0 && text;
    osip_uri_free(uri);
    if (!ok)
        return false;
    const QByteArray target(text);
    osip_free(text);
    // The hook may refuse the target; otherwise the dialog takes it as its request target before
    // the new INVITE is built.
    if (!m_redirect(target) || !m_dialog->retarget(target))
        return false;
    ++m_redirects;
    // A new target is a new exchange: its challenges are answered afresh.
    m_digest.reset();
    SipMessagePtr invite = createInvite();
    return invite && sendInvite(std::move(invite));
}

bool SipInviteSession::retryWithCredentials(const osip_message_t* response)
{
    SipTransaction* ict = m_invite;
    const osip_message_t* before = ict ? ict->request() : nullptr;
    if (!m_digest.hasCredentials() || !before || !response)
        return false;
    // A new INVITE of the dialog (next CSeq, new branch) with the headers
    // the last one had.
    SipMessagePtr again = createInvite();
    if (!again)
        return false;
    // Only headers in oSIP's generic header list are copied, and only names the new INVITE lacks,
    // so nothing is doubled.
    for (int i = 0; i < osip_list_size(&before->headers); ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&before->headers, i));
        if (h && h->hname && h->hvalue && !SipMessage::hasHeader(again.get(), h->hname))
            SipMessage::addHeader(again.get(), h->hname, h->hvalue);
    }
    // authorize decides whether the challenge may still be answered; on false, the 401/407 ends
    // the call in onClientInviteResponse.
    return m_digest.authorize(again.get(), response) && sendInvite(std::move(again));
}

bool SipInviteSession::sendAck(int cseq, const sdp_message_t* answer)
{
    if (!m_stack || !m_dialog || !m_dialog->isValid())
        return false;
    // The dialog builds the ACK with the given CSeq. Only the ACK for the initial INVITE is kept,
    // to be sent again on each repeated 2xx.
    SipMessagePtr ack = m_dialog->createRequest("ACK", cseq);
    if (!ack || (answer && !SipSdp::attach(ack.get(), answer)))
        return false;
    const bool sent = m_stack->sendMessage(ack.get(), m_dialog->requestDestination());
    if (cseq == m_inviteCSeq)
        m_ack = std::move(ack);
    return sent;
}

bool SipInviteSession::sendCancel()
{
    SipTransaction* ict = m_invite;
    const osip_message_t* invite = ict ? ict->request() : nullptr;
    if (!m_stack || !invite)
        return false;
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0)
        return false;
    // cancel owns raw from here, so every early return frees it.
    SipMessagePtr cancel(raw);
    osip_message_set_method(raw, osip_strdup("CANCEL"));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0));
    osip_via_t* viaCopy = nullptr;
    // CANCEL copies the INVITE's Request-URI, top Via (same branch), From, To, Call-ID and CSeq
    // number, so the server can match it to the INVITE transaction.
    if (osip_uri_clone(invite->req_uri, &uri) != 0 || !via || osip_via_clone(via, &viaCopy) != 0) {
        if (uri)
            osip_uri_free(uri);
        return false;
    }
    osip_message_set_uri(raw, uri);
    osip_list_add(&raw->vias, viaCopy, -1);
    if (osip_from_clone(invite->from, &raw->from) != 0 || osip_to_clone(invite->to, &raw->to) != 0
        || osip_call_id_clone(invite->call_id, &raw->call_id) != 0)
        return false;
    osip_message_set_cseq(raw, (QByteArray::number(SipMessage::cseqNumber(invite)) + " CANCEL").constData());
    osip_message_set_max_forwards(raw, "70");
    osip_message_set_content_length(raw, "0");
    SipDestination to;
    // The CANCEL goes to the address, port and socket recorded in the INVITE transaction's packet
    // info.
    to.sock = ict->packetInfo().sock;
    to.host = ict->packetInfo().source;
    to.port = ict->packetInfo().sourcePort;
    SipTransaction* t = m_stack->createClientTransaction(std::move(cancel), to);
    if (!t)
        return false;
    m_cancel = t;
    m_cancelSent = true;
    return true;
}

bool SipInviteSession::onDialogResponse(SipDialog& dialog, const SipIncomingMessage& response)
{
    Q_UNUSED(dialog);
    const osip_message_t* msg = response.message;
    const int code = SipMessage::statusCode(msg);
    // Only a 2xx to an INVITE is handled here; anything else returns false.
    if (SipMessage::cseqMethod(msg) != "INVITE" || code < 200 || code >= 300)
        return false;
    // A repeated 2xx to our INVITE: the ACK goes again.
    if (m_ack && SipMessage::cseqNumber(msg) == m_inviteCSeq && m_stack && m_dialog)
        m_stack->sendMessage(m_ack.get(), m_dialog->requestDestination());
    else if (m_reinviteCSeq && SipMessage::cseqNumber(msg) == m_reinviteCSeq)
        sendAck(m_reinviteCSeq, nullptr);
    return true;
}

bool SipInviteSession::reinvite(const sdp_message_t* offer)
{
    // Allowed only when Confirmed and with no re-INVITE out. Each later failure withdraws the
    // offer, so the negotiator is left as before.
    if (!m_stack || !m_dialog || !m_dialog->isValid() || !offer || m_state != Confirmed || m_reinviteOut
        || !m_neg.sendOffer(offer))
        return false;
    SipMessagePtr invite = m_dialog->createRequest("INVITE");
    if (!invite || !SipSdp::attach(invite.get(), m_neg.pendingOffer())) {
        m_neg.cancelOffer();
        return false;
    }
    const int cseq = SipMessage::cseqNumber(invite.get());
    SipTransaction* t = m_stack->createClientTransaction(std::move(invite), m_dialog->requestDestination());
    if (!t) {
        m_neg.cancelOffer();
        return false;
    }
    m_reinviteOut = t;
    m_reinviteCSeq = cseq;
    connect(t, &SipTransaction::responseReceived, this, &SipInviteSession::onReinviteResponse);
    // A re-INVITE that ends without any final response (timeout or transport error) frees the slot
    // and withdraws its offer. The m_reinviteOut check ignores a transaction that is no longer
    // current.
    connect(t, &SipTransaction::stateChanged, this, [this, t](SipTransaction::State st, SipTransaction::Cause) {
        if (st != SipTransaction::Terminated || t->hasFinalResponse() || m_reinviteOut != t)
            return;
        m_reinviteOut = nullptr;
        if (m_neg.state() == SipSdpNegotiator::LocalOffer)
            m_neg.cancelOffer();
    });
    return true;
}

void SipInviteSession::onReinviteResponse(int code)
{
    QPointer<SipTransaction> t(m_reinviteOut);
    // Provisional responses are ignored here.
    if (!t || code < 200)
        return;
    m_reinviteOut = nullptr;   // the next re-INVITE may go
    // On a 2xx the ACK goes, then the answer is read from the 2xx; on a failure our offer is
    // withdrawn.
    if (code < 300) {
        sendAck(m_reinviteCSeq, nullptr);
        if (m_neg.state() == SipSdpNegotiator::LocalOffer)
            answerReceived(t->lastResponse());
    } else {
        m_neg.cancelOffer();
    }
    if (m_notify && t)
        emit transactionStateChanged(t, SipTransaction::ReceivedMessage);
}
