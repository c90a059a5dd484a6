/*
 * Keeps the endpoint's outgoing subscriptions. Presence subscriptions go out of dialog to
 * configured peers, and REFER subscriptions go inside a call dialog. Each subscription owns at
 * most one SipSubscriptionClient; its state and NOTIFY signals drive on_evsub_state and
 * on_evsub_notify. PIDF bodies are reduced to per-tuple status strings and radio flags, stored
 * with strictly increasing moments and passed up through the list's OnNotifyPresence. A terminated
 * presence client is replaced after a restart timer, and OPTIONS liveness reports from the list's
 * onAddressAlive can start the subscription at once or declare the peer unavailable.
 * mInStoppingProcess, set by Stop or Drop and cleared by Start, blocks every restart path.
 */
#include "coutgoingsubscriptions.h"

#include "coutgoingregistrations.h"
#include "cpjsipepwrapper.h"
#include "cpjutils.h"

#include "Sbc/sipstack/sipmessage.h"

#include <QDomDocument>
#include <QTimerEvent>

#include <algorithm>

namespace {

// Most tuples read from one document.
constexpr int kMaxTuples = 8;

QString holderText(const unsigned char* holder)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(holder));
}

// Local part of an element name ("dm:note" → "note").
QString localName(const QDomElement& e)
{
    const QString name = e.tagName();
    const int colon = name.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.mid(colon + 1);
}

QDomElement childByLocalName(const QDomElement& parent, const QString& name)
{
    for (QDomElement c = parent.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        if (localName(c) == name)
            return c;
    }
    return QDomElement();
}

// The presence note of the document: the person's note (also inside its
// activities), else the first tuple's note, else the document's own note.
QString rpidNote(const QDomElement& root)
{
    const QDomElement person = childByLocalName(root, QStringLiteral("person"));
    if (!person.isNull()) {
        QDomElement note = childByLocalName(person, QStringLiteral("note"));
        if (note.isNull())
            note = childByLocalName(childByLocalName(person, QStringLiteral("activities")), QStringLiteral("note"));
        if (!note.isNull())
            return note.text();
    }
    const QDomElement tupleNote = childByLocalName(root.firstChildElement(QStringLiteral("tuple")), QStringLiteral("note"));
    if (!tupleNote.isNull())
        return tupleNote.text();
    return childByLocalName(root, QStringLiteral("note")).text();
}

// Trimmed text as an unsigned decimal; 0 when it is none.
uint flagValue(const QDomElement& e, bool* present = nullptr)
{
    if (present)
        *present = !e.isNull();
    bool ok = false;
    const uint v = e.text().trimmed().toUInt(&ok, 10);
    return ok ? v : 0;
}

} // namespace

// ---------------------------------------------------------------- subscription

COutgoingSubscription::COutgoingSubscription(COutgoingSubscriptions* owner, const QString& subString,
                                             SipDialog* dlg)
    : QObject(nullptr), mOwner(owner), mDlg(dlg)
{
    const int first = subString.indexOf(QLatin1Char(':'));
    mEvent = first < 0 ? subString : subString.left(first);
    if (first >= 0) {
        const QString rest = subString.mid(first + 1);
        const int second = rest.indexOf(QLatin1Char(':'));
        if (second >= 0) {
            bool ok = false;
            const int expires = rest.left(second).toInt(&ok, 10);
            mExpires = ok ? expires : -1;
            mOutgongAddr = rest.mid(second + 1);
            QString endpoint = mOutgongAddr;
            const int at = endpoint.indexOf(QLatin1Char('@'));
            if (at >= 0)
                endpoint = endpoint.mid(at + 1);
            if (!endpoint.contains(QLatin1Char(':')))
                endpoint += QStringLiteral(":5060");
            // This "host:port" form is what onAddressAlive compares against.
            mEndpointAddr = endpoint;
        }
    }
    // The monotonic clock behind the status moments and the activity time.
    mET.start();
}

COutgoingSubscription::~COutgoingSubscription()
{
    killRestart();
    // The client is deleted without terminate, so no unsubscribe goes out from the destructor.
    if (mEvsub) {
        SipSubscriptionClient* c = mEvsub;
        mEvsub = nullptr;
        c->disconnect(this);
        delete c;
    }
}

QString COutgoingSubscription::LocalURI() const { return holderText(mLocalURIHolder); }
QString COutgoingSubscription::LocalContact() const { return holderText(mLocalContactHolder); }
QString COutgoingSubscription::RemoteURI() const { return holderText(mRemoteURIHolder); }

void COutgoingSubscription::log(int level, const QString& text) const
{
    if (mOwner)
        mOwner->log(level, text);
}

QHostAddress COutgoingSubscription::peerAddress() const
{
    return SipClientRequest::destinationOf(QStringLiteral("sip:%1").arg(mOutgongAddr).toLatin1(), -1).host;
}

bool COutgoingSubscription::isEvent(const char* name) const
{
    // Case-insensitive, so "presence" in an entry matches "PRESENCE".
    return mEvent.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

bool COutgoingSubscription::PrepareURLs()
{
    const QString address = mOwner ? mOwner->endpt_address(peerAddress()) : QString();
    // The local URI and contact both carry the endpoint address as the peer would route to it.
    // StartPresence may later replace the URI with a registered login.
    CPJUtils::placeDataToMem(120, mLocalContactHolder, QStringLiteral("sip:%1").arg(address).toLatin1());
    CPJUtils::placeDataToMem(120, mLocalURIHolder, QStringLiteral("sip:%1").arg(address).toLatin1());
    const QString remote = isEvent("REFER") ? mReferTarget : QStringLiteral("sip:%1").arg(mOutgongAddr);
    CPJUtils::placeDataToMem(120, mRemoteURIHolder, remote.toLatin1());
    return true;
}

SipSubscriptionClient::State COutgoingSubscription::GetUACStatus() const
{
    return mEvsub ? mEvsub->state() : SipSubscriptionClient::Terminated;
}

void COutgoingSubscription::killRestart()
{
    if (mRetryTimer)
        killTimer(mRetryTimer);
    mRetryTimer = 0;
}

void COutgoingSubscription::startRestart()
{
    killRestart();
    mRetryTimer = startTimer(mOwner ? mOwner->restartIntervalMs() : kRestartMs, Qt::CoarseTimer);
}

void COutgoingSubscription::forgetClient(bool terminate)
{
    if (!mEvsub)
        return;
    SipSubscriptionClient* c = mEvsub;
    mEvsub = nullptr;
    // Disconnecting before terminate keeps the termination's state report from re-entering
    // on_evsub_state.
    c->disconnect(this);
    if (terminate)
        c->terminate();
    delete c;
}

void COutgoingSubscription::Start()
{
    // A list started again after a stop takes its subscriptions up again.
    mInStoppingProcess = false;
    if (isEvent("PRESENCE")) {
        // An expiry of 0 turns presence off. StopPresence also sets it to 0 after a sent
        // unsubscribe.
        if (mExpires == 0)
            return;
        PrepareURLs();
        // Resets the reported status to "closed/UNKNOWN", so a fresh subscription starts from the
        // unavailable state.
        intInitPresence();
        if (mEvsub) {
            log(5, QStringLiteral("UAC [uas=%1]: SUBSCRIBE WARNING - LAST SUBSCRIPTION IS NOT TERMINATED").arg(mOutgongAddr));
            forgetClient(true);
        }
        StartPresence();
        // A failed start of presence retries after the restart interval. REFER is not retried.
        if (!mEvsub)
            startRestart();
    } else if (isEvent("REFER")) {
        PrepareURLs();
        StartRefer();
    } else {
        log(5, QStringLiteral("UAC: SUBSCRIBE event <%1> is not supported - IGNORE").arg(mEvent));
    }
    if (mEvsub)
        mStarted = true;
}

void COutgoingSubscription::StartPresence()
{
    SipStack* stack = mOwner ? mOwner->endpt() : nullptr;
    if (!stack)
        return;
    pjsip_cred_info* creds[10] = {};
    int count = 10;
    mOwner->getAllCredentailsByAddr(mOutgongAddr, creds, count);
    if (count > 0 && creds[0]) {
        const QString local = QStringLiteral("sip:%1@%2")
                                  .arg(QString::fromLatin1(creds[0]->username),
                                       COutgoingRegistrations::getRemoteByDialAddress(mOutgongAddr, true));
        CPJUtils::placeDataToMem(120, mLocalURIHolder, local.toLatin1());
    }
    const QByteArray localUri = '<' + LocalURI().toLatin1() + '>';
    const QByteArray remoteUri = RemoteURI().toLatin1();
    auto* c = new SipSubscriptionClient(stack, "presence", this);
    // The arguments are From, To, the request URI and Contact. The origin selects the local
    // address that routes to the peer.
    if (!c->initOutOfDialog(localUri, '<' + remoteUri + '>', remoteUri, '<' + LocalContact().toLatin1() + '>',
                            mOwner->origin(peerAddress()))) {
        delete c;
        return;
    }
    // Logs the low 32 bits of the client pointer as eight hex digits.
    log(5, QStringLiteral("NEW UAC  dialog 0x%1 created").arg(quintptr(c) & 0xffffffffu, 8, 16, QLatin1Char('0')));
    if (count > 0 && creds[0])
        c->setCredentials({{creds[0]->realm, creds[0]->username, creds[0]->data}});
    c->setAccept("application/pidf+xml");
    connect(c, &SipSubscriptionClient::stateChanged, this, [this](SipSubscriptionClient::State state) {
        log(4, QStringLiteral("Presence subscription [outgong] to %1 is %2")
                   .arg(mOutgongAddr, QLatin1String(SipSubscriptionClient::stateName(state))));
        on_evsub_state();
    });
    connect(c, &SipSubscriptionClient::notifyReceived, this,
            [this](const osip_message_t* msg, int* code) { on_evsub_notify(code, msg); });
    // Stored before subscribe, so any state or NOTIFY reported during the send passes the client
    // checks in the handlers.
    mEvsub = c;
    if (!c->subscribe(mExpires))
        forgetClient(true);
}

void COutgoingSubscription::StopPresence()
{
    if (!mEvsub)
        return;
    const SipSubscriptionClient::State state = mEvsub->state();
    // An accepted or active subscription gets a SUBSCRIBE with expiry 0 and keeps its client; the
    // final Terminated report then clears it through on_evsub_state.
    if (state == SipSubscriptionClient::Accepted || state == SipSubscriptionClient::Active) {
        mExpires = 0;
        if (mEvsub->subscribe(0))
            log(5, QStringLiteral("STOPPING [uas=%1, status=%2] - send stop uac subscription").arg(mOutgongAddr).arg(int(state)));
        else
            forgetClient(true);
    } else if (state == SipSubscriptionClient::Terminated) {
        log(5, QStringLiteral("STOPPING [uas=%1, status=%2] - MARK uac subscription as TERMINATED").arg(mOutgongAddr).arg(int(state)));
        // Already terminated, so the client is dropped without sending anything more.
        forgetClient(false);
    } else {
        log(5, QStringLiteral("STOPPING [uas=%1, status=%2] - MAKE uac subscription as TERMINATED").arg(mOutgongAddr).arg(int(state)));
        forgetClient(true);
    }
}

void COutgoingSubscription::StartRefer()
{
    SipStack* stack = mOwner ? mOwner->endpt() : nullptr;
    if (!stack || !mDlg)
        return;
    auto* c = new SipSubscriptionClient(stack, "refer", this);
    // REFER needs the call's dialog; without one, no client is created.
    if (!c->initInDialog(mDlg)) {
        delete c;
        return;
    }
    connect(c, &SipSubscriptionClient::stateChanged, this, [this](SipSubscriptionClient::State state) {
        log(4, QStringLiteral("Presence subscription [outgong] to %1 is %2")
                   .arg(RemoteURI(), QLatin1String(SipSubscriptionClient::stateName(state))));
        on_evsub_state();
    });
    connect(c, &SipSubscriptionClient::notifyReceived, this,
            [this](const osip_message_t* msg, int* code) { on_evsub_notify(code, msg); });
    mEvsub = c;
    // The Referred-By value is the dialog's own local URI, and the refer target is the remote URI
    // that PrepareURLs filled from mReferTarget.
    const QList<QPair<QByteArray, QByteArray>> headers{{"Referred-By", mDlg->localUri()}};
    if (!c->refer(RemoteURI().toLatin1(), headers))
        forgetClient(true);
}

void COutgoingSubscription::StopRefer()
{
    forgetClient(true);
}

void COutgoingSubscription::Stop()
{
    // Set before stopping, so restart timers, endpoint reports and late NOTIFYs all stay quiet
    // from now on.
    mInStoppingProcess = true;
    if (mStarted && mEvsub) {
        if (isEvent("PRESENCE"))
            StopPresence();
        else if (isEvent("REFER"))
            StopRefer();
    }
    killRestart();
}

void COutgoingSubscription::Drop()
{
    // Unlike Stop, this terminates the client whatever its state and does not wait for an answer.
    mInStoppingProcess = true;
    killRestart();
    forgetClient(true);
    mStarted = false;
}

void COutgoingSubscription::on_evsub_state()
{
    if (!mEvsub)
        return;
    if (mEvsub->state() != SipSubscriptionClient::Terminated) {
        // Any state short of Terminated counts as started.
        mStarted = true;
        return;
    }
    log(5, QStringLiteral("STOPPED [uas=%1] - MARK uac subscription as TERMINATED").arg(mOutgongAddr));
    // The client has already terminated, so it is detached without sending anything.
    forgetClient(false);
    killRestart();
    // After a stop the terminated subscription stays down; otherwise presence is retried after the
    // restart interval.
    if (!mInStoppingProcess && isEvent("PRESENCE")) {
        // Reported while still marked started, so that the report goes out.
        if (m_tesk_status != QLatin1String("UNKNOWN"))
            NotifyEmptyPresence();
        startRestart();
    }
    mStarted = false;
}

void COutgoingSubscription::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mRetryTimer) {
        QObject::timerEvent(event);
        return;
    }
    killRestart();
    // A retry that fires after Stop or Drop does nothing.
    if (!mInStoppingProcess)
        Start();
}

void COutgoingSubscription::on_evsub_notify(int* p_st_code, const osip_message_t* msg)
{
    if (!p_st_code)
        return;
    *p_st_code = 503;
    if (!mEvsub)
        return;
    if (mInStoppingProcess) {
        *p_st_code = 200;
        return;
    }
    // Any NOTIFY counts as activity and delays NeedTrustOPTIONmsg.
    SetLastActivity();
    if (isEvent("PRESENCE"))
        processNotifyPresenceMSG(p_st_code, msg);
    else if (isEvent("REFER"))
        processNotifyReferMSG(p_st_code, msg);
}

void COutgoingSubscription::processNotifyReferMSG(int* p_st_code, const osip_message_t*)
{
    // The call's handling of the transfer progress is not done here.
    *p_st_code = 200;
}

void COutgoingSubscription::FillRadioFlagsFromXML(const QDomElement& state, QString& flags)
{
    // Bit weights: p=4, t=2, r=1 (or s=1 when r is present but zero), pw=32. For example, p=1,
    // t=0, r=0, s=1, pw=1 gives 4+1+32=37. If r is absent, s is ignored. Only numeric non-zero
    // values count.
    uint value = 0;
    if (flagValue(state.firstChildElement(QStringLiteral("p"))))
        value += 4;
    if (flagValue(state.firstChildElement(QStringLiteral("t"))))
        value += 2;
    bool rPresent = false;
    if (flagValue(state.firstChildElement(QStringLiteral("r")), &rPresent))
        value += 1;
    else if (rPresent && flagValue(state.firstChildElement(QStringLiteral("s"))))
        value += 1;
    if (flagValue(state.firstChildElement(QStringLiteral("pw"))))
        value += 32;
    flags = QString::number(value);
}

void COutgoingSubscription::FillStandbyFlagsFromXML(const QDomElement& standby, QString& flags)
{
    QDomElement s = standby.firstChildElement(QStringLiteral("state"));
    if (s.isNull())
        s = standby.firstChildElement(QStringLiteral("s"));
    if (s.isNull())
        return;
    bool ok = false;
    // Adds to the radio value already in flags; empty flags count as 0. For example, "37" with
    // "active" gives 61 and with "standby" gives 45. Any other text leaves the number as it was,
    // but empty flags then become "0".
    uint value = flags.toUInt(&ok, 10);
    if (!ok)
        value = 0;
    const QString text = s.text().trimmed();
    if (text == QLatin1String("standby"))
        value += 8;
    else if (text == QLatin1String("active"))
        value += 24;
    flags = QString::number(value);
}

void COutgoingSubscription::processNotifyPresenceMSG(int* p_st_code, const osip_message_t* msg)
{
    *p_st_code = 200;
    if (SipMessage::contentType(msg) != "application/pidf+xml")
        return;
    QDomDocument doc;
    // Parsed without namespace processing, so prefixed names such as "tesk:status" below are
    // matched literally as written.
    if (!doc.setContent(SipMessage::body(msg), false))
        return;
    const QDomElement root = doc.documentElement();
    if (localName(root) != QLatin1String("presence"))
        return;
    const QString documentNote = rpidNote(root);
    int index = 0;
    for (QDomElement tuple = root.firstChildElement(QStringLiteral("tuple")); !tuple.isNull() && index < kMaxTuples;
         tuple = tuple.nextSiblingElement(QStringLiteral("tuple")), ++index) {
        const QString note = index == 0 ? documentNote : QString();
        m_cur_tuple = tuple.attribute(QStringLiteral("id"));
        QString basic = QStringLiteral("UNKNOWN");
        QString tesk;
        QString statistic;
        QString flags;
        const QDomElement status = tuple.firstChildElement(QStringLiteral("status"));
        if (!status.isNull()) {
            const QDomElement b = status.firstChildElement(QStringLiteral("basic"));
            if (!b.isNull())
                basic = b.text();
            const QDomElement ggs = status.firstChildElement(QStringLiteral("tesk:status"));
            if (!ggs.isNull()) {
                // A GGS status reads "GGS:<text>", with ":<direction>" added when the attribute is
                // present. For example, "GGS:busy:in".
                tesk = QStringLiteral("GGS:") + ggs.text();
                if (ggs.hasAttribute(QStringLiteral("direction")))
                    tesk += QLatin1Char(':') + ggs.attribute(QStringLiteral("direction"));
            }
            const QDomElement teskNode = status.firstChildElement(QStringLiteral("tesk"));
            const QDomElement radio = teskNode.firstChildElement(QStringLiteral("radio"));
            if (!teskNode.isNull() && !radio.isNull()) {
                const QDomElement state = radio.firstChildElement(QStringLiteral("state"));
                if (!state.isNull())
                    FillRadioFlagsFromXML(state, flags);
                QDomElement standby = teskNode.firstChildElement(QStringLiteral("standby"));
                if (standby.isNull())
                    standby = status.firstChildElement(QStringLiteral("standby"));
                if (!standby.isNull())
                    FillStandbyFlagsFromXML(standby, flags);
                // Radio tuples get the RTP port from status/rtp/l/p appended to their id, for
                // example "RADIO-1[RADIO-PORT-4000]".
                if (m_cur_tuple.startsWith(QLatin1String("RADIO-"))) {
                    const QDomElement port = status.firstChildElement(QStringLiteral("rtp"))
                                                 .firstChildElement(QStringLiteral("l"))
                                                 .firstChildElement(QStringLiteral("p"));
                    if (!port.isNull())
                        m_cur_tuple += QStringLiteral("[RADIO-PORT-%1]").arg(port.text());
                }
            } else {
                const QDomElement standby = status.firstChildElement(QStringLiteral("standby"));
                if (!standby.isNull())
                    FillStandbyFlagsFromXML(standby, flags);
            }
            // The terminal status is used only when no GGS status was found.
            if (tesk.isEmpty()) {
                const QDomElement term = status.firstChildElement(QStringLiteral("tesk:terminal:status"));
                if (!term.isNull())
                    tesk = QStringLiteral("TERM:") + term.text();
            }
            const QDomElement stat = status.firstChildElement(QStringLiteral("tesk:terminal:statistic"));
            if (!stat.isNull())
                statistic = stat.text();
        }
        if (tesk.isEmpty())
            tesk = QStringLiteral("UNKNOWN");
        const QString contact = tuple.firstChildElement(QStringLiteral("contact")).text();
        // A tuple without a contact is skipped. m_cur_tuple still holds its id afterwards.
        if (contact.isEmpty())
            continue;
        const bool changed = contact != m_contact || basic != m_basic_status || tesk != m_tesk_status
            || note != m_note || statistic != m_tesk_statistic || flags != m_tesk_radio_flags;
        // A message report is passed up with this tuple's contact and note. The stored contact and
        // note are restored afterwards, and the message is neither stored nor compared.
        if (tesk == QLatin1String("TERM:MSG")) {
            const QString keptContact = m_contact;
            const QString keptNote = m_note;
            m_contact = contact;
            m_note = note;
            intNotifyPresence(true);
            m_contact = keptContact;
            m_note = keptNote;
            continue;
        }
        m_contact = contact;
        m_basic_status = basic;
        m_tesk_status = tesk;
        m_note = note;
        m_tesk_statistic = statistic;
        m_tesk_radio_flags = flags;
        AddStatus();
        // Every tuple is stored, but only a tuple that differs from the previous one is reported
        // upward.
        if (changed)
            intNotifyPresence(false);
    }
}

void COutgoingSubscription::AddStatus()
{
    if (m_tesk_status == QLatin1String("MSG"))
        return;
    // A contact with no '@' after its first character triggers ClearStatuses before storing.
    if (m_contact.indexOf(QLatin1Char('@'), 1) < 0)
        ClearStatuses();
    qint64 moment = mET.elapsed();
    // Moments strictly increase, so RenewStatus replays in arrival order. For example, with a last
    // value of 1000 and elapsed 1000, this stores 1001. The NOTIFY's own SetLastActivity makes
    // this bump common.
    if (moment <= m_lastRCVactivity)
        moment = m_lastRCVactivity + 1;
    m_lastRCVactivity = moment;
    COSDescriptor d;
    d.moment = moment;
    d.basic_status = m_basic_status;
    d.tesk_status = m_tesk_status;
    d.note = m_note;
    d.cur_tuple = m_cur_tuple;
    d.tesk_statistic = m_tesk_statistic;
    d.tesk_radio_flags = m_tesk_radio_flags;
    mResStatuses.insert(m_contact, d);
    log(5, QStringLiteral("OUT SUBSCRIPTION to %1 [count=%2]").arg(RemoteURI()).arg(mResStatuses.size()));
}

void COutgoingSubscription::RenewStatus()
{
    if (!isEvent("PRESENCE") || !mOwner)
        return;
    // Without stored tuples, the current (possibly initial) status is replayed once.
    if (mResStatuses.isEmpty()) {
        mOwner->OnNotifyPresence(m_contact, m_basic_status, m_tesk_status, m_note, m_cur_tuple, m_tesk_statistic,
                                 m_tesk_radio_flags);
        return;
    }
    QList<QPair<qint64, QString>> order;
    for (auto it = mResStatuses.constBegin(); it != mResStatuses.constEnd(); ++it)
        order.append({it.value().moment, it.key()});
    // Sorts by moment, oldest first, so each contact's latest state is reported in the order it
    // arrived.
    std::sort(order.begin(), order.end());
    for (const auto& o : order) {
        const COSDescriptor d = mResStatuses.value(o.second);
        mOwner->OnNotifyPresence(o.second, d.basic_status, d.tesk_status, d.note, d.cur_tuple, d.tesk_statistic,
                                 d.tesk_radio_flags);
    }
}

void COutgoingSubscription::intInitPresence()
{
    m_contact = RemoteURI();
    m_basic_status = QStringLiteral("closed");
    m_tesk_status = QStringLiteral("UNKNOWN");
    m_note = QStringLiteral("remote side is unavailable");
    m_cur_tuple.clear();
    ClearStatuses();
}

void COutgoingSubscription::intNotifyPresence(bool msg)
{
    // Nothing is reported before the subscription has started or after the list lost its owner.
    if (!mStarted || !mOwner)
        return;
    if (msg)
        mOwner->OnNotifyPresence(m_contact, QString(), QStringLiteral("TERM:MSG"), m_note, QString(), QString(), QString());
    else
        mOwner->OnNotifyPresence(m_contact, m_basic_status, m_tesk_status, m_note, m_cur_tuple, m_tesk_statistic,
                                 m_tesk_radio_flags);
}

void COutgoingSubscription::NotifyEmptyPresence()
{
    intInitPresence();
    intNotifyPresence(false);
}

void COutgoingSubscription::SetLastActivity()
{
    m_lastRCVactivity = mET.elapsed();
}

bool COutgoingSubscription::NeedTrustOPTIONmsg() const
{
    // True once no NOTIFY has arrived for longer than kTrustOptionsMs. Only then does an OPTIONS
    // death report override presence.
    return mET.elapsed() - m_lastRCVactivity > kTrustOptionsMs;
}

void COutgoingSubscription::on_endpoint_status(bool alive)
{
    if (!isEvent("PRESENCE") || mInStoppingProcess)
        return;
    // A live peer cancels any pending retry and subscribes at once if no client exists.
    if (alive) {
        killRestart();
        if (!mEvsub)
            Start();
        return;
    }
    // A dead report takes effect only if Active() holds and presence has been silent long enough.
    // The peer is then reported unavailable, the client terminated and a retry armed.
    if (Active() && NeedTrustOPTIONmsg()) {
        NotifyEmptyPresence();
        forgetClient(true);
        mStarted = false;
        startRestart();
    }
}

// ---------------------------------------------------------------- list

COutgoingSubscriptions::~COutgoingSubscriptions()
{
    const QList<COutgoingSubscription*> all = mSubscriptions;
    mSubscriptions.clear();
    qDeleteAll(all);
}

void COutgoingSubscriptions::Start(CPJSIP_EP_Wrapper* owner)
{
    // Starting again with an owner already set stops everything under the old owner first.
    if (mOwner)
        Stop();
    mOwner = owner;
    mLogTarget = owner;
    for (COutgoingSubscription* s : qAsConst(mSubscriptions))
        s->Start();
}

void COutgoingSubscriptions::Stop()
{
    if (!mOwner)
        return;
    for (COutgoingSubscription* s : qAsConst(mSubscriptions))
        s->Stop();
    mOwner = nullptr;
}

bool COutgoingSubscriptions::IsStopped()
{
    for (COutgoingSubscription* s : qAsConst(mSubscriptions)) {
        // Waits on the first subscription that is not Stopped() and logs its peer and client
        // state.
        if (!s->Stopped()) {
            log(5, QStringLiteral("STOPPING [uas=%1, status=%2] - wait destoy uac subscription")
                       .arg(s->GetOutgongAddr())
                       .arg(int(s->GetUACStatus())));
            return false;
        }
    }
    return true;
}

int COutgoingSubscriptions::Drop()
{
    int dropped = 0;
    for (COutgoingSubscription* s : qAsConst(mSubscriptions)) {
        // Forces down each subscription that is not stopped and returns how many were dropped.
        if (!s->Stopped()) {
            log(3, QStringLiteral("STOPPING [uas=%1, status=%2] - uac subscription dropped")
                       .arg(s->GetOutgongAddr())
                       .arg(int(s->GetUACStatus())));
            s->Drop();
            ++dropped;
        }
    }
    return dropped;
}

void COutgoingSubscriptions::AddSub(const QString& subString)
{
    mSubscriptions.append(new COutgoingSubscription(this, subString, nullptr));
}

void COutgoingSubscriptions::AddSub(COutgoingSubscription* sub)
{
    // Ignores null and already listed subscriptions. The list deletes its entries when it is
    // destroyed.
    if (sub && !mSubscriptions.contains(sub))
        mSubscriptions.append(sub);
}

void COutgoingSubscriptions::clearReferBySsn(CPJSIP_INV_Session* ssn)
{
    if (!mOwner || !ssn)
        return;
    // Runs backwards so removeAt does not shift entries that are still to be checked.
    for (int i = mSubscriptions.size() - 1; i >= 0; --i) {
        COutgoingSubscription* s = mSubscriptions.at(i);
        if (s->GetReferSsn() != ssn)
            continue;
        s->Stop();
        mSubscriptions.removeAt(i);
        delete s;
    }
}

void COutgoingSubscriptions::RenewStatuses()
{
    for (COutgoingSubscription* s : qAsConst(mSubscriptions))
        s->RenewStatus();
}

void COutgoingSubscriptions::OnNotifyPresence(const QString& contact, const QString& basic_status,
                                              const QString& tesk_status, const QString& note, const QString& tuple,
                                              const QString& tesk_statistic, const QString& tesk_radio_flags)
{
    log(3, QStringLiteral("Presence info [contact=%1, basic=%2, tesk=%3, note=%4, resource=%5, stat=%6, count=%7]")
               .arg(contact, basic_status, tesk_status, note, tuple, tesk_statistic,
                    QString::number(mSubscriptions.size())));
    if (!mOwner)
        return;
    // Combined as "basic~tesk", for example "open~GGS:busy". An empty tesk status leaves the basic
    // status alone.
    const QString status = tesk_status.isEmpty() ? basic_status : basic_status + QLatin1Char('~') + tesk_status;
    mOwner->onAddressStatusInfo(contact, status, note, tuple, tesk_statistic, tesk_radio_flags);
}

void COutgoingSubscriptions::onAddressAlive(const QString& addr, bool isAlive)
{
    // Iterates over a copy and rechecks membership, so the loop is safe if the list changes while
    // a callback runs.
    const QList<COutgoingSubscription*> all = mSubscriptions;
    for (COutgoingSubscription* s : all) {
        if (mSubscriptions.contains(s) && s->GetEndpointAddr() == addr)
            s->on_endpoint_status(isAlive);
    }
}

void COutgoingSubscriptions::getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count)
{
    if (mOwner)
        mOwner->getAllCredentailsByAddr(addr, items, count);
    else
        count = 0;
}

QString COutgoingSubscriptions::endpt_address(const QHostAddress& peer) const
{
    return mOwner ? mOwner->endpt_address(peer) : QString();
}

pjsip_endpoint* COutgoingSubscriptions::endpt() const
{
    return mOwner ? mOwner->endpt() : nullptr;
}

SipClientOrigin COutgoingSubscriptions::origin(const QHostAddress& peer) const
{
    return mOwner ? mOwner->clientOriginFor(peer) : SipClientOrigin();
}

void COutgoingSubscriptions::log(int level, const QString& text) const
{
    if (mLogTarget)
        mLogTarget->clientLog(level, text);
}
