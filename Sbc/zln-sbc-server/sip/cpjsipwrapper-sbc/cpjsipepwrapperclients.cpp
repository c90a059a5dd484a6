// The endpoint's outgoing clients: registrations at upstream registrars,
// presence and REFER subscriptions, and OPTIONS keep-alives.
#include "cpjsipepwrapper.h"

#include "coutgoingoptions.h"
#include "coutgoingregistrations.h"
#include "coutgoingsubscriptions.h"

#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipstack.h"

#include <QRegularExpression>

void CPJSIP_EP_Wrapper::createClients()
{
    // Any clients left from an earlier call are stopped and deleted first, so calling this again
    // replaces the three clients instead of keeping the old ones.
    deleteClients();
    mOutRegistrations = new COutgoingRegistrations();
    mOutSubscriptions = new COutgoingSubscriptions();
    mOutOptions = new COutgoingOptions();
}

void CPJSIP_EP_Wrapper::startClients()
{
    // Each client that exists is handed this endpoint; a client not created yet is skipped.
    if (mOutRegistrations)
        mOutRegistrations->Start(this);
    if (mOutSubscriptions)
        mOutSubscriptions->Start(this);
    if (mOutOptions)
        mOutOptions->Start(this);
}

void CPJSIP_EP_Wrapper::stopClients()
{
    if (mOutRegistrations)
        mOutRegistrations->Stop();
    if (mOutSubscriptions)
        mOutSubscriptions->Stop();
    if (mOutOptions)
        mOutOptions->Stop();
}

bool CPJSIP_EP_Wrapper::clientsStopped()
{
    // True when each of the three clients is either absent or reports itself stopped, so it also
    // holds before createClients has run.
    return (!mOutRegistrations || mOutRegistrations->IsStoppend())
        && (!mOutSubscriptions || mOutSubscriptions->IsStopped()) && (!mOutOptions || mOutOptions->IsStopped());
}

bool CPJSIP_EP_Wrapper::outSubscriptionsStopped()
{
    return !mOutSubscriptions || mOutSubscriptions->IsStopped();
}

void CPJSIP_EP_Wrapper::deleteClients()
{
    // Clients are stopped before they are freed, in the reverse order of creation, and each
    // pointer is reset so later calls find no client.
    stopClients();
    delete mOutOptions;
    mOutOptions = nullptr;
    delete mOutSubscriptions;
    mOutSubscriptions = nullptr;
    delete mOutRegistrations;
    mOutRegistrations = nullptr;
}

void CPJSIP_EP_Wrapper::clientLog(int level, const QString& text)
{
    sipLog(level, "CPJSIP_EP_Wrapper", text);
}

void CPJSIP_EP_Wrapper::getAllCredentailsByAddr(const QString& addr, pjsip_cred_info** items, int& count)
{
    // Without registrations count is set to 0 and items is left untouched.
    if (mOutRegistrations)
        mOutRegistrations->getAllCredentailsByAddr(addr, items, count);
    else
        count = 0;
}

void CPJSIP_EP_Wrapper::onAddressAlive(const QString& addr, bool alive)
{
    if (mOutSubscriptions)
        mOutSubscriptions->onAddressAlive(addr, alive);
}

void CPJSIP_EP_Wrapper::onAddressStatusInfo(const QString&, const QString&, const QString&, const QString&,
                                            const QString&, const QString&)
{
}

QString CPJSIP_EP_Wrapper::get_Parameter(const QStringList& params, const QString& paramName, const QString& defValue)
{
    // The wildcard "name=*" is anchored and case-insensitive, so only items that begin with the
    // name followed directly by '=' match, and the first match wins. Example: params {"Expires =
    // x", "expires=60 "} with paramName "Expires" skips the first item (space before '=') and
    // returns "60"; defValue is returned when nothing matches.
    const QRegularExpression pattern(
        QRegularExpression::wildcardToRegularExpression(QStringLiteral("%1=*").arg(paramName)),
        QRegularExpression::CaseInsensitiveOption);
    for (const QString& item : params) {
        if (pattern.match(item).hasMatch())
            return item.mid(paramName.size() + 1).trimmed();
    }
    return defValue;
}

bool CPJSIP_EP_Wrapper::on_rx_response(pjsip_rx_data* rdata, CPJSIP_INV_Session* ssn)
{
    // Answers to the OPTIONS keep-alives belong to no call.
    if (!ssn && rdata && rdata->msg && mOutOptions && SipMessage::cseqMethod(rdata->msg) == "OPTIONS")
        return mOutOptions->OnOptionsAnswer(rdata);
    return false;
}

bool CPJSIP_EP_Wrapper::on_rx_notify_request(pjsip_rx_data* rdata)
{
    // The NOTIFYs of our subscriptions come inside their dialogs; one
    // outside any dialog belongs to no subscription.
    if (mEndpoint && rdata && rdata->msg)
        mEndpoint->respondStateless(rdata->msg, rdata->info, 481);
    // Reports the NOTIFY as handled whether or not the 481 could be sent.
    return true;
}
