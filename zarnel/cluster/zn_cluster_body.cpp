#include "zarnel/cluster/zn_cluster_body.h"

#include <cstring>
#include <mutex>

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

// ------------------------------------------------------------ kept bodies

namespace {

// A store of new data fills a body, hands it to the writer and takes a new
// one at every cluster, and the cache lets bodies go as fast as it reads
// others in. Fresh from the allocator, each one came back from the kernel
// page by page on first touch: on a virtual machine most of a new-data
// store's time. A few freed bodies are kept for the next of their size,
// and a body cut a little shorter (padded to the transfer size before its
// write) keeps its buffer rather than reallocating it.
constexpr u64 kKeptBodies = 8;
constexpr u64 kKeptSmallest = 64 * 1024;

std::mutex g_kept_mutex;
struct kept_body {
  void* data;
  u64 size;
};
kept_body g_kept[kKeptBodies];
u64 g_kept_count = 0;

// A buffer serves a body at most an eighth smaller than itself.
bool fits(u64 capacity, u64 size) { return size <= capacity && size >= capacity - capacity / 8; }

void* take_kept(u64 size) {
  if (size < kKeptSmallest) return nullptr;
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (u64 i = g_kept_count; i-- > 0;) {
    if (!fits(g_kept[i].size, size)) continue;
    void* data = g_kept[i].data;
    g_kept[i] = g_kept[--g_kept_count];
    return data;
  }
  return nullptr;
}

// True when the body's memory was kept; the caller frees it otherwise.
bool keep(void* data) {
  if (data == nullptr) return false;
  const u64 size = mb_aligned_get_size(data);
  if (size < kKeptSmallest) return false;
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  if (g_kept_count == kKeptBodies) return false;
  g_kept[g_kept_count++] = kept_body{data, size};
  return true;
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
  return body;
}

u64 zn_cluster_body_create_sized(log_object* log, const char* site, u64 size,
                                 zn_cluster_body** out) {
  (void)log;
  *out = nullptr;
  void* data = nullptr;
  if (const u64 es = zn_wrap_aligned_alloc_zeroed(site, size, ZN_CLUSTER_BODY_ALIGNMENT, &data)) {
    return es;
  }
  zn_cluster_body* body = zn_cluster_body_create();
  body->data = static_cast<u8*>(data);
  body->size = size;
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
  if (body->data == nullptr) {
    *out = zn_cluster_body_create();
    return 0;
  }
  void* data = take_kept(body->size);
  if (data == nullptr) {
    if (const u64 es = zn_wrap_aligned_alloc(site, body->size, ZN_CLUSTER_BODY_ALIGNMENT, &data)) {
      return es;
    }
  }
  (void)log;
  std::memcpy(data, body->data, body->size);
  zn_cluster_body* copy = zn_cluster_body_create();
  copy->data = static_cast<u8*>(data);
  copy->size = body->size;
  *out = copy;
  return 0;
}

void zn_cluster_body_destroy(zn_cluster_body* body) {
  if (body == nullptr) return;
  zn_cluster_body_check(body);
  if (!keep(body->data)) mb_aligned_free(body->data);
  body->data = nullptr;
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
  if (body->data == nullptr) {
    void* data = take_kept(size);
    if (data == nullptr) data = mb_aligned_allocate(size, ZN_CLUSTER_BODY_ALIGNMENT);
    body->data = static_cast<u8*>(data);
  } else if (body->size != size && !fits(mb_aligned_get_size(body->data), size)) {
    void* data = body->data;
    mb_aligned_reallocate(&data, size);
    body->data = static_cast<u8*>(data);
  }
  body->size = size;
}

u64 zn_cluster_body_resize(zn_cluster_body* body, log_object* log, const char* site, u64 size) {
  zn_cluster_body_check(body);
  (void)log;
  if (body->data == nullptr) {
    void* data = take_kept(size);
    if (data == nullptr) {
      if (const u64 es = zn_wrap_aligned_alloc(site, size, ZN_CLUSTER_BODY_ALIGNMENT, &data)) {
        return es;
      }
    }
    body->data = static_cast<u8*>(data);
  } else if (body->size != size && !fits(mb_aligned_get_size(body->data), size)) {
    void* data = body->data;
    if (const u64 es = zn_wrap_aligned_realloc(site, &data, size)) return es;
    body->data = static_cast<u8*>(data);
  }
  body->size = size;
  return 0;
}

u64 zn_cluster_body_set_content(zn_cluster_body* body, log_object* log, const char* site,
                                const void* data, u64 length) {
  if (const u64 es = zn_cluster_body_resize(body, log, site, length)) return es;
  if (length != 0) std::memcpy(body->data, data, length);
  return 0;
}
