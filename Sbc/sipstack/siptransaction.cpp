/*
 * Wraps one oSIP transaction in a QObject: the constructor stores itself in the transaction's
 * reserved1 slot so the oSIP transaction leads back to its wrapper, and the destructor clears that
 * slot. respond() builds or takes a response, hands it to the stack's event queue and runs the
 * transactions. sync() maps oSIP's many states onto the coarser State and emits stateChanged only
 * on a real change. flush() gives out the state change and the response codes held back while oSIP
 * ran.
 */
#include "siptransaction.h"

#include "sipmessage.h"
#include "sipresponse.h"
#include "sipstack.h"

#include <QPointer>

SipTransaction::SipTransaction(SipStack* stack, Kind kind, osip_transaction_t* tr, const SipPacketInfo& info)
    : QObject(nullptr), m_stack(stack), m_kind(kind), m_tr(tr), m_info(info)
{
    osip_transaction_set_reserved1(tr, this);
}

SipTransaction::~SipTransaction()
{
    if (m_tr)
        osip_transaction_set_reserved1(m_tr, nullptr);
}

const osip_message_t* SipTransaction::request() const { return m_tr ? m_tr->orig_request : nullptr; }
const osip_message_t* SipTransaction::lastResponse() const { return m_tr ? m_tr->last_response : nullptr; }

int SipTransaction::lastStatusCode() const
{
    const osip_message_t* r = lastResponse();
    return r ? r->status_code : 0;
}

QByteArray SipTransaction::method() const
{
    return SipMessage::cseqMethod(request());
}

QByteArray SipTransaction::branch() const
{
    return SipMessage::topViaBranch(request());
}

bool SipTransaction::respond(SipMessagePtr response)
{
    if (!isServer() || !response || m_killed || m_state == Terminated || !m_tr)
        return false;
    if (response->status_code < 100 || response->status_code > 699)
        return false;
    // A final response was given already: oSIP would only drop this one.
    if (hasFinalResponse() && m_kind == InviteServer)
        return false;
    osip_event_t* evt = osip_new_outgoing_sipmessage(response.get());
    if (!evt)
        return false;
    // From here the oSIP event holds the message, so the smart pointer lets go; on a failed queue
    // osip_event_free releases it together with the event.
    response.release();
    evt->transactionid = m_tr->transactionid;
    if (m_stack->queueEvent(this, evt) != 0) {
        osip_event_free(evt);
        return false;
    }
    // Running the transactions at once processes the queued response within this call.
    m_stack->runTransactions();
    return true;
}

SipMessagePtr SipTransaction::createResponse(int code) const
{
    return SipResponse::create(request(), code, m_localTag);
}

SipMessagePtr SipTransaction::createResponse(int code, const QByteArray& reason) const
{
    return SipResponse::createWithReason(request(), code, reason, m_localTag);
}

bool SipTransaction::respond(int code)
{
    return respond(createResponse(code));
}

bool SipTransaction::respond(int code, const QByteArray& reason)
{
    return respond(createResponse(code, reason));
}

SipTransaction::State SipTransaction::mapState(const osip_transaction_t* tr)
{
    switch (tr->state) {
    case ICT_PRE_CALLING: case IST_PRE_PROCEEDING: case NICT_PRE_TRYING: case NIST_PRE_TRYING:
        return Null;
    case ICT_CALLING: case NICT_TRYING:
        return Calling;
    case NIST_TRYING:
        return Trying;
    case IST_PROCEEDING:
        // An INVITE server is in proceeding from its start; it counts as Trying until a response
        // has been sent, e.g. a 180 makes it Proceeding.
        return tr->last_response ? Proceeding : Trying;
    case ICT_PROCEEDING: case NICT_PROCEEDING: case NIST_PROCEEDING:
        return Proceeding;
    case ICT_COMPLETED: case IST_COMPLETED: case NICT_COMPLETED: case NIST_COMPLETED:
        return Completed;
    case IST_CONFIRMED:
        return Confirmed;
    // Every terminated state and any state not listed map to Terminated.
    default:
        return Terminated;
    }
}

bool SipTransaction::waitsOnlyToAbsorb() const
{
    if (m_killed || !m_tr)
        return false;
    switch (m_tr->state) {
    case IST_CONFIRMED: case NIST_COMPLETED: case ICT_COMPLETED: case NICT_COMPLETED:
        return true;
    default:
        return false;
    }
}

void SipTransaction::sync(Cause cause)
{
    const State s = m_killed ? Terminated : mapState(m_tr);
    const int code = lastStatusCode();
    // Emits only when the state or the status code moved, so a 180 after a 100, both Proceeding,
    // still signals, while the same code in the same state does not.
    if (s == m_state && code == m_reportedCode)
        return;
    m_state = s;
    m_reportedCode = code;
    emit stateChanged(s, cause);
}

void SipTransaction::flush()
{
    // A slot may delete the transaction; the guard stops the loop from touching it afterwards.
    QPointer<SipTransaction> guard(this);
    // Copied and cleared before emitting, so codes added by slots during the emits wait for the
    // next flush instead of being repeated or dropped.
    const QList<int> codes = m_pendingResponses;
    m_pendingResponses.clear();
    // The held state change goes out before the responses that came with it.
    if (m_dirty) {
        m_dirty = false;
        sync(m_pendingCause);
    }
    for (int code : codes) {
        if (!guard)
            return;
        emit responseReceived(code);
    }
}
