#include "zarnel/stream/zn_handle_store_stream.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/stream/zn_handle_stream_session.h"
#include "zarnel/stream/zn_trans_stream.h"

using zn_stream_session::kind;

struct zn_handle_store_stream {
  u32 mag1;
  zn_session_handle* session;    // not owned
  zn::store_stream_port* local;  // engine store stream, or NULL
  zn_trans_stream* remote;       // StreamBLOB create, or NULL
  u32 colocated;                 // shared-memory writes allowed
  u32 znp_version;               // 0: local or a plain stream transaction
  u64 bytes_written;             // remote: data handed over plus range writes' reports
  u64 second_counter;            // never counted: 0
  u64 bytes_sent;                // on the connection since creation
  u64 bytes_received;            // on the connection since creation
  u64 sent_at_creation;          // the connection's total when the handle was made
  u64 received_at_creation;      // the connection's total when the handle was made
  u32 mag2;
};

namespace {

constexpr const char* kLocalShared = "The shared memory interface is not supported in local mode.";

kind dispatch(const zn_handle_store_stream* s) {
  zn_handle_store_stream_check(s);
  const kind k = zn_stream_session::kind_of(s->session);
  HX_ASSERT(k != kind::other, "Invalid handle type.");
  if (k == kind::remote) HX_ASSERT(s->znp_version == 0, "Invalid ZNP Version");
  // The back end was chosen from the same session type at creation.
  HX_ASSERT((k == kind::local) == (s->local != nullptr), "Store stream is mixed.");
  return k;
}

// The connection's totals now, less those at creation. Only after a
// remote operation succeeded: a failed one may have dropped the link.
void refresh_link(zn_handle_store_stream* s) {
  const zn_client* c = zn_stream_session::client(s->session);
  s->bytes_sent = zn_client_get_bytes_sent(c) - s->sent_at_creation;
  s->bytes_received = zn_client_get_bytes_received(c) - s->received_at_creation;
}

// The tag width of a local store, checked against what a tag can hold.
u64 local_tag_width(const zn_handle_store_stream* s) {
  const u64 width = zn_stream_session::engine_session(s->session)->tag_width();
  HX_ASSERT(width <= ZN_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
  return width;
}

}  // namespace

// ------------------------------------------------------------------ life

u64 zn_handle_store_stream_create(zn_session_handle* session, log_object* log,
                                  const zn::store_stream_options& options, bool colocated,
                                  hx_observe_t* observe, zn_handle_store_stream** out) {
  HX_ASSERT(out != nullptr, "Output stream pointer is NULL.");
  *out = nullptr;
  const kind k = zn_stream_session::kind_of(session);
  HX_ASSERT(k != kind::other, "Invalid handle type.");

  auto* s = static_cast<zn_handle_store_stream*>(mb_allocate(sizeof(zn_handle_store_stream)));
  std::memset(s, 0, sizeof *s);
  s->session = session;
  s->colocated = colocated ? 1 : 0;
  s->znp_version = 0;

  u64 es = 0;
  if (k == kind::remote) {
    const zn_stream_link link = zn_stream_session::link(session);
    const zn_stream_filter_request filter{options.filter_type, nullptr, options.filter_argument,
                                          static_cast<u8>(options.non_blocking_stitch)};
    const zn_stream_store_options store{
        static_cast<u8>(options.check_data), static_cast<u8>(options.skip_compaction),
        static_cast<u8>(options.skip_compression), static_cast<u8>(options.skip_deduplication)};
    es = zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY, &filter,
                                &store, 1, nullptr, log, &s->remote);
    if (!es) {
      const zn_client* c = zn_stream_session::client(session);
      s->sent_at_creation = zn_client_get_bytes_sent(c);
      s->received_at_creation = zn_client_get_bytes_received(c);
    }
  } else {
    es = zn_stream_session::engine_session(session)->create_store_stream(options, observe,
                                                                         &s->local);
  }
  if (es) {
    mb_free(s);
    return es;
  }
  s->mag1 = ZN_HANDLE_STORE_STREAM_MAG1;
  s->mag2 = ZN_HANDLE_STORE_STREAM_MAG2;
  zn_handle_store_stream_check(s);
  *out = s;
  return 0;
}

u64 zn_handle_store_stream_create_znp(zn_session_handle* session, log_object* log,
                                      const zn::store_stream_options& options, bool, bool colocated,
                                      hx_observe_t* observe, zn_handle_store_stream** out) {
  HX_ASSERT(out != nullptr, "Output stream pointer is NULL.");
  *out = nullptr;
  // These came as assertions; a caller's options are input, so they answer.
  if (options.check_data)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cannot specify both ZNP and check data.");
  if (options.initial_reference_count != 1)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "ZNP currently does not support this feature.");
  if (options.skip_deduplication)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cannot specify both ZNP and skip de-dupe.");
  if (zn_stream_session::kind_of(session) == kind::remote &&
      zn_session_handle_get_difference_protocol(session) == ZN_ZNP_VERSION_4)
    return zn_error_create_not_supported("3C5E91D7",
                                         "ZNP4 stores are not available in this client.");
  return zn_handle_store_stream_create(session, log, options, colocated, observe, out);
}

u64 zn_handle_store_stream_destroy(zn_handle_store_stream* s, log_object* log) {
  const kind k = dispatch(s);
  u64 es = 0;
  if (k == kind::local) {
    // The engine's stream cancels itself when neither finished nor
    // cancelled.
    s->local->destroy();
  } else {
    // A transaction left open would stay on the connection and block every
    // later one: abort it, so the server drops the partial BLOB.
    if (!zn_trans_stream_is_closed(s->remote)) es = zn_trans_stream_abort(s->remote);
    zn_trans_stream_destroy(s->remote, log);
  }
  s->mag1 = ~s->mag1;
  s->mag2 = ~s->mag2;
  mb_free(s);
  return es;
}

bool zn_handle_store_stream_check(const zn_handle_store_stream* s) {
  HX_ASSERT(s != nullptr, "Store stream handle is NULL.");
  HX_ASSERT(s->mag1 == ZN_HANDLE_STORE_STREAM_MAG1, "Store stream handle mag1.");
  HX_ASSERT(s->mag2 == ZN_HANDLE_STORE_STREAM_MAG2, "Store stream handle mag2.");
  HX_ASSERT(s->local != nullptr || s->remote != nullptr, "Store stream is NULL.");
  HX_ASSERT(s->local == nullptr || s->remote == nullptr, "Store stream is mixed.");
  return true;
}

// ------------------------------------------------------------------ writing

u64 zn_handle_store_stream_write(zn_handle_store_stream* s, log_object*, const void* data,
                                 u64 length) {
  if (dispatch(s) == kind::local) return s->local->write(data, length);
  const u64 es = zn_trans_stream_write(s->remote, data, length);
  if (es) return es;
  s->bytes_written += length;
  refresh_link(s);
  return 0;
}

u64 zn_handle_store_stream_write_partial(zn_handle_store_stream* s, log_object*, const void* data,
                                         u64 carried, u64 length, bool final, u64* consumed) {
  HX_ASSERT(consumed != nullptr, "Consumed count is NULL.");
  *consumed = 0;
  if (dispatch(s) == kind::local) {
    // The carried bytes and the new ones form one area; only the last call
    // must take all of it.
    if (final) {
      const u64 es = s->local->write(data, carried + length);
      if (!es) *consumed = carried + length;
      return es;
    }
    return s->local->write_partial(data, carried + length, consumed);
  }
  HX_ASSERT(carried == 0, "Not supported.");
  const u64 es = zn_trans_stream_write(s->remote, data, length);
  if (es) return es;
  *consumed = length;
  s->bytes_written += length;
  refresh_link(s);
  return 0;
}

u64 zn_handle_store_stream_write_shared(zn_handle_store_stream* s, const rope* key,
                                        u32 segment_type, u64 segment_offset, u64 length) {
  if (dispatch(s) == kind::local) return zn_error_create_not_supported("7EA3F829", kLocalShared);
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
  if (dispatch(s) == kind::local) {
    // The engine reads tag-width bytes: a shorter tag would be read past.
    HX_ASSERT(zn_blob_tag_get_width(source) == local_tag_width(s), "Inconsistent BLOB tag width.");
    u64 copied = 0;
    bool corrupt = false;
    const u64 es = s->local->write_blob_range(zn_blob_tag_get_bytes(source), source_offset, length,
                                              allow_corrupt, &copied, &corrupt);
    if (es) return es;
    *written = copied;
    *source_corrupt = corrupt;
    return 0;
  }
  const u64 es = zn_trans_stream_write_blob_range(s->remote, source, allow_corrupt, source_offset,
                                                  length, written, source_corrupt);
  if (es) return es;
  s->bytes_written += *written;
  refresh_link(s);
  return 0;
}

u64 zn_handle_store_stream_set_shared_memory(zn_handle_store_stream* s, const rope* key) {
  if (dispatch(s) == kind::local) return zn_error_create_not_supported("D3F35864", kLocalShared);
  return zn_trans_stream_release_segment(s->remote, key);
}

u64 zn_handle_store_stream_seek(zn_handle_store_stream* s, log_object*, u64 offset) {
  if (dispatch(s) == kind::local) return s->local->seek(offset);
  return zn_trans_stream_seek(s->remote, offset);
}

u64 zn_handle_store_stream_tell(zn_handle_store_stream* s) {
  if (dispatch(s) == kind::local) return s->local->tell();
  return zn_trans_stream_tell(s->remote);
}

u64 zn_handle_store_stream_flush(zn_handle_store_stream* s, log_object*) {
  if (dispatch(s) == kind::local) return s->local->flush();
  return 0;
}

u64 zn_handle_store_stream_get_length(zn_handle_store_stream* s) {
  if (dispatch(s) == kind::local) return s->local->length();
  return zn_trans_stream_get_length(s->remote);
}

u64 zn_handle_store_stream_cancel(zn_handle_store_stream* s, log_object*) {
  if (dispatch(s) == kind::local) return s->local->cancel();
  const u64 es = zn_trans_stream_abort(s->remote);
  if (es) return es;
  s->bytes_written = 0;
  s->second_counter = 0;
  refresh_link(s);
  return 0;
}

// ------------------------------------------------------------------ the tag

bool zn_handle_store_stream_can_tag_before_finish(zn_handle_store_stream* s) {
  if (dispatch(s) == kind::local) return true;
  return zn_server_features_has(
      zn_client_get_server_features(zn_stream_session::client(s->session)),
      ZN_SERVER_FEATURES_TAG_AND_FINISH);
}

u64 zn_handle_store_stream_get_tag(zn_handle_store_stream* s, log_object*, zn_blob_tag* tag) {
  HX_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  if (dispatch(s) == kind::remote) return zn_trans_stream_get_tag(s->remote, tag);
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH] = {};
  const u64 width = local_tag_width(s);
  const u64 es = s->local->get_tag(bytes);
  if (es) return es;
  zn_blob_tag_initialise(tag, bytes, width);
  return 0;
}

u64 zn_handle_store_stream_finish(zn_handle_store_stream* s, log_object*, zn_blob_tag* tag) {
  HX_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  if (dispatch(s) == kind::remote) {
    const u64 es = zn_trans_stream_close(s->remote, tag);
    if (es) return es;
    refresh_link(s);
    return 0;
  }
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH] = {};
  const u64 width = local_tag_width(s);
  const u64 es = s->local->finish(bytes);
  if (es) return es;
  zn_blob_tag_initialise(tag, bytes, width);
  return 0;
}

// ------------------------------------------------------------------ state and statistics

u64 zn_handle_store_stream_get_operation_statistics(zn_handle_store_stream* s,
                                                    zn_operation_statistics* out) {
  zn_operation_statistics_check(out, HX_CHECK_LIGHT);
  if (dispatch(s) == kind::local) return s->local->operation_statistics(out);
  return zn_trans_stream_get_operation_statistics(s->remote, out);
}

bool zn_handle_store_stream_is_finished(zn_handle_store_stream* s) {
  if (dispatch(s) == kind::local) return s->local->is_finished();
  return zn_trans_stream_is_closed(s->remote);
}

void zn_handle_store_stream_get_link_statistics(zn_handle_store_stream* s,
                                                zn_store_link_statistics* out) {
  HX_ASSERT(dispatch(s) == kind::remote, "Link statistics are only available on remote stores.");
  HX_ASSERT(out != nullptr, "Link statistics output is NULL.");
  *out = zn_store_link_statistics{s->bytes_written, s->second_counter, s->bytes_sent,
                                  s->bytes_received};
}

bool zn_handle_store_stream_is_colocated(const zn_handle_store_stream* s) {
  zn_handle_store_stream_check(s);
  return s->colocated != 0;
}
