// Stream buffers: the destination of one asynchronous retrieve request, a
// run of bytes that retrieved BLOB data is written into, with a position
// saying how far it has been filled.
//
// Two kinds, told apart by a type word that never changes:
//   - plain (ZN_STREAM_BUFFER_PLAIN): ordinary memory, either the caller's
//     (create; never freed here) or the buffer's own from the Halvex
//     allocator (create_allocated; freed by destroy);
//   - shared (ZN_STREAM_BUFFER_SHARED): a shared-memory segment a client on
//     this host created and names by a key, so retrieved bytes land in the
//     client's memory without a copy over the connection. Nothing is
//     attached at creation: the first zn_stream_buffer_get_data maps it,
//     through the pool's server access when one is given (which shares one
//     mapping among every buffer of the same key and keeps it), else by
//     attaching it read-write itself. Either way only a segment owned by
//     the server's effective user is used: any local user may name a key,
//     and the server must not read and write memory another user handed it.
//
//   zn_stream_buffer* b = zn_stream_buffer_create_allocated(n);
//   zn_stream_buffer_set_offset(b, 40);
//   void* p = nullptr;
//   u64 es = zn_stream_buffer_get_data(b, &p);    // p is data + 40
//   ...
//   zn_stream_buffer_destroy(b, log);
//
// Invariants: offset < length after every set_offset; a shared buffer's
// data is non-NULL exactly when its segment is attached and mapped.
//
// Errors: only the mapping of a shared buffer fails at run time; its error
// stack (the caller owns it) comes from the server access or the attach,
// and the buffer is left unmapped. Every other misuse is an assertion: a
// NULL or stale buffer ("p_stream_buffer is NULL.", "Magic 1.", "Magic
// 2."), a shared-only call on a plain buffer ("Buffer type must be
// shared."), an offset at or past the length ("Offset exceeds length."), a
// zero length ("Zero buffer length."), a NULL output pointer ("Null output
// buffer.") or one already holding an address ("Buffer container is in
// use.").
//
// Values that come from a remote client (a length, a starting offset) are
// checked with zn_stream_buffer_valid_request first, so that a client
// cannot reach those assertions.
//
// Thread safety: none. A buffer is owned by one retrieve request at a time;
// the retrieve stream's thread and the stream server hand it over through
// the request. The server access serialises its own segment list.
#ifndef ZARNEL_STORE_ZN_STREAM_BUFFER_H
#define ZARNEL_STORE_ZN_STREAM_BUFFER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_shared_memory_t;
struct log_object;
struct zn_server_access;
struct zn_stream_buffer;

inline constexpr u32 ZN_STREAM_BUFFER_MAG1 = ZN_KIND_STREAM_BUFFER;  // 0x81B94C8A
inline constexpr u32 ZN_STREAM_BUFFER_MAG2 = 0x8086728D;

// The type words; the retrieve stream and the stream server branch on them.
inline constexpr u32 ZN_STREAM_BUFFER_PLAIN = 0x7356DDCD;
inline constexpr u32 ZN_STREAM_BUFFER_SHARED = 0x43E5D61C;

// ------------------------------------------------------------ the object

// Whether a buffer of `length` bytes starting at `offset` may be made: 0
// when it may, else code 8 "Zero buffer length." or "Offset exceeds
// length." (the caller owns the stack). Whoever builds a buffer from a
// remote client's values asks this first, so that those values answer with
// an error instead of reaching the assertions below.
u64 zn_stream_buffer_valid_request(u64 length, u64 offset);

// A plain buffer over `length` bytes of caller memory at `data`, which must
// outlive the buffer and is never freed by it. Offset 0.
// REQUIRES: length > 0 ("Zero buffer length.").
zn_stream_buffer* zn_stream_buffer_create(void* data, u64 length);

// A plain buffer over `length` bytes of its own (uninitialised), freed by
// destroy. Offset 0.
// REQUIRES: length > 0 ("Zero buffer length.").
zn_stream_buffer* zn_stream_buffer_create_allocated(u64 length);

// A shared buffer of `length` bytes over the segment named `key` (copied)
// of hx_shared_memory.h's `type` (1 POSIX, 3 XSI). `access` (may be NULL)
// is the pool's server access; it must outlive the buffer. Nothing is
// attached until the first zn_stream_buffer_get_data. Offset 0.
zn_stream_buffer* zn_stream_buffer_create_shared(zn_server_access* access, const char* key,
                                                 u32 type, u64 length);

// Releases the memory or the segment and frees the object; NULL does
// nothing. A mapped shared buffer hands its segment back to the server
// access (the mapping stays there), or, without one, unmaps it (an unmap
// error goes to `log` at Warning when `log` is not NULL, and destruction
// goes on) and closes it; the segment itself is never removed. Caller
// memory of a plain buffer is left untouched.
void zn_stream_buffer_destroy(zn_stream_buffer* buffer, log_object* log);

// The guard check, called on entry to every operation.
void zn_stream_buffer_check(const zn_stream_buffer* buffer);

// ------------------------------------------------------------ access

// Writes the address of the byte at the current offset into *out, which
// must hold NULL. The address stays valid until the buffer is destroyed.
// A shared buffer is mapped on the first call: through the server access
// (zn_server_access_get_segment), or attached here read-write, when a
// segment not owned by the server's effective user is code 7 "The shared
// memory segment \"%s\" is not owned by the server's user." and is
// unmapped again. A segment smaller than the buffer is code 8 "Buffer
// length exceeds shared memory segment size." and is given back. On any
// error *out and the buffer are unchanged.
u64 zn_stream_buffer_get_data(zn_stream_buffer* buffer, void** out);

// ZN_STREAM_BUFFER_PLAIN or ZN_STREAM_BUFFER_SHARED.
u32 zn_stream_buffer_get_type(const zn_stream_buffer* buffer);
u64 zn_stream_buffer_get_offset(const zn_stream_buffer* buffer);
u64 zn_stream_buffer_get_length(const zn_stream_buffer* buffer);
// length - offset.
u64 zn_stream_buffer_get_remaining(const zn_stream_buffer* buffer);

// REQUIRES: offset < length ("Offset exceeds length.").
void zn_stream_buffer_set_offset(zn_stream_buffer* buffer, u64 offset);

// Shared buffers only ("Buffer type must be shared."). The segment (NULL
// until mapped; owned by the buffer or the server access, valid while the
// buffer lives), and the key text (the buffer's copy).
hx_shared_memory_t* zn_stream_buffer_get_shared_memory(const zn_stream_buffer* buffer);
const char* zn_stream_buffer_get_key(const zn_stream_buffer* buffer);
// The segment's type as the mapped segment reports it; before the mapping,
// the type the buffer was created with.
u32 zn_stream_buffer_get_shared_memory_type(const zn_stream_buffer* buffer);

#endif
