// What the formatter needs of the streams.  Only platform code includes it.
#pragma once
#include "dos_stdio.h"

#include <cstddef>

namespace plat {

// Puts n bytes through the stream's text translation into its buffer.
void stream_put(dos::FILE *f, const char *s, std::size_t n);

// Whether the stream writes to a terminal.
bool stream_terminal(dos::FILE *f);

// Ends one output call: an unbuffered stream writes out what it holds.
// Returns 0, or -1 when the stream met a write error.
int stream_done(dos::FILE *f);

struct handle;

// The handle beneath an open stream.
handle *stream_handle(dos::FILE *f);

// The bytes read into the stream's buffer that the program has not taken.
std::size_t stream_unread(dos::FILE *f);

}
