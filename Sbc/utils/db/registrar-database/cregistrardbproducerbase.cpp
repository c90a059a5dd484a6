#include "Sbc/utils/db/registrar-database/cregistrardbproducerbase.h"

#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QSemaphore>

#include "Terminal/Server/utils/cprocessexit.h"
#include "Terminal/Server/utils/signalhandler.h"

namespace {

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A refusable statement is looked at again this often while it waits.
const int kRefusalCheckMs = CRegistrarDBProducerBase::MaxRefusableWaitMs / 4;

const QEvent::Type kRunEventType = QEvent::Type(QEvent::User + 1);
const QEvent::Type kSyncCallEventType = QEvent::Type(QEvent::User + 2);

// A synchronous statement and its result, shared by its caller and the
// event that carries it to the database thread: a caller that gives up
// waiting leaves the rest to the event. An answer nobody took is deleted
// with the last of the two.
struct SyncCall
{
    SyncCall(const QString& query, const QVector<QVariant>& params) : query(query), params(params) {}
    ~SyncCall() { delete answer; }

    const QString query;
    const QVector<QVariant> params;
    bool res = false;
    PSDBDataAnswer answer = nullptr;
    QSemaphore done;
};

// A synchronous statement on its way to the database thread. The caller
// waits on the call's `done`, which the event releases when it is
// destroyed: after the statement ran, or unrun when the thread stops
// serving statements first.
class SyncCallEvent : public QEvent
{
public:
    explicit SyncCallEvent(std::shared_ptr<SyncCall> call) : QEvent(kSyncCallEventType), call(std::move(call)) {}
    ~SyncCallEvent() override
    {
        tsanRelease(&call->done);
        call->done.release();
    }

    const std::shared_ptr<SyncCall> call;
};

} // namespace

// Lives on the database thread while it serves statements: a run event runs
// the statements queued (up to StatementsPerTurn), so that the thread's
// timers, its link and the synchronous calls take their turn between two
// batches.
class CRegistrarDBProducerBase::Runner : public QObject
{
public:
    explicit Runner(CRegistrarDBProducerBase* producer) : mProducer(producer) {}

    bool event(QEvent* e) override
    {
        if (e->type() == kRunEventType) {
            mProducer->runQueued();
            return true;
        }
        if (e->type() == kSyncCallEventType) {
            auto* event = static_cast<SyncCallEvent*>(e);
            tsanAcquire(event);
            SyncCall& call = *event->call;
            mProducer->runStatement(call.query, call.params, call.res, call.answer);
            return true;
        }
        return QObject::event(e);
    }

private:
    CRegistrarDBProducerBase* mProducer;
};

CRegistrarDBProducerBase::CRegistrarDBProducerBase(int logLevel, QObject* parent)
    : QThread(parent),
      m_RDB(nullptr),
      m_log_level(logLevel),
      mAsyncReqQueue(QueueCapacity),
      mDoneQueue(QueueCapacity)
{
    registerDatabaseMetaTypes();
    mRefusalTimer.setSingleShot(true);
    mRefusalTimer.setTimerType(Qt::PreciseTimer);
    connect(&mRefusalTimer, &QTimer::timeout, this, &CRegistrarDBProducerBase::refuseExpired);
}

CRegistrarDBProducerBase::~CRegistrarDBProducerBase()
{
    mAsyncReqQueue.Clear();
    mDoneQueue.Clear();
}

bool CRegistrarDBProducerBase::Stop(unsigned long waitMs)
{
    if (!isRunning())
        return true;
    quit();
    if (wait(waitMs)) {
        tsanAcquire(this);
        return true;
    }
    // The thread is held, for instance inside the client library on a
    // database server that does not answer. It is not cancelled: a forced
    // unwind through the library's frames aborts the process. Its event loop
    // has been asked to end, so the thread body closes the connection and
    // ends once the library returns.
    doLogSignal(0, QStringLiteral("Database thread did not stop in %1 ms - left running").arg(waitMs));
    return false;
}

const QString& CRegistrarDBProducerBase::GetDBStatusStr(int status)
{
    m_tmp = databaseStatusText(status);
    return m_tmp;
}

void CRegistrarDBProducerBase::doLogSignal(int level, const QString& msg)
{
    if (level <= m_log_level)
        emit logSignal(level, msg);
}

void CRegistrarDBProducerBase::run()
{
    execServingStatements();
}

int CRegistrarDBProducerBase::execServingStatements()
{
    Runner runner(this);
    {
        CTsanMutexLocker lock(&mRunnerLock);
        mRunner = &runner;
    }
    // Statements queued before the thread served them.
    if (mAsyncReqQueue.size() > 0)
        wakeRunner();
    const int rc = exec();
    {
        CTsanMutexLocker lock(&mRunnerLock);
        mRunner = nullptr;
        mRunPosted.storeRelease(0);
    }
    // The runner's events still pending go with it; a synchronous caller
    // waiting on one is released with a failure.
    tsanRelease(this);
    return rc;
}

void CRegistrarDBProducerBase::ExecuteSqlQuery(const QString& query, bool& res, PSDBDataAnswer& answer)
{
    ExecuteSqlQuery(query, QVector<QVariant>(), res, answer);
}

void CRegistrarDBProducerBase::ExecuteSqlQuery(const QString& query, const QVector<QVariant>& params, bool& res,
                                               PSDBDataAnswer& answer)
{
    answer = nullptr;
    res = false;
    if (QThread::currentThread() == this) {
        runStatement(query, params, res, answer);
        return;
    }
    auto call = std::make_shared<SyncCall>(query, params);
    {
        CTsanMutexLocker lock(&mRunnerLock);
        if (!mRunner)
            return;
        auto* event = new SyncCallEvent(call);
        tsanRelease(event);
        QCoreApplication::postEvent(mRunner, event);
    }
    // The caller (the main thread) waits without limit until the stop has
    // begun, by beginStop() or by a stop signal that a wait sees: from then
    // on at most StopSyncWaitMs, counted from that moment, since the waiting
    // thread is the one that carries the stop out.
    const qint64 started = monotonicMs();
    while (!call->done.tryAcquire(1, SyncWaitSliceMs)) {
        const qint64 now = monotonicMs();
        if (SignalHandler::signalArrived())
            markStopBegun(now);
        const qint64 stopBegun = mStopBegunMs.load();
        if (stopBegun >= 0 && now - stopBegun >= StopSyncWaitMs) {
            // The statement runs (or is dropped) later without its caller.
            doLogSignal(0, QStringLiteral("Synchronous statement given up after %1 ms - the database thread is "
                                          "held [%2]")
                               .arg(now - started)
                               .arg(query));
            return;
        }
    }
    tsanAcquire(&call->done);
    res = call->res;
    answer = call->answer;
    call->answer = nullptr;
}

void CRegistrarDBProducerBase::beginStop()
{
    markStopBegun(monotonicMs());
}

void CRegistrarDBProducerBase::markStopBegun(qint64 nowMs)
{
    qint64 notYet = -1;
    mStopBegunMs.compare_exchange_strong(notYet, nowMs);
}

void CRegistrarDBProducerBase::stopAndDelete(CRegistrarDBProducerBase* producer, QObject* logReceiver)
{
    if (!producer)
        return;
    const bool ended = producer->Stop();
    // After the stop's own lines.
    QObject::disconnect(producer, &CRegistrarDBProducerBase::logSignal, logReceiver, nullptr);
    if (ended) {
        delete producer;
        return;
    }
    // Its thread is held inside the client library and still runs. The
    // producer is deliberately left undeleted (QThread's destructor aborts on
    // a running thread) and taken out of its parent's children; the process
    // ends without waiting for that thread.
    producer->setParent(nullptr);
    CProcessExit::threadLeftRunning();
}

void CRegistrarDBProducerBase::runStatement(const QString& query, const QVector<QVariant>& params, bool& res,
                                            PSDBDataAnswer& answer)
{
    answer = nullptr;
    res = false;
    if (CRegistrarDatabaseBase* rdb = connectionObject())
        rdb->ExecuteSqlQuery(query, params, res, answer);
}

bool CRegistrarDBProducerBase::AddSqlQuery(QObject* owner, const QString& query)
{
    return AddSqlQuery(owner, query, QVector<QVariant>());
}

bool CRegistrarDBProducerBase::AddSqlQuery(QObject* owner, const QString& query, const QVector<QVariant>& params)
{
    return queueTask(new CSQLTaskData(owner, query, params, false, monotonicMs()));
}

bool CRegistrarDBProducerBase::AddRefusableSqlQuery(QObject* owner, const QString& query,
                                                    const QVector<QVariant>& params)
{
    const qint64 now = monotonicMs();
    // The database does not keep up: what waits now would wait too long.
    if (mAsyncReqQueue.HeadIs([now](const CSQLTaskData* t) { return now - t->queuedAtMs() > MaxRefusableWaitMs; }))
        return false;
    mRefusableWaiting.fetchAndAddOrdered(1);
    if (!queueTask(new CSQLTaskData(owner, query, params, true, now))) {
        mRefusableWaiting.fetchAndSubOrdered(1);
        return false;
    }
    armRefusalTimer();
    return true;
}

bool CRegistrarDBProducerBase::queueTask(CSQLTaskData* task)
{
    int inQueue = 0;
    if (!mAsyncReqQueue.PutData(task, inQueue, false)) {
        delete task;
        return false;
    }
    wakeRunner();
    return true;
}

void CRegistrarDBProducerBase::armRefusalTimer()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { armRefusalTimer(); }, Qt::QueuedConnection);
        return;
    }
    if (!mRefusalTimer.isActive() && mRefusableWaiting.loadAcquire() > 0)
        mRefusalTimer.start(kRefusalCheckMs);
}

void CRegistrarDBProducerBase::refuseExpired()
{
    const qint64 now = monotonicMs();
    auto expired = [now](const CSQLTaskData* t) { return now - t->queuedAtMs() > MaxRefusableWaitMs; };
    QList<CSQLTaskData*> refused;
    // Those behind the first that has not waited too long have not either.
    mAsyncReqQueue.TakeFromHead([&](const CSQLTaskData* t) { return t->isRefusable() && expired(t); },
                                [&](const CSQLTaskData* t) { return !expired(t); }, refused);
    mRefusableWaiting.fetchAndSubOrdered(refused.size());
    for (CSQLTaskData* task : qAsConst(refused)) {
        emit sqlQueryRefused(task->getOwner());
        delete task;
    }
    armRefusalTimer();
}

void CRegistrarDBProducerBase::wakeRunner()
{
    CTsanMutexLocker lock(&mRunnerLock);
    if (mRunner && mRunPosted.testAndSetOrdered(0, 1))
        QCoreApplication::postEvent(mRunner, new QEvent(kRunEventType));
}

void CRegistrarDBProducerBase::runQueued()
{
    // The statements queued now and those queued meanwhile, up to a bound;
    // while the main thread has not taken the results, no more are made.
    for (int n = 0; n < StatementsPerTurn && mDoneQueue.size() < QueueCapacity; ++n) {
        CSQLTaskData* task = mAsyncReqQueue.TryGetData(0);
        if (!task)
            break;
        if (task->isRefusable()) {
            mRefusableWaiting.fetchAndSubOrdered(1);
            if (monotonicMs() - task->queuedAtMs() > MaxRefusableWaitMs)
                task->setRefused();
        }
        if (!task->refused()) {
            bool res = false;
            PSDBDataAnswer answer = nullptr;
            runStatement(task->getSQL(), task->getParams(), res, answer);
            task->setResult(res, answer);
        }
        int held = 0;
        // Cannot be refused: only this thread adds, and only below the capacity.
        mDoneQueue.PutData(task, held, false);
        if (mDrainPosted.testAndSetOrdered(0, 1))
            QCoreApplication::postEvent(this, new QEvent(QEvent::Type(DrainEventType)));
    }
    // From here on a queued statement posts a run event again; one queued
    // meanwhile is served by the event posted here.
    mRunPosted.storeRelease(0);
    if (mAsyncReqQueue.size() > 0 && mDoneQueue.size() < QueueCapacity)
        wakeRunner();
}

bool CRegistrarDBProducerBase::event(QEvent* e)
{
    if (e->type() == QEvent::Type(DrainEventType)) {
        deliverCompleted();
        return true;
    }
    return QThread::event(e);
}

void CRegistrarDBProducerBase::deliverCompleted()
{
    // The results present now; later ones come with the next event, so that
    // a fast database does not keep this thread from its other work.
    int count = mDoneQueue.size();
    while (count-- > 0) {
        CSQLTaskData* task = mDoneQueue.TryGetData(0);
        if (!task)
            break;
        if (task->refused())
            emit sqlQueryRefused(task->getOwner());
        else
            emit sqlQueryCompleted(task->getOwner(), task->result(), task->answer());
        delete task;
    }
    // From here on a result posts a delivery again. One handed over between
    // the last take and this point posted nothing: post for it here.
    mDrainPosted.storeRelease(0);
    if (mDoneQueue.size() > 0 && mDrainPosted.testAndSetOrdered(0, 1))
        QCoreApplication::postEvent(this, new QEvent(QEvent::Type(DrainEventType)));
    // The database thread pauses while results pile up: results have been
    // taken, so it may go on.
    if (mAsyncReqQueue.size() > 0)
        wakeRunner();
}
