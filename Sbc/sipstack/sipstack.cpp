#include "sipstack.h"

#include "sipdialog.h"
#include "sipmessage.h"
#include "siprequestcheck.h"
#include "sipresponse.h"
#include "siptransaction.h"

#include <QPointer>

#include <algorithm>

#include <cstring>

namespace {

QList<SipStack*>& liveStacks()
{
    static QList<SipStack*> stacks;
    return stacks;
}

int g_traceLevel = 1;
// The stack running oSIP's 2xx/ACK retransmissions, whose sends carry no transaction.
SipStack* g_retransmitting = nullptr;
bool g_traceInstalled = false;

void traceToLog(const char* file, int line, osip_trace_level_t level, const char* fmt, va_list ap)
{
    if (int(level) > g_traceLevel || liveStacks().isEmpty())
        return;
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    QString text = QString::fromUtf8(buf).trimmed();
    if (text.isEmpty())
        return;
    text = QStringLiteral("oSIP %1:%2 %3").arg(QString::fromLatin1(file ? file : "")).arg(line).arg(text);
    const QList<SipStack*> stacks = liveStacks();
    for (SipStack* s : stacks)
        s->log(int(level), text);
}

void installTrace()
{
    // osip enables the levels below the one given.
    const int upTo = g_traceLevel < 0 ? 0 : qMin(g_traceLevel + 1, int(END_TRACE_LEVEL));
    osip_trace_initialize_func(osip_trace_level_t(upTo), &traceToLog);
    g_traceInstalled = true;
}

SipStack* stackOf(osip_transaction_t* tr)
{
    if (!tr || !tr->config)
        return nullptr;
    return static_cast<SipStack*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
}

SipTransaction* wrapperOf(osip_transaction_t* tr)
{
    return tr ? static_cast<SipTransaction*>(osip_transaction_get_reserved1(tr)) : nullptr;
}

bool isReceivedType(int type)
{
    return (type >= OSIP_ICT_STATUS_1XX_RECEIVED && type <= OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN)
        || (type >= OSIP_IST_INVITE_RECEIVED && type <= OSIP_IST_ACK_RECEIVED_AGAIN)
        || (type >= OSIP_NICT_STATUS_1XX_RECEIVED && type <= OSIP_NICT_STATUS_3456XX_RECEIVED_AGAIN)
        || (type >= OSIP_NIST_REGISTER_RECEIVED && type <= OSIP_NIST_REQUEST_RECEIVED_AGAIN);
}

bool isFreshResponse(int type)
{
    return (type >= OSIP_ICT_STATUS_1XX_RECEIVED && type <= OSIP_ICT_STATUS_6XX_RECEIVED
            && type != OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN)
        || (type >= OSIP_NICT_STATUS_1XX_RECEIVED && type <= OSIP_NICT_STATUS_6XX_RECEIVED
            && type != OSIP_NICT_STATUS_2XX_RECEIVED_AGAIN);
}

} // namespace

// Glue between oSIP's C callbacks and the transaction objects.
struct SipStackCallbacks {
    static void onMessage(int type, osip_transaction_t* tr, osip_message_t* msg)
    {
        SipTransaction* t = wrapperOf(tr);
        if (!t)
            return;
        SipTransaction::Cause cause = SipTransaction::SentMessage;
        if (type == OSIP_ICT_STATUS_TIMEOUT || type == OSIP_NICT_STATUS_TIMEOUT)
            cause = SipTransaction::TimerFired;
        else if (isReceivedType(type))
            cause = SipTransaction::ReceivedMessage;
        if (!t->m_killed)
            t->m_pendingCause = cause;
        t->m_dirty = true;
        if (isFreshResponse(type) && msg)
            t->m_pendingResponses.append(msg->status_code);
        t->m_stack->markMoved(t);
    }
    static void onKill(int, osip_transaction_t* tr)
    {
        SipTransaction* t = wrapperOf(tr);
        if (!t || t->m_killed)
            return;
        if (t->m_state == SipTransaction::Completed || t->m_state == SipTransaction::Confirmed)
            t->m_pendingCause = SipTransaction::TimerFired;
        t->m_stack->transactionKilled(t);
    }
    static void onTransportError(int, osip_transaction_t* tr, int error)
    {
        SipTransaction* t = wrapperOf(tr);
        if (!t || t->m_killed)
            return;
        t->m_stack->log(3, QStringLiteral("SIP transaction %1 [%2]: transport error %3 - terminated")
                               .arg(QString::fromLatin1(t->method()))
                               .arg(QString::fromLatin1(t->branch()))
                               .arg(error));
        t->m_pendingCause = SipTransaction::TransportError;
        t->m_stack->transactionKilled(t);
    }
    static int onSend(osip_transaction_t* tr, osip_message_t* msg, char* host, int port, int sock)
    {
        SipStack* s = tr ? stackOf(tr) : g_retransmitting;
        return s ? s->sendFromTransaction(tr, msg, host, port, sock) : -1;
    }
};

SipStack::SipStack(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<SipTransaction::State>();
    qRegisterMetaType<SipTransaction::Cause>();
    qRegisterMetaType<SipTransaction*>();
    if (!g_traceInstalled)
        installTrace();
    liveStacks().append(this);
    if (osip_init(&m_osip) != 0) {
        m_osip = nullptr;
        return;
    }
    osip_set_application_context(m_osip, this);
    for (int type = 0; type < OSIP_MESSAGE_CALLBACK_COUNT; ++type)
        osip_set_message_callback(m_osip, type, &SipStackCallbacks::onMessage);
    for (int type = 0; type < OSIP_KILL_CALLBACK_COUNT; ++type)
        osip_set_kill_transaction_callback(m_osip, type, &SipStackCallbacks::onKill);
    for (int type = 0; type < OSIP_TRANSPORT_ERROR_CALLBACK_COUNT; ++type)
        osip_set_transport_error_callback(m_osip, type, &SipStackCallbacks::onTransportError);
    osip_set_cb_send_message(m_osip, &SipStackCallbacks::onSend);
}

SipStack::~SipStack()
{
    const QVector<SipTransaction*> all = m_table.all();
    m_table = SipTransactionTable();
    m_timers = SipTimerQueue();
    m_killed.clear();
    m_queued.clear();
    m_moved.clear();
    for (SipTransaction* t : all) {
        osip_transaction_t* tr = t->m_tr;
        t->m_tr = nullptr;
        osip_transaction_set_reserved1(tr, nullptr);
        osip_transaction_free2(tr);
        delete t;
    }
    const auto dialogs = m_dialogs;
    m_dialogs.clear();
    for (const QVector<SipDialog*>& sameCallId : dialogs)
        for (SipDialog* d : sameCallId)
            d->stackGone();
    if (m_osip) {
        osip_set_application_context(m_osip, nullptr);
        osip_release(m_osip);
    }
    liveStacks().removeAll(this);
}

void SipStack::setLibraryLogLevel(int level)
{
    g_traceLevel = qBound(-1, level, 7);
    installTrace();
}

void SipStack::ensureTraceRouting()
{
    if (!g_traceInstalled)
        installTrace();
}

void SipStack::log(int level, const QString& text)
{
    emit logMessage(level, text);
}

bool SipStack::checkMessage(const osip_message_t* msg)
{
    if (!msg || !msg->call_id || !msg->call_id->number || !msg->from || !msg->to || !msg->cseq
        || !msg->cseq->method || !msg->cseq->number || !osip_list_get(&msg->vias, 0))
        return false;
    if (msg->status_code == 0)
        return msg->sip_method && msg->req_uri;
    return msg->status_code >= 100 && msg->status_code <= 699;
}

bool SipStack::bodyComplete(const osip_message_t* msg, const QByteArray& data)
{
    if (!msg->content_length || !msg->content_length->value)
        return true;
    bool ok = false;
    const int declared = QByteArray(msg->content_length->value).trimmed().toInt(&ok);
    if (!ok || declared < 0)
        return false;
    if (declared == 0)
        return true;
    const auto find = [&data](const char* what, int within) {
        const void* at = memmem(data.constData(), size_t(within), what, std::strlen(what));
        return at ? int(static_cast<const char*>(at) - data.constData()) : -1;
    };
    // The head ends at the first blank line, written CRLF CRLF or LF LF; an
    // LF LF before the first CRLF CRLF lies within its first head + 1 bytes.
    int head = find("\r\n\r\n", data.size());
    int sep = 4;
    const int lf = find("\n\n", head < 0 ? data.size() : head + 1);
    if (head < 0 || lf >= 0) {
        head = lf;
        sep = 2;
    }
    const int present = head < 0 ? 0 : data.size() - head - sep;
    return declared <= present;
}

void SipStack::fixVia(osip_message_t* msg, const SipPacketInfo& info)
{
    // An IPv4 peer seen through a dual-stack socket is written as IPv4.
    QHostAddress source = info.source;
    bool isV4 = false;
    const quint32 v4 = source.toIPv4Address(&isV4);
    if (isV4)
        source = QHostAddress(v4);
    const QByteArray ip = source.toString().toLatin1();
    osip_message_fix_last_via_header(msg, ip.constData(), info.sourcePort);
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    if (!via)
        return;
    osip_generic_param_t* received = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("received"), &received) == 0 && received) {
        osip_free(received->gvalue);
        received->gvalue = osip_strdup(ip.constData());
    } else {
        osip_via_set_received(via, osip_strdup(ip.constData()));
    }
    osip_message_force_update(msg);
}

void SipStack::onDatagram(const SipPacketInfo& info, const QByteArray& data)
{
    if (!m_osip || data.isEmpty() || data.size() > kMaxDatagram)
        return;
    osip_event_t* evt = osip_parse(data.constData(), size_t(data.size()));
    if (!evt || !evt->sip) {
        if (evt)
            osip_event_free(evt);
        log(1, QStringLiteral("SIP parse error [addr=%1:%2, sz=%3] - dropped")
                   .arg(info.source.toString()).arg(info.sourcePort).arg(data.size()));
        return;
    }
    if (!checkMessage(evt->sip)) {
        log(4, QStringLiteral("SIP message without Call-ID, From, To, Via or CSeq [addr=%1:%2] - dropped")
                   .arg(info.source.toString()).arg(info.sourcePort));
        osip_event_free(evt);
        return;
    }
    if (!bodyComplete(evt->sip, data)) {
        log(4, QStringLiteral("SIP message shorter than its Content-Length [addr=%1:%2] - dropped")
                   .arg(info.source.toString()).arg(info.sourcePort));
        osip_event_free(evt);
        return;
    }
    const bool request = MSG_IS_REQUEST(evt->sip);
    if (request) {
        fixVia(evt->sip, info);
        // Refused before any transaction or dialog sees it, statelessly: a
        // retransmission gets the same answer (its To tag is the branch).
        if (const int code = SipRequestCheck::refusal(evt->sip, data)) {
            log(4, QStringLiteral("SIP request %1 from %2:%3 malformed (version, CSeq method or Request-URI) - %4")
                       .arg(QString::fromLatin1(evt->sip->sip_method))
                       .arg(info.source.toString())
                       .arg(info.sourcePort)
                       .arg(MSG_IS_ACK(evt->sip) ? QStringLiteral("dropped") : QString::number(code)));
            if (!MSG_IS_ACK(evt->sip))
                respondStateless(evt->sip, info, code);
            osip_event_free(evt);
            return;
        }
    }

    if (SipTransaction* t = m_table.match(evt->sip)) {
        queueEvent(t, evt);
        runTransactions();
        return;
    }
    if (!request) {
        SipIncomingMessage in{evt->sip, info};
        SipDialog* dialog = nullptr;
        for (SipDialog* d : m_dialogs.value(SipMessage::callId(evt->sip)))
            dialog = (!dialog && d->matchesResponse(evt->sip)) ? d : dialog;
        bool handled = dialog && dialog->deliverResponse(in);
        handled = handled || (m_handler && m_handler->onUnmatchedResponse(*this, in));
        if (!handled)
            log(4, QStringLiteral("SIP response %1 matches no transaction - dropped").arg(evt->sip->status_code));
        osip_event_free(evt);
        return;
    }
    if (MSG_IS_CANCEL(evt->sip)) {
        handleCancel(evt, info);
        return;
    }
    dispatchRequest(evt, info);
}

void SipStack::dispatchRequest(osip_event_t* evt, const SipPacketInfo& info)
{
    osip_message_t* msg = evt->sip;
    SipIncomingMessage in{msg, info};
    const bool isAck = MSG_IS_ACK(msg);
    if (!SipMessage::toTag(msg).isEmpty() && !MSG_IS_REGISTER(msg)) {
        if (SipDialog* d = findDialog(msg)) {
            if (!d->deliver(in) && !isAck)
                respondStateless(msg, info, 500, "Unhandled by dialog usages");
        } else if (!isAck && !takenBeforeDialog(in)) {
            respondStateless(msg, info, 481);
        }
        osip_event_free(evt);
        return;
    }
    if (isAck) {
        osip_event_free(evt);
        return;
    }
    // While the handler has it, a server transaction made for this very
    // request takes the parsed message itself instead of a copy.
    osip_event_t* const outer = m_dispatching;
    m_dispatching = evt;
    const bool handled = m_handler && m_handler->onIncomingRequest(*this, in);
    m_dispatching = outer;
    if (!handled)
        log(4, QStringLiteral("SIP request %1 from %2:%3 not handled - dropped")
                   .arg(QString::fromLatin1(msg->sip_method)).arg(info.source.toString()).arg(info.sourcePort));
    osip_event_free(evt);
}

void SipStack::handleCancel(osip_event_t* evt, const SipPacketInfo& info)
{
    SipTransaction* invite = findInviteServerTransaction(SipMessage::topViaBranch(evt->sip));
    osip_transaction_t* tr = atLimit() ? nullptr : osip_create_transaction(m_osip, evt);
    SipTransaction* cancel = nullptr;
    if (tr) {
        cancel = wrap(tr, info);
        queueEvent(cancel, evt);
        runTransactions();
    }
    // The 200 (or 481) leaves before the 487; without a transaction of its
    // own the CANCEL is answered statelessly.
    const int code = invite ? 200 : 481;
    if (cancel)
        cancel->respond(code);
    else
        respondStateless(evt->sip, info, code);
    if (!tr)
        osip_event_free(evt);
    if (!invite)
        return;
    QPointer<SipTransaction> inv(invite);
    emit invite->cancelReceived(cancel);
    if (inv && !inv->hasFinalResponse() && inv->state() != SipTransaction::Terminated)
        inv->respond(487);
}

SipTransaction* SipStack::wrap(osip_transaction_t* tr, const SipPacketInfo& info)
{
    SipTransaction::Kind kind = SipTransaction::NonInviteServer;
    switch (tr->ctx_type) {
    case ICT: kind = SipTransaction::InviteClient; break;
    case IST: kind = SipTransaction::InviteServer; break;
    case NICT: kind = SipTransaction::NonInviteClient; break;
    default: kind = SipTransaction::NonInviteServer; break;
    }
    osip_transaction_set_out_socket(tr, int(info.sock));
    osip_transaction_set_in_socket(tr, int(info.sock));
    // oSIP appends every new transaction to a list it walks from the head;
    // the table finds and runs transactions instead, so the lists stay empty
    // (this one was just put there alone) and are filled only for the timer walk.
    osip_remove_transaction(m_osip, tr);
    auto* t = new SipTransaction(this, kind, tr, info);
    m_table.add(t);
    return t;
}

bool SipStack::atLimit()
{
    if (m_table.size() - m_killed.size() < m_maxTransactions)
        return false;
    // A transaction that has done its work only waits out Timer I, J, D or K
    // to absorb retransmissions (5 s after each INVITE's ACK, 32 s after each
    // non-INVITE answer): under load these fill the table although nothing is
    // in progress. The oldest of them ends now, as if its timer had fired,
    // instead of the new request being refused. Ended transactions are freed
    // by the next processEvents() only: while as many wait for it as the
    // limit, nothing more ends, so the table never holds more than twice the
    // limit.
    SipTransaction* t = m_killed.size() < m_maxTransactions ? m_table.oldestAbsorbing() : nullptr;
    if (t) {
        t->m_pendingCause = SipTransaction::TimerFired;
        transactionKilled(t);
        return false;
    }
    log(2, QStringLiteral("SIP transaction limit %1 reached - no new transaction").arg(m_maxTransactions));
    return true;
}

SipTransaction* SipStack::createServerTransaction(const osip_message_t* request, const SipPacketInfo& info)
{
    if (!m_osip || !SipMessage::isRequest(request) || MSG_IS_ACK(request) || !checkMessage(request))
        return nullptr;
    const QByteArray branch = SipMessage::topViaBranch(request);
    if (!branch.isEmpty()) {
        const QByteArray method = SipMessage::cseqMethod(request);
        for (osip_fsm_type_t type : {IST, NIST}) {
            for (SipTransaction* t : m_table.withBranch(type, branch)) {
                if (!t->m_killed && t->branch() == branch && t->method() == method)
                    return nullptr;
            }
        }
    }
    if (atLimit())
        return nullptr;
    // The request being handed to the handler is taken over: the handler's
    // pointer stays valid, the transaction keeps it until it is freed
    // (never while a request is being handled).
    SipMessagePtr copy;
    const bool adopt = m_dispatching && m_dispatching->sip == request;
    if (adopt)
        copy.reset(m_dispatching->sip);
    else
        copy = SipMessage::clone(request);
    if (!copy)
        return nullptr;
    osip_transaction_t* tr = nullptr;
    const osip_fsm_type_t type = MSG_IS_INVITE(request) ? IST : NIST;
    if (osip_transaction_init(&tr, type, m_osip, copy.get()) != 0 || !tr) {
        if (adopt)
            copy.release();
        return nullptr;
    }
    auto* evt = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
    if (!evt) {
        osip_transaction_free(tr);
        if (adopt)
            copy.release();
        return nullptr;
    }
    if (adopt)
        m_dispatching->sip = nullptr;
    std::memset(evt, 0, sizeof(osip_event_t));
    evt->type = type == IST ? RCV_REQINVITE : RCV_REQUEST;
    evt->sip = copy.release();
    evt->transactionid = tr->transactionid;
    SipTransaction* t = wrap(tr, info);
    queueEvent(t, evt);
    runTransactions();
    return t;
}

SipTransaction* SipStack::createClientTransaction(SipMessagePtr request, const SipDestination& to)
{
    if (!m_osip || !SipMessage::isRequest(request.get()) || MSG_IS_ACK(request.get()) || !to.isValid()
        || atLimit())
        return nullptr;
    osip_transaction_t* tr = nullptr;
    const osip_fsm_type_t type = MSG_IS_INVITE(request.get()) ? ICT : NICT;
    if (osip_transaction_init(&tr, type, m_osip, request.get()) != 0 || !tr)
        return nullptr;
    const QByteArray host = to.host.toString().toLatin1();
    if (type == ICT)
        osip_ict_set_destination(tr->ict_context, osip_strdup(host.constData()), to.port);
    else
        osip_nict_set_destination(tr->nict_context, osip_strdup(host.constData()), to.port);
    SipPacketInfo info;
    info.sock = to.sock;
    info.source = to.host;
    info.sourcePort = to.port;
    info.destination = to.source;
    osip_event_t* evt = osip_new_outgoing_sipmessage(request.get());
    if (!evt) {
        osip_transaction_free(tr);
        return nullptr;
    }
    request.release();
    evt->transactionid = tr->transactionid;
    SipTransaction* t = wrap(tr, info);
    queueEvent(t, evt);
    runTransactions();
    return t;
}

SipTransaction* SipStack::findServerTransaction(const osip_message_t* request) const
{
    const QByteArray branch = SipMessage::topViaBranch(request);
    if (branch.isEmpty() || !SipMessage::isRequest(request))
        return nullptr;
    const QByteArray method = SipMessage::cseqMethod(request);
    for (osip_fsm_type_t type : {IST, NIST}) {
        for (SipTransaction* t : m_table.withBranch(type, branch)) {
            if (!t->m_killed && t->method() == method)
                return t;
        }
    }
    return nullptr;
}

SipTransaction* SipStack::findInviteServerTransaction(const QByteArray& branch) const
{
    if (branch.isEmpty())
        return nullptr;
    for (SipTransaction* t : m_table.withBranch(IST, branch)) {
        if (!t->m_killed && t->branch() == branch)
            return t;
    }
    return nullptr;
}

void SipStack::abandonTransaction(SipTransaction* t)
{
    if (!t || t->m_stack != this || t->m_killed)
        return;
    t->m_pendingCause = SipTransaction::TimerFired;
    transactionKilled(t);
}

void SipStack::transactionKilled(SipTransaction* t)
{
    // Called once per transaction (the callers check m_killed first). It is
    // reported terminated with the next signals and freed by processEvents().
    t->m_killed = true;
    m_killed.append(t);
    m_table.setAbsorbing(t, false);
    m_timers.remove(t);
    t->m_dirty = true;
    markMoved(t);
}

void SipStack::track(SipTransaction* t)
{
    // A transaction moves only while oSIP runs its events: then it may
    // start or stop timers and come to only absorbing retransmissions.
    if (t->m_killed || !t->m_tr)
        return;
    m_table.setAbsorbing(t, t->waitsOnlyToAbsorb());
    m_timers.schedule(t, SipTimerQueue::dueOf(t->m_tr));
}

int SipStack::queueEvent(SipTransaction* t, osip_event_t* evt)
{
    const int rc = osip_transaction_add_event(t->m_tr, evt);
    if (rc == 0 && !t->m_queued) {
        t->m_queued = true;
        m_queued.append(t);
    }
    return rc;
}

void SipStack::markMoved(SipTransaction* t)
{
    if (!t->m_moved) {
        t->m_moved = true;
        m_moved.append(t);
    }
}

void SipStack::executeQueued()
{
    // Only the transactions that got events run: kinds in the order
    // ICT, IST, NICT, NIST, and the oldest first within a kind.
    for (int round = 0; round < 16 && !m_queued.isEmpty(); ++round) {
        QVector<SipTransaction*> queued;
        queued.swap(m_queued);
        std::sort(queued.begin(), queued.end(), [](const SipTransaction* a, const SipTransaction* b) {
            const int ka = int(a->m_tr->ctx_type);
            const int kb = int(b->m_tr->ctx_type);
            return ka != kb ? ka < kb : a->m_sequence < b->m_sequence;
        });
        for (SipTransaction* t : qAsConst(queued)) {
            t->m_queued = false;
            while (auto* evt = static_cast<osip_event_t*>(osip_fifo_tryget(t->m_tr->transactionff)))
                osip_transaction_execute(t->m_tr, evt);
            track(t);
        }
    }
}

void SipStack::runTransactions()
{
    if (!m_osip || m_running > 0)
        return;
    ++m_running;
    executeQueued();
    // Report what moved, outside oSIP, oldest first; slots may queue more events.
    for (int round = 0; round < 16 && !m_moved.isEmpty(); ++round) {
        QVector<SipTransaction*> moved;
        moved.swap(m_moved);
        std::sort(moved.begin(), moved.end(),
                  [](const SipTransaction* a, const SipTransaction* b) { return a->m_sequence < b->m_sequence; });
        QList<QPointer<SipTransaction>> guarded;
        for (SipTransaction* t : qAsConst(moved)) {
            t->m_moved = false;
            guarded.append(t);
        }
        for (const QPointer<SipTransaction>& t : qAsConst(guarded))
            if (t)
                t->flush();
        executeQueued();
    }
    --m_running;
}

void SipStack::freeKilled()
{
    // A request being handled may belong to an ended transaction.
    if (m_killed.isEmpty() || m_dispatching)
        return;
    const QList<SipTransaction*> killed = m_killed;
    m_killed.clear();
    for (SipTransaction* t : killed) {
        m_table.remove(t);
        m_timers.remove(t);
        m_queued.removeOne(t);
        m_moved.removeOne(t);
        osip_transaction_t* tr = t->m_tr;
        t->m_tr = nullptr;
        if (tr) {
            osip_transaction_set_reserved1(tr, nullptr);
            osip_transaction_free2(tr);   // not in oSIP's lists
        }
        delete t;
    }
}

void SipStack::fillOsipLists(const QVector<SipTransaction*>& all)
{
    clearOsipLists();
    m_listNodes.resize(size_t(all.size()));
    __node_t* tail[4] = {nullptr, nullptr, nullptr, nullptr};
    osip_list_t* lists[4] = {&m_osip->osip_ict_transactions, &m_osip->osip_ist_transactions,
                             &m_osip->osip_nict_transactions, &m_osip->osip_nist_transactions};
    size_t next = 0;
    for (SipTransaction* t : all) {
        osip_transaction_t* tr = t->m_tr;
        int kind = 3;
        switch (tr->ctx_type) {
        case ICT: kind = 0; break;
        case IST: kind = 1; break;
        case NICT: kind = 2; break;
        default: break;
        }
        __node_t* node = &m_listNodes[next++];
        node->next = nullptr;
        node->element = tr;
        if (tail[kind])
            tail[kind]->next = node;
        else
            lists[kind]->node = node;
        tail[kind] = node;
        ++lists[kind]->nb_elt;
    }
}

void SipStack::clearOsipLists()
{
    // The nodes are ours (m_listNodes): the lists are only let go of.
    for (osip_list_t* list : {&m_osip->osip_ict_transactions, &m_osip->osip_ist_transactions,
                              &m_osip->osip_nict_transactions, &m_osip->osip_nist_transactions}) {
        list->nb_elt = 0;
        list->node = nullptr;
    }
}

void SipStack::processEvents()
{
    if (!m_osip || m_running > 0)
        return;
    // oSIP's timer walk runs here only, never per datagram, and only over
    // the transactions whose timer is due. The ones it gave an event run
    // next; the others are put back at their (later) due time.
    const QVector<SipTransaction*> due = m_timers.takeDue(SipTimerQueue::now());
    if (!due.isEmpty()) {
        fillOsipLists(due);
        osip_timers_ict_execute(m_osip);
        osip_timers_ist_execute(m_osip);
        osip_timers_nict_execute(m_osip);
        osip_timers_nist_execute(m_osip);
        clearOsipLists();
        // The walk only queues events: the same transactions are still there.
        for (SipTransaction* t : due) {
            if (osip_fifo_size(t->m_tr->transactionff) > 0) {
                if (!t->m_queued) {
                    t->m_queued = true;
                    m_queued.append(t);
                }
            } else {
                track(t);
            }
        }
    }
    runTransactions();
    g_retransmitting = this;
    osip_retransmissions_execute(m_osip);
    g_retransmitting = nullptr;
    freeKilled();
}

int SipStack::nextTimeoutMs()
{
    if (!m_osip)
        return -1;
    if (!m_queued.isEmpty())
        return 0;
    const qint64 due = m_timers.nextDue();
    if (due == SipTimerQueue::kNone)
        return -1;
    const qint64 left = due - SipTimerQueue::now();
    if (left <= 0)
        return 0;
    return left >= 3600LL * 1000000 ? -1 : int(left / 1000);
}

bool SipStack::write(osip_message_t* msg, const SipDestination& to)
{
    if (!msg || !to.isValid())
        return false;
    if (m_decorator)
        m_decorator(msg);
    const QByteArray bytes = SipMessage::toBytes(msg);
    if (bytes.isEmpty() || !m_send)
        return false;
    if (!m_send(to.sock, bytes, to.host, to.port, to.source)) {
        log(3, QStringLiteral("SIP send to %1:%2 failed").arg(to.host.toString()).arg(to.port));
        return false;
    }
    return true;
}

int SipStack::sendFromTransaction(osip_transaction_t* tr, osip_message_t* msg, const char* host, int port, int sock)
{
    SipDestination to;
    to.sock = sock;
    QByteArray h(host ? host : "");
    if (h.startsWith('[') && h.endsWith(']'))
        h = h.mid(1, h.size() - 2);
    // Answers mostly go to the peer of the one before: its text is read once.
    if (h != m_lastSendHostText || m_lastSendHostText.isNull()) {
        m_lastSendHostText = h;
        if (!m_lastSendHost.setAddress(QString::fromLatin1(h)))
            m_lastSendHost.clear();
    }
    to.host = m_lastSendHost;
    if (to.host.isNull() || port <= 0 || port > 65535) {
        log(3, QStringLiteral("SIP send: bad destination %1:%2").arg(QString::fromLatin1(h)).arg(port));
        return -1;
    }
    to.port = quint16(port);
    // What a transaction sends leaves from the address its request came to
    // (server) or that it was started from (client).
    const SipTransaction* t = wrapperOf(tr);
    to.source = t ? t->packetInfo().destination : dialogSource(msg);
    return write(msg, to) ? 0 : -1;
}

QHostAddress SipStack::dialogSource(const osip_message_t* msg) const
{
    if (!msg)
        return QHostAddress();
    const QByteArray localTag = SipMessage::isRequest(msg) ? SipMessage::fromTag(msg) : SipMessage::toTag(msg);
    for (const SipDialog* d : m_dialogs.value(SipMessage::callId(msg))) {
        if (d->localTag() == localTag)
            return d->packetInfo().destination;
    }
    return QHostAddress();
}

bool SipStack::sendResponseStateless(osip_message_t* response, const SipPacketInfo& info)
{
    return write(response, SipResponse::destination(response, info));
}

bool SipStack::respondStateless(const osip_message_t* request, const SipPacketInfo& info, int code)
{
    SipMessagePtr r = SipResponse::create(request, code);
    return r && sendResponseStateless(r.get(), info);
}

bool SipStack::respondStateless(const osip_message_t* request, const SipPacketInfo& info, int code,
                                const QByteArray& reason)
{
    SipMessagePtr r = SipResponse::createWithReason(request, code, reason);
    return r && sendResponseStateless(r.get(), info);
}

bool SipStack::sendMessage(osip_message_t* msg, const SipDestination& to)
{
    return write(msg, to);
}

// Dialogs are kept by Call-ID (fixed from the dialog's start), so an
// in-dialog request compares only the dialogs of its call.
void SipStack::addDialog(SipDialog* dialog)
{
    if (!dialog)
        return;
    QVector<SipDialog*>& sameCallId = m_dialogs[dialog->callId()];
    if (!sameCallId.contains(dialog))
        sameCallId.append(dialog);
}

void SipStack::removeDialog(SipDialog* dialog)
{
    if (!dialog)
        return;
    const auto it = m_dialogs.find(dialog->callId());
    if (it == m_dialogs.end())
        return;
    it->removeAll(dialog);
    if (it->isEmpty())
        m_dialogs.erase(it);
}

SipDialog* SipStack::findDialog(const osip_message_t* request) const
{
    for (SipDialog* d : m_dialogs.value(SipMessage::callId(request))) {
        if (d->matches(request))
            return d;
    }
    return nullptr;
}

void SipStack::addPendingDialog(const QByteArray& callId, SipPendingDialog* pending)
{
    if (!pending || callId.isEmpty())
        return;
    removePendingDialog(pending);
    m_pending.append(qMakePair(callId, pending));
}

void SipStack::removePendingDialog(SipPendingDialog* pending)
{
    for (int i = m_pending.size() - 1; i >= 0; --i) {
        if (m_pending.at(i).second == pending)
            m_pending.removeAt(i);
    }
}

// The taker may remove itself (or be deleted), so the walk stops at the
// first that takes the request.
bool SipStack::takenBeforeDialog(const SipIncomingMessage& request)
{
    const QByteArray callId = SipMessage::callId(request.message);
    const auto pending = m_pending;
    for (const auto& p : pending) {
        if (p.first == callId && m_pending.contains(p) && p.second->onRequestBeforeDialog(*this, request))
            return true;
    }
    return false;
}
