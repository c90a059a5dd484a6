#ifndef THREADSANITIZERLOCK_H
#define THREADSANITIZERLOCK_H

#include <QMutex>

// ThreadSanitizer sees the ordering that a lock gives only where the locking
// code is instrumented; the Qt library is not, so a QMutex taken under
// contention (or a QSemaphore) orders nothing in its eyes and every access it
// guards looks like a race. These calls tell it of that ordering; without
// -fsanitize=thread they are empty.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void tsanAcquire(const void* p)
{
    __tsan_acquire(const_cast<void*>(p));
}
inline void tsanRelease(const void* p)
{
    __tsan_release(const_cast<void*>(p));
}
#else
inline void tsanAcquire(const void*) {}
inline void tsanRelease(const void*) {}
#endif

// QMutexLocker that also tells ThreadSanitizer of the lock.
class CTsanMutexLocker
{
public:
    explicit CTsanMutexLocker(QMutex* mutex) : mLocker(mutex), mMutex(mutex) { tsanAcquire(mMutex); }
    ~CTsanMutexLocker() { tsanRelease(mMutex); }

    CTsanMutexLocker(const CTsanMutexLocker&) = delete;
    CTsanMutexLocker& operator=(const CTsanMutexLocker&) = delete;

private:
    QMutexLocker mLocker;
    QMutex* mMutex;
};

#endif // THREADSANITIZERLOCK_H
