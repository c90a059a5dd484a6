/*
 * Drives the subscriber side of one subscription. subscribe() or refer() builds a request from the
 * dialog or, out of dialog, from m_template, and sendRequest() starts a client transaction whose
 * final answer reaches onResponse(). Until a dialog exists, an out-of-dialog SUBSCRIBE registers
 * the object with the stack as a pending dialog for its Call-ID, so onRequestBeforeDialog() can
 * build the dialog from a NOTIFY that overtakes the 2xx. NOTIFYs then arrive through
 * onDialogRequest(), which answers them and moves the state from their Subscription-State. Two
 * single-shot timers drive refreshes and the wait for a final NOTIFY, and end() tears everything
 * down before emitting Terminated.
 */
#include "sipsubscriptionclient.h"

#include "sipmessage.h"
#include "sipreason.h"
#include "sipstack.h"

namespace {

// The text before the first ';', trimmed and lowercased, so "Presence ; id=7" gives "presence"; an
// empty value gives an empty package.
QByteArray packageOf(const QByteArray& eventValue)
{
    return eventValue.split(';').value(0).trimmed().toLower();
}

} // namespace

SipSubscriptionClient::SipSubscriptionClient(SipStack* stack, const QByteArray& event, QObject* parent)
    : QObject(parent), m_stack(stack), m_event(event.trimmed().toLower())
{
    // A REFER subscription is never refreshed: subscribe() refuses it and scheduleRefresh() never
    // arms the timer for it.
    m_isRefer = m_event == "refer";
    m_refresh.setSingleShot(true);
    m_finalWait.setSingleShot(true);
    // A tick while a transaction is still open is skipped, and since the timer is single-shot it
    // stays unarmed until the next 2xx or NOTIFY reschedules it. The refresh asks for the last
    // granted expiry, or kDefaultExpires when none was granted; a refresh that cannot be sent ends
    // the subscription.
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        if ((m_state == Accepted || m_state == Pending || m_state == Active) && !m_tsx && !m_isRefer
            && !subscribe(m_expires > 0 ? m_expires : kDefaultExpires))
            end("refresh failed");
    });
    // Armed only after a withdrawal or a grant of 0; when no terminating NOTIFY came in time, the
    // subscription ends locally.
    connect(&m_finalWait, &QTimer::timeout, this, [this] { end("timeout"); });
}

SipSubscriptionClient::~SipSubscriptionClient()
{
    // Every link back to this object is cut before the owned dialog is freed: the pending
    // registration, the transaction's signals and the dialog usage.
    stopWaitingForDialog();
    if (m_tsx)
        m_tsx->disconnect(this);
    if (m_dialog)
        m_dialog->removeUsage(this);
    delete m_ownDialog;
}

const char* SipSubscriptionClient::stateName(State state)
{
    switch (state) {
    case Null: return "NULL";
    case Sent: return "SENT";
    case Accepted: return "ACCEPTED";
    case Pending: return "PENDING";
    case Active: return "ACTIVE";
    case Terminated: return "TERMINATED";
    }
    return "UNKNOWN";
}

bool SipSubscriptionClient::initOutOfDialog(const QByteArray& localUri, const QByteArray& remoteUri,
                                            const QByteArray& target, const QByteArray& contact,
                                            const SipClientOrigin& origin)
{
    // Allowed only once, before any request, and only when no dialog was bound by initInDialog().
    if (m_state != Null || m_dialog || !m_template.init(target, localUri, remoteUri, contact, origin))
        return false;
    m_requestTo = m_template.destination();
    return true;
}

bool SipSubscriptionClient::initInDialog(SipDialog* dialog)
{
    if (m_state != Null || m_dialog || !dialog || !dialog->isValid())
        return false;
    // The dialog is not owned: m_ownDialog stays null, so end() and the destructor never delete
    // it.
    m_dialog = dialog;
    dialog->addUsage(this);
    return true;
}

void SipSubscriptionClient::addSubscribeHeaders(osip_message_t* msg, int expires) const
{
    SipMessage::addHeader(msg, "Event", m_event);
    // A negative value leaves the Expires header out; subscribe() always passes 0 or more.
    if (expires >= 0)
        osip_message_set_expires(msg, QByteArray::number(expires).constData());
    if (!m_accept.isEmpty())
        osip_message_set_accept(msg, m_accept.constData());
}

bool SipSubscriptionClient::subscribe(int expires)
{
    // SUBSCRIBE is never sent for the refer package, and nothing is sent after Terminated.
    if (!m_stack || m_isRefer || m_state == Terminated)
        return false;
    // Any negative value, e.g. -1, becomes kDefaultExpires (600).
    if (expires < 0)
        expires = kDefaultExpires;
    SipMessagePtr req;
    SipDestination to;
    if (m_dialog) {
        req = m_dialog->createRequest("SUBSCRIBE");
        to = m_dialog->requestDestination();
    } else if (m_template.isValid()) {
        if (m_state != Null && expires == 0) {
            // Nothing was accepted yet: there is nothing to withdraw.
            end("unsubscribed");
            return true;
        }
        req = m_template.next("SUBSCRIBE");
        to = m_template.destination();
    }
    if (!req)
        return false;
    addSubscribeHeaders(req.get(), expires);
    // Kept so onResponse() can tell a withdrawal (0) from a grant and fall back to it when the 2xx
    // has no Expires.
    m_sentExpires = expires;
    // Stopped before sending so a pending refresh tick cannot fire while this request is in
    // flight.
    m_refresh.stop();
    if (!sendRequest(std::move(req), to))
        return false;
    // Re-registered with each out-of-dialog send; stopWaitingForDialog() removes it once a dialog
    // exists or the subscription ends.
    if (!m_dialog)
        m_stack->addPendingDialog(m_template.callId(), this);
    // Refreshes keep the current state; only the first request moves Null to Sent.
    if (m_state == Null)
        setState(Sent);
    return true;
}

bool SipSubscriptionClient::refer(const QByteArray& referTo, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    // A REFER is sent at most once, from Null, and only inside an existing dialog.
    if (!m_stack || !m_isRefer || !m_dialog || m_state != Null || referTo.isEmpty())
        return false;
    SipMessagePtr req = m_dialog->createRequest("REFER");
    if (!req || !SipMessage::addHeader(req.get(), "Refer-To", referTo))
        return false;
    for (const auto& h : headers)
        SipMessage::addHeader(req.get(), h.first.constData(), h.second);
    if (!sendRequest(std::move(req), m_dialog->requestDestination()))
        return false;
    setState(Sent);
    return true;
}

bool SipSubscriptionClient::sendRequest(SipMessagePtr request, const SipDestination& to, bool fresh)
{
    if (!to.isValid() || !request)
        return false;
    // The clone is kept so a 401 or 407 can be answered by re-sending it with credentials; it
    // replaces m_request only when the new transaction starts.
    SipMessagePtr keep = SipMessage::clone(request.get());
    if (!keep)
        return false;
    // The previous transaction's signals are dropped so its late answers are ignored.
    if (m_tsx) {
        m_tsx->disconnect(this);
        m_tsx = nullptr;
    }
    // A fresh exchange forgets earlier digest answers; resendWithCredentials() passes false to
    // keep them across the challenge.
    if (fresh)
        m_digest.reset();
    SipTransaction* t = SipClientRequest::start(*m_stack, std::move(request), to);
    if (!t)
        return false;
    m_request = std::move(keep);
    m_requestTo = to;
    m_tsx = t;
    connect(t, &SipTransaction::responseReceived, this, &SipSubscriptionClient::onResponse);
    connect(t, &SipTransaction::stateChanged, this, &SipSubscriptionClient::onTransactionState);
    return true;
}

bool SipSubscriptionClient::resendWithCredentials(const osip_message_t* response)
{
    // Each step must succeed; on false the caller ends the subscription with the challenge's code.
    if (!m_request || !m_digest.authorize(m_request.get(), response) || !SipClientRequest::renew(m_request.get()))
        return false;
    if (!m_dialog) {
        // The template learns the CSeq the renewed request carries so the next out-of-dialog
        // SUBSCRIBE continues after it.
        m_template.setCSeq(SipMessage::cseqNumber(m_request.get()));
    } else {
        // Inside a dialog the dialog counts the CSeq.
        SipMessagePtr next = m_dialog->createRequest(SipMessage::method(m_request.get()));
        if (!next || !m_request->cseq)
            return false;
        // The throwaway request only supplies the dialog's next CSeq number; the forced update
        // makes oSIP serialise the changed header.
        osip_free(m_request->cseq->number);
        m_request->cseq->number = osip_strdup(QByteArray::number(SipMessage::cseqNumber(next.get())).constData());
        osip_message_force_update(m_request.get());
    }
    return sendRequest(SipMessage::clone(m_request.get()), m_requestTo, false);
}

void SipSubscriptionClient::onResponse(int code)
{
    // Provisional answers are ignored; the transaction is released only on a final answer.
    if (code < 200 || !m_tsx)
        return;
    SipTransaction* t = m_tsx;
    const osip_message_t* response = t->lastResponse();
    t->disconnect(this);
    m_tsx = nullptr;
    m_lastCode = code;
    // The code is still recorded when the subscription ended meanwhile, but nothing else changes.
    if (m_state == Terminated)
        return;
    if ((code == 401 || code == 407) && response && resendWithCredentials(response))
        return;
    // Any 3xx to 6xx answer, or a 2xx whose message is missing, ends the subscription with the
    // code as reason, e.g. "404".
    if (code >= 300 || !response) {
        end(QByteArray::number(code));
        return;
    }
    // Skipped when a NOTIFY already built the dialog through onRequestBeforeDialog(), so the 2xx
    // joins that dialog.
    if (!m_dialog && !m_isRefer) {
        // The first answer makes the dialog; its NOTIFYs come inside it.
        auto* d = new SipDialog(m_stack, nullptr);
        if (!m_request || !d->initAsUac(m_request.get(), response, t->packetInfo())) {
            delete d;
            end("no dialog");
            return;
        }
        d->setLocalContact(m_template.contact());
        m_ownDialog = d;
        m_dialog = d;
        d->addUsage(this);
        stopWaitingForDialog();
    }
    if (m_isRefer) {
        if (m_state == Sent)
            setState(Accepted);
        return;
    }
    if (m_sentExpires == 0) {
        // Withdrawn: the final NOTIFY ends it, or the wait does.
        m_finalWait.start(kFinalNotifyWaitMs);
        return;
    }
    // The 2xx's Expires wins, else what was asked: ask 600, get Expires: 300, and the refresh is
    // scheduled from 300 s minus the margin.
    const int granted = SipMessage::expires(response);
    m_expires = granted >= 0 ? granted : m_sentExpires;
    // A grant of 0 is handled like a withdrawal: only the final NOTIFY or the wait remains.
    if (m_expires == 0) {
        m_finalWait.start(kFinalNotifyWaitMs);
        return;
    }
    scheduleRefresh(m_expires);
    // A NOTIFY may have moved the state to Pending or Active already; only Sent advances.
    if (m_state == Sent)
        setState(Accepted);
}

void SipSubscriptionClient::onTransactionState(SipTransaction::State state, SipTransaction::Cause cause)
{
    // Only transactions ending without any final answer count here; the others were handled in
    // onResponse().
    if (!m_tsx || state != SipTransaction::Terminated || m_tsx->hasFinalResponse())
        return;
    m_tsx->disconnect(this);
    m_tsx = nullptr;
    // Timeout is reported as 408 and a transport error as 503 in lastCode().
    m_lastCode = cause == SipTransaction::TransportError ? 503 : 408;
    end(cause == SipTransaction::TransportError ? "transport error" : "timeout");
}

void SipSubscriptionClient::scheduleRefresh(int seconds)
{
    if (seconds <= 0 || m_isRefer)
        return;
    m_refresh.start(SipClientRequest::refreshDelayMs(seconds, kRefreshMarginS));
}

// "Active ;expires=3600;reason=x" gives "active", 3600 and "x". Parameter names are matched
// case-insensitively, a missing, unparsable or negative expires stays -1, and the result is false
// only when the state word is empty.
bool SipSubscriptionClient::parseSubscriptionState(const QByteArray& value, QByteArray& state, int& expires,
                                                   QByteArray& reason)
{
    const QList<QByteArray> parts = value.split(';');
    state = parts.value(0).trimmed().toLower();
    expires = -1;
    reason.clear();
    if (state.isEmpty())
        return false;
    for (int i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts.at(i).trimmed();
        const int eq = p.indexOf('=');
        const QByteArray name = (eq < 0 ? p : p.left(eq)).trimmed().toLower();
        const QByteArray v = eq < 0 ? QByteArray() : p.mid(eq + 1).trimmed();
        if (name == "expires") {
            bool ok = false;
            const int e = v.toInt(&ok);
            if (ok && e >= 0)
                expires = e;
        } else if (name == "reason") {
            reason = v;
        }
    }
    return true;
}

bool SipSubscriptionClient::onDialogRequest(SipDialog& dialog, const SipIncomingMessage& request)
{
    if (!MSG_IS_NOTIFY(request.message) || m_state == Terminated)
        return false;
    const QByteArray package = packageOf(SipMessage::header(request.message, "event"));
    SipStack* stack = dialog.stack();
    if (!stack)
        return false;
    // Another package in a shared dialog is left to the dialog's other usages; in our own dialog
    // it gets 489.
    if (package != m_event) {
        // A dialog of our own carries nothing else.
        if (&dialog != m_ownDialog)
            return false;
        stack->respondStateless(request.message, request.info, 489);
        return true;
    }
    // Null when the stack cannot make a transaction, e.g. at its limit; the NOTIFY is then
    // answered statelessly below.
    SipTransaction* st = stack->createServerTransaction(request.message, request.info);
    QByteArray ssState;
    int ssExpires = -1;
    QByteArray ssReason;
    // A missing or empty Subscription-State is treated as active.
    if (!parseSubscriptionState(SipMessage::header(request.message, "subscription-state"), ssState, ssExpires,
                                ssReason)) {
        ssState = "active";
    }
    int code = 200;
    // Receivers of notifyReceived() may delete this object, so the guard is checked before
    // touching members again.
    QPointer<SipSubscriptionClient> self(this);
    emit notifyReceived(request.message, &code);
    // A code the receiver left outside 200..699 falls back to 200.
    if (code < 200 || code > 699)
        code = 200;
    if (st)
        st->respond(code);
    else
        stack->respondStateless(request.message, request.info, code);
    if (!self || m_state == Terminated)
        return true;
    // A terminated NOTIFY ends the subscription even when we answered it with an error.
    if (ssState == "terminated") {
        end(ssReason.isEmpty() ? QByteArray("terminated") : ssReason);
        return true;
    }
    // A NOTIFY we rejected leaves the state and refresh untouched.
    if (code >= 300)
        return true;
    if (ssState == "pending") {
        if (m_state != Pending)
            setState(Pending);
    } else {
        // The NOTIFY's expires reschedules the refresh, except for REFER and after a withdrawal.
        if (ssExpires > 0 && !m_isRefer && m_sentExpires != 0) {
            m_expires = ssExpires;
            scheduleRefresh(ssExpires);
        }
        if (m_state != Active)
            setState(Active);
    }
    return true;
}

bool SipSubscriptionClient::onRequestBeforeDialog(SipStack& stack, const SipIncomingMessage& request)
{
    const osip_message_t* msg = request.message;
    // Taken only while the initial SUBSCRIBE still waits for its answer, and only for a NOTIFY of
    // the same Call-ID and package whose To tag is our From tag.
    if (!MSG_IS_NOTIFY(msg) || m_dialog || m_isRefer || m_state != Sent || !m_tsx || !m_request
        || SipMessage::callId(msg) != SipMessage::callId(m_request.get())
        || SipMessage::toTag(msg) != SipMessage::fromTag(m_request.get())
        || packageOf(SipMessage::header(msg, "event")) != m_event)
        return false;
    auto* d = new SipDialog(&stack, nullptr);
    if (!d->initAsUacFromRequest(m_request.get(), msg, request.info)) {
        delete d;
        return false;
    }
    d->setLocalContact(m_template.contact());
    m_ownDialog = d;
    m_dialog = d;
    d->addUsage(this);
    stopWaitingForDialog();
    // The triggering NOTIFY is then processed as an in-dialog one.
    return onDialogRequest(*d, request);
}

void SipSubscriptionClient::stopWaitingForDialog()
{
    if (m_stack)
        m_stack->removePendingDialog(this);
}

// Emits even when the state is unchanged; callers check first where that matters.
void SipSubscriptionClient::setState(State state)
{
    m_state = state;
    emit stateChanged(state);
}

void SipSubscriptionClient::end(const QByteArray& reason)
{
    // Ends once: the teardown runs before the signal because a receiver may delete this object.
    if (m_state == Terminated)
        return;
    m_reason = reason;
    m_refresh.stop();
    m_finalWait.stop();
    if (m_tsx) {
        m_tsx->disconnect(this);
        m_tsx = nullptr;
    }
    if (m_dialog)
        m_dialog->removeUsage(this);
    stopWaitingForDialog();
    if (m_ownDialog) {
        // Further requests of the dialog get 481 from the stack.
        delete m_ownDialog;
        m_ownDialog = nullptr;
    }
    m_dialog = nullptr;
    setState(Terminated);
}

// Performs the same teardown as end(), but sets the state directly so no signal is emitted.
void SipSubscriptionClient::terminate()
{
    if (m_state == Terminated)
        return;
    m_reason = "terminated";
    m_refresh.stop();
    m_finalWait.stop();
    if (m_tsx) {
        m_tsx->disconnect(this);
        m_tsx = nullptr;
    }
    if (m_dialog)
        m_dialog->removeUsage(this);
    stopWaitingForDialog();
    delete m_ownDialog;
    m_ownDialog = nullptr;
    m_dialog = nullptr;
    m_state = Terminated;
}
