#include "cpjsipsubscriptions.h"

#include "cpjsipepwrapper.h"
#include "cpjutils.h"

#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sippresencedocument.h"
#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/sipstack/sipstack.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimerEvent>

namespace CPresenceTexts {
const char* const STR_EVENT = "Event";
const char* const STR_PRESENCE = "presence";
const char* const TESK_XMLNS = "xmlns:tesk";
const char* const TESK_PIDF_XMLNS = "NOLT TESK";
const char* const TERM_TESK_STATUS_NAME = "tesk:terminal:status";
const char* const TERM_TESK_STATISTIC_NAME = "tesk:terminal:statistic";
const char* const TERM_TESK_STATUS_MSG = "MSG";
const char* const PIDF_STATUS_NAME = "status";
const char* const MSG_501_SUB_NOT_IMPL = "Subscription does not implement";
const char* const STR_REFER_TO = "Refer-To";
const char* const STR_REFER_SUB = "Refer-Sub";
const char* const STR_REF_BY = "Referred-By";
const char* const STR_TRUE_VALUE = "true";
} // namespace CPresenceTexts

using namespace CPresenceTexts;

namespace {

const char* const kSender = "CPJSIP_EP_Wrapper";
const char* const kShortSender = "CPJSIP_EP_Wrap";
// The slot of a stack subscription that points back at its object.
constexpr int kEvsubSlot = 1;
constexpr int kPostponeMs = 1000;

// Holder convention: the bytes cut to max, zero-filled; returns the length.
int fill(unsigned char* holder, int max, const QByteArray& data)
{
    CPJUtils::placeDataToMem(max, holder, data);
    return qMin(max, data.size());
}

QByteArray held(const unsigned char* holder, int len)
{
    return QByteArray(reinterpret_cast<const char*>(holder), len);
}

QString uriText(const osip_uri_t* uri)
{
    char* text = nullptr;
    if (!uri || osip_uri_to_str(uri, &text) != 0 || !text)
        return QString();
    const QString out = QString::fromUtf8(text);
    osip_free(text);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Registry

CIncomingSubscriptions::CIncomingSubscriptions() = default;

CIncomingSubscriptions::~CIncomingSubscriptions()
{
    const QList<CIncomingSubscription*> held = mHolder.values();
    mHolder.clear();
    qDeleteAll(held);
    // NOTIFYs still in progress end without them.
    const QList<CIncomingSubscription*> removed = mRemoved;
    mRemoved.clear();
    qDeleteAll(removed);
    mPerSource.clear();
}

void CIncomingSubscriptions::Start(CPJSIP_EP_Wrapper* owner)
{
    mOwner = owner;
}

void CIncomingSubscriptions::Stop()
{
    // A subscription that ends while being stopped leaves the registry:
    // walk a snapshot and skip those gone already.
    const QList<CIncomingSubscription*> snapshot = mHolder.values();
    for (CIncomingSubscription* sub : snapshot) {
        if (contains(sub))
            sub->Stop();
    }
}

bool CIncomingSubscriptions::IsStopped()
{
    for (CIncomingSubscription* sub : qAsConst(mHolder)) {
        if (sub->Started()) {
            log(5, kSender, QStringLiteral("STOPPING [uac=%1:%2] - wait destoy uas subscription")
                                .arg(sub->GetAddr().toString())
                                .arg(sub->GetPort()));
            return false;
        }
    }
    return true;
}

int CIncomingSubscriptions::DropStarted()
{
    // Each one leaves the registry as it ends: walk a snapshot.
    int dropped = 0;
    const QList<CIncomingSubscription*> snapshot = mHolder.values();
    for (CIncomingSubscription* sub : snapshot) {
        if (contains(sub) && sub->Started()) {
            log(3, kSender, QStringLiteral("SUBSCRIPTION from %1:%2 [CID=%3] dropped")
                                .arg(sub->GetAddr().toString())
                                .arg(sub->GetPort())
                                .arg(sub->GetCID()));
            sub->Drop();
            ++dropped;
        }
    }
    return dropped;
}

CIncomingSubscription* CIncomingSubscriptions::Find(const QString& cid, const QHostAddress& addr, const quint16& port)
{
    // values(key) lists the most recently added first.
    const QList<CIncomingSubscription*> list = mHolder.values(cid);
    for (CIncomingSubscription* sub : list) {
        if (sub->GetPort() == port && sub->GetAddr() == addr)
            return sub;
    }
    return nullptr;
}

void CIncomingSubscriptions::AddSubscription(CIncomingSubscription* sub)
{
    if (!sub || contains(sub))
        return;
    log(3, kShortSender, QStringLiteral("New SUBSCRIPTION attached from remote point %1:%2 [CID=%3]")
                             .arg(sub->GetAddr().toString())
                             .arg(sub->GetPort())
                             .arg(sub->GetCID()));
    mHolder.insert(sub->GetCID(), sub);
    if (!sub->GetAddr().isNull())
        ++mPerSource[sub->GetAddr()];
}

void CIncomingSubscriptions::RemoveSubscription(CIncomingSubscription* sub)
{
    if (!contains(sub))
        return;
    const QString who = QStringLiteral("%1:%2 [CID=%3]").arg(sub->GetAddr().toString()).arg(sub->GetPort()).arg(sub->GetCID());
    if (sub->Started()) {
        log(3, kSender, QStringLiteral("SUBSCRIPTION from %1 stopping").arg(who));
        // Its entry stays until it has ended (on_evsub_state comes back here).
        sub->Stop();
        return;
    }
    log(3, kSender, QStringLiteral("SUBSCRIPTION from %1 stopped").arg(who));
    for (auto it = mHolder.begin(); it != mHolder.end(); ++it) {
        if (it.value() == sub) {
            mHolder.erase(it);
            break;
        }
    }
    mRemoved.append(sub);
}

void CIncomingSubscriptions::ReplaceSubscription(CIncomingSubscription* old)
{
    if (!contains(old))
        return;
    // Without this a subscriber that keeps replacing while answering no
    // NOTIFY would hold one more place (and its NOTIFYs) with every request.
    const QList<CIncomingSubscription*> removed = mRemoved;
    for (CIncomingSubscription* sub : removed) {
        if (sub->GetCID() != old->GetCID() || sub->GetPort() != old->GetPort() || sub->GetAddr() != old->GetAddr())
            continue;
        log(3, kSender, QStringLiteral("SUBSCRIPTION from %1:%2 [CID=%3] replaced again: its NOTIFYs are given up")
                            .arg(sub->GetAddr().toString())
                            .arg(sub->GetPort())
                            .arg(sub->GetCID()));
        mRemoved.removeOne(sub);
        sub->AbandonNotifies();
        releasePlace(sub);
        delete sub;
    }
    RemoveSubscription(old);
}

void CIncomingSubscriptions::PurgeRemoved()
{
    // A NOTIFY without answer is sent again for up to 32 s: until it ends,
    // its subscription keeps its source's place, so that a source never
    // holds more transactions than its bound of subscriptions makes.
    const QList<CIncomingSubscription*> removed = mRemoved;
    mRemoved.clear();
    QList<CIncomingSubscription*> ended;
    for (CIncomingSubscription* sub : removed)
        (sub->notifyInProgress() ? mRemoved : ended).append(sub);
    for (CIncomingSubscription* sub : qAsConst(ended))
        releasePlace(sub);
    qDeleteAll(ended);
}

void CIncomingSubscriptions::releasePlace(const CIncomingSubscription* sub)
{
    const auto source = mPerSource.find(sub->GetAddr());
    if (source != mPerSource.end() && --source.value() <= 0)
        mPerSource.erase(source);
}

bool CIncomingSubscriptions::RefuseSubscribe(pjsip_endpoint* stack, const pjsip_rx_data* rdata)
{
    SipMessagePtr response = rdata ? SipResponse::create(rdata->msg, 503) : nullptr;
    if (!stack || !response)
        return false;
    SipMessage::addHeader(response.get(), "Retry-After", QByteArray::number(kRefusedRetryAfterSeconds));
    return stack->sendResponseStateless(response.get(), rdata->info);
}

bool CIncomingSubscriptions::contains(const CIncomingSubscription* sub) const
{
    if (!sub)
        return false;
    for (auto it = mHolder.constBegin(); it != mHolder.constEnd(); ++it) {
        if (it.value() == sub)
            return true;
    }
    return false;
}

bool CIncomingSubscriptions::SendNotify2All()
{
    bool any = false;
    const QList<CIncomingSubscription*> snapshot = mHolder.values();
    for (CIncomingSubscription* sub : snapshot) {
        if (contains(sub) && sub->NotifyPresence(false))
            any = true;
    }
    return any;
}

bool CIncomingSubscriptions::SendMsgByNotify(const QString& address, const QString& msg)
{
    if (address.isEmpty()) {
        bool any = false;
        const QList<CIncomingSubscription*> snapshot = mHolder.values();
        for (CIncomingSubscription* sub : snapshot) {
            if (contains(sub) && sub->MessageNotify(msg))
                any = true;
        }
        return any;
    }
    QString rest = address;
    const int sip = rest.indexOf(QLatin1String("sip:"));
    if (sip >= 0)
        rest = rest.mid(sip + 4);
    const int at = rest.indexOf(QLatin1Char('@'));
    if (at >= 0)
        rest = rest.mid(at + 1);
    QString host = rest;
    quint16 port = 5060;
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = rest.left(colon);
        bool ok = false;
        const uint p = rest.mid(colon + 1).toUInt(&ok, 10);
        port = (ok && p <= 65535) ? quint16(p) : quint16(5060);
    }
    QHostAddress addr;
    if (!addr.setAddress(host))
        return false;
    const QList<CIncomingSubscription*> snapshot = mHolder.values();
    for (CIncomingSubscription* sub : snapshot) {
        if (contains(sub) && sub->GetAddr() == addr && sub->GetPort() == port)
            return sub->MessageNotify(msg);
    }
    return false;
}

pjsip_endpoint* CIncomingSubscriptions::endpt() const
{
    return mOwner ? mOwner->endpt() : nullptr;
}

void CIncomingSubscriptions::get_endp_status(bool& is_active, QString& term_status, QString& term_statistic)
{
    if (mOwner) {
        mOwner->get_endp_status(is_active, term_status, term_statistic);
        return;
    }
    is_active = false;
    term_status = QStringLiteral("EMPTY");
    term_statistic.clear();
}

void CIncomingSubscriptions::log(int level, const char* sender, const QString& text) const
{
    if (mOwner)
        mOwner->sipLog(level, sender, text);
}

// ---------------------------------------------------------------------------
// One subscription

CIncomingSubscription::CIncomingSubscription(CIncomingSubscriptions* owner, const QString& cid,
                                             const QHostAddress& addr, quint16 port)
    : QObject(nullptr), mOwner(owner), mCid(cid), mAddr(addr), mPort(port)
{
    FillVersion();
    FillContact(QString());
    FillUser(QString());
    FillTermStatus();
    mElTimer.start();
}

CIncomingSubscription::~CIncomingSubscription()
{
    if (mPostponeTimer)
        killTimer(mPostponeTimer);
    if (mEvsub)
        pjsip_set_mod_data(mEvsub, kEvsubSlot, nullptr);
    // The stack subscription is a child and goes with this object.
}

CIncomingSubscription* CIncomingSubscription::fromEvsub(const pjsip_evsub* sub)
{
    return static_cast<CIncomingSubscription*>(pjsip_get_mod_data(sub, kEvsubSlot));
}

void CIncomingSubscription::log(int level, const QString& text, const char* sender) const
{
    if (mOwner)
        mOwner->log(level, sender ? sender : kSender, text);
}

QString CIncomingSubscription::who() const
{
    return QStringLiteral("%1:%2 [CID=%3]").arg(mAddr.toString()).arg(mPort).arg(mCid);
}

bool CIncomingSubscription::Start(pjsip_rx_data* rdata, const QByteArray& contact, const QString& event,
                                  pjsip_dialog* dlg)
{
    if (!rdata || !rdata->msg)
        return false;
    mEvent = event;
    const QString upper = event.toUpper();
    const QString local = rdata->info.localAddress.isNull() ? QStringLiteral("0.0.0.0")
                                                            : rdata->info.localAddress.toString();
    const quint16 localPort = rdata->info.localAddress.isNull() ? 0 : rdata->info.localPort;
    if (upper == QLatin1String("PRESENCE")) {
        log(3, QStringLiteral("PRESENCE SUBSCRIPTION started on local point %1:%2 [CID=%3]").arg(local).arg(localPort).arg(mCid),
            kShortSender);
        return StartPresence(rdata, contact);
    }
    if (upper == QLatin1String("REFER")) {
        mDlg = dlg;
        log(3, QStringLiteral("REFER SUBSCRIPTION started on local point %1:%2 [CID=%3]").arg(local).arg(localPort).arg(mCid),
            kShortSender);
        return StartRefer(rdata);
    }
    return false;
}

bool CIncomingSubscription::Stop()
{
    const QString upper = mEvent.toUpper();
    if (upper == QLatin1String("PRESENCE"))
        return StopPresence();
    if (upper == QLatin1String("REFER"))
        return StopRefer();
    return false;
}

void CIncomingSubscription::Drop()
{
    // The state change takes this object out of the registry.
    if (pjsip_evsub* sub = mEvsub)
        sub->terminate(false);
    if (mStarted) {
        mStarted = false;
        if (mOwner)
            mOwner->RemoveSubscription(this);
    }
}

void CIncomingSubscription::AbandonNotifies()
{
    if (mServer)
        mServer->abandonNotifies();
}

void CIncomingSubscription::attach(pjsip_evsub* sub)
{
    mEvsub = sub;
    mServer = sub;
    pjsip_set_mod_data(sub, kEvsubSlot, this);
    connect(sub, &SipSubscriptionServer::stateChanged, this,
            [sub]() { CPJSIP_EP_Wrapper::on_uas_evsub_state(sub); });
    connect(sub, &SipSubscriptionServer::refreshReceived, this,
            [sub](const osip_message_t* request, int expires) { CPJSIP_EP_Wrapper::on_rx_sub_refresh(sub, request, expires); });
    connect(sub, &SipSubscriptionServer::transactionStateChanged, this,
            [sub](SipTransaction* tsx, SipTransaction::Cause cause) { CPJSIP_EP_Wrapper::on_sub_tsx_state(sub, tsx, cause); });
    connect(sub, &SipSubscriptionServer::serverTimeout, this,
            [sub]() { CPJSIP_EP_Wrapper::on_sub_server_timeout(sub); });
}

void CIncomingSubscription::detach()
{
    if (!mEvsub)
        return;
    pjsip_set_mod_data(mEvsub, kEvsubSlot, nullptr);
    disconnect(mEvsub, nullptr, this, nullptr);
    // The stack subscription stays a child until this object goes: it may
    // be inside its own signal right now.
    mEvsub = nullptr;
    mDlg = nullptr;
}

bool CIncomingSubscription::StartPresence(pjsip_rx_data* rdata, const QByteArray& contact)
{
    SipStack* stack = mOwner ? mOwner->endpt() : nullptr;
    if (!stack || !rdata || !rdata->msg)
        return false;
    const osip_message_t* msg = rdata->msg;
    const osip_uri_t* to = (msg->to && msg->to->url) ? msg->to->url : nullptr;
    mEntity = uriText(to);
    if (to && to->scheme && (osip_strcasecmp(to->scheme, "sip") == 0 || osip_strcasecmp(to->scheme, "sips") == 0)) {
        const QString host = QString::fromUtf8(to->host ? to->host : "");
        const QString user = QString::fromUtf8(to->username ? to->username : "");
        if (!user.isEmpty()) {
            FillContact(QStringLiteral("sip:%1:%3@%2").arg(user, host).arg(mPort));
            FillUser(user);
        } else {
            FillContact(QStringLiteral("sip:%1:%2").arg(host).arg(mPort));
        }
    }

    auto* sub = new SipSubscriptionServer(stack, this);
    if (!sub->createUas(msg, rdata->info, contact)) {
        delete sub;
        // No transaction could be made: the request is not at fault.
        if (stack->transactionCount() >= stack->maxTransactions()) {
            log(2, QStringLiteral("%1 refused: SIP transaction limit reached").arg(who()));
            CIncomingSubscriptions::RefuseSubscribe(stack, rdata);
            return true;
        }
        stack->respondStateless(msg, rdata->info, 400);
        return true;
    }
    mContentType = SipPresenceDocument::chooseContentType(msg);
    if (mContentType.isEmpty()) {
        // Neither presence document is acceptable to the subscriber.
        sub->reject(406);
        delete sub;
        return true;
    }
    attach(sub);
    if (!AcceptPresence(rdata))
        return false;
    mExpire = SipSubscriptionServer::grantedExpires(msg);
    return NotifyPresence(false);
}

bool CIncomingSubscription::AcceptPresence(pjsip_rx_data* rdata)
{
    if (!mEvsub)
        return false;
    const int expires = SipSubscriptionServer::grantedExpires(rdata ? rdata->msg : nullptr);
    if (mEvsub->accept(200, expires))
        return true;
    // Ends without NOTIFY; the state change takes this object out.
    mEvsub->terminate(false);
    return false;
}

bool CIncomingSubscription::StopPresence()
{
    if (!mStarted)
        return false;
    mExpire = 0;
    return NotifyPresence(false);
}

bool CIncomingSubscription::ContinuePresence(pjsip_rx_data* rdata, bool needAccept)
{
    const int expires = SipSubscriptionServer::grantedExpires(rdata ? rdata->msg : nullptr);
    if (needAccept) {
        const bool accepted = AcceptPresence(rdata);
        if (!accepted || expires == 0) {
            log(3, QStringLiteral("%1 continue on %2 sec fail accept").arg(who()).arg(expires));
            return false;
        }
        mExpire = expires;
        log(3, QStringLiteral("%1 continue on %2 sec successfully").arg(who()).arg(expires));
        return NotifyPresence(false);
    }
    mExpire = expires;
    log(3, QStringLiteral("%1 continue on %2 sec successfully [no accept]").arg(who()).arg(expires));
    return NotifyPresence(false);
}

QByteArray CIncomingSubscription::presenceBody(bool& badTuple) const
{
    SipPresenceStatus s;
    s.entity = mEntity;
    s.tupleId = QStringLiteral("operator");
    s.open = mIsTermActive;
    s.contact = QString::fromUtf8(GetContact());
    s.note = mMessageNotify ? QString::fromUtf8(mMessageNote) : QString::fromUtf8(GetVersion());
    s.personId = QString::fromUtf8(GetUser());
    s.rootAttributes = {{QLatin1String(TESK_XMLNS), QLatin1String(TESK_PIDF_XMLNS)}};
    const QByteArray statistic = GetTermStatistic();
    s.statusElements = {{QLatin1String(TERM_TESK_STATUS_NAME), QString::fromUtf8(GetTermStatus())}};
    if (statistic != TERM_TESK_STATUS_MSG)
        s.statusElements.append({QLatin1String(TERM_TESK_STATISTIC_NAME), QString::fromUtf8(statistic)});
    // XPIDF has no place for the terminal elements.
    badTuple = mContentType != SipPresenceDocument::kPidfType;
    return SipPresenceDocument::write(mContentType, s);
}

bool CIncomingSubscription::NotifyPresence(bool MSGnotify)
{
    if (mEvent.toUpper() != QLatin1String("PRESENCE"))
        return true;
    if (!MSGnotify && mExpire > 0 && !isStatusChanged() && !isTime2Send())
        return true;
    const SipSubscriptionServer::State state = mExpire > 0 ? SipSubscriptionServer::Active
                                                           : SipSubscriptionServer::Terminated;
    if (!mEvsub)
        return false;
    if (MSGnotify)
        FillTermMessage();
    else
        FillTermStatus();
    bool badTuple = false;
    const QByteArray body = presenceBody(badTuple);
    if (badTuple)
        log(3, QStringLiteral("%1 notify msg FAIL[BAD tuple]").arg(who()));
    if (body.isEmpty())
        log(3, QStringLiteral("%1 notify msg FAIL[BAD tdata]").arg(who()));
    pjsip_evsub* sub = mEvsub;
    const QString id = who();
    CIncomingSubscriptions* owner = mOwner;
    if (sub->notify(state, mContentType, body)) {
        // A terminated NOTIFY has ended the subscription and taken it out
        // of the registry: log through what is still certain to exist.
        if (owner)
            owner->log(3, kSender, QStringLiteral("%1 notify msg sended successfully").arg(id));
        return true;
    }
    const bool created = sub->lastNotifyFailure() != SipSubscriptionServer::CreateFailure;
    const pj_status_t status = created ? PJ_ECANCELLED : PJ_EINVAL;
    log(3, created ? QStringLiteral("%1 notify msg send fail %2").arg(id).arg(status)
                   : QStringLiteral("%1 create notify msg fail %2").arg(id).arg(status));
    sub->terminate(false);
    return false;
}

bool CIncomingSubscription::MessageNotify(const QString& msg)
{
    mMessageNote = msg.toUtf8();
    mMessageNotify = true;
    const QPointer<CIncomingSubscription> self(this);
    const bool ok = NotifyPresence(true);
    if (self) {
        mMessageNotify = false;
        mMessageNote.clear();
    }
    return ok;
}

void CIncomingSubscription::respondInDialog(pjsip_rx_data* rdata, int code)
{
    SipStack* stack = mOwner ? mOwner->endpt() : nullptr;
    if (!stack || !rdata || !rdata->msg)
        return;
    const QByteArray tag = mDlg ? mDlg->localTag() : QByteArray();
    if (SipTransaction* t = stack->createServerTransaction(rdata->msg, rdata->info)) {
        t->setLocalTag(tag);
        t->respond(code);
        return;
    }
    if (SipMessagePtr r = SipResponse::create(rdata->msg, code, tag))
        stack->sendResponseStateless(r.get(), rdata->info);
}

bool CIncomingSubscription::StartRefer(pjsip_rx_data* rdata)
{
    SipStack* stack = mOwner ? mOwner->endpt() : nullptr;
    if (!rdata || !rdata->msg)
        return false;
    const osip_message_t* msg = rdata->msg;
    if (!SipMessage::hasHeader(msg, STR_REFER_TO)) {
        log(2, QStringLiteral("Received REFER without Refer-To header!"));
        respondInDialog(rdata, 400);
        return false;
    }
    if (SipMessage::hasHeader(msg, STR_REFER_SUB)
        && !SipMessage::header(msg, STR_REFER_SUB).trimmed().left(4).toLower().startsWith(STR_TRUE_VALUE))
        log(2, QStringLiteral("Received REFER without without Subscription - ToDo(not supported)!!!"));
    if (!SipMessage::hasHeader(msg, STR_REF_BY))
        log(2, QStringLiteral("WARNING: Received REFER without Referred-By header!"));

    auto* sub = stack ? new SipSubscriptionServer(stack, this) : nullptr;
    const QByteArray id = QByteArray::number(SipMessage::cseqNumber(msg));
    if (!sub || !mDlg || !sub->createInDialog(mDlg, msg, rdata->info, "refer", id)) {
        delete sub;
        respondInDialog(rdata, 500);
        return false;
    }
    attach(sub);
    sub->accept(202, -1, {{QByteArray(STR_REFER_SUB), QByteArray(STR_TRUE_VALUE)}});
    NotifyRefer(PJSIP_EVSUB_STATE_ACTIVE, 100);
    return true;
}

bool CIncomingSubscription::NotifyRefer(pjsip_evsub_state state, int code, const QByteArray& text)
{
    const auto st = SipSubscriptionServer::State(state);
    const QByteArray reason = st == SipSubscriptionServer::Terminated ? QByteArray("noresource") : QByteArray();
    pjsip_evsub* sub = mEvsub;
    return referNotified(sub && sub->notify(st, SipSubscriptionServer::kSipfragType,
                                            SipSubscriptionServer::sipfrag(code, text), reason),
                         sub, QString());
}

bool CIncomingSubscription::NotifyReferCurrent()
{
    pjsip_evsub* sub = mEvsub;
    return referNotified(sub && sub->notifyCurrent(), sub, QStringLiteral("CURRENT "));
}

bool CIncomingSubscription::referNotified(bool sent, pjsip_evsub* sub, const QString& kind) const
{
    if (sent)
        return true;
    const bool created = sub && sub->lastNotifyFailure() != SipSubscriptionServer::CreateFailure;
    log(1, QStringLiteral("Unable to %1 %2NOTIFY to REFER").arg(created ? QStringLiteral("send") : QStringLiteral("create"), kind));
    return false;
}

bool CIncomingSubscription::StopRefer()
{
    if (!mEvsub)
        return true;
    pjsip_evsub* sub = mEvsub;
    // A final NOTIFY that cannot leave must not keep the subscription (and
    // a shutdown waiting for it) alive.
    if (!NotifyRefer(PJSIP_EVSUB_STATE_TERMINATED, 200) && fromEvsub(sub) == this)
        sub->terminate(false);
    return true;
}

void CIncomingSubscription::on_evsub_state()
{
    if (!mEvsub)
        return;
    mSubStatus = pjsip_evsub_state(mEvsub->state());
    mStarted = mSubStatus != PJSIP_EVSUB_STATE_TERMINATED;
    if (mStarted)
        return;
    if (mPostponeTimer) {
        killTimer(mPostponeTimer);
        mPostponeTimer = 0;
    }
    detach();
    if (mOwner)
        mOwner->RemoveSubscription(this);
}

void CIncomingSubscription::OnTransactionStatus(pjsip_transaction* tsx, SipTransaction::Cause)
{
    if (!mEvsub || !tsx)
        return;
    log(5, QStringLiteral("Proccess SIP SUBSCRIPTION session [tsx=%1, sub_from=%2, sub_status=%3, tsx_status=%4, role=%5] - STATUS")
               .arg(quintptr(tsx))
               .arg(QStringLiteral("%1:%2").arg(mAddr.toString()).arg(mPort))
               .arg(SipSubscriptionServer::stateName(mEvsub->state()))
               .arg(CPJSIP_EP_Wrapper::dupmTsxState(pjsip_tsx_state_of(tsx)))
               .arg(tsx->isServer() ? QStringLiteral("UAS") : QStringLiteral("UAC")));
}

void CIncomingSubscription::SetExpire(pjsip_rx_data* rdata)
{
    mExpire = getExpireFromRequest(rdata);
}

int CIncomingSubscription::getExpireFromRequest(pjsip_rx_data* rdata)
{
    if (!rdata || !rdata->msg)
        return 0;
    const int e = SipMessage::expires(rdata->msg);
    return e < 0 ? 0 : e;
}

bool CIncomingSubscription::isStatusChanged()
{
    bool active = false;
    QString status;
    QString statistic;
    if (mOwner)
        mOwner->get_endp_status(active, status, statistic);
    mIsTermActive = active;
    const QByteArray now = status.toUtf8().left(20);
    const QByteArray last = mTermStatusIsMsg ? QByteArray(TERM_TESK_STATUS_MSG) : GetTermStatus();
    return now != last;
}

bool CIncomingSubscription::isTime2Send()
{
    if (mLastPresentSended == 0 || mElTimer.elapsed() - mLastPresentSended > 999) {
        // A reading of 0 right after construction would look like "never".
        mLastPresentSended = qMax<qint64>(1, mElTimer.elapsed());
        if (mPostponeTimer) {
            killTimer(mPostponeTimer);
            mPostponeTimer = 0;
        }
        return true;
    }
    if (!mPostponeTimer)
        mPostponeTimer = startTimer(kPostponeMs, Qt::CoarseTimer);
    return false;
}

void CIncomingSubscription::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == mPostponeTimer && mPostponeTimer)
        NotifyPresence(false);
}

void CIncomingSubscription::FillContact(const QString& text)
{
    mContactLen = fill(mContactHolder, 512, text.toUtf8());
}

void CIncomingSubscription::FillVersion()
{
    const QString v = QStringLiteral("%1 [%2]").arg(QCoreApplication::organizationName(),
                                                    QCoreApplication::applicationVersion());
    mVersionLen = fill(mVersionHolder, 160, v.toUtf8());
}

void CIncomingSubscription::FillUser(const QString& text)
{
    mUserLen = fill(mUserHolder, 100, text.toUtf8());
}

void CIncomingSubscription::FillTermStatus()
{
    bool active = false;
    QString status;
    QString statistic;
    if (mOwner)
        mOwner->get_endp_status(active, status, statistic);
    mIsTermActive = active;
    mTermStatusIsMsg = false;
    mTermStatusLen = fill(mTermStatusHolder, 20, status.toUtf8());
    mTermStatisticLen = fill(mTermStatisticHolder, 512, statistic.toUtf8());
}

void CIncomingSubscription::FillTermMessage()
{
    // The status points at "MSG"; the holder keeps its bytes.
    mTermStatusIsMsg = true;
}

QByteArray CIncomingSubscription::GetContact() const { return held(mContactHolder, mContactLen); }
QByteArray CIncomingSubscription::GetUser() const { return held(mUserHolder, mUserLen); }
QByteArray CIncomingSubscription::GetVersion() const { return held(mVersionHolder, mVersionLen); }
QByteArray CIncomingSubscription::GetTermStatistic() const { return held(mTermStatisticHolder, mTermStatisticLen); }

QByteArray CIncomingSubscription::GetTermStatus() const
{
    return mTermStatusIsMsg ? QByteArray(TERM_TESK_STATUS_MSG) : held(mTermStatusHolder, mTermStatusLen);
}
