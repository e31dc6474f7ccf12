/*
 * Holds the parameters and outcome of one read in a heap object whose layout is known only here,
 * so other code goes through these functions. Each accessor runs the guard check before touching a
 * field; nearly all then do a plain load or store, with no range check and no comparison between
 * fields. The error stack is the exception: its setter frees what it replaces, its getter copies,
 * and destroy frees what is left.
 */
#include "zarnel/store/zn_retrieve_stream_request.h"

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"

// The magics are the first and last members, so a write running in from either end changes one of
// them. New fields belong between the two.
struct zn_retrieve_stream_request {
  u32 mag1;                  // ZN_RETRIEVE_STREAM_REQUEST_MAG1; complemented when destroyed
  zn_stream_buffer* buffer;  // destination; not owned
  u64 offset;                // BLOB offset of the first byte wanted
  u64 length;                // bytes wanted
  u64 token;                 // given at issue, from 1; 0 before
  u64 error;                 // outcome on failure (owned), 0 when none
  u64 bytes;                 // outcome on success: bytes written into the buffer
  u64 user_value;            // the holder's
  u32 mag2;                  // ZN_RETRIEVE_STREAM_REQUEST_MAG2; complemented when destroyed
};

// ------------------------------------------------------------ the object

zn_retrieve_stream_request* zn_retrieve_stream_request_create() {
  // The empty braces zero every field. set_error and destroy rely on that, since both free any
  // nonzero error.
  auto* request = new zn_retrieve_stream_request{};
  hx_guard_set(request, ZN_RETRIEVE_STREAM_REQUEST_MAG1, ZN_RETRIEVE_STREAM_REQUEST_MAG2);
  return request;
}

void zn_retrieve_stream_request_check(const zn_retrieve_stream_request* request) {
  HX_GUARD_CHECK(request, ZN_RETRIEVE_STREAM_REQUEST_MAG1, ZN_RETRIEVE_STREAM_REQUEST_MAG2,
                 "Retrieve stream request is NULL.", "Retrieve stream request magic 1.",
                 "Retrieve stream request magic 2.");
}

void zn_retrieve_stream_request_destroy(zn_retrieve_stream_request* request) {
  // Must precede the check, which treats NULL as misuse.
  if (request == nullptr) return;
  zn_retrieve_stream_request_check(request);
  if (request->error) es_free(request->error);
  // Comes after the check, which expects intact magics, and before delete, while the memory is
  // still the request's.
  hx_guard_clear(request, ZN_RETRIEVE_STREAM_REQUEST_MAG1, ZN_RETRIEVE_STREAM_REQUEST_MAG2);
  delete request;
}

// ------------------------------------------------------------ setters

void zn_retrieve_stream_request_set_buffer(zn_retrieve_stream_request* request,
                                           zn_stream_buffer* buffer) {
  zn_retrieve_stream_request_check(request);
  // A buffer set earlier is dropped without being released, so the caller must still hold its
  // pointer.
  request->buffer = buffer;
}

void zn_retrieve_stream_request_set_offset(zn_retrieve_stream_request* request, u64 offset) {
  zn_retrieve_stream_request_check(request);
  request->offset = offset;
}

void zn_retrieve_stream_request_set_length(zn_retrieve_stream_request* request, u64 length) {
  zn_retrieve_stream_request_check(request);
  request->length = length;
}

void zn_retrieve_stream_request_set_token(zn_retrieve_stream_request* request, u64 token) {
  zn_retrieve_stream_request_check(request);
  request->token = token;
}

void zn_retrieve_stream_request_set_bytes(zn_retrieve_stream_request* request, u64 bytes) {
  zn_retrieve_stream_request_check(request);
  // Leaves error alone, just as set_error leaves bytes. A request used twice keeps its old outcome
  // until both are reset.
  request->bytes = bytes;
}

void zn_retrieve_stream_request_set_user_value(zn_retrieve_stream_request* request, u64 value) {
  zn_retrieve_stream_request_check(request);
  request->user_value = value;
}

void zn_retrieve_stream_request_set_error(zn_retrieve_stream_request* request, u64 error) {
  zn_retrieve_stream_request_check(request);
  // Setting the stack it already holds must not free what it keeps.
  if (request->error && request->error != error) es_free(request->error);
  // With stack A held, passing B frees A and keeps B, passing 0 frees A and keeps nothing, and
  // passing A changes nothing.
  request->error = error;
}

// ------------------------------------------------------------ getters

zn_stream_buffer* zn_retrieve_stream_request_get_buffer(const zn_retrieve_stream_request* request) {
  zn_retrieve_stream_request_check(request);
  return request->buffer;
}

u64 zn_retrieve_stream_request_get_offset(const zn_retrieve_stream_request* request) {
  zn_retrieve_stream_request_check(request);
  return request->offset;
}

u64 zn_retrieve_stream_request_get_length(const zn_retrieve_stream_request* request) {
  zn_retrieve_stream_request_check(request);
  return request->length;
}

u64 zn_retrieve_stream_request_get_token(const zn_retrieve_stream_request* request) {
  zn_retrieve_stream_request_check(request);
  return request->token;
}

u64 zn_retrieve_stream_request_get_bytes(const zn_retrieve_stream_request* request) {
  zn_retrieve_stream_request_check(request);
  return request->bytes;
}

u64 zn_retrieve_stream_request_get_user_value(const zn_retrieve_stream_request* request) {
  zn_retrieve_stream_request_check(request);
  return request->user_value;
}

u64 zn_retrieve_stream_request_get_error(const zn_retrieve_stream_request* request) {
  zn_retrieve_stream_request_check(request);
  // Every call that finds an error makes a new stack, so two calls leave the caller two to free.
  return request->error ? es_copy(request->error) : 0;
}
