#include "halvex/disk/hx_disk_bitmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"

namespace {

TEST(HxDiskBitmap, EveryOperationAnswersNotSupportedNamingItself) {
  hx_disk_bitmap* bitmap = reinterpret_cast<hx_disk_bitmap*>(0x1);  // never opened
  u64 written = 7;
  const std::vector<std::pair<std::string, std::function<u64()>>> calls = {
      {"hx_disk_bitmap_close", [&] { return hx_disk_bitmap_close(bitmap, nullptr, nullptr); }},
      {"hx_disk_bitmap_create_files",
       [&] { return hx_disk_bitmap_create_files("b", nullptr, nullptr, &written); }},
      {"hx_disk_bitmap_delete_files", [&] { return hx_disk_bitmap_delete_files("b", nullptr); }},
      {"hx_disk_bitmap_read",
       [&] { return hx_disk_bitmap_read(bitmap, nullptr, 0, nullptr, nullptr, &written); }},
      {"hx_disk_bitmap_write",
       [&] { return hx_disk_bitmap_write(bitmap, nullptr, 0, nullptr, &written); }},
      {"hx_disk_bitmap_flush", [&] { return hx_disk_bitmap_flush(bitmap, nullptr, nullptr); }},
      {"hx_disk_bitmap_sync", [&] { return hx_disk_bitmap_sync(bitmap, nullptr, nullptr); }},
      {"hx_disk_bitmap_extend",
       [&] { return hx_disk_bitmap_extend(bitmap, 4, nullptr, nullptr, &written); }},
  };
  for (const auto& [name, call] : calls) {
    u64 es = call();
    ASSERT_NE(es, 0u) << name;
    EXPECT_EQ(es_code(es), ES_NOT_SUPPORTED);
    EXPECT_EQ(std::string(es_message(es, 0)), name + " is not supported.");
    es_free(es);
  }
  EXPECT_EQ(written, 7u);
}

TEST(HxDiskBitmap, OpenLeavesNoBitmap) {
  hx_disk_bitmap* bitmap = reinterpret_cast<hx_disk_bitmap*>(0x1);
  bool created = false, truncated = false;
  u64 written = 0;
  u64 es = hx_disk_bitmap_open("b", 4096, false, false, nullptr, nullptr, &bitmap, &created,
                               &truncated, &written);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NOT_SUPPORTED);
  EXPECT_EQ(bitmap, nullptr);
  es_free(es);
}

}  // namespace
