#pragma once
#include "osipdefs.h"
#include "sippacketinfo.h"

#include <QObject>

class SipStack;

// One SIP transaction (oSIP's IST, NIST, ICT or NICT). The stack creates
// and deletes them: a transaction lives until it has terminated and the
// next processEvents() of the stack frees it. Hold it through a QPointer.
class SipTransaction : public QObject {
    Q_OBJECT
public:
    enum Kind { InviteServer, NonInviteServer, InviteClient, NonInviteClient };
    Q_ENUM(Kind)
    enum State { Null, Calling, Trying, Proceeding, Completed, Confirmed, Terminated };
    Q_ENUM(State)
    // What moved the transaction.
    enum Cause { ReceivedMessage, SentMessage, TimerFired, TransportError, Cancelled };
    Q_ENUM(Cause)

    Kind kind() const { return m_kind; }
    bool isServer() const { return m_kind == InviteServer || m_kind == NonInviteServer; }
    State state() const { return m_state; }
    SipStack* stack() const { return m_stack; }
    // Packet info of the request (server) or the destination (client).
    const SipPacketInfo& packetInfo() const { return m_info; }

    const osip_message_t* request() const;
    const osip_message_t* lastResponse() const;
    int lastStatusCode() const;
    QByteArray method() const;
    QByteArray branch() const;

    // Server side: sends a response through the transaction (which keeps
    // it and repeats it as the transaction requires). False when this is
    // no server transaction, the response is null or the transaction is over.
    bool respond(SipMessagePtr response);
    // Builds the response with the default reason (or the given one) and
    // the transaction's local tag, then sends it.
    bool respond(int code);
    bool respond(int code, const QByteArray& reason);
    // Builds a response to the transaction's request without sending it.
    SipMessagePtr createResponse(int code) const;
    SipMessagePtr createResponse(int code, const QByteArray& reason) const;
    // Tag put into the To of responses above 100 (default: the top Via branch).
    void setLocalTag(const QByteArray& tag) { m_localTag = tag; }
    QByteArray localTag() const { return m_localTag; }
    bool hasFinalResponse() const { return lastStatusCode() >= 200; }

    osip_transaction_t* osipTransaction() const { return m_tr; }

signals:
    // After oSIP moved the transaction or a new response went through it,
    // with what moved it.
    void stateChanged(SipTransaction::State state, SipTransaction::Cause cause);
    // Client side: a response arrived (also a retransmission of a final one
    // is not reported again).
    void responseReceived(int code);
    // Invite server: a CANCEL matched this transaction. The CANCEL has been
    // answered 200; the stack answers 487 right after this signal unless a
    // final response went out already. The CANCEL's transaction is null
    // when none could be made (transaction limit).
    void cancelReceived(SipTransaction* cancelTransaction);

private:
    friend class SipStack;
    friend class SipTransactionTable;
    friend class SipTimerQueue;
    friend struct SipStackCallbacks;
    SipTransaction(SipStack* stack, Kind kind, osip_transaction_t* tr, const SipPacketInfo& info);
    ~SipTransaction() override;
    void sync(Cause cause);
    // Signals are held back while oSIP runs and given out afterwards.
    void flush();
    static State mapState(const osip_transaction_t* tr);
    // Final response given and (INVITE server) ACK received or (client) ACK
    // sent: the transaction waits only to absorb retransmissions.
    bool waitsOnlyToAbsorb() const;

    SipStack* m_stack;
    Kind m_kind;
    osip_transaction_t* m_tr;
    SipPacketInfo m_info;
    State m_state = Null;
    int m_reportedCode = 0;
    QByteArray m_localTag;
    bool m_killed = false;
    bool m_dirty = false;
    Cause m_pendingCause = SentMessage;
    QList<int> m_pendingResponses;
    // Kept by the stack: creation order, index key, whether it is among
    // the transactions that only absorb, when its next timer is due
    // (SipTimerQueue::kNone: none), and whether the transaction waits to
    // run its events or to give out its signals.
    quint64 m_sequence = 0;
    QByteArray m_tableKey;
    bool m_absorbing = false;
    qint64 m_timerDue = -1;
    bool m_queued = false;
    bool m_moved = false;
};
