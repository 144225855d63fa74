#include "commands.h"

#include "baseline.h"
#include "digest.h"
#include "exclude.h"
#include "merge.h"
#include "newbase.h"
#include "report.h"
#include "show.h"
#include "state.h"
#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audit {

namespace {

void put_err_name(const char *s, std::size_t n)
{
	tree::put_escaped(s, n, stderr, ::isatty(2) == 1);
}

// Goes to the tree, which every pass walks as the current directory.
int enter_tree(const state &s, const char *tree_dir)
{
	if (::chdir(tree_dir) == 0)
		return 0;
	int err = errno;
	std::fprintf(stderr, "filvet-audit: %s: the tree ", s.given);
	put_err_name(tree_dir, std::strlen(tree_dir));
	std::fprintf(stderr, " cannot be read: %s\n", std::strerror(err));
	return status_failed;
}

// Opens the state and reads its baseline through: its rules (tree gets
// the tree) and its records, checked against its CRC file.
int load(const options &o, state &s, buf &tree_dir, unsigned long &count)
{
	int status = open_state(o.state, false, s);
	if (status == 0 && o.expect != nullptr) {
		// Before anything else of the baseline is believed.
		char hex[65];
		status = baseline_digest(s, hex);
		if (status == 0 && strcasecmp(hex, o.expect) != 0) {
			state_error(s, "the digest of the baseline is %s, not %s", hex, o.expect);
			status = status_failed;
		}
	}
	if (status == 0)
		status = read_rules(s, tree_dir);
	if (status == 0)
		status = verify_baseline(s, count);
	return status;
}

// load, then to the tree: what check and accept begin with.
int load_at_tree(const options &o, state &s, buf &tree_dir,
    unsigned long &count)
{
	int status = load(o, s, tree_dir, count);
	return status == 0 ? enter_tree(s, tree_dir.p) : status;
}

// What init counts.
struct init_tally {
	unsigned long records, unchecked;
};

void init_finding(void *ctx, const finding &f)
{
	init_tally &t = *static_cast<init_tally *>(ctx);
	if (f.kind == k_unchecked) {
		std::fputs("filvet-audit: ", stderr);
		put_err_name(f.name, f.n);
		std::fprintf(stderr, ": not checked: %s\n", std::strerror(f.err));
		t.unchecked++;
		return;
	}
	add_record(*f.now);
	t.records++;
}

void check_finding(void *ctx, const finding &f)
{
	report(f, *static_cast<tally *>(ctx));
}

struct accept_ctx {
	const options *o;
	bool *matched;
	unsigned long accepted;
};

// Whether the finding is one the user named: the path itself, or one
// under a directory named, so that a tree that came or went is taken
// whole.
bool named(accept_ctx &a, const finding &f)
{
	if (a.o->all)
		return true;
	bool hit = false;
	for (int i = 0; i < a.o->nnames; i++) {
		std::size_t n = std::strlen(a.o->names[i]);
		while (n > 1 && a.o->names[i][n - 1] == '/')
			n--;
		if ((n == f.n || (n < f.n && f.name[n] == '/')) &&
		    std::memcmp(a.o->names[i], f.name, n) == 0)
			hit = a.matched[i] = true;
	}
	return hit;
}

// The record an accept keeps as it was; at namespace scope, as no guard
// is wanted.
record keep;

void accept_finding(void *ctx, const finding &f)
{
	accept_ctx &a = *static_cast<accept_ctx *>(ctx);
	switch (f.kind) {
	case k_same:
		add_record(*f.now);
		return;
	case k_unchecked:
		// What cannot be read now stays as the baseline has it.
		if (f.old != nullptr)
			add_record(*f.old);
		return;
	default:
		break;
	}
	if (named(a, f)) {
		report_accepted(f);
		a.accepted++;
		if (f.now != nullptr)
			add_record(*f.now);
		return;
	}
	if (f.old == nullptr)
		return;
	// Kept as it was; whether filvet checks it as itself is the tree's
	// to say, where the tree still has it.
	copy(keep, *f.old);
	if (f.now != nullptr)
		keep.in_crcs = keep.kind == 'f' && f.now->kind == 'f' && f.now->in_crcs;
	add_record(keep);
}

// A state inside its tree would be watched as it is written: its path
// under the tree becomes a rule, anchored at the top of the tree, each
// character quoted for the pattern (fnmatch), and kept with the others.
void exclude_state(const state &s, const char *tree_dir)
{
	std::size_t n = std::strlen(tree_dir);
	if (n == 1)
		n = 0;	// the root
	if (s.path.n <= n + 1 || std::memcmp(s.path.p, tree_dir, n) != 0 ||
	    s.path.p[n] != '/')
		return;
	buf pattern;
	append(pattern, '/');
	for (std::size_t i = n + 1; i < s.path.n; i++) {
		if (std::strchr("*?[]\\", s.path.p[i]) != nullptr)
			append(pattern, '\\');
		append(pattern, s.path.p[i]);
	}
	tree::exclude_add(pattern.p);
}

int out_status(int status)
{
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "filvet-audit: cannot write standard output: %s\n",
		    std::strerror(errno));
		return status_failed;
	}
	return status;
}

}

int init_command(const options &o)
{
	state s;
	char *real = ::realpath(o.tree, nullptr);
	struct stat st;
	if (real == nullptr || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
		int err = real == nullptr ? errno : ENOTDIR;
		std::fputs("filvet-audit: ", stderr);
		put_err_name(o.tree, std::strlen(o.tree));
		std::fprintf(stderr, ": %s\n", std::strerror(err));
		std::free(real);
		return status_failed;
	}
	int status = open_state(o.state, true, s);
	// A state that held a baseline is not init's to touch.
	bool fresh = status == 0;
	if (status == 0)
		exclude_state(s, real);
	if (status == 0)
		status = enter_tree(s, real);
	if (status == 0)
		status = new_baseline(s, real);
	std::free(real);
	init_tally t = {};
	const finding_sink sink = {&t, init_finding};
	scan_counts c;
	if (status == 0) {
		status = audit_pass(s, false, true, sink, c);
		if (status == 0)
			status = finish_baseline(s);
		else
			drop_baseline(s);
	}
	if (status != 0) {
		if (fresh)
			forget_state(s);
		return status;
	}
	std::printf("%lu files, %lu in the CRC file, %lu only in the audit's records, "
	    "%lu other entries, %lu left out by the rules\n", c.files, c.in_crcs,
	    c.files - c.in_crcs, t.records - c.files, c.excluded);
	return out_status(t.unchecked > 0 ? status_unchecked : 0);
}

int check_command(const options &o)
{
	state s;
	buf tree_dir;
	unsigned long count = 0;
	int status = load_at_tree(o, s, tree_dir, count);
	if (status != 0)
		return status;
	set_report(o.json, ::isatty(1) == 1, stdout);
	tally t = {};
	const finding_sink sink = {&t, check_finding};
	scan_counts c;
	status = audit_pass(s, true, false, sink, c);
	if (status != 0)
		return out_status(status);
	if (count == 0 && t.added == 0 && t.unchecked == 0) {
		state_error(s, "nothing to check: the baseline and the tree are empty");
		return out_status(status_failed);
	}
	report_summary(t);
	return out_status(status_of(t));
}

int accept_command(const options &o)
{
	state s;
	buf tree_dir;
	unsigned long count = 0;
	int status = load_at_tree(o, s, tree_dir, count);
	if (status == 0)
		status = new_baseline(s, tree_dir.p);
	if (status != 0)
		return status;
	// The lines of what was accepted go out once it is in force.
	std::FILE *taken = std::tmpfile();
	if (taken == nullptr) {
		drop_baseline(s);
		std::fprintf(stderr, "filvet-audit: cannot make a temporary file: %s\n",
		    std::strerror(errno));
		return status_failed;
	}
	set_report(false, ::isatty(1) == 1, taken);
	static bool none[1];
	bool *matched = o.nnames > 0 ?
	    static_cast<bool *>(std::calloc(static_cast<std::size_t>(o.nnames), 1)) : none;
	if (matched == nullptr) {
		drop_baseline(s);
		std::fputs("filvet-audit: out of memory\n", stderr);
		return status_failed;
	}
	accept_ctx a = {&o, matched, 0};
	const finding_sink sink = {&a, accept_finding};
	scan_counts c;
	status = audit_pass(s, true, true, sink, c);
	for (int i = 0; status == 0 && i < o.nnames; i++) {
		if (matched[i])
			continue;
		std::fputs("filvet-audit: ", stderr);
		put_err_name(o.names[i], std::strlen(o.names[i]));
		std::fputs(": no change to accept\n", stderr);
		status = status_failed;
	}
	if (matched != none)
		std::free(matched);
	if (status != 0) {
		drop_baseline(s);
		std::fclose(taken);
		return status;
	}
	status = finish_baseline(s);
	if (status != 0) {
		std::fclose(taken);
		return status;
	}
	std::rewind(taken);
	char block[4096];
	std::size_t n;
	while ((n = std::fread(block, 1, sizeof block, taken)) > 0)
		std::fwrite(block, 1, n, stdout);
	std::fclose(taken);
	std::printf("%lu accepted\n", a.accepted);
	return out_status(0);
}

int digest_command(const options &o)
{
	state s;
	buf tree_dir;
	unsigned long count = 0;
	int status = load(o, s, tree_dir, count);
	char hex[65];
	if (status == 0)
		status = baseline_digest(s, hex);
	if (status != 0)
		return status;
	std::printf("%s\n", hex);
	return out_status(0);
}

}
