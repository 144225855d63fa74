// Reads every file named in a list, one host path a line: open, read in
// blocks of 10,240 bytes until the end, close.  Nothing else, so that
// filvet's passes can be set beside it.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

alignas(64) unsigned char buf[10240];

}

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: bench_bare list\n");
		return 2;
	}
	std::FILE *list = std::fopen(argv[1], "r");
	if (list == nullptr) {
		std::perror(argv[1]);
		return 1;
	}
	char name[4096];
	unsigned long long total = 0;
	while (std::fgets(name, sizeof name, list) != nullptr) {
		name[std::strcspn(name, "\n")] = '\0';
		int fd = ::open(name, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		ssize_t n;
		while ((n = ::read(fd, buf, sizeof buf)) > 0)
			total += static_cast<unsigned long long>(n);
		::close(fd);
	}
	std::fclose(list);
	std::printf("%llu\n", total);
	return 0;
}
