/*
 * Serves two replication requests by the same path: wait for the whole request, read its channels
 * into locals, check them, borrow a session handle, run the replication, release the handle, then
 * answer. One error value, `*es`, runs through all of it: a step starts only while it is 0, so the
 * first failure decides the answer. A request that cannot be parsed gets no answer and costs the
 * connection, while one that is understood but refused gets an error status and keeps it. Observed
 * values go out before the status and a resulting tag after it, and the returned ZN_TRANS code
 * tells the caller whether the connection goes on.
 */
#include "zarnel/admin/zn_trans_replicate_server.h"

#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_handle_replicate.h"
#include "zarnel/admin/zn_trans_replicate.h"
#include "zarnel/admin/zn_write_file.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_file_root.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/znp4/zn_znp4_replicate.h"

// A macro, so that the file, function and line logged are those of the place that logs.
#define REPLICATE_LOG(log, level, ...) \
  log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

// The channels ReplicateBLOBV2 reads.
constexpr u32 kV2Channels = 23;

// A broken request: the transaction ends without an answer and the
// connection goes.
int refuse_x(transact_t* t, log_object* log, const char* message) {
  REPLICATE_LOG(log, LOG_SEVERE, "%s", message);
  tr_send_eot_x(t);
  tr_end_x(t);
  return ZN_TRANS_CLOSE;
}

// Every queued byte of the channel, when there are at most `limit`.
bool read_bytes_x(transact_t* t, u16 ch, u64 limit, std::string* out) {
  // The count is complete only because both callers have waited for the end of the request first.
  // The limit is checked before the buffer is sized, so an oversized channel allocates nothing. An
  // empty channel succeeds with an empty string, which leaves a missing tag or path to later
  // checks.
  const u64 n = tr_bytes_available(t, ch);
  if (n > limit) return false;
  out->assign(n, '\0');
  return n == 0 || tr_read(t, ch, out->data(), n) == n;
}

// Big-endian, so the bytes 00 00 00 00 00 00 01 00 give 256. When the read fails, `*out` keeps its
// old value.
bool read_u64_x(transact_t* t, u16 ch, u64* out) {
  u8 b[8];
  if (!zn_admin_read_exact_x(t, ch, b, 8)) return false;
  *out = zn_admin_get_be(b, 8);
  return true;
}

// "BLOB" -> 1, "File" -> 2, anything else 0.
u32 read_kind_x(transact_t* t, u16 ch) {
  // The comparison is exact: "Blob" or "FILE" gives 0, which the caller treats as a broken
  // request.
  const std::string word = zn_admin_read_word_x(t, ch);
  if (word == "BLOB") return ZN_REPLICATE_KIND_BLOB;
  if (word == "File") return ZN_REPLICATE_KIND_FILE;
  return 0;
}

// A session handle over the connection's session for the handle
// operations; NULL (and the answer's error) without a session.
u64 borrow(zn::pool_port* pool, zn::session_port* session, log_object* log,
           zn_session_handle** out) {
  *out = nullptr;
  // `*out` is already null here, so a caller can test the handle after any failure. A handle that
  // was created belongs to the caller, who must destroy it.
  if (pool == nullptr || session == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  return zn_session_handle_create_borrowed(pool, session, log, out);
}

u64 need_remote(zn_client* remote) {
  if (remote != nullptr && zn_client_is_connected(remote)) return 0;
  return es_create(ZN_ERROR_NOT_SUPPORTED, "No remote connection to replicate to.");
}

// A lost target reaches the client as a replication's lost connection,
// and this connection ends after the answer.
int recode_lost_target(u64 es) {
  // Works on the error in place, so it must run before the status is sent for the client to read
  // the new code: 10021 becomes 10029 and the result is ZN_TRANS_CLOSE. Any other error, or none,
  // leaves the connection open.
  if (es == 0 || es_code(es) != ZN_ERROR_NETWORK) return ZN_TRANS_DONE;
  es_set_code(es, ZN_ERROR_REPLICATION_NETWORK);
  return ZN_TRANS_CLOSE;
}

void send_observed_x(transact_t* t, u16 ch, hx_observe_t* observe) {
  if (observe == nullptr) return;
  // A failed send is raised rather than returned, as the status that could report it travels on
  // the same transaction. The error is freed first because the raise does not come back here.
  if (u64 es = zn_trans_observe_send_checked(t, ch, observe)) {
    es_free(es);
    _exrai(TR_ERROR);
  }
}

// The file kinds ask the target for WriteFile.
u64 need_file_feature(zn_client* remote) {
  // The connection is checked first, since the features are read from `remote`, which may be null.
  if (u64 es = need_remote(remote)) return es;
  if (zn_server_features_has(zn_client_get_server_features(remote),
                             ZN_SERVER_FEATURES_REPLICATE_BLOB_V2))
    return 0;
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Replicate file not supported.");
}

// A block size with direct I/O must suit the device; without it any
// size goes (the engine rounds its buffers).
u64 check_block(bool direct_io, u32 block_size) {
  // 0 means accepted, as with an error value: size 100 passes without direct I/O and goes to
  // zn_check_block_size with it.
  return direct_io ? zn_check_block_size(static_cast<i64>(block_size)) : 0;
}

// Runs one file replication. A raise of the target's package is a lost
// target, not this connection's failure: the borrowed handle is still
// released and the client answered.
template <class F>
u64 guarded(F&& run) {
  u64 es = 0;
  // A null id means nothing was raised and the error of `run` stands. TR_ERROR becomes
  // ZN_ERROR_NETWORK, which recode_lost_target later turns into the answer 10029 and a close. Any
  // other id is raised again, past the caller's release and answer.
  const char* id = hx_ex_try([&] { es = run(); });
  if (id == nullptr) return es;
  if (id != TR_ERROR) _exrai(id);
  if (es) es_free(es);
  return es_create(ZN_ERROR_NETWORK, "Network connection lost.");
}

// Whether the replication already named its BLOB in the error: the line
// is added once.
bool names_failure(u64 es) {
  for (u64 i = 0; i < es_count(es); i++) {
    // 19 is the length of the prefix, so the rest of the line, such as the tag, does not matter.
    // All messages are searched because the line need not be the first.
    if (std::strncmp(es_message(es, i), "Failed to replicate", 19) == 0) return true;
  }
  return false;
}

}  // namespace

int zn_trans_replicate_blob_server(transact_t* t, log_object* log, zn::pool_port* pool,
                                   zn::session_port* session, zn_client* remote) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    REPLICATE_LOG(log, LOG_DEBUG, "ReplicateBLOB");
    // Nothing may be read before this: the tag's length is the number of bytes queued on channel
    // 1, which is final only once the request has ended.
    tr_wait_eot_x(t);
    std::string tag;
    if (!read_bytes_x(t, 1, ZN_BLOB_TAG_MAX_WIDTH, &tag))
      return refuse_x(t, log, "The server received a malformed tag.");
    const bool observing = zn_admin_read_word_x(t, 2) == "RequestObservation";
    // The wire carries the negative; the calls below take its opposite, so a missing word means
    // references are updated.
    const bool no_references = zn_admin_read_word_x(t, 3) == "DontUpdateRefcounts";
    const bool no_compress = zn_admin_read_word_x(t, 4) == "DontCompress";
    const bool engine_option = zn_admin_read_word_x(t, 5) == "Yes";
    const bool pull = zn_admin_read_word_x(t, 6) == "Yes";
    hx_observe_t* observe = tr_get_observe(t);
    if (observe) {
      zn_replicate_observe_options(observe, !no_references, no_compress);
      // Filled in before the remote is required, so the version can be "None" when no target is
      // connected.
      const u32 version = remote != nullptr && zn_client_is_connected(remote)
                              ? zn_client_get_difference_protocol(remote)
                              : ZN_ZNP_VERSION_NONE;
      zn_znp_observe_set(observe,
                         zn_znp_version_is_valid(version) ? zn_znp_version_name(version) : "None",
                         ZN_ZNP_OBSERVE_VERSION);
    }
    const u8* tag_bytes = reinterpret_cast<const u8*>(tag.data());
    const u32 tag_length = static_cast<u32>(tag.size());
    std::string target_tag;
    zn_session_handle* handle = nullptr;
    *es = need_remote(remote);
    if (*es == 0) *es = borrow(pool, session, log, &handle);
    if (*es == 0) {
      *es = pull ? zn_handle_replicate_blob_pull(handle, remote, log, tag_bytes, tag_length,
                                                 &target_tag, observe, !no_references, no_compress,
                                                 engine_option)
                 : zn_handle_replicate_blob(handle, remote, log, tag_bytes, tag_length, &target_tag,
                                            observe, !no_references, no_compress, engine_option);
    }
    // Null when a check failed before the borrow. An error from the release is dropped so that it
    // cannot replace the outcome of the replication.
    if (handle) {
      if (u64 ended = zn_session_handle_destroy(handle, log)) es_free(ended);
    }
    // Taken before the status goes out, because it may change the code the client reads.
    const int result = recode_lost_target(*es);
    if (*es == 0 && observing) send_observed_x(t, 3, observe);
    if (*es != 0 && !names_failure(*es))
      *es = zn_trans_replicate_add_failure_bytes(tag_bytes, tag_length, *es);
    zn_admin_send_status_x(t, log, es, 0, 1);
    zn_replicate_observe_remove(observe);
    // ZN_TRANS_DONE also covers refusals that were answered, so the tag itself must be tested for
    // being there.
    if (result == ZN_TRANS_DONE && !target_tag.empty())
      tr_write_eoc_x(t, 2, target_tag.data(), target_tag.size());
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}

int zn_trans_replicate_blob_v2_server(transact_t* t, log_object* log, zn::pool_port* pool,
                                      zn::session_port* session, zn_client* remote,
                                      const char* file_root) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    REPLICATE_LOG(log, LOG_DEBUG, "ReplicateBLOBV2");
    tr_wait_eot_x(t);
    // Channels 0 to 22 are used below, hence 23; with fewer, the later reads would name channels
    // the transaction does not have.
    if (tr_get_channel_count(t) < kV2Channels)
      return refuse_x(t, log, "The server received a malformed replication request.");
    const u32 source_kind = read_kind_x(t, 1);
    const u32 target_kind = read_kind_x(t, 8);
    if (source_kind == 0 || target_kind == 0)
      return refuse_x(t, log, "Unknown source replicate_blob_v2 type.");
    std::string name;
    zn_write_file_source source;
    zn_write_file_target target;
    u32 source_block = 0;
    u32 target_block = 0;
    std::string target_path;
    u64 target_offset = 0;
    // These fields are required whatever the kinds: a BLOB target must still send channels 10 and
    // 12 at full width, though their values are then unused.
    if (!read_bytes_x(t, 2, ZN_FILE_ROOT_PATH_LIMIT, &name) || !read_u64_x(t, 3, &source.offset) ||
        !read_u64_x(t, 4, &source.length) || !zn_admin_read_u32_x(t, 6, &source_block) ||
        !read_u64_x(t, 7, &source.modification_time) ||
        !read_bytes_x(t, 9, ZN_FILE_ROOT_PATH_LIMIT, &target_path) ||
        !read_u64_x(t, 10, &target_offset) || !zn_admin_read_u32_x(t, 12, &target_block))
      return refuse_x(t, log, "The server received a malformed replication request.");
    source.direct_io = zn_admin_read_word_x(t, 5) == "Yes";
    // 0 becomes 512 before check_block sees it, so the substituted size is the one checked.
    source.block_size = source_block == 0 ? 512 : source_block;
    // For a BLOB target the fields keep their defaults, and the later block check looks at those.
    if (target_kind == ZN_REPLICATE_KIND_FILE) {
      target.path = target_path;
      target.offset = target_offset;
      target.direct_io = zn_admin_read_word_x(t, 11) == "Yes";
      target.sync = zn_admin_read_word_x(t, 16) == "Yes";
      target.block_size = target_block == 0 ? 512 : target_block;
    }
    const bool observing = zn_admin_read_word_x(t, 13) == "RequestObservation";
    zn_write_file_store_options store;
    store.do_not_compress = zn_admin_read_word_x(t, 15) == "DontCompress";
    store.skip_deduplication = zn_admin_read_word_x(t, 17) == "Yes";
    u32 parameter = 0;
    // Optional, unlike the fields above: if the read fails, the default stays. Only the low 16
    // bits are kept, so 0x12345 gives 0x2345; channel 20 keeps the low 8, so 0x1FF gives 0xFF.
    if (zn_admin_read_u32_x(t, 18, &parameter)) store.parameter_a = parameter & 0xFFFFu;
    store.check_data = zn_admin_read_word_x(t, 19) == "Yes";
    if (zn_admin_read_u32_x(t, 20, &parameter)) store.parameter_b = parameter & 0xFFu;
    store.pass_through = zn_admin_read_word_x(t, 21) == "Yes";
    store.option_flag = zn_admin_read_word_x(t, 22) == "Yes";

    hx_observe_t* observe = tr_get_observe(t);
    std::string result_tag;
    zn_session_handle* handle = nullptr;
    *es = check_block(source.direct_io, source.block_size);
    if (*es == 0) *es = check_block(target.direct_io, target.block_size);
    if (*es == 0) {
      // Decided before the remote is looked at, so this pair gets the same answer with or without
      // a connection.
      if (source_kind == ZN_REPLICATE_KIND_BLOB && target_kind == ZN_REPLICATE_KIND_BLOB) {
        *es = es_create(ZN_ERROR_NOT_SUPPORTED,
                        "ZNP3 has been removed and can no longer be selected.");
      } else {
        *es = need_file_feature(remote);
        if (*es == 0) *es = borrow(pool, session, log, &handle);
      }
    }
    if (*es == 0 && source_kind == ZN_REPLICATE_KIND_BLOB) {
      // `handle` is set here, since `*es` is 0 only after a successful borrow. The target must be
      // a File, as BLOB to BLOB was refused above.
      const u64 width = zn_session_handle_get_tag_length(handle);
      // The name holds raw bytes, while the message counts two hex characters for each: with a
      // width of 20, a 24-byte name reads "Expecting 40 characters, got 48."
      if (name.size() != width) {
        *es = es_create(ZN_ERROR_STORE_INTERNAL,
                        "The tag argument is not the correct length.\nExpecting %lu characters, "
                        "got %lu.",
                        static_cast<unsigned long>(2 * width),
                        static_cast<unsigned long>(2 * name.size()));
        es_add(*es, "The tag argument contained an error.");
      } else {
        *es = guarded([&] {
          return zn_write_file_replicate_blob(
              handle, remote, log, reinterpret_cast<const u8*>(name.data()),
              static_cast<u32>(name.size()), source.offset, source.length, target, observe);
        });
      }
    } else if (*es == 0) {
      // The client names a file of this server: only beneath its root.
      source.root = file_root ? file_root : "";
      // Set before the root check but used only if it passes: an error there skips both
      // replications below.
      source.path = name;
      *es = zn_file_root_check(file_root, name.c_str(), name.size());
      // Only the BLOB target takes the `store` options and returns a tag; a File target takes
      // `target` instead.
      if (*es == 0 && target_kind == ZN_REPLICATE_KIND_FILE)
        *es = guarded(
            [&] { return zn_write_file_replicate(handle, remote, log, source, target, observe); });
      else if (*es == 0)
        *es = guarded([&] {
          return zn_write_file_replicate_from_file(handle, remote, log, source, store, &result_tag,
                                                   observe);
        });
    }
    if (handle) {
      if (u64 ended = zn_session_handle_destroy(handle, log)) es_free(ended);
    }
    // A raise caught by `guarded` arrives here as ZN_ERROR_NETWORK, so it closes the connection
    // just as a returned network error does.
    const int result = recode_lost_target(*es);
    if (*es == 0 && observing) send_observed_x(t, 4, observe);
    zn_admin_send_status_x(t, log, es, 0, 1);
    zn_replicate_observe_remove(observe);
    if (result == ZN_TRANS_DONE && target_kind == ZN_REPLICATE_KIND_BLOB && !result_tag.empty())
      tr_write_eoc_x(t, 3, result_tag.data(), result_tag.size());
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}
