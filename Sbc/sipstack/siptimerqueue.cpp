/*
 * Works out when each oSIP transaction's next timer is due and keeps the transactions in a set
 * ordered by that time, so the timer pump takes only the due ones. dueOf reads the timer start
 * fields oSIP keeps for the transaction's present state. schedule moves a transaction's entry
 * whenever its due time changes and keeps the transaction's own m_timerDue equal to the entry's
 * key. takeDue removes every due entry and hands them out in creation order, and nextDue gives the
 * earliest time for arming a wake-up.
 */
#include "siptimerqueue.h"

#include "siptransaction.h"

#include <algorithm>

namespace {

qint64 toUs(const struct timeval& tv)
{
    // Seconds are scaled to microseconds in 64 bits, e.g. 2 s and 500 us give 2000500.
    return qint64(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A timer that is set (oSIP marks a stopped one with tv_sec -1).
void earliest(qint64& due, const struct timeval& tv)
{
    if (tv.tv_sec == -1)
        return;
    const qint64 us = toUs(tv);
    // kNone is -1 and must be tested first, or no real time would pass the us < due test.
    if (due == SipTimerQueue::kNone || us < due)
        due = us;
}

} // namespace

qint64 SipTimerQueue::now()
{
    struct timeval tv;
    osip_gettimeofday(&tv, nullptr);
    return toUs(tv);
}

qint64 SipTimerQueue::dueOf(const osip_transaction_t* tr)
{
    // The same timers per state as oSIP's own timer checks.
    qint64 due = kNone;
    if (!tr)
        return due;
    switch (tr->ctx_type) {
    case ICT:
        if (!tr->ict_context)
            break;
        if (tr->state == ICT_CALLING) {
            earliest(due, tr->ict_context->timer_a_start);
            earliest(due, tr->ict_context->timer_b_start);
        } else if (tr->state == ICT_COMPLETED) {
            earliest(due, tr->ict_context->timer_d_start);
        }
        break;
    case IST:
        if (!tr->ist_context)
            break;
        if (tr->state == IST_COMPLETED) {
            earliest(due, tr->ist_context->timer_g_start);
            earliest(due, tr->ist_context->timer_h_start);
        } else if (tr->state == IST_CONFIRMED) {
            earliest(due, tr->ist_context->timer_i_start);
        }
        break;
    case NICT:
        if (!tr->nict_context)
            break;
        if (tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING) {
            earliest(due, tr->nict_context->timer_e_start);
            earliest(due, tr->nict_context->timer_f_start);
        } else if (tr->state == NICT_COMPLETED) {
            earliest(due, tr->nict_context->timer_k_start);
        }
        break;
    case NIST:
        if (tr->nist_context && tr->state == NIST_COMPLETED)
            earliest(due, tr->nist_context->timer_j_start);
        break;
    default:
        break;
    }
    return due;
}

void SipTimerQueue::schedule(SipTransaction* t, qint64 due)
{
    // An unchanged due time keeps its entry, so a repeated schedule costs nothing.
    if (t->m_timerDue == due)
        return;
    // The entry is found by its key of old due time and sequence, so m_timerDue must always match
    // the entry in the set, or the old entry would stay behind.
    if (t->m_timerDue != kNone)
        m_queue.erase(Entry{t->m_timerDue, t->m_sequence, t});
    t->m_timerDue = due;
    if (due != kNone)
        m_queue.insert(Entry{due, t->m_sequence, t});
}

QVector<SipTransaction*> SipTimerQueue::takeDue(qint64 time)
{
    QVector<SipTransaction*> due;
    while (!m_queue.empty() && m_queue.begin()->due <= time) {
        SipTransaction* t = m_queue.begin()->t;
        m_queue.erase(m_queue.begin());
        // Marked unscheduled so that a later schedule() does not try to erase an entry that is
        // already gone.
        t->m_timerDue = kNone;
        due.append(t);
    }
    // The set orders by due time; sorting again by sequence gives creation order, e.g. sequence 9
    // due at 100 and sequence 4 due at 200, both taken at 250, come out as 4 then 9.
    std::sort(due.begin(), due.end(),
              [](const SipTransaction* a, const SipTransaction* b) { return a->m_sequence < b->m_sequence; });
    return due;
}

qint64 SipTimerQueue::nextDue() const
{
    return m_queue.empty() ? kNone : m_queue.begin()->due;
}
