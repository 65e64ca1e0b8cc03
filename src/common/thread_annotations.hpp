#pragma once
// Locks that clang's -Wthread-safety can check: a value marked TB_GUARDED_BY(mu_) may only be
// touched while mu_ is held, and the compiler says so where it is not. Other compilers see plain
// std::mutex and std::lock_guard.

#include <mutex>

#if defined(__clang__)
#define TB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TB_THREAD_ANNOTATION(x)
#endif

#define TB_CAPABILITY(x) TB_THREAD_ANNOTATION(capability(x))
#define TB_SCOPED_CAPABILITY TB_THREAD_ANNOTATION(scoped_lockable)
#define TB_GUARDED_BY(x) TB_THREAD_ANNOTATION(guarded_by(x))
#define TB_PT_GUARDED_BY(x) TB_THREAD_ANNOTATION(pt_guarded_by(x))
#define TB_REQUIRES(...) TB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TB_ACQUIRE(...) TB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TB_RELEASE(...) TB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TB_EXCLUDES(...) TB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace tb {

class TB_CAPABILITY("mutex") Mutex {
public:
    void lock() TB_ACQUIRE() { mu_.lock(); }
    void unlock() TB_RELEASE() { mu_.unlock(); }

private:
    std::mutex mu_;
};

// std::lock_guard for a Mutex, visible to the analysis.
class TB_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) TB_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() TB_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

}  // namespace tb
