// The break handler and the platform's break hook: when a recorded SIGINT
// runs the hook, and that a request about to wait cannot miss one.
#include "c_break.h"
#include "dos_sys.h"
#include "plat_hostcall.h"
#include "plat_request.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

int calls;		// how many times the hook ran
int depth, deepest;	// how deep its runs nested
int wake_fd = -1;	// the hook writes a byte here, when set

int counting_hook()
{
	calls++;
	if (++depth > deepest)
		deepest = depth;
	if (wake_fd >= 0) {
		EXPECT_EQ(::write(wake_fd, "x", 1), 1);
	}
	depth--;
	return 1;
}

// A second break while the hook runs, and a request inside it.
int nesting_hook()
{
	counting_hook();
	depth++;
	std::raise(SIGINT);
	plat::break_point();
	depth--;
	return 1;
}

// Where a test puts a SIGINT: just after break_wait's check, or after
// SIGINT is blocked and before the wait.
enum { nowhere, after_check, before_wait } inject;
bool timed_out;

int injecting_sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	if (inject == after_check && how == SIG_BLOCK) {
		inject = nowhere;
		std::raise(SIGINT);
	}
	return ::sigprocmask(how, set, old);
}

// A wait that gives up after two seconds, so that a missed break fails
// the test rather than hanging it.
int injecting_ppoll(struct pollfd *fds, nfds_t n, const struct timespec *,
    const sigset_t *mask)
{
	if (inject == before_wait) {
		inject = nowhere;
		std::raise(SIGINT);
	}
	struct timespec limit = {2, 0};
	int r = ::ppoll(fds, n, &limit, mask);
	if (r == 0)
		timed_out = true;
	return r;
}

class Break : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Whatever the test runner left for SIGINT, the hook takes it.
		saved_ = std::signal(SIGINT, SIG_DFL);
		calls = depth = deepest = 0;
		wake_fd = -1;
		inject = nowhere;
		timed_out = false;
		ASSERT_EQ(::pipe(pipe_), 0);
	}
	void TearDown() override
	{
		plat::reset_host_calls();
		dos::set_crit_hook(nullptr);
		dos::set_break_hook(nullptr);
		plat::break_point();	// drops a break a test left behind
		std::signal(SIGINT, saved_);
		::close(pipe_[0]);
		::close(pipe_[1]);
	}
	void (*saved_)(int);
	int pipe_[2];
};

TEST_F(Break, TheHandlerOnlyRecordsAndTheNextRequestRunsTheHook)
{
	dos::set_break_hook(counting_hook);
	std::raise(SIGINT);
	EXPECT_EQ(calls, 0);
	plat::break_point();
	EXPECT_EQ(calls, 1);
	plat::break_point();
	EXPECT_EQ(calls, 1) << "one break, one call";
}

TEST_F(Break, RemovingTheHookPutsBackTheDefaultAction)
{
	dos::set_break_hook(counting_hook);
	dos::set_break_hook(nullptr);
	struct sigaction sa;
	ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
	EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST_F(Break, AnIgnoredSigintStaysIgnored)
{
	std::signal(SIGINT, SIG_IGN);
	dos::set_break_hook(counting_hook);
	std::raise(SIGINT);
	plat::break_point();
	EXPECT_EQ(calls, 0);
}

// A hook result of 0 ends the process by SIGINT with its default action,
// whatever stood in the way; if the signal is kept from it all the same,
// by the status a shell shows for one.
int failing_sigaction(int, const struct sigaction *, struct sigaction *)
{
	errno = EINVAL;
	return -1;
}

int failing_sigprocmask(int, const sigset_t *, sigset_t *)
{
	errno = EINVAL;
	return -1;
}

TEST_F(Break, HookResultZeroEndsTheProcessBySigint)
{
	enum { plain, sigint_blocked, no_sigaction, nothing_works };
	const struct {
		int how;
		const char *what;
	} cases[] = {
		{plain, "the handler in place"},
		{sigint_blocked, "SIGINT blocked when the hook returns"},
		{no_sigaction, "the default action cannot be put back"},
		{nothing_works, "blocked, and nothing can change that"},
	};
	for (const auto &c : cases) {
		auto ends = [&] {
			dos::set_break_hook([] { return 0; });
			std::raise(SIGINT);
			if (c.how == no_sigaction || c.how == nothing_works)
				plat::sys.sigaction = failing_sigaction;
			if (c.how == sigint_blocked || c.how == nothing_works) {
				sigset_t intr;
				sigemptyset(&intr);
				sigaddset(&intr, SIGINT);
				::sigprocmask(SIG_BLOCK, &intr, nullptr);
			}
			if (c.how == nothing_works)
				plat::sys.sigprocmask = failing_sigprocmask;
			plat::break_point();
			::_exit(3);
		};
		if (c.how == plain || c.how == sigint_blocked)
			EXPECT_EXIT(ends(), ::testing::KilledBySignal(SIGINT), "") << c.what;
		else
			EXPECT_EXIT(ends(), ::testing::ExitedWithCode(130), "") << c.what;
	}
}

TEST_F(Break, ABreakDuringTheHookWaitsForTheNextRequest)
{
	dos::set_break_hook(nesting_hook);
	std::raise(SIGINT);
	plat::break_point();
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(deepest, 1) << "the hook ran inside itself";
	plat::break_point();
	EXPECT_EQ(calls, 2);
}

// The critical-error hook writes its line through requests that notice no
// break; the break is noticed by the next request after the hook.
int crit_calls_seen = -1;

int breaking_crit_hook(int, std::uint16_t, std::uint16_t, std::uint16_t)
{
	std::raise(SIGINT);
	plat::break_point();
	crit_calls_seen = calls;
	dos::crit_fail(0);
}

TEST_F(Break, ABreakDuringTheCriticalErrorHookWaitsForTheNextRequest)
{
	dos::set_break_hook(counting_hook);
	dos::set_crit_hook(breaking_crit_hook);
	crit_calls_seen = -1;
	EXPECT_EQ(plat::request_failed(EIO, plat::req_read, nullptr), -1);
	EXPECT_EQ(crit_calls_seen, 0);
	EXPECT_EQ(calls, 0);
	plat::break_point();
	EXPECT_EQ(calls, 1);
}

TEST_F(Break, WaitingReadCannotMissABreak)
{
	// The hook makes the pipe readable, so that the wait ends once the
	// break has been noticed; two seconds without that is a miss.
	wake_fd = pipe_[1];
	dos::set_break_hook(counting_hook);
	plat::sys.sigprocmask = injecting_sigprocmask;
	plat::sys.ppoll = injecting_ppoll;
	const char *const names[] = {"", "just after the check",
	    "before the wait"};
	for (auto where : {after_check, before_wait}) {
		calls = 0;
		timed_out = false;
		inject = where;
		plat::break_wait(pipe_[0], false, nullptr);
		EXPECT_EQ(inject, nowhere);
		EXPECT_FALSE(timed_out) << "missed a break " << names[where];
		EXPECT_EQ(calls, 1) << names[where];
		char c;
		ASSERT_EQ(::read(pipe_[0], &c, 1), 1);
	}
	// SIGINT is let in again afterwards.
	sigset_t now;
	ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &now), 0);
	EXPECT_FALSE(sigismember(&now, SIGINT));
}

TEST_F(Break, NoWaitWhereNothingCouldEndIt)
{
	// A regular file never waits; a write to a descriptor open only for
	// reading fails at once, though poll would never find it ready.
	dos::set_break_hook(counting_hook);
	plat::sys.ppoll = injecting_ppoll;
	plat::open_info regular = {false, true, "X"};
	struct {
		int fd;
		bool output;
		const plat::open_info *dev;
	} cases[] = {
		{pipe_[0], false, &regular},
		{pipe_[0], true, nullptr},
	};
	for (const auto &c : cases) {
		inject = before_wait;
		plat::break_wait(c.fd, c.output, c.dev);
		EXPECT_EQ(inject, before_wait) << "waited, output " << c.output;
	}
	EXPECT_FALSE(timed_out);
}

TEST_F(Break, MessageGoesToTheErrorStream)
{
	int saved = ::dup(2);
	ASSERT_GE(saved, 0);
	ASSERT_GE(::dup2(pipe_[1], 2), 0);
	int r = filvet::c_break();
	// A descriptor open only for reading: the write fails, and c_break
	// does not mind.
	int ro = ::open("/dev/null", O_RDONLY);
	ASSERT_GE(ro, 0);
	ASSERT_GE(::dup2(ro, 2), 0);
	::close(ro);
	int r_failed = filvet::c_break();
	::dup2(saved, 2);
	::close(saved);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(r_failed, 0);
	char buf[64];
	ssize_t n = ::read(pipe_[0], buf, sizeof buf);
	EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\r\n*Break*\r\n");
}

}
