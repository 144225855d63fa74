// A busy spool: makes a new small file in a directory at a steady period
// and removes the one it made KEEP files earlier, until SIGTERM or SIGINT;
// then removes what it still has, prints "made N removed M" and exits.
//
//	bench_spool DIR PERIOD_US KEEP
//
// It prints "ready" once its first file is in the directory, so that the
// caller can start its clock with the directory already changing.  Its
// files are named s0000000.tmp on, lower case, so that they sit among the
// benchmark's names as one more spool file does.  It ends with its parent
// too, so that a benchmark killed outright leaves no writer behind.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_stop(int)
{
	stop = 1;
}

char path[4096];

const char *name_of(const char *dir, std::uint64_t n)
{
	std::snprintf(path, sizeof path, "%s/s%07llu.tmp", dir,
	    static_cast<unsigned long long>(n));
	return path;
}

std::int64_t ns_of(const struct timespec &t)
{
	return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct timespec timespec_of(std::int64_t ns)
{
	struct timespec t;
	t.tv_sec = static_cast<time_t>(ns / 1000000000);
	t.tv_nsec = static_cast<long>(ns % 1000000000);
	return t;
}

}

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: bench_spool DIR PERIOD_US KEEP\n");
		return 2;
	}
	const char *dir = argv[1];
	std::int64_t period = std::strtoll(argv[2], nullptr, 10) * 1000;
	std::uint64_t keep = std::strtoull(argv[3], nullptr, 10);
	if (period <= 0 || keep == 0) {
		std::fprintf(stderr, "bench_spool: PERIOD_US and KEEP must be"
		    " positive\n");
		return 2;
	}

	// No SA_RESTART: the signal ends the sleep at once.
	struct sigaction sa = {};
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	::prctl(PR_SET_PDEATHSIG, SIGTERM);
	if (::getppid() == 1)
		return 1;

	static const char text[] = "spooled\n";
	std::uint64_t made = 0, removed = 0;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	std::int64_t next = ns_of(now);
	while (!stop) {
		int fd = ::open(name_of(dir, made),
		    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd < 0) {
			std::perror(path);
			return 1;
		}
		if (::write(fd, text, sizeof text - 1) < 0)
			std::perror(path);
		::close(fd);
		if (made++ == 0) {
			std::printf("ready\n");
			std::fflush(stdout);
		}
		if (made > keep && ::unlink(name_of(dir, made - keep - 1)) == 0)
			removed++;

		// A steady period: a writer that fell behind (the machine is
		// busy) goes on from now instead of catching up in a burst.
		next += period;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (next < ns_of(now))
			next = ns_of(now);
		struct timespec until = timespec_of(next);
		while (!stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME,
		    &until, nullptr) == EINTR) {
		}
	}
	for (std::uint64_t n = made > keep ? made - keep : 0; n < made; n++)
		if (::unlink(name_of(dir, n)) == 0)
			removed++;
	std::printf("made %llu removed %llu\n",
	    static_cast<unsigned long long>(made),
	    static_cast<unsigned long long>(removed));
	return 0;
}
