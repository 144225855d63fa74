#include "walk.h"

#include "exclude.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tree {

namespace {

[[noreturn]] void out_of_memory()
{
	std::fputs("out of memory\n", stderr);
	std::exit(2);
}

void *grow(void *p, std::size_t &cap, std::size_t need, std::size_t size)
{
	if (need <= cap)
		return p;
	std::size_t n = cap < 64 ? 64 : cap;
	while (n < need)
		n *= 2;
	p = std::realloc(p, n * size);
	if (p == nullptr)
		out_of_memory();
	cap = n;
	return p;
}

// The names of the directories being walked, each level's above its
// parent's, and the entries that index them: only the directories on the
// way down are held, so the walk's memory grows with the depth and the
// widest directory, not with the tree.
char *names;
std::size_t names_len, names_cap;
entry *ents;
std::size_t ents_len, ents_cap;

// The path at hand, as the caller names it; the part under the tree
// starts at under_at.
char *cur;
std::size_t cur_len, cur_cap, under_at;

const hooks *hk;

// Appends a component to the path; returns the old length.
std::size_t push(const char *comp)
{
	std::size_t mark = cur_len;
	std::size_t n = std::strlen(comp);
	bool sep = cur_len > 0 && cur[cur_len - 1] != '/';
	cur = static_cast<char *>(grow(cur, cur_cap, cur_len + sep + n + 1, 1));
	if (sep)
		cur[cur_len++] = '/';
	std::memcpy(cur + cur_len, comp, n + 1);
	cur_len += n;
	return mark;
}

void pop(std::size_t mark)
{
	cur_len = mark;
	cur[mark] = '\0';
}

void error(const char *what, int err)
{
	if (hk->error != nullptr)
		hk->error(hk->ctx, what, err);
}

bool by_name(const entry &a, const entry &b)
{
	return std::strcmp(name_of(a), name_of(b)) < 0;
}

// Walks the directory open at fd, which is the path at hand, and the
// trees below it on the same device.  Takes the descriptor.
void walk(int fd, dev_t dev)
{
	DIR *d = ::fdopendir(fd);
	if (d == nullptr) {
		error("cannot read directory", errno);
		::close(fd);
		return;
	}
	std::size_t names_mark = names_len, first = ents_len;
	for (;;) {
		errno = 0;
		struct dirent *de = ::readdir(d);
		if (de == nullptr) {
			if (errno != 0)
				error("cannot read directory", errno);
			break;
		}
		const char *n = de->d_name;
		if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
			continue;
		std::size_t len = std::strlen(n) + 1;
		names = static_cast<char *>(grow(names, names_cap, names_len + len, 1));
		std::memcpy(names + names_len, n, len);
		ents = static_cast<entry *>(grow(ents, ents_cap, ents_len + 1, sizeof(entry)));
		entry &e = ents[ents_len++];
		e.name = names_len;
		e.type = de->d_type;
		e.ino = de->d_ino;
		e.stated = false;
		names_len += len;
	}
	int dfd = ::dirfd(d);
	std::sort(ents + first, ents + ents_len, by_name);
	std::size_t mark = cur_len;
	for (std::size_t i = first; i < ents_len; i++) {
		place p = {dfd, dev, first, i, mark};
		push(name_of(ents[i]));
		unsigned char type = ents[i].type;
		if (tree::excluded(cur + under_at, name_of(ents[i]))) {
			if (hk->excluded != nullptr)
				hk->excluded(hk->ctx);
		} else if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) {
			// Links and special files need no status of their own
			// unless the caller asks for it.
			if (hk->other != nullptr)
				hk->other(hk->ctx, p, DTTOIF(type));
		} else if (type == DT_REG) {
			if (hk->regular != nullptr)
				hk->regular(hk->ctx, p);
		} else if (const entry &e = stated(dfd, i); !e.ok) {
			// Gone since it was read: it is not there to be walked.
			if (e.err != ENOENT)
				error("cannot read", e.err);
		} else if (S_ISREG(e.st.st_mode)) {
			if (hk->regular != nullptr)
				hk->regular(hk->ctx, p);
		} else if (S_ISDIR(e.st.st_mode)) {
			if (e.st.st_dev != dev) {
				if (hk->other_fs != nullptr)
					hk->other_fs(hk->ctx, e.st);
			} else {
				if (hk->directory != nullptr)
					hk->directory(hk->ctx, p, e.st);
				int sub = ::openat(dfd, name_of(ents[i]), O_RDONLY |
				    O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				if (sub < 0)
					error("cannot read directory", errno);
				else
					walk(sub, dev);
			}
		} else if (hk->other != nullptr) {
			hk->other(hk->ctx, p, 0);
		}
		pop(mark);
	}
	ents_len = first;
	names_len = names_mark;
	::closedir(d);
}

}

bool walk_tree(const char *dir, const hooks &h)
{
	std::size_t n = std::strlen(dir);
	while (n > 1 && dir[n - 1] == '/')
		n--;
	cur = static_cast<char *>(grow(cur, cur_cap, n + 1, 1));
	std::memcpy(cur, dir, n);
	cur[n] = '\0';
	cur_len = n;

	int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		int err = errno;
		if (fd >= 0)
			::close(fd);
		errno = err;
		return false;
	}
	if (n == 1 && cur[0] == '.')
		pop(0);
	// The rules see "bin/x" whatever the tree was named.
	under_at = cur_len == 0 ? 0 : cur[cur_len - 1] == '/' ? cur_len : cur_len + 1;
	hk = &h;
	walk(fd, st.st_dev);
	hk = nullptr;
	return true;
}

const char *path()
{
	return cur;
}

std::size_t path_len()
{
	return cur_len;
}

std::size_t under()
{
	return under_at;
}

const entry &entry_at(std::size_t i)
{
	return ents[i];
}

std::size_t entries_end()
{
	return ents_len;
}

const char *name_of(const entry &e)
{
	return names + e.name;
}

const entry &stated(int dfd, std::size_t i)
{
	entry &e = ents[i];
	if (!e.stated) {
		e.stated = true;
		e.ok = ::fstatat(dfd, name_of(e), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
		e.err = errno;
	}
	return e;
}

int path_order(const char *a, std::size_t an, const char *b, std::size_t bn)
{
	std::size_t n = std::min(an, bn);
	for (std::size_t k = 0; k < n; k++) {
		if (a[k] == b[k])
			continue;
		// The end of a component comes before every byte of a name.
		unsigned ca = a[k] == '/' ? 0 : static_cast<unsigned char>(a[k]) + 1u;
		unsigned cb = b[k] == '/' ? 0 : static_cast<unsigned char>(b[k]) + 1u;
		return ca < cb ? -1 : 1;
	}
	return an < bn ? -1 : an > bn ? 1 : 0;
}

}
