#pragma once
#include "osipdefs.h"

#include <QByteArray>
#include <QHash>
#include <QVector>

#include <map>

class SipTransaction;

// The live transactions of one stack: in creation order, and indexed by the
// branch of their top Via so that an incoming message finds its transaction
// without looking at the others. A message matches exactly the transaction
// oSIP's own search would give (RFC 3261 17.1.3 for responses, 17.2.3 with
// the RFC 2543 fallback for requests): every match has the same branch text,
// so only the transactions of one bucket are compared.
class SipTransactionTable {
public:
    void add(SipTransaction* t);
    void remove(SipTransaction* t);
    int size() const { return int(m_bySequence.size()); }
    bool isEmpty() const { return m_bySequence.empty(); }
    // Every transaction, oldest first.
    QVector<SipTransaction*> all() const;
    // The transactions that only wait to absorb retransmissions, kept as
    // they move there (and leave when they end or are removed).
    void setAbsorbing(SipTransaction* t, bool absorbing);
    // The oldest of them that has no event waiting to run, or null.
    SipTransaction* oldestAbsorbing() const;
    int absorbingCount() const { return int(m_absorbing.size()); }

    // The transaction a received request or response belongs to, or null.
    // Killed transactions that are not freed yet still take their messages.
    SipTransaction* match(osip_message_t* msg) const;
    // The transactions of one kind (oSIP list) with that top Via branch, oldest first.
    QVector<SipTransaction*> withBranch(osip_fsm_type_t type, const QByteArray& branch) const;

    static QByteArray branchOf(osip_via_t* via);
    static bool requestMatches(osip_transaction_t* tr, osip_message_t* request);
    static bool responseMatches(osip_transaction_t* tr, osip_message_t* response);

private:
    static QByteArray key(osip_fsm_type_t type, const QByteArray& branch);

    quint64 m_nextSequence = 1;
    std::map<quint64, SipTransaction*> m_bySequence;
    std::map<quint64, SipTransaction*> m_absorbing;
    QHash<QByteArray, QVector<SipTransaction*>> m_byBranch;
};
