// Formatted output to a stream and into a character array, without heap.
#include "dos_stdio.h"
#include "plat_bytes.h"
#include "plat_stream.h"

#include <cstdarg>

namespace dos {

namespace {

// Where formatted text goes: a stream, or an array that keeps what fits.
// Text for a stream is gathered in stage and put into the stream when the
// stage is full and at the end of the call: the stream gets the same bytes
// in the same order, with fewer calls.
struct sink {
	FILE *f;
	char *buf;
	std::size_t size;
	std::size_t len;	// everything produced, kept or not
	std::size_t staged;
	bool terminal;		// a stream that is a terminal
	char stage[128];
};

void unstage(sink *k)
{
	if (k->staged > 0)
		plat::stream_put(k->f, k->stage, k->staged);
	k->staged = 0;
}

void emit(sink *k, const char *s, std::size_t n)
{
	if (k->f != nullptr) {
		if (k->staged + n > sizeof k->stage)
			unstage(k);
		if (n > sizeof k->stage) {
			plat::stream_put(k->f, s, n);
		} else {
			plat::copy_bytes(k->stage + k->staged, s, n);
			k->staged += n;
		}
	} else if (k->len + 1 < k->size) {
		std::size_t room = k->size - 1 - k->len;
		plat::copy_bytes(k->buf + k->len, s, n < room ? n : room);
	}
	k->len += n;
}

void emit_pad(sink *k, char c, int n)
{
	char run[16];
	plat::fill_bytes(run, static_cast<unsigned char>(c), sizeof run);
	for (; n > 0; n -= static_cast<int>(sizeof run))
		emit(k, run, n < static_cast<int>(sizeof run) ?
		    static_cast<std::size_t>(n) : sizeof run);
}

// Text of a %s argument (a name, as a rule) on a terminal: each control
// byte is shown as '?', so that a name cannot move the cursor or erase
// what was shown.  Elsewhere the bytes go out as they are.
void emit_arg(sink *k, const char *s, std::size_t n)
{
	if (k->terminal)
		plat::put_masked(s, n,
		    [k](const char *run, std::size_t len) { emit(k, run, len); });
	else
		emit(k, s, n);
}

struct spec_t {
	bool left;	// '-'
	bool zero;	// '0'
	int width;
	int prec;	// -1: none
};

// A field: the text, padded to the width.  arg: the text of a %s
// argument.
void emit_field(sink *k, const spec_t &sp, const char *s, std::size_t n,
    bool arg = false)
{
	int pad = sp.width > static_cast<int>(n) ? sp.width - static_cast<int>(n) : 0;
	if (!sp.left)
		emit_pad(k, ' ', pad);
	if (arg)
		emit_arg(k, s, n);
	else
		emit(k, s, n);
	if (sp.left)
		emit_pad(k, ' ', pad);
}

void emit_number(sink *k, const spec_t &sp, unsigned long v, bool neg,
    unsigned base, bool upper)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char tmp[24];
	int n = 0;
	// The digits from the end of tmp backwards.
	do {
		tmp[sizeof tmp - 1 - n++] = digits[v % base];
		v /= base;
	} while (v != 0);
	if (sp.prec == 0 && n == 1 && tmp[sizeof tmp - 1] == '0')
		n = 0;
	int zeros = sp.prec > n ? sp.prec - n : 0;
	int len = n + zeros + (neg ? 1 : 0);
	if (sp.zero && !sp.left && sp.prec < 0 && sp.width > len) {
		zeros += sp.width - len;
		len = sp.width;
	}
	int pad = sp.width > len ? sp.width - len : 0;
	if (!sp.left)
		emit_pad(k, ' ', pad);
	if (neg)
		emit(k, "-", 1);
	emit_pad(k, '0', zeros);
	emit(k, tmp + sizeof tmp - n, static_cast<std::size_t>(n));
	if (sp.left)
		emit_pad(k, ' ', pad);
}

void vformat(sink *k, const char *fmt, va_list ap)
{
	while (*fmt != '\0') {
		const char *lit = fmt;
		while (*fmt != '\0' && *fmt != '%')
			fmt++;
		if (fmt > lit)
			emit(k, lit, fmt - lit);
		if (*fmt == '\0')
			break;
		fmt++;
		spec_t sp = {false, false, 0, -1};
		for (;; fmt++) {
			if (*fmt == '-')
				sp.left = true;
			else if (*fmt == '0')
				sp.zero = true;
			else
				break;
		}
		if (*fmt == '*') {
			sp.width = va_arg(ap, int);
			if (sp.width < 0) {
				sp.left = true;
				sp.width = -sp.width;
			}
			fmt++;
		}
		for (; *fmt >= '0' && *fmt <= '9'; fmt++)
			sp.width = sp.width * 10 + (*fmt - '0');
		if (*fmt == '.') {
			sp.prec = 0;
			for (fmt++; *fmt >= '0' && *fmt <= '9'; fmt++)
				sp.prec = sp.prec * 10 + (*fmt - '0');
		}
		bool is_long = false;
		if (*fmt == 'l') {
			is_long = true;
			fmt++;
		} else if (*fmt == 'h') {
			fmt++;
		}
		char conv = *fmt;
		if (conv == '\0')
			break;
		fmt++;
		switch (conv) {
		case 'd':
		case 'i': {
			long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
			unsigned long mag = v < 0 ? 0ul - static_cast<unsigned long>(v)
			    : static_cast<unsigned long>(v);
			emit_number(k, sp, mag, v < 0, 10, false);
			break;
		}
		case 'u':
		case 'x':
		case 'X': {
			unsigned long v = is_long ? va_arg(ap, unsigned long)
			    : va_arg(ap, unsigned);
			emit_number(k, sp, v, false, conv == 'u' ? 10 : 16,
			    conv == 'X');
			break;
		}
		case 'c': {
			char c = static_cast<char>(va_arg(ap, int));
			emit_field(k, sp, &c, 1);
			break;
		}
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (s == nullptr)
				s = "(null)";
			std::size_t n = 0;
			while (s[n] != '\0' && (sp.prec < 0 || n < static_cast<std::size_t>(sp.prec)))
				n++;
			emit_field(k, sp, s, n, true);
			break;
		}
		default:
			emit(k, &conv, 1);
			break;
		}
	}
}

int to_stream(FILE *f, const char *fmt, va_list ap)
{
	sink k;
	k.f = f;
	k.buf = nullptr;
	k.size = k.len = k.staged = 0;
	k.terminal = plat::stream_terminal(f);
	vformat(&k, fmt, ap);
	unstage(&k);
	if (plat::stream_done(f) < 0)
		return -1;
	return static_cast<int>(k.len);
}

}

int fprintf(FILE *f, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = to_stream(f, fmt, ap);
	va_end(ap);
	return r;
}

int printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = to_stream(std_out, fmt, ap);
	va_end(ap);
	return r;
}

int snprintf(char *buf, std::size_t size, const char *fmt, ...)
{
	sink k;
	k.f = nullptr;
	k.buf = buf;
	k.size = size;
	k.len = k.staged = 0;
	k.terminal = false;
	va_list ap;
	va_start(ap, fmt);
	vformat(&k, fmt, ap);
	va_end(ap);
	if (size > 0)
		buf[k.len < size ? k.len : size - 1] = '\0';
	return static_cast<int>(k.len);
}

}
