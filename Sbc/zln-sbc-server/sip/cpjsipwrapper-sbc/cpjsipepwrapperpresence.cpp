// The presence server side of the endpoint: out-of-dialog presence
// SUBSCRIBEs and the callbacks of the subscriptions it serves.
#include "cpjsipepwrapper.h"
#include "cpjsipsubscriptions.h"

#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipstack.h"

bool CPJSIP_EP_Wrapper::on_rx_presence_subscribe_request(pjsip_rx_data* rdata)
{
    if (!rdata || !rdata->msg || !rdata->msg->to || !rdata->msg->call_id)
        return false;
    if (refuseWhileStopping(rdata))
        return true;
    const QHostAddress addr = rdata->info.source;
    const quint16 port = rdata->info.sourcePort;
    if (!mInSubscriptions) {
        return mEndpoint
            && mEndpoint->respondStateless(rdata->msg, rdata->info, 501, CPresenceTexts::MSG_501_SUB_NOT_IMPL);
    }
    const QString cid = QString::fromLatin1(SipMessage::callId(rdata->msg));
    if (CIncomingSubscription* old = mInSubscriptions->Find(cid, addr, port)) {
        // It takes the place of the one it replaces: no new place.
        mInSubscriptions->ReplaceSubscription(old);
    } else if (mInSubscriptions->isFullFor(addr)) {
        // One source filling the table would shut out every other subscriber.
        sipLog(2, "CPJSIP_EP_Wrapper",
               QStringLiteral("SUBSCRIPTION from %1:%2 [CID=%3] refused: %4 subscriptions held from %1")
                   .arg(addr.toString()).arg(port).arg(cid).arg(mInSubscriptions->countFrom(addr)));
        return CIncomingSubscriptions::RefuseSubscribe(mEndpoint, rdata);
    }
    if (mInSubscriptions->isFull()) {
        sipLog(2, "CPJSIP_EP_Wrapper",
               QStringLiteral("SUBSCRIPTION from %1:%2 [CID=%3] refused: %4 subscriptions held")
                   .arg(addr.toString()).arg(port).arg(cid).arg(mInSubscriptions->count()));
        return CIncomingSubscriptions::RefuseSubscribe(mEndpoint, rdata);
    }
    auto* sub = new CIncomingSubscription(mInSubscriptions, cid, addr, port);
    mInSubscriptions->AddSubscription(sub);
    const bool handled = sub->Start(rdata, contactFor(rdata->info), QStringLiteral("PRESENCE"), nullptr);
    // A subscription that did not come up (refused, failed) leaves at once.
    if (!sub->Started())
        mInSubscriptions->RemoveSubscription(sub);
    return handled;
}

void CPJSIP_EP_Wrapper::setMaxSubscriptionsPerSource(int max)
{
    mMaxSubscriptionsPerSource = max;
    if (mInSubscriptions)
        mInSubscriptions->setMaxSubscriptionsPerSource(max);
}

bool CPJSIP_EP_Wrapper::SendNotifyStatus(const QString& status, const QString& statistic)
{
    mEndpointStatus = status;
    mEndpointStatistic = statistic;
    return mInSubscriptions && mInSubscriptions->SendNotify2All();
}

bool CPJSIP_EP_Wrapper::SendMessageByNotify(const QString& address, const QString& msg)
{
    return mInSubscriptions && mInSubscriptions->SendMsgByNotify(address, msg);
}

void CPJSIP_EP_Wrapper::on_uas_evsub_state(pjsip_evsub* sub)
{
    CIncomingSubscription* obj = CIncomingSubscription::fromEvsub(sub);
    if (!obj)
        return;
    if (CIncomingSubscriptions* registry = obj->registry())
        registry->log(4, "CPJSIP_EP_Wrapper",
                  QStringLiteral("Presence subscription [incoming] from %1 to %2 is %3")
                      .arg(obj->GetAddr().toString(), QString::fromUtf8(obj->GetContact()),
                           SipSubscriptionServer::stateName(sub->state())));
    obj->on_evsub_state();
}

void CPJSIP_EP_Wrapper::on_rx_sub_refresh(pjsip_evsub* sub, const osip_message_t* request, int)
{
    CIncomingSubscription* obj = CIncomingSubscription::fromEvsub(sub);
    if (!obj || !request)
        return;
    // The refresh has been answered 200 with the granted expiry already.
    pjsip_rx_data rd(nullptr, const_cast<osip_message_t*>(request), sub->packetInfo());
    obj->ContinuePresence(&rd, false);
}

void CPJSIP_EP_Wrapper::on_sub_tsx_state(pjsip_evsub* sub, pjsip_transaction* tsx, SipTransaction::Cause cause)
{
    if (CIncomingSubscription* obj = CIncomingSubscription::fromEvsub(sub))
        obj->OnTransactionStatus(tsx, cause);
}

void CPJSIP_EP_Wrapper::on_sub_server_timeout(pjsip_evsub* sub)
{
    if (CIncomingSubscription* obj = CIncomingSubscription::fromEvsub(sub)) {
        obj->Stop();
        return;
    }
    sub->terminate(false);
}
