// API buffers: create, the five attachments, seek, sync, detach, the
// getters and destroy.
#include "zarnel/api/mivo2_buffer.h"

#include <cstring>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_io.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/engine/zn_stream_buffer_size.h"

namespace {

constexpr u32 kFileStoreCritical = 1;  // open and close class failures as store failures
// The seek entry passes this constant instead of the buffer's own critical field, which the open
// in attach and the close in detach use.
constexpr u32 kFileSeekCritical = 0;   // seeks class them as file failures

// Compares against the five attachment states one by one, so a new buffer type must be added here
// too. Otherwise check_buffer_internal would report a buffer of that type as corrupted.
bool known_type(u32 type) {
  return type == MIVO2_BUFFER_TYPE_DETACHED || type == MIVO2_BUFFER_TYPE_MEMORY ||
         type == MIVO2_BUFFER_TYPE_SHARED_MEMORY || type == MIVO2_BUFFER_TYPE_FILE ||
         type == MIVO2_BUFFER_TYPE_TAG;
}

// The fields of a new, detached buffer (the guard words aside).
void reset_fields(_mivo2_buffer_t* b) {
  // The type decides which of the other fields mean anything. Both create and detach end in this
  // state, so a detached buffer can be attached again as if it were new.
  b->type = MIVO2_BUFFER_TYPE_DETACHED;
  b->tag = nullptr;
  // Only the pointers are overwritten here and nothing is released. Whatever the buffer owns
  // (file, name, key) has to be closed or destroyed before this runs, as buffer_detach_internal
  // does.
  b->file_name = nullptr;
  b->file = nullptr;
  // A block size chosen for one attachment does not outlive a detach. The next file attach starts
  // from the default again unless it passes its own size.
  b->block_size = MIVO2_BUFFER_DEFAULT_BLOCK_SIZE;
  b->direct_io = 0;
  b->offset = 0;
  b->address = nullptr;
  b->length = 0;
  b->key = nullptr;
  b->segment_kind = 0;
  b->critical = 1;
  b->wrapper_context = 0;
  b->expected_mtime = MIVO2_BUFFER_NO_MTIME;
}

// Writes the message and hands the code back, so a caller can fail in a single return expression.
// The entry argument is the caller's __func__, which makes the message name the API function the
// user called.
mivo2_error_t refuse(const char* entry, mivo2_error_t code, const char* text, char** message) {
  set_message_internal(message, "%s() failed: %s", entry, text);
  return code;
}

mivo2_error_t still_attached(const char* entry, char** message) {
  return refuse(entry, MIVO2_ERROR_IN_USE, "Buffer is still attached.", message);
}

mivo2_error_t detached(const char* entry, char** message) {
  return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "Buffer is detached.", message);
}

// Turns an error stack into an API code and message. None of the callers touches es after passing
// it here, so it must be the last use of the stack.
mivo2_error_t converted(u64 es, const char* entry, char** message) {
  mivo2_error_t rc = MIVO2_SUCCESS;
  error_from_stack_internal(es, entry, &rc, message);
  return rc;
}

}  // namespace

// ------------------------------------------------------------------ shared with stores and
// retrieves

mivo2_error_t check_buffer_internal(const char* entry, const _mivo2_buffer_t* b, char** message) {
  // Null has to be ruled out first, because the next test looks inside the buffer.
  if (b == nullptr)
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "NULL buffer passed.", message);
  // Two independent tests: the guard words at both ends of the check, and a type that is one of
  // the five known values. The second catches an overwritten type even where the guard words are
  // intact.
  if (!hx_guard_valid(b, MIVO2_BUFFER_MAG1, MIVO2_BUFFER_MAG2) || !known_type(b->type))
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "Corrupted buffer passed.", message);
  return MIVO2_SUCCESS;
}

// Releases what the attachment owns and returns the buffer to its detached state. The close error,
// if there is one, is returned rather than acted on, so the caller decides how to report it. Both
// callers, detach and destroy, test the type first because a detached buffer trips the assertion.
u64 buffer_detach_internal(_mivo2_buffer_t* b) {
  HX_ASSERT(b->type != MIVO2_BUFFER_TYPE_DETACHED, "Buffer already detached.");
  u64 es = 0;
  // Memory and tag attachments have no branch: the buffer only borrows those pointers, so dropping
  // them in the reset is enough.
  if (b->type == MIVO2_BUFFER_TYPE_FILE) {
    // A deferred attachment has a name but no open file, so the close is conditional while the
    // name is destroyed either way.
    if (b->file != nullptr)
      es = zn_wrap_file_close(nullptr, nullptr, b->wrapper_context, b->critical, b->file);
    rope_destroy(b->file_name);
  } else if (b->type == MIVO2_BUFFER_TYPE_SHARED_MEMORY) {
    rope_destroy(b->key);
  }
  // Runs even when the close failed. The buffer is then detached all the same, and a second detach
  // is refused instead of closing the file or freeing the name twice.
  reset_fields(b);
  return es;
}

// Derives the staging size from the read size and this buffer's block size. For file buffers, a
// staging size of 0 is refused by check_retrieve_file_buffer_internal.
u64 buffer_staging_size_internal(const _mivo2_buffer_t* b, u64 read_size) {
  return zn_retrieve_half_buffer_size(read_size, b->block_size);
}

mivo2_error_t check_retrieve_file_buffer_internal(const char* entry, const _mivo2_buffer_t* b,
                                                  u64 staging_size, char** message) {
  // The other attachment types need neither an open file nor this staging check, so they pass at
  // once.
  if (b->type != MIVO2_BUFFER_TYPE_FILE) return MIVO2_SUCCESS;
  // Retrieving writes into the open file: a deferred attachment has none to
  // write to.
  if (b->file == nullptr)
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT,
                  "The file buffer has no open file (it was attached with MIVO2_FLAG_DEFER_OPEN).",
                  message);
  // No staging buffer would mean a chunk of 0 bytes: the loop would read
  // nothing and report success.
  if (staging_size == 0) {
    set_message_internal(message,
                         "%s() failed: The buffer's block size %u exceeds half of the retrieve "
                         "buffer size: nothing can be staged.",
                         entry, b->block_size);
    return MIVO2_ERROR_INVALID_ARGUMENT;
  }
  return MIVO2_SUCCESS;
}

// ------------------------------------------------------------------ create

extern "C" mivo2_error_t mivo2_buffer_create(uint64_t flags, _mivo2_buffer_t** p_buffer,
                                             char** message) {
  // The pattern of the entries here: the frame checks the arguments, a failed check leaves through
  // frame.result(), and every later exit goes through frame.finish() with its code.
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_buffer, "p_mivo_buffer"}))
    return frame.result();
  auto* b = static_cast<_mivo2_buffer_t*>(mb_allocate(sizeof(_mivo2_buffer_t)));
  std::memset(b, 0, sizeof *b);
  // The guard words are written here because reset_fields leaves them alone. Without them every
  // later call would refuse the buffer as corrupted.
  b->mag1 = MIVO2_BUFFER_MAG1;
  reset_fields(b);
  b->mag2 = MIVO2_BUFFER_MAG2;
  *p_buffer = b;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------------ attach

extern "C" mivo2_error_t mivo2_buffer_attach_file(_mivo2_buffer_t* b, const char* file_name,
                                                  uint32_t mode, uint32_t block_size,
                                                  uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{file_name, "file_name"}, b))
    return frame.result();
  // Clears a time left by an earlier attach. mivo2_buffer_attach_file_mtime relies on this order
  // and stores its own time only after this function has returned.
  b->expected_mtime = MIVO2_BUFFER_NO_MTIME;

  // The block size is only validated for direct I/O; without that flag it is taken as given.
  if (flags & MIVO2_FLAG_DIRECT_IO) {
    const u64 es = zn_check_block_size(block_size);
    if (es) {
      es_add(es, "The block_size argument is not valid.");
      return frame.finish(converted(es, __func__, message));
    }
  }
  // This test comes before the one for an attached buffer, so when both apply the caller gets
  // MIVO2_ERROR_EXISTS and not MIVO2_ERROR_IN_USE.
  if (flags & MIVO2_FLAG_NO_OVERWRITE) {
    bool exists = false;
    const u64 es = zn_wrap_file_exists(nullptr, nullptr, b->wrapper_context, 0, file_name, &exists);
    if (es) return frame.finish(converted(es, __func__, message));
    if (exists) {
      set_message_internal(
          message,
          "%1s() failed: A file called \"%1s\" as specified in the 'file_name' argument already "
          "exists.",
          __func__, file_name);
      return frame.finish(MIVO2_ERROR_EXISTS);
    }
  }
  if (b->type != MIVO2_BUFFER_TYPE_DETACHED) return frame.finish(still_attached(__func__, message));

  u64 open_flags = 0;
  if (mode == MIVO2_BUFFER_MODE_READ) {
    open_flags = FILE_BINARY | FILE_RDONLY;
  } else if (mode == MIVO2_BUFFER_MODE_WRITE) {
    open_flags = FILE_BINARY | FILE_WRONLY | FILE_CREATE;
    // The check above and the creation are two steps: the open itself
    // must fail on a file that appeared in between.
    if (flags & MIVO2_FLAG_NO_OVERWRITE) open_flags |= FILE_EXCL;
  } else {
    return frame.finish(converted(
        es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid buffer mode specified."), __func__, message));
  }
  if (flags & MIVO2_FLAG_DIRECT_IO) {
    open_flags |= FILE_DIRECT;
    b->direct_io = 1;
  }
  if (flags & MIVO2_FLAG_SOCKET_ALLOWED) open_flags |= FILE_SOCKET_ALLOWED;
  // Zero means "not specified" and keeps the value already in the buffer, which create and detach
  // set to the default.
  if (block_size != 0) b->block_size = block_size;
  // The buffer keeps its own rope of the name, so the caller's string need not outlive the call.
  // Until the attach succeeds the rope belongs to this function, and the failed open below must
  // destroy it.
  rope* name = rope_create(file_name);

  file_object* file = nullptr;
  // With MIVO2_FLAG_DEFER_OPEN the file stays null and the attach still succeeds. Seek, sync,
  // detach and the retrieve check therefore test b->file before using it.
  if (!(flags & MIVO2_FLAG_DEFER_OPEN)) {
    const u64 es = zn_wrap_file_open(nullptr, nullptr, b->wrapper_context, b->critical, file_name,
                                     open_flags, &file);
    if (es) {
      rope_destroy(name);
      // Gives the lost race the same code and text as the early existence test, so callers see one
      // answer for both. The stack is freed here because the message is built by hand and
      // converted() never receives it.
      if ((open_flags & FILE_EXCL) && es_code(es) == ZN_ERROR_EXISTS) {
        es_free(es);
        set_message_internal(message,
                             "%1s() failed: A file called \"%1s\" as specified in the "
                             "'file_name' argument already exists.",
                             __func__, file_name);
        return frame.finish(MIVO2_ERROR_EXISTS);
      }
      return frame.finish(converted(es, __func__, message));
    }
  }
  // The name, file and type are set only once nothing can fail any more, so a failed open leaves
  // the buffer detached and owning neither.
  b->file_name = name;
  b->file = file;
  b->offset = 0;
  b->type = MIVO2_BUFFER_TYPE_FILE;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_attach_file_mtime(_mivo2_buffer_t* b, const char* file_name,
                                                        int64_t file_mtime, uint32_t mode,
                                                        uint32_t block_size, uint64_t flags,
                                                        char** message) {
  // This value marks "no expected time" in the field, so accepting it as a real time would make
  // the two cases indistinguishable.
  if (file_mtime == MIVO2_BUFFER_NO_MTIME) {
    set_message_internal(message, "Invalid file_mtime supplied.");
    return MIVO2_ERROR_INVALID_ARGUMENT;
  }
  // The attach must come first, since it resets expected_mtime and would wipe a time stored
  // earlier. Its messages name mivo2_buffer_attach_file, because that function formats them with
  // its own __func__. It may also have refused the buffer, which is why the guard words and type
  // are tested again before the field is written.
  const mivo2_error_t rc = mivo2_buffer_attach_file(b, file_name, mode, block_size, flags, message);
  // The time is kept whatever the attach answered, on a buffer that is one.
  if (hx_guard_valid(b, MIVO2_BUFFER_MAG1, MIVO2_BUFFER_MAG2) && known_type(b->type))
    b->expected_mtime = file_mtime;
  return rc;
}

extern "C" mivo2_error_t mivo2_buffer_attach_memory(_mivo2_buffer_t* b, const void* blk_addr,
                                                    uint64_t length, uint64_t flags,
                                                    char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b, mivo2_param{blk_addr, "blk_addr"})) return frame.result();
  if (b->type != MIVO2_BUFFER_TYPE_DETACHED) return frame.finish(still_attached(__func__, message));
  // The address is stored, not the bytes, so the memory must stay valid until the buffer is
  // detached or destroyed. The const is cast away because one field serves every use of the
  // attachment.
  b->address = const_cast<void*>(blk_addr);
  b->length = length;
  b->offset = 0;
  b->type = MIVO2_BUFFER_TYPE_MEMORY;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_attach_shared_memory_type(_mivo2_buffer_t* b, const char* key,
                                                                uint32_t type, uint64_t length,
                                                                uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b, mivo2_param{key, "key"})) return frame.result();
  if (b->type != MIVO2_BUFFER_TYPE_DETACHED) return frame.finish(still_attached(__func__, message));
  // Maps the API's type to the internal segment kind: POSIX becomes 1 and SYSV becomes 3. Anything
  // else is refused before the buffer is changed, so the initial 0 is never stored by this
  // function.
  u32 kind = 0;
  if (type == MIVO2_SHARED_MEMORY_POSIX) {
    kind = 1;
  } else if (type == MIVO2_SHARED_MEMORY_SYSV) {
    kind = 3;
  } else {
    return frame.finish(
        refuse(__func__, MIVO2_ERROR_INVALID_ARGUMENT, "Invalid type specified.", message));
  }
  // The buffer owns this rope and buffer_detach_internal destroys it. Nothing is opened or mapped
  // here; only the key, kind and length are recorded.
  b->key = rope_create(key);
  b->segment_kind = kind;
  b->length = length;
  b->offset = 0;
  b->type = MIVO2_BUFFER_TYPE_SHARED_MEMORY;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_attach_shared_memory(_mivo2_buffer_t* b, const char* key,
                                                           uint64_t length, uint64_t flags,
                                                           char** message) {
  // The shorthand for POSIX segments. All checks happen in the callee, so error messages carry the
  // callee's name.
  return mivo2_buffer_attach_shared_memory_type(b, key, MIVO2_SHARED_MEMORY_POSIX, length, flags,
                                                message);
}

extern "C" mivo2_error_t mivo2_buffer_attach_tag(_mivo2_buffer_t* b, const _mivo2_tag_t* p_tag,
                                                 uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b, mivo2_param{p_tag, "p_tag"})) return frame.result();
  if (b->type != MIVO2_BUFFER_TYPE_DETACHED) return frame.finish(still_attached(__func__, message));
  // The tag is borrowed like a memory address: detach forgets the pointer without freeing it, and
  // the caller must keep the tag alive while it is attached.
  b->tag = p_tag;
  b->offset = 0;
  b->type = MIVO2_BUFFER_TYPE_TAG;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------------ seek, sync, detach

extern "C" mivo2_error_t mivo2_buffer_seek(_mivo2_buffer_t* b, uint64_t offset, uint64_t flags,
                                           char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b)) return frame.result();
  // Each type is vetted first and the offset is stored once at the end, so a refused or failed
  // seek leaves the old position in place.
  switch (b->type) {
    case MIVO2_BUFFER_TYPE_DETACHED:
      return frame.finish(detached(__func__, message));
    case MIVO2_BUFFER_TYPE_FILE:
      // With an open file the file itself is moved as well. For a deferred attachment only the
      // recorded offset changes.
      if (b->file != nullptr) {
        const u64 es = zn_wrap_file_seek(nullptr, nullptr, b->wrapper_context, kFileSeekCritical,
                                         b->file, static_cast<i64>(offset), 0);
        if (es) return frame.finish(converted(es, __func__, message));
      }
      break;
    case MIVO2_BUFFER_TYPE_MEMORY:
    case MIVO2_BUFFER_TYPE_SHARED_MEMORY:
      // The end itself is a valid position: with a length of 100, offset 100 is accepted and 101
      // is refused.
      if (offset > b->length) {
        set_message_internal(message, "%s() failed: Seek (%llu) exceeds buffer length (%lu).",
                             __func__, static_cast<unsigned long long>(offset),
                             static_cast<unsigned long>(b->length));
        return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
      }
      break;
    // Reached by tag buffers, whose offset is recorded without a range check since no length is
    // kept for them.
    default:
      break;
  }
  b->offset = offset;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_sync(_mivo2_buffer_t* b, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b)) return frame.result();
  // Only an open file has anything to flush. Every other valid buffer, even a detached one, gets
  // success, unlike seek, tell and detach, which refuse a detached buffer.
  if (b->type == MIVO2_BUFFER_TYPE_FILE && b->file != nullptr) {
    const u64 es = hx_io_sync_file(nullptr, 0, b->file);
    if (es) return frame.finish(converted(es, __func__, message));
  }
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_detach(_mivo2_buffer_t* b, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b)) return frame.result();
  // Has to be tested before the internal detach, which asserts that the buffer is attached.
  if (b->type == MIVO2_BUFFER_TYPE_DETACHED) return frame.finish(detached(__func__, message));
  // An error returned here comes from closing the file. The buffer is detached by then, so the
  // caller can attach it again but cannot retry the close.
  const u64 es = buffer_detach_internal(b);
  if (es) return frame.finish(converted(es, __func__, message));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------------ getters

extern "C" mivo2_error_t mivo2_buffer_get_memory_buffer(_mivo2_buffer_t* b, uint64_t flags,
                                                        void** p_buffer, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b, mivo2_param{p_buffer, "p_buffer"})) return frame.result();
  // Shared memory is refused too: it is attached by key, and its address field is not set by the
  // attach.
  if (b->type != MIVO2_BUFFER_TYPE_MEMORY)
    return frame.finish(refuse(__func__, MIVO2_ERROR_INVALID_ARGUMENT,
                               "Buffer is not attached to memory.", message));
  *p_buffer = b->address;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_get_type(_mivo2_buffer_t* b, uint64_t flags, uint32_t* p_type,
                                               char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b, mivo2_param{p_type, "p_type"})) return frame.result();
  *p_type = b->type;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_tell(_mivo2_buffer_t* b, uint64_t flags, uint64_t* p_offset,
                                           char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b, mivo2_param{p_offset, "p_offset"})) return frame.result();
  // Position 0 is a valid answer for an attached buffer, so a detached one is reported as an error
  // instead of as 0.
  if (b->type == MIVO2_BUFFER_TYPE_DETACHED) return frame.finish(detached(__func__, message));
  *p_offset = b->offset;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_get_length(_mivo2_buffer_t* b, uint64_t flags,
                                                 uint64_t* p_length, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b, mivo2_param{p_length, "p_length"})) return frame.result();
  // A buffer has exactly one type, so at most one of these tests matches and their order does not
  // matter. Memory and shared memory match none and return the length given at attach; the other
  // types keep no length of their own.
  const char* refusal = nullptr;
  if (b->type == MIVO2_BUFFER_TYPE_TAG) refusal = "Buffer is attached to a BLOB tag.";
  if (b->type == MIVO2_BUFFER_TYPE_DETACHED) refusal = "Buffer is detached.";
  if (b->type == MIVO2_BUFFER_TYPE_FILE) refusal = "Buffer is attached to a file.";
  if (refusal != nullptr)
    return frame.finish(refuse(__func__, MIVO2_ERROR_INVALID_ARGUMENT, refusal, message));
  *p_length = b->length;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------------ destroy

extern "C" mivo2_error_t mivo2_buffer_destroy(_mivo2_buffer_t* b, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, b)) return frame.result();
  // The error is held back until the buffer is gone: a failed close is reported, but the buffer is
  // freed regardless and must not be passed to destroy again.
  const u64 es = b->type != MIVO2_BUFFER_TYPE_DETACHED ? buffer_detach_internal(b) : 0;
  // Inverting both words makes them differ from the values the guard test expects, so the released
  // block no longer carries the marks of a live buffer. This must happen before mb_free, while the
  // block still belongs to this function.
  b->mag1 = ~b->mag1;
  b->mag2 = ~b->mag2;
  mb_free(b);
  // From here on only es may be used, since b has been freed.
  if (es) return frame.finish(converted(es, __func__, message));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}
