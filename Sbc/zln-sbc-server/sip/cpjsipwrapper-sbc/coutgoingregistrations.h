#pragma once
#include "Sbc/sipstack/sipclientrequest.h"
#include "Sbc/sipstack/sipregclient.h"

#include "cpjsiptypes.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class CPJSIP_EP_Wrapper;
class COutgoingRegistrations;

// A credential handed to the SIP layer: realm ("*" = any), scheme, user and
// the password in clear.
struct pjsip_cred_info {
    QByteArray realm;
    QByteArray scheme;
    QByteArray username;
    int data_type = 0;   // 0: the data is the password in clear
    QByteArray data;
};

// One registration of this endpoint at an upstream registrar, made from an
// entry "login:password:expiry@server[:port]". Once started it registers,
// lets the client refresh, and retries a refused or failed registration
// after the list's retry interval while it is started.
class COutgoingRegistration : public QObject
{
    Q_OBJECT
public:
    COutgoingRegistration(COutgoingRegistrations* owner, const QString& regString);
    ~COutgoingRegistration() override;

    void Start();
    void Stop();
    bool PrepareContact();
    pjsip_cred_info* getCredInfo() { return &mCred; }

    QString Login() const;
    QString Password() const;
    QString UASAddress() const;
    QString FromSIPUrl() const;
    QString ToSIPUrl() const;
    QString Contact() const;
    QString Digest() const;
    QString Realm() const;
    unsigned int Expires() const { return mExpires; }
    bool IsRegistred() const { return mRegistered; }
    bool IsStarted() const { return mStarted; }

    // The result of one REGISTER exchange of the client.
    void OnRegOperation(const SipRegResult& result);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void fillCredential();
    // The registrar's address; null when it is no IP address.
    QHostAddress registrarAddress() const;
    void destroyClient();
    void startRetry();
    void log(int level, const QString& text) const;

    pjsip_cred_info mCred;
    unsigned char mLoginHolder[101] = {};
    unsigned char mPasswordHolder[129] = {};
    unsigned char mUASAddressHolder[129] = {};
    unsigned int mExpires = 0;
    unsigned char mFromSIPUrlHolder[121] = {};
    unsigned char mToSIPUrlHolder[121] = {};
    unsigned char mContactHolder[513] = {};
    unsigned char mDigestHolder[17] = {};
    unsigned char mRealmHolder[33] = {};
    COutgoingRegistrations* mOwner;
    bool mRegistered = false;
    bool mStarted = false;
    SipRegClient* mRegClient = nullptr;
    int mRetryTimer = 0;
};

// The endpoint's registrations at upstream registrars, and the credentials
// they give for calls and subscriptions towards those servers.
class COutgoingRegistrations
{
public:
    // Pause before a refused or failed registration is tried again.
    static constexpr int kRetryIntervalMs = 60000;

    COutgoingRegistrations() = default;
    virtual ~COutgoingRegistrations();
    COutgoingRegistrations(const COutgoingRegistrations&) = delete;
    COutgoingRegistrations& operator=(const COutgoingRegistrations&) = delete;

    void Start(CPJSIP_EP_Wrapper* owner);
    void Stop();
    // True when no registration is in force; otherwise logs the first one
    // that still waits for its withdrawal.
    bool IsStoppend();
    void AddReg(const QString& regString);

    pjsip_endpoint* endpt() const;
    // The endpoint's "host:port" and client origin as `peer` is to see them:
    // on a transport bound to every address, the host that routes to it.
    QString endpt_address(const QHostAddress& peer) const;
    SipClientOrigin origin(const QHostAddress& peer) const;
    CPJSIP_EP_Wrapper* owner() const { return mOwner; }
    void log(int level, const QString& text) const;

    static QString getLoginByDialAddress(const QString& addr);
    static QString getRemoteByDialAddress(const QString& addr, bool withoutschema);
    pjsip_cred_info* getCredentails(const QString& callerID, int& cnt);
    // count: capacity of items on entry, number stored on return.
    void getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count);
    COutgoingRegistration* isUASPresent(const QString& callerHost);

    const QList<COutgoingRegistration*>& registrations() const { return mRegistrations; }
    void setRetryIntervalMs(int ms) { mRetryIntervalMs = ms; }
    int retryIntervalMs() const { return mRetryIntervalMs; }

private:
    QList<COutgoingRegistration*> mRegistrations;
    CPJSIP_EP_Wrapper* mOwner = nullptr;
    // Kept after Stop for the log lines of late answers.
    CPJSIP_EP_Wrapper* mLogTarget = nullptr;
    int mRetryIntervalMs = kRetryIntervalMs;
};
