#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/csipmediaengine.h"

#include <algorithm>
#include <optional>

#include <QStringList>

#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/csbcroute.h"
#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/csipsbcp2mediacontroller.h"

const char* const CSIPMediaEngine::DefaultRealm = "wsfc-xkjd-mrhtxb";

namespace {

const char PasswordColumn[] = "PASSWD";
const char PasswordMask[] = "*****";

QVariant nullText()
{
    return QVariant(QVariant::String);
}

QVariant nullInt()
{
    return QVariant(QVariant::Int);
}

QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? nullText() : QVariant(text);
}

// A copy of the value of a column in a row (the answer hands out one shared
// holder); nothing when the column or the row is missing.
std::optional<QVariant> columnValue(PSDBDataAnswer answer, const char* column, int row)
{
    const auto v = answer ? answer->data(QString::fromLatin1(column), row) : nullptr;
    if (!v)
        return std::nullopt;
    return *v;
}

} // namespace

CSIPMediaEngine::CSIPMediaEngine(QObject* parent)
    : QObject(parent), mMaxSubscriptionsPerSource(CIncomingSubscriptions::kDefaultMaxSubscriptionsPerSource)
{
    if (!PJIOQUEUE::pjsiptransportmanager)
        PJIOQUEUE::pjsiptransportmanager = new PJIOQUEUE::cpjsiptransportmanager();
    mHeldStatusTimer.setSingleShot(true);
    mHeldStatusTimer.setInterval(0);
    connect(&mHeldStatusTimer, &QTimer::timeout, this, &CSIPMediaEngine::flushHeldStatus);
}

CSIPMediaEngine::~CSIPMediaEngine()
{
    if (mMediaController) {
        disconnect(mMediaController, SIGNAL(logSignal(int, const QString&)), this,
                   SLOT(DoLogFromEp(int, const QString&)));
        delete mMediaController;
        mMediaController = nullptr;
    }
    delete mEPWrapper;
    mEPWrapper = nullptr;
    // Queued tasks are children of the engine; the producer is disconnected
    // from it by now, so their completions reach nobody.
    mTasks.clear();
    delete PJIOQUEUE::pjsiptransportmanager;
    PJIOQUEUE::pjsiptransportmanager = nullptr;
}

void CSIPMediaEngine::Start()
{
    mDBConnected = false;
    if (mMediaController)
        return;
    mMediaController = new CSIPSBCP2MediaController();
    connect(mMediaController, SIGNAL(logSignal(int, const QString&)), this, SLOT(DoLogFromEp(int, const QString&)));
}

void CSIPMediaEngine::setLogLevel(int level)
{
    mLogLevel = level;
    if (mEPWrapper)
        mEPWrapper->setLogLevel(level);
}

void CSIPMediaEngine::setMaxSubscriptionsPerSource(int max)
{
    mMaxSubscriptionsPerSource = max;
    if (mEPWrapper)
        mEPWrapper->setMaxSubscriptionsPerSource(max);
}

void CSIPMediaEngine::ShutDownEndPoints()
{
    if (mDBConnected)
        informDB(1);
    if (mEPWrapper)
        mEPWrapper->ShutDown();
}

bool CSIPMediaEngine::IsShutDown()
{
    return mEPWrapper ? mEPWrapper->IsShutDown() : true;
}

void CSIPMediaEngine::RenewStatuses()
{
    if (mEPWrapper)
        mEPWrapper->RenewStatuses();
}

void CSIPMediaEngine::ClearSignallingPoints()
{
    if (PJIOQUEUE::pjsiptransportmanager)
        PJIOQUEUE::pjsiptransportmanager->clear();
}

void CSIPMediaEngine::DoLogFromEp(int level, const QString& msg)
{
    emit logSignal(level, msg);
}

void CSIPMediaEngine::onDBstatusChanged(EDatabaseStatus status, const QString& segmentName, const QString& database)
{
    // A write-back held back belongs to the database that was connected.
    flushHeldStatus();
    mDBConnected = status == dsNormal;
    if (!mDBConnected)
        return;
    // Ends kept for another database are dropped when they would be sent.
    mDatabase = database;
    doStartEndponts(segmentName);
    // Sessions that ended while the database was away end there now.
    sendPendingEnds();
}

// ---------------------------------------------------------------------------
// Endpoint start and stop notice

bool CSIPMediaEngine::runSync(const QString& statement, const QVector<QVariant>& values, PSDBDataAnswer& answer)
{
    bool res = false;
    answer = nullptr;
    flushHeldStatus();
    emit CallExecuteSqlQuery(statement, values, res, answer);
    return res;
}

void CSIPMediaEngine::informDB(int mode)
{
    const QString what = mode == 0 ? QStringLiteral("START") : QStringLiteral("STOP");
    PSDBDataAnswer answer = nullptr;
    const bool res = runSync(QStringLiteral("select * from NOTIFY_SBC_RUN(%1)").arg(mode), {}, answer);
    if (!res) {
        emit logSignal(0, QStringLiteral("INFORM DB about %1 SBC  - DB REQUEST FAILED").arg(what));
    } else {
        const auto result = columnValue(answer, "RESULT", 0);
        if (result && !result->isNull())
            emit logSignal(0, QStringLiteral("INFORM DB about %1 SBC  - DB RESULT(%2)").arg(what).arg(result->toInt()));
        else
            emit logSignal(0, QStringLiteral("INFORM DB about %1 SBC  - DB RESULT(unexpected null)").arg(what));
    }
    delete answer;
}

void CSIPMediaEngine::doStartEndponts(const QString& segmentName)
{
    // A database that comes back finds the endpoint running: its sessions
    // are live, so the database is not told again that the server starts.
    if (mEPWrapper)
        return;

    PSDBDataAnswer answer = nullptr;
    int sipLogLevel = 0;
    if (runSync(QStringLiteral("select INT_VALUE from db_options where OPTION_NAME='SIP_LOG_LEVEL'"), {}, answer)) {
        const auto v = columnValue(answer, "INT_VALUE", 0);
        if (v && !v->isNull())
            sipLogLevel = v->toInt();
    }
    delete answer;
    emit logSignal(0, QStringLiteral("Set SIP log level to %1").arg(sipLogLevel));

    informDB(0);

    if (!StartSignallingPoint(sipLogLevel)) {
        emit logSignal(0, QStringLiteral("signalling endpont  - FAILED TO START"));
        return;
    }
    emit logSignal(0, QStringLiteral("signalling endpont - STARTED with %1 log level").arg(sipLogLevel));

    bool transportsOk = false;
    startTransports(segmentName, transportsOk);
    if (transportsOk)
        startMediaResources(segmentName);
}

void CSIPMediaEngine::startTransports(const QString& segmentName, bool& queryOk)
{
    PSDBDataAnswer answer = nullptr;
    queryOk = runSync(QStringLiteral("select * from GET_SIP_TRANSPORTS(?)"), {QVariant(segmentName)}, answer);
    if (!queryOk) {
        emit logSignal(0, QStringLiteral("FAIL while searching for endpont transports"));
        delete answer;
        return;
    }
    const int rows = answer ? answer->rowCount() : 0;
    if (rows > 0) {
        emit logSignal(0, QStringLiteral("we FOUND %1 transport(s)").arg(rows));
        for (int row = 0; row < rows; ++row) {
            const auto id = columnValue(answer, "ID", row);
            const auto protocol = columnValue(answer, "PROTOCOL", row);
            const auto ip = columnValue(answer, "IP", row);
            const auto port = columnValue(answer, "PORT", row);
            const auto name = columnValue(answer, "NAME", row);
            if (!id || !protocol || !ip || !port || !name)
                continue;
            const auto v6 = columnValue(answer, "IS_IP_V6", row);
            const int trId = id->isNull() ? 0 : id->toInt();
            const QString trProtocol = protocol->isNull() ? QStringLiteral("udp") : protocol->toString();
            const QString trIp = ip->isNull() ? QStringLiteral("0.0.0.0") : ip->toString();
            const quint16 trPort = port->isNull() ? quint16(5060) : quint16(port->toUInt() & 0xFFFF);
            const QString trName = name->isNull() ? QString() : name->toString();
            const bool isV6 = v6 && !v6->isNull() && v6->toBool();
            emit logSignal(0, QStringLiteral("we TRY START endpont transport: %1[ID=%2, IP=%3:%4, PROTOCOL=%5]")
                                  .arg(trName)
                                  .arg(trId)
                                  .arg(trIp)
                                  .arg(trPort)
                                  .arg(trProtocol));
            const bool ok = mEPWrapper->AttachServerTransport(trId, trProtocol, isV6, trIp, trPort, trName);
            emit logSignal(0, QStringLiteral("endpont transport: %1[ID=%2] -> %3")
                                  .arg(trName)
                                  .arg(trId)
                                  .arg(ok ? QStringLiteral("STARTED") : QStringLiteral("FAILED TO START")));
        }
    } else {
        emit logSignal(0, QStringLiteral("we DO NOT FOUND any endpont transports in DB"));
        emit logSignal(0, QStringLiteral("we TRY START default endpont transport: [ID=%1, IP=%2:%3, PROTOCOL=%4]")
                              .arg(1)
                              .arg(QStringLiteral("0.0.0.0"))
                              .arg(5060)
                              .arg(QStringLiteral("udp")));
        const bool ok = mEPWrapper->AttachServerTransport(1, QStringLiteral("udp"), false, QStringLiteral("0.0.0.0"),
                                                          5060, QStringLiteral("default"));
        emit logSignal(0, QStringLiteral("default endpont transport: [ID=%1] -> %2")
                              .arg(1)
                              .arg(ok ? QStringLiteral("STARTED") : QStringLiteral("FAILED TO START")));
    }
    delete answer;
}

void CSIPMediaEngine::startMediaResources(const QString& segmentName)
{
    PSDBDataAnswer answer = nullptr;
    if (runSync(QStringLiteral("select * from GET_MEDIA_RESOURCES(?)"), {QVariant(segmentName)}, answer) && answer
        && mMediaController) {
        for (int row = 0; row < answer->rowCount(); ++row) {
            const auto id = columnValue(answer, "MEDIA_SERVER_ID", row);
            const auto name = columnValue(answer, "MEDIA_NAME", row);
            const auto ip = columnValue(answer, "MEDIA_IP", row);
            const auto control = columnValue(answer, "MEDIA_CONTROL_PORT", row);
            const auto start = columnValue(answer, "MEDIA_PORT_START", row);
            const auto count = columnValue(answer, "MEDIA_PORT_COUNT", row);
            if (!id || !name || !ip || !control || !start || !count || start->isNull() || count->isNull())
                continue;
            const int srvId = id->isNull() ? 0 : id->toInt();
            const QString resName = name->isNull() ? QString() : name->toString();
            const QString srvIp = ip->isNull() ? QStringLiteral("127.0.0.1") : ip->toString();
            const quint16 srvPort = control->isNull() ? quint16(45160) : quint16(control->toUInt() & 0xFFFF);
            const quint16 portStart = quint16(start->toUInt() & 0xFFFF);
            const quint16 portCount = quint16(count->toUInt() & 0xFFFF);
            if (mMediaController->appendMediaResources(srvId, resName, srvIp, srvPort, portStart, portCount))
                emit logSignal(0, QStringLiteral("media resource appended: [srvID=%1,resName=%2,srvIP=%3,srvPort=%4,"
                                                 "srvMPortStart=%5,srvMPortCount=%6] -> OK")
                                      .arg(srvId)
                                      .arg(resName, srvIp)
                                      .arg(srvPort)
                                      .arg(portStart)
                                      .arg(portCount));
        }
    }
    delete answer;
}

bool CSIPMediaEngine::StartSignallingPoint(int level)
{
    if (mEPWrapper)
        return false;
    mEPWrapper = new CPJSIP_EP_Wrapper(PJIOQUEUE::pjsiptransportmanager, level, this);
    mEPWrapper->setLogLevel(mLogLevel);
    mEPWrapper->setMaxSubscriptionsPerSource(mMaxSubscriptionsPerSource);
    connect(mEPWrapper, SIGNAL(doLogMSG(int, const QString&)), this, SLOT(DoLogFromEp(int, const QString&)));
    connect(mEPWrapper, SIGNAL(OnSessionStatus(CPJSIP_INV_Session*, unsigned char)), this,
            SLOT(OnSessionStatus(CPJSIP_INV_Session*, unsigned char)));
    connect(mEPWrapper, SIGNAL(OnRegisterSessionStatus(CPJSIP_REG_Session*)), this,
            SLOT(OnRegisterSessionStatus(CPJSIP_REG_Session*)));
    connect(mEPWrapper, SIGNAL(OnDeleteSession2DB(CPJSIP_REG_Session*)), this,
            SLOT(OnDeleteSession(CPJSIP_REG_Session*)));
    connect(mEPWrapper, SIGNAL(OnStatusSession2DB(CPJSIP_AUTH_Session*, bool, bool, bool)), this,
            SLOT(OnStatusSession(CPJSIP_AUTH_Session*, bool, bool, bool)));
    if (mEPWrapper->AllocateResources())
        return true;
    delete mEPWrapper;
    mEPWrapper = nullptr;
    return false;
}

// ---------------------------------------------------------------------------
// Session requests

QString CSIPMediaEngine::uriAttr(const QString& uri)
{
    return uri.isEmpty() ? QString() : QStringLiteral("<%1>").arg(uri);
}

QString CSIPMediaEngine::fillStatement(const QString& statement, const QVector<QVariant>& values)
{
    QString out;
    out.reserve(statement.size() + 64);
    int next = 0;
    for (const QChar c : statement) {
        if (c != QLatin1Char('?') || next >= values.size()) {
            out += c;
            continue;
        }
        const QVariant& v = values.at(next++);
        if (v.isNull()) {
            out += QStringLiteral("null");
        } else if (v.type() == QVariant::String) {
            QString text = v.toString();
            text.replace(QLatin1Char('\''), QStringLiteral("''"));
            out += QLatin1Char('\'') + text + QLatin1Char('\'');
        } else {
            out += v.toString();
        }
    }
    return out;
}

bool CSIPMediaEngine::queueRequest(const QString& statement, const QVector<QVariant>& values,
                                   CPJSIP_AUTH_Session* ssn, EAsyncDBSqlTaskType type, bool refusable)
{
    return queueTask(statement, values, ssn, type, refusable) != nullptr;
}

CAsyncDBSqlTask* CSIPMediaEngine::queueTask(const QString& statement, const QVector<QVariant>& values,
                                            CPJSIP_AUTH_Session* ssn, EAsyncDBSqlTaskType type, bool refusable)
{
    // Statements go out in the order they were asked for.
    flushHeldStatus();
    if (!mDBConnected)
        return nullptr;
    const quint64 number = getTaskNumber();
    CAsyncDBSqlTask* task = new CAsyncDBSqlTask(number, ssn, type, this);
    task->set_database(mDatabase);
    if (logs(3))
        emit logSignal(3, QStringLiteral("Call DB: %1 -> [%2]").arg(number).arg(fillStatement(statement, values)));
    mTasks.insert(task, task);
    // A new request can still be refused: the database may do so while it
    // does not keep up. Everything else must reach it.
    const bool queued = refusable ? emit CallQueueRefusableSqlQuery(task, statement, values)
                                  : emit CallExecuteSqlQueryAnync(task, statement, values);
    if (!queued) {
        mTasks.remove(task);
        delete task;
        return nullptr;
    }
    return task;
}

bool CSIPMediaEngine::OnRegisterSessionStatus(CPJSIP_REG_Session* ssn)
{
    if (!ssn)
        return false;
    const bool isNew = !ssn->is_db_init() && ssn->get_AStatus() == pjASnone;
    const bool logged = logs(3);
    const QString who = logged ? QStringLiteral("tr=%1, user=%2, host=%3:%4")
                                     .arg(ssn->transportName(), ssn->userName(), ssn->userHost())
                                     .arg(ssn->userPort())
                               : QString();
    // Authenticated before the database made its row: now it is admitted
    // (its limits checked, its row made).
    if (ssn->authenticated() && !ssn->is_db_init()) {
        switch (ssn->authTypeReq()) {
        case artRegister:
            if (logged)
                emit logSignal(3, QStringLiteral("Authenticated Register Call [%1]").arg(who));
            return queueNewSession(QStringLiteral("select * from PROC_AUTH_REGISTER_SESSION(?,?,?,?,?,?,?)"), ssn,
                                   {QVariant(ssn->get_expire())});
        case artInvite:
            if (logged)
                emit logSignal(3, QStringLiteral("Authenticated Invite Call [%1, to=%2]").arg(who, ssn->get_AttrTo()));
            return queueNewSession(QStringLiteral("select * from PROC_AUTH_INVITE_SESSION(?,?,?,?,?,?,?,?)"), ssn,
                                   inviteValues(ssn));
        default:
            return false;
        }
    }
    switch (ssn->authTypeReq()) {
    case artRegister:
        if (isNew) {
            if (logged)
                emit logSignal(3, QStringLiteral("New Register Call [%1]").arg(who));
            return ProcessNewRegisterSession(ssn);
        }
        if (logged)
            emit logSignal(3, QStringLiteral("ReNew Register Call [%1]").arg(who));
        return ProcessReNewRegisterSession(ssn);
    case artInvite:
        if (isNew) {
            if (logged)
                emit logSignal(3, QStringLiteral("New Invite Call [%1, to=%2]").arg(who, ssn->get_AttrTo()));
            return ProcessNewInviteSession(ssn);
        }
        if (logged)
            emit logSignal(3, QStringLiteral("ReInvite Call [%1, to]").arg(who));
        return false;
    default:
        return false;
    }
}

bool CSIPMediaEngine::ProcessNewRegisterSession(CPJSIP_REG_Session* ssn)
{
    return queueNewSession(QStringLiteral("select * from PROC_NEW_REGISTER_SESSION(?,?,?,?,?,?,?)"), ssn,
                           {QVariant(ssn->get_expire())});
}

bool CSIPMediaEngine::queueNewSession(const QString& statement, CPJSIP_REG_Session* ssn,
                                      const QVector<QVariant>& more)
{
    // Who sent the request: incoming flag, Call-ID (always a text),
    // transport, user, host and port (null when unknown).
    QVector<QVariant> values{QVariant(ssn->is_incoming() ? 1 : 0),
                             QVariant(ssn->get_cid()),
                             QVariant(ssn->transport_id()),
                             textOrNull(ssn->userName()),
                             textOrNull(ssn->userHost()),
                             ssn->userPort() ? QVariant(int(ssn->userPort())) : nullInt()};
    values += more;
    // Overload refuses early: on a session's first request, whose client
    // then has nothing to retransmit. Each admitted first request brings at
    // most one authenticated admission, which must reach the database.
    if (!queueRequest(statement, values, ssn, attNewSession, !ssn->authenticated()))
        return false;
    ssn->set_AStatus(pjASwaitDefineUser);
    return true;
}

bool CSIPMediaEngine::ProcessReNewRegisterSession(CPJSIP_REG_Session* ssn)
{
    // The endpoint answers a refresh itself and the answer is not applied:
    // the session keeps its status and is not held waiting for the database.
    return queueRequest(QStringLiteral("select * from PROC_RENEW_REGISTER_SESSION(?,?)"),
                        {QVariant(ssn->get_db_id()), QVariant(ssn->get_expire())}, ssn, attReNewSession);
}

bool CSIPMediaEngine::ProcessNewInviteSession(CPJSIP_REG_Session* ssn)
{
    return queueNewSession(QStringLiteral("select * from PROC_NEW_INVITE_SESSION(?,?,?,?,?,?,?,?)"), ssn,
                           inviteValues(ssn));
}

QVector<QVariant> CSIPMediaEngine::inviteValues(CPJSIP_REG_Session* ssn)
{
    return {textOrNull(uriAttr(ssn->get_AttrCallee())), textOrNull(uriAttr(ssn->get_AttrFrom()))};
}

bool CSIPMediaEngine::OnStatusSession(CPJSIP_AUTH_Session* ssn, bool auth, bool func, bool expire)
{
    if (!ssn)
        return false;
    // An admitted call asks for its route and waits for it: when it cannot
    // be asked for, the call is refused at once rather than left waiting.
    const bool asksRoute = func && ssn->get_AStatus() == pjASuserDefined && ssn->get_FStatus() == pjFSrouteDefining;
    if (!ssn->is_db_init()) {
        if (asksRoute)
            routeNotAsked(ssn, {}, "the session has no row");
        return false;
    }
    // A status the row holds already (stored by the procedure that made
    // it, or written before) is not written again.
    auth = auth && int(ssn->get_AStatus()) != ssn->row_astatus();
    func = func && int(ssn->get_FStatus()) != ssn->row_fstatus();
    if ((auth || func || expire) && !writeStatus(ssn, auth, func, expire, asksRoute))
        return false;
    if (!asksRoute)
        return true;
    if (!mDBConnected) {
        routeNotAsked(ssn, {}, "the database is away");
        return false;
    }
    if (queueRequest(QStringLiteral("select * from BUILD_SESSION_ROUTE(?)"), {QVariant(ssn->get_db_id())}, ssn,
                     attSessionRoute))
        return true;
    routeNotAsked(ssn, {}, "the database queue is full");
    return false;
}

bool CSIPMediaEngine::writeStatus(CPJSIP_AUTH_Session* ssn, bool auth, bool func, bool expire, bool asksRoute)
{
    QVector<QVariant> values{QVariant(ssn->get_db_id()), auth ? QVariant(int(ssn->get_AStatus())) : nullInt(),
                             func ? QVariant(int(ssn->get_FStatus())) : nullInt(),
                             expire ? QVariant(ssn->get_expire()) : nullInt()};
    // What the row holds once the write is in (or a write kept for later).
    const auto written = [&] {
        ssn->set_row_status(auth ? int(ssn->get_AStatus()) : ssn->row_astatus(),
                            func ? int(ssn->get_FStatus()) : ssn->row_fstatus());
    };
    if (!mHeldStatus.isEmpty() && mHeldStatus.at(0) == values.at(0)) {
        // The same row again: the procedure writes each value given and
        // leaves a null one as it is, so one call with the later values,
        // and the held ones where the later are null, leaves the row as
        // the two calls in turn would.
        for (int i = 1; i < values.size(); ++i) {
            if (values.at(i).isNull())
                values[i] = mHeldStatus.at(i);
        }
        mHeldStatus.clear();
        mHeldStatusTimer.stop();
    } else if (auth && !func && !expire && ssn->authTypeReq() == artInvite && ssn->get_AStatus() == pjASuserDefined) {
        // An admitted call's function status follows at once (or its end).
        flushHeldStatus();
        mHeldStatus = values;
        mHeldStatusTimer.start();
        written();
        return true;
    }
    const char* why = nullptr;
    if (!mDBConnected)
        why = "the database is away";
    else if (!sendStatusWrite(values))
        why = "the database queue is full";
    if (!why) {
        written();
        return true;
    }
    if (asksRoute) {
        // Kept, to go before the row's end.
        routeNotAsked(ssn, values, why);
        written();
    }
    return false;
}

void CSIPMediaEngine::routeNotAsked(CPJSIP_AUTH_Session* ssn, const QVector<QVariant>& status, const char* why)
{
    if (logs(3))
        emit logSignal(3, QStringLiteral("Route not asked [cid=%1] - %2: the call is refused")
                              .arg(ssn->get_cid(), QLatin1String(why)));
    // The row keeps what the call was when it ended: its status is written
    // before the end that follows the refusal.
    if (!status.isEmpty())
        keepStatusWrite(status);
    // Asked to come back, as a request the database could not take.
    ssn->set_db_refused();
}

void CSIPMediaEngine::flushHeldStatus()
{
    if (mHeldStatus.isEmpty())
        return;
    mHeldStatusTimer.stop();
    const QVector<QVariant> values = mHeldStatus;
    mHeldStatus.clear();
    // A held status is followed by its row's function status or by its
    // end: when it cannot go now it waits with the kept ends, ahead of that
    // end.
    if (!sendStatusWrite(values))
        keepStatusWrite(values);
}

bool CSIPMediaEngine::OnDeleteSession(CPJSIP_REG_Session* ssn)
{
    if (!ssn)
        return false;
    const QVector<QVariant> cause{QVariant(ssn->get_rel_status()), QVariant(ssn->get_rel_type()),
                                  QVariant(ssn->get_rel_desc())};
    // A call's row keeps the function status the call ended in.
    const int endFStatus = ssn->authTypeReq() == artInvite ? int(ssn->get_FStatus()) : -1;
    // The endpoint deletes the session after this report: no answer may
    // reach it any more (a later session can take the same address). A row
    // that an answer still on its way reports is ended as this one is.
    for (CAsyncDBSqlTask* task : qAsConst(mTasks)) {
        if (task->get_a_ssn() == ssn)
            task->detach(cause, endFStatus);
    }
    // Its row ended already (replaced by a new registration).
    if (ssn->row_ended())
        return true;
    endRow(ssn->get_db_id(), ssn->row_fstatus(), endFStatus, cause);
    return true;
}

void CSIPMediaEngine::endRow(qint64 id, int rowFStatus, int endFStatus, const QVector<QVariant>& cause)
{
    // A session the database made no row for has nothing to end.
    if (id < 0)
        return;
    // A row made asking for its route, of a call that never asked, is set
    // back first. Written as it is, never as a status change of the
    // session: nothing of the session may follow (a route request).
    if (endFStatus >= 0 && rowFStatus >= 0 && rowFStatus != endFStatus) {
        const QVector<QVariant> status{QVariant(id), nullInt(), QVariant(endFStatus), nullInt()};
        // Behind the writes kept already, as the end that follows it.
        if (!mPendingEnds.empty() || !sendStatusWrite(status))
            keepStatusWrite(status);
    }
    endSession(QVector<QVariant>{QVariant(id)} + cause);
}

CSIPMediaEngine::RowWrite CSIPMediaEngine::newRowWrite(const QVector<QVariant>& values, bool statusWrite)
{
    return RowWrite{values.at(0).toLongLong(), values, 0, mDatabase, statusWrite, ++mRowWritesMade};
}

void CSIPMediaEngine::endSession(const QVector<QVariant>& values)
{
    // A session the database made no row for has nothing to end.
    if (values.isEmpty() || values.at(0).toLongLong() < 0)
        return;
    const RowWrite end = newRowWrite(values, false);
    // Behind the ends kept already, so that the oldest go first.
    if (mPendingEnds.empty() && sendRowWrite(end))
        return;
    keepRowWrite(end);
    sendPendingEnds();
}

bool CSIPMediaEngine::sendStatusWrite(const QVector<QVariant>& values)
{
    const RowWrite write = newRowWrite(values, true);
    if (!sendRowWrite(write))
        return false;
    ++mRows[rowKey(write)].statusWrites;
    return true;
}

void CSIPMediaEngine::keepStatusWrite(const QVector<QVariant>& values)
{
    if (values.isEmpty() || values.at(0).toLongLong() < 0)
        return;
    const RowWrite write = newRowWrite(values, true);
    ++mRows[rowKey(write)].statusWrites;
    keepRowWrite(write);
}

bool CSIPMediaEngine::sendRowWrite(const RowWrite& write)
{
    CAsyncDBSqlTask* task =
        write.statusWrite
            ? queueTask(QStringLiteral("select * from PROC_SET_SESSION_STATUS(?,?,?,?)"), write.values, nullptr,
                        attStateChange)
            : queueTask(QStringLiteral("select * from PROC_DEL_SESSION(?,?,?,?)"), write.values, nullptr,
                        attDelSession);
    if (!task)
        return false;
    task->set_values(write.values, write.attempts + 1);
    task->set_made(write.made);
    if (write.statusWrite) {
        RowState& row = mRows[rowKey(write)];
        for (int i = 0; i < 3; ++i) {
            if (!write.values.at(i + 1).isNull() && row.sentWith[i] < write.made)
                row.sentWith[i] = write.made;
        }
    }
    return true;
}

void CSIPMediaEngine::keepRowWrite(const RowWrite& write)
{
    RowState& row = mRows[rowKey(write)];
    // A write that failed again goes ahead of the writes of its row made
    // after it and kept meanwhile (its end, kept while it was on its way or
    // not taken behind it), so that a row's writes keep their order. Only
    // the row's own kept writes are looked at: they stand in the order they
    // were made in.
    const auto later = std::upper_bound(row.kept.begin(), row.kept.end(), write.made,
                                        [](quint64 made, KeptWrites::iterator kept) { return made < kept->made; });
    const auto at = later == row.kept.end() ? mPendingEnds.end() : *later;
    row.kept.insert(later, mPendingEnds.insert(at, write));
    dropOldestKept();
}

void CSIPMediaEngine::takeOldestKept(bool goesOn)
{
    const RowWrite& oldest = mPendingEnds.front();
    const auto row = mRows.find(rowKey(oldest));
    if (row != mRows.end()) {
        // The oldest kept write is the first of its row's.
        row->kept.erase(row->kept.begin());
        if (oldest.statusWrite && !goesOn)
            --row->statusWrites;
        releaseRow(row);
    }
    mPendingEnds.pop_front();
}

void CSIPMediaEngine::statusWriteGone(const RowKey& key)
{
    const auto row = mRows.find(key);
    if (row == mRows.end())
        return;
    --row->statusWrites;
    releaseRow(row);
}

void CSIPMediaEngine::releaseRow(QHash<RowKey, RowState>::iterator row)
{
    // Nothing of the row is left that a later write could supersede.
    if (row->statusWrites <= 0 && row->kept.empty())
        mRows.erase(row);
}

bool CSIPMediaEngine::leaveOutSuperseded(RowWrite& write) const
{
    const auto row = mRows.constFind(rowKey(write));
    bool left = false;
    for (int i = 0; i < 3; ++i) {
        QVariant& value = write.values[i + 1];
        if (value.isNull())
            continue;
        if (row != mRows.constEnd() && row->sentWith[i] > write.made)
            value = nullInt();
        else
            left = true;
    }
    return left;
}

void CSIPMediaEngine::dropOldestKept()
{
    while (int(mPendingEnds.size()) > MaxPendingEnds) {
        const RowWrite& oldest = mPendingEnds.front();
        emit logSignal(0, QStringLiteral("Session %1 dropped - too many waiting for the database [sess_id=%2]")
                              .arg(oldest.statusWrite ? QStringLiteral("status") : QStringLiteral("end"))
                              .arg(oldest.id));
        takeOldestKept(false);
    }
}

void CSIPMediaEngine::sendPendingEnds()
{
    // Nothing is sent (or dropped) while no database takes statements.
    if (!mDBConnected)
        return;
    // A held status goes first (or is kept behind these).
    flushHeldStatus();
    int dropped = 0;
    QString droppedFor;
    while (!mPendingEnds.empty()) {
        RowWrite& oldest = mPendingEnds.front();
        if (oldest.database != mDatabase) {
            // Its row is in another database: here the id may name an
            // unrelated live row.
            if (!dropped)
                droppedFor = oldest.database;
            ++dropped;
            takeOldestKept(false);
            continue;
        }
        // A newer status write of the row has set what this one would write
        // back: nothing older goes over it.
        if (oldest.statusWrite && !leaveOutSuperseded(oldest)) {
            takeOldestKept(false);
            continue;
        }
        const RowWrite next = oldest;
        if (!sendRowWrite(next))
            break;
        takeOldestKept(true);
    }
    if (dropped)
        emit logSignal(0, QStringLiteral("Session ends kept for database [%1] dropped - the database is now [%2] "
                                         "[count=%3]")
                              .arg(droppedFor, mDatabase)
                              .arg(dropped));
}

void CSIPMediaEngine::rowWriteAnswered(const CAsyncDBSqlTask* task, bool res)
{
    if (task->values().isEmpty())
        return;
    const bool statusWrite = task->get_task_type() == attStateChange;
    const RowWrite write{task->values().at(0).toLongLong(), task->values(), task->attempts(), task->database(),
                         statusWrite, task->made()};
    if (res) {
        if (statusWrite)
            statusWriteGone(rowKey(write));
        return;
    }
    if (write.attempts >= MaxEndAttempts) {
        emit logSignal(0, QStringLiteral("Session %1 dropped after %2 failed attempts [sess_id=%3]")
                              .arg(statusWrite ? QStringLiteral("status") : QStringLiteral("end"))
                              .arg(write.attempts)
                              .arg(write.id));
        if (statusWrite)
            statusWriteGone(rowKey(write));
        return;
    }
    // Sent again once the database has shown that it takes statements
    // (a later success, or its reconnect), not at once: while it is away
    // every statement fails at once. Only to the database it was sent for.
    // Kept in the order the answers come (the database runs the statements
    // in the order they were queued), except that a write goes ahead of
    // the writes of its row made after it and kept meanwhile.
    keepRowWrite(write);
}

void CSIPMediaEngine::detachedAnswer(const CAsyncDBSqlTask* task, bool res, PSDBDataAnswer answer)
{
    if (!res || task->get_task_type() != attNewSession || !task->is_detached())
        return;
    // What the row's admission replaced is gone all the same.
    endReplacedBindings(answer);
    // The session went while the database made its row: the row ends as
    // the session's own would have, with the statuses the procedure stored.
    const auto id = columnValue(answer, "SESS_ID", 0);
    if (!id || id->isNull())
        return;
    const auto func = columnValue(answer, "FUNC_STATUS", 0);
    endRow(id->toLongLong(), func && !func->isNull() ? func->toInt() : -1, task->end_fstatus(), task->end_cause());
}

void CSIPMediaEngine::OnSessionStatus(CPJSIP_INV_Session* ssn, unsigned char rc)
{
    if (!ssn || !logs(3))
        return;
    emit logSignal(3, QStringLiteral("Invite session status changed [cid=%1, status=%2, rc=%3]")
                          .arg(ssn->get_cid(), SipSessionStatusNames(ssn->status()))
                          .arg(int(rc)));
}

void CSIPMediaEngine::OnChangeMedia(CPJSIP_INV_Session*, const WG67SDPGRSInfo&) {}

void CSIPMediaEngine::OnDTMFInfo(CPJSIP_INV_Session*, const QString&, const QString&) {}

void CSIPMediaEngine::OnAddressStatus(const QString&, const QString&, const QString&, const QString&, const QString&,
                                      const QString&)
{
}

// ---------------------------------------------------------------------------
// Answers

void CSIPMediaEngine::OnSqlQueryComplete(QObject* owner, bool res, PSDBDataAnswer answer)
{
    CAsyncDBSqlTask* task = mTasks.take(owner);
    if (!task)
        return;
    if (CPJSIP_AUTH_Session* ssn = task->get_a_ssn())
        DBTaskComplete(ssn, res, answer, task->get_task_type());
    else if (task->get_task_type() == attDelSession || task->get_task_type() == attStateChange)
        rowWriteAnswered(task, res);
    else
        detachedAnswer(task, res, answer);
    const quint64 number = task->get_ssn_number();
    delete task;
    if (logs(3)) {
        if (!res)
            emit logSignal(3, QStringLiteral("Async SQL[%1] call FAILED").arg(number));
        else if (answer)
            PrintDBAnswer(QStringLiteral("Async SQL[%1] call COMPLETED:").arg(number), answer, number);
        else
            emit logSignal(3, QStringLiteral("Async SQL[%1] call COMPLETED [EMPTY]").arg(number));
    }
    // The database takes statements: the session ends and status writes
    // kept meanwhile go now.
    if (res)
        sendPendingEnds();
}

void CSIPMediaEngine::OnSqlQueryRefused(QObject* owner)
{
    CAsyncDBSqlTask* task = mTasks.take(owner);
    if (!task)
        return;
    const quint64 number = task->get_ssn_number();
    CPJSIP_AUTH_Session* ssn = task->get_a_ssn();
    delete task;
    if (logs(3))
        emit logSignal(3, QStringLiteral("Async SQL[%1] call REFUSED - the database does not keep up").arg(number));
    // Not run: no row to end. A session still waiting is refused as one
    // the queue did not take, and asked to come back later.
    if (!ssn || ssn->get_AStatus() != pjASwaitDefineUser)
        return;
    ssn->set_db_refused();
    ssn->set_AStatus(pjASuserAuthFail);
}

void CSIPMediaEngine::PrintDBAnswer(const QString& header, PSDBDataAnswer answer, quint64 number)
{
    emit logSignal(3, header);
    if (!answer)
        return;
    QStringList names;
    int passwordColumn = -1;
    for (int c = 0; c < answer->colCount(); ++c) {
        const QString name = *answer->attribute(c);
        if (name.compare(QLatin1String(PasswordColumn), Qt::CaseInsensitive) == 0)
            passwordColumn = c;
        names << name;
    }
    emit logSignal(3, QStringLiteral("Params---[%1]-> ").arg(number) + names.join(QLatin1Char(' ')));
    for (int r = 0; r < answer->rowCount(); ++r) {
        QStringList values;
        for (int c = 0; c < answer->colCount(); ++c) {
            const auto cell = answer->data(r, c);
            const QVariant v = cell ? *cell : QVariant();
            if (v.isNull())
                values << QStringLiteral("<NULL>");
            else if (c == passwordColumn)
                values << QString::fromLatin1(PasswordMask);
            else
                values << v.toString();
        }
        emit logSignal(3, QStringLiteral("Result---[%1]-> ").arg(number) + values.join(QLatin1Char('|')));
    }
}

void CSIPMediaEngine::DBTaskComplete(CPJSIP_AUTH_Session* ssn, bool res, PSDBDataAnswer answer,
                                     EAsyncDBSqlTaskType type)
{
    // A refresh is answered by the endpoint, and the procedure leaves the
    // row authorised: its answer changes nothing.
    if (type == attReNewSession)
        return;
    if (!res) {
        emit logSignal(3, QStringLiteral("Fail SQL request [cid=%1]->TRY complete session").arg(ssn->get_cid()));
        // A failed statement is no verdict on the account: the request is
        // answered as a server fault (500).
        ssn->set_db_failure();
        ssn->set_AStatus(pjASuserAuthFail);
        // A call whose route could not be asked for is answered, not left
        // waiting.
        if (type == attSessionRoute && mEPWrapper)
            mEPWrapper->OnSessionRouteCompete(ssn, CSBC_ROUTE_Plan());
        return;
    }
    switch (type) {
    case attNewSession:
        applyAdmissionAnswer(ssn, answer);
        break;
    case attSessionRoute: {
        CSBC_ROUTE_Plan plan;
        doBuilRoutePlan(plan, answer);
        if (mEPWrapper)
            mEPWrapper->OnSessionRouteCompete(ssn, plan);
        break;
    }
    default:
        emit logSignal(3, QStringLiteral("unwaitable SQL request answer[cid=%1] -> IGNORE").arg(ssn->get_cid()));
        break;
    }
}

void CSIPMediaEngine::applyAdmissionAnswer(CPJSIP_AUTH_Session* ssn, PSDBDataAnswer answer)
{
    // Any row the database made is known by its id, so that the session's
    // removal ends it (a refused call's row, and one whose answer comes too
    // late, included).
    const auto id = columnValue(answer, "SESS_ID", 0);
    const bool rowMade = id && !id->isNull();
    const auto status = columnValue(answer, "AUTH_STATUS", 0);
    if (rowMade) {
        ssn->set_db_id(qint32(id->toLongLong()));
        // The procedure that made the row stored the statuses it answers.
        const auto func = columnValue(answer, "FUNC_STATUS", 0);
        ssn->set_row_status(status && !status->isNull() ? status->toInt() : -1,
                            func && !func->isNull() ? func->toInt() : -1);
    }
    endReplacedBindings(answer);
    if (ssn->get_AStatus() != pjASwaitDefineUser) {
        emit logSignal(3, QStringLiteral("SQL request answer[cid=%1] -> IGNORE").arg(ssn->get_cid()));
        return;
    }
    const auto account = columnValue(answer, "ACC_ID", 0);
    if (account && !account->isNull())
        ssn->set_account_id(account->toInt());
    // A session the database gives no verdict for is refused, not left waiting.
    EPJAuthStatus st =
        (status && !status->isNull()) ? static_cast<EPJAuthStatus>(status->toInt()) : pjASuserAuthFail;
    if (ssn->authenticated()) {
        // The credentials were verified already: the database's call for a
        // challenge admits it, and an account gone meanwhile is refused.
        if (st == pjASwaitAuthUser)
            st = pjASuserDefined;
        else if (st == pjASuserUnknown)
            st = pjASuserAuthFail;
    }
    if (st == pjASwaitAuthUser) {
        if (const auto mode = columnValue(answer, "PASSMODE", 0))
            ssn->set_AMode(static_cast<EPJAuthMode>(mode->toInt()));
        if (const auto passwd = columnValue(answer, PasswordColumn, 0))
            ssn->set_Passwd(passwd->toString());
    }
    // An unknown account is challenged as a known one is, in the realm the
    // procedure names for it.
    if (st == pjASwaitAuthUser || st == pjASuserUnknown) {
        const auto realm = columnValue(answer, "REALM", 0);
        ssn->set_Realm(realm && !realm->isNull() ? realm->toString() : QString::fromLatin1(DefaultRealm));
    }
    if (st == pjASwaitAuthUser || st == pjASuserDefined) {
        if (const auto expire = columnValue(answer, "EXPIRE_REAL", 0)) {
            bool ok = false;
            const int value = expire->toInt(&ok);
            if (ok && !expire->isNull())
                ssn->set_Expire(value);
        }
    }
    ssn->set_AStatus(st);
}

void CSIPMediaEngine::endReplacedBindings(PSDBDataAnswer answer)
{
    if (!answer || !mEPWrapper)
        return;
    QList<qint32> rows;
    for (int row = 0; row < answer->rowCount(); ++row) {
        const auto replaced = columnValue(answer, "REPLACED_ID", row);
        if (replaced && !replaced->isNull())
            rows.append(qint32(replaced->toLongLong()));
    }
    if (!rows.isEmpty())
        mEPWrapper->OnBindingsReplaced(rows);
}

void CSIPMediaEngine::doBuilRoutePlan(CSBC_ROUTE_Plan& plan, PSDBDataAnswer answer)
{
    plan.step = 0;
    plan.plan.clear();
    if (!answer)
        return;
    auto intOf = [&](const char* column, int row, int fallback) {
        const auto v = columnValue(answer, column, row);
        if (!v || v->isNull())
            return fallback;
        bool ok = false;
        const int value = v->toInt(&ok);
        return ok ? value : fallback;
    };
    auto boolOf = [&](const char* column, int row) {
        const auto v = columnValue(answer, column, row);
        return v && !v->isNull() && v->toBool();
    };
    auto textOf = [&](const char* column, int row) {
        const auto v = columnValue(answer, column, row);
        return v ? v->toString() : QString();
    };
    for (int row = 0; row < answer->rowCount(); ++row) {
        const auto method = columnValue(answer, "STEP_METHOD", row);
        if (!method || method->isNull())
            continue;
        bool ok = false;
        const int methodValue = method->toInt(&ok);
        if (!ok)
            continue;
        CSBC_ROUTE_Step step;
        step.uriTo = textOf("ATTR_TO", row);
        step.uriFrom = textOf("ATTR_FROM", row);
        step.method = methodValue;
        step.toAnswer = intOf("ANSWER_TO", row, 60);
        step.toTalk = intOf("TALK_TO", row, -1);
        step.makeConf = boolOf("STEP_CONF", row);
        step.toStep = intOf("STEP_PAUSE", row, -1);
        const auto codecs = columnValue(answer, "CODEC_SET", row);
        if (codecs && !codecs->isNull())
            step.codecSet = codecs->toString().split(QLatin1Char(','));
        step.makeRecord = boolOf("MUST_REC", row);
        step.trID = intOf("TR_ID", row, -1);
        plan.plan.append(step);
    }
}
