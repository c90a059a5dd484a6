/*
 * Keeps the endpoint's outgoing registrations. Each entry string is split into zero-filled
 * fixed-size holders, and the credential and REGISTER addresses are built from those holders.
 * Start on the list hands the owner to every registration. Each registration then creates a
 * client, sends REGISTER and waits for OnRegOperation; a refused, failed or unsent attempt drops
 * the client and arms a coarse retry timer whose firing calls Start again. Stop sends an
 * unregister only while registered and keeps the client until it is answered, so IsStoppend
 * reports false until then. The static dial-address helpers reduce caller IDs to a login and a
 * "sip:host:port" server so they can be matched against the registrations.
 */
#include "coutgoingregistrations.h"

#include "cpjsipepwrapper.h"
#include "cpjutils.h"

#include <QTimerEvent>

namespace {

// Reads a holder as NUL-terminated Latin-1. Each holder is declared one byte longer than the
// length passed to placeDataToMem for it.
QString holderText(const unsigned char* holder)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(holder));
}

QByteArray holderBytes(const unsigned char* holder)
{
    // Same NUL-terminated read as holderText, but kept as raw bytes for the SIP client and the
    // credential.
    return QByteArray(reinterpret_cast<const char*>(holder));
}

// Everything after the first occurrence of marker, when it occurs.
QString dropThrough(const QString& text, const QString& marker)
{
    const int at = text.indexOf(marker);
    // The marker may appear anywhere, not only as a prefix: dropThrough("sip:a", "sip:") gives
    // "a", while a text without the marker comes back unchanged.
    return at < 0 ? text : text.mid(at + marker.size());
}

} // namespace

// ---------------------------------------------------------------- registration

COutgoingRegistration::COutgoingRegistration(COutgoingRegistrations* owner, const QString& regString)
    : QObject(nullptr), mOwner(owner)
{
    QString work = regString;
    int at = work.indexOf(QLatin1Char(':'));
    if (at >= 0) {
        CPJUtils::placeDataToMem(100, mLoginHolder, work.left(at).toLatin1());
        work = work.mid(at + 1);
        at = work.indexOf(QLatin1Char(':'));
        if (at >= 0) {
            CPJUtils::placeDataToMem(128, mPasswordHolder, work.left(at).toLatin1());
            work = work.mid(at + 1);
            at = work.indexOf(QLatin1Char('@'));
            if (at >= 0) {
                bool ok = false;
                const uint expires = work.left(at).toUInt(&ok, 10);
                // An unparsable expiry, or one below 60, becomes 60. For example, "30" gives 60
                // and "3600" stays 3600.
                mExpires = (!ok || expires < 60) ? 60 : expires;
                QString server = work.mid(at + 1);
                if (!server.contains(QLatin1Char(':')))
                    server += QStringLiteral(":5060");
                CPJUtils::placeDataToMem(128, mUASAddressHolder, QStringLiteral("sip:%1").arg(server).toLatin1());
                const QString login = Login();
                const QByteArray party = QStringLiteral("%1 <sip:%2@%3>").arg(login, login, server).toLatin1();
                CPJUtils::placeDataToMem(120, mFromSIPUrlHolder, party);
                CPJUtils::placeDataToMem(120, mToSIPUrlHolder, party);
            }
        }
    }
    // Scheme and realm are set whatever the entry held, so the credential answers any realm's
    // digest challenge with this login.
    CPJUtils::placeDataToMem(16, mDigestHolder, "digest");
    CPJUtils::placeDataToMem(32, mRealmHolder, "*");
    fillCredential();
}

COutgoingRegistration::~COutgoingRegistration()
{
    // The client goes with the registration; no answer reaches it afterwards.
    destroyClient();
}

QString COutgoingRegistration::Login() const { return holderText(mLoginHolder); }
QString COutgoingRegistration::Password() const { return holderText(mPasswordHolder); }
QString COutgoingRegistration::UASAddress() const { return holderText(mUASAddressHolder); }
QString COutgoingRegistration::FromSIPUrl() const { return holderText(mFromSIPUrlHolder); }
QString COutgoingRegistration::ToSIPUrl() const { return holderText(mToSIPUrlHolder); }
QString COutgoingRegistration::Contact() const { return holderText(mContactHolder); }
QString COutgoingRegistration::Digest() const { return holderText(mDigestHolder); }
QString COutgoingRegistration::Realm() const { return holderText(mRealmHolder); }

void COutgoingRegistration::log(int level, const QString& text) const
{
    if (mOwner)
        mOwner->log(level, text);
}

bool COutgoingRegistration::PrepareContact()
{
    if (mExpires == 0)
        return false;
    const QString login = Login();
    // The contact host is the endpoint address as the registrar would route to it. Without an
    // owner, the address part stays empty.
    const QString address = mOwner ? mOwner->endpt_address(registrarAddress()) : QString();
    CPJUtils::placeDataToMem(512, mContactHolder,
                             QStringLiteral("%1 <sip:%2@%3>").arg(login, login, address).toLatin1());
    return true;
}

QHostAddress COutgoingRegistration::registrarAddress() const
{
    return SipClientRequest::destinationOf(holderBytes(mUASAddressHolder), -1).host;
}

void COutgoingRegistration::fillCredential()
{
    // Reset first so no field survives from an earlier fill. The credential points to nothing in
    // the holders; its fields are byte copies of them.
    mCred = pjsip_cred_info();
    mCred.realm = holderBytes(mRealmHolder);
    mCred.scheme = holderBytes(mDigestHolder);
    mCred.username = holderBytes(mLoginHolder);
    mCred.data_type = 0;
    mCred.data = holderBytes(mPasswordHolder);
}

void COutgoingRegistration::destroyClient()
{
    if (!mRegClient)
        return;
    // The member is cleared and the client disconnected before deletion, so nothing emitted during
    // teardown reaches OnRegOperation or finds a half-deleted client through mRegClient.
    SipRegClient* client = mRegClient;
    mRegClient = nullptr;
    client->disconnect(this);
    delete client;
}

void COutgoingRegistration::startRetry()
{
    // Only one retry timer exists at a time. The list's interval is used while an owner is set,
    // otherwise the default 60000 ms.
    if (mRetryTimer)
        killTimer(mRetryTimer);
    mRetryTimer = startTimer(mOwner ? mOwner->retryIntervalMs() : COutgoingRegistrations::kRetryIntervalMs,
                             Qt::CoarseTimer);
}

void COutgoingRegistration::Start()
{
    // A running registration is stopped first, which may send an unregister for the old binding.
    if (mStarted)
        Stop();
    if (mRetryTimer) {
        killTimer(mRetryTimer);
        mRetryTimer = 0;
    }
    // A withdrawal still under way is left to itself: its answer must not
    // reach the registration that starts now.
    destroyClient();
    mRegistered = false;
    // An entry that failed to parse (mExpires 0) is neither started nor retried.
    if (!PrepareContact())
        return;
    fillCredential();
    // Without an endpoint, ok stays false, so the attempt is treated as failed and retried later.
    SipStack* stack = mOwner ? mOwner->endpt() : nullptr;
    bool ok = false;
    if (stack) {
        auto* client = new SipRegClient(stack, this);
        // The origin picks the local address the registrar's IP routes to.
        ok = client->init(holderBytes(mUASAddressHolder), holderBytes(mFromSIPUrlHolder), holderBytes(mToSIPUrlHolder),
                          holderBytes(mContactHolder), int(mExpires), mOwner->origin(registrarAddress()));
        if (ok) {
            client->setCredentials({{mCred.realm, mCred.username, mCred.data}});
            // The client is stored and connected before registerNow, so an answer is delivered to
            // OnRegOperation even if it arrives during the send.
            connect(client, &SipRegClient::finished, this, &COutgoingRegistration::OnRegOperation);
            mRegClient = client;
            ok = client->registerNow(true);
        } else {
            delete client;
        }
    }
    log(5, QStringLiteral("Start Login [srv=%1, login=%2]").arg(UASAddress(), Login()));
    mRegistered = false;
    // Started either way: a start that could not send is retried like a
    // registration that failed.
    mStarted = true;
    if (!ok) {
        destroyClient();
        startRetry();
    }
}

void COutgoingRegistration::Stop()
{
    if (mRetryTimer) {
        killTimer(mRetryTimer);
        mRetryTimer = 0;
    }
    // The client is kept after a sent unregister: its answer clears mRegistered in OnRegOperation,
    // and until then the list's IsStoppend keeps returning false.
    if (mRegistered && mRegClient) {
        const bool sent = mRegClient->unregister();
        log(5, QStringLiteral("Start Logoff [srv=%1, login=%2]").arg(UASAddress(), Login()));
        if (!sent) {
            // Nothing will answer: the registration lapses at the registrar.
            mRegistered = false;
            destroyClient();
        }
    } else {
        mRegistered = false;
        destroyClient();
    }
    // Cleared before any answer arrives, so OnRegOperation no longer arms a retry once the
    // registration is stopped.
    mStarted = false;
}

void COutgoingRegistration::OnRegOperation(const SipRegResult& result)
{
    // Success needs an answered 2xx with both a refresh interval and an expiration above zero. An
    // answered 200 with expiration 0 is therefore the end of an unregister and is logged as a
    // logoff; a 401, or no answer at all, is logged as a failure.
    mRegistered = result.answered && result.code >= 200 && result.code < 300 && result.interval > 0
        && result.expiration > 0;
    if (mRegistered)
        log(5, QStringLiteral("Login result [srv=%1, login=%2] - SUCCESS").arg(UASAddress(), Login()));
    else if (result.expiration != 0 || result.code >= 300 || !result.answered)
        log(5, QStringLiteral("Login result [srv=%1, login=%2] - FAIL[%3->%4]")
                   .arg(UASAddress(), Login())
                   .arg(result.code)
                   .arg(QString::fromLatin1(result.reason)));
    else
        log(5, QStringLiteral("Logoff result [srv=%1, login=%2] - OK").arg(UASAddress(), Login()));
    // A live registration keeps its client so that it can refresh the binding.
    if (mRegistered)
        return;
    destroyClient();
    if (mStarted)
        startRetry();
}

void COutgoingRegistration::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mRetryTimer) {
        QObject::timerEvent(event);
        return;
    }
    killTimer(mRetryTimer);
    mRetryTimer = 0;
    if (mStarted) {
        // Cleared first so Start does not run Stop, which would try to unregister a binding that
        // was never made.
        mStarted = false;
        Start();
    }
}

// ---------------------------------------------------------------- list

COutgoingRegistrations::~COutgoingRegistrations()
{
    // The list is emptied before its entries are deleted, so it never holds a freed pointer.
    const QList<COutgoingRegistration*> all = mRegistrations;
    mRegistrations.clear();
    qDeleteAll(all);
}

void COutgoingRegistrations::Start(CPJSIP_EP_Wrapper* owner)
{
    // A second Start with an owner already set stops every registration under the old owner before
    // switching.
    if (mOwner)
        Stop();
    mOwner = owner;
    mLogTarget = owner;
    for (COutgoingRegistration* r : qAsConst(mRegistrations))
        r->Start();
}

void COutgoingRegistrations::Stop()
{
    if (!mOwner)
        return;
    for (COutgoingRegistration* r : qAsConst(mRegistrations))
        r->Stop();
    // After this, endpt() and origin() return nothing, while log still reaches mLogTarget.
    mOwner = nullptr;
}

bool COutgoingRegistrations::IsStoppend()
{
    // Only the registered flag counts here. A registration still waiting for the answer to its
    // unregister keeps this false.
    for (COutgoingRegistration* r : qAsConst(mRegistrations)) {
        if (r->IsRegistred()) {
            log(5, QStringLiteral("STOPPING [login=%1, uas=%2] - wait unregister").arg(r->Login(), r->UASAddress()));
            return false;
        }
    }
    return true;
}

void COutgoingRegistrations::AddReg(const QString& regString)
{
    mRegistrations.append(new COutgoingRegistration(this, regString));
}

pjsip_endpoint* COutgoingRegistrations::endpt() const
{
    return mOwner ? mOwner->endpt() : nullptr;
}

QString COutgoingRegistrations::endpt_address(const QHostAddress& peer) const
{
    return mOwner ? mOwner->endpt_address(peer) : QString();
}

SipClientOrigin COutgoingRegistrations::origin(const QHostAddress& peer) const
{
    return mOwner ? mOwner->clientOriginFor(peer) : SipClientOrigin();
}

void COutgoingRegistrations::log(int level, const QString& text) const
{
    if (mLogTarget)
        mLogTarget->clientLog(level, text);
}

QString COutgoingRegistrations::getLoginByDialAddress(const QString& addr)
{
    QString login = addr;
    const int at = login.indexOf(QLatin1Char('@'));
    if (at >= 0)
        login = login.left(at);
    login = dropThrough(login, QStringLiteral("sip:"));
    login = dropThrough(login, QStringLiteral("sips:"));
    login = dropThrough(login, QStringLiteral("tel:"));
    return login;
}

QString COutgoingRegistrations::getRemoteByDialAddress(const QString& addr, bool withoutschema)
{
    QString remote = dropThrough(addr, QStringLiteral("sip:"));
    remote = dropThrough(remote, QStringLiteral("sips:"));
    remote = dropThrough(remote, QStringLiteral("tel:"));
    remote = dropThrough(remote, QStringLiteral("@"));
    if (!remote.contains(QLatin1Char(':')))
        remote += QStringLiteral(":5060");
    return withoutschema ? remote : QStringLiteral("sip:") + remote;
}

pjsip_cred_info* COutgoingRegistrations::getCredentails(const QString& callerID, int& cnt)
{
    const QString login = getLoginByDialAddress(callerID);
    const QString server = getRemoteByDialAddress(callerID, false);
    for (COutgoingRegistration* r : qAsConst(mRegistrations)) {
        // The first registration whose login and server both match gives its credential. The
        // pointer stays valid while that registration exists.
        if (r->Login() == login && r->UASAddress() == server) {
            cnt = 1;
            return r->getCredInfo();
        }
    }
    cnt = 0;
    return nullptr;
}

void COutgoingRegistrations::getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count)
{
    // A null items array is treated as zero capacity, so count comes back 0. Otherwise at most
    // count matching credentials are stored.
    const int capacity = items ? count : 0;
    int stored = 0;
    const QString server = getRemoteByDialAddress(addr, false);
    for (COutgoingRegistration* r : qAsConst(mRegistrations)) {
        if (stored >= capacity)
            break;
        if (r->UASAddress() == server)
            items[stored++] = r->getCredInfo();
    }
    count = stored;
}

COutgoingRegistration* COutgoingRegistrations::isUASPresent(const QString& callerHost)
{
    for (COutgoingRegistration* r : qAsConst(mRegistrations)) {
        if (!callerHost.isEmpty() && r->UASAddress().indexOf(callerHost) == 4)
            return r;
    }
    return nullptr;
}
