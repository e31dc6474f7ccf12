/*
 * Puts one store interface in front of three ways of writing a new BLOB: an engine stream, a plain
 * stream transaction and a ZNP4 client stream. Creation opens one of them from the session type,
 * the ZNP request and the negotiated protocol, and keeps its pointer in the handle. The operations
 * on the store then ask dispatch for the back end, which also asserts that handle and session
 * still agree, and forward to it or refuse with a not-supported error. Remote operations that move
 * data update the link counters in the handle, and only once they have succeeded. A caller
 * creates, writes, finishes or cancels, then destroys; destroy cancels a store still open.
 */
#include "zarnel/stream/zn_handle_store_stream.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/stream/zn_handle_stream_session.h"
#include "zarnel/stream/zn_trans_stream.h"
#include "zarnel/znp4/zn_znp4_client.h"

using zn_stream_session::kind;

// Exactly one of local, remote and znp4 is set for the life of the handle, and it is owned:
// destroy releases it. The mags stand at both ends of the record, so that an overwrite running
// into either end shows at the next check.
struct zn_handle_store_stream {
  u32 mag1;
  zn_session_handle* session;    // not owned
  zn::store_stream_port* local;  // engine store stream, or NULL
  zn_trans_stream* remote;       // StreamBLOB create, or NULL
  zn_znp4_client_stream* znp4;   // ZNP4 client store, or NULL
  u32 colocated;                 // shared-memory writes allowed
  u32 znp_version;               // 0: local or a plain stream transaction; 4: ZNP4
  // Grows only after a successful write, so a failed one is not counted. Shared and range writes
  // count too, although their callers pass no data; the value can therefore exceed bytes_sent.
  u64 bytes_written;             // remote: data handed over plus range writes' reports
  u64 second_counter;            // never counted: 0
  u64 bytes_sent;                // on the connection since creation
  u64 bytes_received;            // on the connection since creation
  // Baseline taken after the back end was opened, so the traffic of opening is not part of
  // bytes_sent.
  u64 sent_at_creation;          // the connection's total when the handle was made
  u64 received_at_creation;      // the connection's total when the handle was made
  u32 mag2;
};

namespace {

// Shared by the shared-memory write and the segment release. Each call passes its own reference
// with the text, and that reference tells which operation refused.
constexpr const char* kLocalShared = "The shared memory interface is not supported in local mode.";
constexpr const char* kZnpShared = "The shared memory interface is not supported in a ZNP store.";

// The back end an operation goes to.
enum class back_end { local, stream, znp4 };

// Reads the session type again on each call and compares it with the pointers in the handle. The
// session handle must therefore still be alive whenever this runs, destroy included.
back_end dispatch(const zn_handle_store_stream* s) {
  zn_handle_store_stream_check(s);
  const kind k = zn_stream_session::kind_of(s->session);
  HX_ASSERT(k != kind::other, "Invalid handle type.");
  // The back end was chosen from the same session type at creation.
  HX_ASSERT((k == kind::local) == (s->local != nullptr), "Store stream is mixed.");
  if (k == kind::local) return back_end::local;
  HX_ASSERT(s->znp_version == ZN_ZNP_VERSION_NONE || s->znp_version == ZN_ZNP_VERSION_4,
            "Invalid ZNP Version");
  // Version 4 and a ZNP4 pointer go together. A ZNP request on a remote session that negotiated no
  // ZNP has version 0 and a plain stream, and goes to back_end::stream.
  HX_ASSERT((s->znp_version == ZN_ZNP_VERSION_4) == (s->znp4 != nullptr), "Store stream is mixed.");
  return s->znp4 != nullptr ? back_end::znp4 : back_end::stream;
}

// The connection's totals now, less those at creation. Only after a
// remote operation succeeded: a failed one may have dropped the link.
void refresh_link(zn_handle_store_stream* s) {
  // Both values are recomputed from totals, not added up. With 1000 bytes sent at creation and
  // 1600 now, bytes_sent becomes 600. Traffic of an operation that skips the refresh, such as a
  // seek, is thus picked up by the next one. The session must be remote, since a local one has no
  // client connection.
  const zn_client* c = zn_stream_session::client(s->session);
  s->bytes_sent = zn_client_get_bytes_sent(c) - s->sent_at_creation;
  s->bytes_received = zn_client_get_bytes_received(c) - s->received_at_creation;
}

// The tag width of a local store, checked against what a tag can hold.
u64 local_tag_width(const zn_handle_store_stream* s) {
  // The engine writes and reads tags as bare byte pointers without a size. Callers with a
  // ZN_BLOB_TAG_MAX_WIDTH buffer must call this before the engine fills it, so that a wider tag
  // asserts instead of running past the end.
  const u64 width = zn_stream_session::engine_session(s->session)->tag_width();
  HX_ASSERT(width <= ZN_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
  return width;
}

}  // namespace

// ------------------------------------------------------------------ life

namespace {

// Opens the back end the session and the ZNP flag call for.
u64 create(zn_session_handle* session, log_object* log, const zn::store_stream_options& options,
           bool skip_source_compression, bool colocated, bool znp, hx_observe_t* observe,
           zn_handle_store_stream** out) {
  // Shared body of both public creates. It validates the request, settles the protocol version,
  // opens one back end into a zeroed handle and stamps the mags last. *out stays NULL on any error
  // return.
  HX_ASSERT(out != nullptr, "Output stream pointer is NULL.");
  *out = nullptr;
  const kind k = zn_stream_session::kind_of(session);
  HX_ASSERT(k != kind::other, "Invalid handle type.");
  // Tests the flag the caller passed, not the protocol found below. Bad options are therefore
  // refused on a local session too, where the store would not have used ZNP anyway.
  if (znp) {
    // A caller's options are input: they answer rather than assert.
    if (options.check_data)
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cannot specify both ZNP and check data.");
    if (options.initial_reference_count != 1)
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "ZNP currently does not support this feature.");
    if (options.skip_deduplication)
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cannot specify both ZNP and skip de-dupe.");
  }
  // Stays 0 for a local session or a plain create, which leads to the engine or plain stream
  // branch below. Asking for ZNP is thus a preference, not a demand.
  const u32 version =
      znp && k == kind::remote ? zn_session_handle_get_difference_protocol(session) : 0;
  HX_ASSERT(version == ZN_ZNP_VERSION_NONE || version == ZN_ZNP_VERSION_4, "Invalid ZNP Version");

  auto* s = static_cast<zn_handle_store_stream*>(mb_allocate(sizeof(zn_handle_store_stream)));
  // The zeroing matters: the check counts back ends by non-NULL pointers, and each branch below
  // sets only its own.
  std::memset(s, 0, sizeof *s);
  s->session = session;
  s->colocated = colocated ? 1 : 0;
  s->znp_version = version;

  u64 es = 0;
  if (k == kind::remote && version == ZN_ZNP_VERSION_4) {
    const zn_znp4_link link = zn_znp4_link_of(zn_stream_session::client(session));
    // The filter argument is cut to its low 16 bits here: 0x12345 would travel as 0x2345. This is
    // the only branch that uses skip_source_compression.
    es = zn_znp4_client_store_open(
        &link, static_cast<u8>(options.filter_type), static_cast<u8>(options.skip_compression),
        static_cast<u8>(skip_source_compression), static_cast<u8>(options.skip_compaction),
        static_cast<u16>(options.filter_argument), log, ZN_ZNP4_CLIENT_BUFFER_SIZE, &s->znp4);
  } else if (k == kind::remote) {
    const zn_stream_link link = zn_stream_session::link(session);
    const zn_stream_filter_request filter{options.filter_type, nullptr, options.filter_argument,
                                          static_cast<u8>(options.non_blocking_stitch)};
    const zn_stream_store_options store{
        static_cast<u8>(options.check_data), static_cast<u8>(options.skip_compaction),
        static_cast<u8>(options.skip_compression), static_cast<u8>(options.skip_deduplication)};
    es = zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY, &filter,
                                &store, 1, nullptr, log, &s->remote);
  } else {
    // Only the engine takes the options whole, and only it is given the observer; the remote
    // branches pass on selected fields.
    es = zn_stream_session::engine_session(session)->create_store_stream(options, observe,
                                                                         &s->local);
  }
  // The mags are not stamped yet, so the handle is freed directly. Going through destroy would
  // assert in its check.
  if (es) {
    mb_free(s);
    return es;
  }
  // Taken only after the open succeeded, because the open itself uses the connection.
  if (k == kind::remote) {
    const zn_client* c = zn_stream_session::client(session);
    s->sent_at_creation = zn_client_get_bytes_sent(c);
    s->received_at_creation = zn_client_get_bytes_received(c);
  }
  // The check that follows needs both mags and exactly one back end, so this can only come after a
  // successful open.
  s->mag1 = ZN_HANDLE_STORE_STREAM_MAG1;
  s->mag2 = ZN_HANDLE_STORE_STREAM_MAG2;
  zn_handle_store_stream_check(s);
  *out = s;
  return 0;
}

}  // namespace

// Passes no ZNP request, so the store is version 0 even on a session that negotiated ZNP4, and the
// ZNP option checks do not apply.
u64 zn_handle_store_stream_create(zn_session_handle* session, log_object* log,
                                  const zn::store_stream_options& options, bool colocated,
                                  hx_observe_t* observe, zn_handle_store_stream** out) {
  return create(session, log, options, false, colocated, false, observe, out);
}

// Success does not mean that ZNP is in use; zn_handle_store_stream_get_znp_version tells which
// store was opened.
u64 zn_handle_store_stream_create_znp(zn_session_handle* session, log_object* log,
                                      const zn::store_stream_options& options,
                                      bool skip_source_compression, bool colocated,
                                      hx_observe_t* observe, zn_handle_store_stream** out) {
  return create(session, log, options, skip_source_compression, colocated, true, observe, out);
}

// The handle is gone afterwards even when an error comes back, so the caller must not retry. The
// error is that of the implied abort or cancel; a local store reports none here.
u64 zn_handle_store_stream_destroy(zn_handle_store_stream* s, log_object* log) {
  u64 es = 0;
  switch (dispatch(s)) {
    case back_end::local:
      // The engine's stream cancels itself when neither finished nor
      // cancelled.
      s->local->destroy();
      break;
    case back_end::stream:
      // A transaction left open would stay on the connection and block every
      // later one: abort it, so the server drops the partial BLOB.
      if (!zn_trans_stream_is_closed(s->remote)) es = zn_trans_stream_abort(s->remote);
      // Comes after the abort, which still needs the transaction object.
      zn_trans_stream_destroy(s->remote, log);
      break;
    case back_end::znp4:
      // Active or tagged, the server still holds a parsed store: cancel it
      // here, so its error reaches the caller. A failed stream has already
      // told the server and ended its transaction.
      if (!zn_znp4_client_is_done(s->znp4)) es = zn_znp4_client_cancel(s->znp4);
      zn_znp4_client_destroy(s->znp4);
      break;
  }
  // Inverted so that a later call through a stale pointer fails the mag check for as long as the
  // freed memory is not reused.
  s->mag1 = ~s->mag1;
  s->mag2 = ~s->mag2;
  mb_free(s);
  return es;
}

bool zn_handle_store_stream_check(const zn_handle_store_stream* s) {
  HX_GUARD_CHECK(s, ZN_HANDLE_STORE_STREAM_MAG1, ZN_HANDLE_STORE_STREAM_MAG2,
                 "Store stream handle is NULL.", "Store stream handle mag1.",
                 "Store stream handle mag2.");
  // Each comparison counts as 0 or 1, so the sum is the number of back ends. Whether the one found
  // fits the session is left to dispatch.
  const int back_ends = (s->local != nullptr) + (s->remote != nullptr) + (s->znp4 != nullptr);
  HX_ASSERT(back_ends != 0, "Store stream is NULL.");
  HX_ASSERT(back_ends == 1, "Store stream is mixed.");
  return true;
}

u32 zn_handle_store_stream_get_znp_version(const zn_handle_store_stream* s) {
  zn_handle_store_stream_check(s);
  return s->znp_version;
}

// ------------------------------------------------------------------ writing

namespace {

// A remote write of `length` bytes to either remote back end.
u64 remote_write(zn_handle_store_stream* s, back_end b, const void* data, u64 length, bool final) {
  // `final` reaches only the ZNP4 client. A stream transaction gets the same write either way and
  // remains open.
  const u64 es = b == back_end::znp4
                     ? zn_znp4_client_store(s->znp4, data, length,
                                            final ? ZN_ZNP4_WRITE_FINISH : ZN_ZNP4_WRITE_DATA)
                     : zn_trans_stream_write(s->remote, data, length);
  if (es) return es;
  s->bytes_written += length;
  refresh_link(s);
  return 0;
}

}  // namespace

// Always writes as non-final, so a ZNP4 store still needs zn_handle_store_stream_finish. Local
// writes leave the link counters alone.
u64 zn_handle_store_stream_write(zn_handle_store_stream* s, log_object*, const void* data,
                                 u64 length) {
  const back_end b = dispatch(s);
  if (b == back_end::local) return s->local->write(data, length);
  return remote_write(s, b, data, length, false);
}

// For example, with 100 carried bytes and 400 new ones a local store is offered 500. If it
// consumes 450, the caller passes the last 50 first in the next call, with `carried` 50.
u64 zn_handle_store_stream_write_partial(zn_handle_store_stream* s, log_object*, const void* data,
                                         u64 carried, u64 length, bool final, u64* consumed) {
  HX_ASSERT(consumed != nullptr, "Consumed count is NULL.");
  *consumed = 0;
  const back_end b = dispatch(s);
  if (b == back_end::local) {
    // The carried bytes and the new ones form one area; only the last call
    // must take all of it.
    if (final) {
      // A plain write takes the whole area or fails, so on success the count is the full sum and
      // on failure it stays 0.
      const u64 es = s->local->write(data, carried + length);
      if (!es) *consumed = carried + length;
      return es;
    }
    return s->local->write_partial(data, carried + length, consumed);
  }
  // Remote back ends are given only `length` bytes from the start of `data`. With carried bytes in
  // front, the last of the new ones would be left out.
  HX_ASSERT(carried == 0, "Not supported.");
  // A ZNP4 final write finishes the BLOB; a stream transaction's waits for
  // finish.
  const u64 es = remote_write(s, b, data, length, final);
  if (es) return es;
  *consumed = length;
  return 0;
}

// Only a plain stream transaction gets past the switch. What is passed on is the segment's key and
// position, not the bytes themselves.
u64 zn_handle_store_stream_write_shared(zn_handle_store_stream* s, const rope* key,
                                        u32 segment_type, u64 segment_offset, u64 length) {
  switch (dispatch(s)) {
    case back_end::local:
      return zn_error_create_not_supported("7EA3F829", kLocalShared);
    case back_end::znp4:
      return zn_error_create_not_supported("0012AE66", kZnpShared);
    case back_end::stream:
      break;
  }
  const u64 es = zn_trans_stream_write_shared(s->remote, key, segment_type, segment_offset, length);
  if (es) return es;
  s->bytes_written += length;
  refresh_link(s);
  return 0;
}

u64 zn_handle_store_stream_write_blob_range(zn_handle_store_stream* s, log_object*,
                                            const zn_blob_tag* source, bool allow_corrupt,
                                            u64 source_offset, u64 length, u64* written,
                                            bool* source_corrupt) {
  HX_ASSERT(written != nullptr && source_corrupt != nullptr, "Range write output is NULL.");
  *written = 0;
  *source_corrupt = false;
  const back_end b = dispatch(s);
  if (b == back_end::local) {
    // The engine reads tag-width bytes: a shorter tag would be read past.
    HX_ASSERT(zn_blob_tag_get_width(source) == local_tag_width(s), "Inconsistent BLOB tag width.");
    // Received in locals, so that the caller's outputs stay 0 and false when the engine fails
    // after filling them.
    u64 copied = 0;
    bool corrupt = false;
    const u64 es = s->local->write_blob_range(zn_blob_tag_get_bytes(source), source_offset, length,
                                              allow_corrupt, &copied, &corrupt);
    if (es) return es;
    *written = copied;
    *source_corrupt = corrupt;
    return 0;
  }
  u64 es = 0;
  if (b == back_end::znp4) {
    // A refusal fails the ZNP4 stream, which cancels the server's store.
    u64 stitched = 0;
    // The ZNP4 client reports corruption as a byte; it becomes a bool only on success.
    u8 flag = 0;
    es =
        zn_znp4_client_stitch(s->znp4, zn_blob_tag_get_bytes(source), zn_blob_tag_get_width(source),
                              allow_corrupt ? 1 : 0, source_offset, length, &stitched, &flag);
    if (!es) {
      *written = stitched;
      *source_corrupt = flag != 0;
    }
  } else {
    es = zn_trans_stream_write_blob_range(s->remote, source, allow_corrupt, source_offset, length,
                                          written, source_corrupt);
  }
  if (es) return es;
  // Adds what the back end reported, which need not be the requested `length`.
  s->bytes_written += *written;
  refresh_link(s);
  return 0;
}

// Despite its name, this gives up a segment: the key goes to the stream's release call.
u64 zn_handle_store_stream_set_shared_memory(zn_handle_store_stream* s, const rope* key) {
  switch (dispatch(s)) {
    case back_end::local:
      return zn_error_create_not_supported("D3F35864", kLocalShared);
    case back_end::znp4:
      return zn_error_create_not_supported("7CE3658A", kZnpShared);
    case back_end::stream:
      break;
  }
  return zn_trans_stream_release_segment(s->remote, key);
}

// A remote seek does not refresh the link counters; anything it sends shows after the next
// successful write.
u64 zn_handle_store_stream_seek(zn_handle_store_stream* s, log_object*, u64 offset) {
  switch (dispatch(s)) {
    case back_end::local:
      return s->local->seek(offset);
    case back_end::znp4:
      return zn_error_create_not_supported("46BB6CEF", "Seeking in a ZNP store is not supported.");
    case back_end::stream:
      break;
  }
  return zn_trans_stream_seek(s->remote, offset);
}

// *offset is 0 whenever an error is returned, which here happens only for a ZNP4 store.
u64 zn_handle_store_stream_tell(zn_handle_store_stream* s, u64* offset) {
  HX_ASSERT(offset != nullptr, "Offset output is NULL.");
  *offset = 0;
  switch (dispatch(s)) {
    case back_end::local:
      *offset = s->local->tell();
      return 0;
    case back_end::znp4:
      return zn_error_create_not_supported("2A511D20",
                                           "The tell operation is not supported in a ZNP store.");
    case back_end::stream:
      break;
  }
  *offset = zn_trans_stream_tell(s->remote);
  return 0;
}

// Drops the error, so a ZNP4 store answers 0 however much was written. Callers that must tell this
// from a real offset 0 need the form with an output.
u64 zn_handle_store_stream_tell(zn_handle_store_stream* s) {
  u64 offset = 0;
  const u64 es = zn_handle_store_stream_tell(s, &offset);
  if (es) es_free(es);
  return offset;
}

u64 zn_handle_store_stream_flush(zn_handle_store_stream* s, log_object*) {
  if (dispatch(s) == back_end::local) return s->local->flush();
  return 0;
}

u64 zn_handle_store_stream_get_length(zn_handle_store_stream* s) {
  switch (dispatch(s)) {
    case back_end::local:
      return s->local->length();
    case back_end::znp4:
      return zn_znp4_client_get_length(s->znp4);
    case back_end::stream:
      break;
  }
  return zn_trans_stream_get_length(s->remote);
}

// For a remote store the two written counters restart at 0 while the bytes sent and received keep
// counting, the cancel's own traffic included. After a failed cancel all four keep their old
// values.
u64 zn_handle_store_stream_cancel(zn_handle_store_stream* s, log_object*) {
  const back_end b = dispatch(s);
  if (b == back_end::local) return s->local->cancel();
  const u64 es =
      b == back_end::znp4 ? zn_znp4_client_cancel(s->znp4) : zn_trans_stream_abort(s->remote);
  if (es) return es;
  s->bytes_written = 0;
  s->second_counter = 0;
  refresh_link(s);
  return 0;
}

// ------------------------------------------------------------------ the tag

bool zn_handle_store_stream_can_tag_before_finish(zn_handle_store_stream* s) {
  // The answer for a ZNP4 store also comes from the server's feature flags, as for a plain stream.
  if (dispatch(s) == back_end::local) return true;
  return zn_server_features_has(
      zn_client_get_server_features(zn_stream_session::client(s->session)),
      ZN_SERVER_FEATURES_TAG_AND_FINISH);
}

namespace {

// The settled tag of a ZNP4 stream into *tag.
void znp4_tag(const zn_handle_store_stream* s, zn_blob_tag* tag) {
  // Call only once the ZNP4 client has settled the tag, that is after a successful tag or finish.
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH] = {};
  u64 width = 0;
  zn_znp4_client_get_tag(s->znp4, bytes, &width);
  zn_blob_tag_initialise(tag, bytes, width);
}

}  // namespace

// *tag is initialised only on success. Taking the tag does not end the store: a finish or cancel
// must still follow, or destroy drops the BLOB.
u64 zn_handle_store_stream_get_tag(zn_handle_store_stream* s, log_object*, zn_blob_tag* tag) {
  HX_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  const back_end b = dispatch(s);
  if (b == back_end::stream) return zn_trans_stream_get_tag(s->remote, tag);
  if (b == back_end::znp4) {
    // A second call finds the tag already settled.
    if (zn_znp4_client_get_state(s->znp4) == ZN_ZNP4_CLIENT_ACTIVE) {
      const u64 es = zn_znp4_client_tag(s->znp4);
      if (es) return es;
      refresh_link(s);
    }
    znp4_tag(s, tag);
    return 0;
  }
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH] = {};
  // Before the engine call on purpose: it asserts that the tag fits into `bytes`.
  const u64 width = local_tag_width(s);
  const u64 es = s->local->get_tag(bytes);
  if (es) return es;
  zn_blob_tag_initialise(tag, bytes, width);
  return 0;
}

// In each branch the tag is delivered after the back end has ended the BLOB without error. On
// failure the link counters stay as they were.
u64 zn_handle_store_stream_finish(zn_handle_store_stream* s, log_object*, zn_blob_tag* tag) {
  HX_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  const back_end b = dispatch(s);
  if (b == back_end::stream) {
    const u64 es = zn_trans_stream_close(s->remote, tag);
    if (es) return es;
    refresh_link(s);
    return 0;
  }
  if (b == back_end::znp4) {
    const u64 es = zn_znp4_client_finish(s->znp4);
    if (es) return es;
    refresh_link(s);
    znp4_tag(s, tag);
    return 0;
  }
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH] = {};
  // Checked before finish, so that a tag too wide for the buffer stops here and not after the BLOB
  // has been stored.
  const u64 width = local_tag_width(s);
  const u64 es = s->local->finish(bytes);
  if (es) return es;
  zn_blob_tag_initialise(tag, bytes, width);
  return 0;
}

// ------------------------------------------------------------------ state and statistics

u64 zn_handle_store_stream_get_operation_statistics(zn_handle_store_stream* s,
                                                    zn_operation_statistics* out) {
  // Comes before the dispatch, so the caller must pass an initialised record whichever back end
  // answers.
  zn_operation_statistics_check(out, HX_CHECK_LIGHT);
  switch (dispatch(s)) {
    case back_end::local:
      return s->local->operation_statistics(out);
    case back_end::znp4:
      return zn_znp4_client_get_operation_statistics(s->znp4, out);
    case back_end::stream:
      break;
  }
  return zn_trans_stream_get_operation_statistics(s->remote, out);
}

// Also true after a cancel, so it does not prove that a BLOB was stored. Destroy uses the same two
// remote tests to decide whether to cancel.
bool zn_handle_store_stream_is_finished(zn_handle_store_stream* s) {
  switch (dispatch(s)) {
    case back_end::local:
      return s->local->is_finished();
    case back_end::znp4:
      return zn_znp4_client_is_done(s->znp4);
    case back_end::stream:
      break;
  }
  return zn_trans_stream_is_closed(s->remote);
}

// Returns the values of the last refresh and does not ask the connection. Right after creation all
// four are 0, and after a failed write they still show the state before it.
void zn_handle_store_stream_get_link_statistics(zn_handle_store_stream* s,
                                                zn_store_link_statistics* out) {
  HX_ASSERT(dispatch(s) != back_end::local, "Link statistics are only available on remote stores.");
  HX_ASSERT(out != nullptr, "Link statistics output is NULL.");
  *out = zn_store_link_statistics{s->bytes_written, s->second_counter, s->bytes_sent,
                                  s->bytes_received};
}

bool zn_handle_store_stream_is_colocated(const zn_handle_store_stream* s) {
  zn_handle_store_stream_check(s);
  return s->colocated != 0;
}
