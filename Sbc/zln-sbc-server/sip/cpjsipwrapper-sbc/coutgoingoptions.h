#pragma once
#include "cpjsiptypes.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

class CPJSIP_EP_Wrapper;
class COutgoingOptions;
struct pjsip_cred_info;

// Watches one SIP peer: an OPTIONS request every interval; an answer with
// the Call-ID of the last request is a sign of life, a request still
// unanswered at the next tick a sign of death.
class COutgoingOptionsReq : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRequestIntervalMs = 5000;

    COutgoingOptionsReq(COutgoingOptions* owner, const QHostAddress& addr, quint16 port);
    ~COutgoingOptionsReq() override;

    void Start();
    void Stop();
    void StartOptionsReq();
    void StopOptionsReq() {}
    bool PrepareURLs() { return true; }
    void on_answer(int code, const QString& callID);
    QString GetOutgongAddr() const;
    QString LocalURI() const;
    QString RemoteURI() const;
    bool RequestInProcess() const { return mRequestInProcess; }
    QString RequestID() const { return mRequestID; }
    bool IsRunning() const { return mReqTimer != 0; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    int mReqTimer = 0;
    int mReqInterval = kRequestIntervalMs;
    COutgoingOptions* mOutgoingOptions;
    QHostAddress mAddr;
    quint16 mPort;
    unsigned char mLocalURIHolder[121] = {};
    unsigned char mRemoteURIHolder[121] = {};
    bool mRequestInProcess = false;
    QString mRequestID;
};

// The endpoint's watched peers, keyed "address:port", with their alive flags.
class COutgoingOptions
{
public:
    COutgoingOptions() = default;
    virtual ~COutgoingOptions();
    COutgoingOptions(const COutgoingOptions&) = delete;
    COutgoingOptions& operator=(const COutgoingOptions&) = delete;

    void Clear();
    void Start(CPJSIP_EP_Wrapper* owner);
    void Stop();
    bool IsStopped() const { return mOwner == nullptr; }
    // Entry "event:expiry:[user@]host[:port]"; only IP hosts are watched.
    void AddOpt(const QString& subString);
    // A response to an OPTIONS outside any call; true when it came from a watched peer.
    bool OnOptionsAnswer(pjsip_rx_data* rdata);
    COutgoingOptionsReq* FindOptionsReq(const QHostAddress& addr, quint16 port) const;
    void OnAddressPingAnswer(COutgoingOptionsReq* sender, bool isTimeOut);
    void getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count);
    pjsip_endpoint* endpt() const;
    // The endpoint's "host:port" as `peer` is to see it: on a transport
    // bound to every address, the host that routes to it.
    QString endpt_address(const QHostAddress& peer) const;
    CPJSIP_EP_Wrapper* owner() const { return mOwner; }
    void log(int level, const QString& text) const;

    static QString key(const QHostAddress& addr, quint16 port);
    const QHash<QString, COutgoingOptionsReq*>& requests() const { return mOptions; }
    const QHash<QString, bool>& statuses() const { return mOptionsStatuses; }
    // Period of the requests of peers started from now on (tests shorten it).
    void setRequestIntervalMs(int ms) { mRequestIntervalMs = ms; }
    int requestIntervalMs() const { return mRequestIntervalMs; }

private:
    QHash<QString, COutgoingOptionsReq*> mOptions;
    QHash<QString, bool> mOptionsStatuses;
    CPJSIP_EP_Wrapper* mOwner = nullptr;
    int mRequestIntervalMs = COutgoingOptionsReq::kRequestIntervalMs;
};
