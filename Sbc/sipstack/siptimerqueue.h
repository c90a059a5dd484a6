#pragma once
#include "osipdefs.h"

#include <QVector>

#include <set>

class SipTransaction;

// The transactions of one stack ordered by when their next oSIP timer is
// due, so that the timer pump looks only at those whose time has come
// instead of at every transaction. Times are oSIP's clock
// (osip_gettimeofday) in microseconds.
class SipTimerQueue {
public:
    static constexpr qint64 kNone = -1;

    // When the next timer of the transaction is due, from its state and
    // the timers oSIP checks in that state; kNone when none runs.
    static qint64 dueOf(const osip_transaction_t* tr);
    static qint64 now();

    // Puts the transaction at its due time (or takes it out with kNone).
    void schedule(SipTransaction* t, qint64 due);
    void remove(SipTransaction* t) { schedule(t, kNone); }
    // Takes out every transaction due at or before the time, oldest first.
    QVector<SipTransaction*> takeDue(qint64 time);
    // The earliest due time, or kNone.
    qint64 nextDue() const;
    int size() const { return int(m_queue.size()); }

private:
    struct Entry {
        qint64 due;
        quint64 sequence;
        SipTransaction* t;
        bool operator<(const Entry& o) const { return due != o.due ? due < o.due : sequence < o.sequence; }
    };
    std::set<Entry> m_queue;
};
