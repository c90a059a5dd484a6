#ifndef CREGISTRARDBPRODUCERBASE_H
#define CREGISTRARDBPRODUCERBASE_H

#include <atomic>

#include <QAtomicPointer>
#include <QMutex>
#include <QEvent>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QVector>

#include "Sbc/utils/db/registrar-database/cregistrardatabasebase.h"
#include "Sbc/utils/db/registrar-database/csqltaskdata.h"
#include "Sbc/utils/db/registrar-database/edatabasestatus.h"
#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"
#include "Terminal/Server/utils/cqueue/cprotectedfifoqueue.h"

// The database thread shared by the programs that open the registrar
// database. The thread body (in a derived class) creates the connection
// object on the database thread and runs an event loop for it
// (execServingStatements); every statement runs there, on the connection
// that thread opened, one at a time:
// - queued through AddSqlQuery (any thread, usually the main one) into a
//   bounded FIFO, run in queue order, and each result announced with
//   sqlQueryCompleted on the thread the producer object belongs to (the
//   main thread), in queue order, when that thread's loop gets user event
//   1000;
// - synchronously through ExecuteSqlQuery: the caller waits until the
//   database thread has run it.
// So the main thread never waits for the database while it handles queued
// work, and the connection is used only by the thread that opened it.
// A statement queued as refusable (one whose request can still be refused,
// such as the admission of a new session) is not queued while the oldest
// statement waiting has waited longer than MaxRefusableWaitMs, and is not run
// once it has waited that long itself: it is answered with sqlQueryRefused
// instead, so that an overloaded database serves the requests it can in
// time rather than all of them too late.
class CRegistrarDBProducerBase : public QThread
{
    Q_OBJECT
public:
    static const int QueueCapacity = 4096;
    static const int DrainEventType = QEvent::User + 0; // 1000
    // Queued statements the database thread runs in one turn of its event
    // loop before its timers, its link and synchronous calls get theirs.
    static const int StatementsPerTurn = 32;
    // How long a refusable statement may wait in the queue: the first
    // retransmission interval of a SIP request (T1, 500 ms), far below what
    // a caller waits for an answer (64 T1), and long enough that a short
    // stall of the database is ridden out rather than answered with
    // refusals.
    static const int MaxRefusableWaitMs = 500;
    // Once the stop has begun, a synchronous statement is waited for at most
    // this long from that moment; a waiting caller looks at the stop signal
    // this often.
    static const int StopSyncWaitMs = 2000;
    static const int SyncWaitSliceMs = 100;

    explicit CRegistrarDBProducerBase(int logLevel, QObject* parent = nullptr);
    // Deletes the statements still queued and the results not delivered.
    // The thread must have ended.
    ~CRegistrarDBProducerBase() override;

    bool event(QEvent* e) override;

    // "connected", "disconnected", "regenerating" or "unknown".
    const QString& GetDBStatusStr(int status);

    // Ends the thread: quits its event loop and waits up to `waitMs`. True
    // when the thread has ended (or was not running); false when it is held
    // longer, inside a statement, an attach or the closing of the
    // connection: it is then left running, to end by itself once the client
    // library returns, and the producer must not be deleted while it runs.
    bool Stop(unsigned long waitMs = 5000);

    // The stop has begun (also begun by a stop signal that a synchronous
    // wait sees): from now on a synchronous statement is waited for at most
    // StopSyncWaitMs more, so that a stop does not hang on a database thread
    // held inside the client library.
    void beginStop();
    // The owner's end of a producer: Stop(), then `logReceiver` is
    // disconnected from logSignal and the producer deleted; one whose thread
    // is still held is left undeleted, out of its parent, and the process is
    // told to end without waiting for it (CProcessExit).
    static void stopAndDelete(CRegistrarDBProducerBase* producer, QObject* logReceiver);

    // Statements waiting to run.
    int queuedCount() const { return mAsyncReqQueue.size(); }
    // Results waiting for delivery.
    int completedCount() const { return mDoneQueue.size(); }
    // Refusable statements waiting to run.
    int refusableCount() const { return mRefusableWaiting.loadAcquire(); }

signals:
    void logSignal(int level, const QString& msg);
    // Once per queued statement, on the producer's thread, in queue order.
    // `answer` is deleted right after the emission: receivers connect
    // directly and copy what they need.
    void sqlQueryCompleted(QObject* owner, bool res, PSDBDataAnswer answer);
    // In place of sqlQueryCompleted for a refusable statement that waited
    // too long and was not run; on the producer's thread.
    void sqlQueryRefused(QObject* owner);

public slots:
    // Passes a line on when `level` is at most the program's log level.
    void doLogSignal(int level, const QString& msg);
    // Runs a statement on the database thread while the caller waits;
    // `answer` belongs to the caller. Fails (false, no answer) while the
    // thread does not serve statements, and when the stop has begun and the
    // caller has waited StopSyncWaitMs past its beginning (see beginStop).
    void ExecuteSqlQuery(const QString& query, bool& res, PSDBDataAnswer& answer);
    void ExecuteSqlQuery(const QString& query, const QVector<QVariant>& params, bool& res,
                         PSDBDataAnswer& answer);
    // Queues a statement; false when the queue is full. Called directly on
    // the caller's thread.
    bool AddSqlQuery(QObject* owner, const QString& query);
    bool AddSqlQuery(QObject* owner, const QString& query, const QVector<QVariant>& params);
    // Queues a refusable statement; false when the queue is full or its
    // oldest statement has waited longer than MaxRefusableWaitMs. Called
    // directly on the producer's thread.
    bool AddRefusableSqlQuery(QObject* owner, const QString& query, const QVector<QVariant>& params);

protected:
    // The base body: an event loop serving statements, without a connection
    // object (every statement fails).
    void run() override;
    // The thread's event loop, serving the statements meanwhile. Thread
    // bodies call it in place of exec().
    int execServingStatements();

    CRegistrarDatabaseBase* connectionObject() const { return m_RDB.loadAcquire(); }
    void setConnectionObject(CRegistrarDatabaseBase* rdb) { m_RDB.storeRelease(rdb); }
    int logLevel() const { return m_log_level; }

private:
    class Runner;
    friend class Runner;

    // The first call marks the stop's beginning at `nowMs`.
    void markStopBegun(qint64 nowMs);
    // Database thread: one statement on the connection object.
    void runStatement(const QString& query, const QVector<QVariant>& params, bool& res, PSDBDataAnswer& answer);
    // Database thread: the statements at the head of the queue, their
    // results handed over for delivery.
    void runQueued();
    bool queueTask(CSQLTaskData* task);
    // Producer's thread: the refusable statements that waited too long are
    // taken out and refused.
    void refuseExpired();
    void armRefusalTimer();
    // Posts a run event to the database thread unless one is on its way.
    void wakeRunner();
    // Main thread: the results run so far, in order.
    void deliverCompleted();

    QAtomicPointer<CRegistrarDatabaseBase> m_RDB;
    // The database thread's receiver of run events and synchronous calls;
    // null while the thread does not serve statements.
    QMutex mRunnerLock;
    Runner* mRunner = nullptr;
    // When the stop began (monotonic ms); -1: not yet.
    std::atomic<qint64> mStopBegunMs{-1};
    // 1 while a run event is on its way to the database thread.
    QAtomicInt mRunPosted;
    // 1 while a delivery event is on its way: results handed over meanwhile
    // are taken by that delivery and post no event of their own.
    QAtomicInt mDrainPosted;
    int m_log_level;
    QString m_tmp;
    CProtectedFifoQueue<CSQLTaskData> mAsyncReqQueue;
    // Statements run, waiting for delivery. The database thread stops taking
    // statements while QueueCapacity results wait, so this holds at most
    // that many.
    CProtectedFifoQueue<CSQLTaskData> mDoneQueue;
    QAtomicInt mRefusableWaiting;
    // Looks for refusable statements that waited too long while some wait,
    // also while the database thread is held inside a statement.
    QTimer mRefusalTimer;
};

#endif // CREGISTRARDBPRODUCERBASE_H
