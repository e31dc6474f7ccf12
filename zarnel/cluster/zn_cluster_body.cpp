#include "zarnel/cluster/zn_cluster_body.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"

// ------------------------------------------------------------ elements

void zn_cluster_element_write_plain(u8* element, const void* data, u32 length) {
  hx_le_put32(element, length);
  if (data != element + ZN_CLUSTER_ELEMENT_HEADER_SIZE) {
    std::memmove(element + ZN_CLUSTER_ELEMENT_HEADER_SIZE, data, length);
  }
}

void zn_cluster_element_write_marker(u8* element) {
  hx_le_put32(element, ZN_CLUSTER_ELEMENT_MARKER);
}

u32 zn_cluster_element_get_word(const u8* element) { return hx_le_get32(element); }

u64 zn_cluster_body_find_data_end(const u8* data, u64 size) {
  u64 end = size;
  while (end > 0 && data[end - 1] == ZN_CLUSTER_PAD_BYTE) --end;
  return end;
}

// ------------------------------------------------------------ the buffer pool

namespace {

// A store of new data fills a body, hands it to the writer and takes a new
// one at every cluster, and the cache lets bodies go as fast as it reads
// others in. Fresh from the allocator, each one came back from the kernel
// page by page on first touch: on a virtual machine most of a new-data
// store's time. Freed buffers of a size an open store uses are kept for the
// next body of about that size, up to what the open stores' caches and
// queues may hold at once: a kept buffer was live before, so the pool never
// holds more than the stores had live at their peak, and the last store to
// close takes the bound, and with it every kept buffer, away.
struct pool_class {
  u64 size;                 // the buffers' allocation size
  u64 bound;                // buffers kept at most: the open stores' counts summed
  std::vector<void*> kept;  // freed buffers of `size` bytes, last freed last
};

std::mutex g_pool_mutex;
std::vector<pool_class>* g_classes = nullptr;  // made by the first store, never freed

pool_class* class_of(u64 size) {
  if (g_classes == nullptr) return nullptr;
  for (pool_class& c : *g_classes)
    if (c.size == size) return &c;
  return nullptr;
}

// The class a body of `size` bytes takes its buffer from: the smallest
// whose buffers it fills more than half of, so that small bodies never sit
// in large buffers.
pool_class* class_for(u64 size) {
  if (g_classes == nullptr || size == 0) return nullptr;
  pool_class* best = nullptr;
  for (pool_class& c : *g_classes) {
    if (size > c.size || size <= c.size / 2) continue;
    if (best == nullptr || c.size < best->size) best = &c;
  }
  return best;
}

// Kept buffers are unreachable: AddressSanitizer reports a touch of one as
// it would of freed memory.
void hide(void* data, u64 size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

void show(void* data, u64 size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

// A buffer for a body of `size` bytes: a kept one of its class, or a new
// one of the class's size (so that it can come back), or of `size` bytes
// when no class takes it. Contents undefined. NULL when memory is short.
void* take_buffer(u64 size) {
  u64 allocate = size;
  {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (pool_class* c = class_for(size)) {
      allocate = c->size;
      if (!c->kept.empty()) {
        void* data = c->kept.back();
        c->kept.pop_back();
        show(data, c->size);
        return data;
      }
    }
  }
  return mb_aligned_try_allocate(allocate, ZN_CLUSTER_BODY_ALIGNMENT);
}

// Keeps the buffer when its class has room, frees it otherwise.
void give_back(void* data) {
  if (data == nullptr) return;
  const u64 size = mb_aligned_get_size(data);
  {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    pool_class* c = class_of(size);
    if (c != nullptr && c->kept.size() < c->bound) {
      hide(data, size);
      c->kept.push_back(data);
      return;
    }
  }
  mb_aligned_free(data);
}

// A buffer of `capacity` bytes serves a body of `size` bytes without
// reallocation: one at most half empty, or any pool buffer it fits (a body
// padded a little shorter, or read back shorter, keeps its buffer and
// returns it to the pool at the end).
bool fits(u64 capacity, u64 size) {
  if (size > capacity) return false;
  if (size > capacity / 2) return true;
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  return class_of(capacity) != nullptr;
}

}  // namespace

void zn_cluster_body_pool_reserve(u64 size, u64 count) {
  HX_ASSERT(size != 0, "Cluster body pool buffers of no size.");
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (g_classes == nullptr) g_classes = new std::vector<pool_class>();
  pool_class* c = class_of(size);
  if (c == nullptr) {
    g_classes->push_back(pool_class{size, 0, {}});
    c = &g_classes->back();
  }
  c->bound += count;
}

void zn_cluster_body_pool_release(u64 size, u64 count) {
  std::vector<void*> surplus;
  {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    pool_class* c = class_of(size);
    HX_ASSERT(c != nullptr && c->bound >= count, "Cluster body pool released beyond its bound.");
    c->bound -= count;
    while (c->kept.size() > c->bound) {
      surplus.push_back(c->kept.back());
      c->kept.pop_back();
    }
    if (c->bound == 0) g_classes->erase(g_classes->begin() + (c - g_classes->data()));
  }
  for (void* data : surplus) {
    show(data, size);
    mb_aligned_free(data);
  }
}

u64 zn_cluster_body_pool_get_kept(u64 size) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  const pool_class* c = class_of(size);
  return c != nullptr ? c->kept.size() : 0;
}

u64 zn_cluster_body_pool_get_bound(u64 size) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  const pool_class* c = class_of(size);
  return c != nullptr ? c->bound : 0;
}

// ------------------------------------------------------------ sharing

// The holders of a shared buffer. A buffer is shared by the cache, which
// keeps a cluster's body, and the queue, which writes it: neither changes
// the bytes below `frozen` while another holds them, and the last holder
// returns the buffer.
struct zn_cluster_body_holders {
  std::atomic<u32> holders;  // bodies over the buffer
  std::atomic<u64> frozen;   // the largest size a holder had when it was shared
};

namespace {

// Drops `body`'s hold on its shared buffer; true when it was the last, and
// the buffer is the caller's to keep or give back.
bool drop_share(zn_cluster_body* body) {
  zn_cluster_body_holders* share = body->share;
  body->share = nullptr;
  if (share->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  delete share;
  return true;
}

// The buffer leaves `body` (given back, or left to the other holders).
void release_buffer(zn_cluster_body* body) {
  const bool last = body->share == nullptr || drop_share(body);
  if (last) give_back(body->data);
  body->data = nullptr;
}

// A buffer of the body's own instead of the shared one, of the same
// capacity, holding the first `keep` bytes; exhaustion is the allocator's
// assertion.
void unshare(zn_cluster_body* body, u64 keep) {
  if (body->share->holders.load(std::memory_order_acquire) == 1) {
    // The others have let go; nobody else can reach the record now.
    delete body->share;
    body->share = nullptr;
    return;
  }
  const u64 capacity = mb_aligned_get_size(body->data);
  void* data = take_buffer(capacity);
  if (data == nullptr) data = mb_aligned_allocate(capacity, ZN_CLUSTER_BODY_ALIGNMENT);
  std::memcpy(data, body->data, keep);
  void* old = body->data;
  if (drop_share(body)) give_back(old);
  body->data = static_cast<u8*>(data);
}

// Gives the body a buffer for `size` bytes, keeping what it held up to the
// smaller size. `must`: exhaustion is the allocator's assertion rather than
// an error (`site` names the caller's place in it).
u64 size_buffer(zn_cluster_body* body, const char* site, u64 size, bool must) {
  if (body->data == nullptr) {
    void* data = take_buffer(size);
    if (data == nullptr && must) data = mb_aligned_allocate(size, ZN_CLUSTER_BODY_ALIGNMENT);
    if (data == nullptr) {
      if (const u64 es = zn_wrap_aligned_alloc(site, size, ZN_CLUSTER_BODY_ALIGNMENT, &data)) {
        return es;
      }
    }
    body->data = static_cast<u8*>(data);
  } else if (body->size != size && !fits(mb_aligned_get_size(body->data), size)) {
    if (body->share != nullptr) {
      // Another holder still reads the buffer: a new one, never a
      // reallocation under its feet.
      zn_cluster_body moved{};
      if (const u64 es = size_buffer(&moved, site, size, must)) return es;
      std::memcpy(moved.data, body->data, std::min(body->size, size));
      release_buffer(body);
      body->data = moved.data;
    } else if (must) {
      void* data = body->data;
      mb_aligned_reallocate(&data, size);
      body->data = static_cast<u8*>(data);
    } else {
      void* data = body->data;
      if (const u64 es = zn_wrap_aligned_realloc(site, &data, size)) return es;
      body->data = static_cast<u8*>(data);
    }
  }
  body->size = size;
  return 0;
}

}  // namespace

// ------------------------------------------------------------ the body

u64 zn_cluster_body_get_allocation_size(const zn_settings* settings) {
  const u64 transfer =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_OptimumBlockTransferSize));
  const u64 body = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterBodySize));
  const u64 size = misc_round_down(body, transfer);
  return size == 0 ? transfer : size;
}

zn_cluster_body* zn_cluster_body_create() {
  zn_cluster_body* body = static_cast<zn_cluster_body*>(mb_allocate(sizeof(zn_cluster_body)));
  body->mag1 = ZN_KIND_CLUSTER_BODY;
  body->size = 0;
  body->data = nullptr;
  body->mag2 = ZN_CLUSTER_BODY_MAG2;
  body->share = nullptr;
  return body;
}

u64 zn_cluster_body_create_sized(log_object* log, const char* site, u64 size,
                                 zn_cluster_body** out) {
  *out = nullptr;
  zn_cluster_body* body = zn_cluster_body_create();
  if (const u64 es = zn_cluster_body_resize(body, log, site, size)) {
    zn_cluster_body_destroy(body);
    return es;
  }
  if (size != 0) std::memset(body->data, 0, size);
  *out = body;
  return 0;
}

void zn_cluster_body_check(const zn_cluster_body* body) {
  HX_GUARD_CHECK(body, ZN_KIND_CLUSTER_BODY, ZN_CLUSTER_BODY_MAG2, "Cluster body is NULL.",
                 "Cluster body MAG1.", "Cluster body MAG2.");
}

u64 zn_cluster_body_duplicate(const zn_cluster_body* body, log_object* log, const char* site,
                              zn_cluster_body** out) {
  zn_cluster_body_check(body);
  *out = nullptr;
  zn_cluster_body* copy = zn_cluster_body_create();
  if (body->data != nullptr) {
    // The copy overwrites every byte it keeps: a buffer from the pool, not
    // a zero-filled one.
    if (const u64 es = zn_cluster_body_resize(copy, log, site, body->size)) {
      zn_cluster_body_destroy(copy);
      return es;
    }
    std::memcpy(copy->data, body->data, body->size);
  }
  *out = copy;
  return 0;
}

zn_cluster_body* zn_cluster_body_share(zn_cluster_body* body) {
  zn_cluster_body_check(body);
  zn_cluster_body* other = zn_cluster_body_create();
  other->size = body->size;
  other->data = body->data;
  if (body->data == nullptr) return other;
  if (body->share == nullptr) {
    body->share = new zn_cluster_body_holders{{1}, {0}};
  }
  zn_cluster_body_holders* share = body->share;
  share->holders.fetch_add(1, std::memory_order_acq_rel);
  u64 frozen = share->frozen.load(std::memory_order_relaxed);
  while (frozen < body->size &&
         !share->frozen.compare_exchange_weak(frozen, body->size, std::memory_order_relaxed)) {
  }
  other->share = share;
  return other;
}

bool zn_cluster_body_is_shared(const zn_cluster_body* body) {
  zn_cluster_body_check(body);
  return body->share != nullptr && body->share->holders.load(std::memory_order_acquire) > 1;
}

void zn_cluster_body_prepare_write(zn_cluster_body* body, u64 from) {
  zn_cluster_body_check(body);
  if (body->share == nullptr) return;
  // Bytes beyond what any holder had when it was shared are this body's
  // alone: appending to a cluster whose body is being written needs no copy.
  if (from >= body->share->frozen.load(std::memory_order_relaxed)) return;
  unshare(body, body->size);
}

void zn_cluster_body_destroy(zn_cluster_body* body) {
  if (body == nullptr) return;
  zn_cluster_body_check(body);
  release_buffer(body);
  body->mag1 = ~ZN_KIND_CLUSTER_BODY;
  body->mag2 = ~ZN_CLUSTER_BODY_MAG2;
  mb_free(body);
}

u8* zn_cluster_body_get_data(const zn_cluster_body* body) {
  zn_cluster_body_check(body);
  return body->data;
}

u64 zn_cluster_body_get_size(const zn_cluster_body* body) {
  zn_cluster_body_check(body);
  return body->size;
}

void zn_cluster_body_set_size(zn_cluster_body* body, u64 size) {
  zn_cluster_body_check(body);
  const u64 es = size_buffer(body, "", size, true);
  HX_ASSERT(es == 0, "This can't fail.");
}

u64 zn_cluster_body_resize(zn_cluster_body* body, log_object* log, const char* site, u64 size) {
  zn_cluster_body_check(body);
  (void)log;
  return size_buffer(body, site, size, false);
}

u64 zn_cluster_body_set_content(zn_cluster_body* body, log_object* log, const char* site,
                                const void* data, u64 length) {
  zn_cluster_body_check(body);
  // Every byte is replaced: a shared buffer is let go rather than copied.
  if (body->share != nullptr) {
    release_buffer(body);
    body->size = 0;
  }
  if (const u64 es = zn_cluster_body_resize(body, log, site, length)) return es;
  if (length != 0) std::memcpy(body->data, data, length);
  return 0;
}
