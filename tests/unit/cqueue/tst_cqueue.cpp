/*
 * Unit tests for CProtectedFifoQueue holding heap-allocated Item pointers, covering order,
 * capacity, waiting takes, clearing, conditional takes from the head, the destructor and
 * concurrent writers. Every test runs between init and cleanup, which require the live Item count
 * to be zero, so any entry the queue leaks or deletes twice fails the test. The tests show that
 * PutData keeps an entry only when it returns true and reports the queue size through its int
 * reference. TryGetData hands the entry back to the caller and returns null when nothing arrives
 * within the given wait.
 */
#include <QAtomicInt>
#include <QSet>
#include <QThread>
#include <QtTest>

#include "Terminal/Server/utils/cqueue/cprotectedfifoqueue.h"

namespace {
// An entry that counts the live instances, so that a leak or a double
// delete shows up in the count (and under the sanitizers).
struct Item
{
    explicit Item(int v, int src = 0) : value(v), source(src) { live.ref(); }
    ~Item() { live.deref(); }
    int value;
    int source;
    // Atomic because Putter threads and the reader create and delete entries at once.
    static QAtomicInt live;
};
QAtomicInt Item::live;

class Putter : public QThread
{
public:
    Putter(CProtectedFifoQueue<Item>* q, int source, int count) : mQ(q), mSource(source), mCount(count) {}
    void run() override
    {
        for (int i = 0; i < mCount; ++i) {
            int n = 0;
            Item* it = new Item(i, mSource);
            // A refusal means the queue is full and the entry is still owned here, so the same
            // pointer is retried rather than deleted or rebuilt; this keeps each writer's values
            // in order.
            while (!mQ->PutData(it, n, false))
                QThread::yieldCurrentThread();
        }
    }

private:
    CProtectedFifoQueue<Item>* mQ;
    int mSource;
    int mCount;
};
} // namespace

class TestCQueue : public QObject
{
    Q_OBJECT
private slots:
    // Both checks run around every test, so a test must delete everything it takes out.
    void init() { QCOMPARE(Item::live.loadRelaxed(), 0); }
    void cleanup() { QCOMPARE(Item::live.loadRelaxed(), 0); }

    void fifoOrderAndHeadInsert()
    {
        CProtectedFifoQueue<Item> q(10);
        int n = -1;
        QVERIFY(q.PutData(new Item(1), n, false));
        QCOMPARE(n, 1);
        QVERIFY(q.PutData(new Item(2), n, false));
        // Passing true inserts at the head; n becomes 3, the size after the insert.
        QVERIFY(q.PutData(new Item(0), n, true)); // ahead of all others
        QCOMPARE(n, 3);
        for (int expected : {0, 1, 2}) {
            Item* it = q.TryGetData(0);
            QVERIFY(it);
            QCOMPARE(it->value, expected);
            delete it;
        }
        QCOMPARE(q.TryGetData(0), nullptr);
    }

    void refusesBeyondCapacity()
    {
        CProtectedFifoQueue<Item> q(3);
        int n = 0;
        for (int i = 0; i < 3; ++i)
            QVERIFY(q.PutData(new Item(i), n, false));
        Item* extra = new Item(99);
        n = -1;
        QVERIFY(!q.PutData(extra, n, false));
        QCOMPARE(n, 3); // reported also when refused
        QVERIFY(!q.PutData(extra, n, true));
        delete extra; // a refused entry stays with the caller
        // Taking and deleting one entry frees a slot, so the next put must succeed and report 3
        // again.
        delete q.TryGetData(0);
        QVERIFY(q.PutData(new Item(3), n, false)); // room again after a take
        QCOMPARE(n, 3);
    }

    void waitsForAnEntryFromAnotherThread()
    {
        CProtectedFifoQueue<Item> q(4);
        // The writer sleeps first so the reader is most likely already waiting in TryGetData;
        // t->wait() runs before q goes out of scope, since the lambda holds q by reference.
        QScopedPointer<QThread> t(QThread::create([&q] {
            QThread::msleep(50);
            int n = 0;
            q.PutData(new Item(7), n, false);
        }));
        t->start();
        Item* it = q.TryGetData(30000);
        t->wait();
        QVERIFY(it);
        QCOMPARE(it->value, 7);
        delete it;
    }

    void clearDeletesEntriesAndKeepsCountsRight()
    {
        CProtectedFifoQueue<Item> q(8);
        int n = 0;
        for (int i = 0; i < 5; ++i)
            q.PutData(new Item(i), n, false);
        QCOMPARE(Item::live.loadRelaxed(), 5);
        q.Clear();
        QCOMPARE(Item::live.loadRelaxed(), 0);
        QCOMPARE(q.TryGetData(0), nullptr);
        QVERIFY(q.PutData(new Item(42), n, false));
        QCOMPARE(n, 1);
        Item* it = q.TryGetData(0);
        QVERIFY(it);
        QCOMPARE(it->value, 42);
        delete it;
        // If Clear left the wait count behind, this take could succeed or return garbage instead
        // of null.
        QCOMPARE(q.TryGetData(0), nullptr); // the semaphore holds no stale count
    }

    void takeFromHead_data()
    {
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<int>("stopAt"); // the first value >= stopAt stops the walk
        QTest::addColumn<QList<int>>("taken");
        QTest::addColumn<QList<int>>("left");
        // Odd values are taken.
        QTest::newRow("stops at the first young one") << QList<int>{1, 2, 3, 10, 11} << 10 << QList<int>{1, 3}
                                                      << QList<int>{2, 10, 11};
        QTest::newRow("walks the whole queue") << QList<int>{1, 2, 3, 5} << 100 << QList<int>{1, 3, 5}
                                               << QList<int>{2};
        QTest::newRow("stops at the head") << QList<int>{7, 1} << 0 << QList<int>{} << QList<int>{7, 1};
        QTest::newRow("empty queue") << QList<int>{} << 100 << QList<int>{} << QList<int>{};
    }

    void takeFromHead()
    {
        QFETCH(QList<int>, values);
        QFETCH(int, stopAt);
        QFETCH(QList<int>, taken);
        QFETCH(QList<int>, left);
        CProtectedFifoQueue<Item> q(8);
        int n = 0;
        for (int v : values)
            q.PutData(new Item(v), n, false);
        QList<Item*> out;
        // The stop check wins over the take check. In the "stops at the head" row, 7 is odd but 7
        // >= 0 stops the walk first, so nothing is taken. In the first row, 1 and 3 are taken, 2
        // is skipped and 10 stops the walk, leaving {2, 10, 11}.
        const int count = q.TakeFromHead([](const Item* e) { return e->value % 2 == 1; },
                                         [stopAt](const Item* e) { return e->value >= stopAt; }, out);
        QCOMPARE(count, taken.size());
        QList<int> got;
        for (Item* e : qAsConst(out)) {
            got << e->value;
            delete e;
        }
        QCOMPARE(got, taken);
        QCOMPARE(q.size(), left.size());
        // An always-true predicate makes HeadIs a check that the queue is not empty.
        QCOMPARE(q.HeadIs([](const Item*) { return true; }), !left.isEmpty());
        // The rest comes out in order, and the count of entries to take is
        // right: no stale count yields an empty take.
        QList<int> rest;
        while (Item* e = q.TryGetData(0)) {
            rest << e->value;
            delete e;
        }
        QCOMPARE(rest, left);
        QCOMPARE(q.TryGetData(0), nullptr);
        // A size of 1 shows the count dropped back to zero after the drain.
        QVERIFY(q.PutData(new Item(9), n, false));
        QCOMPARE(n, 1);
        delete q.TryGetData(0);
    }

    void destructorDeletesWhatIsLeft()
    {
        {
            CProtectedFifoQueue<Item> q(8);
            int n = 0;
            q.PutData(new Item(1), n, false);
            q.PutData(new Item(2), n, false);
        }
        QCOMPARE(Item::live.loadRelaxed(), 0);
    }

    void manyWritersOneReader()
    {
        const int writers = 4, each = 2000;
        // 8000 entries through 64 slots makes the retry loop in Putter run.
        CProtectedFifoQueue<Item> q(64); // small: writers meet a full queue
        QList<Putter*> threads;
        for (int w = 0; w < writers; ++w) {
            threads.append(new Putter(&q, w, each));
            threads.last()->start();
        }
        QVector<int> next(writers, 0);
        int taken = 0;
        bool inOrder = true;
        // The long wait ends the loop on a stall, so the test fails on the count instead of
        // hanging.
        while (taken < writers * each) {
            Item* it = q.TryGetData(30000);
            if (!it)
                break;
            // Writers may interleave freely, but within one source each value must be one more
            // than the last. For example, after 0 and 1 from source 2, next[2] is 2.
            inOrder = inOrder && it->value == next[it->source];
            next[it->source] = it->value + 1;
            ++taken;
            delete it;
        }
        // Each thread is joined before it is deleted, since deleting a running QThread is not
        // allowed.
        for (Putter* t : threads) {
            t->wait();
            delete t;
        }
        QCOMPARE(taken, writers * each);
        QVERIFY(inOrder); // each writer's entries come out in its own order
        QCOMPARE(q.TryGetData(0), nullptr);
    }
};

QTEST_GUILESS_MAIN(TestCQueue)
#include "tst_cqueue.moc"
