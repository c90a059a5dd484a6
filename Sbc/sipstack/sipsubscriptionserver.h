#pragma once
#include "osipdefs.h"
#include "sipdialog.h"
#include "sippacketinfo.h"
#include "siptransaction.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>

class SipStack;

// The notifier side of one event subscription (RFC 6665), for an
// out-of-dialog SUBSCRIBE (the subscription makes and owns its dialog) or
// for the implicit subscription of a REFER received in an existing dialog
// (RFC 3515; the dialog is borrowed).
//
//   Null -> Accepted (2xx sent) -> Active / Pending (NOTIFY with that state)
//        -> Terminated (terminated NOTIFY sent, refusal, NOTIFY refused or
//           lost, terminate())
//
// Requests of the subscription reach it as a usage of its dialog: a
// SUBSCRIBE of the same event package (and id) is a refresh, answered 200
// with the granted Expires before refreshReceived() is emitted. When the
// subscriber lets the expiry pass, serverTimeout() is emitted; the owner
// then ends the subscription (normally with a terminated NOTIFY).
//
// On Terminated the dialog stops taking requests (an owned dialog leaves
// the stack, a borrowed one loses this usage); NOTIFY transactions still
// under way finish on their own. Do not delete the object inside one of its
// signals: the owner defers the deletion.
class SipSubscriptionServer : public QObject, public SipDialogUsage {
    Q_OBJECT
public:
    enum State { Null, Sent, Accepted, Pending, Active, Terminated };
    Q_ENUM(State)
    // Why the last notify() gave false.
    enum NotifyFailure { NoFailure, CreateFailure, SendFailure };
    Q_ENUM(NotifyFailure)

    // Expiry granted to a SUBSCRIBE without Expires header, and of the
    // implicit subscription of a REFER.
    static constexpr int kDefaultExpires = 600;
    // Longest expiry granted: a longer one asked for is shortened (RFC 6665
    // 4.2.1.1), so that no subscription holds its place for days.
    static constexpr int kMaxExpires = 3600;

    explicit SipSubscriptionServer(SipStack* stack, QObject* parent = nullptr);
    ~SipSubscriptionServer() override;

    // For a received out-of-dialog SUBSCRIBE: its server transaction and a
    // UAS dialog of its own with a new local tag and the local Contact. The
    // event package (and id) is that of the Event header. False when the
    // request has no Event header, a transaction exists for it already or
    // none can be made; the caller answers statelessly then.
    bool createUas(const osip_message_t* subscribe, const SipPacketInfo& info, const QByteArray& localContact);
    // For a request received inside an existing dialog that makes a
    // subscription (REFER: event "refer", id = the request's CSeq number).
    // The dialog is borrowed and must outlive the subscription or be
    // deleted with its parent; when it goes first the subscription ends.
    bool createInDialog(SipDialog* dialog, const osip_message_t* request, const SipPacketInfo& info,
                        const QByteArray& event, const QByteArray& eventId = QByteArray());

    // Expiry asked for by a request: its Expires header, kDefaultExpires
    // without one (a bad value counts as none).
    static int requestedExpires(const osip_message_t* request);
    // Expiry granted to a request: the one asked for, at most kMaxExpires.
    static int grantedExpires(const osip_message_t* request);

    // Body of a REFER NOTIFY: "SIP/2.0 <code> <reason>\r\n", the default
    // reason phrase when none is given; its content type.
    static QByteArray sipfrag(int code, const QByteArray& reason = QByteArray());
    static const char* const kSipfragType;   // "message/sipfrag;version=2.0"

    // Answers the creating request with a 2xx (expires >= 0, at most
    // kMaxExpires, adds an Expires header; the local Contact and the extra
    // headers are added too) and starts the expiry clock. False when no
    // answer could be sent.
    bool accept(int code, int expires, const QList<QPair<QByteArray, QByteArray>>& headers = {});
    // Answers the creating request with a failure (300..699) and terminates
    // without NOTIFY.
    bool reject(int code);

    // Sends a NOTIFY in the dialog: Event, Subscription-State ("active" or
    // "pending" with ";expires=" and the remaining seconds, "terminated"
    // with ";reason=" when given), the body when not empty. The state is
    // applied once the NOTIFY has left: a terminated one ends the
    // subscription. False when nothing could be sent (the state is then
    // unchanged and the caller decides).
    bool notify(State state, const QByteArray& contentType, const QByteArray& body,
                const QByteArray& reason = QByteArray());
    // A NOTIFY with the content of the last one sent, in the present state.
    bool notifyCurrent();
    // CreateFailure: no NOTIFY could be built (nothing accepted yet, over,
    // dialog gone); SendFailure: it could not be sent.
    NotifyFailure lastNotifyFailure() const { return m_notifyFailure; }
    // True while a NOTIFY sent has no final response yet and its
    // transaction is still sending it again; also after Terminated.
    bool notifyInProgress() const;
    // Ends the NOTIFY transactions still in progress at once: their NOTIFYs
    // are not sent again and no answer to them is waited for.
    void abandonNotifies();
    // Ends the subscription: with sendNotify a terminated NOTIFY with the
    // last body and the reason; without, at once and silently.
    void terminate(bool sendNotify, const QByteArray& reason = QByteArray());

    State state() const { return m_state; }
    static QString stateName(State state);
    QByteArray eventType() const { return m_event; }
    QByteArray eventId() const { return m_eventId; }
    // Expiry granted last (seconds) and what is left of it (0 when over).
    int expires() const { return m_expires; }
    int remainingSeconds() const;
    SipDialog* dialog() const { return m_dialog; }
    bool ownsDialog() const { return m_ownDialog; }
    // The request that made the subscription (a copy) and its packet info.
    const osip_message_t* request() const { return m_request.get(); }
    const SipPacketInfo& packetInfo() const { return m_info; }

    bool onDialogRequest(SipDialog& dialog, const SipIncomingMessage& request) override;

signals:
    void stateChanged(SipSubscriptionServer::State state);
    // A refresh was answered 200 with the granted expiry (0: the subscriber
    // unsubscribes).
    void refreshReceived(const osip_message_t* request, int expires);
    // The subscriber did not refresh in time.
    void serverTimeout();
    // Every transaction event of the subscription (the creating request,
    // refreshes and NOTIFYs).
    void transactionStateChanged(SipTransaction* transaction, SipTransaction::Cause cause);

private:
    bool init(const osip_message_t* request, const SipPacketInfo& info);
    void watch(SipTransaction* t);
    void setState(State s);
    void startClock(int expires);
    void onExpiryTimer();
    void onNotifyResponse(int code, SipTransaction* t);
    void onNotifyState(SipTransaction::State st, SipTransaction* t);
    void detachDialog();
    bool matchesEvent(const osip_message_t* request) const;
    void refresh(const SipIncomingMessage& request);

    QPointer<SipStack> m_stack;
    QPointer<SipDialog> m_dialog;
    bool m_ownDialog = false;
    QPointer<SipTransaction> m_creating;
    SipMessagePtr m_request;
    SipPacketInfo m_info;
    QByteArray m_event;
    QByteArray m_eventId;
    State m_state = Null;
    int m_expires = 0;
    QElapsedTimer m_since;
    QTimer m_expiry;
    qint64 m_deadlineMs = 0;
    QByteArray m_lastType;
    QByteArray m_lastBody;
    NotifyFailure m_notifyFailure = NoFailure;
    QList<QPointer<SipTransaction>> m_notifies;   // those that may be in progress
};
