// Admission of REGISTER and INVITE requests: the session table, the engine's
// verdicts, the digest challenge and its verification.
#include "cpjsipepwrapper.h"

#include "cpjutils.h"

#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/sipstack/sipstack.h"

#include <algorithm>

namespace {

// The session whose credentials the digest verifier is looking up.
CPJSIP_AUTH_Session* lookUpAuthSSN = nullptr;

QString methodName(const osip_message_t* msg)
{
    return MSG_IS_INVITE(msg) ? QStringLiteral("INVITE") : QStringLiteral("REGISTER");
}

// Contacts of a request: whether one is the wildcard "*" and how many there are.
int contactCount(const osip_message_t* msg, bool* wildcard)
{
    *wildcard = false;
    const int n = osip_list_size(&msg->contacts);
    for (int i = 0; i < n; ++i) {
        const auto* c = static_cast<const osip_contact_t*>(osip_list_get(&msg->contacts, i));
        if (c && !c->url && c->displayname && qstrcmp(c->displayname, "*") == 0)
            *wildcard = true;
    }
    return n;
}

// What a REGISTER asks of the registrar: a binding (added, refreshed), the
// list of the current bindings (no Contact), the removal of every binding
// ("*") or of the bindings it names (expiry 0).
enum class RegisterKind { Bind, Query, RemoveAll, Remove };

RegisterKind registerKind(const osip_message_t* msg)
{
    bool wildcard = false;
    const int contacts = contactCount(msg, &wildcard);
    if (wildcard)
        return RegisterKind::RemoveAll;
    if (contacts == 0)
        return RegisterKind::Query;
    if (CPJSIP_AUTH_Session::requestedExpiry(msg) == 0)
        return RegisterKind::Remove;
    return RegisterKind::Bind;
}

// The URI of a request's first Contact that has one; null without.
const osip_uri_t* contactUri(const osip_message_t* msg, int index = 0)
{
    if (!msg)
        return nullptr;
    const auto* c = static_cast<const osip_contact_t*>(osip_list_get(&msg->contacts, index));
    return c ? c->url : nullptr;
}

// A registration binds its account at the address of its contact, the host
// and port its session holds (those of the request's first Contact): routing
// reaches it there, whatever the contact's user part (which some phones
// change at every start). Two registrations of an account at one address are
// one binding: the later replaces the earlier, and a removal that names the
// address removes both. Hosts are compared without regard to case, ports as
// numbers, an absent port (0) not being 5060 (RFC 3261 19.1.4); the
// registrar database compares the same way when it replaces a binding
// (ADMIT_REGISTER_SESSION).
bool boundAt(const CPJSIP_REG_Session* ssn, const osip_uri_t* contact)
{
    if (!ssn || !contact)
        return false;
    const quint16 port = QByteArray(contact->port).toUShort();
    return ssn->userPort() == port
           && ssn->userHost().compare(QString::fromUtf8(contact->host), Qt::CaseInsensitive) == 0;
}

// The sequence number of a request's CSeq; 0 when it has none.
quint32 cseqNumber(const osip_message_t* msg)
{
    if (!msg || !msg->cseq || !msg->cseq->number)
        return 0;
    bool ok = false;
    const uint n = QByteArray(msg->cseq->number).trimmed().toUInt(&ok);
    return ok ? quint32(n) : 0;
}

} // namespace

QString CPJSIP_EP_Wrapper::regSessionKey(const QString& host, quint16 port, const QString& user, const QString& cid)
{
    // Put together as it is: no placeholder in a peer's text is expanded
    // (with QString::arg a host "h%2" and a host "h5060" gave the same key).
    return host + QLatin1Char(':') + QString::number(port) + QLatin1Char('|') + user + QLatin1Char('|') + cid;
}

CPJSIP_REG_Session* CPJSIP_EP_Wrapper::findRegSession(pjsip_rx_data* rdata)
{
    if (!rdata || !rdata->msg)
        return nullptr;
    const QString cid = QString::fromLatin1(SipMessage::callId(rdata->msg));
    QString host;
    quint16 port = 0;
    const QString user = CPJUtils::extractUserEx(rdata->msg, host, port);
    if (cid.isEmpty() || user.isEmpty())
        return nullptr;
    return mRegSSNList.value(regSessionKey(host, port, user, cid), nullptr);
}

bool CPJSIP_EP_Wrapper::addRegSession(CPJSIP_REG_Session* ssn)
{
    if (!ssn)
        return false;
    const QString key = regSessionKey(ssn->userHost(), ssn->userPort(), ssn->userName(), ssn->get_cid());
    if (mRegSSNList.contains(key))
        return false;
    const bool accepted = emit OnRegisterSessionStatus(ssn);
    if (accepted)
        mRegSSNList.insert(key, ssn);
    return accepted;
}

void CPJSIP_EP_Wrapper::removeRegSession(CPJSIP_REG_Session* ssn, bool without_del)
{
    if (!ssn)
        return;
    const QString key = regSessionKey(ssn->userHost(), ssn->userPort(), ssn->userName(), ssn->get_cid());
    // Only a session of the table is removed (and only once).
    if (mRegSSNList.value(key) != ssn)
        return;
    mRegSSNList.remove(key);
    if (ssn->is_db_init() && mRegByRow.value(ssn->get_db_id()) == ssn)
        mRegByRow.remove(ssn->get_db_id());
    if (without_del)
        return;
    emit OnDeleteSession2DB(ssn);
    // Callers may still be inside the session: it goes on the next pump.
    mRemovedSSNList.append(ssn);
}

void CPJSIP_EP_Wrapper::setLookupSession(CPJSIP_AUTH_Session* ssn)
{
    lookUpAuthSSN = ssn;
}

int CPJSIP_EP_Wrapper::getAuthErrorDescByAuthStatus(EAuthReqType type, EPJAuthStatus status, QByteArray& reason)
{
    switch (status) {
    case pjASuserUnknown: reason = "User not found"; return 404;
    case pjASuserAuthFail: reason = "User or password not found"; return 404;
    case pjASuserSpamTimeout: reason = "Spam host detected"; return 403;
    case pjASuserBlocked: reason = "User blocked"; return 406;
    case pjASuserCallLimited: reason = "Call limit detected"; return 403;
    case pjASuserRemoved:
        if (type == artInvite) {
            reason = "User is not acceptable now";
            return 406;
        }
        break;
    default: break;
    }
    reason.clear();
    return 200;
}

int CPJSIP_EP_Wrapper::on_lookup_cred(const QByteArray& realm, const QByteArray& acc_name, SipDigestCredential& cred)
{
    CPJSIP_AUTH_Session* ssn = lookUpAuthSSN;
    if (!ssn || realm != ssn->get_realm().toLatin1() || acc_name != ssn->userName().toLatin1())
        return 403;
    switch (ssn->get_AMode()) {
    case pjAMplantPSWD:
        cred.password = ssn->get_passwd().toLatin1();
        cred.ha1Hex.clear();
        return 0;
    case pjAMdigestPSWD:
        cred.password.clear();
        cred.ha1Hex = ssn->get_digest_hash().toHex();
        return 0;
    default:
        return 403;
    }
}

SipMessagePtr CPJSIP_EP_Wrapper::createResponse(pjsip_rx_data* rdata, int code, const QByteArray* reason) const
{
    if (!rdata || !rdata->msg)
        return SipMessagePtr();
    if (rdata->tsx)
        return reason ? rdata->tsx->createResponse(code, *reason) : rdata->tsx->createResponse(code);
    return reason ? SipResponse::createWithReason(rdata->msg, code, *reason) : SipResponse::create(rdata->msg, code);
}

bool CPJSIP_EP_Wrapper::sendResponse(pjsip_rx_data* rdata, SipMessagePtr response)
{
    if (!rdata || !response)
        return false;
    if (rdata->tsx)
        return rdata->tsx->respond(std::move(response));
    return mEndpoint && mEndpoint->sendResponseStateless(response.get(), rdata->info);
}

CPJSIP_REG_Session* CPJSIP_EP_Wrapper::newInviteSession(pjsip_rx_data* rdata)
{
    return new CPJSIP_INV_Session(this, nullptr, true, rdata);
}

CPJSIP_REG_Session* CPJSIP_EP_Wrapper::tableSession(CPJSIP_AUTH_Session* ssn) const
{
    if (!ssn)
        return nullptr;
    // mRegByRow holds registrations of the table only.
    if (ssn->authTypeReq() == artRegister && ssn->is_db_init()) {
        CPJSIP_REG_Session* byRow = mRegByRow.value(ssn->get_db_id(), nullptr);
        if (byRow && static_cast<CPJSIP_AUTH_Session*>(byRow) == ssn)
            return byRow;
    }
    CPJSIP_REG_Session* found =
        mRegSSNList.value(regSessionKey(ssn->userHost(), ssn->userPort(), ssn->userName(), ssn->get_cid()), nullptr);
    return found == ssn ? found : nullptr;
}

void CPJSIP_EP_Wrapper::process_rx_to_register(pjsip_rx_data* rdata)
{
    if (!rdata || !rdata->msg || !mEndpoint)
        return;
    const QString method = methodName(rdata->msg);
    if (MSG_IS_REGISTER(rdata->msg) && refuseBadWildcard(rdata))
        return;
    CPJSIP_REG_Session* ssn = findRegSession(rdata);
    if (!ssn) {
        admitNewRequest(rdata, method);
        return;
    }
    switch (ssn->get_AStatus()) {
    case pjASwaitAuthUser:
        verifyCredentials(ssn, rdata);
        break;
    case pjASuserDefined:
        if (ssn->authTypeReq() == artRegister) {
            if (!authorizeChange(ssn, rdata))
                break;
            // A query or a "*" that names an admitted registration's own
            // address and Call-ID is about the account, not that binding.
            const RegisterKind kind = registerKind(rdata->msg);
            if (kind == RegisterKind::Query || kind == RegisterKind::RemoveAll) {
                accountRequestOnBinding(ssn, rdata, kind == RegisterKind::RemoveAll);
                break;
            }
        }
        repeatAdmitted(ssn, rdata);
        break;
    default:
        if (logs(4))
            LogMSG(4, QStringLiteral("AUTH_SSN[%1] %2 in status %3 - dropped")
                      .arg(ssn->get_cid(), method, AuthSessionStatusNames(ssn->get_AStatus())));
        break;
    }
}

void CPJSIP_EP_Wrapper::admitNewRequest(pjsip_rx_data* rdata, const QString& method)
{
    // Retransmissions of the request are answered by its transaction from
    // now on and never come back here.
    rdata->tsx = mEndpoint->createServerTransaction(rdata->msg, rdata->info);
    std::unique_ptr<CPJSIP_REG_Session> ssn(MSG_IS_INVITE(rdata->msg) ? newInviteSession(rdata)
                                                                       : new CPJSIP_REG_Session(this, rdata, true));
    const QByteArray cid = SipMessage::callId(rdata->msg);
    if (rdata->info.sock < 0 || cid.isEmpty()) {
        const QByteArray reason = QStringLiteral("SBC server - bad %1 request").arg(method).toLatin1();
        sendResponse(rdata, createResponse(rdata, 501, &reason));
        return;
    }
    const QString key = QStringLiteral("UDP|%1|%2").arg(rdata->info.localAddress.toString()).arg(rdata->info.localPort);
    ssn->set_transport_name(mTransports.value(key));
    ssn->set_cid(QString::fromLatin1(cid));
    // A query or a removal binds nothing: the database is asked who the
    // account is with no expiry, so that it keeps no session for it.
    if (MSG_IS_REGISTER(rdata->msg) && registerKind(rdata->msg) != RegisterKind::Bind)
        ssn->set_Expire(0);
    if (addRegSession(ssn.get())) {
        CPJSIP_REG_Session* admitted = ssn.release();
        sendResponse(admitted->get_RData(), createResponse(admitted->get_RData(), 100));
        return;
    }
    // Refused by the engine (database not connected, queue full): a
    // temporary state, which the client is asked to retry.
    sendResponse(rdata, createBusyResponse(rdata, method));
}

SipMessagePtr CPJSIP_EP_Wrapper::createBusyResponse(pjsip_rx_data* rdata, const QString& method)
{
    const QByteArray reason = QStringLiteral("SBC server can not process %1 request").arg(method).toLatin1();
    SipMessagePtr response = createResponse(rdata, 503, &reason);
    if (response)
        SipMessage::addHeader(response.get(), "Retry-After", QByteArray::number(RetryAfterSeconds));
    return response;
}

void CPJSIP_EP_Wrapper::verifyCredentials(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata)
{
    rdata->tsx = mEndpoint->createServerTransaction(rdata->msg, rdata->info);
    setLookupSession(ssn);
    const int verified = ssn->get_auth_srv()->verify(
        rdata->msg, [](const QByteArray& realm, const QByteArray& user, SipDigestCredential& cred) {
            return on_lookup_cred(realm, user, cred) == 0;
        });
    setLookupSession(nullptr);
    // A session standing in for an unknown account is never admitted.
    const int code = (verified == 200 && ssn->unknown_account()) ? 403 : verified;
    if (ssn->unknown_account() && logs(3))
        LogMSG(3, QStringLiteral("AUTH_SSN[%1] unknown account %2 - answered %3 as a wrong password")
                      .arg(ssn->get_cid(), ssn->userName())
                      .arg(code));
    ssn->set_RData(rdata);
    const bool isRegister = ssn->authTypeReq() == artRegister;
    if (code != 200) {
        SipMessagePtr response = createResponse(ssn->get_RData(), code);
        // A 401 always tells how to authenticate.
        if (response && code == 401)
            ssn->get_auth_srv()->addChallenge(response.get());
        sendResponse(ssn->get_RData(), std::move(response));
        ssn->set_rel_all(3, 2, QStringLiteral("authentication failed"));
        ssn->set_AStatus(pjASuserAuthFail);
        removeRegSession(ssn, false);
        return;
    }
    if (isRegister) {
        // The address-of-record is the To URI: an account manages its own
        // bindings only (RFC 3261 10.3 steps 4 and 5).
        const osip_message_t* msg = ssn->get_RData()->msg;
        const QString toUser = (msg->to && msg->to->url) ? CPJUtils::extractUser(msg->to->url) : QString();
        if (toUser != ssn->userName()) {
            if (logs(3))
                LogMSG(3, QStringLiteral("AUTH_SSN[%1] REGISTER for %2 with the credentials of %3 - refused: an "
                                         "account registers only its own address")
                              .arg(ssn->get_cid(), toUser, ssn->userName()));
            sendResponse(ssn->get_RData(), createResponse(ssn->get_RData(), 403));
            ssn->set_rel_all(3, 2, QStringLiteral("registration of another account"));
            ssn->set_AStatus(pjASuserAuthFail);
            removeRegSession(ssn, false);
            return;
        }
        // What the authenticated request asks is what is done.
        if (registerKind(msg) != RegisterKind::Bind) {
            completeRegister(ssn);
            return;
        }
        const qint32 named = CPJSIP_AUTH_Session::requestedExpiry(msg);
        ssn->set_Expire(named >= 0 ? named : CPJSIP_AUTH_Session::kDefaultRegisterExpiry);
    }
    if (ssn->is_db_init()) {
        // The database made the session's row before the challenge.
        if (isRegister) {
            ssn->set_granted_expire(ssn->get_expire());
            sendRegisterOk(ssn, ssn->get_expire());
        }
        ssn->set_AStatus(pjASuserDefined);
        return;
    }
    // Now the database admits it (limits, row); the answer follows its verdict.
    ssn->set_authenticated();
    if (emit OnRegisterSessionStatus(ssn)) {
        // A call is told at once that it is being dealt with, whatever the
        // database does (its caller may cancel it from now on), and waits
        // for its admission and route no longer than a call waits.
        if (auto* call = dynamic_cast<CPJSIP_INV_Session*>(ssn)) {
            sendResponse(call->get_RData(), createResponse(call->get_RData(), 100));
            startCallWait(call);
        }
        return;
    }
    const pjsip_rx_data* rd = ssn->get_RData();
    sendResponse(ssn->get_RData(), createBusyResponse(ssn->get_RData(), methodName(rd->msg)));
    ssn->set_rel_all(3, 2, QStringLiteral("not admitted: the database is busy"));
    removeRegSession(ssn, false);
}

void CPJSIP_EP_Wrapper::repeatAdmitted(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata)
{
    if (ssn->authTypeReq() != artRegister) {
        ssn->set_RData(rdata);
        return;
    }
    // A refresh: reported to the engine, then answered with the expiry
    // granted at admission; one that names none asks for the registrar's.
    ensureServerTransaction(rdata);
    ssn->set_RData(rdata);
    const qint32 named = CPJSIP_AUTH_Session::requestedExpiry(rdata->msg);
    const qint32 requested = named >= 0 ? named : CPJSIP_AUTH_Session::kDefaultRegisterExpiry;
    if (requested == 0) {
        // An expiry 0 ends the registration and every other binding of the
        // account at the contacts it names; the answer lists what remains.
        QList<CPJSIP_REG_Session*> bindings = bindingsOf(ssn->account_id());
        QList<CPJSIP_REG_Session*> ending = bindingsNamed(bindings, rdata->msg);
        if (!ending.contains(ssn))
            ending.prepend(ssn);
        endBindings(ending, ssn->get_cid());
        for (CPJSIP_REG_Session* gone : qAsConst(ending))
            bindings.removeAll(gone);
        sendBindings(rdata, bindings, true);
        return;
    }
    ssn->set_Expire(requested);
    emit OnRegisterSessionStatus(ssn);
    const qint32 granted = ssn->get_granted_expire() >= 0 ? ssn->get_granted_expire() : ssn->get_expire();
    sendRegisterOk(ssn, granted);
    ssn->set_deadline(qint64(granted) * 1000);
}

void CPJSIP_EP_Wrapper::ensureServerTransaction(pjsip_rx_data* rdata)
{
    if (!rdata->tsx)
        rdata->tsx = mEndpoint->createServerTransaction(rdata->msg, rdata->info);
}

bool CPJSIP_EP_Wrapper::authorizeChange(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata)
{
    // A registration is changed without credentials only from where it was
    // registered. From anywhere else the request is challenged like a new
    // registration, with the account's credentials the session holds; an
    // account admitted without a password is admitted so again.
    const EPJAuthMode mode = ssn->get_AMode();
    if (ssn->fromSameSource(rdata->info) || (mode != pjAMplantPSWD && mode != pjAMdigestPSWD))
        return true;
    ensureServerTransaction(rdata);
    SipDigestServer* srv = ssn->get_auth_srv();
    int code = 401;
    if (!srv->nonce().isEmpty()) {
        setLookupSession(ssn);
        code = srv->verify(rdata->msg, [](const QByteArray& realm, const QByteArray& user, SipDigestCredential& cred) {
            return on_lookup_cred(realm, user, cred) == 0;
        });
        setLookupSession(nullptr);
    }
    if (code == 200)
        return true;
    SipMessagePtr response = createResponse(rdata, code);
    if (response && code == 401) {
        srv->setRealm(ssn->get_realm().toLatin1());
        srv->addChallenge(response.get());
    }
    if (logs(3))
        LogMSG(3, QStringLiteral("AUTH_SSN[%1] change from %2:%3 answered %4")
                      .arg(ssn->ssnDesc(), rdata->info.source.toString())
                      .arg(rdata->info.sourcePort)
                      .arg(code));
    sendResponse(rdata, std::move(response));
    return false;
}

bool CPJSIP_EP_Wrapper::refuseBadWildcard(pjsip_rx_data* rdata)
{
    bool wildcard = false;
    const int contacts = contactCount(rdata->msg, &wildcard);
    // "*" stands alone and only removes: any other expiry (none included)
    // or another Contact makes the request invalid, whoever sends it.
    if (!wildcard || (contacts == 1 && SipMessage::expires(rdata->msg) == 0))
        return false;
    ensureServerTransaction(rdata);
    if (logs(3))
        LogMSG(3, QStringLiteral("REGISTER [cid=%1] with a wildcard Contact and an expiry or Contacts - refused")
                      .arg(QString::fromLatin1(SipMessage::callId(rdata->msg))));
    sendResponse(rdata, createResponse(rdata, 400));
    return true;
}

QList<CPJSIP_REG_Session*> CPJSIP_EP_Wrapper::bindingsNamed(const QList<CPJSIP_REG_Session*>& bindings,
                                                             const osip_message_t* msg)
{
    QList<CPJSIP_REG_Session*> named;
    for (CPJSIP_REG_Session* binding : bindings) {
        for (int i = 0; msg && i < osip_list_size(&msg->contacts); ++i) {
            if (boundAt(binding, contactUri(msg, i))) {
                named.append(binding);
                break;
            }
        }
    }
    return named;
}

void CPJSIP_EP_Wrapper::OnBindingsReplaced(const QList<qint32>& rows)
{
    // The database ended these rows itself when a new registration of
    // their contact address was admitted: the sessions go without another
    // end of their rows.
    for (const qint32 row : rows) {
        CPJSIP_REG_Session* ssn = mRegByRow.value(row, nullptr);
        if (!ssn)
            continue;
        ssn->set_row_ended();
        ssn->set_rel_all(0, 2, QStringLiteral("registration replaced"));
        if (logs(3))
            LogMSG(3, QStringLiteral("REG_SSN[%1] replaced by a new registration of its contact - removed")
                          .arg(ssn->ssnDesc()));
        removeRegSession(ssn, false);
    }
}

QList<CPJSIP_REG_Session*> CPJSIP_EP_Wrapper::bindingsOf(qint32 account) const
{
    // Every admitted registration of the account, whatever its Call-ID and
    // address (RFC 3261 10.3 step 6), in a fixed order.
    QList<CPJSIP_REG_Session*> bindings;
    if (account < 0)
        return bindings;
    for (CPJSIP_REG_Session* ssn : qAsConst(mRegSSNList)) {
        if (ssn->authTypeReq() == artRegister && ssn->get_AStatus() == pjASuserDefined && ssn->account_id() == account
            && !isAccountRequest(ssn))
            bindings.append(ssn);
    }
    std::sort(bindings.begin(), bindings.end(), [](CPJSIP_REG_Session* a, CPJSIP_REG_Session* b) {
        if (a->get_db_id() != b->get_db_id())
            return a->get_db_id() < b->get_db_id();
        return a->get_cid() < b->get_cid();
    });
    return bindings;
}

bool CPJSIP_EP_Wrapper::fromEveryBinding(CPJSIP_REG_Session* ssn) const
{
    const QList<CPJSIP_REG_Session*> bindings = bindingsOf(ssn->account_id());
    if (bindings.isEmpty() || !ssn->get_RData())
        return false;
    for (CPJSIP_REG_Session* binding : bindings) {
        if (!binding->fromSameSource(ssn->get_RData()->info))
            return false;
    }
    return true;
}

bool CPJSIP_EP_Wrapper::removalOutOfOrder(const QList<CPJSIP_REG_Session*>& bindings, pjsip_rx_data* rdata)
{
    // A binding of the request's own Call-ID is changed only by a later
    // request; otherwise the whole update is aborted.
    const QString cid = QString::fromLatin1(SipMessage::callId(rdata->msg));
    const quint32 cseq = cseqNumber(rdata->msg);
    for (CPJSIP_REG_Session* ssn : bindings) {
        const quint32 bound = ssn->get_RData() ? cseqNumber(ssn->get_RData()->msg) : 0;
        if (ssn->get_cid() != cid || cseq > bound)
            continue;
        if (logs(3))
            LogMSG(3, QStringLiteral("REG_SSN[%1] removal with CSeq %2 not above %3 - refused")
                          .arg(ssn->ssnDesc())
                          .arg(cseq)
                          .arg(bound));
        return true;
    }
    return false;
}

void CPJSIP_EP_Wrapper::endBindings(const QList<CPJSIP_REG_Session*>& bindings, const QString& cid)
{
    for (CPJSIP_REG_Session* ssn : bindings) {
        ssn->set_Expire(0);
        emit OnRegisterSessionStatus(ssn);
        ssn->set_rel_all(0, 2, QStringLiteral("registration removed"));
        if (logs(3))
            LogMSG(3, QStringLiteral("REG_SSN[%1] removed [cid=%2]").arg(ssn->ssnDesc(), cid));
        removeRegSession(ssn, false);
    }
}

void CPJSIP_EP_Wrapper::sendBindings(pjsip_rx_data* rdata, const QList<CPJSIP_REG_Session*>& bindings, bool removal)
{
    SipMessagePtr response = createResponse(rdata, 200);
    if (!response)
        return;
    // One Contact per current binding, with the seconds it has left.
    for (CPJSIP_REG_Session* binding : bindings) {
        const osip_message_t* msg = binding->get_RData() ? binding->get_RData()->msg : nullptr;
        const osip_uri_t* uri = contactUri(msg);
        osip_contact_t* contact = nullptr;
        if (!uri || osip_contact_init(&contact) != 0 || !contact)
            continue;
        if (osip_uri_clone(uri, &contact->url) != 0) {
            osip_contact_free(contact);
            continue;
        }
        const QByteArray left = QByteArray::number(binding->remaining_seconds());
        osip_contact_param_add(contact, osip_strdup("expires"), osip_strdup(left.constData()));
        osip_list_add(&response->contacts, contact, -1);
    }
    if (removal)
        SipMessage::addHeader(response.get(), "Expires", "0");
    osip_message_force_update(response.get());
    sendResponse(rdata, std::move(response));
}

void CPJSIP_EP_Wrapper::completeRegister(CPJSIP_REG_Session* ssn)
{
    // A query or a removal whose account is authenticated (or needs no
    // digest): answered here; the request itself binds nothing.
    pjsip_rx_data* rd = ssn->get_RData();
    const QString cid = ssn->get_cid();
    const RegisterKind kind = rd ? registerKind(rd->msg) : RegisterKind::Query;
    QList<CPJSIP_REG_Session*> bindings = bindingsOf(ssn->account_id());
    QList<CPJSIP_REG_Session*> ending;
    if (kind == RegisterKind::RemoveAll) {
        ending = bindings;
    } else if (kind == RegisterKind::Remove) {
        // The bindings of the account at the contacts the request names
        // (RFC 3261 10.3 step 7).
        ending = bindingsNamed(bindings, rd->msg);
    }
    const bool removal = kind != RegisterKind::Query;
    if (removal && removalOutOfOrder(ending, rd)) {
        sendResponse(rd, createResponse(rd, 400));
    } else {
        endBindings(ending, cid);
        for (CPJSIP_REG_Session* gone : qAsConst(ending))
            bindings.removeAll(gone);
        if (logs(3))
            LogMSG(3, QStringLiteral("REGISTER [cid=%1] %2 of %3: %4 removed, %5 listed")
                          .arg(cid, removal ? QStringLiteral("removal") : QStringLiteral("query"), ssn->userName())
                          .arg(ending.size())
                          .arg(bindings.size()));
        sendBindings(rd, bindings, removal);
    }
    ssn->set_rel_all(0, 2, removal ? QStringLiteral("registration removal") : QStringLiteral("registration query"));
    removeRegSession(ssn, false);
}

void CPJSIP_EP_Wrapper::accountRequestOnBinding(CPJSIP_REG_Session* ssn, pjsip_rx_data* rdata, bool removeAll)
{
    ensureServerTransaction(rdata);
    const QList<CPJSIP_REG_Session*> bindings = ssn->account_id() >= 0 ? bindingsOf(ssn->account_id())
                                                                       : QList<CPJSIP_REG_Session*>{ssn};
    if (!removeAll) {
        sendBindings(rdata, bindings, false);
        return;
    }
    // A binding registered from elsewhere is removed only with the account's
    // credentials: one challenge covers the whole request, issued and
    // checked by the first such binding (they all hold the same account).
    for (CPJSIP_REG_Session* binding : bindings) {
        const EPJAuthMode mode = binding->get_AMode();
        if (binding->fromSameSource(rdata->info) || (mode != pjAMplantPSWD && mode != pjAMdigestPSWD))
            continue;
        if (!authorizeChange(binding, rdata))
            return;
        break;
    }
    if (removalOutOfOrder(bindings, rdata)) {
        sendResponse(rdata, createResponse(rdata, 400));
        return;
    }
    endBindings(bindings, QString::fromLatin1(SipMessage::callId(rdata->msg)));
    sendBindings(rdata, {}, true);
}

void CPJSIP_EP_Wrapper::sendRegisterOk(CPJSIP_REG_Session* ssn, qint32 expire)
{
    pjsip_rx_data* rd = ssn->get_RData();
    SipMessagePtr response = createResponse(rd, 200);
    if (!response)
        return;
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(rd->msg, 0, &contact) >= 0 && contact && contact->url) {
        osip_contact_t* copy = nullptr;
        if (osip_contact_clone(contact, &copy) == 0 && copy) {
            osip_generic_param_t* param = nullptr;
            const QByteArray value = QByteArray::number(expire);
            if (osip_contact_param_get_byname(copy, const_cast<char*>("expires"), &param) == 0 && param) {
                osip_free(param->gvalue);
                param->gvalue = osip_strdup(value.constData());
            } else {
                osip_contact_param_add(copy, osip_strdup("expires"), osip_strdup(value.constData()));
            }
            osip_list_add(&response->contacts, copy, -1);
        }
    }
    // A "*" Contact carries no URI: the answer then has only the Expires.
    SipMessage::addHeader(response.get(), "Expires", QByteArray::number(expire));
    osip_message_force_update(response.get());
    sendResponse(rd, std::move(response));
}

void CPJSIP_EP_Wrapper::OnRegSSNStatus(CPJSIP_AUTH_Session* ssn, EPJFuncStatus)
{
    emit OnStatusSession2DB(ssn, false, true, false);
}

void CPJSIP_EP_Wrapper::OnRegSSNRow(CPJSIP_AUTH_Session* ssn)
{
    // The database names the registrations it ends as replaced by their
    // row ids.
    if (!ssn || ssn->authTypeReq() != artRegister || !ssn->is_db_init())
        return;
    if (CPJSIP_REG_Session* reg = tableSession(ssn))
        mRegByRow.insert(reg->get_db_id(), reg);
}

void CPJSIP_EP_Wrapper::OnRegSSNStatus(CPJSIP_AUTH_Session* ssn, EPJAuthStatus old_status)
{
    if (!ssn)
        return;
    emit OnStatusSession2DB(ssn, true, false, false);
    // The database's first answer is acted on below, for a session of the table.
    CPJSIP_REG_Session* reg = old_status == pjASwaitDefineUser ? tableSession(ssn) : nullptr;
    const EPJAuthStatus status = ssn->get_AStatus();
    if (logs(3))
        LogMSG(3, QStringLiteral("AUTH_SSN[%1] status changed [%2 -> %3]")
                      .arg(ssn->ssnDesc(), AuthSessionStatusNames(old_status), AuthSessionStatusNames(status)));
    if (old_status != pjASwaitDefineUser) {
        if (old_status == pjASwaitAuthUser && status != pjASwaitDefineUser)
            processUserDefined(ssn);
        return;
    }
    switch (status) {
    case pjASwaitAuthUser:
        // "*" from where every binding of the account was registered
        // removes them without credentials; anything else is challenged.
        if (reg && isAccountRequest(reg) && registerKind(reg->get_RData()->msg) == RegisterKind::RemoveAll
            && fromEveryBinding(reg))
            completeRegister(reg);
        else if (reg)
            sendChallenge(reg);
        break;
    case pjASuserDefined:
        // An account admitted without a digest: its query or removal is
        // answered at once.
        if (reg && isAccountRequest(reg))
            completeRegister(reg);
        else
            processUserDefined(ssn);
        break;
    case pjASuserUnknown:
        if (reg)
            challengeUnknownAccount(reg);
        break;
    case pjASuserRemoved:
        // The database removed the session it made for a digest-less
        // account's request of no expiry.
        if (reg && isAccountRequest(reg))
            completeRegister(reg);
        else if (reg)
            sendRefusal(reg);
        break;
    case pjASuserAuthFail:
    case pjASuserSpamTimeout:
    case pjASuserBlocked:
    case pjASuserCallLimited:
        if (reg)
            sendRefusal(reg);
        break;
    default:
        break;
    }
}

bool CPJSIP_EP_Wrapper::isAccountRequest(CPJSIP_REG_Session* ssn)
{
    // A REGISTER that binds nothing: a query or a removal.
    return ssn->authTypeReq() == artRegister && ssn->get_RData()
           && registerKind(ssn->get_RData()->msg) != RegisterKind::Bind;
}

void CPJSIP_EP_Wrapper::processUserDefined(CPJSIP_AUTH_Session* ssn)
{
    CPJSIP_REG_Session* reg = tableSession(ssn);
    if (!reg || reg->get_AStatus() != pjASuserDefined)
        return;
    if (reg->authTypeReq() == artRegister) {
        if (reg->get_granted_expire() < 0)
            reg->set_granted_expire(reg->get_expire());
        // Admitted without a challenge: its request still waits for the answer.
        pjsip_rx_data* rd = reg->get_RData();
        if (rd && rd->tsx && !rd->tsx->hasFinalResponse())
            sendRegisterOk(reg, reg->get_granted_expire());
        reg->set_deadline(qint64(reg->get_granted_expire()) * 1000);
        if (logs(3))
            LogMSG(3,
                   QStringLiteral("REG_SSN[%1] is active %2sec now").arg(reg->ssnDesc()).arg(reg->get_granted_expire()));
        return;
    }
    // An admitted INVITE becomes a call.
    if (auto* call = dynamic_cast<CPJSIP_INV_Session*>(reg))
        processUserDefinedCall(call);
}

void CPJSIP_EP_Wrapper::sendChallenge(CPJSIP_REG_Session* ssn)
{
    const QString cid = ssn->get_cid();
    ssn->set_rel_all(3, 2, QStringLiteral("PJSIP operation error"));
    pjsip_rx_data* rd = ssn->get_RData();
    SipMessagePtr response = createResponse(rd, 401);
    if (!response) {
        LogMSG(0, QStringLiteral("AUTH_SSN[%1] fail create challenge response").arg(cid));
        removeRegSession(ssn, false);
        return;
    }
    SipDigestServer* srv = ssn->get_auth_srv();
    srv->setRealm(ssn->get_realm().toLatin1());
    if (ssn->get_realm().isEmpty()) {
        LogMSG(0, QStringLiteral("AUTH_SSN[%1] fail init auth session").arg(cid));
        removeRegSession(ssn, false);
        return;
    }
    if (!srv->addChallenge(response.get())) {
        LogMSG(0, QStringLiteral("AUTH_SSN[%1] fail init challenge response").arg(cid));
        removeRegSession(ssn, false);
        return;
    }
    // The credentials are awaited for a while only.
    ssn->set_deadline(kAuthWaitMs);
    if (!sendResponse(rd, std::move(response))) {
        LogMSG(0, QStringLiteral("AUTH_SSN[%1] fail send init challenge response").arg(cid));
        return;
    }
    if (logs(3))
        LogMSG(3, QStringLiteral("AUTH_SSN[%1] send init challenge response").arg(cid));
    ssn->set_rel_all(0, 2, QStringLiteral("session completed"));
}

void CPJSIP_EP_Wrapper::challengeUnknownAccount(CPJSIP_REG_Session* ssn)
{
    // Answered as a known account is, so that the answers do not tell which
    // accounts exist: challenged in the realm the database gave (that of
    // every account without one of its own) with a nonce of its own, and its
    // answer checked against a random secret nobody knows, so that it is
    // refused as a wrong password is. The log says which it was.
    if (logs(3))
        LogMSG(3, QStringLiteral("AUTH_SSN[%1] unknown account %2 - challenged as a known account")
                      .arg(ssn->get_cid(), ssn->userName()));
    ssn->set_unknown_account();
    ssn->set_AMode(pjAMplantPSWD);
    ssn->set_Passwd(QString::fromLatin1(SipMessage::randomToken(32)));
    ssn->set_AStatus(pjASwaitAuthUser);
    if (tableSession(ssn) == ssn)
        sendChallenge(ssn);
}

void CPJSIP_EP_Wrapper::sendRefusal(CPJSIP_REG_Session* ssn)
{
    const QString cid = ssn->get_cid();
    QByteArray reason;
    int code = getAuthErrorDescByAuthStatus(ssn->authTypeReq(), ssn->get_AStatus(), reason);
    if (ssn->db_failure()) {
        code = 500;
        reason = DbFailureReason;
    }
    pjsip_rx_data* rd = ssn->get_RData();
    // The database did not take the request in time: asked to come back.
    if (ssn->db_refused())
        code = 503;
    // A code without a text of its own (the 200 of a removal) carries its
    // standard reason phrase.
    SipMessagePtr response = ssn->db_refused() && rd ? createBusyResponse(rd, methodName(rd->msg))
                             : reason.isEmpty()      ? createResponse(rd, code)
                                                     : createResponse(rd, code, &reason);
    if (!response) {
        LogMSG(0, QStringLiteral("AUTH_SSN[%1] fail create response").arg(cid));
    } else {
        if (ssn->authTypeReq() == artRegister && ssn->get_AStatus() == pjASuserRemoved)
            SipMessage::addHeader(response.get(), "Expires", "0");
        if (!sendResponse(rd, std::move(response)))
            LogMSG(0, QStringLiteral("AUTH_SSN[%1] fail send response").arg(cid));
        else if (logs(3))
            LogMSG(3, QStringLiteral("AUTH_SSN[%1] send response[%2]").arg(cid).arg(code));
    }
    removeRegSession(ssn, false);
}

void CPJSIP_EP_Wrapper::processExpired()
{
    QList<CPJSIP_REG_Session*> expired;
    const QDeadlineTimer now = QDeadlineTimer::current();
    for (auto it = mRegSSNList.constBegin(); it != mRegSSNList.constEnd(); ++it) {
        CPJSIP_REG_Session* ssn = it.value();
        if (!ssn->deadline_passed(now))
            continue;
        if (ssn->get_AStatus() == pjASwaitAuthUser) {
            ssn->set_rel_all(3, 2, QStringLiteral("authentication timeout"));
            expired.append(ssn);
        } else if (ssn->get_AStatus() == pjASuserDefined && ssn->authTypeReq() == artRegister) {
            ssn->set_rel_all(0, 2, QStringLiteral("registration expired"));
            expired.append(ssn);
        }
    }
    for (CPJSIP_REG_Session* ssn : qAsConst(expired)) {
        if (logs(3))
            LogMSG(3, QStringLiteral("AUTH_SSN[%1] %2 - removed").arg(ssn->ssnDesc(), ssn->get_rel_desc()));
        removeRegSession(ssn, false);
    }
}
