/*
 * Turns a record into its line of text and back, and names the kinds of files. put_record writes
 * the fields and passes names through escape; parse_record splits the line with field, reads the
 * values with number and the names with unescape. The reading side is as strict as the writing
 * side is regular: other spellings of a value are refused, so that a record has one text only.
 */
#include "records.h"

#include "plat_bytes.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace audit {

namespace {

// The blank is not plain because it separates fields, nor the backslash because it starts an
// escape.
bool plain(unsigned char c)
{
	return c > 0x20 && c < 0x7f && c != '\\';
}

// The next blank-delimited field of the line from at, moved past it and
// its blank; false at the end of the line.
bool field(char *line, std::size_t n, std::size_t &at, const char *&f,
    std::size_t &len)
{
	// After the last field at is n + 1, so the next call ends here. Two blanks in a row make an
	// empty field, which is false too.
	if (at >= n)
		return false;
	f = line + at;
	const char *blank = static_cast<const char *>(std::memchr(f, ' ', n - at));
	len = blank == nullptr ? n - at : static_cast<std::size_t>(blank - f);
	at += len + 1;
	return len > 0;
}

bool number(const char *f, std::size_t len, int base, unsigned long max,
    unsigned long &v)
{
	if (len == 0 || len > 20)
		return false;
	v = 0;
	for (std::size_t i = 0; i < len; i++) {
		int d = plat::hex_digit(static_cast<unsigned char>(f[i]));
		if (d < 0 || d >= base || (f[i] >= 'A' && f[i] <= 'F'))
			return false;
		// Tested before the multiplication, so v cannot overflow. With max 4294967295 and v
		// 429496729, a last digit 5 passes, as (max - 5) / 10 is 429496729, but 6 gives 429496728
		// and is refused.
		if (v > (max - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base))
			return false;
		v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
	}
	// One way to write each value: no leading zeros in decimal.
	return base != 10 || len == 1 || f[0] != '0';
}

}

void copy(record &to, const record &from)
{
	to.kind = from.kind;
	to.mode = from.mode;
	to.uid = from.uid;
	to.gid = from.gid;
	to.in_crcs = from.in_crcs;
	to.crc = from.crc;
	assign(to.name, from.name.p, from.name.n);
	// A record that never had a target may hold a null pointer here.
	assign(to.target, from.target.p == nullptr ? "" : from.target.p, from.target.n);
}

void escape(std::FILE *f, const char *s, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++) {
		// Unsigned, so that a byte such as 0xc3 is written \xc3 and not with its sign extended.
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (plain(c))
			std::putc(c, f);
		else
			std::fprintf(f, "\\x%02x", c);
	}
}

// On false, out may hold the part decoded so far. Text never grows here, as four characters become
// one byte, so n bytes are room enough. "a\x20b" gives "a b", while "\x41" is refused because
// escape writes A as itself.
bool unescape(const char *s, std::size_t n, buf &out)
{
	out.n = 0;
	reserve(out, n);
	for (std::size_t i = 0; i < n; i++) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (c != '\\') {
			if (!plain(c))
				return false;
			append(out, static_cast<char>(c));
			continue;
		}
		if (i + 3 >= n)
			return false;
		if (s[i + 1] != 'x')
			return false;
		int hi = plat::hex_digit(static_cast<unsigned char>(s[i + 2]));
		int lo = plat::hex_digit(static_cast<unsigned char>(s[i + 3]));
		if (hi < 0 || lo < 0 || (s[i + 2] >= 'A' && s[i + 2] <= 'F') ||
		    (s[i + 3] >= 'A' && s[i + 3] <= 'F'))
			return false;
		unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
		// Only what escape writes: a plain byte is never escaped, and
		// no name holds a NUL.
		if (plain(b) || b == 0)
			return false;
		append(out, static_cast<char>(b));
		i += 3;
	}
	return true;
}

// A regular file may give "f 0644 1000 100 c f799 a\x20b"; only a link has a further field.
void put_record(std::FILE *f, const record &r)
{
	std::fprintf(f, "%c %04o %lu %lu %c ", r.kind, r.mode, r.uid, r.gid,
	    r.in_crcs ? 'c' : '-');
	if (r.crc >= 0)
		std::fprintf(f, "%04x ", static_cast<unsigned>(r.crc));
	else
		std::fputs("- ", f);
	escape(f, r.name.p, r.name.n);
	if (r.kind == 'l') {
		std::putc(' ', f);
		escape(f, r.target.p, r.target.n);
	}
	std::putc('\n', f);
}

// Fills r as it goes, so after false r is partly overwritten and must not be used. A blank at the
// end needs its own test, since field steps over it and leaves at equal to n.
bool parse_record(char *line, std::size_t n, record &r)
{
	std::size_t at = 0, len;
	const char *f;
	unsigned long v;
	if (!field(line, n, at, f, len) || len != 1 || kind_name(f[0]) == nullptr)
		return false;
	r.kind = f[0];
	if (!field(line, n, at, f, len) || len != 4 || !number(f, len, 8, 07777, v))
		return false;
	r.mode = static_cast<unsigned>(v);
	if (!field(line, n, at, f, len) || !number(f, len, 10, 0xffffffffUL, r.uid) ||
	    !field(line, n, at, f, len) || !number(f, len, 10, 0xffffffffUL, r.gid))
		return false;
	if (!field(line, n, at, f, len) || len != 1 || (f[0] != 'c' && f[0] != '-'))
		return false;
	r.in_crcs = f[0] == 'c';
	if (!field(line, n, at, f, len))
		return false;
	if (r.kind == 'f') {
		if (len != 4 || !number(f, len, 16, 0xffff, v))
			return false;
		r.crc = static_cast<int>(v);
	} else {
		if (len != 1 || f[0] != '-' || r.in_crcs)
			return false;
		r.crc = -1;
	}
	if (!field(line, n, at, f, len) || !unescape(f, len, r.name))
		return false;
	// r may be reused from line to line, so a former link's target is emptied here, with p made
	// non-null even for other kinds.
	r.target.n = 0;
	reserve(r.target, 0);
	r.target.p[0] = '\0';
	if (r.kind == 'l') {
		if (!field(line, n, at, f, len) || !unescape(f, len, r.target))
			return false;
	}
	// Nothing after the last field, and no blank at the end.
	return at >= n && line[n - 1] != ' ';
}

// '?' has no kind_name, so parse_record would refuse a record that carried it.
char kind_of(unsigned long st_mode)
{
	switch (st_mode & S_IFMT) {
	case S_IFREG: return 'f';
	case S_IFDIR: return 'd';
	case S_IFLNK: return 'l';
	case S_IFIFO: return 'p';
	case S_IFSOCK: return 's';
	case S_IFCHR: return 'c';
	case S_IFBLK: return 'b';
	}
	return '?';
}

const char *kind_name(char kind)
{
	switch (kind) {
	case 'f': return "regular file";
	case 'd': return "directory";
	case 'l': return "symbolic link";
	case 'p': return "FIFO";
	case 's': return "socket";
	case 'c': return "character device";
	case 'b': return "block device";
	}
	return nullptr;
}

}
