/*
 * Keeps shell patterns in one growing array and tests paths against them in the order added,
 * stopping at the first match.
 */
#include "exclude.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fnmatch.h>

namespace tree {

namespace {

// The rules are few and live as long as the program.
char **patterns;
std::size_t count, cap;

[[noreturn]] void out_of_memory()
{
	std::fputs("out of memory\n", stderr);
	std::exit(2);
}

}

void exclude_add(const char *pattern)
{
	if (count == cap) {
		// Capacity goes 8, 16, 32; the first realloc gets a null pointer and so allocates.
		cap = cap == 0 ? 8 : cap * 2;
		void *p = std::realloc(patterns, cap * sizeof *patterns);
		if (p == nullptr)
			out_of_memory();
		patterns = static_cast<char **>(p);
	}
	char *copy = ::strdup(pattern);
	if (copy == nullptr)
		out_of_memory();
	patterns[count++] = copy;
}

bool exclude_from(const char *file)
{
	std::FILE *f = std::fopen(file, "re");
	if (f == nullptr)
		return false;
	char *line = nullptr;
	std::size_t size = 0;
	ssize_t n;
	errno = 0;
	while ((n = ::getline(&line, &size, f)) >= 0) {
		// Shortening n too makes a bare line feed count as blank below.
		if (n > 0 && line[n - 1] == '\n')
			line[--n] = '\0';
		if (n > 0 && line[0] != '#')
			exclude_add(line);
	}
	// Saved here because free and fclose may change errno.
	int err = std::ferror(f) ? errno : 0;
	std::free(line);
	std::fclose(f);
	errno = err;
	return err == 0;
}

bool excluded(const char *under, const char *last)
{
	for (std::size_t i = 0; i < count; i++) {
		const char *p = patterns[i];
		// A leading slash anchors the pattern at the top of the tree.
		if (p[0] == '/') {
			if (::fnmatch(p + 1, under, 0) == 0)
				return true;
		} else if (::fnmatch(p, under, 0) == 0 || ::fnmatch(p, last, 0) == 0) {
			return true;
		}
	}
	return false;
}

std::size_t exclude_count()
{
	return count;
}

const char *exclude_pattern(std::size_t i)
{
	// i must be below exclude_count(); the array keeps ownership of the string.
	return patterns[i];
}

}
