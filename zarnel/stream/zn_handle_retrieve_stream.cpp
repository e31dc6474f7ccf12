/*
 * Gives one set of read, seek and request calls over two back ends, an engine stream or a remote
 * stream transaction. Create opens exactly one of them, and later operations go through dispatch,
 * which checks the handle and tells which to use. Local calls are handed straight on. Remote
 * asynchronous requests need more: issue gives the transaction copies and files the caller's
 * originals by token in a map, then next looks the token up, moves data and error back and drops
 * the entry. Destroy comes last and frees back end, map and handle.
 */
#include "zarnel/stream/zn_handle_retrieve_stream.h"

#include <cstring>
#include <map>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/stream/zn_handle_stream_session.h"
#include "zarnel/stream/zn_trans_stream.h"

using zn_stream_session::kind;

// Exactly one of local and remote is set for the handle's whole life, and it must agree with the
// session's kind: check asserts the first rule, dispatch the second. The struct is raw zeroed
// memory, so no member's constructor runs.
struct zn_handle_retrieve_stream {
  u32 mag1;
  zn_session_handle* session;       // not owned
  zn::retrieve_stream_port* local;  // engine retrieve stream, or NULL
  zn_trans_stream* remote;          // StreamBLOB open, or NULL
  u8 colocated;                     // remote: reads go to shared-memory segments
  // Remote: the caller's asynchronous requests by token, while the stream
  // transaction holds its own copy of each (NULL until the first issue).
  std::map<u64, zn::retrieve_request*>* outstanding;
  u32 mag2;
};

namespace {

// The guards are checked first because session is read from the handle next. A remote session on a
// handle with local set gives false == true and asserts.
kind dispatch(const zn_handle_retrieve_stream* s) {
  zn_handle_retrieve_stream_check(s);
  const kind k = zn_stream_session::kind_of(s->session);
  HX_ASSERT(k != kind::other, "Invalid handle type.");
  HX_ASSERT((k == kind::local) == (s->local != nullptr), "Retrieve stream is mixed.");
  return k;
}

}  // namespace

// ------------------------------------------------------------------ life

u64 zn_handle_retrieve_stream_create(zn_session_handle* session, log_object* log, const u8* tag,
                                     u64 tag_length, u32 buffer_mode, bool colocated,
                                     hx_observe_t* observe, zn_handle_retrieve_stream** out) {
  HX_ASSERT(out != nullptr, "Output stream pointer is NULL.");
  *out = nullptr;
  HX_ASSERT(tag != nullptr, "Missing BLOB tag.");
  const kind k = zn_stream_session::kind_of(session);
  HX_ASSERT(k != kind::other, "Invalid handle type.");

  // Every back end reads tag-width bytes: a shorter tag would be read past.
  const u64 width = k == kind::remote
                        ? zn_settings_get_tag_width(zn_stream_session::link(session).settings)
                        : zn_stream_session::engine_session(session)->tag_width();
  HX_ASSERT(tag_length == width, "Inconsistent BLOB tag width.");

  auto* s = static_cast<zn_handle_retrieve_stream*>(mb_allocate(sizeof(zn_handle_retrieve_stream)));
  // Zeroing leaves both back ends and the map NULL; the open that succeeds below fills the one
  // pointer that makes the handle valid.
  std::memset(s, 0, sizeof *s);
  s->session = session;
  s->colocated = colocated ? 1 : 0;

  u64 es = 0;
  if (k == kind::remote) {
    const zn_stream_link link = zn_stream_session::link(session);
    zn_blob_tag named;
    zn_blob_tag_initialise(&named, tag, tag_length);
    // An open sends neither filter request nor store options: the server
    // serves the BLOB unfiltered.
    es = zn_trans_stream_create(&link, ZN_STREAM_MODE_OPEN, ZN_STREAM_ACCESS_READ_ONLY, nullptr,
                                nullptr, buffer_mode, &named, log, &s->remote);
    // The tag object serves only the open call, so it is finalised before es is tested, on success
    // and failure alike.
    zn_blob_tag_finalise(&named);
  } else {
    es = zn_stream_session::engine_session(session)->create_retrieve_stream(tag, buffer_mode,
                                                                            observe, &s->local);
  }
  // Only the handle's memory is freed here: no map exists yet, and destroy cannot be used because
  // the guards are still unset and its check would assert.
  if (es) {
    mb_free(s);
    return es;
  }
  s->mag1 = ZN_HANDLE_RETRIEVE_STREAM_MAG1;
  s->mag2 = ZN_HANDLE_RETRIEVE_STREAM_MAG2;
  zn_handle_retrieve_stream_check(s);
  *out = s;
  return 0;
}

// A failed close does not stop the teardown: its error is kept for the result while the
// transaction and handle are still freed, so the handle is gone whatever is returned.
u64 zn_handle_retrieve_stream_destroy(zn_handle_retrieve_stream* s, log_object* log) {
  const kind k = dispatch(s);
  u64 es = 0;
  if (k == kind::local) {
    s->local->destroy();
  } else {
    if (!zn_trans_stream_is_closed(s->remote)) es = zn_trans_stream_close(s->remote, nullptr);
    zn_trans_stream_destroy(s->remote, log);
    // This frees the map only. Requests still listed in it belong to the caller, who must release
    // them.
    delete s->outstanding;
  }
  s->mag1 = ~s->mag1;
  s->mag2 = ~s->mag2;
  mb_free(s);
  return es;
}

bool zn_handle_retrieve_stream_check(const zn_handle_retrieve_stream* s) {
  HX_GUARD_CHECK(s, ZN_HANDLE_RETRIEVE_STREAM_MAG1, ZN_HANDLE_RETRIEVE_STREAM_MAG2,
                 "Retrieve stream is NULL.", "Retrieve stream mag1.", "Retrieve stream mag2.");
  // Exactly one back end: both NULL gives true != true, both set gives false != false, and either
  // asserts.
  HX_ASSERT((s->local == nullptr) != (s->remote == nullptr), "Retrieve stream is mixed.");
  return true;
}

// ------------------------------------------------------------------ reading

u64 zn_handle_retrieve_stream_read(zn_handle_retrieve_stream* s, log_object*, void* buffer,
                                   u64 length, u64* count) {
  HX_ASSERT(count != nullptr, "Read count is NULL.");
  *count = 0;
  if (dispatch(s) == kind::local) return s->local->read(buffer, length, count);
  HX_ASSERT(!s->colocated, "Calling non-colocated retrieve for colocated retrieve.");
  return zn_trans_stream_read(s->remote, buffer, length, count);
}

u64 zn_handle_retrieve_stream_read_shared(zn_handle_retrieve_stream* s, const rope* key,
                                          u32 segment_type, u64 segment_offset, u64 length,
                                          u64* count) {
  HX_ASSERT(count != nullptr, "Read count is NULL.");
  *count = 0;
  if (dispatch(s) == kind::local)
    return zn_error_create_not_supported(
        "84E041AC", "The shared memory interface is not supported in local mode.");
  HX_ASSERT(s->colocated, "Calling colocated retrieve for non-colocated retrieve.");
  return zn_trans_stream_read_shared(s->remote, key, segment_type, segment_offset, length, count);
}

u64 zn_handle_retrieve_stream_seek(zn_handle_retrieve_stream* s, log_object*, u64 offset) {
  if (dispatch(s) == kind::local) return s->local->seek(offset);
  return zn_trans_stream_seek(s->remote, offset);
}

u64 zn_handle_retrieve_stream_tell(zn_handle_retrieve_stream* s) {
  if (dispatch(s) == kind::local) return s->local->tell();
  return zn_trans_stream_tell(s->remote);
}

u64 zn_handle_retrieve_stream_get_length(zn_handle_retrieve_stream* s) {
  if (dispatch(s) == kind::local) return s->local->length();
  return zn_trans_stream_get_length(s->remote);
}

bool zn_handle_retrieve_stream_at_end(zn_handle_retrieve_stream* s) {
  if (dispatch(s) == kind::local) return s->local->at_end();
  return zn_trans_stream_at_end(s->remote);
}

// ------------------------------------------------------------------ asynchronous retrieve

u64 zn_handle_retrieve_stream_issue_request(zn_handle_retrieve_stream* s,
                                            zn::retrieve_request* const* requests, u64 count) {
  HX_ASSERT(requests != nullptr, "No requests.");
  if (dispatch(s) == kind::local) return s->local->issue(requests, count);
  // The stream transaction owns the requests it is given: it gets copies,
  // and each result's data is moved into the caller's buffer by next.
  std::vector<zn_stream_request*> copies(count);
  // Each copy gets the end and offset of the caller's buffer, so both have the same room: end 4096
  // and offset 512 leave 3584 bytes.
  for (u64 i = 0; i < count; i++) {
    const zn::retrieve_request* r = requests[i];
    copies[i] =
        zn_stream_request_create(r->buffer.end, r->buffer.offset, r->blob_offset, r->length);
  }
  const u64 es = zn_trans_stream_issue_requests(s->remote, copies.data(), count);
  // After a failed issue the copies are still this function's to destroy. The caller's tokens and
  // the map have not been touched yet, so earlier outstanding requests stay findable.
  if (es) {
    for (zn_stream_request* copy : copies) zn_stream_request_destroy(copy);
    return es;
  }
  // The map is held by pointer because the handle's members are never constructed; a stream that
  // issues nothing has none, and destroy's delete accepts NULL.
  if (s->outstanding == nullptr) s->outstanding = new std::map<u64, zn::retrieve_request*>();
  for (u64 i = 0; i < count; i++) {
    requests[i]->token = copies[i]->token;
    (*s->outstanding)[copies[i]->token] = requests[i];
  }
  return 0;
}

u64 zn_handle_retrieve_stream_next_request(zn_handle_retrieve_stream* s, u32 wait, log_object* log,
                                           zn::retrieve_request** out) {
  HX_ASSERT(out != nullptr, "Request output is NULL.");
  *out = nullptr;
  if (dispatch(s) == kind::local) return s->local->next(wait, out);
  zn_stream_request* result = nullptr;
  const u64 es = zn_trans_stream_next_result(s->remote, wait, log, &result);
  if (es) return es;
  // Without a map the iterator is a placeholder that is never compared, since the assert tests the
  // pointer first.
  const auto it = s->outstanding != nullptr ? s->outstanding->find(result->token)
                                            : std::map<u64, zn::retrieve_request*>::iterator();
  HX_ASSERT(s->outstanding != nullptr && it != s->outstanding->end(),
            "Token not found in hash table.");
  zn::retrieve_request* r = it->second;
  // The entry goes before the request is handed back, so a token is matched once and the caller
  // may then reuse or free the request.
  s->outstanding->erase(it);
  // The stream took no more than the buffer's room past its offset, the
  // same room the caller's buffer has.
  std::memcpy(r->buffer.data + r->buffer.offset, result->buffer + result->offset,
              result->data_length);
  r->data_length = static_cast<u32>(result->data_length);
  r->error = result->error;
  // The error stack has moved to the caller's request; clearing it here leaves that request its
  // one owner when the result is destroyed.
  result->error = 0;
  zn_stream_request_destroy(result);
  *out = r;
  return 0;
}

// Cancelling leaves the map entry in place: the request still comes back through next, which needs
// the entry to find the caller's object.
u64 zn_handle_retrieve_stream_cancel_request(zn_handle_retrieve_stream* s, u64 token) {
  if (dispatch(s) == kind::local) return s->local->cancel(token);
  return zn_trans_stream_cancel_request(s->remote, token);
}

// ------------------------------------------------------------------ checks

bool zn_handle_retrieve_stream_test_blob_flag(zn_handle_retrieve_stream* s, u32 flag) {
  HX_ASSERT(dispatch(s) == kind::local, "Invalid handle type.");
  return s->local->test_blob_flag(flag);
}

u64 zn_handle_retrieve_stream_check_hash(zn_handle_retrieve_stream* s, log_object*,
                                         const u8* computed, const u8* expected, u64 length) {
  if (dispatch(s) == kind::local) return s->local->check_hash(computed);
  HX_ASSERT(computed != nullptr && expected != nullptr, "Hash is NULL.");
  // The remote check compares two hashes the caller holds and asks nothing of the server.
  if (std::memcmp(computed, expected, length) == 0) return 0;
  const u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #F134D537.");
  es_add(es, "Final hash check failed.");
  es_add(es, "BLOB or blocklet data is missing or corrupt.");
  return es;
}
