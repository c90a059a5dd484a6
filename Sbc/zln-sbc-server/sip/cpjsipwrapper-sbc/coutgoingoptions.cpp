#include "coutgoingoptions.h"

#include "cpjsipepwrapper.h"
#include "cpjstatus.h"
#include "cpjutils.h"

#include "Sbc/sipstack/sipclientrequest.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipstack.h"

#include <QTimerEvent>

namespace {

QHostAddress plainAddress(const QHostAddress& addr)
{
    bool isV4 = false;
    const quint32 v4 = addr.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : addr;
}

} // namespace

// ---------------------------------------------------------------- request

COutgoingOptionsReq::COutgoingOptionsReq(COutgoingOptions* owner, const QHostAddress& addr, quint16 port)
    : QObject(nullptr), mOutgoingOptions(owner), mAddr(addr), mPort(port)
{
}

COutgoingOptionsReq::~COutgoingOptionsReq()
{
    Stop();
}

QString COutgoingOptionsReq::GetOutgongAddr() const
{
    return QStringLiteral("%1:%2").arg(mAddr.toString()).arg(mPort);
}

QString COutgoingOptionsReq::LocalURI() const
{
    return QString::fromLatin1(reinterpret_cast<const char*>(mLocalURIHolder));
}

QString COutgoingOptionsReq::RemoteURI() const
{
    return QString::fromLatin1(reinterpret_cast<const char*>(mRemoteURIHolder));
}

void COutgoingOptionsReq::Start()
{
    Stop();
    const QString local = QStringLiteral("sip:%1").arg(mOutgoingOptions->endpt_address(mAddr));
    const QString host = mAddr.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(mAddr.toString())
                                                                            : mAddr.toString();
    const QString remote = QStringLiteral("sip:%1:%2").arg(host).arg(mPort);
    CPJUtils::placeDataToMem(120, mLocalURIHolder, local.toLatin1());
    CPJUtils::placeDataToMem(120, mRemoteURIHolder, remote.toLatin1());
    mReqInterval = mOutgoingOptions->requestIntervalMs();
    mReqTimer = startTimer(mReqInterval, Qt::CoarseTimer);
}

void COutgoingOptionsReq::Stop()
{
    if (mReqTimer)
        killTimer(mReqTimer);
    mReqTimer = 0;
}

void COutgoingOptionsReq::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mReqTimer || !mReqTimer)
        return;
    if (mRequestInProcess)
        mOutgoingOptions->OnAddressPingAnswer(this, true);
    StartOptionsReq();
}

void COutgoingOptionsReq::StartOptionsReq()
{
    SipStack* stack = mOutgoingOptions->endpt();
    CPJSIP_EP_Wrapper* owner = mOutgoingOptions->owner();
    const QByteArray remote = RemoteURI().toLatin1();
    const QByteArray local = LocalURI().toLatin1();
    SipMessagePtr req;
    if (stack && owner)
        req = SipClientRequest::create("OPTIONS", remote, '<' + local + '>', '<' + remote + '>',
                                          owner->clientOriginFor(mAddr));
    if (!req) {
        mOutgoingOptions->log(1, QStringLiteral("Cannot create OPTION request (code=%1)").arg(PJ_EINVAL));
        return;
    }
    mRequestID = QString::fromLatin1(SipMessage::callId(req.get()));
    SipDestination to;
    to.sock = owner->clientOrigin().sock;
    to.host = mAddr;
    to.port = mPort;
    if (!SipClientRequest::sendStateless(*stack, req.get(), to)) {
        mOutgoingOptions->log(1, QStringLiteral("Cannot send OPTION request (code=%1)").arg(PJ_ECANCELLED));
        return;
    }
    mRequestInProcess = true;
}

void COutgoingOptionsReq::on_answer(int, const QString& callID)
{
    // Any answer is a sign of life; only the last request counts.
    if (!mRequestInProcess || callID != mRequestID)
        return;
    mRequestInProcess = false;
    mOutgoingOptions->OnAddressPingAnswer(this, false);
}

// ---------------------------------------------------------------- table

COutgoingOptions::~COutgoingOptions()
{
    Clear();
}

void COutgoingOptions::Clear()
{
    const QList<COutgoingOptionsReq*> all = mOptions.values();
    mOptions.clear();
    mOptionsStatuses.clear();
    qDeleteAll(all);
}

QString COutgoingOptions::key(const QHostAddress& addr, quint16 port)
{
    return QStringLiteral("%1:%2").arg(plainAddress(addr).toString()).arg(port);
}

void COutgoingOptions::Start(CPJSIP_EP_Wrapper* owner)
{
    if (mOwner)
        Stop();
    mOwner = owner;
    for (COutgoingOptionsReq* r : qAsConst(mOptions))
        r->Start();
}

void COutgoingOptions::Stop()
{
    for (COutgoingOptionsReq* r : qAsConst(mOptions))
        r->Stop();
    mOwner = nullptr;
}

void COutgoingOptions::AddOpt(const QString& subString)
{
    QString work = subString;
    for (const QLatin1Char sep : {QLatin1Char(':'), QLatin1Char(':'), QLatin1Char('@')}) {
        const int at = work.indexOf(sep);
        if (at >= 0)
            work = work.mid(at + 1);
    }
    QString host = work;
    quint16 port = 5060;
    const int colon = work.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = work.left(colon);
        bool ok = false;
        const uint p = work.mid(colon + 1).toUInt(&ok, 10);
        if (ok && p > 0 && p <= 65535)
            port = quint16(p);
    }
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    QHostAddress addr;
    if (!addr.setAddress(host))
        return;
    addr = plainAddress(addr);
    const QString k = key(addr, port);
    if (mOptions.contains(k))
        return;
    mOptions.insert(k, new COutgoingOptionsReq(this, addr, port));
    mOptionsStatuses.insert(k, false);
}

COutgoingOptionsReq* COutgoingOptions::FindOptionsReq(const QHostAddress& addr, quint16 port) const
{
    return mOptions.value(key(addr, port), nullptr);
}

bool COutgoingOptions::OnOptionsAnswer(pjsip_rx_data* rdata)
{
    if (!rdata || !rdata->msg)
        return false;
    COutgoingOptionsReq* req = FindOptionsReq(rdata->info.source, rdata->info.sourcePort);
    if (!req)
        return false;
    const QByteArray callId = SipMessage::callId(rdata->msg);
    if (!callId.isEmpty())
        req->on_answer(rdata->msg->status_code, QString::fromLatin1(callId));
    return true;
}

void COutgoingOptions::OnAddressPingAnswer(COutgoingOptionsReq* sender, bool isTimeOut)
{
    if (!mOwner || !sender)
        return;
    const QString k = sender->GetOutgongAddr();
    mOptionsStatuses.insert(k, !isTimeOut);
    mOwner->onAddressAlive(k, !isTimeOut);
}

void COutgoingOptions::getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count)
{
    if (mOwner)
        mOwner->getAllCredentailsByAddr(addr, items, count);
}

pjsip_endpoint* COutgoingOptions::endpt() const
{
    return mOwner ? mOwner->endpt() : nullptr;
}

QString COutgoingOptions::endpt_address(const QHostAddress& peer) const
{
    return mOwner ? mOwner->endpt_address(peer) : QString();
}

void COutgoingOptions::log(int level, const QString& text) const
{
    if (mOwner)
        mOwner->clientLog(level, text);
}
