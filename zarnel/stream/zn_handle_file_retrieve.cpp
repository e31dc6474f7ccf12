/*
 * Writes a BLOB, or a byte range of one, to a file or standard output, and answers queries about a
 * BLOB. Both kinds of retrieve go through retrieve_to_file, which opens the stream, then the
 * output, then creates the threads and lets transfer alternate two buffers between the stream and
 * the write thread. Errors are u64 stacks with 0 for success: after a failure the remaining work
 * is skipped, cleanup still runs, and the first error is the one returned. The queries choose a
 * local or a remote route by session type.
 */
#include "zarnel/stream/zn_handle_file_retrieve.h"

#include <cstring>
#include <strings.h>

#include <utility>

#include "halvex/datapath/hx_hash_thread.h"
#include "halvex/datapath/hx_rw_thread.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_page.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_query.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/stream/zn_file_buffers.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"

namespace {

constexpr u32 kFileCritical = 0;  // the output's failures are file failures
constexpr const char* kDestination = "Destination";

u64 round_down(u64 value, u64 block) { return value / block * block; }

bool is_console(const char* path) { return strcasecmp(path, "-") == 0; }

bool is_remote(const zn_session_handle* session) {
  return zn_session_handle_get_type(session) == ZN_SESSION_HANDLE_TYPE_REMOTE;
}

// Both errors are owned here: the later one is freed when there is an earlier one, so pass the
// running error first. The second argument is evaluated whatever the first holds, which is why
// cleanup calls can be written inside it and still run after a failure.
u64 merged(u64 first, u64 second) {
  if (first == 0) return second;
  if (second != 0) es_free(second);
  return first;
}

// What one retrieve into a file holds while it runs.
struct retrieve_context {
  // A pointer that is still null at cleanup means the step that creates it was not reached or gave
  // nothing, so cleanup tests each one.
  zn_handle_retrieve_stream* stream = nullptr;
  file_object* file = nullptr;
  write_thread* writer = nullptr;
  hash_thread* hasher = nullptr;
  zn_file_buffers buffers;  // the pair, taken for the transfer
  u8* a = nullptr;          // the buffer being read into
  u8* b = nullptr;          // the buffer the write thread may still hold
  u64 size = 0;             // of each buffer
  u64 chunk = 0;            // the most one read asks for
  bool console = false;
};

// RetrieveBufferSize halved, in whole blocks, then whole huge pages; the
// chunk is the buffer in whole blocks again.
void size_buffers(const zn_settings* settings, u64 block, retrieve_context& c) {
  const i64 retrieve_buffer = zn_settings_get_integer(settings, ZN_SETTING_RetrieveBufferSize);
  // With a setting of 1000000 and a block of 4096, half is 500000 and 122 whole blocks remain,
  // 499712 bytes. A setting below two blocks gives 0 here, and the next line then falls back to
  // one block.
  const u64 blocks = round_down(static_cast<u64>(retrieve_buffer) / 2, block);
  c.size = mb_hp_round_size(blocks > 0 ? blocks : block);
  // The huge-page size need not be a multiple of the block: a buffer of 2097152 with a block of
  // 1536 gives a chunk of 2096640, and the rest of the buffer stays unused.
  c.chunk = round_down(c.size, block);
}

// Reads from the stream's position up to `end` into the two buffers in
// turn, each handed to the write thread (and the hash thread) while the
// other fills.
u64 transfer(retrieve_context& c, zn_session_handle* session, log_object* log,
             zn_statistics* statistics, u64 end) {
  // Both position and `end` are offsets in the BLOB, not counts of bytes, so a range begins where
  // the earlier seek left the stream. With `end` at or below the position nothing is read or
  // written.
  u64 position = zn_handle_retrieve_stream_tell(c.stream);
  bool writing = false;
  u64 es = 0;
  while (position < end) {
    // The last request shrinks to what remains: 25 MiB with a chunk of 10 MiB asks for 10, 10 and
    // 5 when each read returns in full. A shorter read just moves the position less, and the loop
    // asks again.
    const u64 want = end - position < c.chunk ? end - position : c.chunk;
    u64 got = 0;
    es = zn_handle_retrieve_stream_read(c.stream, log, c.a, want, &got);
    if (es) break;
    if (got == 0) {
      // A stream that stops short would otherwise be asked again forever.
      es = es_create(is_remote(session) ? ZN_ERROR_NETWORK : ZN_ERROR_CORRUPTION,
                     "The BLOB's data ended at offset %lu, before its end at %lu.",
                     static_cast<unsigned long>(position), static_cast<unsigned long>(end));
      break;
    }
    // The wait comes after the read, so c.a fills while the write thread still empties c.b. It
    // must come before the swap below, which makes c.b the target of the next read.
    if (writing) {
      // Cleared before the wait, so that a failed wait is not followed by a second one after the
      // loop.
      writing = false;
      es = zn_wrap_write_thread_wait(statistics, log, c.writer, kFileCritical);
      if (es) break;
    }
    if (c.hasher != nullptr) hash_thread_submit(c.hasher, c.a, got);
    write_thread_write(c.writer, c.a, got);
    writing = true;
    position += got;
    std::swap(c.a, c.b);
    es = zn_error_check_termination();
    if (es) break;
  }
  // Reached after a break as well: a write still under way is waited for, and its error is dropped
  // if the loop already failed.
  if (writing) es = merged(es, zn_wrap_write_thread_wait(statistics, log, c.writer, kFileCritical));
  // Standard output keeps what was written in its buffer until flushed.
  if (!es && c.console) es = zn_wrap_set_error_number(file_flush(c.file), kFileCritical);
  return es;
}

// Opens the stream and the output and runs the transfer: the whole BLOB
// (`range` false) or `length` bytes from `blob_offset`.
u64 retrieve_to_file(zn_session_handle* session, log_object* log, zn_statistics* statistics,
                     const u8* tag, u64 tag_length, const zn_file_record* r, bool range,
                     u64 blob_offset, u64 length, bool verify, hx_observe_t* observe) {
  HX_ASSERT(r != nullptr && r->path != nullptr, "File record is NULL.");
  HX_ASSERT(r->block_size != 0, "Block size is 0.");
  if (observe != nullptr) hx_observe_set_value(observe, kDestination, r->path, 0);

  const zn_settings* settings = zn_session_handle_get_settings(session);
  retrieve_context c;
  c.console = is_console(r->path);
  // The stream comes first because its BLOB length decides how the output is opened. If it cannot
  // be created, the output is neither created nor cut.
  u64 es =
      zn_handle_retrieve_stream_create(session, log, tag, tag_length, 0, false, observe, &c.stream);
  u64 end = 0;
  if (!es) {
    const u64 blob_length = zn_handle_retrieve_stream_get_length(c.stream);
    end = blob_length;
    if (range) {
      // The test avoids an unsigned wrap when the offset lies past the end. For a BLOB of 120
      // bytes, offset 100 and length 50 leave 20 available, so 20 are taken and the end is 120;
      // offset 200 takes nothing, yet the output is still opened.
      const u64 available = blob_offset < blob_length ? blob_length - blob_offset : 0;
      const u64 take = length < available ? length : available;
      // A range lands inside a file that may hold more: it never cuts it.
      zn_file_record inside = *r;
      inside.truncate = false;
      es = zn_handle_retrieve_file_open_output(statistics, log, &inside, take, &c.file);
      // Nothing to take: the stream stays at 0 and the loop never runs.
      end = take > 0 ? blob_offset + take : 0;
      if (!es && take > 0) es = zn_handle_retrieve_stream_seek(c.stream, log, blob_offset);
    } else {
      es = zn_handle_retrieve_file_open_output(statistics, log, r, blob_length, &c.file);
    }
  }
  // The tag is compared with a hash over the whole content, so a range cannot be verified this
  // way.
  const bool hashing =
      verify && zn_settings_get_integer(settings, ZN_SETTING_BLOBTag) == 0 && !range;
  if (!es && hashing)
    es = zn_wrap_hash_thread_create(&c.hasher, log, zn_settings_get_hash_function(settings));
  if (!es) es = zn_wrap_write_thread_create(&c.writer, c.file);
  if (!es) {
    size_buffers(settings, r->block_size, c);
    c.buffers = zn_file_buffers_take(c.size);
    c.a = c.buffers.a;
    c.b = c.buffers.b;
    es = transfer(c, session, log, statistics, end);
  }
  if (!es && hashing) {
    HX_ASSERT(tag_length == zn_settings_get_hash_width(settings),
              "zn_handle_retrieve.retrieve_complete_file: Hash width.");
    u8 computed[ZN_BLOB_TAG_MAX_WIDTH] = {};
    // Asked for only after transfer succeeded, when every piece has been submitted in BLOB order.
    hash_thread_get_answer(c.hasher, computed);
    HX_ASSERT(zn_settings_get_integer(settings, ZN_SETTING_BLOBTag) == 0,
              "zn_handle_retrieve.retrieve_stream_check_hash: Wrong tag type.");
    es = zn_handle_retrieve_stream_check_hash(c.stream, log, computed, tag, tag_length);
  }

  // Always: the threads first (each lets its last piece finish), then the
  // file, the stream and the buffers (kept as the process's spare pair).
  if (c.writer != nullptr) write_thread_destroy(c.writer);
  if (c.hasher != nullptr) hash_thread_destroy(c.hasher);
  if (c.file != nullptr)
    es = merged(es, zn_wrap_file_close(statistics, log, 0, kFileCritical, c.file));
  if (c.stream != nullptr) es = merged(es, zn_handle_retrieve_stream_destroy(c.stream, log));
  // If an earlier step failed before the pair was taken, it is empty and this does nothing.
  zn_file_buffers_give(&c.buffers);
  if (es) es_add(es, "Error retrieving BLOB to file \"%s\".", r->path);
  // Undoes the value set at the start, on success and failure alike. A failure here becomes the
  // result only if nothing failed before, and then it lacks the message added above.
  if (observe != nullptr) es = merged(es, hx_observe_remove(observe, kDestination, 0));
  return es;
}

}  // namespace

// Hands out an open file positioned at r->offset, or leaves *out null on failure with the file
// closed again. The console returns before the flags, the cut and the seek, so none of those
// record fields affect it.
u64 zn_handle_retrieve_file_open_output(zn_statistics* statistics, log_object* log,
                                        const zn_file_record* r, u64 length, file_object** out) {
  *out = nullptr;
  if (is_console(r->path)) return zn_wrap_console_open(0, out);
  u64 flags = FILE_WRONLY | FILE_CREATE | FILE_BINARY;
  // `length` is the number of bytes to be written, not r->length. A BLOB of 1000 bytes is
  // therefore opened without FILE_DIRECT even when the record asks for direct I/O.
  if (r->direct_io && length % 512 == 0 && r->offset % 512 == 0) flags |= FILE_DIRECT;
  if (r->socket_allowed) flags |= FILE_SOCKET_ALLOWED;
  if (r->exclusive) flags |= FILE_EXCL;
  file_object* file = nullptr;
  u64 es = zn_wrap_file_open(statistics, log, 0, kFileCritical, r->path, flags, &file);
  if (es) return es;
  if (r->truncate) {
    u64 allocated = 0;
    u64 size = 0;
    bool exists = true;
    es = zn_wrap_file_get_size(statistics, log, 0, kFileCritical, r->path, &allocated, &size,
                               &exists);
    // Only a longer file is cut: with offset 4096 and length 1000, a file of 10000 bytes becomes
    // 5096 bytes, while one of 5000 is left for the write to extend.
    if (!es && exists && size > r->offset + length)
      es = zn_wrap_file_truncate(statistics, log, 0, kFileCritical, r->path, r->offset + length);
  }
  if (!es && r->offset != 0)
    es = zn_wrap_file_seek(statistics, log, 0, kFileCritical, file, static_cast<i64>(r->offset), 0);
  if (es) {
    es = merged(es, zn_wrap_file_close(statistics, log, 0, kFileCritical, file));
    return es;
  }
  *out = file;
  return 0;
}

u64 retrieve_complete_file(zn_session_handle* session, log_object* log, zn_statistics* statistics,
                           const u8* tag, u64 tag_length, const zn_file_record* record, bool verify,
                           hx_observe_t* observe) {
  // With `range` false the two zeros, offset and length, are not read.
  return retrieve_to_file(session, log, statistics, tag, tag_length, record, false, 0, 0, verify,
                          observe);
}

u64 zn_handle_retrieve_file_range(zn_session_handle* session, log_object* log,
                                  zn_statistics* statistics, const u8* tag, u64 tag_length,
                                  const zn_file_record* record, u64 blob_offset, u64 length,
                                  hx_observe_t* observe) {
  // Verification is off, as the tag covers more than the range.
  return retrieve_to_file(session, log, statistics, tag, tag_length, record, true, blob_offset,
                          length, false, observe);
}

u64 zn_handle_query_blob(zn_session_handle* session, log_object* log, const u8* tag, u64 tag_length,
                         zn::blob_query* out) {
  *out = zn::blob_query{};
  switch (zn_session_handle_get_type(session)) {
    case ZN_SESSION_HANDLE_TYPE_LOCAL: {
      u64 es = zn_session_handle_start_operation(session, log, ZN_ACCESS_SHARED_READ,
                                                 ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
      if (es) return es;
      // Once the operation has started, it is finished whether or not the query succeeds; only a
      // failed start returns without finishing.
      es = zn_session_handle_get_transaction(session)->query_blob(tag, out);
      return merged(es, zn_session_handle_finish_operation(session));
    }
    case ZN_SESSION_HANDLE_TYPE_REMOTE:
      return zn_trans_query_blob_client(
          zn_client_get_transaction_package(zn_session_handle_get_client(session)), tag, tag_length,
          &out->reference_count, &out->length, &out->flags, &out->unique_clusters,
          &out->lowest_cluster, &out->highest_cluster, &out->last_value);
    default:
      HX_ASSERT(false, "Invalid handle type!");
      return 0;
  }
}

u64 zn_handle_query_blob_length(zn_session_handle* session, log_object* log, const u8* tag,
                                bool* exists, u64* length) {
  *exists = false;
  *length = 0;
  const u64 tag_length = zn_session_handle_get_tag_length(session);
  switch (zn_session_handle_get_type(session)) {
    case ZN_SESSION_HANDLE_TYPE_LOCAL: {
      u64 es = zn_session_handle_start_operation(session, log, ZN_ACCESS_SHARED_READ,
                                                 ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
      if (es) return es;
      es = zn_session_handle_get_transaction(session)->query_blob_length(tag, exists, length);
      if (es) {
        // The tag is added to a query error before the operation finishes, so an error from
        // finishing alone does not carry it.
        char hex[ZN_BLOB_TAG_HEX_SIZE];
        zn_blob_tag_bytes_to_hex(tag, tag_length, hex);
        es_add(es, "Error querying BLOB %s.", hex);
      }
      return merged(es, zn_session_handle_finish_operation(session));
    }
    case ZN_SESSION_HANDLE_TYPE_REMOTE: {
      transact_t* t = zn_client_get_transaction_package(zn_session_handle_get_client(session));
      if (zn_session_handle_has_feature(session, ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH))
        return zn_trans_query_blob_length_client(t, tag, tag_length, exists, length);
      // A server without the length query gets the full one instead. A reference count of 0 then
      // means the BLOB does not exist, and its length is reported as 0 whatever the reply held.
      zn::blob_query q;
      const u64 es = zn_trans_query_blob_client(t, tag, tag_length, &q.reference_count, &q.length,
                                                &q.flags, &q.unique_clusters, &q.lowest_cluster,
                                                &q.highest_cluster, &q.last_value);
      if (es) return es;
      *exists = q.reference_count != 0;
      *length = *exists ? q.length : 0;
      return 0;
    }
    default:
      HX_ASSERT(false, "Invalid handle type!");
      return 0;
  }
}
