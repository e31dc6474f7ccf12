// The input stream's file source: reads a file object one character at a
// time for the parsers (hx_istream.h), as the output stream's file sink
// writes one.
//
// The end of the file ends the stream; so does a read error, whose error
// stack is dropped (a parser then reports what it expected at the end). The
// stream does not own the file, which must outlive the attachment.
#ifndef HALVEX_DISK_HX_ISTREAM_FILE_H
#define HALVEX_DISK_HX_ISTREAM_FILE_H

struct i_stream;
struct file_object;

// Attaches `f` as the source of `is`, length unknown.
void is_attach_file(i_stream* is, file_object* f);

#endif
