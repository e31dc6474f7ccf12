#include "zarnel/store/zn_stream_buffer.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_shared_memory.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/server/zn_server_access.h"

struct zn_stream_buffer {
  u32 mag1;                     // ZN_STREAM_BUFFER_MAG1; complemented when destroyed
  u32 type;                     // ZN_STREAM_BUFFER_PLAIN or ZN_STREAM_BUFFER_SHARED
  u8* data;                     // first byte; shared: NULL until mapped
  u64 length;                   // bytes in the buffer
  rope key;                     // shared: the segment's key (owned copy)
  u32 shared_memory_type;       // shared: HX_SHARED_MEMORY_POSIX or HX_SHARED_MEMORY_XSI
  hx_shared_memory_t* segment;  // shared: NULL until mapped; the access's when `access` is set
  zn_server_access* access;     // shared: the pool's, or NULL; not owned
  u64 offset;                   // position, < length once set
  u8 owns_data;                 // plain: 1 when `data` is ours to free
  u32 mag2;                     // ZN_STREAM_BUFFER_MAG2; complemented when destroyed
};

namespace {

zn_stream_buffer* make(u32 type, u64 length) {
  auto* buffer = new zn_stream_buffer{};
  hx_guard_set(buffer, ZN_STREAM_BUFFER_MAG1, ZN_STREAM_BUFFER_MAG2);
  buffer->type = type;
  buffer->length = length;
  rope_init_cstr(&buffer->key, nullptr);
  return buffer;
}

void assert_shared(const zn_stream_buffer* buffer) {
  HX_ASSERT(buffer->type == ZN_STREAM_BUFFER_SHARED, "Buffer type must be shared.");
}

// A segment this buffer attached itself goes back the way it came: an unmap
// error costs only a warning, the mapping is gone either way, and the
// segment object is closed (the segment itself stays, it is the client's).
void unmap_own_segment(hx_shared_memory_t* segment, log_object* log) {
  const u64 es = hx_shared_memory_unmap(segment);
  if (es) {
    if (log) log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
    es_free(es);
  }
  hx_shared_memory_close(segment);
}

// First access of a shared buffer: takes the segment from the server
// access, or attaches it here. On failure nothing stays mapped or counted.
u64 map_shared(zn_stream_buffer* buffer) {
  assert_shared(buffer);
  HX_ASSERT(buffer->segment == nullptr, "Shared memory object exists without mapping.");
  const char* key = rope_cstr(&buffer->key);
  hx_shared_memory_t* segment = nullptr;
  if (buffer->access) {
    const u64 es =
        zn_server_access_get_segment(buffer->access, key, buffer->shared_memory_type, &segment);
    if (es) return es;
  } else {
    u64 es = hx_shared_memory_attach(&buffer->key, buffer->shared_memory_type,
                                     HX_SHARED_MEMORY_READ_WRITE, &segment);
    if (es) return es;
    // The server access makes the same check on its own attaches: any
    // local user may name a key, and a segment of another user must not
    // become memory the server reads and writes on a client's behalf.
    es = zn_server_access_check_segment_owner(segment, key);
    if (es) {
      unmap_own_segment(segment, nullptr);
      return es;
    }
  }
  // The client names both the key and the length, so a short segment is
  // its error, answered as one: writing past it would fault the server.
  if (hx_shared_memory_get_size(segment) < buffer->length) {
    const u64 es =
        es_create(ZN_ERROR_INVALID_ARGUMENT, "Buffer length exceeds shared memory segment size.");
    if (buffer->access)
      zn_server_access_release_segment(buffer->access, key);
    else
      unmap_own_segment(segment, nullptr);
    return es;
  }
  buffer->segment = segment;
  buffer->data = static_cast<u8*>(hx_shared_memory_get_address(segment));
  return 0;
}

}  // namespace

// ------------------------------------------------------------ the object

u64 zn_stream_buffer_valid_request(u64 length, u64 offset) {
  if (length == 0) return es_create(ZN_ERROR_INVALID_ARGUMENT, "Zero buffer length.");
  if (offset >= length) return es_create(ZN_ERROR_INVALID_ARGUMENT, "Offset exceeds length.");
  return 0;
}

zn_stream_buffer* zn_stream_buffer_create(void* data, u64 length) {
  HX_ASSERT(length != 0, "Zero buffer length.");
  zn_stream_buffer* buffer = make(ZN_STREAM_BUFFER_PLAIN, length);
  buffer->data = static_cast<u8*>(data);
  return buffer;
}

zn_stream_buffer* zn_stream_buffer_create_allocated(u64 length) {
  HX_ASSERT(length != 0, "Zero buffer length.");
  zn_stream_buffer* buffer = make(ZN_STREAM_BUFFER_PLAIN, length);
  // No-heap: a large buffer gets a mapping of its own, so its memory goes
  // back to the system when the request is done with it.
  buffer->data = static_cast<u8*>(mb_allocate_no_heap(length));
  buffer->owns_data = 1;
  return buffer;
}

zn_stream_buffer* zn_stream_buffer_create_shared(zn_server_access* access, const char* key,
                                                 u32 type, u64 length) {
  zn_stream_buffer* buffer = make(ZN_STREAM_BUFFER_SHARED, length);
  rope_finalise(&buffer->key);
  rope_init_cstr(&buffer->key, key);
  buffer->shared_memory_type = type;
  buffer->access = access;
  return buffer;
}

void zn_stream_buffer_check(const zn_stream_buffer* buffer) {
  HX_GUARD_CHECK(buffer, ZN_STREAM_BUFFER_MAG1, ZN_STREAM_BUFFER_MAG2, "p_stream_buffer is NULL.",
                 "Magic 1.", "Magic 2.");
}

void zn_stream_buffer_destroy(zn_stream_buffer* buffer, log_object* log) {
  if (buffer == nullptr) return;
  zn_stream_buffer_check(buffer);
  buffer->mag1 = ~ZN_STREAM_BUFFER_MAG1;
  if (buffer->type == ZN_STREAM_BUFFER_SHARED) {
    if (buffer->data) {
      HX_ASSERT(buffer->segment != nullptr, "NULL shared memory object.");
      // With a server access the mapping is its to keep for the next
      // buffer of the same key; only the reference goes back.
      if (buffer->access)
        zn_server_access_release_segment(buffer->access, rope_cstr(&buffer->key));
      else
        unmap_own_segment(buffer->segment, log);
    }
    rope_finalise(&buffer->key);
  } else {
    if (buffer->owns_data) mb_free(buffer->data);
    rope_finalise(&buffer->key);
  }
  buffer->mag2 = ~ZN_STREAM_BUFFER_MAG2;
  delete buffer;
}

// ------------------------------------------------------------ access

u64 zn_stream_buffer_get_data(zn_stream_buffer* buffer, void** out) {
  zn_stream_buffer_check(buffer);
  HX_ASSERT(out != nullptr, "Null output buffer.");
  HX_ASSERT(*out == nullptr, "Buffer container is in use.");
  if (buffer->data == nullptr) {
    const u64 es = map_shared(buffer);
    if (es) return es;
  }
  *out = buffer->data + buffer->offset;
  return 0;
}

u32 zn_stream_buffer_get_type(const zn_stream_buffer* buffer) {
  zn_stream_buffer_check(buffer);
  return buffer->type;
}

u64 zn_stream_buffer_get_offset(const zn_stream_buffer* buffer) {
  zn_stream_buffer_check(buffer);
  return buffer->offset;
}

u64 zn_stream_buffer_get_length(const zn_stream_buffer* buffer) {
  zn_stream_buffer_check(buffer);
  return buffer->length;
}

u64 zn_stream_buffer_get_remaining(const zn_stream_buffer* buffer) {
  zn_stream_buffer_check(buffer);
  return buffer->length - buffer->offset;
}

void zn_stream_buffer_set_offset(zn_stream_buffer* buffer, u64 offset) {
  zn_stream_buffer_check(buffer);
  HX_ASSERT(offset < buffer->length, "Offset exceeds length.");
  buffer->offset = offset;
}

hx_shared_memory_t* zn_stream_buffer_get_shared_memory(const zn_stream_buffer* buffer) {
  zn_stream_buffer_check(buffer);
  assert_shared(buffer);
  return buffer->segment;
}

const char* zn_stream_buffer_get_key(const zn_stream_buffer* buffer) {
  zn_stream_buffer_check(buffer);
  assert_shared(buffer);
  return rope_cstr(&buffer->key);
}

u32 zn_stream_buffer_get_shared_memory_type(const zn_stream_buffer* buffer) {
  zn_stream_buffer_check(buffer);
  assert_shared(buffer);
  if (buffer->segment) return hx_shared_memory_get_type(buffer->segment);
  return buffer->shared_memory_type;
}
