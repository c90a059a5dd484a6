#pragma once
#include "Sbc/sipstack/sipsubscriptionclient.h"

#include "cpjsiptypes.h"

#include <QDomElement>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class CPJSIP_EP_Wrapper;
class CPJSIP_INV_Session;
class COutgoingSubscriptions;
struct pjsip_cred_info;

// A status snapshot of one contact.
struct COSDescriptor {
    qint64 moment = 0;   // milliseconds of the subscription's clock
    QString basic_status;
    QString tesk_status;
    QString note;
    QString cur_tuple;
    QString tesk_statistic;
    QString tesk_radio_flags;
};

// One outgoing subscription from an entry "event:expiry:[user@]host[:port]":
// presence of a remote terminal or radio gateway (restarted 10 s after it
// ends), or the REFER of a call. Received PIDF documents are reduced to a
// few status texts per tuple and reported to the list.
class COutgoingSubscription : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRestartMs = 10000;
    // A dead report is trusted when no NOTIFY came for longer than this.
    static constexpr qint64 kTrustOptionsMs = 5000;

    COutgoingSubscription(COutgoingSubscriptions* owner, const QString& subString, SipDialog* dlg = nullptr);
    ~COutgoingSubscription() override;

    void Start();
    void Stop();
    // Lets go of the client at once, without a request (a stop that waited
    // long enough).
    void Drop();
    bool PrepareURLs();
    void StartPresence();
    void StopPresence();
    void StartRefer();
    void StopRefer();

    // The client's state changed.
    void on_evsub_state();
    // A NOTIFY; *p_st_code is the answer.
    void on_evsub_notify(int* p_st_code, const osip_message_t* msg);
    void processNotifyPresenceMSG(int* p_st_code, const osip_message_t* msg);
    void processNotifyReferMSG(int* p_st_code, const osip_message_t* msg);
    static void FillRadioFlagsFromXML(const QDomElement& state, QString& flags);
    static void FillStandbyFlagsFromXML(const QDomElement& standby, QString& flags);

    void AddStatus();
    void ClearStatuses() { mResStatuses.clear(); }
    void RenewStatus();
    void intInitPresence();
    void intNotifyPresence(bool msg);
    void NotifyEmptyPresence();

    void on_endpoint_status(bool alive);
    bool NeedTrustOPTIONmsg() const;
    void SetLastActivity();

    SipSubscriptionClient::State GetUACStatus() const;
    bool Stopped() const { return mEvsub == nullptr; }
    bool Active() const { return mEvsub && mEvsub->state() == SipSubscriptionClient::Active; }
    bool IsStarted() const { return mStarted; }
    bool IsStopping() const { return mInStoppingProcess; }
    bool RestartPending() const { return mRetryTimer != 0; }

    const QString& GetOutgongAddr() const { return mOutgongAddr; }
    const QString& GetEndpointAddr() const { return mEndpointAddr; }
    const QString& Event() const { return mEvent; }
    int Expires() const { return mExpires; }
    QString LocalURI() const;
    QString LocalContact() const;
    QString RemoteURI() const;
    CPJSIP_INV_Session* GetReferSsn() const { return m_ssn_refer; }
    void SetReferSsn(CPJSIP_INV_Session* ssn) { m_ssn_refer = ssn; }
    // Refer-To of a REFER subscription.
    void SetReferTarget(const QString& target) { mReferTarget = target; }
    const QHash<QString, COSDescriptor>& Statuses() const { return mResStatuses; }
    QString CurrentTeskStatus() const { return m_tesk_status; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void forgetClient(bool terminate);
    void killRestart();
    void startRestart();
    void log(int level, const QString& text) const;
    bool isEvent(const char* name) const;
    // The address of the watched peer; null when it is no IP address.
    QHostAddress peerAddress() const;

    COutgoingSubscriptions* mOwner;
    bool mStarted = false;
    SipSubscriptionClient* mEvsub = nullptr;
    int mRetryTimer = 0;
    bool mInStoppingProcess = false;
    SipDialog* mDlg = nullptr;   // the call's dialog of a REFER subscription
    unsigned char mLocalURIHolder[121] = {};
    unsigned char mLocalContactHolder[121] = {};
    unsigned char mRemoteURIHolder[121] = {};
    QString mEvent;
    int mExpires = 0;
    QString mOutgongAddr;
    QString mEndpointAddr;
    QString mReferTarget;
    QString m_contact;
    QString m_basic_status;
    QString m_tesk_status;
    QString m_note;
    QString m_tesk_statistic;
    QString m_tesk_radio_flags;
    QString m_cur_tuple;
    CPJSIP_INV_Session* m_ssn_refer = nullptr;
    qint64 m_lastRCVactivity = 0;
    bool mHeardNotify = false;
    QHash<QString, COSDescriptor> mResStatuses;
    QElapsedTimer mET;
};

// The endpoint's outgoing subscriptions.
class COutgoingSubscriptions
{
public:
    COutgoingSubscriptions() = default;
    virtual ~COutgoingSubscriptions();
    COutgoingSubscriptions(const COutgoingSubscriptions&) = delete;
    COutgoingSubscriptions& operator=(const COutgoingSubscriptions&) = delete;

    void Start(CPJSIP_EP_Wrapper* owner);
    void Stop();
    // True when no subscription holds a client subscription; otherwise
    // logs the first one that does.
    bool IsStopped();
    // Drops every subscription still holding a client; returns how many.
    int Drop();
    void AddSub(const QString& subString);
    void AddSub(COutgoingSubscription* sub);
    void clearReferBySsn(CPJSIP_INV_Session* ssn);
    void RenewStatuses();
    void OnNotifyPresence(const QString& contact, const QString& basic_status, const QString& tesk_status,
                          const QString& note, const QString& tuple, const QString& tesk_statistic,
                          const QString& tesk_radio_flags);
    void onAddressAlive(const QString& addr, bool isAlive);
    void getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count);
    pjsip_endpoint* endpt() const;
    CPJSIP_EP_Wrapper* owner() const { return mOwner; }
    // The endpoint's "host:port" and client origin as `peer` is to see them:
    // on a transport bound to every address, the host that routes to it.
    QString endpt_address(const QHostAddress& peer) const;
    SipClientOrigin origin(const QHostAddress& peer) const;
    void log(int level, const QString& text) const;

    const QList<COutgoingSubscription*>& subscriptions() const { return mSubscriptions; }
    void setRestartIntervalMs(int ms) { mRestartIntervalMs = ms; }
    int restartIntervalMs() const { return mRestartIntervalMs; }

private:
    QList<COutgoingSubscription*> mSubscriptions;
    CPJSIP_EP_Wrapper* mOwner = nullptr;
    CPJSIP_EP_Wrapper* mLogTarget = nullptr;
    int mRestartIntervalMs = COutgoingSubscription::kRestartMs;
};
