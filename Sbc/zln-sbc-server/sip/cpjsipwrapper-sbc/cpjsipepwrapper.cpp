/*
 * Runs the SBC's SIP endpoint on a SIP stack with a 500 ms pump. AllocateResources builds the
 * stack, I/O queue, application module and subscription registry, and registers this wrapper
 * globally. AttachServerTransport then binds UDP sockets, and the first one sets the local contact
 * and the clients' origin. The stack hands out-of-dialog requests to CPJSIP_AppModuleHandler,
 * which calls the module's static hooks; those find the wrapper by endpoint and dispatch by
 * method. ShutDown and IsShutDown stop the wrapper in two phases, and ReleaseResources tears
 * everything down in a fixed order.
 */
#include "cpjsipepwrapper.h"

#include "coutgoingsubscriptions.h"
#include "cpjutils.h"

#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/sipstack/sipstack.h"
#include "Sbc/sipstack/sipuri.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsipioqueue.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Terminal/Server/transports/qudptransport.h"

#include <QNetworkInterface>
#include <QTimerEvent>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Target of every library and stack log line (see pj_log_wrapper); set by AllocateResources and
// cleared by ReleaseResources when it is this wrapper.
CPJSIP_EP_Wrapper* sipEpWrapper = nullptr;
// Filled by RegisterWrapper from AllocateResources and emptied per module by ReleaseResources;
// FindWrapper searches it.
CModuleWrapperList GlobalWrapperList;

namespace {

constexpr int kPumpMs = 500;
const char* const kEndpointName = "global-endp";
const char* const kSender = "CPJSIP_EP_Wrapper";

// The module's lifecycle hooks do nothing and report success.
int app_load(pjsip_endpoint*) { return 0; }
int app_start() { return 0; }
int app_stop() { return 0; }
int app_unload() { return 0; }
void app_on_tsx_state(SipTransaction*) {}

// "<sip:host:port>", an IPv6 host in brackets.
QByteArray contactText(const QHostAddress& host, quint16 port)
{
    const QString text = host.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(host.toString())
                                                                         : host.toString();
    return QStringLiteral("<sip:%1:%2>").arg(text).arg(port).toLatin1();
}

// The endpoint's capability header `name` (Allow, Allow-Events, ...) added to `response`.
void addCapability(osip_message_t* response, const QByteArray& name)
{
    // The name match is exact and case-sensitive; a name not in capabilities() adds nothing.
    for (const auto& cap : CPJSIP_EP_Wrapper::capabilities()) {
        if (cap.first == name)
            SipMessage::addHeader(response, cap.first.constData(), cap.second);
    }
}

// The local address the system would send from to `peer`: a connected
// datagram socket's name (connecting a datagram socket sends nothing).
QHostAddress localAddressTowards(const QHostAddress& peer)
{
    // The port 5060 only completes the socket address; the route, not the port, decides the local
    // address.
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    sockaddr_storage to{};
    socklen_t toLen = 0;
    if (isV4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(5060);
        in->sin_addr.s_addr = htonl(v4);
        toLen = sizeof(sockaddr_in);
    } else if (peer.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(5060);
        const Q_IPV6ADDR a = peer.toIPv6Address();
        memcpy(&in6->sin6_addr, a.c, sizeof(a.c));
        toLen = sizeof(sockaddr_in6);
    } else {
        return QHostAddress();
    }
    // Any failure (no socket, no route, no name) yields a null address, which localHostFor
    // replaces.
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QHostAddress();
    QHostAddress local;
    sockaddr_storage name{};
    socklen_t nameLen = sizeof(name);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &nameLen) == 0)
        local.setAddress(reinterpret_cast<sockaddr*>(&name));
    ::close(fd);
    return local;
}

} // namespace

// Hands the stack's out-of-dialog requests and unmatched responses to the
// application module's hooks.
class CPJSIP_AppModuleHandler : public SipStackHandler
{
public:
    explicit CPJSIP_AppModuleHandler(pjsip_module* module) : m_module(module) {}

    bool onIncomingRequest(SipStack& stack, const SipIncomingMessage& request) override
    {
        // The rx data lives only for the call: a hook must not keep the pointer.
        pjsip_rx_data rd(&stack, request.message, request.info);
        // An unset hook counts as "not handled", so the stack goes on with its own treatment.
        return m_module->on_rx_request && m_module->on_rx_request(&rd);
    }
    bool onUnmatchedResponse(SipStack& stack, const SipIncomingMessage& response) override
    {
        pjsip_rx_data rd(&stack, response.message, response.info);
        return m_module->on_rx_response && m_module->on_rx_response(&rd);
    }

private:
    pjsip_module* m_module;
};

CPJSIP_EP_Wrapper::CPJSIP_EP_Wrapper(PJIOQUEUE::cpjsiptransportmanager* manager, int pj_log_level, QObject* parent)
    : QObject(parent),
      m_pjsiptransportmanager(manager),
      mEndpointStatus(QStringLiteral("EMPTY")),
      m_pj_log_level(pj_log_level)
{
    // A new wrapper clears the global log target until AllocateResources claims it.
    sipEpWrapper = nullptr;
}

CPJSIP_EP_Wrapper::~CPJSIP_EP_Wrapper()
{
    // Teardown runs first, so no pump, subscription or datagram can reach the sessions while they
    // are deleted.
    ReleaseResources();
    // Sessions go without reports: the engine is going down too.
    const QList<CPJSIP_REG_Session*> sessions = mRegSSNList.values();
    mRegSSNList.clear();
    // mRegByRow points at the same sessions, so it is emptied before they are deleted to leave no
    // dangling entries.
    mRegByRow.clear();
    qDeleteAll(sessions);
    // Also deletes the sessions queued by earlier removals.
    processDeleted();
}

void CPJSIP_EP_Wrapper::ReleaseResources()
{
    deleteClients();
    // Clearing these lets the first transport attached after the next AllocateResources become the
    // clients' origin again.
    mEndpointAddress.clear();
    mClientOrigin = SipClientOrigin();
    // Unregistered early, so FindWrapper no longer returns this wrapper for anything still in
    // flight.
    UnregisterWrapper(&mAppModule);
    // Subscriptions hold dialogs of the stack: they go first.
    delete mInSubscriptions;
    mInSubscriptions = nullptr;
    // The pump stops before the stack it drives is deleted.
    if (m_pj_time_endp) {
        killTimer(m_pj_time_endp);
        m_pj_time_endp = 0;
    }
    // The markers go first so that no datagram reaches a dying stack.
    delete mIoQueue;
    mIoQueue = nullptr;
    delete mEndpoint;
    mEndpoint = nullptr;
    // Reset only after the stack is gone, because the stack holds a raw pointer to this handler
    // (setHandler).
    mAppHandler.reset();
    if (sipEpWrapper == this)
        sipEpWrapper = nullptr;
}

void CPJSIP_EP_Wrapper::LogMSG(int level, const QString& text)
{
    if (!logs(level))
        return;
    // QString::arg fills the lowest-numbered marker, so "%2" takes the text.
    emit doLogMSG(level, QStringLiteral("[SIP EP]: %2").arg(text));
}

void CPJSIP_EP_Wrapper::sipLog(int level, const char* sender, const QString& text)
{
    // The filter is the library level given to the constructor, not the program level of
    // setLogLevel.
    if (level > m_pj_log_level)
        return;
    const QByteArray line = QByteArray(sender) + ' ' + text.toUtf8();
    // Emitted through the global sipEpWrapper, so nothing is logged before AllocateResources sets
    // it.
    pj_log_wrapper(level, line.constData(), line.size());
}

void CPJSIP_EP_Wrapper::pj_log_wrapper(int level, const char* data, int len)
{
    // A static entry point: lines of every wrapper leave through the global one, and are dropped
    // when none is set.
    if (!sipEpWrapper || !data)
        return;
    emit sipEpWrapper->doLogMSG(level, QString::fromUtf8(data, len));
}

bool CPJSIP_EP_Wrapper::ConfigurePJ()
{
    // oSIP keeps no transaction limit and writes no decoration of its own;
    // what is left is its log level and where its lines go. Lines above the
    // program's level would be dropped after oSIP formatted them: oSIP does
    // not write them at all.
    SipStack::setLibraryLogLevel(qMin(m_pj_log_level, m_log_level & 7));
    // Returns true in every case.
    return true;
}

void CPJSIP_EP_Wrapper::setLogLevel(int level)
{
    m_log_level = level;
    // Without a stack the level is applied later, when AllocateResources calls ConfigurePJ.
    if (mEndpoint)
        ConfigurePJ();
}

void CPJSIP_EP_Wrapper::ReservePorts()
{
    m_port_usage.clearPorts();
    m_media_address = QHostAddress(QStringLiteral("0.0.0.0"));
    // Defaults used when the range text does not parse.
    quint16 start = 8000;
    quint16 stop = 8999;
    const QString range = QStringLiteral("8000-8999");
    const int dash = range.indexOf(QLatin1Char('-'));
    if (dash > 0) {
        bool okStart = false;
        bool okStop = false;
        const uint s = range.left(dash).toUInt(&okStart, 10);
        // For "8000-8999" the dash is at 4, so s = 8000 and e = 8999; mid takes at most five
        // digits after the dash.
        const uint e = range.mid(dash + 1, 5).toUInt(&okStop, 10);
        // Both bounds must parse and fit a port; start above stop is not rejected here.
        if (okStart && okStop && s <= 65535 && e <= 65535) {
            start = quint16(s);
            stop = quint16(e);
        }
    }
    m_port_usage.SetInterval(start, stop);
    if (m_pj_log_level > 4)
        sipLog(5, kSender, QStringLiteral("Media resource [address=%1, start port=%2, stop port=%3] - reserved")
                               .arg(m_media_address.toString()).arg(start).arg(stop));
}

bool CPJSIP_EP_Wrapper::AllocateResources()
{
    mTransports.clear();
    // A wrapper stopped by ShutDown takes new dialogs again after a fresh allocation.
    mStopping = false;
    if (!ConfigurePJ())
        return false;
    // Set before the steps below log, so their lines have a target.
    sipEpWrapper = this;
    ReservePorts();

    auto* stack = new SipStack(nullptr);
    if (!stack->isValid()) {
        delete stack;
        QString err;
        // The failure is reported as out of memory whatever made the stack invalid.
        CPJUtils::strerrorMSG(PJ_ENOMEM, err);
        LogMSG(0, QStringLiteral("FAIL create endpt <%2>: %1").arg(err, QLatin1String(kEndpointName)));
        return false;
    }
    mEndpoint = stack;
    PJIOQUEUE::cpjsiptransportmanager* manager = m_pjsiptransportmanager;
    // The manager pointer is copied into the lambda; a null manager makes every send fail.
    mEndpoint->setSendFunction([manager](qintptr sock, const QByteArray& data, const QHostAddress& host,
                                         quint16 port, const QHostAddress& source) {
        return manager && manager->sendDatagram(sock, data, host, port, source);
    });
    connect(mEndpoint, &SipStack::logMessage, this, [this](int level, const QString& text) {
        // Stack lines are filtered here by the library level; I/O queue lines are left to the
        // queue's own level (set just below).
        if (level <= m_pj_log_level) {
            const QByteArray line = text.toUtf8();
            pj_log_wrapper(level, line.constData(), line.size());
        }
    });
    mIoQueue = new PJIOQUEUE::cpjsipioqueue(mEndpoint, m_pjsiptransportmanager, nullptr);
    mIoQueue->setLogLevel(m_pj_log_level);
    connect(mIoQueue, &PJIOQUEUE::cpjsipioqueue::logMessage, this, [this](int level, const QString& text) {
        const QByteArray line = text.toUtf8();
        pj_log_wrapper(level, line.constData(), line.size());
    });
    // An empty contact lets the first attached transport set it (AttachServerTransport).
    setLocalContact(QByteArray());

    // The application module.
    mModuleName = QStringLiteral("zeln-mod-sbc-%1").arg(quintptr(this), 0, 16).toLatin1();
    mAppModule.name = mModuleName.constData();
    // The id is -1 while the module is filled in and becomes 0 once its hooks and handler are in
    // place.
    mAppModule.id = -1;
    mAppModule.priority = 64;
    mAppModule.load = &app_load;
    mAppModule.start = &app_start;
    mAppModule.stop = &app_stop;
    mAppModule.unload = &app_unload;
    mAppModule.on_rx_request = &CPJSIP_EP_Wrapper::app_on_rx_request;
    mAppModule.on_rx_response = &CPJSIP_EP_Wrapper::app_on_rx_response;
    mAppModule.on_tx_request = &CPJSIP_EP_Wrapper::app_on_tx_request;
    mAppModule.on_tx_response = &CPJSIP_EP_Wrapper::app_on_tx_response;
    mAppModule.on_tsx_state = &app_on_tsx_state;
    mAppHandler = std::make_unique<CPJSIP_AppModuleHandler>(&mAppModule);
    mEndpoint->setHandler(mAppHandler.get());
    pjsip_module* module = &mAppModule;
    // Every message sent passes the module's tx hooks, which add the User-Agent and WG67-Version
    // headers.
    mEndpoint->setDecorator([module](osip_message_t* msg) {
        if (MSG_IS_REQUEST(msg)) {
            if (module->on_tx_request)
                module->on_tx_request(msg);
        } else if (module->on_tx_response) {
            module->on_tx_response(msg);
        }
    });
    mAppModule.id = 0;

    // Keyed by this module's address; FindWrapper then matches by endpoint.
    RegisterWrapper(&mAppModule, this);
    m_pj_time_endp = startTimer(kPumpMs, Qt::CoarseTimer);
    // A second allocation without ReleaseResources replaces the previous registry after stopping
    // it.
    if (mInSubscriptions) {
        mInSubscriptions->Stop();
        delete mInSubscriptions;
    }
    mInSubscriptions = new CIncomingSubscriptions();
    // The per-source bound is given anew on every allocation, so a value set earlier still holds.
    mInSubscriptions->setMaxSubscriptionsPerSource(mMaxSubscriptionsPerSource);
    mInSubscriptions->Start(this);
    createClients();
    // Clients start before any transport exists; the first transport attached calls startClients
    // again with a valid origin.
    startClients();
    return true;
}

void CPJSIP_EP_Wrapper::setLocalContact(const QByteArray& contact)
{
    // The holder has 121 bytes, one more than the 120 passed, leaving room for the terminating
    // zero that localContact reads up to.
    CPJUtils::placeDataToMem(120, mLocalContactHolder, contact);
}

bool CPJSIP_EP_Wrapper::AttachServerTransport(int aID, const QString& aPROTOCOL, bool aIsIPv6, const QString& aIP,
                                              quint16 aPORT, const QString& aName)
{
    // Requires AllocateResources to have succeeded.
    if (!mEndpoint || !mIoQueue) {
        LogMSG(0, QStringLiteral("FAIL attach transport [%4 %2:%3]: %1 -> no allocated resouces found")
                      .arg(aPROTOCOL, aIP).arg(aPORT).arg(aID));
        return false;
    }
    // An empty protocol is taken as UDP; anything else fails.
    if (!aPROTOCOL.isEmpty() && aPROTOCOL.compare(QLatin1String("UDP"), Qt::CaseInsensitive) != 0) {
        LogMSG(0, QStringLiteral("FAIL init endpt transport [%2:%3]: %1")
                      .arg(QStringLiteral("unsupported type"), aIP).arg(aPORT));
        return false;
    }
    QString bindIp = aIP;
    if (bindIp.isEmpty())
        bindIp = aIsIPv6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0");
    // Example: empty IP, IPv6 and port 0 bind "::" port 5060.
    const quint16 bindPort = aPORT ? aPORT : 5060;
    // A malformed IP gives a null address, so no socket is made and the error is PJ_EINVAL.
    const QHostAddress bindAddress(bindIp);

    pj_sock_t sock = PJIOQUEUE::kInvalidSock;
    if (m_pjsiptransportmanager && !bindAddress.isNull())
        sock = m_pjsiptransportmanager->registerUDPtransport(bindAddress, bindPort);
    // Records the last socket tried, even when the attach fails below.
    m_sock = sock;
    QUDPTransport* transport = (m_pjsiptransportmanager && sock != PJIOQUEUE::kInvalidSock)
                                   ? m_pjsiptransportmanager->find_transport_by_sock(sock)
                                   : nullptr;
    if (!transport || !mIoQueue->register_sock(sock)) {
        QString err;
        // An invalid socket is reported as EINVAL; a socket without a transport, or one the I/O
        // queue refuses, as ENOTFOUND.
        CPJUtils::strerrorMSG(sock == PJIOQUEUE::kInvalidSock ? PJ_EINVAL : PJ_ENOTFOUND, err);
        LogMSG(0, QStringLiteral("FAIL init endpt transport [%2:%3]: %1").arg(err, aIP).arg(aPORT));
        return false;
    }

    const int rcvbuf = m_pjsiptransportmanager->receiveBufferSize(sock);
    // A smaller receive buffer only logs; the attach still succeeds.
    if (rcvbuf < PJIOQUEUE::kReceiveBufferBytes)
        LogMSG(0, QStringLiteral("endpt transport [%1:%2]: receive buffer %3 bytes, asked for %4")
                      .arg(aIP).arg(aPORT).arg(rcvbuf).arg(PJIOQUEUE::kReceiveBufferBytes));

    // Keyed and contacted by what the socket is bound to, so that a request
    // received on it finds its transport.
    const QHostAddress local = transport->localAddress();
    const quint16 localPort = transport->localPort();
    if (localContact().isEmpty()) {
        setLocalContact(contactText(local, localPort));
        // A nonzero port marks the contact as bound to every address, which makes contactFor pick
        // a per-peer host.
        mAnyAddressContactPort = QUDPTransport::IsAnyAddress(local) ? localPort : 0;
    }
    if (mEndpointAddress.isEmpty()) {
        // The clients announce and send from the first transport.
        mClientOrigin.sock = sock;
        mClientOrigin.host = local.toString().toLatin1();
        mClientOrigin.port = localPort;
        mEndpointAddress = QString::fromLatin1(mClientOrigin.hostPort());
        startClients();
    }
    mTransports.insert(QStringLiteral("UDP|%1|%2").arg(local.toString()).arg(localPort),
                       QStringLiteral("%1[%2]").arg(aName).arg(aID));
    return true;
}

QHostAddress CPJSIP_EP_Wrapper::localHostFor(const QHostAddress& peer)
{
    QHostAddress local = localAddressTowards(peer);
    // No route to ask about: an address of this host, loopback last.
    const bool anyLocal = local.isNull() || QUDPTransport::IsAnyAddress(local);
    // The list is empty when the route gave a real address, so the loop only runs for the
    // fallback.
    for (const QHostAddress& a : anyLocal ? QNetworkInterface::allAddresses() : QList<QHostAddress>()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) {
            local = a;
            break;
        }
    }
    // Loopback is the last resort: with no non-loopback IPv4 address, the result is 127.0.0.1.
    if (local.isNull() || QUDPTransport::IsAnyAddress(local))
        local = QHostAddress(QHostAddress::LocalHost);
    return local;
}

QByteArray CPJSIP_EP_Wrapper::contactFor(const QHostAddress& peer) const
{
    if (!mAnyAddressContactPort)
        return localContact();
    // Truncated to 120 bytes, the same limit as the stored contact.
    return contactText(localHostFor(peer), mAnyAddressContactPort).left(120);
}

QByteArray CPJSIP_EP_Wrapper::contactFor(const SipPacketInfo& info) const
{
    // The destination is the address the request was sent to; it is used only when the socket was
    // bound to every address.
    if (!info.destination.isNull() && QUDPTransport::IsAnyAddress(info.localAddress))
        return contactText(info.destination, info.localPort).left(120);
    return contactFor(info.source);
}

SipClientOrigin CPJSIP_EP_Wrapper::clientOriginFor(const QHostAddress& peer) const
{
    SipClientOrigin origin = mClientOrigin;
    // Only the host changes; the socket and port of the first transport stay.
    if (origin.isValid() && QUDPTransport::IsAnyAddress(QHostAddress(QString::fromLatin1(origin.host))))
        origin.host = localHostFor(peer).toString().toLatin1();
    return origin;
}

void CPJSIP_EP_Wrapper::ShutDown()
{
    mEndpointStatus = QStringLiteral("EMPTY");
    // The stop clock starts only on the first call, so repeated ShutDown calls do not extend the
    // subscription wait.
    if (!mStopping) {
        mStopping = true;
        mStopClock.start();
    }
    if (mInSubscriptions)
        mInSubscriptions->Stop();
    stopClients();
}

bool CPJSIP_EP_Wrapper::IsShutDown()
{
    // Polled after ShutDown; without ShutDown mStopping is false, and subscriptions are never
    // dropped here.
    bool subscriptionsEnded = (!mInSubscriptions || mInSubscriptions->IsStopped()) && outSubscriptionsStopped();
    if (!subscriptionsEnded && mStopping && mStopClock.elapsed() >= kSubscriptionStopWaitMs) {
        dropSubscriptions();
        subscriptionsEnded = true;
    }
    // Example: 5000 ms after ShutDown, subscriptions still open are dropped and only the clients
    // are waited for.
    return subscriptionsEnded && clientsStopped();
}

void CPJSIP_EP_Wrapper::dropSubscriptions()
{
    // Each count is the number of subscriptions dropped; an absent registry counts 0.
    const int incoming = mInSubscriptions ? mInSubscriptions->DropStarted() : 0;
    const int outgoing = mOutSubscriptions ? mOutSubscriptions->Drop() : 0;
    sipLog(2, kSender, QStringLiteral("STOPPING - %1 incoming and %2 outgoing subscriptions did not end within "
                                      "%3 ms: dropped")
                           .arg(incoming)
                           .arg(outgoing)
                           .arg(kSubscriptionStopWaitMs));
}

bool CPJSIP_EP_Wrapper::refuseWhileStopping(pjsip_rx_data* rdata)
{
    // Always false while not stopping: the request goes to normal handling.
    if (!mStopping || !rdata || !rdata->msg)
        return false;
    const QByteArray method = SipMessage::method(rdata->msg);
    sipLog(3, kSender, QStringLiteral("%1 from %2:%3 refused: the endpoint is stopping")
                           .arg(QString::fromLatin1(method), rdata->info.source.toString())
                           .arg(rdata->info.sourcePort));
    SipMessagePtr response = SipResponse::create(rdata->msg, 503);
    // The request counts as handled even when no answer could be built.
    if (!response || !mEndpoint)
        return true;
    SipMessage::addHeader(response.get(), "Retry-After", QByteArray::number(StoppingRetryAfterSeconds));
    // A transaction absorbs the request's retransmissions; without one the
    // answer goes statelessly.
    if (SipTransaction* t = mEndpoint->createServerTransaction(rdata->msg, rdata->info))
        t->respond(std::move(response));
    else
        mEndpoint->sendResponseStateless(response.get(), rdata->info);
    return true;
}

// Renews only the outgoing subscriptions' statuses, and only when their client exists.
void CPJSIP_EP_Wrapper::RenewStatuses()
{
    if (mOutSubscriptions)
        mOutSubscriptions->RenewStatuses();
}

void CPJSIP_EP_Wrapper::get_endp_status(bool& is_active, QString& term_status, QString& term_statistic)
{
    // Active means only that a stack exists; transports are not checked.
    is_active = mEndpoint != nullptr;
    term_status = mEndpointStatus;
    term_statistic = mEndpointStatistic;
}

void CPJSIP_EP_Wrapper::RegisterWrapper(pjsip_module* module, CPJSIP_EP_Wrapper* wrapper)
{
    // A second registration of the same module replaces the wrapper it maps to.
    if (module && wrapper)
        GlobalWrapperList.insert(module, wrapper);
}

void CPJSIP_EP_Wrapper::UnregisterWrapper(pjsip_module* module)
{
    GlobalWrapperList.remove(module);
}

CPJSIP_EP_Wrapper* CPJSIP_EP_Wrapper::FindWrapper(pjsip_rx_data* rdata)
{
    if (!rdata || !rdata->endpt)
        return nullptr;
    for (auto it = GlobalWrapperList.constBegin(); it != GlobalWrapperList.constEnd(); ++it) {
        // A linear search by endpoint, not by module key; the first match wins.
        if (it.value() && it.value()->endpt() == rdata->endpt)
            return it.value();
    }
    return nullptr;
}

void CPJSIP_EP_Wrapper::timerEvent(QTimerEvent* event)
{
    // Other timers of the object go to the base class.
    if (event->timerId() != m_pj_time_endp) {
        QObject::timerEvent(event);
        return;
    }
    if (mEndpoint)
        mEndpoint->processEvents();
    processDebugPJ();
    processDowning();
    processRouteWaits();
    processExpired();
    // Last, so sessions removed by the earlier steps of this tick are deleted at its end.
    processDeleted();
}

void CPJSIP_EP_Wrapper::processDebugPJ() {}

void CPJSIP_EP_Wrapper::processDeleted()
{
    if (mInSubscriptions)
        mInSubscriptions->PurgeRemoved();
    // The list is copied and cleared first; a session queued while these are deleted waits for the
    // next pump.
    const QList<CPJSIP_REG_Session*> removed = mRemovedSSNList;
    mRemovedSSNList.clear();
    qDeleteAll(removed);
}

bool CPJSIP_EP_Wrapper::app_on_rx_request(pjsip_rx_data* rdata)
{
    // Responses are left to the stack.
    if (!rdata || !rdata->msg || !MSG_IS_REQUEST(rdata->msg))
        return false;
    CPJSIP_EP_Wrapper* w = FindWrapper(rdata);
    // A message on an endpoint no wrapper owns is not handled.
    if (!w)
        return false;
    const osip_message_t* msg = rdata->msg;
    // Dispatched by method; every method not listed goes to on_rx_unhandled_request.
    if (MSG_IS_INVITE(msg))
        return w->on_rx_new_invite_request(rdata);
    if (MSG_IS_SUBSCRIBE(msg))
        return w->on_rx_subscribe_request(rdata);
    if (MSG_IS_OPTIONS(msg))
        return w->on_rx_options_request(rdata);
    if (MSG_IS_REGISTER(msg))
        return w->on_rx_register_request(rdata);
    if (MSG_IS_NOTIFY(msg))
        return w->on_rx_notify_request(rdata);
    return w->on_rx_unhandled_request(rdata);
}

bool CPJSIP_EP_Wrapper::app_on_rx_response(pjsip_rx_data* rdata)
{
    if (!rdata || !rdata->msg)
        return false;
    CPJSIP_EP_Wrapper* w = FindWrapper(rdata);
    // Out-of-dialog responses carry no call session.
    return w && w->on_rx_response(rdata, nullptr);
}

int CPJSIP_EP_Wrapper::app_on_tx_request(osip_message_t* msg)
{
    CPJUtils::addUserAgentHdr(msg);
    CPJUtils::addWG67VersionPhone01Hdr(msg);
    // The return value is 0 in every case; the decorator ignores it.
    return 0;
}

int CPJSIP_EP_Wrapper::app_on_tx_response(osip_message_t* msg)
{
    CPJUtils::addUserAgentHdr(msg);
    CPJUtils::addWG67VersionPhone01Hdr(msg);
    return 0;
}

bool CPJSIP_EP_Wrapper::on_rx_new_invite_request(pjsip_rx_data* rdata)
{
    // Only INVITE is refused while stopping here; REGISTER (on_rx_register_request) goes to
    // admission.
    if (refuseWhileStopping(rdata))
        return true;
    process_rx_to_register(rdata);
    // Watched after admission, so a CANCEL that arrives before the answer finds the call.
    watchEarlyCancel(rdata);
    return true;
}

bool CPJSIP_EP_Wrapper::on_rx_register_request(pjsip_rx_data* rdata)
{
    process_rx_to_register(rdata);
    return true;
}

bool CPJSIP_EP_Wrapper::on_rx_subscribe_request(pjsip_rx_data* rdata)
{
    // The package is what comes before the parameters (";id=...").
    const QByteArray event = SipMessage::header(rdata->msg, "event").split(';').value(0).trimmed();
    if (event.compare("presence", Qt::CaseInsensitive) == 0)
        return on_rx_presence_subscribe_request(rdata);
    // A package nobody serves here: the answer names those that are.
    SipMessagePtr response = SipResponse::create(rdata->msg, 489);
    if (response && mEndpoint) {
        addCapability(response.get(), "Allow-Events");
        // Stateless: a retransmitted SUBSCRIBE is answered again.
        mEndpoint->sendResponseStateless(response.get(), rdata->info);
    }
    return true;
}

bool CPJSIP_EP_Wrapper::on_rx_unhandled_request(pjsip_rx_data* rdata)
{
    // Methods the endpoint takes only inside a dialog: outside any, the
    // dialog the request names does not exist here (RFC 3261 15.1.2 for
    // BYE). Other SIP methods are not allowed here (the answer says which
    // are); a method that SIP does not know is not implemented.
    static const char* const inDialogOnly[] = {"BYE", "INFO", "REFER"};
    static const char* const known[] = {"INVITE", "ACK",    "BYE",       "CANCEL", "REGISTER", "OPTIONS", "INFO",
                                        "PRACK",  "UPDATE", "SUBSCRIBE", "NOTIFY", "REFER",    "MESSAGE", "PUBLISH"};
    const QByteArray method = SipMessage::method(rdata->msg);
    bool isKnown = false;
    for (const char* name : known)
        isKnown = isKnown || method == name;
    bool noDialog = false;
    for (const char* name : inDialogOnly)
        noDialog = noDialog || method == name;
    // Examples: BYE gives 481, MESSAGE 405 with Allow, and "FOO" 501.
    const int code = noDialog ? 481 : isKnown ? 405 : 501;
    SipMessagePtr response = SipResponse::create(rdata->msg, code);
    if (!response || !mEndpoint)
        return true;
    if (code == 405)
        SipMessage::addHeader(response.get(), "Allow", allowedOutsideDialog());
    if (m_pj_log_level > 3)
        sipLog(4, kSender, QStringLiteral("%1 from %2:%3 outside a dialog answered %4")
                               .arg(QString::fromLatin1(method), rdata->info.source.toString())
                               .arg(rdata->info.sourcePort)
                               .arg(code));
    // Sent statelessly, like the other out-of-dialog refusals.
    mEndpoint->sendResponseStateless(response.get(), rdata->info);
    return true;
}

QByteArray CPJSIP_EP_Wrapper::allowedOutsideDialog()
{
    // Calls (with their CANCEL and the ACK of a refusal), presence
    // subscriptions, registrations and OPTIONS.
    return "INVITE, ACK, CANCEL, SUBSCRIBE, REGISTER, OPTIONS";
}

QList<QPair<QByteArray, QByteArray>> CPJSIP_EP_Wrapper::capabilities()
{
    // What the endpoint's parts take: calls, DTMF and transfers in a call,
    // presence and REFER subscriptions, registrations and OPTIONS. No
    // extension is supported (no reliable provisional answers, no UPDATE).
    return {
        {"Allow", "INVITE, ACK, BYE, CANCEL, INFO, SUBSCRIBE, NOTIFY, REFER, REGISTER, OPTIONS"},
        {"Accept", "application/sdp, application/pidf+xml, application/xpidf+xml, message/sipfrag;version=2.0"},
        {"Allow-Events", "presence, refer"},
    };
}

bool CPJSIP_EP_Wrapper::on_rx_options_request(pjsip_rx_data* rdata)
{
    // A Request-URI scheme the stack does not support is answered 416 with no capability headers.
    if (!SipUri::isSupportedScheme(rdata->msg->req_uri)) {
        SipMessagePtr refusal = SipResponse::create(rdata->msg, 416);
        if (refusal && mEndpoint)
            mEndpoint->sendResponseStateless(refusal.get(), rdata->info);
        return true;
    }
    SipMessagePtr response = SipResponse::create(rdata->msg, 200);
    if (!response) {
        if (m_pj_log_level > 2)
            sipLog(3, kSender, QStringLiteral("Unable to create OPTIONS response (%1)").arg(PJ_ENOMEM));
        return true;
    }
    const auto caps = capabilities();
    // All three capability headers (Allow, Accept, Allow-Events) go into the 200.
    for (const auto& cap : caps)
        SipMessage::addHeader(response.get(), cap.first.constData(), cap.second);
    if (mEndpoint)
        mEndpoint->sendResponseStateless(response.get(), rdata->info);
    return true;
}
