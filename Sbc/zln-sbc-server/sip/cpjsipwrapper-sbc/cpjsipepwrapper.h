#pragma once
#include "cpjsipauthsession.h"
#include "cpjsipinvsession.h"
#include "cpjsipsubscriptions.h"
#include "cpjstatus.h"
#include "cpjsiptypes.h"
#include "cportholder.h"

#include "Sbc/sipstack/sipclientrequest.h"
#include "Terminal/Server/protocols/ed137/wg67sdpgrsinfo.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class CIncomingSubscription;
class CIncomingSubscriptions;
class COutgoingRegistrations;
class COutgoingSubscriptions;
class COutgoingOptions;
struct pjsip_cred_info;
class CPJSIP_INV_Session;
class CPJSIP_EP_Wrapper;
class CPJSIP_AppModuleHandler;

namespace PJIOQUEUE {
class cpjsiptransportmanager;
class cpjsipioqueue;
} // namespace PJIOQUEUE

// From application module to its endpoint wrapper.
using CModuleWrapperList = QHash<pjsip_module*, CPJSIP_EP_Wrapper*>;

// The wrapper that receives the SIP stack's log lines.
extern CPJSIP_EP_Wrapper* sipEpWrapper;
extern CModuleWrapperList GlobalWrapperList;

// The signalling server's SIP endpoint: it runs the SIP stack on the
// attached UDP transports, admits REGISTER and INVITE requests (asking the
// session control engine through its signals), answers OPTIONS, adds
// "User-Agent" and "WG67-Version" to everything sent and pumps the stack's
// timers every 500 ms. It owns the sessions and the media port pool.
class CPJSIP_EP_Wrapper : public QObject
{
    Q_OBJECT
public:
    // Time a session waits for the credentials after its challenge.
    static constexpr int kAuthWaitMs = 32000;
    // Retry-After of a request refused while the database cannot take it.
    static constexpr int RetryAfterSeconds = 5;
    // Reason of the 500 that answers a request whose statement failed.
    static constexpr const char* DbFailureReason = "Server Internal Error";
    // The longest a call waits for its route (and, once authenticated, for
    // its admission before) until it is answered 500: RFC 3261 timer B (64 * T1), the time the
    // caller's own INVITE transaction waits for an answer.
    static constexpr int kRouteWaitMs = 32000;
    // Retry-After of a new dialog or subscription refused while the
    // endpoint stops (time for the server to come back).
    static constexpr int StoppingRetryAfterSeconds = 30;
    // Longest time a stop waits for the subscriptions to end; those still
    // there afterwards are dropped without a further request.
    static constexpr int kSubscriptionStopWaitMs = 5000;

    CPJSIP_EP_Wrapper(PJIOQUEUE::cpjsiptransportmanager* manager, int pj_log_level, QObject* parent = nullptr);
    ~CPJSIP_EP_Wrapper() override;

    // Starts the SIP stack; false (logged at level 0) when it cannot.
    bool AllocateResources();
    // Full teardown of what AllocateResources built.
    void ReleaseResources();
    // Binds and attaches one UDP signalling transport.
    bool AttachServerTransport(int aID, const QString& aPROTOCOL, bool aIsIPv6, const QString& aIP,
                               quint16 aPORT, const QString& aName);
    // Begins the stop: subscriptions and clients end, and from now on new
    // dialogs and subscriptions are refused.
    void ShutDown();
    // True once everything has ended; subscriptions are waited for at most
    // kSubscriptionStopWaitMs after ShutDown.
    bool IsShutDown();
    bool isStopping() const { return mStopping; }
    void RenewStatuses();

    // Reaction to a session's authorisation / function status change.
    void OnRegSSNStatus(CPJSIP_AUTH_Session* ssn, EPJAuthStatus old_status);
    void OnRegSSNStatus(CPJSIP_AUTH_Session* ssn, EPJFuncStatus old_status);
    // A session's database row became known (its id set): a registration
    // of the table is found by it from now on.
    void OnRegSSNRow(CPJSIP_AUTH_Session* ssn);

    pjsip_endpoint* endpt() const { return mEndpoint; }
    QString endpt_address() const { return mEndpointAddress; }
    // The endpoint's "host:port" as `peer` is to see it: on a transport
    // bound to every address, the host that routes to it.
    QString endpt_address(const QHostAddress& peer) const
    {
        return QString::fromLatin1(clientOriginFor(peer).hostPort());
    }
    void get_endp_status(bool& is_active, QString& term_status, QString& term_statistic);
    // Emits doLogMSG with "[SIP EP]: " before the text, when the program
    // logs `level` (see setLogLevel).
    void LogMSG(int level, const QString& text);
    // The program's log level (its low three bits): LogMSG lines above it
    // are dropped here, callers skip building them, and oSIP traces no
    // level above it. Default: all.
    void setLogLevel(int level);
    bool logs(int level) const { return (level & 7) <= (m_log_level & 7); }

    static void RegisterWrapper(pjsip_module* module, CPJSIP_EP_Wrapper* wrapper);
    static void UnregisterWrapper(pjsip_module* module);
    // The wrapper whose endpoint received the message, or null.
    static CPJSIP_EP_Wrapper* FindWrapper(pjsip_rx_data* rdata);

    // Admission of a REGISTER or INVITE outside a dialog.
    void process_rx_to_register(pjsip_rx_data* rdata);
    // The registrations whose database rows (ids) the database ended as
    // replaced by a new registration at their contact address leave the
    // session table; their rows are not ended again.
    void OnBindingsReplaced(const QList<qint32>& rows);
    CPJSIP_REG_Session* findRegSession(pjsip_rx_data* rdata);
    bool addRegSession(CPJSIP_REG_Session* ssn);
    // Takes the session out of the table; unless without_del, reports the
    // removal and deletes the session on the next pump.
    void removeRegSession(CPJSIP_REG_Session* ssn, bool without_del = false);
    static void setLookupSession(CPJSIP_AUTH_Session* ssn);
    // Status code and reason of a refusal; 200 and empty for no refusal.
    static int getAuthErrorDescByAuthStatus(EAuthReqType type, EPJAuthStatus status, QByteArray& reason);
    // Credential of the session being verified: 0, or 403 when there is none.
    static int on_lookup_cred(const QByteArray& realm, const QByteArray& acc_name, SipDigestCredential& cred);
    // "host:port|user|Call-ID", the texts as they are.
    static QString regSessionKey(const QString& host, quint16 port, const QString& user, const QString& cid);

    CPortHolder& portHolder() { return m_port_usage; }
    QHostAddress mediaAddress() const { return m_media_address; }
    QByteArray localContact() const { return QByteArray(reinterpret_cast<const char*>(mLocalContactHolder)); }
    // The Contact the endpoint gives a peer: the local contact, or, when
    // that names a transport bound to every address, the address of the
    // interface that routes to the peer with the transport's port.
    QByteArray contactFor(const QHostAddress& peer) const;
    // The Contact for a dialog that a received request starts: on a socket
    // bound to every address, the address the request was sent to (with the
    // socket's port), so that the peer reaches the dialog where it began;
    // otherwise contactFor(the request's sender).
    QByteArray contactFor(const SipPacketInfo& info) const;
    const QHash<QString, QString>& transports() const { return mTransports; }
    int regSessionCount() const { return mRegSSNList.size(); }
    const QHash<QString, CPJSIP_REG_Session*>& regSessions() const { return mRegSSNList; }
    // The capability headers every OPTIONS answer copies.
    static QList<QPair<QByteArray, QByteArray>> capabilities();
    // The methods taken outside a dialog: the Allow of a 405 there.
    static QByteArray allowedOutsideDialog();

    // Presence server and REFER subscriptions (cpjsipepwrapperpresence.cpp).
    bool on_rx_presence_subscribe_request(pjsip_rx_data* rdata);
    bool SendNotifyStatus(const QString& status, const QString& statistic);
    bool SendMessageByNotify(const QString& address, const QString& msg);
    CIncomingSubscriptions* inSubscriptions() const { return mInSubscriptions; }
    // Bound of the presence subscriptions of one source address (0: none),
    // given to the registry now and whenever resources are allocated.
    void setMaxSubscriptionsPerSource(int max);
    // Callbacks of the stack subscriptions made by the presence server.
    static void on_uas_evsub_state(pjsip_evsub* sub);
    static void on_rx_sub_refresh(pjsip_evsub* sub, const osip_message_t* request, int expires);
    static void on_sub_tsx_state(pjsip_evsub* sub, pjsip_transaction* tsx, SipTransaction::Cause cause);
    static void on_sub_server_timeout(pjsip_evsub* sub);

    // Calls: INVITE sessions, their routes and their end (cpjsipepwrappercall.cpp).
    void OnSessionRouteCompete(CPJSIP_AUTH_Session* ssn, const CSBC_ROUTE_Plan& route_plan);
    bool Deactivate(CPJSIP_INV_Session* ssn, unsigned char release_cause);
    pj_status_t Call_Disconnect(pjsip_inv_session* inv, int sipCode);
    void freeMedia(quint16 port);
    // A call session is going: it leaves the wait-down list.
    void forgetCall(CPJSIP_INV_Session* ssn);
    int waitDownCount() const { return mWaitDownList.size(); }
    // Replaces kRouteWaitMs for the calls that start waiting from now on.
    void setRouteWaitMs(int ms) { mRouteWaitMs = ms; }
    int routeWaitCount() const { return mRouteWaits.size(); }
    bool on_rx_request(pjsip_rx_data*, CPJSIP_INV_Session*) { return false; }
    static EPJSIPStatus invite2session_status(pjsip_inv_state state, bool isIncoming);
    static QString dupmInvState(pjsip_inv_state state);
    static QString dupmTsxState(pjsip_tsx_state_e state);
    static bool parse_reason_hdr(const QByteArray& reason_hdr, QString& rsn_type, quint32& rsn_code,
                                 QString& rsn_text);
    static session_envelope* find_envelope(pjsip_inv_session* inv);
    static void on_state_changed(pjsip_inv_session*, pjsip_event*) {}
    static void on_new_session(pjsip_inv_session*, pjsip_event*) {}
    static void on_tsx_state_changed(pjsip_inv_session* inv, pjsip_transaction* tsx, pjsip_event* e);
    static void on_media_update(pjsip_inv_session* inv, pj_status_t status);
    static void on_rx_offer(pjsip_inv_session* inv, const pjmedia_sdp_session* offer);
    static pjsip_redirect_op on_redirected(pjsip_inv_session* inv, const pjsip_uri* target, const pjsip_event* e);

    // In-call requests and outgoing call operations (cpjsipepwrapperincall.cpp).
    void CheckForInfoMessage(pjsip_transaction* tsx, pjsip_event* e, CPJSIP_INV_Session* ssn);
    void processIcomingSDPInfo(const QString& sdp, CPJSIP_INV_Session* session);
    void CheckForReferMessage(pjsip_transaction* tsx, pjsip_event* e, CPJSIP_INV_Session* ssn);
    bool ReferDial(CPJSIP_INV_Session* session, const QString& referID);
    void FillEd137InviteAttributes(pjsip_tx_data* tdata, unsigned char mode, unsigned char, const QString&);
    void on_rx_offer_dyn(pjsip_inv_session* inv, const pjmedia_sdp_session* offer, CPJSIP_INV_Session* session);
    void on_media_update_dyn(pjsip_inv_session* inv, pj_status_t status, CPJSIP_INV_Session* session);
    pjsip_redirect_op on_redirected_dyn(pjsip_inv_session* inv, const pjsip_uri* target, const pjsip_event* e,
                                        CPJSIP_INV_Session* session);
    void on_rx_redirecting_info(pjsip_rx_data* rdata, CPJSIP_INV_Session* session);
    // The answer direction for a re-INVITE offering `offered` while the
    // local direction is `current` (pjmedia_dir numbers).
    static int offerAnswerDirection(int offered, int current);

    // A new outgoing call; the caller owns the session (it is not in the
    // session table). Null when it cannot be placed.
    CPJSIP_INV_Session* Dial(const QString& callerID, const QString& calledID, unsigned char mode,
                             unsigned char ed137mode, const QString& ed137freq);
    bool Activate(CPJSIP_INV_Session* ssn, bool progress);
    bool Ringing(CPJSIP_INV_Session* ssn);
    bool Refer(CPJSIP_INV_Session* ssn, const QString& refer_addr);
    bool SendDtmf(CPJSIP_INV_Session* ssn, const QString& dtmf, quint16 duration);
    bool MediaModify(CPJSIP_INV_Session* ssn, quint8 mode);

    // Outgoing clients: registrations, subscriptions, OPTIONS (cpjsipepwrapperclients.cpp).
    COutgoingRegistrations* outRegistrations() const { return mOutRegistrations; }
    COutgoingSubscriptions* outSubscriptions() const { return mOutSubscriptions; }
    COutgoingOptions* outOptions() const { return mOutOptions; }
    // Socket, host and port the clients send from: the first attached transport.
    SipClientOrigin clientOrigin() const { return mClientOrigin; }
    // The origin of a client talking to `peer`: clientOrigin, or, when that
    // transport is bound to every address, with the host of the interface
    // that routes to the peer (never the any-address).
    SipClientOrigin clientOriginFor(const QHostAddress& peer) const;
    // A library log line of the clients (sender "CPJSIP_EP_Wrapper").
    void clientLog(int level, const QString& text);
    // count: capacity of items on entry, number stored on return.
    void getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count);
    void onAddressAlive(const QString& addr, bool alive);
    void onAddressStatusInfo(const QString& contact, const QString& status, const QString& note, const QString& tuple,
                             const QString& statistic, const QString& radio_flags);
    static QString get_Parameter(const QStringList& params, const QString& paramName, const QString& defValue);

signals:
    void doLogMSG(int level, const QString& msg);
    void OnSessionStatus(CPJSIP_INV_Session* ssn, unsigned char rc = 0);
    void OnChangeMedia(CPJSIP_INV_Session* ssn, const WG67SDPGRSInfo& ed137GRSInfo);
    void OnDTMFInfo(CPJSIP_INV_Session* ssn, const QString& signal, const QString& duration);
    bool OnRegisterSessionStatus(CPJSIP_REG_Session* ssn);
    bool OnDeleteSession2DB(CPJSIP_REG_Session* ssn);
    bool OnStatusSession2DB(CPJSIP_AUTH_Session* ssn, bool as, bool fs, bool exp);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // The local address the system would use to reach `peer`; with no route
    // known, the first non-loopback IPv4 address of the host, loopback last.
    static QHostAddress localHostFor(const QHostAddress& peer);
    friend class CPJSIP_AppModuleHandler;
    friend class CIncomingSubscriptions;

    bool ConfigurePJ();
    void ReservePorts();
    void processDebugPJ();
    void processDowning();
    // A call whose INVITE is still waiting for its final answer.
    bool awaitsAnswer(CPJSIP_INV_Session* ssn) const;
    // Calls that have waited too long for their admission or route are
    // answered 500.
    void processRouteWaits();
    void processExpired();
    void processDeleted();
    void processUserDefined(CPJSIP_AUTH_Session* ssn);
    void sipLog(int level, const char* sender, const QString& text);
    void setLocalContact(const QByteArray& contact);

    // While stopping: answers the request 503 with Retry-After and says
    // true (handled); else false.
    bool refuseWhileStopping(pjsip_rx_data* rdata);
    // Drops the subscriptions that did not end within the stop's wait.
    void dropSubscriptions();
    bool on_rx_new_invite_request(pjsip_rx_data* rdata);
    bool on_rx_subscribe_request(pjsip_rx_data* rdata);
    bool on_rx_options_request(pjsip_rx_data* rdata);
    bool on_rx_register_request(pjsip_rx_data* rdata);
    bool on_rx_response(pjsip_rx_data* rdata, CPJSIP_INV_Session* ssn);
    bool on_rx_notify_request(pjsip_rx_data* rdata);
    bool on_rx_unhandled_request(pjsip_rx_data* rdata);
    void createClients();
    void startClients();
    void stopClients();
    bool clientsStopped();
    bool outSubscriptionsStopped();
    void deleteClients();

    // Admission steps.
    void admitNewRequest(pjsip_rx_data* rdata, const QString& method);
    void verifyCredentials(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata);
    void repeatAdmitted(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata);
    bool authorizeChange(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata);
    // 400 for a "*" Contact with an expiry or beside other Contacts.
    bool refuseBadWildcard(pjsip_rx_data* rdata);
    // Queries and removals (REGISTERs that bind nothing).
    static bool isAccountRequest(CPJSIP_REG_Session* ssn);
    QList<CPJSIP_REG_Session*> bindingsOf(qint32 account) const;
    // Those of `bindings` at an address a Contact of `msg` names.
    static QList<CPJSIP_REG_Session*> bindingsNamed(const QList<CPJSIP_REG_Session*>& bindings,
                                                    const osip_message_t* msg);
    // The request comes from where every binding of its account was
    // registered (false when the account has none).
    bool fromEveryBinding(CPJSIP_REG_Session* ssn) const;
    bool removalOutOfOrder(const QList<CPJSIP_REG_Session*>& bindings, pjsip_rx_data* rdata);
    void endBindings(const QList<CPJSIP_REG_Session*>& bindings, const QString& cid);
    // 200 with one Contact per binding; "Expires: 0" for a removal.
    void sendBindings(pjsip_rx_data* rdata, const QList<CPJSIP_REG_Session*>& bindings, bool removal);
    // Answers the query or removal of a session, then removes the session.
    void completeRegister(CPJSIP_REG_Session* ssn);
    void accountRequestOnBinding(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata, bool removeAll);
    void ensureServerTransaction(pjsip_rx_data* rdata);
    void sendChallenge(CPJSIP_REG_Session* ssn);
    void challengeUnknownAccount(CPJSIP_REG_Session* ssn);
    void sendRefusal(CPJSIP_REG_Session* ssn);
    // 503 "SBC server can not process <method> request" with Retry-After.
    SipMessagePtr createBusyResponse(pjsip_rx_data* rdata, const QString& method);
    void sendRegisterOk(CPJSIP_REG_Session* ssn, qint32 expire);
    CPJSIP_REG_Session* newInviteSession(pjsip_rx_data* rdata);
    // The table's session that `ssn` is (null when it is none): a
    // registration with a row by its id, any other by its key.
    CPJSIP_REG_Session* tableSession(CPJSIP_AUTH_Session* ssn) const;
    SipMessagePtr createResponse(pjsip_rx_data* rdata, int code, const QByteArray* reason = nullptr) const;
    bool sendResponse(pjsip_rx_data* rdata, SipMessagePtr response);

    // Calls (cpjsipepwrappercall.cpp).
    void processUserDefinedCall(CPJSIP_INV_Session* ssn);
    bool make_pjsip_invite_session(CPJSIP_INV_Session* ssn, int& st_code);
    bool make_route_invite_session(CPJSIP_INV_Session* ssn);
    // The call's wait for its answer starts (kept when it has started).
    void startCallWait(CPJSIP_INV_Session* ssn);
    void makeNextRouteStep(CPJSIP_INV_Session* ssn);
    // The final answer `code`, with `reason` in place of the usual text
    // when given, and a Retry-After of `retryAfter` seconds when positive.
    void answerCall(CPJSIP_INV_Session* ssn, int code, const char* reason = nullptr, int retryAfter = 0);
    void on_tsx_state_changed_dyn(pjsip_inv_session* inv, pjsip_transaction* tsx, pjsip_event* e,
                                  CPJSIP_INV_Session* ssn);
    void CheckForCancelMessage(pjsip_transaction* tsx, pjsip_event* e, CPJSIP_INV_Session* ssn);
    void releaseCall(CPJSIP_INV_Session* ssn, pjsip_inv_session* inv, pjsip_transaction* tsx, bool was_downing);
    void dropCall(CPJSIP_INV_Session* ssn, int code);
    void endCall(CPJSIP_INV_Session* ssn, int code);
    void releaseIfDown(CPJSIP_INV_Session* ssn);
    void watchEarlyCancel(pjsip_rx_data* rdata);
    void onEarlyCancel(const QString& key, SipTransaction* ist, SipTransaction* cancel);
    CPJSIP_INV_Session* liveCall(CPJSIP_AUTH_Session* ssn) const;
    // Routes the INVITE session's reports to the static callbacks.
    void connectInviteSession(pjsip_inv_session* inv);
    // One outgoing leg: dialog, media port, offer, INVITE sent.
    struct DialLeg {
        pjsip_inv_session* inv = nullptr;
        pjsip_dialog* dialog = nullptr;
        quint16 port = 0;
        QString localUri;
        QString targetUri;
    };
    // The REFER subscription of a received REFER (answers it 202) and the
    // report of the REFER dial's outcome to it.
    CIncomingSubscription* startReferSubscription(pjsip_transaction* tsx, CPJSIP_INV_Session* ssn);
    void reportReferDial(CPJSIP_INV_Session* ssn, bool dialled, CIncomingSubscription* sub);
    // Our REFER on an established call.
    bool startOutgoingRefer(CPJSIP_INV_Session* ssn, const QString& target);
    bool dialLeg(const QString& callerID, const QString& calledID, unsigned char mode, unsigned char ed137mode,
                 const QString& ed137freq, bool refer, DialLeg& leg);

    static bool app_on_rx_request(pjsip_rx_data* rdata);
    static bool app_on_rx_response(pjsip_rx_data* rdata);
    static int app_on_tx_request(osip_message_t* msg);
    static int app_on_tx_response(osip_message_t* msg);
    static void pj_log_wrapper(int level, const char* data, int len);

    PJIOQUEUE::cpjsiptransportmanager* m_pjsiptransportmanager;
    int m_pj_time_endp = 0;
    CIncomingSubscriptions* mInSubscriptions = nullptr;
    int mMaxSubscriptionsPerSource = CIncomingSubscriptions::kDefaultMaxSubscriptionsPerSource;
    COutgoingRegistrations* mOutRegistrations = nullptr;
    COutgoingSubscriptions* mOutSubscriptions = nullptr;
    COutgoingOptions* mOutOptions = nullptr;
    QString mEndpointStatus;
    QString mEndpointStatistic;
    CPortHolder m_port_usage;
    QHostAddress m_media_address;
    pj_sock_t m_sock = -1;
    pjsip_endpoint* mEndpoint = nullptr;
    PJIOQUEUE::cpjsipioqueue* mIoQueue = nullptr;
    QString mEndpointAddress;
    QList<CPJSIP_INV_Session*> mWaitDownList;
    // Calls waiting for their admission or route, with the moment they stop
    // waiting.
    QHash<CPJSIP_INV_Session*, QDeadlineTimer> mRouteWaits;
    int mRouteWaitMs = kRouteWaitMs;
    QHash<QString, CPJSIP_REG_Session*> mRegSSNList;
    // The registrations of the table that have a database row, by its id.
    QHash<qint32, CPJSIP_REG_Session*> mRegByRow;
    QList<CPJSIP_REG_Session*> mRemovedSSNList;   // deleted on the next pump
    QByteArray mModuleName;
    unsigned char mLocalContactHolder[121] = {};
    // Port of the local contact's transport when that is bound to every
    // address (0 otherwise).
    quint16 mAnyAddressContactPort = 0;
    pjsip_module mAppModule;
    bool mStopping = false;
    QElapsedTimer mStopClock;   // started by ShutDown
    std::unique_ptr<CPJSIP_AppModuleHandler> mAppHandler;
    QHash<QString, QString> mTransports;
    SipClientOrigin mClientOrigin;
    int m_pj_log_level;
    int m_log_level = 7;
};
