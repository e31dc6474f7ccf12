// Optimised duplication into an image on the client-side block-store road,
// against the vexa-sim program: the target's BLOB is finished before the
// appliance copies into it, and only when one is open. A target written
// exactly to a BLOB boundary, then copied into twice, used to abort the
// host on the second finish.
#include <gtest/gtest.h>

#include <string>

#include "plugin/common/pgn_config.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/stspi_entry.h"
#include "tools/appliance/blockstore_image_rig_testing.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace copy_extent_blockstore_sim_test {

constexpr uint64_t kBlob = 1048576;  // the program's BLOB size here

using blockstore_image_rig::Def;
using blockstore_image_rig::Pattern;
using blockstore_image_rig::ReadImage;
using blockstore_image_rig::Rig;

TEST(CopyExtentBlockStore, CopiesIntoATargetEndingOnABlobBoundary) {
  Rig rig("copy-bs", {"--lsu", "lsu1", "--lsu", "lsu2"}, kBlob);
  ASSERT_TRUE(rig.ready());
  pgn_config.io_path = 4;
  pgn_config.write_cache_size = 0;
  pgn_config.read_cache_size = 0;
  pgn_config.opdup_mbytes = 1;
  server_handle_t* sh = rig.open_server();
  ASSERT_NE(sh, nullptr);
  const stsp_lsu_t lsu1 = Rig::Lsu(sh, "lsu1");
  const stsp_lsu_t lsu2 = Rig::Lsu(sh, "lsu2");
  sts_image_def_v10_t src_def = Def("src");
  sts_image_def_v10_t dst_def = Def("dst");

  const std::string source = Pattern(2 * kBlob, 5);
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu1, &src_def, 0, &ih), 0);
  sts_uint64_t w = 0;
  ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(source.data()), source.size(), 0, &w),
            0);
  ASSERT_EQ(stspi_close_image(ih, 1), 0);

  pgn_image_t* from = nullptr;
  ASSERT_EQ(stspi_open_image_v10(&lsu1, &src_def, 1, &from), 0);
  pgn_image_t* to = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu2, &dst_def, 0, &to), 0);
  EXPECT_EQ(to->transport, static_cast<uint32_t>(IMG_TRANSPORT_AVRIN));
  // Exactly one BLOB: finished by the write itself, no store left open.
  const std::string head = Pattern(kBlob, 6);
  ASSERT_EQ(stspi_write_image(to, nullptr, const_cast<char*>(head.data()), head.size(), 0, &w), 0);
  // Two copies in a row, each finishing what is open (nothing).
  sts_uint64_t copied = 0;
  EXPECT_EQ(stspi_copy_extent(to, kBlob, from, 0, kBlob, 0, &copied), 0);
  EXPECT_EQ(stspi_copy_extent(to, 2 * kBlob, from, kBlob, kBlob, 0, &copied), 0);
  EXPECT_EQ(copied, kBlob);
  EXPECT_EQ(stspi_close_image(from, 1), 0);
  EXPECT_EQ(stspi_close_image(to, 1), 0);

  // Read back through a fresh handle (the data mover).
  server_handle_t* fresh = rig.open_server();
  ASSERT_NE(fresh, nullptr);
  const std::string back = ReadImage(Rig::Lsu(fresh, "lsu2"), dst_def, kBlob);
  EXPECT_TRUE(back == head + source) << back.size();
  EXPECT_EQ(rig.close_server(fresh), 0);
  EXPECT_EQ(rig.close_server(sh), 0);
}

}  // namespace copy_extent_blockstore_sim_test
}  // namespace
