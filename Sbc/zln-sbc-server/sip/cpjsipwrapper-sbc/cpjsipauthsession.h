#pragma once
#include "cpjsiptypes.h"

#include "Sbc/sipstack/sipdigestserver.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

class CPJSIP_EP_Wrapper;

// Authorisation status of a session. The registrar database stores the
// numbers.
enum EPJAuthStatus {
    pjASnone = -1,
    pjASwaitDefineUser = 0,
    pjASwaitAuthUser = 1,
    pjASuserDefined = 2,
    pjASuserUnknown = 3,
    pjASuserAuthFail = 4,
    pjASuserSpamTimeout = 5,
    pjASuserBlocked = 6,
    pjASuserCallLimited = 7,
    pjASuserRemoved = 8,
};

// Function status of a session (stored by the registrar database).
enum EPJFuncStatus {
    pjFSuserDefining = 0,
    pjFSrouteDefining = 1,
    pjFSrouting = 2,
    pjFSwaitDowning = 99,
};

// How the password of an account is verified.
enum EPJAuthMode {
    pjAMnone = -1,
    pjAMstatic = 0,       // admitted without a challenge
    pjAMplantPSWD = 1,    // plain password
    pjAMdigestPSWD = 2,   // MD5 of user ":" realm ":" password
};

// Kind of request a session stands for.
enum EAuthReqType {
    artUnknown = -1,
    artRegister = 0,
    artInvite = 1,
    artSubscribe = 2,
};

// "pjASwaitAuthUser(1)"; "Unknown(<n>)" outside the enumeration.
QString AuthSessionStatusNames(EPJAuthStatus status);

// One admission of a REGISTER or INVITE: who sent it, what the registrar
// database answered and the digest verifier. Every status change is
// reported to the endpoint.
class CPJSIP_AUTH_Session
{
public:
    CPJSIP_AUTH_Session(CPJSIP_EP_Wrapper* wrapper, pjsip_rx_data* rdata, bool is_incoming);
    virtual ~CPJSIP_AUTH_Session();
    CPJSIP_AUTH_Session(const CPJSIP_AUTH_Session&) = delete;
    CPJSIP_AUTH_Session& operator=(const CPJSIP_AUTH_Session&) = delete;

    // "%1|%2|%3:%4" (database id, user, host, port) with a database id,
    // else the Call-ID.
    virtual QString ssnDesc();

    // Stores the status, then tells the endpoint (also when unchanged).
    void set_AStatus(EPJAuthStatus status);
    void set_FStatus(EPJFuncStatus status);
    void set_AMode(EPJAuthMode mode) { m_AuthMode = mode; }
    // Stores the id of the session's database row, then tells the endpoint.
    void set_db_id(qint32 id);
    // The database could not answer for the session (its statement failed):
    // a refusal then tells of a server fault, not of the account.
    void set_db_failure() { m_db_failure = true; }
    bool db_failure() const { return m_db_failure; }
    // The database did not take the session's statement in time.
    void set_db_refused() { m_db_refused = true; }
    bool db_refused() const { return m_db_refused; }
    // The database knows no such account: the session stands in for one so
    // that the answers are those a known account gets, and is never admitted.
    void set_unknown_account() { m_unknown_account = true; }
    bool unknown_account() const { return m_unknown_account; }
    // The account the database found for the request (-1: none known).
    void set_account_id(qint32 id) { m_account_id = id; }
    qint32 account_id() const { return m_account_id; }
    // The request's credentials were verified while the session had no row
    // yet: the engine now asks the database to admit it (limits, row).
    void set_authenticated() { m_authenticated = true; }
    bool authenticated() const { return m_authenticated; }
    // What the session's database row holds, as far as the engine knows:
    // the statuses the procedure that made the row answered, then those
    // written since; -1 while unknown. A status the row holds already is
    // not written again.
    void set_row_status(int astatus, int fstatus)
    {
        m_row_astatus = astatus;
        m_row_fstatus = fstatus;
    }
    int row_astatus() const { return m_row_astatus; }
    int row_fstatus() const { return m_row_fstatus; }
    // The database has ended the session's row itself (a registration
    // replaced by a new one at its contact address): its removal ends
    // nothing more there.
    void set_row_ended() { m_row_ended = true; }
    bool row_ended() const { return m_row_ended; }
    void set_Passwd(const QString& passwd) { m_passwd = passwd; }
    void set_Realm(const QString& realm) { m_realm = realm; }
    void set_Expire(qint32 expire) { m_expire = expire; }
    void set_cid(const QString& cid) { m_cid = cid; }
    // Keeps a copy of the request (none for null) in place of the stored one.
    void set_RData(pjsip_rx_data* rdata);
    // "name[id]": the id is read from the trailing brackets (-1 when it is
    // no number); a name without "[" leaves the id alone.
    void set_transport_name(const QString& name);

    QString userName() const { return m_user_name; }
    QString userHost() const { return m_user_host; }
    quint16 userPort() const { return m_user_port; }
    QString transportName() const { return m_local_transport_name; }
    qint32 transport_id() const { return m_local_transport_id; }
    EAuthReqType authTypeReq() const { return mAuthReqType; }
    QString get_cid() const { return m_cid; }
    qint32 get_db_id() const { return m_db_id; }
    bool is_db_init() const { return m_db_id >= 0; }
    EPJAuthStatus get_AStatus() const { return m_AuthStatus; }
    EPJAuthMode get_AMode() const { return m_AuthMode; }
    EPJFuncStatus get_FStatus() const { return m_FuncStatus; }
    bool is_incoming() const { return m_is_incoming; }
    pjsip_rx_data* get_RData() const { return m_rdata; }
    QString get_realm() const { return m_realm; }
    SipDigestServer* get_auth_srv() { return &m_auth_srv; }
    QString get_passwd() const { return m_passwd; }
    qint32 get_expire() const { return m_expire; }
    // The source of the stored request: for an admitted registration, the
    // address it was admitted (or last refreshed) from.
    bool fromSameSource(const SipPacketInfo& info) const;
    // MD5 of Latin-1 user ":" realm ":" password (16 bytes).
    QByteArray get_digest_hash();
    // The stored request's To / From URI, empty without one.
    QString get_AttrTo();
    QString get_AttrFrom();
    // Whom the request calls: the To URI, or the Request-URI when that
    // names another user than the To header does.
    QString get_AttrCallee();

    // Expiry a REGISTER gives for its (first) binding: the Contact's
    // "expires" parameter, else the Expires header; -1 when it gives none
    // (or no number).
    static qint32 requestedExpiry(const osip_message_t* msg);
    // Expiry of a REGISTER that gives none.
    static constexpr qint32 kDefaultRegisterExpiry = 3600;

    // When the session's wait (for credentials, or of a registration) ends.
    void set_deadline(qint64 msecs) { m_deadline.setRemainingTime(msecs); }
    bool deadline_passed() const { return m_deadline.hasExpired(); }
    // The same against a clock read once for many sessions.
    bool deadline_passed(const QDeadlineTimer& now) const { return !m_deadline.isForever() && m_deadline <= now; }
    // Whole seconds left of the wait, rounded up (0 once it is over).
    qint32 remaining_seconds() const
    {
        if (m_deadline.isForever())
            return m_expire;
        const qint64 ms = m_deadline.remainingTime();
        return ms <= 0 ? 0 : qint32((ms + 999) / 1000);
    }

protected:
    EAuthReqType mAuthReqType = artUnknown;

private:
    QString printUri(bool to);

    CPJSIP_EP_Wrapper* m_wrapper;
    QString m_cid;
    QString m_user_name;
    QString m_user_host;
    quint16 m_user_port = 0;
    QString m_local_transport_name;
    qint32 m_local_transport_id = -1;
    bool m_is_spammer = false;
    EPJAuthStatus m_AuthStatus = pjASnone;
    EPJFuncStatus m_FuncStatus = pjFSuserDefining;
    EPJAuthMode m_AuthMode = pjAMnone;
    qint32 m_db_id = -1;
    bool m_db_failure = false;
    bool m_db_refused = false;
    bool m_unknown_account = false;
    qint32 m_account_id = -1;
    bool m_authenticated = false;
    int m_row_astatus = -1;
    int m_row_fstatus = -1;
    bool m_row_ended = false;
    bool m_is_incoming;
    qint32 m_expire = 0;
    pjsip_rx_data* m_rdata = nullptr;
    QString m_passwd;
    QString m_realm;
    SipDigestServer m_auth_srv;
    QByteArray m_DigestHash;
    QString m_AttrTo;
    QString m_AttrFrom;
    QString m_Contact;
    QString m_stmp;
    QDeadlineTimer m_deadline{QDeadlineTimer::Forever};
};

// A REGISTER session (and the base of an INVITE session) with the release
// record that goes to the database when the session is removed.
class CPJSIP_REG_Session : public CPJSIP_AUTH_Session
{
public:
    CPJSIP_REG_Session(CPJSIP_EP_Wrapper* wrapper, pjsip_rx_data* rdata, bool is_incoming);

    void set_rel_all(int status, int rel_type, const QString& desc);
    int get_rel_type() const { return m_rel_type; }
    int get_rel_status() const { return m_rel_status; }
    QString get_rel_desc() const { return m_rel_desc; }

    // Expiry granted when the registration was admitted; -1 before.
    qint32 get_granted_expire() const { return m_granted_expire; }
    void set_granted_expire(qint32 expire) { m_granted_expire = expire; }

protected:
    // For sessions of another request type (an INVITE).
    CPJSIP_REG_Session(CPJSIP_EP_Wrapper* wrapper, pjsip_rx_data* rdata, bool is_incoming, EAuthReqType type);

private:
    friend class CPJSIP_EP_Wrapper;
    QString m_rel_desc = QStringLiteral("unknown reason");
    int m_rel_type = 0;
    int m_rel_status = 0;
    qint32 m_granted_expire = -1;
};
