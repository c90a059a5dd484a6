// The asynchronous SQL queue of the database thread, without a database:
// order, completion signal, capacity, the drain on event 1000 and the log
// filter. The statements themselves run against a real server in the
// integration tests.
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "Sbc/utils/db/registrar-database/cregistrardbproducerbase.h"

// Counts the drain events the producer gets.
class DrainCounter : public QObject
{
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Type(CRegistrarDBProducerBase::DrainEventType))
            ++count;
        return false;
    }
};

class TestProducerQueue : public QObject
{
    Q_OBJECT

    struct Completion
    {
        QObject* owner;
        bool res;
        PSDBDataAnswer answer;
    };

private slots:
    void queuedStatementsCompleteInOrderInOneDrain()
    {
        CRegistrarDBProducerBase producer(5);
        QObject a, b, c;
        QList<Completion> seen;
        connect(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted, this,
                [&seen](QObject* owner, bool res, PSDBDataAnswer answer) { seen.append({owner, res, answer}); },
                Qt::DirectConnection);
        QVERIFY(producer.AddSqlQuery(&a, QStringLiteral("select 1 from rdb$database")));
        QVERIFY(producer.AddSqlQuery(&b, QStringLiteral("select ? from rdb$database"), {42}));
        QVERIFY(producer.AddSqlQuery(&c, QStringLiteral("select 3 from rdb$database")));
        QCOMPARE(producer.queuedCount(), 3);
        QVERIFY(seen.isEmpty()); // nothing runs before the main loop drains

        QCoreApplication::sendPostedEvents(&producer, CRegistrarDBProducerBase::DrainEventType);
        QCOMPARE(seen.size(), 3);
        QCOMPARE(seen[0].owner, &a);
        QCOMPARE(seen[1].owner, &b);
        QCOMPARE(seen[2].owner, &c);
        for (const Completion& x : seen) {
            // No connection object: refused, no answer.
            QVERIFY(!x.res);
            QCOMPARE(x.answer, nullptr);
        }
        QCOMPARE(producer.queuedCount(), 0);
    }

    void drainEventIsType1000()
    {
        CRegistrarDBProducerBase producer(5);
        QSignalSpy spy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
        QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 1 from rdb$database")));
        QEvent e(QEvent::Type(1000));
        QVERIFY(producer.event(&e));
        QCOMPARE(spy.count(), 1);
        QCoreApplication::sendPostedEvents(&producer, 1000); // the posted event finds nothing
        QCOMPARE(spy.count(), 1);
    }

    void statementsQueuedMeanwhileShareOneDrain()
    {
        CRegistrarDBProducerBase producer(5);
        DrainCounter drains;
        producer.installEventFilter(&drains);
        QObject a, b, c, d;
        QList<QObject*> seen;
        connect(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted, this,
                [&](QObject* owner, bool, PSDBDataAnswer) {
                    seen.append(owner);
                    // Queued by a completion: runs in the same drain.
                    if (owner == &a)
                        QVERIFY(producer.AddSqlQuery(&d, QStringLiteral("select 4 from rdb$database")));
                },
                Qt::DirectConnection);
        QVERIFY(producer.AddSqlQuery(&a, QStringLiteral("select 1 from rdb$database")));
        QVERIFY(producer.AddSqlQuery(&b, QStringLiteral("select 2 from rdb$database")));
        QVERIFY(producer.AddSqlQuery(&c, QStringLiteral("select 3 from rdb$database")));
        QCoreApplication::sendPostedEvents(&producer, CRegistrarDBProducerBase::DrainEventType);
        QCOMPARE(drains.count, 1);
        QCOMPARE(seen, (QList<QObject*>{&a, &b, &c, &d}));
        // After a drain the next statement posts one again.
        QVERIFY(producer.AddSqlQuery(&b, QStringLiteral("select 5 from rdb$database")));
        QCoreApplication::sendPostedEvents(&producer, CRegistrarDBProducerBase::DrainEventType);
        QCOMPARE(drains.count, 2);
        QCOMPARE(seen.size(), 5);
        QCOMPARE(producer.queuedCount(), 0);
    }

    void statementsFromAnotherThreadAreAllDrained()
    {
        // Queued from a worker while the main loop drains: none may wait
        // for a drain that nobody posted.
        CRegistrarDBProducerBase producer(5);
        QSignalSpy spy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
        const int count = 3000;
        QObject owner;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            for (int i = 0; i < count; ++i) {
                while (!producer.AddSqlQuery(&owner, QStringLiteral("select 1 from rdb$database")))
                    QThread::yieldCurrentThread();
                if (i % 64 == 0)
                    QThread::usleep(100);
            }
        }));
        worker->start();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), count, 30000);
        QVERIFY(worker->wait(30000));
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), count);
        QCOMPARE(producer.queuedCount(), 0);
    }

    void the4097thRequestIsRefused()
    {
        CRegistrarDBProducerBase producer(5);
        QSignalSpy spy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
        for (int i = 0; i < 4096; ++i)
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select %1 from rdb$database").arg(i)));
        QVERIFY(!producer.AddSqlQuery(this, QStringLiteral("one too many")));
        QCOMPARE(producer.queuedCount(), 4096);
        QCoreApplication::sendPostedEvents(&producer, CRegistrarDBProducerBase::DrainEventType);
        QCOMPARE(spy.count(), 4096);
        QVERIFY(producer.AddSqlQuery(this, QStringLiteral("room again")));
        QCoreApplication::sendPostedEvents(&producer, CRegistrarDBProducerBase::DrainEventType);
        QCOMPARE(spy.count(), 4097);
    }

    void statementsLeftQueuedAreDeletedWithTheProducer()
    {
        // Under the sanitizers a task left behind would show as a leak.
        QSignalSpy* spy = nullptr;
        {
            CRegistrarDBProducerBase producer(5);
            spy = new QSignalSpy(&producer, &CRegistrarDBProducerBase::sqlQueryCompleted);
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 1 from rdb$database")));
            QVERIFY(producer.AddSqlQuery(this, QStringLiteral("select 2 from rdb$database")));
        }
        QCoreApplication::processEvents();
        QCOMPARE(spy->count(), 0); // no completion for what was never run
        delete spy;
    }

    void synchronousCallWithoutConnection()
    {
        CRegistrarDBProducerBase producer(5);
        bool res = true;
        SDBDataAnswer dummy{QSqlRecord()};
        PSDBDataAnswer answer = &dummy;
        producer.ExecuteSqlQuery(QStringLiteral("select 1 from rdb$database"), res, answer);
        QVERIFY(!res);
        QCOMPARE(answer, nullptr);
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
