#pragma once
#include "osipdefs.h"
#include "sippacketinfo.h"
#include "siptimerqueue.h"
#include "siptransactiontable.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVector>
#include <QObject>

#include <functional>
#include <vector>

class SipDialog;
class SipStack;
class SipTransaction;

// A received message handed to the application. The message belongs to the
// stack and lives only for the call; clone it to keep it.
struct SipIncomingMessage {
    osip_message_t* message = nullptr;
    SipPacketInfo info;
};

// The application layer above the stack.
class SipStackHandler {
public:
    virtual ~SipStackHandler() = default;
    // A request outside any transaction and dialog (not ACK, not CANCEL).
    // Return true when handled; an unhandled request is logged and dropped.
    virtual bool onIncomingRequest(SipStack& stack, const SipIncomingMessage& request) = 0;
    // A response that no client transaction took.
    virtual bool onUnmatchedResponse(SipStack& stack, const SipIncomingMessage& response)
    {
        return false;
    }
};

// Something whose dialog is still to come (a SUBSCRIBE not yet answered):
// it may take a request with a To tag that matches no dialog, e.g. a NOTIFY
// that overtook the 200, instead of the stack answering 481.
class SipPendingDialog {
public:
    virtual ~SipPendingDialog() = default;
    // Return true when the request was taken (answered or kept for later).
    virtual bool onRequestBeforeDialog(SipStack& stack, const SipIncomingMessage& request) = 0;
};

// The SIP stack over one osip_t. It touches no socket: datagrams come in
// through onDatagram() and leave through the send function. Everything runs
// on the owner's thread. processEvents() must be called periodically (every
// 500 ms at least): it runs the due timers and frees finished transactions.
class SipStack : public QObject {
    Q_OBJECT
public:
    // `source` is the local address the datagram is to leave from: that of
    // the request or dialog it answers or belongs to; null when the socket
    // (or on a socket bound to every address, the route) decides.
    using SendFunction = std::function<bool(qintptr sock, const QByteArray& data, const QHostAddress& host,
                                            quint16 port, const QHostAddress& source)>;
    using Decorator = std::function<void(osip_message_t* msg)>;

    // Largest datagram taken (anything longer is dropped).
    static constexpr int kMaxDatagram = 65535;
    // Default limit of live transactions.
    static constexpr int kDefaultMaxTransactions = 2000;

    explicit SipStack(QObject* parent = nullptr);
    ~SipStack() override;

    // False when oSIP could not be initialised; the stack then drops everything.
    bool isValid() const { return m_osip != nullptr; }

    void setSendFunction(SendFunction send) { m_send = std::move(send); }
    // Called for every message right before it is written out.
    void setDecorator(Decorator decorator) { m_decorator = std::move(decorator); }
    // Not owned; null to detach.
    void setHandler(SipStackHandler* handler) { m_handler = handler; }

    // Routes oSIP's own trace lines (levels 0..level) into logMessage() of
    // every stack; -1 silences them. Process-wide.
    static void setLibraryLogLevel(int level);
    // Installs the trace routing once (with the current level); done by
    // every stack and every parse entry, so oSIP never writes to stdout.
    static void ensureTraceRouting();

    // One received datagram: parsed, checked, the top Via of a request marked
    // with received (and rport when asked), then handed to its transaction,
    // its INVITE (CANCEL), its dialog or the handler, at once.
    void onDatagram(const SipPacketInfo& info, const QByteArray& data);
    // Runs every due timer and queued event, then frees finished transactions.
    void processEvents();
    // Milliseconds until the next oSIP timer is due (-1 when none).
    int nextTimeoutMs();

    // No new transaction is made while this many are alive, unless one of
    // them only waits to absorb retransmissions: the oldest of those ends.
    void setMaxTransactions(int max) { m_maxTransactions = max; }
    int maxTransactions() const { return m_maxTransactions; }

    // Server transaction for a request (cloned): an IST for INVITE, else a
    // NIST. Retransmissions of the request are absorbed from then on. Null
    // for ACK, when one exists for the request already, at the limit, or on
    // failure.
    SipTransaction* createServerTransaction(const osip_message_t* request, const SipPacketInfo& info);
    // Client transaction: an ICT for INVITE, else an NICT. The request is
    // sent at once to the destination (from its source, when given; the
    // transaction's packet info keeps that as its destination).
    SipTransaction* createClientTransaction(SipMessagePtr request, const SipDestination& to);
    // Ends a live transaction at once, as if its last timer had fired: it
    // sends nothing more, is reported terminated with the next signals and
    // is freed by processEvents(). For a request whose answer nobody waits
    // for any more (a NOTIFY of a subscription given up).
    void abandonTransaction(SipTransaction* t);
    // The live INVITE server transaction with that top Via branch, or null.
    SipTransaction* findInviteServerTransaction(const QByteArray& branch) const;
    // The live server transaction of a received request (top Via branch and
    // method), or null: a layer that takes over a request made into a
    // transaction by another one answers on it.
    SipTransaction* findServerTransaction(const osip_message_t* request) const;

    // Responses to a request without a transaction, to the response
    // address of the request. The response is only borrowed.
    bool sendResponseStateless(osip_message_t* response, const SipPacketInfo& info);
    bool respondStateless(const osip_message_t* request, const SipPacketInfo& info, int code);
    bool respondStateless(const osip_message_t* request, const SipPacketInfo& info, int code,
                          const QByteArray& reason);
    // Any message without a transaction to an explicit destination (borrowed).
    bool sendMessage(osip_message_t* msg, const SipDestination& to);

    // Dialogs register themselves to receive in-dialog requests.
    void addDialog(SipDialog* dialog);
    void removeDialog(SipDialog* dialog);
    SipDialog* findDialog(const osip_message_t* request) const;
    // A pending dialog of a Call-ID is asked first about that call's
    // requests that match no dialog (not owned; remove it before it goes).
    void addPendingDialog(const QByteArray& callId, SipPendingDialog* pending);
    void removePendingDialog(SipPendingDialog* pending);

    osip_t* osip() const { return m_osip; }
    int transactionCount() const { return m_table.size(); }

    // For the oSIP callbacks.
    int sendFromTransaction(osip_transaction_t* tr, osip_message_t* msg, const char* host, int port,
                            int sock);
    void log(int level, const QString& text);

signals:
    void logMessage(int level, const QString& text);

private:
    friend class SipTransaction;
    friend struct SipStackCallbacks;
    SipTransaction* wrap(osip_transaction_t* tr, const SipPacketInfo& info);
    // The local address of the dialog a message without a transaction
    // belongs to (a repeated 2xx); null when none.
    QHostAddress dialogSource(const osip_message_t* msg) const;
    void transactionKilled(SipTransaction* t);
    // Hands an event to a transaction; it runs with the next runTransactions().
    int queueEvent(SipTransaction* t, osip_event_t* evt);
    // Runs the queued events, then gives out the signals of what moved.
    void runTransactions();
    void executeQueued();
    void markMoved(SipTransaction* t);
    // After a transaction's events ran: its timers and whether it only absorbs.
    void track(SipTransaction* t);
    void freeKilled();
    // oSIP's own transaction lists hold the transactions (`all`, oldest
    // first) only for its timer walk, which reads them and changes nothing.
    // Their nodes come from m_listNodes, so filling and clearing allocate
    // nothing per transaction.
    void fillOsipLists(const QVector<SipTransaction*>& all);
    void clearOsipLists();
    bool write(osip_message_t* msg, const SipDestination& to);
    void handleCancel(osip_event_t* evt, const SipPacketInfo& info);
    void dispatchRequest(osip_event_t* evt, const SipPacketInfo& info);
    bool takenBeforeDialog(const SipIncomingMessage& request);
    static bool checkMessage(const osip_message_t* msg);
    static bool bodyComplete(const osip_message_t* msg, const QByteArray& data);
    static void fixVia(osip_message_t* msg, const SipPacketInfo& info);

    osip_t* m_osip = nullptr;
    SendFunction m_send;
    Decorator m_decorator;
    SipStackHandler* m_handler = nullptr;
    SipTransactionTable m_table;
    SipTimerQueue m_timers;
    QList<SipTransaction*> m_killed;
    QVector<SipTransaction*> m_queued;   // with events waiting to run
    QVector<SipTransaction*> m_moved;    // with signals waiting to be given out
    QHash<QByteArray, QVector<SipDialog*>> m_dialogs;   // by Call-ID
    QVector<QPair<QByteArray, SipPendingDialog*>> m_pending;   // Call-ID, waiting party
    QByteArray m_lastSendHostText;   // the last destination host sent to, as oSIP gave it
    QHostAddress m_lastSendHost;       // that text read (null: not an address)
    std::vector<__node_t> m_listNodes;   // one per transaction during the timer walk
    osip_event_t* m_dispatching = nullptr;   // the request the handler has now
    int m_running = 0;   // nesting of runTransactions()
    int m_maxTransactions = kDefaultMaxTransactions;
    bool atLimit();
};
