#ifndef CREGISTRARDBPRODUCERBASE_H
#define CREGISTRARDBPRODUCERBASE_H

#include <QAtomicPointer>
#include <QEvent>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVector>

#include "Sbc/utils/db/registrar-database/cregistrardatabasebase.h"
#include "Sbc/utils/db/registrar-database/csqltaskdata.h"
#include "Sbc/utils/db/registrar-database/edatabasestatus.h"
#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"
#include "Terminal/Server/utils/cqueue/cprotectedfifoqueue.h"

// The database thread shared by the programs that open the registrar
// database. The thread body (in a derived class) creates the connection
// object on the database thread and runs an event loop for it; the producer
// object itself belongs to the main thread, which runs every statement:
// synchronously through ExecuteSqlQuery, or queued through AddSqlQuery into a
// bounded FIFO drained on user event 1000, each result announced with
// sqlQueryCompleted.
class CRegistrarDBProducerBase : public QThread
{
    Q_OBJECT
public:
    static const int QueueCapacity = 4096;
    static const int DrainEventType = QEvent::User + 0; // 1000

    explicit CRegistrarDBProducerBase(int logLevel, QObject* parent = nullptr);
    // Deletes the statements still queued. The thread must have ended.
    ~CRegistrarDBProducerBase() override;

    bool event(QEvent* e) override;

    // "connected", "disconnected", "regenerating" or "unknown".
    const QString& GetDBStatusStr(int status);

    // Ends the thread: quits its event loop and waits up to `waitMs`; only
    // when it has not ended by then is it terminated.
    void Stop(unsigned long waitMs = 5000);

    int queuedCount() const { return mAsyncReqQueue.size(); }

signals:
    void logSignal(int level, const QString& msg);
    // Once per queued statement, on the main thread, in queue order. `answer`
    // is deleted right after the emission: receivers connect directly and
    // copy what they need.
    void sqlQueryCompleted(QObject* owner, bool res, PSDBDataAnswer answer);

public slots:
    // Passes a line on when `level` is at most the program's log level.
    void doLogSignal(int level, const QString& msg);
    // Runs a statement on the caller's thread; `answer` belongs to the caller.
    void ExecuteSqlQuery(const QString& query, bool& res, PSDBDataAnswer& answer);
    void ExecuteSqlQuery(const QString& query, const QVector<QVariant>& params, bool& res,
                         PSDBDataAnswer& answer);
    // Queues a statement; false when the queue is full. Called directly on
    // the caller's thread.
    bool AddSqlQuery(QObject* owner, const QString& query);
    bool AddSqlQuery(QObject* owner, const QString& query, const QVector<QVariant>& params);

protected:
    CRegistrarDatabaseBase* connectionObject() const { return m_RDB.loadAcquire(); }
    void setConnectionObject(CRegistrarDatabaseBase* rdb) { m_RDB.storeRelease(rdb); }
    int logLevel() const { return m_log_level; }

private:
    void ProcessAsyncReqQueue();

    QAtomicPointer<CRegistrarDatabaseBase> m_RDB;
    // 1 while a drain event is on its way: statements queued meanwhile are
    // taken by that drain and post no event of their own.
    QAtomicInt mDrainPosted;
    int m_log_level;
    QString m_tmp;
    CProtectedFifoQueue<CSQLTaskData> mAsyncReqQueue;
};

#endif // CREGISTRARDBPRODUCERBASE_H
