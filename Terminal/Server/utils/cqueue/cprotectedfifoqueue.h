#ifndef CPROTECTEDFIFOQUEUE_H
#define CPROTECTEDFIFOQUEUE_H

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>

#include "threadsanitizerlock.h"

// A bounded FIFO of heap entries shared between threads.
// The queue owns the entries it holds; an entry taken out belongs to the
// taker. The semaphore counts the entries that can be taken, so a taker can
// wait for data without holding the mutex.
template <typename ElType>
class CProtectedFifoQueue
{
public:
    explicit CProtectedFifoQueue(unsigned MaxSize) : mMaxSize(MaxSize) {}
    ~CProtectedFifoQueue() { Clear(); }

    CProtectedFifoQueue(const CProtectedFifoQueue&) = delete;
    CProtectedFifoQueue& operator=(const CProtectedFifoQueue&) = delete;

    // Accepts the entry when fewer than MaxSize are held; at the head when
    // `first`, else at the tail. `dataInQueue` receives the number held
    // afterwards (also when refused). A refused entry stays with the caller.
    bool PutData(ElType* data, int& dataInQueue, bool first)
    {
        bool accepted = false;
        {
            CTsanMutexLocker lock(&mLocker);
            if (data && unsigned(mHolder.size()) < mMaxSize) {
                if (first)
                    mHolder.prepend(data);
                else
                    mHolder.append(data);
                accepted = true;
            }
            dataInQueue = mHolder.size();
        }
        if (accepted)
            mQueueCounter.release();
        return accepted;
    }

    // Waits up to `timeout` ms (0: no wait) for an entry and takes the head.
    ElType* TryGetData(int timeout)
    {
        if (!mQueueCounter.tryAcquire(1, timeout < 0 ? 0 : timeout))
            return nullptr;
        CTsanMutexLocker lock(&mLocker);
        if (mHolder.isEmpty())
            return nullptr;
        return mHolder.takeFirst();
    }

    // Whether the head entry (the one waiting longest) exists and `pred`
    // holds for it.
    template <typename Pred>
    bool HeadIs(Pred pred) const
    {
        CTsanMutexLocker lock(&mLocker);
        return !mHolder.isEmpty() && pred(static_cast<const ElType*>(mHolder.first()));
    }

    // Walks from the head and takes every entry `take` selects, until
    // `stop` holds for one: that entry and all behind it stay. The entries
    // taken are appended to `taken` in queue order; the others keep their
    // order. Returns how many were taken.
    template <typename Take, typename Stop>
    int TakeFromHead(Take take, Stop stop, QList<ElType*>& taken)
    {
        int count = 0;
        CTsanMutexLocker lock(&mLocker);
        for (auto it = mHolder.begin(); it != mHolder.end();) {
            const ElType* e = *it;
            if (stop(e))
                break;
            if (!take(e)) {
                ++it;
                continue;
            }
            // Counted when it was put: one count less to take.
            mQueueCounter.tryAcquire(1, 0);
            taken.append(*it);
            it = mHolder.erase(it);
            ++count;
        }
        return count;
    }

    // Deletes every entry held.
    void Clear()
    {
        CTsanMutexLocker lock(&mLocker);
        for (ElType* e : qAsConst(mHolder)) {
            mQueueCounter.tryAcquire(1, 0);
            delete e;
        }
        mHolder.clear();
    }

    int size() const
    {
        CTsanMutexLocker lock(&mLocker);
        return mHolder.size();
    }

    unsigned maxSize() const { return mMaxSize; }

private:
    mutable QMutex mLocker;
    QSemaphore mQueueCounter;
    unsigned mMaxSize;
    QList<ElType*> mHolder;
};

#endif // CPROTECTEDFIFOQUEUE_H
