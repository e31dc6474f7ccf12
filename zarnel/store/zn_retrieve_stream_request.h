// Retrieve stream requests: one asynchronous read of a BLOB, `length`
// bytes from BLOB offset `offset`, written into a stream buffer
// (zn_stream_buffer.h).
//
// The holder creates a request and fills in buffer, offset and length,
// issues it to a local retrieve stream (zn_retrieve_stream.h), which sets
// the token (1 for the first request a stream accepts, then counting up);
// the stream's thread sets bytes on success or the error on failure (a
// cancel of a queued request sets error 10017). The holder collects it,
// reads the outcome, destroys the buffer and then the request.
//
//   zn_retrieve_stream_request* r = zn_retrieve_stream_request_create();
//   zn_retrieve_stream_request_set_buffer(r, buffer);
//   zn_retrieve_stream_request_set_offset(r, blob_offset);
//   zn_retrieve_stream_request_set_length(r, n);
//   ... issue, next ...
//   u64 es = zn_retrieve_stream_request_get_error(r);   // a copy, or 0
//
// Ownership: the error stack is the only member the request owns. The
// buffer is not owned: whoever destroys the request destroys the buffer
// too, first. set_error takes over the stack it is given and frees the one
// held before; get_error hands out an independent copy.
//
// Errors: none at run time. Misuse (a NULL or stale request) is an
// assertion: "Retrieve stream request is NULL.", "Retrieve stream request
// magic 1.", "Retrieve stream request magic 2.".
//
// Thread safety: none; plain data. The retrieve stream says who may touch
// a request when (zn_retrieve_stream.h).
#ifndef ZARNEL_STORE_ZN_RETRIEVE_STREAM_REQUEST_H
#define ZARNEL_STORE_ZN_RETRIEVE_STREAM_REQUEST_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct zn_retrieve_stream_request;
struct zn_stream_buffer;

inline constexpr u32 ZN_RETRIEVE_STREAM_REQUEST_MAG1 =
    ZN_KIND_RETRIEVE_STREAM_REQUEST;  // 0xBBD6FB06
inline constexpr u32 ZN_RETRIEVE_STREAM_REQUEST_MAG2 = 0x7F0BB463;

// A new request with every field 0 (no buffer, token 0, no error).
zn_retrieve_stream_request* zn_retrieve_stream_request_create();

// Frees the error stack if one is held, then the request; the buffer is
// left alive. NULL does nothing.
void zn_retrieve_stream_request_destroy(zn_retrieve_stream_request* request);

// The guard check, called on entry to every operation.
void zn_retrieve_stream_request_check(const zn_retrieve_stream_request* request);

// ------------------------------------------------------------ setters

void zn_retrieve_stream_request_set_buffer(zn_retrieve_stream_request* request,
                                           zn_stream_buffer* buffer);
// The BLOB offset of the first byte wanted.
void zn_retrieve_stream_request_set_offset(zn_retrieve_stream_request* request, u64 offset);
// The bytes wanted.
void zn_retrieve_stream_request_set_length(zn_retrieve_stream_request* request, u64 length);
void zn_retrieve_stream_request_set_token(zn_retrieve_stream_request* request, u64 token);
// Bytes written into the buffer (the outcome on success).
void zn_retrieve_stream_request_set_bytes(zn_retrieve_stream_request* request, u64 bytes);
// Free for the holder; the retrieve stream never touches it.
void zn_retrieve_stream_request_set_user_value(zn_retrieve_stream_request* request, u64 value);
// Frees the stack already held, if any, and takes ownership of `error`
// (0 clears it).
void zn_retrieve_stream_request_set_error(zn_retrieve_stream_request* request, u64 error);

// ------------------------------------------------------------ getters

zn_stream_buffer* zn_retrieve_stream_request_get_buffer(const zn_retrieve_stream_request* request);
u64 zn_retrieve_stream_request_get_offset(const zn_retrieve_stream_request* request);
u64 zn_retrieve_stream_request_get_length(const zn_retrieve_stream_request* request);
u64 zn_retrieve_stream_request_get_token(const zn_retrieve_stream_request* request);
u64 zn_retrieve_stream_request_get_bytes(const zn_retrieve_stream_request* request);
u64 zn_retrieve_stream_request_get_user_value(const zn_retrieve_stream_request* request);
// A copy of the held error stack (code and every line), which the caller
// owns and frees, or 0 when none is held; the request keeps its own.
u64 zn_retrieve_stream_request_get_error(const zn_retrieve_stream_request* request);

#endif
