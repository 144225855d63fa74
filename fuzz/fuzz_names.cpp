// The file-name module on arbitrary buffers.
//
// fix_name and show_name get 80 arbitrary bytes, with or without a
// terminator, in a buffer between guards and in a heap block of exactly 80
// bytes (so that AddressSanitizer sees any access past it); the answer of
// the current-directory query comes from the input too: a failure or a
// path of up to 63 characters.  The canonical form is checked against a
// slow model of its steps; the display form against the canonical one.
// is_dot_name and join_name get arbitrary strings.
#include "dos_sys.h"
#include "fnstuff.h"
#include "fuzz_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t name_size = filvet::name_size;
constexpr std::size_t guard = 32;

// The current-directory query as this run answers it.
struct {
	bool fails;
	std::string path;	// at most 63 characters, no NUL
	int asked;		// drive number of the last query, or -1000
	int calls;
} curdir;

int answer_curdir(int drive, char *buf)
{
	curdir.asked = drive;
	curdir.calls++;
	if (curdir.fails)
		return -1;
	// The bytes after the terminator are the query's own business.
	std::memset(buf, 'Q', 64);
	std::memcpy(buf, curdir.path.c_str(), curdir.path.size() + 1);
	return 0;
}

bool is_sep(char c)
{
	return c == '\\' || c == '/';
}

std::string cut(const std::string &s, std::size_t n)
{
	return s.substr(0, n);
}

// The canonical form, step by step.  Sets drive to the number the query
// should get, or -1000 when no query should be made.
std::string model_fix(const unsigned char *buf, int &drive)
{
	drive = -1000;

	// The buffer's 80th byte is a terminator.
	std::string s;
	for (std::size_t i = 0; i < name_size - 1 && buf[i] != 0; i++)
		s += static_cast<char>(buf[i]);

	// Upper case, backslashes, an end at the first newline.
	std::string t;
	for (char c : s) {
		if (c == '\n')
			break;
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
		else if (c == '/')
			c = '\\';
		t += c;
	}

	// Split.
	std::size_t skip = 0;
	while (skip < t.size() && t[skip] == ' ')
		skip++;
	std::string rest = t.substr(skip);
	std::string drv, dir, nm, ext;
	if (rest.size() >= 2 && rest[1] == ':') {
		drv = rest.substr(0, 2);
		rest = rest.substr(2);
	}
	std::string last = rest;
	std::size_t bs = rest.rfind('\\');
	if (bs != std::string::npos) {
		dir = cut(rest.substr(0, bs + 1), 65);
		last = rest.substr(bs + 1);
	}
	nm = last;
	std::size_t dot = last.rfind('.');
	if (dot != std::string::npos) {
		ext = cut(last.substr(dot), 4);
		nm = last.substr(0, dot);
	}
	nm = cut(nm, 8);

	// Completion of a drive without a directory.
	if (!drv.empty() && dir.empty()) {
		drive = static_cast<unsigned char>(drv[0]) - 64;
		dir = "\\";
		if (!curdir.fails)
			dir += curdir.path;
	}

	// Merge.
	std::string out;
	if (!drv.empty()) {
		out += drv[0];
		out += ':';
	}
	if (!dir.empty()) {
		out += dir;
		if (!is_sep(dir.back()))
			out += '\\';
	}
	out += nm;
	out += ext;

	if (out.size() > 1 && out.back() == '\\')
		out.pop_back();
	return out;
}

std::string display_of(const std::string &canon)
{
	std::string d = canon;
	for (char &c : d) {
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
		else if (c == '\\')
			c = '/';
	}
	return d;
}

int model_dot(const std::string &name)
{
	std::string last = name;
	std::size_t sep = name.find_last_of("\\/");
	if (sep != std::string::npos)
		last = name.substr(sep + 1);
	return last == "." || last == ".." ? 1 : 0;
}

// Returns false for a null result.
bool model_join(const std::string &dir, const std::string &file, std::string &out)
{
	if (dir.empty()) {
		if (file.size() + 1 >= name_size)
			return false;
		out = file;
		return true;
	}
	std::string d = dir;
	if (is_sep(d.back()))
		d.pop_back();
	if (d.size() + 1 + file.size() >= name_size)
		return false;
	out = d + "\\" + file;
	return true;
}

// A NUL-terminated copy in a heap block of its exact size.
char *exact_copy(const std::string &s)
{
	char *p = static_cast<char *>(std::malloc(s.size() + 1));
	std::memcpy(p, s.c_str(), s.size() + 1);
	return p;
}

// What a name operation left in a buffer: its text up to the terminator,
// which must lie within the 80 bytes.
std::string result_in(const char *buf)
{
	const void *nul = std::memchr(buf, 0, name_size);
	fuzz::check(nul != nullptr, "no terminator within 80 bytes");
	return std::string(buf, static_cast<const char *>(nul));
}

void check_guards(const unsigned char *area)
{
	for (std::size_t i = 0; i < guard; i++) {
		fuzz::check(area[i] == 0xee, "write before the name buffer");
		fuzz::check(area[guard + name_size + i] == 0xee,
		    "write after the name buffer");
	}
}

// One name operation on the 80 bytes, in the guarded buffer and in an
// exact heap block; both must give the same result.
std::string run(char *(*fn)(char *), const unsigned char *bytes, int &asked,
    int &calls)
{
	unsigned char area[guard + name_size + guard];
	std::memset(area, 0xee, sizeof area);
	std::memcpy(area + guard, bytes, name_size);
	char *buf = reinterpret_cast<char *>(area + guard);

	curdir.asked = -1000;
	curdir.calls = 0;
	fuzz::check(fn(buf) == buf, "result is not the buffer");
	check_guards(area);
	std::string r = result_in(buf);
	asked = curdir.asked;
	calls = curdir.calls;

	char *heap = static_cast<char *>(std::malloc(name_size));
	std::memcpy(heap, bytes, name_size);
	fuzz::check(fn(heap) == heap, "result is not the buffer");
	fuzz::check(result_in(heap) == r, "same name, other result");
	std::free(heap);
	return r;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider in(data, size);

	// The path, or the path filled up to the longest the query gives.
	curdir.fails = in.ConsumeBool();
	bool longest = in.ConsumeBool();
	curdir.path = in.ConsumeRandomLengthString(63);
	curdir.path = curdir.path.substr(0, curdir.path.find('\0'));
	if (longest)
		curdir.path.resize(63, 'D');
	dos::test_set_curdir(answer_curdir);

	std::string dir = in.ConsumeRandomLengthString(120);
	dir = dir.substr(0, dir.find('\0'));
	std::string file = in.ConsumeRandomLengthString(120);
	file = file.substr(0, file.find('\0'));

	// The name: the rest, in 80 bytes; what is short of 80 is filled with
	// a byte of the input's choosing, NUL or not.
	std::vector<unsigned char> bytes = in.ConsumeBytes<unsigned char>(name_size);
	unsigned char pad = bytes.size() < name_size && !bytes.empty() ?
	    bytes.back() : 0;
	bytes.resize(name_size, pad);

	int want_drive;
	std::string want = model_fix(bytes.data(), want_drive);
	fuzz::check(want.size() <= name_size - 1, "the model made a long name");

	int asked, calls;
	std::string canon = run(filvet::fix_name, bytes.data(), asked, calls);
	fuzz::check(canon.size() <= name_size - 1, "canonical form too long");
	fuzz::check(canon == want, "canonical form");
	fuzz::check(calls == (want_drive == -1000 ? 0 : 1),
	    "current-directory queries");
	fuzz::check(asked == want_drive, "drive number of the query");

	std::string shown = run(filvet::show_name, bytes.data(), asked, calls);
	fuzz::check(shown == display_of(canon), "display form");

	// A second canonical form need not equal the first, but it keeps the
	// limits.
	unsigned char again[name_size];
	std::memset(again, 0xee, sizeof again);
	std::memcpy(again, canon.c_str(), canon.size() + 1);
	std::string twice = run(filvet::fix_name, again, asked, calls);
	fuzz::check(twice == model_fix(again, want_drive), "second canonical form");

	// The dot-name test, on the forms and on the raw strings.
	for (const std::string *s : {&canon, &shown, &dir, &file}) {
		char *p = exact_copy(*s);
		fuzz::check(filvet::is_dot_name(p) == model_dot(*s), "is_dot_name");
		std::free(p);
	}

	// Joining: the documented result, or null with the join buffer as it
	// was.
	char *d = exact_copy(dir);
	char *f = exact_copy(file);
	char *g = exact_copy(canon);
	std::string before;
	char *prev = filvet::join_name("", "X");
	fuzz::check(prev != nullptr && std::strcmp(prev, "X") == 0, "join of X");
	struct {
		const char *dir;
		const char *file;
	} joins[] = {{d, f}, {g, f}, {d, g}, {"", f}, {d, ""}};
	for (const auto &j : joins) {
		std::string want_join;
		bool ok = model_join(j.dir, j.file, want_join);
		before = result_in(prev);
		char *got = filvet::join_name(j.dir, j.file);
		if (!ok) {
			fuzz::check(got == nullptr, "join_name gave a long name");
			fuzz::check(result_in(prev) == before,
			    "failed join changed the join buffer");
			continue;
		}
		fuzz::check(got != nullptr, "join_name failed");
		std::string r = result_in(got);
		fuzz::check(r.size() <= name_size - 1, "joined name too long");
		fuzz::check(r == want_join, "joined name");
		prev = got;
	}
	std::free(d);
	std::free(f);
	std::free(g);
	return 0;
}
