// Line exchange with the peer on standard input and output, and the opening
// of a transport connection onto them.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes text and flushes; 0, or EOF when the stream could not be written.
int send_line(const char* text, FILE* stream);

// Writes length bytes, NUL bytes included, and flushes; 0 or EOF.
int send_bytes(const char* data, size_t length, FILE* stream);

// Reads one piece of at most 255 bytes, up to and including a newline, into
// buffer (256 bytes, NUL-terminated).  Returns the piece's true length, NUL
// bytes included; 0 at end of input, -1 on a read error.
long read_piece(char* buffer, FILE* stream);

// Takes up to room bytes that the stream already holds in its buffer,
// without reading; the count taken.
long take_held(char* buffer, long room, FILE* stream);

// Makes a read from the connection on fd fail when nothing arrives for that
// many seconds (0: wait for ever).  0, or -1 when fd is not a socket or the
// limit cannot be set.
int set_read_limit(int fd, int seconds);

// The same for a write that the peer does not take up: it fails with
// EAGAIN when the connection takes nothing for that many seconds.
int set_write_limit(int fd, int seconds);

// Whether a read from the peer failed because the read limit ran out; from
// then on read_piece fails at once.  A caller that reads the connection
// itself notes such a failure with note_read_timeout.
bool read_timed_out();
void note_read_timeout();

// Sends the line in buffer and reads one reply into it; ends the run with 106
// when no reply can be read, saying so on standard error when the read
// limit ran out.
void exchange_line(char* buffer, int trace);

// Connects to the softhaul service on host over network ("any", "tcp",
// "tcp6"); the connection becomes descriptors 0 and 1.
int net_connect(const char* host, const char* network);
