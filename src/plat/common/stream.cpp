// Buffered streams over the handles of the platform's backend.
//
// Each stream owns a 512-byte buffer.  A write buffer holds bytes as they
// go out, after the line-feed translation, and is written out only when it
// is full, at a close and at the ordinary exit; an unbuffered stream writes
// out what it holds at the end of every output call.  A read buffer is
// filled 512 bytes at a time, except that a block read of a buffer's size
// or more goes straight into the caller's memory.
#include "dos_errno.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "plat_handle.h"
#include "plat_bytes.h"
#include "plat_stream.h"
#include "plat_text.h"

#include <string_view>

namespace dos {

enum : unsigned {
	f_read = 1,
	f_write = 2,
	f_text = 4,
	f_eof = 8,
	f_error = 16,
	f_unbuf = 32,
	f_lazy = 64,	// a standard stream: its handle not looked at yet
};

constexpr std::size_t buf_size = 512;

struct FILE {
	plat::handle *h;	// null: the slot is free (or, for a standard
				// stream, its handle not looked at yet)
	int std_handle;		// a standard stream's handle number
	unsigned flags;
	std::size_t rpos;	// reading: next byte of buf
	std::size_t rend;	// reading: end of the bytes in buf
	std::size_t wlen;	// writing: bytes held in buf
	int err;		// the first error the stream met
	unsigned char buf[buf_size];
};

namespace {

// MS-DOS gives a process 20 handles, five of them taken by the standard
// devices.
constexpr int max_open = 15;

FILE out_stream = {nullptr, 1, f_write | f_text | f_lazy, 0, 0, 0, 0, {}};
FILE err_stream = {nullptr, 2, f_write | f_text | f_unbuf | f_lazy, 0, 0, 0, 0, {}};
FILE files[max_open];

// What a standard stream's handle is shows at its first use: standard
// output is unbuffered on a character device only.
void decide_buffering(FILE *f)
{
	if (!(f->flags & f_lazy))
		return;
	f->flags &= ~f_lazy;
	f->h = plat::handle_std(f->std_handle);
	if (plat::handle_chardev(f->h))
		f->flags |= f_unbuf;
}

void set_error(FILE *f)
{
	f->flags |= f_error;
	if (f->err == 0)
		f->err = errnum;
}

// Writes out the buffer.  A failed write loses the data that it carried.
int flush(FILE *f)
{
	if (f->wlen == 0)
		return 0;
	int r = plat::handle_write(f->h, f->buf, f->wlen);
	f->wlen = 0;
	if (r < 0) {
		set_error(f);
		return -1;
	}
	return 0;
}

inline void put_byte(FILE *f, unsigned char c)
{
	if (f->wlen == buf_size)
		flush(f);
	f->buf[f->wlen++] = c;
}

// Copies bytes into the buffer a stretch at a time, writing it out only
// when it is full and more bytes follow, as put_byte does.
void put_bytes(FILE *f, const unsigned char *p, std::size_t n)
{
	while (n > 0) {
		if (f->wlen == buf_size)
			flush(f);
		std::size_t k = buf_size - f->wlen;
		if (k > n)
			k = n;
		plat::copy_bytes(f->buf + f->wlen, p, k);
		f->wlen += k;
		p += k;
		n -= k;
	}
}

// Refills the read buffer.  Returns false at the end of the data, after
// which the stream gives nothing more.
bool fill(FILE *f)
{
	if (f->flags & (f_eof | f_error))
		return false;
	long got = plat::handle_read(f->h, f->buf, buf_size);
	if (got <= 0) {
		if (got < 0)
			set_error(f);
		else
			f->flags |= f_eof;
		return false;
	}
	f->rpos = 0;
	f->rend = got;
	return true;
}

// The next character, or eof.  A text stream drops carriage returns and
// ends at a Ctrl-Z.
int get_char(FILE *f)
{
	for (;;) {
		if (f->rpos == f->rend && !fill(f))
			return eof;
		unsigned char c = f->buf[f->rpos++];
		if (!(f->flags & f_text))
			return c;
		plat::text_step step = plat::text_byte(c);
		if (step == plat::text_drop)
			continue;
		if (step == plat::text_end) {
			f->flags |= f_eof;
			f->rpos = f->rend;
			return eof;
		}
		return c;
	}
}

// Copies up to room bytes that get_char would give unchanged, none of
// them of a class in stop, from the read buffer to s; the bytes that need
// a look are left to get_char.  Returns how many it took.
std::size_t take_run(FILE *f, char *s, std::size_t room, unsigned stop)
{
	if (f->flags & f_text)
		stop |= plat::class_text;
	const unsigned char *b = f->buf + f->rpos;
	std::size_t n = f->rend - f->rpos;
	if (n > room)
		n = room;
	std::size_t k = 0;
	for (; k < n && !(plat::byte_classes[b[k]] & stop); k++)
		s[k] = static_cast<char>(b[k]);
	f->rpos += k;
	return k;
}

// Puts back the character that get_char returned last.
void unget_char(FILE *f)
{
	f->rpos--;
}

// The stream's characters as the shared line and record reading takes
// them.
int source_get(void *ctx)
{
	return get_char(static_cast<FILE *>(ctx));
}

void source_unget(void *ctx, int)
{
	unget_char(static_cast<FILE *>(ctx));
}

std::size_t source_run(void *ctx, char *s, std::size_t room, unsigned stop)
{
	return take_run(static_cast<FILE *>(ctx), s, room, stop);
}

plat::text_source text_of(FILE *f)
{
	return {source_get, source_unget, source_run, f};
}

FILE *open_file(const char *name, const char *mode)
{
	unsigned flags;
	plat::open_how how;
	if (mode[0] == 'r') {
		flags = f_read;
		how = plat::open_read;
	} else if (mode[0] == 'w') {
		flags = f_write;
		how = plat::open_write;
	} else {
		plat::fail_dos(e_invfn);
		return nullptr;
	}
	// The text inputs are the lists of the passes, which may come from a
	// FIFO whose writer has not come yet; a file read as raw bytes is
	// one that is checksummed, and never waits for anyone.
	if (std::string_view(mode).find('b') == std::string_view::npos) {
		flags |= f_text;
		if (how == plat::open_read)
			how = plat::open_read_wait;
	}

	FILE *f = nullptr;
	for (FILE &slot : files)
		if (slot.h == nullptr) {
			f = &slot;
			break;
		}
	if (f == nullptr) {
		plat::fail_dos(e_mfile);
		return nullptr;
	}
	plat::handle *h = plat::handle_open(name, how);
	if (h == nullptr)
		return nullptr;
	f->h = h;
	f->flags = flags;
	f->rpos = f->rend = f->wlen = 0;
	f->err = 0;
	return f;
}

}

FILE *const std_out = &out_stream;
FILE *const std_err = &err_stream;

FILE *fopen(const char *name, const char *mode)
{
	return open_file(name, mode);
}

namespace {

// Closes the stream; a file written with every byte gone out is kept when
// keep asks for it.
int close_stream(FILE *f, bool keep)
{
	int r = 0;
	if (f->flags & f_write) {
		flush(f);
		keep = keep && f->err == 0;
	}
	if (f->err != 0) {
		errnum = f->err;
		r = eof;
	}
	plat::handle *h = f->h;
	f->h = nullptr;
	f->flags = 0;
	int saved = errnum;
	if (plat::handle_close(h, keep) < 0) {
		// The first failure is the one reported.
		if (r == eof)
			errnum = saved;
		r = eof;
	}
	return r;
}

}

int fclose(FILE *f)
{
	return close_stream(f, true);
}

int fdiscard(FILE *f)
{
	close_stream(f, false);
	return 0;
}

std::size_t fread(void *buf, std::size_t size, std::size_t n, FILE *f)
{
	if (size == 0 || n == 0)
		return 0;
	if (!(f->flags & f_read) || n > static_cast<std::size_t>(-1) / size) {
		plat::fail_dos(e_invfn);
		return 0;
	}
	unsigned char *p = static_cast<unsigned char *>(buf);
	std::size_t want = size * n;
	std::size_t got = 0;
	if (f->flags & f_text) {
		for (int c; got < want && (c = get_char(f)) != eof; got++)
			p[got] = static_cast<unsigned char>(c);
		return got / size;
	}
	std::size_t held = f->rend - f->rpos;
	if (held > 0) {
		got = held < want ? held : want;
		plat::copy_bytes(p, f->buf + f->rpos, got);
		f->rpos += got;
	}
	while (got < want && !(f->flags & (f_eof | f_error))) {
		if (want - got < buf_size) {
			if (!fill(f))
				break;
			std::size_t take = f->rend - f->rpos;
			if (take > want - got)
				take = want - got;
			plat::copy_bytes(p + got, f->buf + f->rpos, take);
			f->rpos += take;
			got += take;
			continue;
		}
		long r = plat::handle_read(f->h, p + got, want - got);
		if (r < 0)
			set_error(f);
		else if (r == 0)
			f->flags |= f_eof;
		else
			got += r;
	}
	return got / size;
}

std::size_t fwrite(const void *buf, std::size_t size, std::size_t n, FILE *f)
{
	if (size == 0 || n == 0)
		return 0;
	if (n > static_cast<std::size_t>(-1) / size) {
		plat::fail_dos(e_invfn);
		return 0;
	}
	plat::stream_put(f, static_cast<const char *>(buf), size * n);
	if (plat::stream_done(f) < 0)
		return 0;
	return n;
}

char *fgets(char *s, int n, FILE *f)
{
	if (n <= 0 || !(f->flags & f_read))
		return nullptr;
	bool was_error = f->flags & f_error;
	std::size_t i = plat::read_line(text_of(f), s, static_cast<std::size_t>(n));
	if (i == 0 || (!was_error && (f->flags & f_error)))
		return nullptr;
	return s;
}

int fscan_record(FILE *f, char *name, std::size_t size, unsigned short *value)
{
	if (!(f->flags & f_read))
		return eof;
	int items = plat::read_record(text_of(f), name, size, value);
	return items < 0 ? eof : items;
}

int fputc(int c, FILE *f)
{
	char ch = static_cast<char>(c);
	plat::stream_put(f, &ch, 1);
	if (plat::stream_done(f) < 0)
		return eof;
	return static_cast<unsigned char>(ch);
}

int fputs(const char *s, FILE *f)
{
	plat::stream_put(f, s, std::string_view(s).size());
	return plat::stream_done(f) < 0 ? eof : 0;
}

int isspace(int c)
{
	return plat::is_space(c) ? 1 : 0;
}

int ferror(FILE *f)
{
	return (f->flags & f_error) != 0;
}

int feof(FILE *f)
{
	return (f->flags & f_eof) != 0;
}

void exit(int status)
{
	flush(&out_stream);
	flush(&err_stream);
	for (FILE &f : files)
		if (f.h != nullptr)
			fclose(&f);
	// Report lines that never arrived are not a success.
	if ((out_stream.flags & f_error) && plat::exit_reports_lost_output()) {
		errnum = out_stream.err;
		perror("filvet: cannot write standard output");
		status = 1;
	}
	exit_now(status);
}

}

namespace plat {

void stream_put(dos::FILE *f, const char *s, std::size_t n)
{
	using namespace dos;
	if (!(f->flags & f_write)) {
		fail_dos(e_invfn);
		set_error(f);
		return;
	}
	decide_buffering(f);
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
	if (!(f->flags & f_text)) {
		put_bytes(f, p, n);
		return;
	}
	while (n > 0) {
		const unsigned char *nl = plat::find_byte(p, '\n', n);
		std::size_t k = nl == nullptr ? n : static_cast<std::size_t>(nl - p);
		put_bytes(f, p, k);
		if (k == n)
			break;
		put_byte(f, '\r');
		put_byte(f, '\n');
		p += k + 1;
		n -= k + 1;
	}
}

bool stream_terminal(dos::FILE *f)
{
	dos::decide_buffering(f);
	return f->h != nullptr && handle_terminal(f->h);
}

handle *stream_handle(dos::FILE *f)
{
	return f->h;
}

std::size_t stream_unread(dos::FILE *f)
{
	return f->rend - f->rpos;
}

int stream_done(dos::FILE *f)
{
	using namespace dos;
	if (!(f->flags & f_write))
		return -1;
	if (f->flags & f_unbuf)
		return flush(f);
	return 0;
}

}
