/*
 * Prints findings and the summary as text or JSON, and counts what it prints. set_report picks the
 * stream and the form, which the other functions share through out, as_json and on_tty, so it
 * comes before any output. report counts a finding in the caller's tally and prints it through
 * put_finding; report_accepted prints through the same path without counting. status_of and
 * report_summary then read the finished tally.
 */
#include "report.h"

#include "show.h"
#include "status.h"

#include <cstdio>
#include <cstring>

namespace audit {

namespace {

bool as_json, on_tty;
std::FILE *out = stdout;

void put_name(const char *s, std::size_t n)
{
	tree::put_escaped(s, n, out, on_tty);
}

// The length of the valid UTF-8 sequence at s, or 0.
std::size_t utf8_at(const unsigned char *s, std::size_t n)
{
	// n must be at least 1, as the first byte is read unchecked; json_text sees to that.
	unsigned char c = s[0];
	if (c < 0x80)
		return 1;
	std::size_t len;
	unsigned min;
	unsigned cp;
	if (c >= 0xc2 && c <= 0xdf) {
		len = 2, min = 0x80, cp = c & 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		len = 3, min = 0x800, cp = c & 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		len = 4, min = 0x10000, cp = c & 0x07;
	} else {
		return 0;
	}
	if (len > n)
		return 0;
	// Each further byte adds six bits: c3 a9 gives 3 << 6 | 0x29, which is U+00E9.
	for (std::size_t i = 1; i < len; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (s[i] & 0x3f);
	}
	// min refuses a character written longer than it need be: e0 80 80 decodes to 0, below 0x800.
	// Surrogates and values above U+10FFFF are no characters either.
	if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return 0;
	return len;
}

// The bytes as a JSON string; false when some were not valid UTF-8.
bool json_text(const char *s, std::size_t n)
{
	const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
	bool valid = true;
	std::fputc('"', out);
	for (std::size_t i = 0; i < n;) {
		std::size_t len = utf8_at(u + i, n - i);
		if (len == 0) {
			std::fputs("\\ufffd", out);
			valid = false;
			i++;
			continue;
		}
		unsigned char c = u[i];
		if (len > 1)
			std::fwrite(u + i, 1, len, out);
		else if (c == '"' || c == '\\')
			std::fprintf(out, "\\%c", c);
		else if (c < 0x20 || c == 0x7f)
			std::fprintf(out, "\\u%04x", c);
		else
			std::fputc(c, out);
		i += len;
	}
	std::fputc('"', out);
	return valid;
}

const char *verb(finding_kind k)
{
	switch (k) {
	case k_same: return "same";
	case k_changed: return "changed";
	case k_missing: return "missing";
	case k_added: return "added";
	case k_unchecked: return "not checked";
	}
	return "";
}

// What differs, as text: "content f799 -> a040, mode 0755 -> 4755".
void text_changes(const record &o, const record &n)
{
	unsigned d = differences(o, n);
	// Empty until something has been printed, so the first difference has no comma before it.
	const char *sep = "";
	if (d & d_type) {
		std::fprintf(out, "%stype %s -> %s", sep, kind_name(o.kind), kind_name(n.kind));
		sep = ", ";
	}
	if (d & d_content) {
		std::fprintf(out, "%scontent %04x -> %04x", sep, static_cast<unsigned>(o.crc),
		    static_cast<unsigned>(n.crc));
		sep = ", ";
	}
	if (d & d_target) {
		std::fprintf(out, "%starget ", sep);
		put_name(o.target.p, o.target.n);
		std::fputs(" -> ", out);
		put_name(n.target.p, n.target.n);
		sep = ", ";
	}
	if (d & d_mode) {
		std::fprintf(out, "%smode %04o -> %04o", sep, o.mode, n.mode);
		sep = ", ";
	}
	if (d & d_owner) {
		std::fprintf(out, "%sowner %lu -> %lu", sep, o.uid, n.uid);
		sep = ", ";
	}
	if (d & d_group)
		std::fprintf(out, "%sgroup %lu -> %lu", sep, o.gid, n.gid);
}

// Writes the values without escaping, so it is fit only for kind names and digits; targets go
// through json_string. The leading comma relies on a member having been written before.
void json_pair(const char *key, const char *o, const char *n)
{
	std::fprintf(out, ",\"%s\":{\"old\":\"%s\",\"new\":\"%s\"}", key, o, n);
}

void json_changes(const record &o, const record &n)
{
	unsigned d = differences(o, n);
	char a[32], b[32];
	if (d & d_type)
		json_pair("type", kind_name(o.kind), kind_name(n.kind));
	if (d & d_content) {
		std::snprintf(a, sizeof a, "%04x", static_cast<unsigned>(o.crc));
		std::snprintf(b, sizeof b, "%04x", static_cast<unsigned>(n.crc));
		json_pair("content", a, b);
	}
	if (d & d_target) {
		// An object of its own, so that an old_hex or new_hex added by json_string stays beside
		// the value it belongs to.
		std::fputs(",\"target\":{", out);
		json_string("old", o.target.p, o.target.n);
		std::fputc(',', out);
		json_string("new", n.target.p, n.target.n);
		std::fputc('}', out);
	}
	if (d & d_mode) {
		std::snprintf(a, sizeof a, "%04o", o.mode);
		std::snprintf(b, sizeof b, "%04o", n.mode);
		json_pair("mode", a, b);
	}
	if (d & d_owner)
		std::fprintf(out, ",\"owner\":{\"old\":%lu,\"new\":%lu}", o.uid, n.uid);
	if (d & d_group)
		std::fprintf(out, ",\"group\":{\"old\":%lu,\"new\":%lu}", o.gid, n.gid);
}

// A prefix that is not empty marks an accepted finding: text puts it first, as in "accepted
// changed: bin/x: mode 0755 -> 4755", and JSON has a member for it instead. A changed finding must
// carry both records, as both are dereferenced.
void put_finding(const finding &f, const char *prefix)
{
	if (as_json) {
		std::fprintf(out, "{\"finding\":\"%s\"", verb(f.kind));
		if (*prefix != '\0')
			std::fputs(",\"accepted\":true", out);
		std::fputc(',', out);
		json_string("name", f.name, f.n);
		if (f.kind == k_changed)
			json_changes(*f.old, *f.now);
		if (f.kind == k_unchecked) {
			std::fputc(',', out);
			const char *why = std::strerror(f.err);
			json_string("reason", why, std::strlen(why));
		}
		std::fputs("}\n", out);
		return;
	}
	std::fprintf(out, "%s%s: ", prefix, verb(f.kind));
	put_name(f.name, f.n);
	if (f.kind == k_changed) {
		std::fputs(": ", out);
		text_changes(*f.old, *f.now);
	} else if (f.kind == k_unchecked) {
		std::fprintf(out, ": %s", std::strerror(f.err));
	}
	std::fputc('\n', out);
}

}

void set_report(bool json, bool tty, std::FILE *to)
{
	out = to;
	as_json = json;
	on_tty = tty;
}

void json_string(const char *key, const char *s, std::size_t n)
{
	std::fprintf(out, "\"%s\":", key);
	if (json_text(s, n))
		return;
	std::fprintf(out, ",\"%s_hex\":\"", key);
	for (std::size_t i = 0; i < n; i++)
		std::fprintf(out, "%02x", static_cast<unsigned char>(s[i]));
	std::fputc('"', out);
}

// A changed file counts as checked too; missing, added and unchecked ones do not. The tally has no
// initial values of its own, so the caller must zero it before the first finding.
void report(const finding &f, tally &t)
{
	switch (f.kind) {
	case k_same: t.checked++; return;
	case k_changed: t.checked++; t.changed++; break;
	case k_missing: t.missing++; break;
	case k_added: t.added++; break;
	case k_unchecked: t.unchecked++; break;
	}
	put_finding(f, "");
}

void report_accepted(const finding &f)
{
	put_finding(f, "accepted ");
}

int status_of(const tally &t)
{
	// Only whether a count is zero matters, not its size: one added and three changed files give
	// status_added | status_changed.
	return (t.added ? status_added : 0) | (t.missing ? status_missing : 0) |
	    (t.changed ? status_changed : 0) | (t.unchecked ? status_unchecked : 0);
}

void report_summary(const tally &t)
{
	// Only the JSON form carries the status, worked out from the same tally.
	if (as_json)
		std::fprintf(out, "{\"summary\":{\"checked\":%lu,\"changed\":%lu,"
		    "\"missing\":%lu,\"added\":%lu,\"not_checked\":%lu},"
		    "\"status\":%d}\n", t.checked, t.changed, t.missing, t.added,
		    t.unchecked, status_of(t));
	else
		std::fprintf(out, "%lu checked, %lu changed, %lu missing, %lu added, "
		    "%lu not checked\n", t.checked, t.changed, t.missing, t.added,
		    t.unchecked);
}

}
