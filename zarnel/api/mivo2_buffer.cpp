// API buffers: creation, the five attachments, seek, sync, detach, the
// queries and destruction.
//
// File failures: opening and closing are classed as store failures (the
// buffer's critical flag), seeking as file failures; none counts in any
// statistics.
#include "zarnel/api/mivo2_buffer.h"

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_io.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"

namespace {

constexpr u32 kSegmentKindOne = 1;
constexpr u32 kSegmentKindThree = 3;

void reset_fields(_mivo2_buffer_t* b) {
  b->type = MIVO2_BUFFER_TYPE_DETACHED;
  b->tag = nullptr;
  b->file_name = nullptr;
  b->file = nullptr;
  b->open_flags = 0;
  b->block_size = MIVO2_BUFFER_DEFAULT_BLOCK_SIZE;
  b->direct_io = 0;
  b->offset = 0;
  b->address = nullptr;
  b->length = 0;
  b->key = nullptr;
  b->segment_kind = 0;
  b->critical = 1;
  b->wrapper_context = 0;
  b->expected_mtime = MIVO2_NO_MTIME;
}

bool known_type(u32 type) {
  return type == MIVO2_BUFFER_TYPE_DETACHED || type == MIVO2_BUFFER_TYPE_MEMORY ||
         type == MIVO2_BUFFER_TYPE_SHARED_MEMORY || type == MIVO2_BUFFER_TYPE_FILE ||
         type == MIVO2_BUFFER_TYPE_TAG;
}

bool buffer_is_sound(const _mivo2_buffer_t* b) {
  return b != nullptr && b->mag1 == MIVO2_BUFFER_MAG1 && b->mag2 == MIVO2_BUFFER_MAG2 &&
         known_type(b->type);
}

// The checks every entry starts with: flags (the entry's allowed set), the
// buffer, then the one pointer argument (name NULL: none).
mivo2_error_t check_common(const char* entry, u64 flags, const _mivo2_buffer_t* buffer,
                           const void* pointer, const char* name, char** message) {
  mivo2_error_t rc = check_flags_internal(entry, flags, mivo2_allowed_flags(entry), message);
  if (rc == MIVO2_SUCCESS) rc = check_buffer_internal(entry, buffer, message);
  if (rc == MIVO2_SUCCESS && name != nullptr) {
    rc = check_parameter_internal(entry, pointer, name, message);
  }
  return rc;
}

mivo2_error_t refuse(const char* entry, mivo2_error_t code, const char* text, char** message) {
  set_message_internal(message, "%s() failed: %s", entry, text);
  return code;
}

mivo2_error_t refuse_attached(const char* entry, char** message) {
  return refuse(entry, MIVO2_ERROR_IN_USE, "Buffer is still attached.", message);
}

mivo2_error_t refuse_detached(const char* entry, char** message) {
  return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "Buffer is detached.", message);
}

mivo2_error_t converted(u64 es, const char* entry, char** message) {
  mivo2_error_t rc = MIVO2_SUCCESS;
  error_from_stack_internal(es, entry, &rc, message);
  return rc;
}

}  // namespace

mivo2_error_t check_buffer_internal(const char* entry, const _mivo2_buffer_t* buffer,
                                    char** message) {
  if (buffer == nullptr) {
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "NULL buffer passed.", message);
  }
  if (!buffer_is_sound(buffer)) {
    return refuse(entry, MIVO2_ERROR_INVALID_ARGUMENT, "Corrupted buffer passed.", message);
  }
  return MIVO2_SUCCESS;
}

u64 buffer_detach_internal(_mivo2_buffer_t* buffer) {
  HX_ASSERT(buffer->type != MIVO2_BUFFER_TYPE_DETACHED, "Buffer already detached.");
  u64 es = 0;
  if (buffer->type == MIVO2_BUFFER_TYPE_FILE) {
    if (buffer->file != nullptr) {
      es = zn_wrap_file_close(nullptr, nullptr, buffer->wrapper_context, buffer->critical,
                              buffer->file);
    }
    rope_destroy(buffer->file_name);
  } else if (buffer->type == MIVO2_BUFFER_TYPE_SHARED_MEMORY) {
    rope_destroy(buffer->key);
  }
  reset_fields(buffer);
  return es;
}

extern "C" mivo2_error_t mivo2_buffer_create(uint64_t flags, _mivo2_buffer_t** p_buffer,
                                             char** message) {
  constexpr const char* kEntry = "mivo2_buffer_create";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_flags_internal(kEntry, flags, MIVO2_ALLOWED_NONE, message);
  if (rc == MIVO2_SUCCESS)
    rc = check_parameter_internal(kEntry, p_buffer, "p_mivo_buffer", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  auto* b = static_cast<_mivo2_buffer_t*>(mb_allocate(sizeof(_mivo2_buffer_t)));
  b->mag1 = MIVO2_BUFFER_MAG1;
  reset_fields(b);
  b->mag2 = MIVO2_BUFFER_MAG2;
  *p_buffer = b;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_attach_file(_mivo2_buffer_t* buffer, const char* file_name,
                                                  uint32_t mode, uint32_t block_size,
                                                  uint64_t flags, char** message) {
  constexpr const char* kEntry = "mivo2_buffer_attach_file";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_flags_internal(kEntry, flags, mivo2_allowed_flags(kEntry), message);
  if (rc == MIVO2_SUCCESS) rc = check_parameter_internal(kEntry, file_name, "file_name", message);
  if (rc == MIVO2_SUCCESS) rc = check_buffer_internal(kEntry, buffer, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  buffer->expected_mtime = MIVO2_NO_MTIME;

  if ((flags & MIVO2_FLAG_DIRECT_IO) != 0) {
    const u64 es = zn_check_block_size(static_cast<i64>(block_size));
    if (es != 0) {
      es_add(es, "The block_size argument is not valid.");
      return frame.finish(converted(es, kEntry, message));
    }
  }
  if ((flags & MIVO2_FLAG_NO_OVERWRITE) != 0) {
    bool exists = false;
    const u64 es = zn_wrap_file_exists(nullptr, nullptr, 0, 0, file_name, &exists);
    if (es != 0) return frame.finish(converted(es, kEntry, message));
    if (exists) {
      set_message_internal(message,
                           "%s() failed: A file called \"%s\" as specified in the 'file_name' "
                           "argument already exists.",
                           kEntry, file_name);
      return frame.finish(MIVO2_ERROR_EXISTS);
    }
  }
  if (buffer->type != MIVO2_BUFFER_TYPE_DETACHED) {
    return frame.finish(refuse_attached(kEntry, message));
  }

  u64 open_flags = 0;
  if (mode == MIVO2_BUFFER_MODE_READ) {
    open_flags = FILE_BINARY | FILE_RDONLY;
  } else if (mode == MIVO2_BUFFER_MODE_WRITE) {
    open_flags = FILE_BINARY | FILE_WRONLY | FILE_CREATE;
  } else {
    const u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid buffer mode specified.");
    return frame.finish(converted(es, kEntry, message));
  }
  if ((flags & MIVO2_FLAG_DIRECT_IO) != 0) {
    open_flags |= FILE_DIRECT;
    buffer->direct_io = 1;
  }
  if ((flags & MIVO2_FLAG_SOCKET_ALLOWED) != 0) open_flags |= FILE_SOCKET_ALLOWED;
  if (block_size != 0) buffer->block_size = block_size;

  rope* name = rope_create(file_name);
  file_object* file = nullptr;
  if ((flags & MIVO2_FLAG_DEFER_OPEN) == 0) {
    const u64 es = zn_wrap_file_open(nullptr, nullptr, buffer->wrapper_context, buffer->critical,
                                     file_name, open_flags, &file);
    if (es != 0) {
      rope_destroy(name);
      return frame.finish(converted(es, kEntry, message));
    }
  }
  buffer->file_name = name;
  buffer->file = file;
  buffer->open_flags = open_flags;
  buffer->offset = 0;
  buffer->type = MIVO2_BUFFER_TYPE_FILE;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_attach_file_mtime(_mivo2_buffer_t* buffer,
                                                        const char* file_name, int64_t file_mtime,
                                                        uint32_t mode, uint32_t block_size,
                                                        uint64_t flags, char** message) {
  if (file_mtime == MIVO2_NO_MTIME) {
    message_call_begin();
    set_message_internal(message, "Invalid file_mtime supplied.");
    return MIVO2_ERROR_INVALID_ARGUMENT;
  }
  const mivo2_error_t rc =
      mivo2_buffer_attach_file(buffer, file_name, mode, block_size, flags, message);
  if (buffer_is_sound(buffer)) buffer->expected_mtime = file_mtime;
  return rc;
}

extern "C" mivo2_error_t mivo2_buffer_attach_memory(_mivo2_buffer_t* buffer, const void* blk_addr,
                                                    uint64_t length, uint64_t flags,
                                                    char** message) {
  constexpr const char* kEntry = "mivo2_buffer_attach_memory";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, blk_addr, "blk_addr", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  if (buffer->type != MIVO2_BUFFER_TYPE_DETACHED) {
    return frame.finish(refuse_attached(kEntry, message));
  }
  buffer->address = blk_addr;
  buffer->length = length;
  buffer->offset = 0;
  buffer->type = MIVO2_BUFFER_TYPE_MEMORY;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_attach_shared_memory_type(_mivo2_buffer_t* buffer,
                                                                const char* key, uint32_t type,
                                                                uint64_t length, uint64_t flags,
                                                                char** message) {
  constexpr const char* kEntry = "mivo2_buffer_attach_shared_memory_type";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, key, "key", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  if (buffer->type != MIVO2_BUFFER_TYPE_DETACHED) {
    return frame.finish(refuse_attached(kEntry, message));
  }
  u32 kind = 0;
  if (type == MIVO2_SHARED_MEMORY_TYPE_1) {
    kind = kSegmentKindOne;
  } else if (type == MIVO2_SHARED_MEMORY_TYPE_3) {
    kind = kSegmentKindThree;
  } else {
    return frame.finish(
        refuse(kEntry, MIVO2_ERROR_INVALID_ARGUMENT, "Invalid type specified.", message));
  }
  buffer->key = rope_create(key);
  buffer->segment_kind = kind;
  buffer->length = length;
  buffer->offset = 0;
  buffer->type = MIVO2_BUFFER_TYPE_SHARED_MEMORY;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_attach_shared_memory(_mivo2_buffer_t* buffer, const char* key,
                                                           uint64_t length, uint64_t flags,
                                                           char** message) {
  return mivo2_buffer_attach_shared_memory_type(buffer, key, MIVO2_SHARED_MEMORY_TYPE_1, length,
                                                flags, message);
}

extern "C" mivo2_error_t mivo2_buffer_attach_tag(_mivo2_buffer_t* buffer, const _mivo2_tag_t* p_tag,
                                                 uint64_t flags, char** message) {
  constexpr const char* kEntry = "mivo2_buffer_attach_tag";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, p_tag, "p_tag", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  if (buffer->type != MIVO2_BUFFER_TYPE_DETACHED) {
    return frame.finish(refuse_attached(kEntry, message));
  }
  buffer->tag = p_tag;
  buffer->offset = 0;
  buffer->type = MIVO2_BUFFER_TYPE_TAG;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_seek(_mivo2_buffer_t* buffer, uint64_t offset, uint64_t flags,
                                           char** message) {
  constexpr const char* kEntry = "mivo2_buffer_seek";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, nullptr, nullptr, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  switch (buffer->type) {
    case MIVO2_BUFFER_TYPE_DETACHED:
      return frame.finish(refuse_detached(kEntry, message));
    case MIVO2_BUFFER_TYPE_FILE:
      if (buffer->file != nullptr) {
        const u64 es = zn_wrap_file_seek(nullptr, nullptr, buffer->wrapper_context, 0, buffer->file,
                                         static_cast<i64>(offset), 0);
        if (es != 0) return frame.finish(converted(es, kEntry, message));
      }
      // Recorded with an open file too, so that tell answers the position.
      buffer->offset = offset;
      break;
    case MIVO2_BUFFER_TYPE_TAG:
      buffer->offset = offset;
      break;
    default:  // memory and shared memory
      if (offset > buffer->length) {
        set_message_internal(message, "%s() failed: Seek (%llu) exceeds buffer length (%lu).",
                             kEntry, static_cast<unsigned long long>(offset),
                             static_cast<unsigned long>(buffer->length));
        return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
      }
      buffer->offset = offset;
      break;
  }
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_sync(_mivo2_buffer_t* buffer, uint64_t flags,
                                           char** message) {
  constexpr const char* kEntry = "mivo2_buffer_sync";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, nullptr, nullptr, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  if (buffer->type == MIVO2_BUFFER_TYPE_FILE && buffer->file != nullptr) {
    rc = converted(hx_io_sync_file(nullptr, 0, buffer->file), kEntry, message);
  }
  return frame.finish(rc);
}

extern "C" mivo2_error_t mivo2_buffer_detach(_mivo2_buffer_t* buffer, uint64_t flags,
                                             char** message) {
  constexpr const char* kEntry = "mivo2_buffer_detach";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, nullptr, nullptr, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  if (buffer->type == MIVO2_BUFFER_TYPE_DETACHED) {
    return frame.finish(refuse_detached(kEntry, message));
  }
  return frame.finish(converted(buffer_detach_internal(buffer), kEntry, message));
}

extern "C" mivo2_error_t mivo2_buffer_get_memory_buffer(_mivo2_buffer_t* buffer, uint64_t flags,
                                                        void** p_buffer, char** message) {
  constexpr const char* kEntry = "mivo2_buffer_get_memory_buffer";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, p_buffer, "p_buffer", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  if (buffer->type != MIVO2_BUFFER_TYPE_MEMORY) {
    return frame.finish(
        refuse(kEntry, MIVO2_ERROR_INVALID_ARGUMENT, "Buffer is not attached to memory.", message));
  }
  *p_buffer = const_cast<void*>(buffer->address);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_get_type(_mivo2_buffer_t* buffer, uint64_t flags,
                                               uint32_t* p_type, char** message) {
  constexpr const char* kEntry = "mivo2_buffer_get_type";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, p_type, "p_type", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  *p_type = buffer->type;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_tell(_mivo2_buffer_t* buffer, uint64_t flags,
                                           uint64_t* p_offset, char** message) {
  constexpr const char* kEntry = "mivo2_buffer_tell";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, p_offset, "p_offset", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  if (buffer->type == MIVO2_BUFFER_TYPE_DETACHED) {
    return frame.finish(refuse_detached(kEntry, message));
  }
  *p_offset = buffer->offset;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_get_length(_mivo2_buffer_t* buffer, uint64_t flags,
                                                 uint64_t* p_length, char** message) {
  constexpr const char* kEntry = "mivo2_buffer_get_length";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, p_length, "p_length", message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  const char* refusal = nullptr;
  if (buffer->type == MIVO2_BUFFER_TYPE_TAG) refusal = "Buffer is attached to a BLOB tag.";
  if (buffer->type == MIVO2_BUFFER_TYPE_DETACHED) refusal = "Buffer is detached.";
  if (buffer->type == MIVO2_BUFFER_TYPE_FILE) refusal = "Buffer is attached to a file.";
  if (refusal != nullptr) {
    return frame.finish(refuse(kEntry, MIVO2_ERROR_INVALID_ARGUMENT, refusal, message));
  }
  *p_length = buffer->length;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_buffer_destroy(_mivo2_buffer_t* buffer, uint64_t flags,
                                              char** message) {
  constexpr const char* kEntry = "mivo2_buffer_destroy";
  mivo2_frame frame(kEntry, message);
  if (frame.refused()) return frame.result();
  mivo2_error_t rc = check_common(kEntry, flags, buffer, nullptr, nullptr, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  u64 es = 0;
  if (buffer->type != MIVO2_BUFFER_TYPE_DETACHED) es = buffer_detach_internal(buffer);
  buffer->mag1 = ~MIVO2_BUFFER_MAG1;
  buffer->mag2 = ~MIVO2_BUFFER_MAG2;
  mb_free(buffer);
  return frame.finish(converted(es, kEntry, message));
}
