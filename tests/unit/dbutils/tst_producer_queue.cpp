// The asynchronous SQL queue of the database thread, without a database:
// statements run on the database thread (and fail there, without a
// connection object), their results come back on the producer's thread in
// queue order on event 1000, the capacity of the queue and of the results
// waiting for delivery, and the log filter. The statements themselves run
// against a real server in the integration tests.
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "Sbc/utils/db/registrar-database/cregistrardbproducerbase.h"

namespace {

// Waits for `done` without running this thread's event loop.
template <typename F>
bool spinUntil(F done, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// A started producer, stopped when the test ends.
struct RunningProducer
{
    CRegistrarDBProducerBase producer{5};
    RunningProducer() { producer.start(); }
    ~RunningProducer() { producer.Stop(30000); }
};

// A producer whose database thread the test can hold, as a statement that
// waits for the database holds it.
class HoldableProducer : public CRegistrarDBProducerBase
{
public:
    HoldableProducer() : CRegistrarDBProducerBase(5) {}
    ~HoldableProducer() override
    {
        release();
        Stop(30000);
    }

    // Returns once the database thread is held.
    void hold()
    {
        QSemaphore entered;
        QMetaObject::invokeMethod(
            mGate.loadAcquire(),
            [this, &entered] {
                entered.release();
                mHeld.acquire();
            },
            Qt::QueuedConnection);
        entered.acquire();
        mHolding = true;
    }
    void release()
    {
        if (mHolding)
            mHeld.release();
        mHolding = false;
    }
    void startServing()
    {
        start();
        spinUntil([this] { return mGate.loadAcquire() != nullptr; });
    }

protected:
    void run() override
    {
        QObject gate;
        mGate.storeRelease(&gate);
        execServingStatements();
        mGate.storeRelease(nullptr);
    }

private:
    QAtomicPointer<QObject> mGate;
    QSemaphore mHeld;
    bool mHolding = false;
};

} // namespace

class TestProducerQueue : public QObject
{
    Q_OBJECT

    struct Completion
    {
        QObject* owner;
        bool res;
        PSDBDataAnswer answer;
        QThread* thread;
    };

private slots:
    void resultsComeBackOnTheProducersThreadInQueueOrder()
    {
        RunningProducer running;
        CRegistrarDBProducerBase& producer = running.producer;
        QObject a, b, c;
        QList<Completion> seen;
        connect(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted, this,
                [&seen](QObject* owner, bool res, PSDBDataAnswer answer) {
                    seen.append({owner, res, answer, QThread::currentThread()});
                },
                Qt::DirectConnection);
        QVERIFY(producer.AddSqlQuery(&a, QStringLiteral("select 1 from rdb$database")));
        QVERIFY(producer.AddSqlQuery(&b, QStringLiteral("select ? from rdb$database"), {42}));
        QVERIFY(producer.AddSqlQuery(&c, QStringLiteral("select 3 from rdb$database")));
        // The database thread runs them while this thread does not take
        // the results: nothing is delivered before its loop runs.
        QVERIFY(spinUntil([&] { return producer.completedCount() == 3; }));
        QVERIFY(seen.isEmpty());
        QCOMPARE(producer.queuedCount(), 0);

        QTRY_COMPARE(seen.size(), 3);
        QCOMPARE(seen[0].owner, &a);
        QCOMPARE(seen[1].owner, &b);
        QCOMPARE(seen[2].owner, &c);
        for (const Completion& x : seen) {
            // No connection object: failed, no answer.
            QVERIFY(!x.res);
            QCOMPARE(x.answer, nullptr);
            QCOMPARE(x.thread, QThread::currentThread());
        }
        QCOMPARE(producer.completedCount(), 0);
    }

    void drainEventIsType1000()
    {
        RunningProducer running;
        CRegistrarDBProducerBase& producer = running.producer;
        QSignalSpy spy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
        QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 1 from rdb$database")));
        QVERIFY(spinUntil([&] { return producer.completedCount() == 1; }));
        QEvent e(QEvent::Type(1000));
        QVERIFY(producer.event(&e));
        QCOMPARE(spy.count(), 1);
        QCoreApplication::sendPostedEvents(&producer, 1000); // the posted event finds nothing
        QCOMPARE(spy.count(), 1);
    }

    void statementQueuedByACompletionRunsAfterThoseQueued()
    {
        RunningProducer running;
        CRegistrarDBProducerBase& producer = running.producer;
        QObject a, b, c, d;
        QList<QObject*> seen;
        connect(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted, this,
                [&](QObject* owner, bool, PSDBDataAnswer) {
                    seen.append(owner);
                    if (owner == &a)
                        QVERIFY(producer.AddSqlQuery(&d, QStringLiteral("select 4 from rdb$database")));
                },
                Qt::DirectConnection);
        QVERIFY(producer.AddSqlQuery(&a, QStringLiteral("select 1 from rdb$database")));
        QVERIFY(producer.AddSqlQuery(&b, QStringLiteral("select 2 from rdb$database")));
        QVERIFY(producer.AddSqlQuery(&c, QStringLiteral("select 3 from rdb$database")));
        QTRY_COMPARE(seen.size(), 4);
        QCOMPARE(seen, (QList<QObject*>{&a, &b, &c, &d}));
        QCOMPARE(producer.queuedCount(), 0);
        QCOMPARE(producer.completedCount(), 0);
    }

    void statementsFromAnotherThreadAreAllDelivered()
    {
        // Queued from a worker while this thread delivers: none may wait
        // for a run or a delivery that nobody posted.
        RunningProducer running;
        CRegistrarDBProducerBase& producer = running.producer;
        QList<int> order;
        connect(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted, this,
                [&order](QObject* owner, bool, PSDBDataAnswer) { order.append(int(reinterpret_cast<quintptr>(owner))); },
                Qt::DirectConnection);
        const int count = 3000;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            for (int i = 1; i <= count; ++i) {
                QObject* tag = reinterpret_cast<QObject*>(quintptr(i));
                while (!producer.AddSqlQuery(tag, QStringLiteral("select 1 from rdb$database")))
                    QThread::yieldCurrentThread();
                if (i % 64 == 0)
                    QThread::usleep(100);
            }
        }));
        worker->start();
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), count, 30000);
        QVERIFY(worker->wait(30000));
        QCoreApplication::processEvents();
        QCOMPARE(order.size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(order.at(i), i + 1);
        QCOMPARE(producer.queuedCount(), 0);
    }

    void the4097thRequestIsRefused()
    {
        // The thread is not started: nothing leaves the queue.
        CRegistrarDBProducerBase producer(5);
        QSignalSpy spy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
        for (int i = 0; i < 4096; ++i)
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select %1 from rdb$database").arg(i)));
        QVERIFY(!producer.AddSqlQuery(this, QStringLiteral("one too many")));
        QCOMPARE(producer.queuedCount(), 4096);
        // Statements queued before the thread serves them run once it does.
        producer.start();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 4096, 30000);
        QVERIFY(producer.AddSqlQuery(this, QStringLiteral("room again")));
        QTRY_COMPARE(spy.count(), 4097);
        producer.Stop(30000);
    }

    void resultsWaitingForDeliveryAreBounded()
    {
        // While this thread takes no results, the database thread stops
        // after as many as the queue holds; the rest wait in the queue.
        RunningProducer running;
        CRegistrarDBProducerBase& producer = running.producer;
        QSignalSpy spy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
        const int capacity = CRegistrarDBProducerBase::QueueCapacity;
        for (int i = 0; i < capacity; ++i)
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 1 from rdb$database")));
        QVERIFY(spinUntil([&] { return producer.completedCount() == capacity; }));
        for (int i = 0; i < 100; ++i)
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 2 from rdb$database")));
        QThread::msleep(200);
        QCOMPARE(producer.completedCount(), capacity);
        QCOMPARE(producer.queuedCount(), 100);
        // Taking the results lets the thread go on.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), capacity + 100, 30000);
        QCOMPARE(producer.queuedCount(), 0);
    }

    void statementsLeftQueuedAreDeletedWithTheProducer()
    {
        // Under the sanitizers a task or an answer left behind would show
        // as a leak.
        QSignalSpy* spy = nullptr;
        {
            CRegistrarDBProducerBase producer(5);
            spy = new QSignalSpy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 1 from rdb$database")));
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 2 from rdb$database")));
            // Run but not delivered.
            producer.start();
            QVERIFY(spinUntil([&] { return producer.completedCount() == 2; }));
            producer.Stop(30000);
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 3 from rdb$database")));
            QCoreApplication::removePostedEvents(&producer);
        }
        QCoreApplication::processEvents();
        QCOMPARE(spy->count(), 0); // no completion for what was never delivered
        delete spy;
    }

    void refusableStatementThatWaitedTooLongIsRefused_data()
    {
        QTest::addColumn<bool>("loopRuns");
        // The producer's thread finds it while the database thread is held...
        QTest::newRow("refused while the database is held") << true;
        // ...or the database thread finds it when it takes it.
        QTest::newRow("refused when the database takes it") << false;
    }

    void refusableStatementThatWaitedTooLongIsRefused()
    {
        QFETCH(bool, loopRuns);
        HoldableProducer producer;
        producer.startServing();
        QObject a, r, b, late;
        QList<QObject*> completed;
        QList<QObject*> refused;
        connect(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted, this,
                [&completed](QObject* owner, bool, PSDBDataAnswer) { completed.append(owner); },
                Qt::DirectConnection);
        connect(&producer, &CRegistrarDBProducerBase::sqlQueryRefused, this,
                [&](QObject* owner) { refused.append(owner); }, Qt::DirectConnection);

        // Run in time: completed like any other.
        QVERIFY(producer.AddRefusableSqlQuery(&a, QStringLiteral("select 1 from rdb$database"), {}));
        QTRY_COMPARE(completed, QList<QObject*>{&a});

        producer.hold();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(producer.AddSqlQuery(&b, QStringLiteral("select 2 from rdb$database")));
        QVERIFY(producer.AddRefusableSqlQuery(&r, QStringLiteral("select 3 from rdb$database"), {}));
        QCOMPARE(producer.refusableCount(), 1);
        const int bound = CRegistrarDBProducerBase::MaxRefusableWaitMs;
        if (loopRuns) {
            QTRY_COMPARE_WITH_TIMEOUT(refused, QList<QObject*>{&r}, 5000);
            QVERIFY2(clock.elapsed() >= bound, qPrintable(QString::number(clock.elapsed())));
            // Within the bound and one look later, give or take a busy machine.
            QVERIFY2(clock.elapsed() < bound + 1000, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(producer.refusableCount(), 0);
            QCOMPARE(producer.queuedCount(), 1); // b must run: it stays
        } else {
            QThread::msleep(bound + 50);
        }
        // While the oldest statement waits too long, no refusable one is
        // taken; the others are.
        QVERIFY(!producer.AddRefusableSqlQuery(&late, QStringLiteral("select 4 from rdb$database"), {}));
        QVERIFY(producer.AddSqlQuery(&late, QStringLiteral("select 5 from rdb$database")));

        producer.release();
        if (!loopRuns)
            QVERIFY(spinUntil([&] { return producer.completedCount() == 3; }));
        QTRY_COMPARE(completed.size(), 3);
        QCOMPARE(completed, (QList<QObject*>{&a, &b, &late}));
        QCOMPARE(refused, QList<QObject*>{&r});
        QCOMPARE(producer.queuedCount(), 0);
        QCOMPARE(producer.refusableCount(), 0);
        // Once the queue moves again, refusable statements are taken.
        QVERIFY(producer.AddRefusableSqlQuery(&late, QStringLiteral("select 6 from rdb$database"), {}));
        QTRY_COMPARE(completed.size(), 4);
    }

    void synchronousCall()
    {
        CRegistrarDBProducerBase producer(5);
        bool res = true;
        SDBDataAnswer dummy{QSqlRecord()};
        PSDBDataAnswer answer = &dummy;
        // No thread serves statements: refused at once.
        producer.ExecuteSqlQuery(QStringLiteral("select 1 from rdb$database"), res, answer);
        QVERIFY(!res);
        QCOMPARE(answer, nullptr);
        // Served by the thread (no connection object: failed), while it has
        // queued statements to run as well.
        producer.start();
        for (int i = 0; i < 100; ++i)
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 1 from rdb$database")));
        res = true;
        answer = &dummy;
        producer.ExecuteSqlQuery(QStringLiteral("select 1 from rdb$database"), res, answer);
        QVERIFY(!res);
        QCOMPARE(answer, nullptr);
        producer.Stop(30000);
        res = true;
        producer.ExecuteSqlQuery(QStringLiteral("select 1 from rdb$database"), res, answer);
        QVERIFY(!res);
        QCoreApplication::removePostedEvents(&producer);
    }

    void logFilter_data()
    {
        QTest::addColumn<int>("configured");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("passed");
        QTest::newRow("5 at 1 dropped") << 1 << 5 << false;
        QTest::newRow("1 at 1 passed") << 1 << 1 << true;
        QTest::newRow("0 at 1 passed") << 1 << 0 << true;
        QTest::newRow("9 at 9 passed (whole value)") << 9 << 9 << true;
        QTest::newRow("7 at 9 passed") << 9 << 7 << true;
    }

    void logFilter()
    {
        QFETCH(int, configured);
        QFETCH(int, level);
        QFETCH(bool, passed);
        CRegistrarDBProducerBase producer(configured);
        QSignalSpy spy(&producer, &CRegistrarDBProducerBase::logSignal);
        producer.doLogSignal(level, QStringLiteral("line"));
        QCOMPARE(spy.count(), passed ? 1 : 0);
        if (passed) {
            QCOMPARE(spy.at(0).at(0).toInt(), level);
            QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("line"));
        }
    }

    void statusTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "connected";
        QTest::newRow("1") << 1 << "disconnected";
        QTest::newRow("2") << 2 << "regenerating";
        QTest::newRow("3") << 3 << "unknown";
        QTest::newRow("-1") << -1 << "unknown";
    }

    void statusTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        CRegistrarDBProducerBase producer(5);
        QCOMPARE(producer.GetDBStatusStr(status), text);
    }

    void stopEndsTheThreadThroughItsEventLoop()
    {
        CRegistrarDBProducerBase producer(5);
        QSignalSpy finished(&producer, &QThread::finished);
        producer.start();
        QTRY_VERIFY(producer.isRunning());
        producer.Stop(30000);
        QVERIFY(producer.isFinished());
        QCOMPARE(finished.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestProducerQueue)
#include "tst_producer_queue.moc"
