#include "Sbc/utils/db/registrar-database/cregistrardbproducerbase.h"

#include <QCoreApplication>

CRegistrarDBProducerBase::CRegistrarDBProducerBase(int logLevel, QObject* parent)
    : QThread(parent), m_RDB(nullptr), m_log_level(logLevel), mAsyncReqQueue(QueueCapacity)
{
    registerDatabaseMetaTypes();
}

CRegistrarDBProducerBase::~CRegistrarDBProducerBase()
{
    mAsyncReqQueue.Clear();
}

void CRegistrarDBProducerBase::Stop(unsigned long waitMs)
{
    if (!isRunning())
        return;
    quit();
    if (wait(waitMs))
        return;
    // The thread is stuck, for instance inside the client library on an
    // unreachable server: end it the hard way.
    doLogSignal(0, QStringLiteral("Database thread did not stop in %1 ms - terminated").arg(waitMs));
    terminate();
    wait();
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

void CRegistrarDBProducerBase::ExecuteSqlQuery(const QString& query, bool& res, PSDBDataAnswer& answer)
{
    ExecuteSqlQuery(query, QVector<QVariant>(), res, answer);
}

void CRegistrarDBProducerBase::ExecuteSqlQuery(const QString& query, const QVector<QVariant>& params, bool& res,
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
    CSQLTaskData* task = new CSQLTaskData(owner, query, params);
    int inQueue = 0;
    if (!mAsyncReqQueue.PutData(task, inQueue, false)) {
        delete task;
        return false;
    }
    if (mDrainPosted.testAndSetOrdered(0, 1))
        QCoreApplication::postEvent(this, new QEvent(QEvent::Type(DrainEventType)));
    return true;
}

bool CRegistrarDBProducerBase::event(QEvent* e)
{
    if (e->type() == QEvent::Type(DrainEventType)) {
        ProcessAsyncReqQueue();
        return true;
    }
    return QThread::event(e);
}

void CRegistrarDBProducerBase::ProcessAsyncReqQueue()
{
    for (;;) {
        // Statements queued from the completion slots run in this drain too.
        while (CSQLTaskData* task = mAsyncReqQueue.TryGetData(0)) {
            bool res = false;
            PSDBDataAnswer answer = nullptr;
            ExecuteSqlQuery(task->getSQL(), task->getParams(), res, answer);
            emit sqlQueryCompleted(task->getOwner(), res, answer);
            delete answer;
            delete task;
        }
        // From here on a queued statement posts a drain again. One queued
        // between the last take and this point posted nothing: it is taken
        // here, unless another drain is on its way already.
        mDrainPosted.storeRelease(0);
        if (mAsyncReqQueue.size() == 0 || !mDrainPosted.testAndSetOrdered(0, 1))
            return;
    }
}
