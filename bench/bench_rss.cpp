// Runs a command and prints its peak resident memory in KiB on the error
// stream: "maxrss_kib N".
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: bench_rss command [arg...]\n");
		return 2;
	}
	pid_t pid = ::fork();
	if (pid < 0) {
		std::perror("fork");
		return 2;
	}
	if (pid == 0) {
		::execvp(argv[1], argv + 1);
		std::perror(argv[1]);
		::_exit(127);
	}
	int status;
	struct rusage ru;
	if (::wait4(pid, &status, 0, &ru) != pid) {
		std::perror("wait4");
		return 2;
	}
	std::fprintf(stderr, "maxrss_kib %ld\n", ru.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
