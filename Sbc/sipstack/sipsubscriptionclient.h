#pragma once
#include "osipdefs.h"
#include "sipclientrequest.h"
#include "sipdialog.h"
#include "sipdigestclient.h"
#include "siptransaction.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>

class SipStack;

// The subscriber side of one event subscription (RFC 6665): a presence
// SUBSCRIBE that makes its own dialog, or a REFER (RFC 3515) inside an
// existing dialog. It sends the requests, keeps the state from the answers
// and the NOTIFYs' Subscription-State, answers the NOTIFYs, and refreshes
// a SUBSCRIBE shortly before it expires.
//
// The object takes the NOTIFYs of its dialog whose Event is its package.
// A NOTIFY that comes before the 200 to the initial SUBSCRIBE makes the
// dialog (RFC 6665 4.1.2.4); the 200 then joins it.
// Receivers of stateChanged() and notifyReceived() may delete it.
class SipSubscriptionClient : public QObject, public SipDialogUsage, public SipPendingDialog {
    Q_OBJECT
public:
    enum State { Null, Sent, Accepted, Pending, Active, Terminated };
    Q_ENUM(State)

    // Refresh this many seconds before expiry (at least 1 s after the answer).
    static constexpr int kRefreshMarginS = 5;
    // Time the final NOTIFY is awaited after an answered un-SUBSCRIBE.
    static constexpr int kFinalNotifyWaitMs = 5000;
    // Expiry asked for when the caller asks for the default (-1).
    static constexpr int kDefaultExpires = 600;

    // event: the package, e.g. "presence" or "refer".
    SipSubscriptionClient(SipStack* stack, const QByteArray& event, QObject* parent = nullptr);
    ~SipSubscriptionClient() override;

    // A subscription whose SUBSCRIBE makes the dialog: From = localUri,
    // To = remoteUri (name-addr or URI texts), request URI = target, Contact
    // = contact; the request goes to the target's host and port.
    bool initOutOfDialog(const QByteArray& localUri, const QByteArray& remoteUri, const QByteArray& target,
                         const QByteArray& contact, const SipClientOrigin& origin);
    // A subscription inside an existing dialog (not owned; it must outlive
    // the subscription or the subscription ends when it goes).
    bool initInDialog(SipDialog* dialog);

    void setCredentials(const QList<SipClientCredential>& credentials) { m_digest.setCredentials(credentials); }
    // Accept header of SUBSCRIBE requests (none when empty).
    void setAccept(const QByteArray& accept) { m_accept = accept; }

    // Sends a SUBSCRIBE: the initial one (state Sent), a refresh, or with
    // expires 0 the un-SUBSCRIBE. -1 asks for kDefaultExpires. False when it
    // cannot be built or sent.
    bool subscribe(int expires);
    // Sends REFER with Refer-To inside the dialog (state Sent), with extra
    // headers. False when it cannot be built or sent.
    bool refer(const QByteArray& referTo, const QList<QPair<QByteArray, QByteArray>>& headers = {});
    // Ends the subscription at once without a request; no signal.
    void terminate();

    State state() const { return m_state; }
    static const char* stateName(State state);
    SipDialog* dialog() const { return m_dialog; }
    QByteArray event() const { return m_event; }
    int expires() const { return m_expires; }
    // The wait set for the next refresh (ms); -1 when none is due.
    int refreshIntervalMs() const { return m_refresh.isActive() ? m_refresh.interval() : -1; }
    // Status code of the last final answer to our request (0 when none).
    int lastCode() const { return m_lastCode; }
    // Reason of the termination ("timeout", a NOTIFY's reason, a status code).
    QByteArray terminationReason() const { return m_reason; }

    // The value of a Subscription-State header: state word, expires (-1
    // when absent) and reason.
    static bool parseSubscriptionState(const QByteArray& value, QByteArray& state, int& expires,
                                       QByteArray& reason);

    bool onDialogRequest(SipDialog& dialog, const SipIncomingMessage& request) override;
    bool onRequestBeforeDialog(SipStack& stack, const SipIncomingMessage& request) override;

signals:
    void stateChanged(SipSubscriptionClient::State state);
    // A NOTIFY of this subscription; *code (200 on entry) is the answer.
    void notifyReceived(const osip_message_t* notify, int* code);

private:
    // fresh: a new exchange (the digest answers start over).
    bool sendRequest(SipMessagePtr request, const SipDestination& to, bool fresh = true);
    void onResponse(int code);
    void onTransactionState(SipTransaction::State state, SipTransaction::Cause cause);
    void setState(State state);
    void end(const QByteArray& reason);
    void scheduleRefresh(int seconds);
    bool resendWithCredentials(const osip_message_t* response);
    void addSubscribeHeaders(osip_message_t* msg, int expires) const;
    void stopWaitingForDialog();

    QPointer<SipStack> m_stack;
    QByteArray m_event;
    QByteArray m_accept;
    QPointer<SipDialog> m_dialog;
    SipDialog* m_ownDialog = nullptr;
    // Out of dialog: what the initial SUBSCRIBE is made of.
    SipRequestTemplate m_template;

    State m_state = Null;
    int m_expires = -1;
    int m_sentExpires = -1;
    int m_lastCode = 0;
    QByteArray m_reason;
    bool m_isRefer = false;
    SipMessagePtr m_request;
    SipDestination m_requestTo;
    QPointer<SipTransaction> m_tsx;
    SipDigestClient m_digest;
    QTimer m_refresh;
    QTimer m_finalWait;
};
