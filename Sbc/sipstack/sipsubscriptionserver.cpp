/*
 * Serves the notifier side of one subscription. init() clones the creating request and gets a
 * server transaction, a new one or an unanswered one taken over; createUas() also builds an owned
 * dialog with a fresh tag, while createInDialog() joins an existing dialog. accept() or reject()
 * answers that request, and accept() starts an expiry clock whose end emits serverTimeout().
 * notify() sends NOTIFYs inside the dialog as client transactions kept in m_notifies, and a
 * refused or unanswered NOTIFY terminates the subscription. In-dialog SUBSCRIBEs with the same
 * Event restart the clock through refresh(), and setState(Terminated) stops the clock and detaches
 * the dialog.
 */
#include "sipsubscriptionserver.h"

#include "sipmessage.h"
#include "sipreason.h"
#include "sipstack.h"

#include <algorithm>

const char* const SipSubscriptionServer::kSipfragType = "message/sipfrag;version=2.0";

namespace {

// Longest expiry clock run in one go (QTimer takes an int of milliseconds).
constexpr qint64 kMaxTimerMs = 24LL * 3600 * 1000;

// Event package and its id parameter of an Event header value.
void parseEvent(const QByteArray& value, QByteArray& type, QByteArray& id)
{
    // "Refer;id=93" gives type "Refer" and id "93": the type keeps its case, a parameter without a
    // name before '=' is ignored, and the last id wins.
    const QList<QByteArray> parts = value.split(';');
    type = parts.value(0).trimmed();
    id.clear();
    for (int i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts.at(i).trimmed();
        const int eq = p.indexOf('=');
        if (eq > 0 && p.left(eq).trimmed().toLower() == "id")
            id = p.mid(eq + 1).trimmed();
    }
}

} // namespace

SipSubscriptionServer::SipSubscriptionServer(SipStack* stack, QObject* parent)
    : QObject(parent), m_stack(stack)
{
    // Single-shot; onExpiryTimer() re-arms it in chunks of at most kMaxTimerMs until the whole
    // deadline has passed.
    m_expiry.setSingleShot(true);
    m_expiry.setTimerType(Qt::CoarseTimer);
    connect(&m_expiry, &QTimer::timeout, this, &SipSubscriptionServer::onExpiryTimer);
}

SipSubscriptionServer::~SipSubscriptionServer()
{
    // The dialog is left and unregistered before an owned one is deleted; a dialog already gone
    // leaves the guard null.
    detachDialog();
    if (m_ownDialog)
        delete m_dialog.data();
}

int SipSubscriptionServer::requestedExpires(const osip_message_t* request)
{
    // A missing or unparsable Expires gives the default; an explicit 0 stays 0.
    if (!SipMessage::hasHeader(request, "expires"))
        return kDefaultExpires;
    const int e = SipMessage::expires(request);
    return e < 0 ? kDefaultExpires : e;
}

int SipSubscriptionServer::grantedExpires(const osip_message_t* request)
{
    return qMin(requestedExpires(request), kMaxExpires);
}

QByteArray SipSubscriptionServer::sipfrag(int code, const QByteArray& reason)
{
    // An empty reason takes the standard text of the code, so the body is the status line "SIP/2.0
    // <code> <text>" and CRLF.
    const QByteArray text = reason.isEmpty() ? SipReason::text(code) : reason;
    return "SIP/2.0 " + QByteArray::number(code) + ' ' + text + "\r\n";
}

bool SipSubscriptionServer::init(const osip_message_t* request, const SipPacketInfo& info)
{
    // One creating request per object, and only a request.
    if (!m_stack || m_state != Null || m_request || !SipMessage::isRequest(request))
        return false;
    SipMessagePtr copy = SipMessage::clone(request);
    SipTransaction* t = copy ? m_stack->createServerTransaction(request, info) : nullptr;
    // A REFER that the call's INVITE session made into a transaction (to
    // report it) is answered on that transaction.
    if (!t && copy) {
        // A transaction another layer already holds is usable only while it has no final answer.
        t = m_stack->findServerTransaction(request);
        if (t && (t->hasFinalResponse() || t->state() == SipTransaction::Terminated))
            t = nullptr;
    }
    if (!t)
        return false;
    m_request = std::move(copy);
    // accept() and reject() answer on this transaction.
    m_creating = t;
    m_info = info;
    watch(t);
    return true;
}

bool SipSubscriptionServer::createUas(const osip_message_t* subscribe, const SipPacketInfo& info,
                                      const QByteArray& localContact)
{
    if (!m_stack || m_state != Null || m_dialog || !SipMessage::hasHeader(subscribe, "event"))
        return false;
    parseEvent(SipMessage::header(subscribe, "event"), m_event, m_eventId);
    if (m_event.isEmpty())
        return false;
    // The dialog first: when it cannot be made, no transaction holds the
    // request and the caller's stateless answer is the only one.
    auto* dlg = new SipDialog(m_stack, this);
    const QByteArray tag = SipMessage::randomToken();
    if (!dlg->initAsUas(subscribe, info, tag) || !init(subscribe, info)) {
        delete dlg;
        return false;
    }
    dlg->setLocalContact(localContact);
    m_creating->setLocalTag(tag);
    m_dialog = dlg;
    m_ownDialog = true;
    dlg->addUsage(this);
    return true;
}

bool SipSubscriptionServer::createInDialog(SipDialog* dialog, const osip_message_t* request,
                                           const SipPacketInfo& info, const QByteArray& event,
                                           const QByteArray& eventId)
{
    if (!dialog || !dialog->isValid() || event.isEmpty() || !init(request, info))
        return false;
    m_event = event;
    m_eventId = eventId;
    // An in-dialog subscription answers with the existing dialog's local tag.
    m_creating->setLocalTag(dialog->localTag());
    m_dialog = dialog;
    m_ownDialog = false;
    dialog->addUsage(this);
    // A dialog that goes first ends the subscription.
    connect(dialog, &QObject::destroyed, this, [this]() {
        if (m_state != Terminated)
            setState(Terminated);
    });
    return true;
}

void SipSubscriptionServer::watch(SipTransaction* t)
{
    // The guard keeps the relay from reporting a transaction that was already freed.
    QPointer<SipTransaction> guard(t);
    connect(t, &SipTransaction::stateChanged, this, [this, guard](SipTransaction::State, SipTransaction::Cause cause) {
        if (guard)
            emit transactionStateChanged(guard.data(), cause);
    });
}

bool SipSubscriptionServer::accept(int code, int expires, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    // Only a 2xx, only once, and only from Null.
    if (!m_creating || code < 200 || code > 299 || m_state != Null)
        return false;
    SipMessagePtr response = m_creating->createResponse(code);
    if (!response)
        return false;
    // Capped at kMaxExpires; a negative value sends no Expires header and the clock runs for
    // kDefaultExpires.
    expires = qMin(expires, kMaxExpires);
    if (expires >= 0)
        SipMessage::addHeader(response.get(), "Expires", QByteArray::number(expires));
    if (m_dialog && !m_dialog->localContact().isEmpty())
        osip_message_set_contact(response.get(), m_dialog->localContact().constData());
    for (const auto& h : headers)
        SipMessage::addHeader(response.get(), h.first.constData(), h.second);
    if (!m_creating->respond(std::move(response)))
        return false;
    // An owned dialog is confirmed only once the 2xx has gone out.
    if (m_dialog && m_ownDialog)
        m_dialog->setConfirmed();
    startClock(expires >= 0 ? expires : kDefaultExpires);
    setState(Accepted);
    return true;
}

bool SipSubscriptionServer::reject(int code)
{
    if (code < 300 || code > 699 || m_state == Terminated)
        return false;
    // The state becomes Terminated even when no answer could be sent; the result reports only the
    // send.
    const bool sent = m_creating && m_creating->respond(code);
    setState(Terminated);
    return sent;
}

void SipSubscriptionServer::startClock(int expires)
{
    // Negative values clamp to 0. With 172800 s (48 h) the first timer runs 24 h and
    // onExpiryTimer() re-arms it for the rest.
    m_expires = qMax(0, expires);
    m_since.start();
    m_deadlineMs = qint64(m_expires) * 1000;
    m_expiry.start(int(qMin(m_deadlineMs, kMaxTimerMs)));
}

void SipSubscriptionServer::onExpiryTimer()
{
    if (m_state == Terminated)
        return;
    // The time left is measured from the start, so early or late ticks and the chunking cannot
    // shift the deadline.
    const qint64 left = m_deadlineMs - m_since.elapsed();
    if (left > 0) {
        m_expiry.start(int(qMin(left, kMaxTimerMs)));
        return;
    }
    // The expiry is only reported; the state is left to the receiver.
    emit serverTimeout();
}

int SipSubscriptionServer::remainingSeconds() const
{
    if (!m_since.isValid())
        return 0;
    const qint64 left = m_deadlineMs - m_since.elapsed();
    // Rounds up, so 1500 ms left reports 2 s; 0 before any clock was started.
    return left > 0 ? int((left + 999) / 1000) : 0;
}

bool SipSubscriptionServer::notify(State state, const QByteArray& contentType, const QByteArray& body,
                                   const QByteArray& reason)
{
    // Tells the caller why false came back: CreateFailure until the message is built, SendFailure
    // after it.
    m_notifyFailure = CreateFailure;
    // No NOTIFY before the subscription was answered or after it ended, and only Active, Pending
    // or Terminated may be reported.
    if (!m_stack || !m_dialog || m_state == Null || m_state == Terminated
        || (state != Active && state != Pending && state != Terminated))
        return false;
    SipMessagePtr msg = m_dialog->createRequest("NOTIFY");
    if (!msg)
        return false;
    QByteArray event = m_event;
    if (!m_eventId.isEmpty())
        event += ";id=" + m_eventId;
    QByteArray subState;
    if (state == Terminated) {
        subState = "terminated";
        if (!reason.isEmpty())
            subState += ";reason=" + reason;
    } else {
        // The expires parameter reports what is left of the clock, not the originally granted
        // value.
        subState = (state == Active ? "active;expires=" : "pending;expires=")
            + QByteArray::number(remainingSeconds());
    }
    if (!SipMessage::addHeader(msg.get(), "Event", event)
        || !SipMessage::addHeader(msg.get(), "Subscription-State", subState))
        return false;
    // An empty body sends no body, and contentType is then ignored.
    if (!body.isEmpty() && !SipMessage::setBody(msg.get(), contentType, body))
        return false;
    m_notifyFailure = SendFailure;
    const SipDestination to = m_dialog->requestDestination();
    // Creating the transaction sends at once, and what its signals trigger may delete this object.
    QPointer<SipSubscriptionServer> self(this);
    SipTransaction* t = m_stack->createClientTransaction(std::move(msg), to);
    if (!self || !t || t->state() == SipTransaction::Terminated)
        return false;
    m_notifyFailure = NoFailure;
    QPointer<SipTransaction> guard(t);
    // Finished NOTIFYs are pruned so the list holds only live ones plus the new one.
    m_notifies.erase(std::remove_if(m_notifies.begin(), m_notifies.end(),
                                    [](const QPointer<SipTransaction>& n) {
                                        return !n || n->state() == SipTransaction::Terminated || n->hasFinalResponse();
                                    }),
                     m_notifies.end());
    m_notifies.append(guard);
    watch(t);
    connect(t, &SipTransaction::responseReceived, this, [this, guard](int code) {
        if (guard)
            onNotifyResponse(code, guard.data());
    });
    connect(t, &SipTransaction::stateChanged, this, [this, guard](SipTransaction::State st, SipTransaction::Cause) {
        if (guard)
            onNotifyState(st, guard.data());
    });
    // Kept for notifyCurrent() and for the final NOTIFY sent by terminate().
    m_lastType = contentType;
    m_lastBody = body;
    // A terminating NOTIFY terminates at once: the dialog is detached while its transaction still
    // runs, and its later answers are ignored.
    setState(state);
    return true;
}

bool SipSubscriptionServer::notifyCurrent()
{
    if (m_state != Active && m_state != Pending)
        return false;
    // Re-sends the last body with the current state, so only the remaining expires changes.
    return notify(m_state, m_lastType, m_lastBody);
}

bool SipSubscriptionServer::notifyInProgress() const
{
    for (const QPointer<SipTransaction>& t : m_notifies) {
        if (t && t->state() != SipTransaction::Terminated && !t->hasFinalResponse())
            return true;
    }
    return false;
}

void SipSubscriptionServer::abandonNotifies()
{
    // The list is copied and cleared first so nothing it triggers can change the list while it is
    // walked.
    const QList<QPointer<SipTransaction>> notifies = m_notifies;
    m_notifies.clear();
    for (const QPointer<SipTransaction>& t : notifies) {
        if (t && m_stack)
            m_stack->abandonTransaction(t.data());
    }
}

void SipSubscriptionServer::terminate(bool sendNotify, const QByteArray& reason)
{
    if (m_state == Terminated)
        return;
    // When the final NOTIFY went out, notify() already set Terminated; from Null, or when that
    // NOTIFY failed, the state is set without one.
    if (sendNotify && m_state != Null && notify(Terminated, m_lastType, m_lastBody, reason))
        return;
    setState(Terminated);
}

void SipSubscriptionServer::onNotifyResponse(int code, SipTransaction*)
{
    // Provisional and 2xx answers leave the subscription as it is.
    if (code < 300 || m_state == Terminated)
        return;
    // 481 (the subscriber forgot us), a challenge we hold no credentials
    // for, or any other refusal: the subscription is over.
    setState(Terminated);
}

void SipSubscriptionServer::onNotifyState(SipTransaction::State st, SipTransaction* t)
{
    // Timeout or transport failure: no final response ever came.
    if (st == SipTransaction::Terminated && t->lastStatusCode() < 200 && m_state != Terminated)
        setState(Terminated);
}

bool SipSubscriptionServer::matchesEvent(const osip_message_t* request) const
{
    QByteArray type;
    QByteArray id;
    parseEvent(SipMessage::header(request, "event"), type, id);
    // The package is compared case-insensitively and the id exactly; both absent counts as a
    // match.
    return type.compare(m_event, Qt::CaseInsensitive) == 0 && id == m_eventId;
}

bool SipSubscriptionServer::onDialogRequest(SipDialog&, const SipIncomingMessage& request)
{
    // Other requests and other packages are left to the dialog's other usages.
    if (m_state == Terminated || !MSG_IS_SUBSCRIBE(request.message) || !matchesEvent(request.message))
        return false;
    refresh(request);
    return true;
}

void SipSubscriptionServer::refresh(const SipIncomingMessage& request)
{
    if (!m_stack)
        return;
    // When the stack cannot make a transaction, the refresh gets a stateless 500 and the clock
    // keeps running.
    SipTransaction* t = m_stack->createServerTransaction(request.message, request.info);
    if (!t) {
        m_stack->respondStateless(request.message, request.info, 500);
        return;
    }
    watch(t);
    if (m_dialog)
        t->setLocalTag(m_dialog->localTag());
    // A refresh of 0 is granted as 0: the clock starts at 0, the timer fires with nothing left and
    // serverTimeout() follows.
    const int expires = grantedExpires(request.message);
    SipMessagePtr response = t->createResponse(200);
    if (!response)
        return;
    SipMessage::addHeader(response.get(), "Expires", QByteArray::number(expires));
    if (m_dialog && !m_dialog->localContact().isEmpty())
        osip_message_set_contact(response.get(), m_dialog->localContact().constData());
    // The clock restarts and refreshReceived() is emitted only after the 200 was sent.
    if (!t->respond(std::move(response)))
        return;
    startClock(expires);
    emit refreshReceived(request.message, expires);
}

void SipSubscriptionServer::detachDialog()
{
    if (!m_dialog)
        return;
    m_dialog->removeUsage(this);
    // Only an owned dialog is removed from the stack's table; it is deleted by the destructor,
    // while a shared one stays for its other usages.
    if (m_ownDialog && m_dialog->stack())
        m_dialog->stack()->removeDialog(m_dialog);
}

void SipSubscriptionServer::setState(State s)
{
    // A repeated state is neither stored again nor signalled.
    if (m_state == s)
        return;
    m_state = s;
    // The clock stops and the dialog is released before the signal, since receivers may delete
    // this object.
    if (s == Terminated) {
        m_expiry.stop();
        detachDialog();
    }
    emit stateChanged(s);
}

QString SipSubscriptionServer::stateName(State state)
{
    switch (state) {
    case Null: return QStringLiteral("NULL");
    case Sent: return QStringLiteral("SENT");
    case Accepted: return QStringLiteral("ACCEPTED");
    case Pending: return QStringLiteral("PENDING");
    case Active: return QStringLiteral("ACTIVE");
    case Terminated: return QStringLiteral("TERMINATED");
    }
    return QStringLiteral("UNKNOWN");
}
