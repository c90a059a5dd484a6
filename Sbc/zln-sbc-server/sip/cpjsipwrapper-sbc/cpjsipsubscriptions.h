#pragma once
#include "cpjsipinvsession.h"
#include "cpjsiptypes.h"

#include "Sbc/sipstack/sipsubscriptionserver.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMultiHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class CPJSIP_EP_Wrapper;
class CIncomingSubscription;
class CIncomingSubscriptions;

// A subscription we notify: the stack's notifier side.
using pjsip_evsub = SipSubscriptionServer;

// States of a subscription (the numbers of SipSubscriptionServer::State).
enum pjsip_evsub_state {
    PJSIP_EVSUB_STATE_NULL = SipSubscriptionServer::Null,
    PJSIP_EVSUB_STATE_SENT = SipSubscriptionServer::Sent,
    PJSIP_EVSUB_STATE_ACCEPTED = SipSubscriptionServer::Accepted,
    PJSIP_EVSUB_STATE_PENDING = SipSubscriptionServer::Pending,
    PJSIP_EVSUB_STATE_ACTIVE = SipSubscriptionServer::Active,
    PJSIP_EVSUB_STATE_TERMINATED = SipSubscriptionServer::Terminated,
};

// Texts of the presence server.
namespace CPresenceTexts {
extern const char* const STR_EVENT;
extern const char* const STR_PRESENCE;
extern const char* const TESK_XMLNS;
extern const char* const TESK_PIDF_XMLNS;
extern const char* const TERM_TESK_STATUS_NAME;
extern const char* const TERM_TESK_STATISTIC_NAME;
extern const char* const TERM_TESK_STATUS_MSG;
extern const char* const PIDF_STATUS_NAME;
extern const char* const MSG_501_SUB_NOT_IMPL;
extern const char* const STR_REFER_TO;
extern const char* const STR_REFER_SUB;
extern const char* const STR_REF_BY;
extern const char* const STR_TRUE_VALUE;
} // namespace CPresenceTexts

// The registry of incoming presence and REFER subscriptions, keyed by the
// Call-ID of the SUBSCRIBE that made them (REFER ones under the empty key).
// It owns them. A subscription that ends leaves the registry at once and is
// deleted later (PurgeRemoved, on the endpoint's pump), so that nothing is
// deleted under a caller still using it, and not before its NOTIFYs have
// been answered or given up: until then it counts against its source.
class CIncomingSubscriptions
{
public:
    // Default bound of the number of subscriptions held.
    static constexpr int kDefaultMaxSubscriptions = 1024;
    // Default bound of the subscriptions held for one source address (a
    // terminal watches a handful), whatever its ports; the signalling
    // server's configuration file may set another.
    static constexpr int kDefaultMaxSubscriptionsPerSource = 64;
    // Retry-After of a SUBSCRIBE refused because a bound is reached.
    static constexpr int kRefusedRetryAfterSeconds = 60;

    CIncomingSubscriptions();
    virtual ~CIncomingSubscriptions();
    CIncomingSubscriptions(const CIncomingSubscriptions&) = delete;
    CIncomingSubscriptions& operator=(const CIncomingSubscriptions&) = delete;

    void Start(CPJSIP_EP_Wrapper* owner);
    // Stops every subscription held.
    void Stop();
    // False while any held subscription is started.
    bool IsStopped();
    // Ends every started subscription at once, without NOTIFY (a stop that
    // waited long enough); returns how many there were.
    int DropStarted();

    // Among the entries under cid, most recent first, the one from addr:port.
    CIncomingSubscription* Find(const QString& cid, const QHostAddress& addr, const quint16& port);
    void AddSubscription(CIncomingSubscription* sub);
    // A started subscription is stopped (it leaves once it has ended); one
    // that is not started leaves at once.
    void RemoveSubscription(CIncomingSubscription* sub);
    // A new SUBSCRIBE of old's Call-ID, address and port takes old's place:
    // no bound of its source refuses it. Old is removed and keeps counting
    // against its source until its NOTIFYs end; the subscriptions of that
    // Call-ID, address and port that ended before and still wait for their
    // NOTIFYs are given up at once (the NOTIFYs are not sent again). So a
    // source that keeps replacing counts at most its held subscriptions and,
    // for each, the one it replaced last: twice its bound.
    void ReplaceSubscription(CIncomingSubscription* old);
    bool SendNotify2All();
    bool SendMsgByNotify(const QString& address, const QString& msg);

    // Deletes the subscriptions that left and have no NOTIFY in progress.
    void PurgeRemoved();

    // Answers a SUBSCRIBE 503 with Retry-After, statelessly: a refused
    // SUBSCRIBE keeps nothing. False when no answer could be sent.
    static bool RefuseSubscribe(pjsip_endpoint* stack, const pjsip_rx_data* rdata);

    pjsip_endpoint* endpt() const;
    CPJSIP_EP_Wrapper* owner() const { return mOwner; }
    void get_endp_status(bool& is_active, QString& term_status, QString& term_statistic);

    int count() const { return mHolder.size(); }
    bool contains(const CIncomingSubscription* sub) const;
    QList<CIncomingSubscription*> subscriptions() const { return mHolder.values(); }
    // A SUBSCRIBE beyond this many subscriptions is refused (503).
    void setMaxSubscriptions(int max) { mMaxSubscriptions = max; }
    int maxSubscriptions() const { return mMaxSubscriptions; }
    bool isFull() const { return mHolder.size() >= mMaxSubscriptions; }
    // A new SUBSCRIBE from an address holding this many is refused (503);
    // 0: no bound.
    void setMaxSubscriptionsPerSource(int max) { mMaxPerSource = max; }
    int maxSubscriptionsPerSource() const { return mMaxPerSource; }
    // Subscriptions whose SUBSCRIBE came from addr, any port: those held
    // and those ended whose NOTIFYs are still being sent.
    int countFrom(const QHostAddress& addr) const { return mPerSource.value(addr, 0); }
    bool isFullFor(const QHostAddress& addr) const { return mMaxPerSource > 0 && countFrom(addr) >= mMaxPerSource; }
    // Source addresses counting at least one subscription.
    int sourceCount() const { return mPerSource.size(); }

    // The endpoint's SIP log (level, sender, text).
    void log(int level, const char* sender, const QString& text) const;

private:
    // A subscription that left no longer counts against its source.
    void releasePlace(const CIncomingSubscription* sub);

    CPJSIP_EP_Wrapper* mOwner = nullptr;
    QMultiHash<QString, CIncomingSubscription*> mHolder;   // several entries per key
    QList<CIncomingSubscription*> mRemoved;
    int mMaxSubscriptions = kDefaultMaxSubscriptions;
    // Entries of mHolder and mRemoved per source address (REFER ones,
    // without an address, are not counted); an address with none has no
    // entry.
    QHash<QHostAddress, int> mPerSource;
    int mMaxPerSource = kDefaultMaxSubscriptionsPerSource;
};

// One incoming subscription, presence or REFER.
class CIncomingSubscription : public QObject
{
    Q_OBJECT
public:
    CIncomingSubscription(CIncomingSubscriptions* owner, const QString& cid, const QHostAddress& addr, quint16 port);
    ~CIncomingSubscription() override;

    // "PRESENCE" (dlg unused) or "REFER" (dlg: the call's dialog).
    bool Start(pjsip_rx_data* rdata, const QByteArray& contact, const QString& event, pjsip_dialog* dlg);
    bool Stop();
    // Ends the stack subscription at once, without NOTIFY.
    void Drop();

    bool StartPresence(pjsip_rx_data* rdata, const QByteArray& contact);
    bool StopPresence();
    bool AcceptPresence(pjsip_rx_data* rdata);
    bool ContinuePresence(pjsip_rx_data* rdata, bool needAccept);
    bool NotifyPresence(bool MSGnotify);
    bool MessageNotify(const QString& msg);

    bool StartRefer(pjsip_rx_data* rdata);
    bool StopRefer();
    // NOTIFY with the fragment "SIP/2.0 <code> <text or default reason>";
    // a terminated one carries the reason "noresource".
    bool NotifyRefer(pjsip_evsub_state state, int code, const QByteArray& text = QByteArray());
    bool NotifyReferCurrent();

    void on_evsub_state();
    void OnTransactionStatus(pjsip_transaction* tsx, SipTransaction::Cause cause);

    void SetExpire(pjsip_rx_data* rdata);
    // The first Expires header's value; 0 without one.
    static int getExpireFromRequest(pjsip_rx_data* rdata);

    bool isTime2Send();
    bool isStatusChanged();

    void FillContact(const QString& text);
    void FillVersion();
    void FillUser(const QString& text);
    void FillTermStatus();
    void FillTermMessage();

    QByteArray GetContact() const;
    QByteArray GetUser() const;
    QByteArray GetVersion() const;
    QByteArray GetTermStatus() const;
    QByteArray GetTermStatistic() const;
    const QString& GetCID() const { return mCid; }
    QHostAddress GetAddr() const { return mAddr; }
    quint16 GetPort() const { return mPort; }
    bool Started() const { return mStarted; }
    QString GetEvent() const { return mEvent; }
    int GetExpire() const { return mExpire; }
    pjsip_evsub* evsub() const { return mEvsub; }
    CIncomingSubscriptions* registry() const { return mOwner; }
    pjsip_dialog* dialog() const { return mDlg; }
    // A NOTIFY sent, also before the end, has had no final response yet.
    bool notifyInProgress() const { return mServer && mServer->notifyInProgress(); }
    // The NOTIFYs still in progress are not sent again (an ended
    // subscription given up).
    void AbandonNotifies();
    bool postponed() const { return mPostponeTimer != 0; }
    // The subscription object attached to a stack subscription, or null.
    static CIncomingSubscription* fromEvsub(const pjsip_evsub* sub);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void attach(pjsip_evsub* sub);
    void detach();
    void log(int level, const QString& text, const char* sender = nullptr) const;
    QString who() const;   // "%1:%2 [CID=%3]"
    QByteArray presenceBody(bool& badTuple) const;
    void respondInDialog(pjsip_rx_data* rdata, int code);
    // Logs "Unable to create/send [CURRENT ]NOTIFY to REFER" unless sent.
    bool referNotified(bool sent, pjsip_evsub* sub, const QString& kind) const;

    CIncomingSubscriptions* mOwner;
    pjsip_dialog* mDlg = nullptr;
    pjsip_evsub* mEvsub = nullptr;
    QPointer<pjsip_evsub> mServer;   // the stack subscription, also once detached
    QString mCid;
    QHostAddress mAddr;
    quint16 mPort;
    QString mEvent;
    int mExpire = 0;
    unsigned char mContactHolder[513] = {};
    int mContactLen = 0;
    unsigned char mVersionHolder[161] = {};
    int mVersionLen = 0;
    unsigned char mUserHolder[101] = {};
    int mUserLen = 0;
    unsigned char mTermStatusHolder[21] = {};
    int mTermStatusLen = 0;
    bool mTermStatusIsMsg = false;
    unsigned char mTermStatisticHolder[513] = {};
    int mTermStatisticLen = 0;
    pjsip_evsub_state mSubStatus = PJSIP_EVSUB_STATE_NULL;
    bool mIsTermActive = false;
    bool mStarted = false;
    qint64 mLastPresentSended = 0;
    int mPostponeTimer = 0;
    QElapsedTimer mElTimer;
    QByteArray mContentType;
    QString mEntity;
    QByteArray mMessageNote;   // the note of a message NOTIFY, while it is written
    bool mMessageNotify = false;
};
