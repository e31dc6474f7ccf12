#include "halvex/disk/hx_disk_bitmap.h"

#include "halvex/foundation/hx_error.h"

namespace {
u64 not_supported(const char* function) {
  return es_create(ES_NOT_SUPPORTED, "%s is not supported.", function);
}
}  // namespace

u64 hx_disk_bitmap_open(const char*, i64, bool, bool, iostat*, log_object*, hx_disk_bitmap** out,
                        bool*, bool*, u64*) {
  if (out != nullptr) *out = nullptr;
  return not_supported(__func__);
}

u64 hx_disk_bitmap_close(hx_disk_bitmap*, iostat*, log_object*) { return not_supported(__func__); }

u64 hx_disk_bitmap_create_files(const char*, iostat*, log_object*, u64*) {
  return not_supported(__func__);
}

u64 hx_disk_bitmap_delete_files(const char*, iostat*) { return not_supported(__func__); }

u64 hx_disk_bitmap_read(hx_disk_bitmap*, hx_bitmap_t*, u64, iostat*, log_object*, u64*) {
  return not_supported(__func__);
}

u64 hx_disk_bitmap_write(hx_disk_bitmap*, const hx_bitmap_t*, u64, iostat*, u64*) {
  return not_supported(__func__);
}

u64 hx_disk_bitmap_flush(hx_disk_bitmap*, iostat*, log_object*) { return not_supported(__func__); }

u64 hx_disk_bitmap_sync(hx_disk_bitmap*, iostat*, log_object*) { return not_supported(__func__); }

u64 hx_disk_bitmap_extend(hx_disk_bitmap*, u64, iostat*, log_object*, u64*) {
  return not_supported(__func__);
}
