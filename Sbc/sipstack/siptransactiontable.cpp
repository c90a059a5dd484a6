#include "siptransactiontable.h"

#include "siptransaction.h"

#include <cstring>

namespace {

osip_generic_param_t* branchParam(osip_via_t* via)
{
    osip_generic_param_t* b = nullptr;
    if (via)
        osip_via_param_get_byname(via, const_cast<char*>("branch"), &b);
    return b;
}

bool sameText(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

// Sent-by ports compare equal when both are absent, equal, or one is absent
// and the other is 5060.
bool samePort(const char* a, const char* b)
{
    if (a && b)
        return std::strcmp(a, b) == 0;
    if (a)
        return std::strcmp(a, "5060") == 0;
    if (b)
        return std::strcmp(b, "5060") == 0;
    return true;
}

} // namespace

QByteArray SipTransactionTable::branchOf(osip_via_t* via)
{
    osip_generic_param_t* b = branchParam(via);
    return b && b->gvalue ? QByteArray(b->gvalue) : QByteArray();
}

QByteArray SipTransactionTable::key(osip_fsm_type_t type, const QByteArray& branch)
{
    QByteArray k;
    k.reserve(branch.size() + 1);
    k.append(char('0' + int(type)));
    k.append(branch);
    return k;
}

void SipTransactionTable::add(SipTransaction* t)
{
    osip_transaction_t* tr = t->osipTransaction();
    t->m_sequence = m_nextSequence++;
    t->m_tableKey = key(tr->ctx_type, branchOf(tr->topvia));
    m_bySequence.emplace(t->m_sequence, t);
    m_byBranch[t->m_tableKey].append(t);
}

void SipTransactionTable::remove(SipTransaction* t)
{
    if (m_bySequence.erase(t->m_sequence) == 0)
        return;
    setAbsorbing(t, false);
    auto it = m_byBranch.find(t->m_tableKey);
    if (it == m_byBranch.end())
        return;
    it->removeOne(t);
    if (it->isEmpty())
        m_byBranch.erase(it);
}

QVector<SipTransaction*> SipTransactionTable::all() const
{
    QVector<SipTransaction*> out;
    out.reserve(int(m_bySequence.size()));
    for (const auto& entry : m_bySequence)
        out.append(entry.second);
    return out;
}

void SipTransactionTable::setAbsorbing(SipTransaction* t, bool absorbing)
{
    if (t->m_absorbing == absorbing)
        return;
    t->m_absorbing = absorbing;
    if (absorbing)
        m_absorbing.emplace(t->m_sequence, t);
    else
        m_absorbing.erase(t->m_sequence);
}

SipTransaction* SipTransactionTable::oldestAbsorbing() const
{
    // Events wait only while transactions run, for a few of them at most.
    for (const auto& entry : m_absorbing) {
        if (!entry.second->m_queued)
            return entry.second;
    }
    return nullptr;
}

QVector<SipTransaction*> SipTransactionTable::withBranch(osip_fsm_type_t type, const QByteArray& branch) const
{
    return m_byBranch.value(key(type, branch));
}

SipTransaction* SipTransactionTable::match(osip_message_t* msg) const
{
    if (!msg || !msg->cseq || !msg->cseq->method)
        return nullptr;
    osip_via_t* top = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    if (!top)
        return nullptr;
    const char* method = msg->cseq->method;
    const bool request = MSG_IS_REQUEST(msg);
    const bool invite = std::strcmp(method, "INVITE") == 0;
    osip_fsm_type_t type = NICT;
    if (request)
        type = invite || std::strcmp(method, "ACK") == 0 ? IST : NIST;
    else if (invite)
        type = ICT;
    const auto it = m_byBranch.constFind(key(type, branchOf(top)));
    if (it == m_byBranch.constEnd())
        return nullptr;
    for (SipTransaction* t : *it) {
        osip_transaction_t* tr = t->osipTransaction();
        if (tr && (request ? requestMatches(tr, msg) : responseMatches(tr, msg)))
            return t;
    }
    return nullptr;
}

bool SipTransactionTable::responseMatches(osip_transaction_t* tr, osip_message_t* response)
{
    if (!tr || (!tr->ict_context && !tr->nict_context) || !tr->cseq || !tr->cseq->method || !response
        || !response->cseq || !response->cseq->method)
        return false;
    osip_via_t* top = static_cast<osip_via_t*>(osip_list_get(&response->vias, 0));
    osip_generic_param_t* mine = branchParam(tr->topvia);
    osip_generic_param_t* theirs = branchParam(top);
    if (!top || !mine || !theirs)
        return false;
    // The branch, and the method because a CANCEL shares its INVITE's branch.
    return sameText(mine->gvalue, theirs->gvalue) && std::strcmp(response->cseq->method, tr->cseq->method) == 0;
}

bool SipTransactionTable::requestMatches(osip_transaction_t* tr, osip_message_t* request)
{
    if (!tr || (!tr->ist_context && !tr->nist_context) || !tr->cseq || !tr->cseq->method || !tr->topvia
        || !request || !request->cseq || !request->cseq->method)
        return false;
    osip_via_t* top = static_cast<osip_via_t*>(osip_list_get(&request->vias, 0));
    if (!top)
        return false;
    osip_generic_param_t* theirs = branchParam(top);
    osip_generic_param_t* mine = branchParam(tr->topvia);
    if ((mine == nullptr) != (theirs == nullptr))
        return false;
    if (mine && theirs) {
        if (!mine->gvalue || !theirs->gvalue || std::strlen(mine->gvalue) != std::strlen(theirs->gvalue))
            return false;
        if (std::strncmp(mine->gvalue, "z9hG4bK", 7) == 0 && std::strncmp(theirs->gvalue, "z9hG4bK", 7) == 0) {
            // Branch, sent-by, and the method (an ACK belongs to its INVITE).
            if (std::strcmp(mine->gvalue, theirs->gvalue) != 0 || !sameText(tr->topvia->host, top->host)
                || !samePort(tr->topvia->port, top->port))
                return false;
            const bool ackOfInvite = std::strcmp(tr->cseq->method, "INVITE") == 0
                                  && std::strcmp(request->cseq->method, "ACK") == 0;
            return ackOfInvite || std::strcmp(tr->cseq->method, request->cseq->method) == 0;
        }
    }
    // A request from an older client: Call-ID, tags, CSeq and the whole top Via.
    if (osip_call_id_match(tr->callid, request->call_id) != 0)
        return false;
    if (MSG_IS_ACK(request)) {
        // The ACK of a final answer carries the To tag that answer gave.
        osip_generic_param_t* mineTag = nullptr;
        osip_generic_param_t* theirTag = nullptr;
        if (tr->to)
            osip_to_param_get_byname(tr->to, const_cast<char*>("tag"), &mineTag);
        if (request->to)
            osip_to_param_get_byname(request->to, const_cast<char*>("tag"), &theirTag);
        if (mineTag && !theirTag)
            return false;
        if ((mineTag || !theirTag) && osip_to_tag_match(tr->to, request->to) != 0)
            return false;
    } else if (!tr->orig_request || !tr->orig_request->to
               || osip_to_tag_match(tr->orig_request->to, request->to) != 0) {
        return false;
    }
    return osip_from_tag_match(tr->from, request->from) == 0 && osip_cseq_match(tr->cseq, request->cseq) == 0
        && osip_via_match(tr->topvia, top) == 0;
}
