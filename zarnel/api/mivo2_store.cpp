// API stores: create, start, the buffers, whole-file stores, seek, length,
// tell, the tag, reference increments, cancel, finish, both statistics and
// destroy.
#include "zarnel/api/mivo2_store.h"

#include <cstring>
#include <new>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_path.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_page.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/api/mivo2_buffer.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/api/mivo2_session.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_stream_buffer_size.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_query.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/stream/zn_handle_file.h"
#include "zarnel/stream/zn_handle_reference.h"

namespace {

// Flag bits given a name in this file; options_from_flags tests them next to the MIVO2_FLAG_* ones
// and turns each into a field of the stream options.
constexpr u64 kSkipCompressionFlag = 0x80;
constexpr u64 kSkipCompactionFlag = 0x200;
constexpr u64 kNonBlockingStitchFlag = 0x200000;
constexpr u32 kFileReadCritical = 0;  // a read failure is a file failure, not a store one
constexpr const char* kNotSupported = "Zarnel feature is not supported.";

// The store's mutex, held for a scope.
class store_lock {
 public:
  // The constructor reads store->mutex, so the store must have passed check_store_internal before
  // a lock is made. The lock keeps its own copy of the mutex pointer and unlocks through that,
  // without looking at the store again.
  explicit store_lock(_mivo2_store_t* store) : mutex_(store->mutex) { hx_mutex_lock(mutex_); }
  ~store_lock() { hx_mutex_unlock(mutex_); }
  store_lock(const store_lock&) = delete;
  store_lock& operator=(const store_lock&) = delete;

 private:
  hx_mutex* mutex_;
};

// Formats the usual "<entry>() failed: <text>" and hands the code back, so a check can refuse in a
// single return. It leaves the store's state alone: a refused call can be corrected and repeated.
mivo2_error_t refuse(const char* entry, mivo2_error_t code, const char* text, char** message) {
  set_message_internal(message, "%s() failed: %s", entry, text);
  return code;
}

mivo2_error_t not_started(const char* entry, char** message) {
  return refuse(entry, MIVO2_ERROR_NOT_STARTED, "Store not started.", message);
}

// Turns a library error into the API code and message for `entry`. Callers return at once with the
// result and do not use `es` afterwards. A caller that wants the store in error sets the state
// itself before calling this.
mivo2_error_t converted(u64 es, const char* entry, char** message) {
  mivo2_error_t rc = MIVO2_SUCCESS;
  error_from_stack_internal(es, entry, &rc, message);
  return rc;
}

// States that exist only as programming errors.
void assert_live(u32 state) {
  // Called with the store's mutex held. Destroy writes the destroyed state just before it frees
  // the store, so meeting it here means that an entry was called with a store that is already
  // gone. The second assert relies on MIVO2_STORE_IN_ERROR being the highest state value.
  HX_ASSERT(state != MIVO_STORE_DESTROYED,
            "Encountered store context in MIVO_STORE_DESTROYED state.");
  HX_ASSERT(state <= MIVO2_STORE_IN_ERROR, "Encountered store context in unknown state.");
}

bool is_remote(const _mivo2_store_t* s) {
  return zn_session_handle_get_type(s->session->session_handle) == ZN_SESSION_HANDLE_TYPE_REMOTE;
}

zn_session_handle* library_session(const _mivo2_store_t* s) { return s->session->session_handle; }

log_object* log_of(const _mivo2_store_t* s) { return s->handle->log; }

// The tag buffer carries its own length: byte 0 is the pool's tag length, written once by create,
// and the tag bytes start at index 1. With a length of 20 the buffer has 21 bytes and the tag
// fills 1 to 20.
u64 pool_tag_length(const _mivo2_store_t* s) { return s->tag_buffer[0]; }

// The options and filter request a start or a file store asks for.
zn::store_stream_options options_from_flags(u64 flags, u32 shift) {
  // Fields that no flag touches keep the defaults of store_stream_options. The filter type is one
  // of them: without MIVO2_FLAG_FILTER_METADATA it stays at its default, even when
  // MIVO2_FLAG_FILTER_RANDOM is set.
  zn::store_stream_options o;
  // The shift is carried over even when no filter was asked for. Entries without a shift parameter
  // pass 0.
  o.filter_argument = shift;
  o.skip_compression = (flags & kSkipCompressionFlag) != 0;
  o.skip_compaction = (flags & kSkipCompactionFlag) != 0;
  o.skip_deduplication = (flags & MIVO2_FLAG_SKIP_DEDUPLICATION) != 0;
  o.check_data = (flags & MIVO2_FLAG_IMMUNITY) != 0;
  if (flags & MIVO2_FLAG_FILTER_METADATA)
    o.filter_type = (flags & MIVO2_FLAG_FILTER_RANDOM) ? 4 : 3;
  o.non_blocking_stitch = (flags & kNonBlockingStitchFlag) != 0;
  return o;
}

// What a start and a file store refuse of the flags before anything else.
mivo2_error_t check_store_flags(const char* entry, const char* internal, u64 flags,
                                char** message) {
  // These checks look at the flags alone, so both callers run them before they take the mutex.
  // This message names the internal function, where the refusal further down names the API entry.
  if ((flags & MIVO2_FLAG_SKIP_SOURCE_COMPRESSION) && !(flags & MIVO2_FLAG_ZNP)) {
    set_message_internal(message,
                         "%s failed: Flag MIVO2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in "
                         "conjunction with MIVO2_FLAG_ZNP.",
                         internal);
    return MIVO2_ERROR_INVALID_ARGUMENT;
  }
  // The ZNP store cannot check data; refusing here keeps the caller from a
  // store that fails only once it runs.
  if ((flags & MIVO2_FLAG_ZNP) && (flags & MIVO2_FLAG_IMMUNITY))
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT,
                  "MIVO2_FLAG_IMMUNITY can not be used with MIVO2_FLAG_ZNP.", message);
  return MIVO2_SUCCESS;
}

// The tag of the stored BLOB into the tag buffer.
void keep_tag(_mivo2_store_t* s, const zn_blob_tag* tag) {
  // Copies exactly as many bytes as create reserved behind the length byte. The width is asserted
  // first because a wider tag would run past the end of the allocation, and a narrower one would
  // leave old bytes behind it.
  const u64 width = zn_blob_tag_get_width(tag);
  HX_ASSERT(width == pool_tag_length(s), "Inconsistent BLOB tag width.");
  std::memcpy(s->tag_buffer + 1, zn_blob_tag_get_bytes(tag), width);
}

// The error of `first`, else of `second` (a second error is dropped).
u64 merged(u64 first, u64 second) {
  // Takes ownership of both errors and returns at most one: with both set, `second` is freed here.
  // This lets a clean-up step run after a failure without its error hiding the one that caused it,
  // so the earlier error must be the first argument.
  if (first == 0) return second;
  if (second != 0) es_free(second);
  return first;
}

// ------------------------------------------------------------ file buffers

// The chunk a file buffer stages: the write size divided by 2 (no
// filtering) or 3, down to the block size, up to whole huge pages. 0 when
// the block size is larger than that share.
u64 file_staging_size(const _mivo2_store_t* s, const _mivo2_buffer_t* b) {
  // The result depends on the filter type of the current start and on the buffer's block size, so
  // it can differ between two buffers of one store. store_file_buffer then replaces the staging
  // memory.
  return zn_store_buffer_size(s->write_size, b->block_size, s->options.filter_type);
}

// Reads until `want` bytes are in or a read returns 0 (end of file): a
// pipe or a socket hands over less than asked long before its end.
u64 fill(file_object* f, u8* into, u64 want, u64* got) {
  *got = 0;
  // Each read asks for the remainder only. If a pipe hands over 65536 bytes at a time and `want`
  // is 983040, the loop takes 15 reads. On return without an error, *got < want means end of file,
  // which is what store_file_buffer uses to stop.
  while (*got < want) {
    u64 n = 0;
    const u64 es =
        zn_wrap_file_read(nullptr, nullptr, 0, kFileReadCritical, f, into + *got, want - *got, &n);
    // *got still counts the bytes read before the failure; the caller drops them, as it writes
    // nothing once an error is set.
    if (es) return es;
    if (n == 0) break;
    *got += n;
  }
  return 0;
}

// Whether the file changed since the time its attachment expected (no time
// expected: unchanged; a file that can no longer be examined: changed).
bool file_changed(const char* path, i64 expected) {
  // An attachment without an expected time is answered before the file is looked at, so such a
  // path costs no query.
  if (expected == MIVO2_BUFFER_NO_MTIME) return false;
  u64 mtime = 0;
  if (!file_get_times(path, true, nullptr, &mtime, nullptr)) return true;
  // Tests for a different time, not a later one: a file replaced by an older copy counts as
  // changed too.
  return static_cast<i64>(mtime) != expected;
}

// Streams the file of `b` into the store; the caller holds the mutex.
u64 store_file_buffer(_mivo2_store_t* s, _mivo2_buffer_t* b, u64 length, u64 staging_size,
                      bool* changed) {
  // The staging memory belongs to the store and is kept from one buffer to the next; it is
  // replaced only when the wanted size differs. The old block is freed before the new one is
  // allocated, so the two never exist together. Destroy frees the last one.
  if (staging_size != s->staging_size) {
    mb_hp_free(s->staging);
    s->staging = static_cast<u8*>(mb_hp_allocate_or_fallback(staging_size));
    s->staging_size = staging_size;
  }
  const u64 block = b->block_size;
  // A request that fits the staging memory is read in one piece. Otherwise the chunk is the
  // staging size rounded down to whole blocks: 1000000 bytes with blocks of 65536 give 15 blocks,
  // 983040 bytes. The caller has refused a staging size of 0, for which the loop would store
  // nothing.
  const u64 chunk = length != 0 && length <= staging_size ? length : staging_size / block * block;
  // A pipe has no position: nothing to go back to after a failure.
  u64 start = 0;
  // Remembers where the caller's file stood, so that a failed store can put it back. An error here
  // is not a failure of the store: it only marks the file as not seekable, and is freed for that
  // reason.
  u64 es = file_get_offset(b->file, &start);
  const bool seekable = es == 0;
  if (es) es_free(es);
  es = 0;
  u64 stored = 0;
  for (;;) {
    // The last piece is cut to what is left. A length of 2500000 with chunks of 983040 is read as
    // 983040, 983040 and 533920. A length of 0 has no limit and runs to the end of the file.
    const u64 want = length != 0 && length - stored < chunk ? length - stored : chunk;
    u64 got = 0;
    es = fill(b->file, s->staging, want, &got);
    // Nothing is written for an empty read. That happens when the file's size is a multiple of the
    // chunk: the end shows only on one more read, which returns 0 bytes.
    if (!es && got > 0) es = zn_handle_store_stream_write(s->stream, log_of(s), s->staging, got);
    if (es) break;
    stored += got;
    // A short read is the end of the file, also when `length` asked for more: the loop then ends
    // without an error, with fewer bytes stored. The second test avoids another read once the
    // requested length is in.
    if (got < want || (length != 0 && stored == length)) break;
  }
  if (es) {
    if (seekable) {
      // Only the file position is restored. Data already written to the stream stays there, and
      // the caller puts the store in error because of the returned `es`.
      const u64 back = zn_wrap_file_seek(nullptr, nullptr, b->wrapper_context, 0, b->file,
                                         static_cast<i64>(start), 0);
      es = merged(es, back);
    }
    return es;
  }
  *changed = file_changed(rope_cstr(b->file_name), b->expected_mtime);
  return 0;
}

// ------------------------------------------------------------ start

mivo2_error_t store_start_internal(const char* entry, _mivo2_store_t* s, u32 shift, u64 flags,
                                   char** message) {
  // The guard check has to come first, as the lock below reads the mutex out of the store. What
  // depends on the state or on the handle's type waits until the mutex is held.
  mivo2_error_t rc = check_store_internal(s, message);
  if (rc == MIVO2_SUCCESS)
    rc = check_store_flags(entry, "mivo2_store_start_internal", flags, message);
  if (rc != MIVO2_SUCCESS) return rc;
  const zn::store_stream_options options = options_from_flags(flags, shift);
  store_lock lock(s);
  if (!is_remote(s) && (flags & MIVO2_FLAG_COLOCATED))
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT,
                  "MIVO2_FLAG_COLOCATED can not be used with non-remote handles.", message);
  assert_live(s->state);
  if (s->state == MIVO2_STORE_STARTED)
    return refuse(entry, MIVO2_ERROR_ALREADY_STARTED, "Store already started.", message);
  // Start is possible from created and from finished, so one store object can run several stores
  // in turn. A store that is tagged, cancelled or in error must go through finish first, which
  // destroys its old stream.
  if (s->state != MIVO2_STORE_CREATED && s->state != MIVO2_STORE_FINISHED) {
    set_message_internal(message, "%s() failed: Store not finished.", "mivo2_store_start_internal");
    return MIVO2_ERROR_IN_USE;
  }
  // Kept for the life of the stream: store_buffer_locked reads the filter type to size the staging
  // memory and check_data to refuse tag buffers. Finish sets the options back to their defaults.
  s->options = options;
  s->znp = (flags & MIVO2_FLAG_ZNP) ? 1 : 0;
  const bool colocated = (flags & MIVO2_FLAG_COLOCATED) != 0;
  zn_handle_store_stream* stream = nullptr;
  const u64 es =
      s->znp ? zn_handle_store_stream_create_znp(library_session(s), log_of(s), options,
                                                 (flags & MIVO2_FLAG_SKIP_SOURCE_COMPRESSION) != 0,
                                                 colocated, nullptr, &stream)
             : zn_handle_store_stream_create(library_session(s), log_of(s), options, colocated,
                                             nullptr, &stream);
  // The state has not moved yet and s->stream has not been written, so after a failed creation the
  // store is still created or finished and can be started again.
  if (es) return converted(es, entry, message);
  s->stream = stream;
  // From here buffers, seek, length and tell are accepted. The state is left through the tag
  // entry, cancel, finish or an error of the stream; an error leads to MIVO2_STORE_IN_ERROR, from
  // which finish or destroy goes on.
  s->state = MIVO2_STORE_STARTED;
  clear_message_internal(message);
  return MIVO2_SUCCESS;
}

// ------------------------------------------------------------ buffers

// The work of mivo2_store_buffer under the mutex. *changed: the file
// changed while it was read.
mivo2_error_t store_buffer_locked(const char* entry, _mivo2_store_t* s, _mivo2_buffer_t* b,
                                  u64 length, u64 flags, bool* changed, char** message) {
  // The refusals from here down to the switch return without touching the state, so the store
  // stays started and the caller may go on with another buffer.
  if (s->state != MIVO2_STORE_STARTED) return not_started(entry, message);
  if (b->type == MIVO2_BUFFER_TYPE_DETACHED)
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "Buffer is detached.", message);
  // The permitted flags depend on the buffer's type, so they are checked here and not in the frame
  // of mivo2_store_buffer: tag buffers have a set of their own, the other types take none.
  const u64 allowed =
      b->type == MIVO2_BUFFER_TYPE_TAG ? MIVO2_ALLOWED_STORE_BUFFER_TAG : MIVO2_ALLOWED_NONE;
  mivo2_error_t rc = check_flags_internal(entry, flags, allowed, message);
  if (rc != MIVO2_SUCCESS) return rc;
  // For shared memory the stream is given a key and an offset instead of the bytes, see the
  // write_shared call below. That is why it needs a colocated stream, which was decided by the
  // flags of the start.
  if (b->type == MIVO2_BUFFER_TYPE_SHARED_MEMORY && !zn_handle_store_stream_is_colocated(s->stream))
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT,
                  "Shared memory buffer type requires colocation.", message);
  if (b->type == MIVO2_BUFFER_TYPE_TAG) {
    const u64 es = check_tag_length_internal(b->tag, pool_tag_length(s));
    if (es) return converted(es, entry, message);
    // check_data was set from MIVO2_FLAG_IMMUNITY at start. The flag named in the message is
    // therefore one the store was started with, not one passed in this call.
    if (s->options.check_data)
      return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "Invalid flag \"MIVO2_FLAG_IMMUNITY\".",
                    message);
  }

  u64 es = 0;
  mivo2_error_t result = MIVO2_SUCCESS;
  switch (b->type) {
    case MIVO2_BUFFER_TYPE_FILE: {
      // Both are refused before anything is read: a deferred attachment has
      // no file to read, and a chunk of 0 bytes would read nothing and
      // report success.
      if (b->file == nullptr)
        return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT,
                      "The file buffer has no open file (it was attached with "
                      "MIVO2_FLAG_DEFER_OPEN).",
                      message);
      // The size is worked out before store_file_buffer is called, so a refusal leaves the
      // existing staging memory and the file position as they were.
      const u64 staging_size = file_staging_size(s, b);
      if (staging_size == 0) {
        set_message_internal(message,
                             "%s() failed: The buffer's block size %u exceeds its share of the "
                             "store buffer size: nothing can be staged.",
                             entry, b->block_size);
        return MIVO2_ERROR_INVALID_ARGUMENT;
      }
      es = store_file_buffer(s, b, length, staging_size, changed);
      break;
    }
    case MIVO2_BUFFER_TYPE_MEMORY:
    case MIVO2_BUFFER_TYPE_SHARED_MEMORY: {
      // Works from the buffer's own offset, which moves with each store. With 100 bytes and offset
      // 40 there are 60 left: a length of 30 stores 40 to 69 and moves the offset to 70, a length
      // of 0 stores all 60, and a length of 61 is an error.
      const u64 left = b->length - b->offset;
      const u64 count = length != 0 ? length : left;
      if (count > left) {
        // Unlike the refusals above, this one goes through `es` and so puts the store in error,
        // although the stream has not seen anything of it.
        es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Data length exceeds buffer length.");
      } else if (count != 0) {
        es = b->type == MIVO2_BUFFER_TYPE_MEMORY
                 ? zn_handle_store_stream_write(
                       s->stream, log_of(s), static_cast<const u8*>(b->address) + b->offset, count)
                 : zn_handle_store_stream_write_shared(s->stream, b->key, b->segment_kind,
                                                       b->offset, count);
      }
      // A length of 0 stores the rest and leaves the offset where it was.
      if (!es) b->offset += length;
      break;
    }
    case MIVO2_BUFFER_TYPE_TAG: {
      // The feature is asked for on remote handles only; a local session goes straight to the
      // write. The refusal leaves the store started.
      if (is_remote(s) &&
          !zn_session_handle_has_feature(library_session(s), ZN_SERVER_FEATURES_STORE_FROM_TAG))
        return refuse(entry, MIVO2_ERROR_UNSUPPORTED, "Buffer type is not supported.", message);
      zn_blob_tag source;
      // The buffer's tag has the same layout as the store's: its length in byte 0 and the bytes
      // after it. The temporary tag object is finalised after the write whether that succeeded or
      // not.
      zn_blob_tag_initialise(&source, b->tag + 1, b->tag[0]);
      u64 written = 0;
      bool corrupt = false;
      es = zn_handle_store_stream_write_blob_range(s->stream, log_of(s), &source,
                                                   (flags & MIVO2_FLAG_ALLOW_CORRUPT) != 0,
                                                   b->offset, length, &written, &corrupt);
      zn_blob_tag_finalise(&source);
      if (!es) {
        // Advances by what the stream reports as written, not by `length`.
        b->offset += written;
        // Not a failure of the store: `es` is 0, the state stays started and the message is
        // cleared, but the caller receives this code in place of success. The data counts as
        // written.
        if (corrupt) result = MIVO2_ERROR_CORRUPT_MATCH;
      }
      break;
    }
    default:
      break;
  }
  if (es) s->state = MIVO2_STORE_IN_ERROR;
  // On a local handle the stream is flushed after each buffer, also when the write has just
  // failed. The write's error comes first in the merge, so it is the one reported.
  if (!is_remote(s)) es = merged(es, zn_handle_store_stream_flush(s->stream, log_of(s)));
  if (es) return converted(es, entry, message);
  clear_message_internal(message);
  return result;
}

// ------------------------------------------------------------ whole files

// A colocated whole-file store: the server reads the file itself
// (StoreLocalBLOB), by its absolute path, and confines it to the virtual
// server's FileWriteRoot. Nothing crosses the link but the request, so the
// saved link statistics are zeros. Called under the store's mutex.
mivo2_error_t store_local_file(const char* entry, _mivo2_store_t* s, const char* path,
                               const zn_file_record& record,
                               const zn::store_stream_options& options, i64 expected_mtime,
                               char** message) {
  hx_file_path* absolute = hx_file_path_create(path);
  if (!hx_file_path_is_absolute(absolute)) hx_file_path_make_absolute(absolute);
  // Takes a copy of the path because the path object is destroyed on the next line, while the
  // request and the time check at the end still need the text.
  const std::string full = hx_file_path_get_string(absolute);
  hx_file_path_destroy(absolute);
  zn_trans_file_request file;
  file.path = full.c_str();
  file.file_offset = record.offset;
  file.length = record.length;
  file.block_size = record.block_size;
  file.direct_io = record.direct_io;
  file.socket_allowed = record.socket_allowed;
  zn_trans_filter_request filter;
  filter.type = options.filter_type;
  filter.argument = static_cast<u16>(options.filter_argument);
  zn_trans_store_options wire;
  wire.check_data = options.check_data;
  wire.skip_compaction = options.skip_compaction;
  wire.skip_compression = options.skip_compression;
  wire.skip_deduplication = options.skip_deduplication;
  // Large enough for the longest tag there can be: create asserts that the pool's tag length is at
  // most 255, so copying tag_buffer[0] bytes out of it below stays within the array.
  u8 tag[256] = {};
  zn_operation_statistics statistics;
  zn_operation_statistics_initialise(&statistics);
  const u64 es = zn_trans_store_local_blob(zn_handle_get_client(s->handle->library_handle), &file,
                                           &filter, &wire, tag, sizeof tag, &statistics);
  // Returns before anything of the store is written: the earlier tag, statistics and state survive
  // a failed request, and the store can be used for another attempt.
  if (es) return converted(es, entry, message);
  std::memcpy(s->tag_buffer + 1, tag, s->tag_buffer[0]);
  s->saved_link = zn_store_link_statistics{};
  zn_operation_statistics_copy(&s->operation_statistics, &statistics);
  // The store goes straight from created or finished to finished. It never has a stream on this
  // path, so there is nothing for mivo2_store_finish to do.
  s->state = MIVO2_STORE_FINISHED;
  clear_message_internal(message);
  // The comparison comes after the results are recorded. A changed file gives an error code, yet
  // the store is finished and its tag can be fetched; the caller decides whether to keep it. The
  // query uses the absolute path, the message the path as the caller gave it.
  if (file_changed(full.c_str(), expected_mtime)) {
    set_message_internal(message, "File \"%s\" changed while being stored.", path);
    return MIVO2_ERROR_FILE_CHANGED;
  }
  return MIVO2_SUCCESS;
}

mivo2_error_t store_file_internal(const char* entry, _mivo2_store_t* s, const char* path,
                                  i64 expected_mtime, const u64* range, u32 block_size, u32 shift,
                                  u64 flags, char** message) {
  constexpr const char* kInternal = "store_file_internal";
  // This path checks the store itself, since store_file_entry does not hand it to the frame. A bad
  // store therefore gives the texts of check_store_internal, without the entry's name.
  mivo2_error_t rc = check_store_internal(s, message);
  if (rc == MIVO2_SUCCESS) rc = check_store_flags(entry, kInternal, flags, message);
  if (rc != MIVO2_SUCCESS) return rc;
  const zn::store_stream_options options = options_from_flags(flags, shift);
  // Without a range, offset and length both stay 0. The block size stays at the default unless
  // direct I/O is asked for.
  zn_file_record record{path, 0, 0, MIVO2_BUFFER_DEFAULT_BLOCK_SIZE, false, false, false};
  if (range != nullptr) {
    record.offset = range[0];
    record.length = range[1];
  }
  record.direct_io = (flags & MIVO2_FLAG_DIRECT_IO) != 0;
  record.socket_allowed = (flags & MIVO2_FLAG_SOCKET_ALLOWED) != 0;
  // The caller's block_size matters only with MIVO2_FLAG_DIRECT_IO. Without that flag it is
  // neither checked nor used, so a value of 0 passes.
  if (record.direct_io) {
    const u64 es = zn_check_block_size(block_size);
    if (es) {
      es_add(es, "The block_size argument is not valid.");
      return converted(es, kInternal, message);
    }
    record.block_size = block_size;
  }
  store_lock lock(s);
  assert_live(s->state);
  // A whole-file store does not mix with a started one: it needs a store without a stream in
  // progress, which only these two states promise. After a cancel, a tag or an error, finish has
  // to come first.
  if (s->state != MIVO2_STORE_CREATED && s->state != MIVO2_STORE_FINISHED)
    return refuse(entry, MIVO2_ERROR_ALREADY_STARTED, "Store already in operation.", message);
  s->znp = 0;
  // On a remote handle the colocated flag leaves this function for the request in which the server
  // reads the file. On a local handle the flag has no effect here, whereas store_start_internal
  // refuses it.
  if (is_remote(s) && (flags & MIVO2_FLAG_COLOCATED))
    return store_local_file(entry, s, path, record, options, expected_mtime, message);
  zn_blob_tag tag;
  u64 bytes_read = 0;
  zn_store_link_statistics link{};
  zn_operation_statistics statistics;
  zn_operation_statistics_initialise(&statistics);
  u64 es = zn_handle_store_file(library_session(s), log_of(s), nullptr, &record, options,
                                (flags & MIVO2_FLAG_SKIP_SOURCE_COMPRESSION) != 0, false,
                                (flags & MIVO2_FLAG_ZNP) != 0, nullptr, &tag, &bytes_read, &link,
                                &statistics);
  // The tag object is finalised on both ways out. The state is not changed on a failure, so the
  // store stays created or finished and another file may be tried.
  if (es) {
    zn_blob_tag_finalise(&tag);
    return converted(es, entry, message);
  }
  keep_tag(s, &tag);
  zn_blob_tag_finalise(&tag);
  // Link counters have a meaning for remote handles only; mivo2_store_get_link_statistics refuses
  // local ones before it reads this copy.
  if (is_remote(s)) s->saved_link = link;
  zn_operation_statistics_copy(&s->operation_statistics, &statistics);
  s->state = MIVO2_STORE_FINISHED;
  clear_message_internal(message);
  // Standard input has no time to compare.
  if (std::strcmp(path, "-") != 0 && file_changed(path, expected_mtime)) {
    set_message_internal(message, "File \"%s\" changed while being stored.", path);
    return MIVO2_ERROR_FILE_CHANGED;
  }
  return MIVO2_SUCCESS;
}

// The three file entries in their frames, after mivo2_store_file_mtime's own
// refusal of an invalid time (made before its frame, without a trace line).
mivo2_error_t store_file_entry(const mivo2_entry& row, _mivo2_store_t* s, const char* path,
                               i64 expected_mtime, const u64* range, u32 block_size, u32 shift,
                               u64 flags, char** message) {
  // Flags and path are checked by the frame; the store itself follows in store_file_internal. With
  // both a null path and a null store the path is therefore reported.
  mivo2_frame frame(row, message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{path, "file_path_name"})) return frame.result();
  return frame.finish(store_file_internal(row.name, s, path, expected_mtime, range, block_size,
                                          shift, flags, message));
}

}  // namespace

// ------------------------------------------------------------ shared

mivo2_error_t check_store_internal(const _mivo2_store_t* s, char** message) {
  if (s == nullptr) {
    set_message_internal(message, "NULL store context passed.");
    return MIVO2_ERROR_INVALID_HANDLE;
  }
  // Both guard words must match. Destroy inverts both, so a store that has been destroyed does not
  // pass as long as its memory still holds those values. The null test has to come first, as this
  // one reads the store.
  if (!hx_guard_valid(s, MIVO2_STORE_MAG1, MIVO2_STORE_MAG2)) {
    set_message_internal(message, "Corrupted store context passed.");
    return MIVO2_ERROR_INVALID_HANDLE;
  }
  return MIVO2_SUCCESS;
}

// ------------------------------------------------------------ create

extern "C" mivo2_error_t mivo2_store_create(_mivo2_session_t* session, uint64_t flags,
                                            _mivo2_store_t** p_store, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_store, "p_mivo_store"})) return frame.result();
  // The started test and the move into operation are one step: of two
  // creates in one session the second is refused.
  const mivo2_error_t rc = mivo2_session_enter_operation_internal(__func__, session, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);

  // The session now counts as in operation on behalf of this store, until mivo2_store_destroy
  // gives it back. Finishing the store is not enough: the session cannot be finished or destroyed
  // while the store object exists.
  const zn_handle* library = session->handle->library_handle;
  const u64 tag_length = zn_handle_get_tag_length(library);
  // The length must fit the single byte in front of the tag: 255 is the largest that does, 256
  // would be written as 0.
  HX_ASSERT(tag_length <= 255, "Tag width too large.");
  // Memory comes from mb_allocate and the object is built in place, so destroy has to call the
  // destructor by hand and then mb_free; a plain delete would not match. The empty braces
  // value-initialise the object before the fields below are filled in.
  auto* s = new (mb_allocate(sizeof(_mivo2_store_t))) _mivo2_store_t{};
  s->mag1 = MIVO2_STORE_MAG1;
  s->state = MIVO2_STORE_CREATED;
  s->mutex = hx_mutex_create("MIVO Store", false, HX_MUTEX_NO_LEVEL);
  s->handle = session->handle;
  s->session = session;
  // Read once from the handle's settings: a later change of the setting does not reach a store
  // that already exists. file_staging_size derives the chunk for file buffers from it.
  s->write_size = static_cast<u64>(
      zn_settings_get_integer(zn_handle_get_settings(library), ZN_SETTING_StoreBufferSize));
  zn_operation_statistics_initialise(&s->operation_statistics);
  s->tag_buffer = static_cast<u8*>(mb_allocate(1 + tag_length));
  std::memset(s->tag_buffer, 0, 1 + tag_length);
  s->tag_buffer[0] = static_cast<u8>(tag_length);
  // The second guard word is written last, when the fields are in place; the assert below then
  // runs the same check that the other entries make.
  s->mag2 = MIVO2_STORE_MAG2;
  HX_ASSERT(check_store_internal(s, nullptr) == MIVO2_SUCCESS,
            "Store handle corrupted during creation");
  *p_store = s;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ start

extern "C" mivo2_error_t mivo2_store_start(_mivo2_store_t* store, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags})) return frame.result();
  // The same work as mivo2_store_start_shift with a shift of 0.
  return frame.finish(store_start_internal(__func__, store, 0, flags, message));
}

extern "C" mivo2_error_t mivo2_store_start_shift(_mivo2_store_t* store, uint32_t shift,
                                                 uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags})) return frame.result();
  return frame.finish(store_start_internal(__func__, store, shift, flags, message));
}

// ------------------------------------------------------------ buffers

extern "C" mivo2_error_t mivo2_store_buffer(_mivo2_store_t* store, _mivo2_buffer_t* buffer,
                                            uint64_t length, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(store, buffer)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  bool changed = false;
  {
    // The lock ends before the message about a changed file is built; what happened under it comes
    // out through `changed` and `rc`.
    store_lock lock(store);
    rc = store_buffer_locked(__func__, store, buffer, length, flags, &changed, message);
  }
  // The file's data is already in the stream and the store is still started. The caller can cancel
  // because of this code, or go on and finish.
  if (rc == MIVO2_SUCCESS && changed) {
    set_message_internal(message, "%s() failed: File \"%s\" changed while reading.", __func__,
                         rope_cstr(buffer->file_name));
    rc = MIVO2_ERROR_FILE_CHANGED;
  }
  return frame.finish(rc);
}

extern "C" mivo2_error_t mivo2_store_file(_mivo2_store_t* store, const char* file_path_name,
                                          const uint64_t* range, uint32_t block_size,
                                          uint64_t flags, char** message) {
  return store_file_entry(mivo2_row(__func__), store, file_path_name, MIVO2_BUFFER_NO_MTIME, range,
                          block_size, 0, flags, message);
}

extern "C" mivo2_error_t mivo2_store_file_shift(_mivo2_store_t* store, const char* file_path_name,
                                                const uint64_t* range, uint32_t block_size,
                                                uint32_t shift, uint64_t flags, char** message) {
  return store_file_entry(mivo2_row(__func__), store, file_path_name, MIVO2_BUFFER_NO_MTIME, range,
                          block_size, shift, flags, message);
}

extern "C" mivo2_error_t mivo2_store_file_mtime(_mivo2_store_t* store, const char* file_path_name,
                                                int64_t file_mtime, const uint64_t* range,
                                                uint32_t block_size, uint64_t flags,
                                                char** message) {
  // MIVO2_BUFFER_NO_MTIME is the value that turns the comparison in file_changed off. Accepting it
  // from a caller who asked for the check would skip the check without a word.
  if (file_mtime == MIVO2_BUFFER_NO_MTIME) {
    set_message_internal(message, "Invalid file_mtime supplied.");
    return MIVO2_ERROR_INVALID_ARGUMENT;
  }
  return store_file_entry(mivo2_row(__func__), store, file_path_name, file_mtime, range, block_size,
                          0, flags, message);
}

extern "C" mivo2_error_t mivo2_store_read_buffer(_mivo2_store_t*, void*, uint64_t, uint64_t,
                                                 uint64_t, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass()) return frame.result();
  // The answer is the same for any store: the parameters have no names because none of them is
  // looked at, not even the store.
  return frame.finish(refuse(__func__, MIVO2_ERROR_UNSUPPORTED, kNotSupported, message));
}

// ------------------------------------------------------------ seek, length, tell

extern "C" mivo2_error_t mivo2_store_seek(_mivo2_store_t* store, uint64_t offset, uint64_t flags,
                                          char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store)) return frame.result();
  store_lock lock(store);
  if (store->state != MIVO2_STORE_STARTED) return frame.finish(not_started(__func__, message));
  u64 es = zn_handle_store_stream_seek(store->stream, log_of(store), offset);
  // An error of the stream makes the store unusable until it is finished or destroyed; a seek in
  // the wrong state, refused above, does not.
  if (es) store->state = MIVO2_STORE_IN_ERROR;
  // As after a buffer, a local stream is flushed whether the seek worked or not, and the seek's
  // error is preferred.
  if (!is_remote(store))
    es = merged(es, zn_handle_store_stream_flush(store->stream, log_of(store)));
  if (es) return frame.finish(converted(es, __func__, message));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_store_get_length(_mivo2_store_t* store, uint64_t flags,
                                                uint64_t* p_blob_length, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_blob_length, "blob_length"}))
    return frame.result();
  *p_blob_length = 0;
  // The store is checked in a second step so that the result is already 0 when the store turns out
  // to be null or corrupted. The pointer itself had to pass first, as it is written through.
  // mivo2_store_tell follows the same order.
  if (!frame.pass(store)) return frame.result();
  store_lock lock(store);
  if (store->state != MIVO2_STORE_STARTED) return frame.finish(not_started(__func__, message));
  *p_blob_length = zn_handle_store_stream_get_length(store->stream);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_store_tell(_mivo2_store_t* store, uint64_t flags,
                                          uint64_t* p_blob_offset, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_blob_offset, "blob_offset"}))
    return frame.result();
  *p_blob_offset = 0;
  if (!frame.pass(store)) return frame.result();
  store_lock lock(store);
  if (store->state != MIVO2_STORE_STARTED) return frame.finish(not_started(__func__, message));
  const u64 es = zn_handle_store_stream_tell(store->stream, p_blob_offset);
  // Telling the position can fail in the stream, unlike asking for the length, and a failure puts
  // the store in error like one from a write.
  if (es) {
    store->state = MIVO2_STORE_IN_ERROR;
    return frame.finish(converted(es, __func__, message));
  }
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ the tag

extern "C" mivo2_error_t mivo2_store_tag(_mivo2_store_t* store, uint64_t flags, _mivo2_tag_t* p_tag,
                                         char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store, mivo2_param{p_tag, "p_tag"})) return frame.result();
  store_lock lock(store);
  const u32 state = store->state;
  assert_live(state);
  // What gets past these three refusals is started, tagged or finished. Only a started store still
  // needs the stream to make a tag; the others already answer from the tag buffer, so the entry
  // can be called again.
  if (state == MIVO2_STORE_CREATED) return frame.finish(not_started(__func__, message));
  if (state == MIVO2_STORE_CANCELLED)
    return frame.finish(refuse(__func__, MIVO2_ERROR_CANCELLED, "Store was cancelled.", message));
  if (state == MIVO2_STORE_IN_ERROR)
    return frame.finish(
        refuse(__func__, MIVO2_ERROR_OPERATION_IN_ERROR, "Store in error.", message));
  // The caller sets the length byte of p_tag before the call, and it is checked against the pool's
  // length because that many bytes are copied out below. Checking before the stream is touched
  // means that a wrong length does not finish the store.
  u64 es = check_tag_length_internal(p_tag, pool_tag_length(store));
  if (es) return frame.finish(converted(es, __func__, message));
  if (state == MIVO2_STORE_STARTED) {
    zn_blob_tag tag;
    zn_blob_tag_initialise(&tag, nullptr, 0);
    // Some streams can give the tag while still open. The store is then only tagged, and finish
    // must still complete the stream. For the others getting the tag means finishing the stream
    // here, and a later mivo2_store_finish only collects statistics and destroys it.
    const bool early = zn_handle_store_stream_can_tag_before_finish(store->stream);
    es = early ? zn_handle_store_stream_get_tag(store->stream, log_of(store), &tag)
               : zn_handle_store_stream_finish(store->stream, log_of(store), &tag);
    if (es) {
      store->state = MIVO2_STORE_IN_ERROR;
      zn_blob_tag_finalise(&tag);
      return frame.finish(converted(es, __func__, message));
    }
    keep_tag(store, &tag);
    zn_blob_tag_finalise(&tag);
    store->state = early ? MIVO2_STORE_TAGGED : MIVO2_STORE_TAGGED_AND_FINISHED;
  }
  // Writes the tag bytes only; the length byte in front of them is the caller's and has just been
  // found to match.
  std::memcpy(p_tag + 1, store->tag_buffer + 1, store->tag_buffer[0]);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ references

extern "C" mivo2_error_t mivo2_store_increment_reference_count(_mivo2_store_t* store,
                                                               const _mivo2_tag_t* p_tag,
                                                               uint64_t count, uint64_t flags,
                                                               char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store, mivo2_param{p_tag, "p_tag"})) return frame.result();
  // The count travels in 32 bits: a larger one would silently add its low
  // bits only.
  if (count > 0xFFFFFFFFull) {
    set_message_internal(message,
                         "%s() failed: The count %llu exceeds the largest reference count "
                         "4294967295.",
                         __func__, static_cast<unsigned long long>(count));
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  store_lock lock(store);
  assert_live(store->state);
  if (store->state == MIVO2_STORE_STARTED)
    return frame.finish(
        refuse(__func__, MIVO2_ERROR_ALREADY_STARTED, "Store has been started.", message));
  // A tag taken early, or a refusal before the stream (a buffer too short
  // for its length), leaves the stream transaction open on the connection;
  // a second transaction beside it would break the link.
  if (store->stream != nullptr && is_remote(store) &&
      (store->state == MIVO2_STORE_TAGGED || !zn_handle_store_stream_is_finished(store->stream))) {
    if (store->state == MIVO2_STORE_IN_ERROR)
      return frame.finish(
          refuse(__func__, MIVO2_ERROR_OPERATION_IN_ERROR, "Store in error.", message));
    return frame.finish(refuse(__func__, MIVO2_ERROR_ALREADY_STARTED,
                               "Store has been tagged but not finished.", message));
  }
  u64 es = check_tag_length_internal(p_tag, pool_tag_length(store));
  if (es) return frame.finish(converted(es, __func__, message));
  zn_operation_statistics fresh;
  zn_operation_statistics_initialise(&fresh);
  // Works on the session, not on the store's stream, which is why a store that was never started
  // can make this call. A failure leaves the store's state as it was.
  es = zn_handle_increment_reference_count(
      library_session(store), log_of(store), p_tag + 1, p_tag[0], static_cast<u32>(count),
      (flags & MIVO2_FLAG_ALLOW_CORRUPT) != 0, true, false, &fresh);
  if (es) return frame.finish(converted(es, __func__, message));
  // Added to the record, where finish and the file stores replace it. A following
  // mivo2_store_get_operation_statistics thus sees the last store together with the increments
  // made after it, unless a live stream supplies a new record.
  zn_operation_statistics_accumulate(&store->operation_statistics, &fresh);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ cancel, finish

extern "C" mivo2_error_t mivo2_store_cancel(_mivo2_store_t* store, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store)) return frame.result();
  store_lock lock(store);
  // Only a started store can be cancelled. One that has been tagged early is answered as not
  // started, and goes on through finish.
  if (store->state != MIVO2_STORE_STARTED) return frame.finish(not_started(__func__, message));
  if (!zn_handle_store_stream_is_finished(store->stream)) {
    const u64 es = zn_handle_store_stream_cancel(store->stream, log_of(store));
    if (es) {
      store->state = MIVO2_STORE_IN_ERROR;
      return frame.finish(converted(es, __func__, message));
    }
  }
  // The stream object stays attached. Destroy refuses a cancelled store, so mivo2_store_finish has
  // to follow to release the stream.
  store->state = MIVO2_STORE_CANCELLED;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_store_finish(_mivo2_store_t* store, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store)) return frame.result();
  store_lock lock(store);
  const u32 state = store->state;
  HX_ASSERT(state != MIVO_STORE_DESTROYED,
            "Encountered store context in MIVO_STORE_DESTROYED state.");
  // These two states have no stream to end. The remaining ones are accepted, errors and
  // cancellations included, because finish is the step that brings a store back to where it can be
  // started again.
  if (state == MIVO2_STORE_CREATED || state == MIVO2_STORE_FINISHED)
    return frame.finish(not_started(__func__, message));
  zn_handle_store_stream* stream = store->stream;
  u64 es = 0;
  // A store that was cancelled, or finished by the tag entry, skips both branches: its stream has
  // ended, and only the collecting and releasing below is left.
  if (state == MIVO2_STORE_STARTED || state == MIVO2_STORE_TAGGED) {
    zn_blob_tag tag;
    zn_blob_tag_initialise(&tag, nullptr, 0);
    es = zn_handle_store_stream_finish(stream, log_of(store), &tag);
    if (es) {
      store->state = MIVO2_STORE_IN_ERROR;
      // A finish that failed may leave the stream open. It is cancelled so that it does not stay
      // unfinished when it is destroyed below; the error of the finish remains the one reported.
      if (!zn_handle_store_stream_is_finished(stream))
        es = merged(es, zn_handle_store_stream_cancel(stream, log_of(store)));
    } else {
      keep_tag(store, &tag);
    }
    zn_blob_tag_finalise(&tag);
  } else if (state == MIVO2_STORE_IN_ERROR && stream != nullptr) {
    // A store in error gets no tag, its open stream is only cancelled. If that works, finish
    // returns success although the store had failed: the error was reported by the call that met
    // it.
    if (!zn_handle_store_stream_is_finished(stream))
      es = zn_handle_store_stream_cancel(stream, log_of(store));
  }
  if (stream != nullptr) {
    // The counters must be taken before the stream is destroyed. They are saved after a failure as
    // well, and mivo2_store_get_link_statistics answers from this copy once the stream is gone.
    if (is_remote(store)) zn_handle_store_stream_get_link_statistics(stream, &store->saved_link);
    if (es == 0) {
      zn_operation_statistics fresh;
      zn_operation_statistics_initialise(&fresh);
      const u64 stats = zn_handle_store_stream_get_operation_statistics(stream, &fresh);
      if (stats == 0) {
        zn_operation_statistics_copy(&store->operation_statistics, &fresh);
      } else if (es_code(stats) == ZN_ERROR_NOT_SUPPORTED) {
        es_free(stats);
      } else {
        es = stats;
      }
    }
    // Reached on success and failure alike, so the stream is released in either case. Clearing the
    // pointer afterwards keeps destroy from releasing it a second time.
    es = merged(es, zn_handle_store_stream_destroy(stream, log_of(store)));
    store->stream = nullptr;
  }
  // Replaces an in-error state set above: after a finish that returns an error the store is
  // finished all the same, and can be destroyed or started again. Calling finish once more gives
  // "Store not started."
  store->state = MIVO2_STORE_FINISHED;
  store->options = zn::store_stream_options{};
  if (es) return frame.finish(converted(es, __func__, message));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ statistics

extern "C" mivo2_error_t mivo2_store_get_link_statistics(_mivo2_store_t* store, uint64_t flags,
                                                         _mivo2_link_stat_t* link_statistics,
                                                         char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store)) return frame.result();
  if (link_statistics == nullptr)
    return frame.finish(
        refuse(__func__, MIVO2_ERROR_INVALID_ARGUMENT, "NULL link statistics argument.", message));
  if (!is_remote(store))
    return frame.finish(refuse(__func__, MIVO2_ERROR_UNSUPPORTED, kNotSupported, message));
  store_lock lock(store);
  // The saved copy answers once the stream is gone; while there is one, its current counters
  // overwrite the copy in `link`. The state is not tested, so the call also works in the middle of
  // a store or after an error.
  zn_store_link_statistics link = store->saved_link;
  if (store->stream != nullptr) zn_handle_store_stream_get_link_statistics(store->stream, &link);
  *link_statistics = _mivo2_link_stat_t{link.bytes_written, link.second_counter, link.bytes_sent,
                                        link.bytes_received};
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_store_get_operation_statistics(
    _mivo2_store_t* store, uint64_t flags, _mivo2_operation_statistics_t* p_operation_statistics,
    char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store,
                  mivo2_param{p_operation_statistics, "p_operation_statistics"}))
    return frame.result();
  *p_operation_statistics = _mivo2_operation_statistics_t{};
  // The caller's record has been zeroed just above, so the refusals from here on leave zeros in it
  // and not the values of an earlier call.
  store_lock lock(store);
  assert_live(store->state);
  if (store->state == MIVO2_STORE_IN_ERROR)
    return frame.finish(
        refuse(__func__, MIVO2_ERROR_OPERATION_IN_ERROR, "Store in error.", message));
  if (store->state == MIVO2_STORE_CREATED) return frame.finish(not_started(__func__, message));
  // A cancelled stream has nothing more to report: its record answers.
  if (store->stream != nullptr && store->state != MIVO2_STORE_CANCELLED) {
    zn_operation_statistics fresh;
    zn_operation_statistics_initialise(&fresh);
    const u64 es = zn_handle_store_stream_get_operation_statistics(store->stream, &fresh);
    // A server that reports none is no failure of the store: the record
    // stays invalid and is answered below, as finish drops that code too.
    if (es != 0 && es_code(es) != ZN_ERROR_NOT_SUPPORTED) {
      store->state = MIVO2_STORE_IN_ERROR;
      return frame.finish(converted(es, __func__, message));
    }
    if (es != 0) es_free(es);
    // Also runs when the stream does not support statistics: the record then takes over the
    // freshly initialised one, which sends the call into the branch below instead of answering
    // with old numbers.
    zn_operation_statistics_copy(&store->operation_statistics, &fresh);
  }
  const zn_operation_statistics& r = store->operation_statistics;
  // An invalid record has two causes, told apart by the server's features. One that does report
  // statistics, or a local handle, gives the busy error; a server without the feature gives not
  // supported. The store's state is not changed by either.
  if (!r.valid) {
    const bool reported = !is_remote(store) || zn_session_handle_has_feature(
                                                   library_session(store),
                                                   ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    const u64 es = reported ? es_create(ZN_ERROR_BUSY,
                                        "Operation statistics have been reported as invalid by "
                                        "the server.")
                            : es_create(ZN_ERROR_NOT_SUPPORTED, kNotSupported);
    return frame.finish(converted(es, __func__, message));
  }
  *p_operation_statistics = _mivo2_operation_statistics_t{r.input, r.unique_before, r.unique_after};
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ destroy

extern "C" mivo2_error_t mivo2_store_destroy(_mivo2_store_t* store, uint64_t flags,
                                             char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, store)) return frame.result();
  // Both pointers are read now because they are needed after the store's memory has been freed.
  _mivo2_session_t* session = store->session;
  hx_mutex* mutex = store->mutex;
  u64 es = 0;
  {
    store_lock lock(store);
    const u32 state = store->state;
    HX_ASSERT(state != MIVO_STORE_DESTROYED,
              "Encountered store context in MIVO_STORE_DESTROYED state.");
    // Accepted are stores that were never started, are finished, were finished by the tag entry,
    // or are in error. The rest must call mivo2_store_finish first; the refusal leaves the store
    // intact and the session in operation.
    if (state == MIVO2_STORE_STARTED || state == MIVO2_STORE_CANCELLED ||
        (state == MIVO2_STORE_TAGGED && store->stream != nullptr))
      return frame.finish(refuse(__func__, MIVO2_ERROR_IN_USE, "Store not finished.", message));
    store->mag1 = ~store->mag1;
    store->state = MIVO_STORE_DESTROYED;
    // Must come before the memory is freed, since log_of reads the handle from the store. An error
    // is kept until the end and does not stop the rest of the release.
    if (store->stream != nullptr) es = zn_handle_store_stream_destroy(store->stream, log_of(store));
    store->stream = nullptr;
    mb_hp_free(store->staging);
    mb_free(store->tag_buffer);
    store->mag2 = ~store->mag2;
  }
  // The block above ends first because the lock's destructor unlocks this mutex; destroying it
  // inside the block would leave the lock with a mutex that no longer exists.
  hx_mutex_destroy(mutex);
  store->~_mivo2_store_t();
  mb_free(store);
  // Comes last, when nothing of the store is left: as soon as the session is back to started,
  // another thread can create a store or retrieve in it. It takes the handle's mutex itself.
  mivo2_session_leave_operation_internal(session);
  // An error from releasing the stream is reported, but the store is gone by now and the call must
  // not be repeated with the same pointer.
  if (es) return frame.finish(converted(es, __func__, message));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}
