// API retrieves: create, start, the buffer read, seek, the two queries,
// finish, destroy, the whole-file retrieve and the asynchronous entries.
#include "zarnel/api/mivo2_retrieve.h"

#include <algorithm>
#include <new>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_pool.h"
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
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans_query.h"
#include "zarnel/stream/zn_handle_file.h"
#include "zarnel/stream/zn_handle_file_retrieve.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"

namespace {

constexpr u32 kFileNotCritical = 0;  // a retrieve's file is the caller's, not the store's

// The context's mutex, held for a scope; finish lets go of it for its wait.
class retrieve_lock {
 public:
  explicit retrieve_lock(hx_mutex* mutex) : mutex_(mutex) { hx_mutex_lock(mutex_); }
  ~retrieve_lock() {
    if (mutex_ != nullptr) hx_mutex_unlock(mutex_);
  }
  retrieve_lock(const retrieve_lock&) = delete;
  retrieve_lock& operator=(const retrieve_lock&) = delete;
  void unlock() { hx_mutex_unlock(mutex_); }
  void relock() { hx_mutex_lock(mutex_); }
  // The mutex is about to go: the scope's end must not touch it.
  void release() {
    hx_mutex_unlock(mutex_);
    mutex_ = nullptr;
  }

 private:
  hx_mutex* mutex_;
};

mivo2_error_t refuse(mivo2_error_t code, const char* entry, const char* text, char** message) {
  set_message_internal(message, "%s() failed: %s", entry, text);
  return code;
}

mivo2_error_t already_exists(const char* entry, const char* path, char** message) {
  set_message_internal(message,
                       "%1s() failed: A file called \"%1s\" as specified in the "
                       "'file_path_name' argument already exists.",
                       entry, path);
  return MIVO2_ERROR_EXISTS;
}

mivo2_error_t not_started(const char* entry, char** message) {
  return refuse(MIVO2_ERROR_NOT_STARTED, entry, "Retrieve not started.", message);
}

void assert_not_destroyed(u32 state) {
  HX_ASSERT(state != MIVO2_RETRIEVE_DESTROYED,
            "Encountered retrieve context in MIVO_RETRIEVE_DESTROYED state");
}

// The refusals that start, buffer, seek, length, tell and file share, on a
// reading made under the context's mutex. Start and file refuse a started
// context; the others one that is not started.
mivo2_error_t check_state(const char* entry, u32 state, bool starting, char** message) {
  assert_not_destroyed(state);
  if (state == MIVO2_RETRIEVE_IN_ERROR)
    return refuse(MIVO2_ERROR_OPERATION_IN_ERROR, entry, "Retrieve context in error.", message);
  if (state == MIVO2_RETRIEVE_FINISHING)
    return refuse(MIVO2_ERROR_IN_USE, entry, "Retrieve context is in the finish state.", message);
  if (starting && state == MIVO2_RETRIEVE_STARTED)
    return refuse(MIVO2_ERROR_ALREADY_STARTED, entry, "Retrieve already started.", message);
  if (!starting && state == MIVO2_RETRIEVE_NOT_STARTED) return not_started(entry, message);
  return MIVO2_SUCCESS;
}

mivo2_error_t converted(u64 es, const char* entry, char** message) {
  mivo2_error_t rc = MIVO2_SUCCESS;
  error_from_stack_internal(es, entry, &rc, message);
  return rc;
}

// What is left of the started BLOB after the stream's offset.
u64 remaining(_mivo2_retrieve_t* r) {
  const u64 offset = zn_handle_retrieve_stream_tell(r->stream);
  return offset < r->blob_length ? r->blob_length - offset : 0;
}

// The staging buffer of `size` bytes, kept while the size stays.
void stage(_mivo2_retrieve_t* r, u64 size) {
  if (r->staging_size == size) return;
  if (r->staging != nullptr) huge_pool_free(r->staging);
  r->staging = huge_pool_alloc(size);
  r->staging_size = size;
}

// Reads into the open file of `b` through the staging buffer: `length`
// bytes, or the rest of the BLOB when 0. The buffer's offset is the file's
// position (attach and seek move both); on any error the file goes back to
// it, that seek's error kept behind the first, and bytes already written
// past it stay.
u64 read_to_file(_mivo2_retrieve_t* r, _mivo2_buffer_t* b, u64 length, u64* count) {
  const u64 block = b->block_size;
  u64 chunk = (length != 0 && length <= r->staging_size) ? length : r->staging_size / block * block;
  const u64 start = b->offset;
  u64 done = 0;
  u64 es = 0;
  while (chunk != 0) {
    u64 got = 0;
    es = zn_handle_retrieve_stream_read(r->stream, r->handle->log, r->staging, chunk, &got);
    if (es) break;
    if (got != 0) {
      es = zn_wrap_file_write(nullptr, nullptr, b->wrapper_context, kFileNotCritical, b->file,
                              r->staging, got);
      if (es) {
        es_set_code(es, ZN_ERROR_FILE_IO);
        es_add(es, "Error retrieving BLOB to file \"%s\".", rope_cstr(b->file_name));
        break;
      }
    }
    done += got;
    // A stream that gives nothing before the BLOB's end would have this
    // loop ask again for ever.
    if (got == 0 || zn_handle_retrieve_stream_at_end(r->stream)) break;
    if (length != 0) {
      const u64 rest = length - done;
      if (rest < r->staging_size) chunk = std::min(chunk, rest);
    }
  }
  if (es) {
    es = es_merge(es, zn_wrap_file_seek(nullptr, nullptr, b->wrapper_context, kFileNotCritical,
                                        b->file, static_cast<i64>(start), 0));
    return es;
  }
  b->offset = start + done;
  *count = done;
  return 0;
}

// Reads into caller memory or a shared-memory segment at the buffer's
// offset: `length` bytes, or the rest of the buffer when 0.
u64 read_to_memory(_mivo2_retrieve_t* r, _mivo2_buffer_t* b, u64 length, u64* count) {
  // By subtraction: an offset near the top of the range cannot wrap past
  // the buffer's end.
  const u64 room = b->offset < b->length ? b->length - b->offset : 0;
  const u64 want = length != 0 ? length : room;
  if (want > room)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Data length exceeds buffer length.");
  // A full buffer asks the stream for nothing.
  if (want == 0) return 0;
  u64 got = 0;
  const u64 es =
      b->type == MIVO2_BUFFER_TYPE_MEMORY
          ? zn_handle_retrieve_stream_read(r->stream, r->handle->log,
                                           static_cast<u8*>(b->address) + b->offset, want, &got)
          : zn_handle_retrieve_stream_read_shared(r->stream, b->key, b->segment_kind, b->offset,
                                                  want, &got);
  if (es) return es;
  b->offset += got;
  *count = got;
  return 0;
}

// Memory and file buffers are read through this host's memory, shared
// memory by the server on this host: a colocated retrieve takes only the
// latter (the stream asserts on a plain read it cannot serve), another
// retrieve never.
bool compatible(const _mivo2_retrieve_t* r, u32 type) {
  if (type == MIVO2_BUFFER_TYPE_SHARED_MEMORY) return r->colocated != 0;
  if (type == MIVO2_BUFFER_TYPE_MEMORY || type == MIVO2_BUFFER_TYPE_FILE) return r->colocated == 0;
  return true;
}

}  // namespace

// ------------------------------------------------------------ shared

mivo2_error_t check_retrieve_internal(const _mivo2_retrieve_t* r, char** message) {
  if (r == nullptr) {
    set_message_internal(message, "NULL retrieve context passed.");
    return MIVO2_ERROR_INVALID_HANDLE;
  }
  if (!hx_guard_valid(r, MIVO2_RETRIEVE_MAG1, MIVO2_RETRIEVE_MAG2)) {
    set_message_internal(message, "Corrupted retrieve context passed.");
    return MIVO2_ERROR_INVALID_HANDLE;
  }
  return MIVO2_SUCCESS;
}

// ------------------------------------------------------------ create

extern "C" mivo2_error_t mivo2_retrieve_create(_mivo2_session_t* session, uint64_t flags,
                                               _mivo2_retrieve_t** p_mivo_retrieve,
                                               char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_mivo_retrieve, "p_mivo_retrieve"}))
    return frame.result();
  // The started test and the move into operation in one step: of two
  // creates in one session, the second is refused.
  const mivo2_error_t rc = mivo2_session_enter_operation_internal(__func__, session, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);

  auto* r = new (mb_allocate(sizeof(_mivo2_retrieve_t))) _mivo2_retrieve_t{};
  r->mag1 = MIVO2_RETRIEVE_MAG1;
  r->state = MIVO2_RETRIEVE_NOT_STARTED;
  r->mutex = hx_mutex_create("MIVO Retrieve", false, HX_MUTEX_NO_LEVEL);
  r->handle = session->handle;
  r->session = session;
  r->read_size = static_cast<u64>(zn_settings_get_integer(
      zn_session_handle_get_settings(session->session_handle), ZN_SETTING_RetrieveBufferSize));
  r->hold_count = mutex_variable_create(0, "Retrieve API hold count");
  r->mag2 = MIVO2_RETRIEVE_MAG2;
  HX_ASSERT(check_retrieve_internal(r, nullptr) == MIVO2_SUCCESS,
            "Retrieve handle corrupted during creation");
  *p_mivo_retrieve = r;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ start

extern "C" mivo2_error_t mivo2_retrieve_start(_mivo2_retrieve_t* r, const _mivo2_tag_t* p_tag,
                                              uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, r)) return frame.result();
  zn_session_handle* library = r->session->session_handle;
  const u64 tag_es = check_tag_length_internal(p_tag, zn_session_handle_get_tag_length(library));
  if (tag_es) return frame.finish(converted(tag_es, __func__, message));

  retrieve_lock lock(r->mutex);
  const mivo2_error_t rc = check_state(__func__, r->state, true, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  const bool colocated = (flags & MIVO2_FLAG_COLOCATED) != 0;
  if (colocated && zn_session_handle_get_type(library) != ZN_SESSION_HANDLE_TYPE_REMOTE)
    return frame.finish(refuse(MIVO2_ERROR_INVALID_ARGUMENT, __func__,
                               "MIVO2_FLAG_COLOCATED can not be used with non-remote handles.",
                               message));
  r->colocated = colocated ? 1 : 0;
  r->buffering = (flags & MIVO2_RETRIEVE_FLAG_BUFFERED) != 0 ? 1 : 0;
  zn_handle_retrieve_stream* stream = nullptr;
  const u64 es = zn_handle_retrieve_stream_create(library, r->handle->log, p_tag + 1, p_tag[0],
                                                  r->buffering, colocated, nullptr, &stream);
  if (es) return frame.finish(converted(es, __func__, message));
  r->stream = stream;
  r->blob_length = zn_handle_retrieve_stream_get_length(stream);
  r->state = MIVO2_RETRIEVE_STARTED;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ reading

extern "C" mivo2_error_t mivo2_retrieve_buffer(_mivo2_retrieve_t* r, _mivo2_buffer_t* buffer,
                                               uint64_t length, uint64_t flags,
                                               uint64_t* bytes_retrieved, uint64_t* bytes_remaining,
                                               char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{bytes_retrieved, "bytes_retrieved"},
                  mivo2_param{bytes_remaining, "bytes_remaining"}))
    return frame.result();
  *bytes_retrieved = 0;
  *bytes_remaining = 0;
  if (!frame.pass(r, buffer)) return frame.result();

  retrieve_lock lock(r->mutex);
  if (!compatible(r, buffer->type))
    return frame.finish(refuse(MIVO2_ERROR_INVALID_ARGUMENT, __func__,
                               "Buffer type is incompatible with colocation.", message));
  mivo2_error_t rc = check_state(__func__, r->state, false, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);

  u64 count = 0;
  u64 es = 0;
  if (buffer->type == MIVO2_BUFFER_TYPE_FILE) {
    // Refused before anything is read: no open file, or nothing to stage.
    const u64 size = buffer_staging_size_internal(buffer, r->read_size);
    rc = check_retrieve_file_buffer_internal(__func__, buffer, size, message);
    if (rc != MIVO2_SUCCESS) return frame.finish(rc);
    stage(r, size);
    es = read_to_file(r, buffer, length, &count);
  } else if (buffer->type == MIVO2_BUFFER_TYPE_MEMORY ||
             buffer->type == MIVO2_BUFFER_TYPE_SHARED_MEMORY) {
    es = read_to_memory(r, buffer, length, &count);
  }
  if (es) {
    r->state = MIVO2_RETRIEVE_IN_ERROR;
    return frame.finish(converted(es, __func__, message));
  }
  *bytes_retrieved = count;
  *bytes_remaining = remaining(r);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_retrieve_seek(_mivo2_retrieve_t* r, uint64_t offset, uint64_t flags,
                                             uint64_t* bytes_remaining, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{bytes_remaining, "bytes_remaining"}))
    return frame.result();
  *bytes_remaining = 0;
  if (!frame.pass(r)) return frame.result();
  retrieve_lock lock(r->mutex);
  const mivo2_error_t rc = check_state(__func__, r->state, false, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  const u64 es = zn_handle_retrieve_stream_seek(r->stream, r->handle->log, offset);
  if (es) {
    r->state = MIVO2_RETRIEVE_IN_ERROR;
    return frame.finish(converted(es, __func__, message));
  }
  *bytes_remaining = remaining(r);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

namespace {

// get_length and tell, each in its own frame: one u64 of the started stream.
mivo2_error_t query(const mivo2_entry& row, _mivo2_retrieve_t* r, u64 flags, u64* out,
                    const char* out_name, u64 (*read)(zn_handle_retrieve_stream*), char** message) {
  mivo2_frame frame(row, message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{out, out_name})) return frame.result();
  *out = 0;
  if (!frame.pass(r)) return frame.result();
  retrieve_lock lock(r->mutex);
  const mivo2_error_t rc = check_state(row.name, r->state, false, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  *out = read(r->stream);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

}  // namespace

extern "C" mivo2_error_t mivo2_retrieve_get_length(_mivo2_retrieve_t* r, uint64_t flags,
                                                   uint64_t* blob_length, char** message) {
  return query(mivo2_row(__func__), r, flags, blob_length, "blob_length",
               zn_handle_retrieve_stream_get_length, message);
}

extern "C" mivo2_error_t mivo2_retrieve_tell(_mivo2_retrieve_t* r, uint64_t flags,
                                             uint64_t* blob_offset, char** message) {
  return query(mivo2_row(__func__), r, flags, blob_offset, "blob_offset",
               zn_handle_retrieve_stream_tell, message);
}

// ------------------------------------------------------------ finish, destroy

extern "C" mivo2_error_t mivo2_retrieve_finish(_mivo2_retrieve_t* r, uint64_t flags,
                                               char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, r)) return frame.result();
  retrieve_lock lock(r->mutex);
  assert_not_destroyed(r->state);
  if (r->state == MIVO2_RETRIEVE_FINISHING)
    return frame.finish(refuse(MIVO2_ERROR_IN_USE, __func__,
                               "Retrieve context already finising in another thread.", message));
  if (r->state == MIVO2_RETRIEVE_NOT_STARTED) return frame.finish(not_started(__func__, message));
  r->state = MIVO2_RETRIEVE_FINISHING;
  lock.unlock();
  mutex_variable_wait_equal(r->hold_count, 0);
  lock.relock();
  const u64 es = zn_handle_retrieve_stream_destroy(r->stream, r->handle->log);
  r->stream = nullptr;
  r->state = MIVO2_RETRIEVE_NOT_STARTED;
  r->colocated = 0;
  r->buffering = 0;
  r->blob_length = 0;
  if (es) return frame.finish(converted(es, __func__, message));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_retrieve_destroy(_mivo2_retrieve_t* r, uint64_t flags,
                                                char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, r)) return frame.result();
  hx_mutex* mutex = r->mutex;
  retrieve_lock lock(mutex);
  assert_not_destroyed(r->state);
  // A finishing context is still in a finishing thread's hands: freeing it
  // now would pull it from under that thread.
  if (r->state == MIVO2_RETRIEVE_STARTED || r->state == MIVO2_RETRIEVE_FINISHING)
    return frame.finish(refuse(MIVO2_ERROR_IN_USE, __func__, "Retrieve in use.", message));
  _mivo2_session_t* session = r->session;
  r->mag1 = ~r->mag1;
  r->session = nullptr;
  _mivo2_handle_t* handle = r->handle;
  r->handle = nullptr;
  r->state = MIVO2_RETRIEVE_DESTROYED;
  u64 es = 0;
  if (r->stream != nullptr) es = zn_handle_retrieve_stream_destroy(r->stream, handle->log);
  r->stream = nullptr;
  if (r->staging != nullptr) huge_pool_free(r->staging);
  mutex_variable_destroy(r->hold_count);
  r->mag2 = ~r->mag2;
  r->~_mivo2_retrieve_t();
  mb_free(r);
  lock.release();
  hx_mutex_destroy(mutex);
  mivo2_session_leave_operation_internal(session);
  if (es) return frame.finish(converted(es, __func__, message));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ whole file

extern "C" mivo2_error_t mivo2_retrieve_file(_mivo2_retrieve_t* r, const _mivo2_tag_t* p_tag,
                                             const uint64_t* range, const char* file_path_name,
                                             uint64_t* file_position, uint32_t block_size,
                                             uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{file_path_name, "file_path_name"}, r))
    return frame.result();
  u64 es = check_tag_length_internal(p_tag,
                                     zn_session_handle_get_tag_length(r->session->session_handle));
  if (!es && (flags & MIVO2_FLAG_DIRECT_IO)) {
    es = zn_check_block_size(block_size);
    if (es) es_add(es, "The block_size argument is not valid.");
  }
  if (es) return frame.finish(converted(es, __func__, message));
  zn_file_record record{file_path_name,
                        0,
                        0,
                        block_size,
                        (flags & MIVO2_FLAG_DIRECT_IO) != 0,
                        (flags & MIVO2_FLAG_SOCKET_ALLOWED) != 0,
                        false};
  if (file_position != nullptr) {
    record.offset = file_position[0];
    file_position[1] = 0;
  } else {
    record.truncate = true;
  }
  // Buffers are sized in whole blocks: without direct I/O a block size of
  // 0 means the default.
  if (record.block_size == 0) record.block_size = MIVO2_BUFFER_DEFAULT_BLOCK_SIZE;
  const bool no_overwrite = (flags & MIVO2_FLAG_NO_OVERWRITE) != 0;
  if (no_overwrite) {
    bool exists = false;
    es = zn_wrap_file_exists(nullptr, nullptr, 0, kFileNotCritical, file_path_name, &exists);
    if (es) return frame.finish(converted(es, __func__, message));
    if (exists) return frame.finish(already_exists(__func__, file_path_name, message));
  }
  retrieve_lock lock(r->mutex);
  const mivo2_error_t rc = check_state(__func__, r->state, true, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);

  zn_session_handle* library = r->session->session_handle;
  log_object* log = r->handle->log;
  const u8* tag = p_tag + 1;
  const u64 tag_length = p_tag[0];
  const u64 offset = range != nullptr ? range[0] : 0;
  const u64 length = range != nullptr ? range[1] : 0;
  if (file_position != nullptr) {
    bool exists = false;
    u64 blob_length = 0;
    es = zn_handle_query_blob_length(library, log, tag, &exists, &blob_length);
    if (es) return frame.finish(converted(es, __func__, message));
    if (exists) {
      if (offset > blob_length)
        return frame.finish(refuse(MIVO2_ERROR_INVALID_ARGUMENT, __func__,
                                   "The offset specified is greater than the BLOB length.",
                                   message));
      // Written back before the transfer, so a caller sees what was meant
      // to land in the file also when the transfer fails.
      file_position[1] = std::min(length, blob_length - offset);
    }
  }
  const bool verify = (flags & MIVO2_RETRIEVE_FLAG_NO_VERIFY) == 0;
  const bool remote = zn_session_handle_get_type(library) == ZN_SESSION_HANDLE_TYPE_REMOTE;
  if (remote && (flags & MIVO2_FLAG_COLOCATED)) {
    // The server writes the file itself; its request has no field for the
    // exclusive open, so the check above is all there is.
    zn_trans_file_request file;
    file.path = record.path;
    file.file_offset = record.offset;
    file.block_size = record.block_size;
    file.direct_io = record.direct_io;
    file.socket_allowed = record.socket_allowed;
    file.truncate = record.truncate;
    es = zn_trans_retrieve_local_blob_client(
        zn_client_get_transaction_package(zn_session_handle_get_client(library)), &file, tag,
        tag_length, range != nullptr, offset, length, verify);
  } else {
    // The check above and the creation are two steps: the open itself must
    // fail on a file that appeared in between.
    record.exclusive = no_overwrite;
    es = range != nullptr ? zn_handle_retrieve_file_range(library, log, nullptr, tag, tag_length,
                                                          &record, offset, length, nullptr)
                          : retrieve_complete_file(library, log, nullptr, tag, tag_length, &record,
                                                   verify, nullptr);
    if (es && no_overwrite && es_code(es) == ZN_ERROR_EXISTS) {
      es_free(es);
      return frame.finish(already_exists(__func__, file_path_name, message));
    }
  }
  if (es) return frame.finish(converted(es, __func__, message));
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ asynchronous requests

namespace {

mivo2_error_t asynchronous(const mivo2_entry& row, char** message) {
  mivo2_frame frame(row, message);
  if (!frame.pass()) return frame.result();
  return frame.finish(
      refuse(MIVO2_ERROR_UNSUPPORTED, row.name, "Asynchronous retrieve not supported.", message));
}

}  // namespace

extern "C" mivo2_error_t mivo2_retrieve_request_issue_list(_mivo2_retrieve_t*, void*, uint64_t,
                                                           uint64_t, char** message) {
  return asynchronous(mivo2_row(__func__), message);
}

extern "C" mivo2_error_t mivo2_retrieve_request_next(_mivo2_retrieve_t*, uint32_t, void**, uint64_t,
                                                     char** message) {
  return asynchronous(mivo2_row(__func__), message);
}

extern "C" mivo2_error_t mivo2_retrieve_request_cancel(_mivo2_retrieve_t*, void*, uint64_t,
                                                       char** message) {
  return asynchronous(mivo2_row(__func__), message);
}
