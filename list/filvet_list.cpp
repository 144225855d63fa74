// filvet-list: writes the names of the regular files under directory trees,
// one a line, as a filvet list file wants them, and leaves out (saying why
// on the error stream) every file that filvet would not check as itself.
//
// The walk, the exclusion rules and the decision whether filvet checks a
// file as itself are those filvet-audit uses too (walk.h, exclude.h,
// nameable.h), so that this list is the dry run of an audit's rules.
//
// This is a POSIX program of ours, not part of the MS-DOS design: it uses
// the C library directly, and needs nothing of the C++ library beyond its
// headers.
#include "exclude.h"
#include "options.h"
#include "nameable.h"
#include "show.h"
#include "walk.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char prog[] = "filvet-list";
const char version[] = "filvet-list (filvet) 1.0";

// Why a file was left out, one count for each reason; the summary gives
// them in this order.  The first ones are the walk's verdicts.
enum reason : unsigned {
	r_long_line = tree::v_long_line, r_long_dir, r_space, r_ctrl_z,
	r_ambiguous, r_other_file, r_unreadable, r_unopenable,
	r_link = tree::v_named, r_special, r_excluded, n_reasons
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
	{"path excluded", "paths excluded"},
};
unsigned long listed, left_out[n_reasons];
bool walk_failed;
bool out_tty;	// standard output is a terminal
bool err_tty;	// and the error stream

void put_name(const char *s)
{
	tree::put_escaped(s, std::strlen(s), stderr, err_tty);
}

// One line about the path at hand: "filvet-list: NAME: " and the text, in
// which each %N takes a name (escaped) and %s a plain text.
void report(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "%s: ", prog);
	put_name(tree::path());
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

void on_regular(void *, const tree::place &p)
{
	static tree::naming n;
	tree::name_file(p, n);
	switch (n.why) {
	case tree::v_named:
		// The list is filvet's input and keeps every byte; a name
		// must not drive the terminal it is shown on.
		if (out_tty)
			tree::put_masked(tree::path(), tree::path_len(), stdout);
		else
			std::fwrite(tree::path(), 1, tree::path_len(), stdout);
		std::putc('\n', stdout);
		listed++;
		return;
	case tree::v_long_line:
		report("line longer than 78 characters");
		break;
	case tree::v_long_dir:
		report("directory longer than 65 characters");
		break;
	case tree::v_space:
		report("white space in the name");
		break;
	case tree::v_ctrl_z:
		report("a Ctrl-Z in the name would end the list");
		break;
	case tree::v_ambiguous:
		report("canonical name %N is ambiguous", n.canon);
		break;
	case tree::v_other_file:
		report("canonical name %N is another file: %N", n.canon, n.other);
		break;
	case tree::v_unreadable:
		report("not readable");
		break;
	case tree::v_unopenable:
		report("canonical name %N cannot be opened: %s", n.canon, n.err);
		break;
	}
	left_out[n.why]++;
}

// A symbolic link, a device, a FIFO or a socket: never listed, so not
// reported one by one, only counted.
void on_other(void *, const tree::place &p, mode_t mode)
{
	if (mode == 0)
		mode = tree::stated(p.dfd, p.i).st.st_mode;
	left_out[S_ISLNK(mode) ? r_link : r_special]++;
}

void on_excluded(void *)
{
	left_out[r_excluded]++;
}

void on_other_fs(void *, const struct stat &)
{
	report("not entered: another file system");
}

void on_error(void *, const char *what, int err)
{
	report("%s: %s", what, std::strerror(err));
	walk_failed = true;
}

const tree::hooks hooks = {nullptr, on_regular, nullptr, on_other,
	on_excluded, on_other_fs, on_error};

// One tree.  The list names its files from the directory as given; the
// current directory given as "." adds nothing to them.
void list_tree(const char *dir)
{
	if (tree::walk_tree(dir, hooks))
		return;
	int err = errno;
	std::fprintf(stderr, "%s: ", prog);
	put_name(dir);
	std::fprintf(stderr, ": %s\n", std::strerror(err));
	walk_failed = true;
}

void help()
{
	std::fputs(
	    "Usage: filvet-list [OPTION]... [DIR]...\n"
	    "Write the names of the regular files under each DIR (default: the\n"
	    "current directory) to standard output, one a line, sorted within each\n"
	    "directory, as a list file for filvet -b.  A file that filvet would not\n"
	    "check as itself is left out and reported on standard error with the\n"
	    "reason.  Symbolic links are not followed, nor are other file systems\n"
	    "entered; symbolic links and special files are not listed, only counted.\n"
	    "\n"
	    "  --exclude PATTERN       leave out each path under DIR, and each name,\n"
	    "                          that the shell pattern matches (and a\n"
	    "                          directory's whole tree); may be repeated\n"
	    "  --exclude-from FILE     the patterns of FILE, one a line; blank lines\n"
	    "                          and lines that begin with '#' are skipped\n"
	    "  --one-file-system       enter no other file system (always so)\n"
	    "  -h, --help              show this help and exit\n"
	    "  -V, --version           show the version and exit\n"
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

// The value of the option at argv[i] when it is name (tree::option_value);
// a usage error when its value is missing.
const char *value_of(const char *name, int &i, int argc, char **argv)
{
	bool missing;
	const char *v = tree::option_value(name, i, argc, argv, missing);
	if (missing)
		usage_error("option requires an argument", argv[i]);
	return v;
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
		if (std::strcmp(a, "--one-file-system") == 0)
			continue;
		if (const char *v = value_of("--exclude", first, argc, argv)) {
			tree::exclude_add(v);
			continue;
		}
		if (const char *v = value_of("--exclude-from", first, argc, argv)) {
			if (!tree::exclude_from(v)) {
				int err = errno;
				std::fprintf(stderr, "%s: ", prog);
				put_name(v);
				std::fprintf(stderr, ": cannot read the patterns: %s\n",
				    std::strerror(err));
				return 2;
			}
			continue;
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
		if (k < r_link)
			files += left_out[k];
	}
	std::fprintf(stderr, "%s: %lu listed, %lu left out", prog, listed, total);
	put_reasons();
	std::fputc('\n', stderr);
	// Links, special files and what the rules leave out are never
	// listed: only a regular file left out asks the user to look.
	return walk_failed ? 2 : files > 0 ? 1 : 0;
}
