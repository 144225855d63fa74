/*
 * Decides what became of each path by merging two ordered streams, the baseline's records and the
 * walk of the tree. audit_pass reads the first record and starts the walk, which calls found for
 * an item and unreadable for a directory it could not read in full. Both first settle the records
 * that sort before the path at hand, through gone, and what is left after the walk is settled the
 * same way. Each decision goes to the caller's sink at once, and the state lives in the single
 * the_pass.
 */
#include "merge.h"

#include "baseline.h"
#include "status.h"
#include "walk.h"

#include <cerrno>
#include <cstring>

namespace audit {

namespace {

struct pass {
	const state *s;
	const finding_sink *sink;
	records_in in;
	record head[2];
	int cur = 0;
	bool have_head = false;
	bool more = false;
	int status = 0;
	// A directory whose entries could not all be read: its files that
	// the walk does not find are not checked.
	buf taint;
	bool tainted = false;
	int taint_err = 0;
};

// Reads into the slot not in use, so that next_record can be given the record before it. A finding
// points into these slots, so its records hold only during the sink's call.
void advance(pass &p)
{
	if (!p.more) {
		p.have_head = false;
		return;
	}
	int next = 1 - p.cur;
	int r = next_record(*p.s, p.in, p.head[next], p.have_head ? &p.head[p.cur] : nullptr);
	if (r == 1) {
		p.cur = next;
		p.have_head = true;
		return;
	}
	p.more = false;
	p.have_head = false;
	if (r != 0)
		p.status = r;
}

void emit(pass &p, finding_kind k, const record *old, const record *now,
    const buf &name, int err = 0)
{
	finding f = {k, old, now, name.p, name.n, err};
	p.sink->fn(p.sink->ctx, f);
}

// The '/' keeps siblings out: with taint "a/b", "a/b/c" is under it and "a/bc" is not. An empty
// taint is the tree itself and covers every name.
bool under_taint(const pass &p, const buf &name)
{
	return p.tainted && (p.taint.n == 0 ||
	    (name.n > p.taint.n && std::memcmp(name.p, p.taint.p, p.taint.n) == 0 &&
	    name.p[p.taint.n] == '/'));
}

// The baseline's record that the tree lacks.
void gone(pass &p)
{
	const record &old = p.head[p.cur];
	if (under_taint(p, old.name))
		emit(p, k_unchecked, &old, nullptr, old.name, p.taint_err);
	else
		emit(p, k_missing, &old, nullptr, old.name);
	advance(p);
}

// With records a, b, d and a tree of a, c, d, the call for c first reports b missing, then c
// added, and leaves d to match the next call.
void found(void *ctx, item &it)
{
	pass &p = *static_cast<pass *>(ctx);
	const buf &name = it.r.name;
	while (p.have_head && tree::path_order(p.head[p.cur].name.p,
	    p.head[p.cur].name.n, name.p, name.n) < 0)
		gone(p);
	const record *old = p.have_head && tree::path_order(p.head[p.cur].name.p,
	    p.head[p.cur].name.n, name.p, name.n) == 0 ? &p.head[p.cur] : nullptr;
	if (it.err != 0)
		emit(p, k_unchecked, old, nullptr, name, it.err);
	else if (old == nullptr)
		emit(p, k_added, nullptr, &it.r, name);
	else
		emit(p, differences(*old, it.r) ? k_changed : k_same, old, &it.r, name);
	if (old != nullptr)
		advance(p);
}

void unreadable(void *ctx, const char *path, std::size_t n, int err)
{
	pass &p = *static_cast<pass *>(ctx);
	// What comes before the directory's entries is decided first.
	buf prefix;
	// These records must be settled while the former taint stands, or those under it would turn
	// from unchecked to missing.
	assign(prefix, path, n);
	append(prefix, '/');
	while (p.have_head && tree::path_order(p.head[p.cur].name.p,
	    p.head[p.cur].name.n, prefix.p, prefix.n) < 0 &&
	    !(n == 0 && p.head[p.cur].name.n > 0))
		gone(p);
	release(prefix);
	assign(p.taint, path, n);
	p.tainted = true;
	p.taint_err = err;
}

// One pass at a time; at namespace scope, as no guard is wanted.
pass the_pass;

}

// Content and target are compared only within one kind. A file 0644 that became a link 0777 gives
// d_type | d_mode, 9.
unsigned differences(const record &old, const record &now)
{
	unsigned d = 0;
	if (old.kind != now.kind)
		d |= d_type;
	else if (old.kind == 'f' && old.crc != now.crc)
		d |= d_content;
	else if (old.kind == 'l' && (old.target.n != now.target.n ||
	    std::memcmp(old.target.p, now.target.p, old.target.n) != 0))
		d |= d_target;
	if (old.mode != now.mode)
		d |= d_mode;
	if (old.uid != now.uid)
		d |= d_owner;
	if (old.gid != now.gid)
		d |= d_group;
	return d;
}

int audit_pass(const state &s, bool baseline, bool name_files,
    const finding_sink &sink, scan_counts &counts)
{
	pass &p = the_pass;
	p.s = &s;
	p.sink = &sink;
	p.status = 0;
	p.have_head = false;
	p.more = false;
	if (baseline) {
		p.status = open_records(s, p.in);
		p.more = p.status == 0;
		advance(p);
	}
	const scan_sink ss = {&p, found, unreadable};
	if (p.status == 0 && !scan_tree(name_files, ss, counts)) {
		std::fprintf(stderr, "filvet-audit: %s: the tree cannot be read: %s\n",
		    s.given, std::strerror(errno));
		p.status = status_failed;
	}
	// A failed walk has set the status, so the records it did not reach are not called missing.
	while (p.status == 0 && p.have_head)
		gone(p);
	close_records(p.in);
	return p.status;
}

}
