// filvet-list: writes the names of the regular files under directory trees,
// one a line, as a filvet list file wants them, and leaves out (saying why
// on the error stream) every file that filvet would not check as itself.
//
// Whether a name reaches its own file is decided by filvet's own code: the
// name is put into canonical form with fix_name and opened with host_open,
// exactly as a build or compare pass opens it, and the file that opened is
// compared with the walked one by device and inode.  Nothing here repeats
// the rules of the name lookup.
//
// This is a POSIX program of ours, not part of the MS-DOS design: it uses
// the C library directly, and needs nothing of the C++ library beyond its
// headers.
#include "dos_errno.h"
#include "dos_stdio.h"
#include "fnstuff.h"
#include "plat_bytes.h"
#include "plat_hostname.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char prog[] = "filvet-list";
const char version[] = "filvet-list (filvet) 1.0";

// The list reader takes a line 79 characters at a time, its line feed
// included: a longer name is read as two.
constexpr std::size_t max_line = filvet::name_size - 2;

[[noreturn]] void out_of_memory()
{
	std::fprintf(stderr, "%s: out of memory\n", prog);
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
// parent's, and the entries that index them.
char *names;
std::size_t names_len, names_cap;

struct entry {
	std::size_t name;	// offset in names
	unsigned char type;	// as the directory gives it (d_type)
	ino_t ino;		// likewise
	bool stated;		// st has been asked for
	bool ok;		// and was read
	int err;		// else why not
	struct stat st;
};
entry *ents;
std::size_t ents_len, ents_cap;

// The name of the file or directory at hand, as the list gives it.
char *path;
std::size_t path_len, path_cap;

// Why a file was left out, one count for each reason; the summary gives
// them in this order.
enum reason : unsigned {
	r_long_line, r_long_dir, r_space, r_ctrl_z, r_ambiguous, r_other_file,
	r_unreadable, r_unopenable, r_link, r_special, n_reasons
};
const struct {
	const char *one, *many;
} reason_names[n_reasons] = {
	{"line too long", "lines too long"},
	{"directory too long", "directories too long"},
	{"name with white space", "names with white space"},
	{"name with a Ctrl-Z", "names with a Ctrl-Z"},
	{"ambiguous name", "ambiguous names"},
	{"name that reaches another file", "names that reach another file"},
	{"unreadable file", "unreadable files"},
	{"name that cannot be opened", "names that cannot be opened"},
	{"symbolic link", "symbolic links"},
	{"special file", "special files"},
};
unsigned long listed, left_out[n_reasons];
bool walk_failed;
bool out_tty;	// standard output is a terminal
bool err_tty;	// and the error stream

const char *name_of(const entry &e)
{
	return names + e.name;
}

// Appends a component to the path; returns the old length.
std::size_t push(const char *comp)
{
	std::size_t mark = path_len;
	std::size_t n = std::strlen(comp);
	bool sep = path_len > 0 && path[path_len - 1] != '/';
	path = static_cast<char *>(grow(path, path_cap, path_len + sep + n + 1, 1));
	if (sep)
		path[path_len++] = '/';
	std::memcpy(path + path_len, comp, n + 1);
	path_len += n;
	return mark;
}

void pop(std::size_t mark)
{
	path_len = mark;
	path[mark] = '\0';
}

// Writes n bytes to f as a terminal is to show them, as filvet shows a
// name: each control byte as '?'.
void put_masked(const char *s, std::size_t n, FILE *f)
{
	plat::put_masked(s, n,
	    [f](const char *run, std::size_t len) { std::fwrite(run, 1, len, f); });
}

// A name on the error stream.  On a terminal its control bytes are shown
// as filvet shows them; elsewhere as C escapes, so that every report
// stays one line and still tells the bytes apart.
void put_name(const char *s)
{
	std::size_t n = std::strlen(s);
	if (err_tty)
		return put_masked(s, n, stderr);
	plat::split_controls(s, n,
	    [](const char *run, std::size_t len) { std::fwrite(run, 1, len, stderr); },
	    [](unsigned char c) {
		const char *esc = c == '\n' ? "\\n" : c == '\t' ? "\\t" :
		    c == '\r' ? "\\r" : c == '\v' ? "\\v" : c == '\f' ? "\\f" :
		    nullptr;
		if (esc != nullptr)
			std::fputs(esc, stderr);
		else
			std::fprintf(stderr, "\\x%02x", c);
	    });
}

// One line about the path at hand: "filvet-list: NAME: " and the text, in
// which each %N takes a name (escaped) and %s a plain text.
void report(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "%s: ", prog);
	put_name(path);
	std::fputs(": ", stderr);
	for (const char *p = fmt; *p != '\0'; p++) {
		if (*p == '%' && (p[1] == 'N' || p[1] == 's')) {
			const char *arg = va_arg(ap, const char *);
			if (*++p == 'N')
				put_name(arg);
			else
				std::fputs(arg, stderr);
		} else {
			std::putc(*p, stderr);
		}
	}
	std::putc('\n', stderr);
	va_end(ap);
}

void leave_out(reason why, const char *fmt, const char *a = nullptr,
    const char *b = nullptr)
{
	report(fmt, a, b);
	left_out[why]++;
}

// A symbolic link, a device, a FIFO or a socket: never listed, so not
// reported one by one, only counted.
void pass_over(mode_t mode)
{
	left_out[S_ISLNK(mode) ? r_link : r_special]++;
}

// The count of every reason that left a file out, as the summary gives it:
// ": 2 ambiguous names, 1 symbolic link", or nothing.
void put_reasons()
{
	const char *sep = ": ";
	for (unsigned k = 0; k < n_reasons; k++) {
		if (left_out[k] == 0)
			continue;
		std::fprintf(stderr, "%s%lu %s", sep, left_out[k],
		    left_out[k] == 1 ? reason_names[k].one : reason_names[k].many);
		sep = ", ";
	}
}

void walk_error(const char *what, int err)
{
	report("%s: %s", what, std::strerror(err));
	walk_failed = true;
}

// The status of entry i of the directory dfd, read once.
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

// The walked file that the descriptor is, named as the list names it: an
// entry of the same directory when one is, else the host's name for it.
void name_other(int fd, const struct stat &st, int dfd, std::size_t first,
    std::size_t mark, char *buf, std::size_t size)
{
	for (std::size_t i = first; i < ents_len; i++) {
		const entry &e = stated(dfd, i);
		if (e.ok && e.st.st_dev == st.st_dev && e.st.st_ino == st.st_ino) {
			std::size_t n = std::min(mark, size - 1);
			std::memcpy(buf, path, n);
			std::snprintf(buf + n, size - n, "%s%s",
			    n > 0 && buf[n - 1] != '/' ? "/" : "", name_of(e));
			return;
		}
	}
	char link[64];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = ::readlink(link, buf, size - 1);
	if (n > 0) {
		buf[n] = '\0';
		return;
	}
	std::snprintf(buf, size, "another file (device %lu, inode %lu)",
	    static_cast<unsigned long>(st.st_dev),
	    static_cast<unsigned long>(st.st_ino));
}

// Decides about the regular file at the path, entry i of the directory dfd
// on device dev, whose entries start at first; mark is the length of the
// directory's path.
void check_file(int dfd, dev_t dev, std::size_t first, std::size_t i,
    std::size_t mark)
{
	const entry &e = ents[i];
	for (std::size_t k = 0; k < path_len; k++)
		// What the reader of a CRC file takes as the end of a name.
		if (dos::isspace(static_cast<unsigned char>(path[k])))
			return leave_out(r_space, "white space in the name");
	if (std::memchr(path, 0x1a, path_len) != nullptr)
		return leave_out(r_ctrl_z, "a Ctrl-Z in the name would end the list");
	if (path_len > max_line)
		return leave_out(r_long_line, "line longer than 78 characters");

	char canon[filvet::name_size];
	std::memcpy(canon, path, path_len + 1);
	filvet::fix_name(canon);

	// The directory part must come through whole: canonical form cuts a
	// long one.
	std::size_t n = path_len;
	while (n > 0 && path[n - 1] != '/')
		n--;
	if (n-- > 0) {
		bool whole = canon[n] == '\\';
		for (std::size_t k = 0; whole && k < n; k++) {
			char c = path[k];
			c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') :
			    c == '/' ? '\\' : c;
			whole = canon[k] == c;
		}
		if (!whole)
			return leave_out(r_long_dir, "directory longer than 65 characters");
	}

	plat::open_info info;
	int fd = plat::host_open(canon, plat::open_read, &info);
	if (fd < 0) {
		int err = dos::errnum;
		if (err == dos::e_ambig)
			return leave_out(r_ambiguous, "canonical name %N is ambiguous", canon);
		if (err == dos::e_acces) {
			// Unreadable itself, or the name reaches something that
			// cannot be read, such as a directory.
			int own = ::openat(dfd, name_of(e),
			    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
			if (own < 0 && errno == EACCES)
				return leave_out(r_unreadable, "not readable");
			if (own >= 0)
				::close(own);
		}
		return leave_out(r_unopenable, "canonical name %N cannot be opened: %s", canon,
		    dos::strerror(err));
	}
	// The directory's inode number of the entry answers for most files;
	// where it differs (a file mounted over, say) the entry's status
	// decides.
	struct stat st;
	int r = ::fstat(fd, &st);
	bool same = r == 0 && st.st_dev == dev && st.st_ino == e.ino;
	if (r == 0 && !same) {
		const entry &s = stated(dfd, i);
		same = s.ok && st.st_dev == s.st.st_dev && st.st_ino == s.st.st_ino;
	}
	if (same) {
		::close(fd);
		// The list is filvet's input and keeps every byte; a name
		// must not drive the terminal it is shown on.
		if (out_tty)
			put_masked(path, path_len, stdout);
		else
			std::fwrite(path, 1, path_len, stdout);
		std::putc('\n', stdout);
		listed++;
		return;
	}
	char other[4096];
	if (r == 0)
		name_other(fd, st, dfd, first, mark, other, sizeof other);
	else
		std::snprintf(other, sizeof other, "%s", std::strerror(errno));
	::close(fd);
	leave_out(r_other_file, "canonical name %N is another file: %N", canon, other);
}

bool by_name(const entry &a, const entry &b)
{
	return std::strcmp(name_of(a), name_of(b)) < 0;
}

// Lists the directory open at fd, which is the path at hand, and the trees
// below it on the same device.  Takes the descriptor.
void walk(int fd, dev_t dev)
{
	DIR *d = ::fdopendir(fd);
	if (d == nullptr) {
		walk_error("cannot read directory", errno);
		::close(fd);
		return;
	}
	std::size_t names_mark = names_len, first = ents_len;
	for (;;) {
		errno = 0;
		struct dirent *de = ::readdir(d);
		if (de == nullptr) {
			if (errno != 0)
				walk_error("cannot read directory", errno);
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
	std::size_t mark = path_len;
	for (std::size_t i = first; i < ents_len; i++) {
		unsigned char type = ents[i].type;
		// Links and special files are not listed; a regular file needs
		// no status of its own to be checked.
		if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) {
			pass_over(type == DT_LNK ? S_IFLNK : S_IFIFO);
			continue;
		}
		push(name_of(ents[i]));
		const entry *e = type == DT_REG ? &ents[i] : &stated(dfd, i);
		if (type != DT_REG && !e->ok) {
			// Gone since it was read: it is not there to be listed.
			if (e->err != ENOENT)
				walk_error("cannot read", e->err);
		} else if (type == DT_REG || S_ISREG(e->st.st_mode)) {
			check_file(dfd, dev, first, i, mark);
		} else if (S_ISDIR(e->st.st_mode)) {
			if (e->st.st_dev != dev) {
				report("not entered: another file system");
			} else {
				int sub = ::openat(dfd, name_of(ents[i]), O_RDONLY |
				    O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				if (sub < 0)
					walk_error("cannot read directory", errno);
				else
					walk(sub, dev);
			}
		} else {
			pass_over(e->st.st_mode);
		}
		pop(mark);
	}
	ents_len = first;
	names_len = names_mark;
	::closedir(d);
}

// One tree.  The list names its files from the directory as given; the
// current directory given as "." adds nothing to them.
void list_tree(const char *dir)
{
	std::size_t n = std::strlen(dir);
	while (n > 1 && dir[n - 1] == '/')
		n--;
	path = static_cast<char *>(grow(path, path_cap, n + 1, 1));
	std::memcpy(path, dir, n);
	path[n] = '\0';
	path_len = n;

	int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		int err = errno;
		std::fprintf(stderr, "%s: ", prog);
		put_name(dir);
		std::fprintf(stderr, ": %s\n", std::strerror(err));
		walk_failed = true;
		if (fd >= 0)
			::close(fd);
		return;
	}
	if (n == 1 && path[0] == '.')
		pop(0);
	walk(fd, st.st_dev);
}

void help()
{
	std::fputs(
	    "Usage: filvet-list [DIR]...\n"
	    "Write the names of the regular files under each DIR (default: the\n"
	    "current directory) to standard output, one a line, sorted within each\n"
	    "directory, as a list file for filvet -b.  A file that filvet would not\n"
	    "check as itself is left out and reported on standard error with the\n"
	    "reason.  Symbolic links are not followed, nor are other file systems\n"
	    "entered; symbolic links and special files are not listed, only counted.\n"
	    "\n"
	    "  -h, --help     show this help and exit\n"
	    "  -V, --version  show the version and exit\n"
	    "\n"
	    "Exit status: 0 when every file was listed, 1 when some were left out,\n"
	    "2 after a usage error or when a directory could not be read.\n",
	    stdout);
}

[[noreturn]] void usage_error(const char *what, const char *arg)
{
	std::fprintf(stderr, "%s: %s '", prog, what);
	put_name(arg);
	std::fprintf(stderr, "'\nTry '%s --help' for more information.\n", prog);
	std::exit(2);
}

}

int main(int argc, char **argv)
{
	out_tty = ::isatty(1) == 1;
	err_tty = ::isatty(2) == 1;
	int first = 1;
	for (; first < argc; first++) {
		const char *a = argv[first];
		if (a[0] != '-' || a[1] == '\0')
			break;
		if (std::strcmp(a, "--") == 0) {
			first++;
			break;
		}
		if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
			help();
			return std::fflush(stdout) == 0 ? 0 : 2;
		}
		if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
			std::puts(version);
			return std::fflush(stdout) == 0 ? 0 : 2;
		}
		usage_error(a[1] == '-' ? "unrecognized option" : "invalid option", a);
	}

	static char outbuf[1 << 16];
	std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
	static char errbuf[4096];
	std::setvbuf(stderr, errbuf, _IOLBF, sizeof errbuf);

	if (first == argc)
		list_tree(".");
	for (int i = first; i < argc; i++)
		list_tree(argv[i]);

	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "%s: cannot write standard output: %s\n",
		    prog, std::strerror(errno));
		return 2;
	}
	unsigned long total = 0, files = 0;
	for (unsigned k = 0; k < n_reasons; k++) {
		total += left_out[k];
		if (k != r_link && k != r_special)
			files += left_out[k];
	}
	std::fprintf(stderr, "%s: %lu listed, %lu left out", prog, listed, total);
	put_reasons();
	std::fputc('\n', stderr);
	// Links and special files are never listed: only a regular file left
	// out asks the user to look.
	return walk_failed ? 2 : files > 0 ? 1 : 0;
}
