// Buffered streams, as the program uses the C library's on MS-DOS.
//
// Text streams write each line feed as CR LF and never write a Ctrl-Z;
// reading a text stream drops every carriage return and ends at a Ctrl-Z.
// Binary streams translate nothing.  The error stream is unbuffered;
// standard output is unbuffered on a character device and fully buffered in
// 512-byte blocks otherwise; opened files get 512-byte buffers.  Nothing is
// flushed but a full buffer and the ordinary exit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dos {

struct FILE;

extern FILE *const std_out;
extern FILE *const std_err;

constexpr int eof = -1;

// Modes "r", "rb", "w", "wb" (writing creates the file or empties it).
// Null on failure, with errnum set.
FILE *fopen(const char *name, const char *mode);

// Writes out what is buffered and closes.  Returns eof when the stream lost
// data (a write failed now or earlier), met a read error, or the close
// failed; errnum then says why, the first failure first.  On a host, a
// file opened with "w" replaces the file of its name only here, and only
// when every byte was written.
int fclose(FILE *f);

// Closes a stream without keeping what was written where the system can
// (a host then leaves the file it would have replaced as it was; MS-DOS
// has written it in place).  Returns 0.
int fdiscard(FILE *f);

std::size_t fread(void *buf, std::size_t size, std::size_t n, FILE *f);
std::size_t fwrite(const void *buf, std::size_t size, std::size_t n, FILE *f);

// Reads at most n-1 characters, stopping after a line feed; null when
// nothing was read at the end of the input or on a read error.
char *fgets(char *s, int n, FILE *f);

// Reads one record of the pattern "%s %x": a white-space delimited name into
// name (at most size-1 characters; the rest of a longer token is skipped)
// and a hexadecimal field, cut to 16 bits, into *value.  Returns eof when
// the input ends before a name, else the number of items stored (1 or 2);
// *value is left alone when no number could be read.
int fscan_record(FILE *f, char *name, std::size_t size, unsigned short *value);

// Whether c is white space as fscan_record reads it (blank, tab, line feed,
// vertical tab, form feed, carriage return).
int isspace(int c);

int fputc(int c, FILE *f);
int fputs(const char *s, FILE *f);

// The formats understand %d %i %u %x %X %c %s %% with the flags '-' and
// '0', a field width and a precision.
int fprintf(FILE *f, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int snprintf(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

int ferror(FILE *f);
int feof(FILE *f);

// The ordinary exit: writes out every stream, closes every file, ends the
// process with the status.  On a host, standard output that lost data is
// reported on the error stream and makes the status 1.
[[noreturn]] void exit(int status);

}
