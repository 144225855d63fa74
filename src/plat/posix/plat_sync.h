// Locks and condition variables for the parallel engine's threads: the
// host's own, held as the C++ library's would be, which would bring that
// library into the program.  Only the POSIX backend includes this header.
#pragma once
#include <new>

#include <pthread.h>
#include <time.h>

namespace plat {

// A mutex.
class host_lock {
public:
	void lock() { pthread_mutex_lock(&m_); }
	// False at once when another thread holds it.
	bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
	void unlock() { pthread_mutex_unlock(&m_); }
	pthread_mutex_t *native() { return &m_; }

private:
	pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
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
	void wait(held_lock &h) { pthread_cond_wait(&c_, h.mutex().native()); }
	void wait_ms(held_lock &h, long ms)
	{
		struct timespec t;
		clock_gettime(CLOCK_MONOTONIC, &t);
		t.tv_nsec += ms * 1000000;
		if (t.tv_nsec >= 1000000000) {
			t.tv_sec += t.tv_nsec / 1000000000;
			t.tv_nsec %= 1000000000;
		}
		pthread_cond_timedwait(&c_, h.mutex().native(), &t);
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
