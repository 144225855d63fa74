// Locks and condition variables for the parallel engine's threads: the
// host's own, held as the C++ library's would be, which would bring that
// library into the program.  Only the POSIX backend includes this header.
#pragma once
#include <atomic>
#include <new>

#include <pthread.h>
#include <time.h>

namespace plat {

#ifndef NDEBUG
// What tells the threads apart for held(): the address of each one's own.
inline thread_local char this_thread;
#endif

// A mutex.  A debug build records which thread holds it, for assertions
// that a field guarded by it is touched only with it held.
class host_lock {
public:
	void lock()
	{
		pthread_mutex_lock(&m_);
		took();
	}
	// False at once when another thread holds it.
	bool try_lock()
	{
		if (pthread_mutex_trylock(&m_) != 0)
			return false;
		took();
		return true;
	}
	void unlock()
	{
		let_go();
		pthread_mutex_unlock(&m_);
	}
	pthread_mutex_t *native() { return &m_; }
	// Whether this thread holds the lock; true always in a release
	// build, which records nothing.  The holder is set and cleared only
	// by the thread that holds the lock, so a thread that does not hold
	// it never reads itself there; relaxed order is enough for that.
	bool held() const
	{
#ifndef NDEBUG
		return holder_.load(std::memory_order_relaxed) == &this_thread;
#else
		return true;
#endif
	}

private:
	friend class host_cond;	// a wait lets the lock go and takes it again
	void took()
	{
#ifndef NDEBUG
		holder_.store(&this_thread, std::memory_order_relaxed);
#endif
	}
	void let_go()
	{
#ifndef NDEBUG
		holder_.store(nullptr, std::memory_order_relaxed);
#endif
	}

	pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
#ifndef NDEBUG
	std::atomic<const char *> holder_{nullptr};
#endif
};

// The lock held for a scope, let go and taken again inside it.
class held_lock {
public:
	explicit held_lock(host_lock &l) : l_(l) { l_.lock(); }
	~held_lock()
	{
		if (owns_)
			l_.unlock();
	}
	held_lock(const held_lock &) = delete;
	held_lock &operator=(const held_lock &) = delete;
	void lock()
	{
		l_.lock();
		owns_ = true;
	}
	void unlock()
	{
		l_.unlock();
		owns_ = false;
	}
	host_lock &mutex() { return l_; }

private:
	host_lock &l_;
	bool owns_ = true;
};

class host_cond {
public:
	host_cond()
	{
		pthread_condattr_t a;
		pthread_condattr_init(&a);
		pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
		pthread_cond_init(&c_, &a);
		pthread_condattr_destroy(&a);
	}
	void wait(held_lock &h)
	{
		h.mutex().let_go();
		pthread_cond_wait(&c_, h.mutex().native());
		h.mutex().took();
	}
	void wait_ms(held_lock &h, long ms)
	{
		struct timespec t;
		clock_gettime(CLOCK_MONOTONIC, &t);
		t.tv_nsec += ms * 1000000;
		if (t.tv_nsec >= 1000000000) {
			t.tv_sec += t.tv_nsec / 1000000000;
			t.tv_nsec %= 1000000000;
		}
		h.mutex().let_go();
		pthread_cond_timedwait(&c_, h.mutex().native(), &t);
		h.mutex().took();
	}
	void notify_one() { pthread_cond_signal(&c_); }
	void notify_all() { pthread_cond_broadcast(&c_); }

private:
	pthread_cond_t c_;
};

// Never destroyed: helpers may still wait on them when the process ends.
template <class T>
class forever {
public:
	forever() { new (store) T; }
	T &operator*() { return *std::launder(reinterpret_cast<T *>(store)); }
	T *operator->() { return &**this; }

private:
	alignas(T) unsigned char store[sizeof(T)];
};

}
