// Makes the benchmark's files from a fast pseudo-random stream, so that no
// file is sparse and none compresses to nothing.
//
//	bench_mkdata big PATH MIB	one file of MIB MiB
//	bench_mkdata fill LIST MAX	each file named in LIST (one path a
//					line), 0 to MAX bytes long
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::uint64_t state = 0x9E3779B97F4A7C15u;

std::uint64_t next()
{
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	return state;
}

alignas(64) unsigned char chunk[1 << 20];

void fill_chunk(std::size_t n)
{
	for (std::size_t i = 0; i + 8 <= n; i += 8) {
		std::uint64_t v = next();
		std::memcpy(chunk + i, &v, 8);
	}
	for (std::size_t i = n & ~std::size_t{7}; i < n; i++)
		chunk[i] = static_cast<unsigned char>(next());
}

bool write_file(const char *path, std::uint64_t bytes)
{
	int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		std::perror(path);
		return false;
	}
	while (bytes > 0) {
		std::size_t n = bytes < sizeof chunk ? bytes : sizeof chunk;
		fill_chunk(n);
		if (::write(fd, chunk, n) != static_cast<ssize_t>(n)) {
			std::perror(path);
			::close(fd);
			return false;
		}
		bytes -= n;
	}
	return ::close(fd) == 0;
}

}

int main(int argc, char **argv)
{
	if (argc == 4 && std::strcmp(argv[1], "big") == 0)
		return write_file(argv[2],
		    std::strtoull(argv[3], nullptr, 10) << 20) ? 0 : 1;
	if (argc == 4 && std::strcmp(argv[1], "fill") == 0) {
		std::FILE *list = std::fopen(argv[2], "r");
		if (list == nullptr) {
			std::perror(argv[2]);
			return 1;
		}
		std::uint64_t most = std::strtoull(argv[3], nullptr, 10);
		char name[4096];
		while (std::fgets(name, sizeof name, list) != nullptr) {
			name[std::strcspn(name, "\n")] = '\0';
			if (!write_file(name, next() % (most + 1)))
				return 1;
		}
		std::fclose(list);
		return 0;
	}
	std::fprintf(stderr, "usage: bench_mkdata big PATH MIB | fill LIST MAX\n");
	return 2;
}
