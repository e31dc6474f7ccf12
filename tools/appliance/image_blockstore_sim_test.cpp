// Images through the host entries on the block-store roads against the
// vexa-sim program (caches on), restored through the creating handle (the
// bridge) and through a fresh one (the data mover); both restores with
// the read-ahead windows read on the cache's own thread and on the host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/common/pgn_config.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/stspi_entry.h"
#include "testsupport/test_size.h"
#include "tools/appliance/blockstore_image_rig_testing.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace image_blockstore_sim_test {

using blockstore_image_rig::Def;
using blockstore_image_rig::Pattern;
using blockstore_image_rig::ReadImage;
using blockstore_image_rig::Rig;

void Road(int io_path, std::vector<std::string> extra, uint32_t want) {
  Rig rig("image-bs", extra);
  ASSERT_TRUE(rig.ready());
  pgn_config.io_path = io_path;
  pgn_config.write_cache_size = 1 << 20;
  pgn_config.read_cache_size = 1 << 20;
  server_handle_t* sh = rig.open_server();
  ASSERT_NE(sh, nullptr);
  const stsp_lsu_t lsu = Rig::Lsu(sh);
  sts_image_def_v10_t def = Def("bs");
  const std::string data = Pattern(5 * 1048576 + 4321, 9);
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0);
  EXPECT_EQ(ih->transport, want);
  for (size_t off = 0; off < data.size(); off += 1048576) {
    const size_t n = std::min<size_t>(1048576, data.size() - off);
    sts_uint64_t w = 0;
    ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(data.data() + off), n, off, &w), 0);
  }
  EXPECT_EQ(stspi_close_image(ih, 1), 0);

  // Through the creating handle (the bridge), then a fresh one (the data
  // mover).
  uint32_t transport = 0;
  std::string back = ReadImage(lsu, def, 1048576, &transport);
  EXPECT_EQ(transport, want);
  EXPECT_TRUE(back == data) << back.size();
  server_handle_t* fresh = rig.open_server();
  ASSERT_NE(fresh, nullptr);
  back = ReadImage(Rig::Lsu(fresh), def, 1048576, &transport);
  EXPECT_EQ(transport, 2u);
  EXPECT_TRUE(back == data) << back.size();
  EXPECT_EQ(rig.close_server(fresh), 0);
  EXPECT_EQ(rig.close_server(sh), 0);
}

// With HYBRID_AND_ACCEL granted, includes are stitched through the bridge:
// the source's BLOB tags go into the target's BLOBs, then a write of the
// target's own follows them, and the target reads back the source's bytes.
TEST(ImageBlockStore, StitchingWithHybridAndAcceleratorReadsBackTheSourcesBytes) {
  Rig rig("image-stitch", {"--grant-flags", "HYBRID_AND_ACCEL"});
  ASSERT_TRUE(rig.ready());
  pgn_config.io_path = 4;
  pgn_config.write_cache_size = 1 << 20;
  pgn_config.read_cache_size = 1 << 20;
  server_handle_t* sh = rig.open_server();
  ASSERT_NE(sh, nullptr);
  const stsp_lsu_t lsu = Rig::Lsu(sh);
  sts_image_def_v10_t def = Def("src");
  const std::string data = Pattern(3 * 1048576 + 1234, 21);
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0);
  sts_uint64_t w = 0;
  ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(data.data()), data.size(), 0, &w), 0);
  ASSERT_EQ(stspi_close_image(ih, 1), 0);

  pgn_image_t* src = nullptr;
  ASSERT_EQ(stspi_open_image_v10(&lsu, &def, 1, &src), 0);
  def = Def("syn");
  pgn_image_t* tgt = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &tgt), 0);
  ASSERT_NE(tgt->img_flags & OST_IMG_FLAG_HYBRID_AND_ACCEL, 0u);
  for (uint64_t off = 0; off < 2 * 1048576; off += 524288) {
    sts_uint64_t n = 0;
    ASSERT_EQ(stspi_include_in_image(tgt, off, src, 1048576 + off, 524288, &n), 0) << off;
    EXPECT_EQ(n, 524288u);
  }
  const std::string own = Pattern(4096, 22);
  ASSERT_EQ(
      stspi_write_image(tgt, nullptr, const_cast<char*>(own.data()), own.size(), 2 * 1048576, &w),
      0);
  EXPECT_EQ(tgt->bytes_synthesized, 2u * 1048576);
  EXPECT_EQ(stspi_close_image(tgt, 1), 0);
  EXPECT_EQ(stspi_close_image(src, 0), 0);
  EXPECT_TRUE(ReadImage(lsu, Def("syn")) == data.substr(1048576, 2 * 1048576) + own);
  EXPECT_EQ(rig.close_server(sh), 0);
}

// The read-ahead images: 7 MiB in the normal tree, 3 MiB under a sanitizer
// (testsupport/test_size.h), with an odd tail either way. Over BLOBs of
// 2 MiB and reads of 1 MiB that is still two BLOBs, so the windows read
// ahead cross into the next BLOB while one is handed out, and a restore
// killed after its first read still has reads left to fail.
constexpr uint64_t kReadAheadBytes = test_size::Pick(7, 3) * 1048576 + 999;

// The read-ahead cases hold the plug-in's cache and the data mover, not
// the store: their simulators keep BLOBs in memory, which takes the
// megabytes each case backs up at once where a test pool on disk (and its
// threads under the thread sanitizer) spends seconds.
const std::vector<std::string> kReadAheadSim = {"--zn-engine", "memory"};

// The same image restored with its windows read ahead on the cache's
// thread and read on the host's, through the bridge and through the data
// mover: the same bytes, in reads that divide the window and reads across
// its end, over BLOBs of 2 MiB (several windows each, the next BLOB read
// ahead while one is handed out). A close while windows are read ahead
// ends the restore cleanly and leaves the image whole for the next.
TEST(ImageReadAhead, RestoreReadingAheadOrNotGivesTheSameBytes) {
  Rig rig("image-ra", kReadAheadSim, 2 * 1048576);
  ASSERT_TRUE(rig.ready());
  const int saved_windows = pgn_config.read_ahead_windows;
  pgn_config.io_path = 4;
  pgn_config.write_cache_size = 1 << 20;
  pgn_config.read_cache_size = 1 << 20;
  server_handle_t* sh = rig.open_server();
  ASSERT_NE(sh, nullptr);
  const stsp_lsu_t lsu = Rig::Lsu(sh);
  sts_image_def_v10_t def = Def("ra");
  const std::string data = Pattern(kReadAheadBytes, 31);
  pgn_image_t* ih = nullptr;
  ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0);
  sts_uint64_t w = 0;
  ASSERT_EQ(stspi_write_image(ih, nullptr, const_cast<char*>(data.data()), data.size(), 0, &w), 0);
  ASSERT_EQ(stspi_close_image(ih, 1), 0);

  // The creating handle restores through the bridge, a fresh one through
  // the data mover.
  server_handle_t* fresh = rig.open_server();
  ASSERT_NE(fresh, nullptr);
  const stsp_lsu_t fresh_lsu = Rig::Lsu(fresh);
  for (const auto& [road, transport_wanted] : {std::pair{&lsu, 16u}, std::pair{&fresh_lsu, 2u}}) {
    for (size_t piece : {size_t{1048576}, size_t{300000}}) {
      for (int windows : {0, 2}) {
        SCOPED_TRACE("road " + std::to_string(transport_wanted) + ", reads of " +
                     std::to_string(piece) + ", windows ahead " + std::to_string(windows));
        pgn_config.read_ahead_windows = windows;
        uint32_t transport = 0;
        const std::string back = ReadImage(*road, def, piece, &transport);
        EXPECT_EQ(transport, transport_wanted);
        EXPECT_TRUE(back == data) << back.size();
      }
    }

    SCOPED_TRACE("close mid-restore on road " + std::to_string(transport_wanted));
    pgn_config.read_ahead_windows = 2;
    pgn_image_t* rh = nullptr;
    ASSERT_EQ(stspi_open_image_v10(road, &def, 1, &rh), 0);
    std::string part(1048576, '\0');
    sts_uint64_t got = 0;
    for (uint64_t off = 0; off < 2 * part.size(); off += part.size()) {
      ASSERT_EQ(stspi_read_image(rh, part.data(), part.size(), off, &got), 0);
      EXPECT_TRUE(part == data.substr(off, part.size()));
    }
    EXPECT_EQ(stspi_close_image(rh, 0), 0);
    EXPECT_TRUE(ReadImage(*road, def) == data);
  }
  pgn_config.read_ahead_windows = saved_windows;
  EXPECT_EQ(rig.close_server(fresh), 0);
  EXPECT_EQ(rig.close_server(sh), 0);
}

// The appliance gone during a restore, on both roads, with windows read
// ahead and without. Gone right after the open: the first read fails, and
// with the same code either way (the same fills fail the same way). Gone
// after the first read, with windows read ahead by then or not: the reads
// hand out the image's bytes as far as they were had (how far depends on
// what the sockets still held) and then fail, never other bytes or a hang.
// The close answers in every case.
//
// Each cell starts a simulator of its own. Under a sanitizer
// (testsupport/test_size.h) a road without windows is gone at once only:
// a read after the first then fails on the same plain fill, with no thread
// of the cache's to race the loss; with windows read ahead both stay, the
// cache's thread meeting the loss before and after it has filled any. The
// normal tree runs all eight cells.
TEST(ImageReadAhead, ApplianceGoneDuringARestore) {
  // One image for every cell, made once: test code builds unoptimised, and
  // under ThreadSanitizer each byte of a pattern made per cell was an
  // instrumented store.
  const std::string data = Pattern(kReadAheadBytes, 41);
  for (bool fresh_handle : {false, true}) {
    int first_rc[2] = {0, 0};
    for (bool after_first_read : {false, true}) {
      for (int windows : {0, 2}) {
        if (test_size::kSanitized && after_first_read && windows == 0) continue;
        SCOPED_TRACE(std::string(fresh_handle ? "data mover" : "bridge") + ", gone " +
                     (after_first_read ? "after the first read" : "at once") + ", windows ahead " +
                     std::to_string(windows));
        Rig rig("image-ra-gone", kReadAheadSim, 2 * 1048576);
        ASSERT_TRUE(rig.ready());
        pgn_config.io_path = 4;
        pgn_config.write_cache_size = 1 << 20;
        pgn_config.read_cache_size = 1 << 20;
        pgn_config.read_ahead_windows = windows;
        server_handle_t* sh = rig.open_server();
        ASSERT_NE(sh, nullptr);
        sts_image_def_v10_t def = Def("gone");
        stsp_lsu_t lsu = Rig::Lsu(sh);
        pgn_image_t* ih = nullptr;
        ASSERT_EQ(stspi_create_image_v10(&lsu, &def, 0, &ih), 0);
        sts_uint64_t w = 0;
        ASSERT_EQ(
            stspi_write_image(ih, nullptr, const_cast<char*>(data.data()), data.size(), 0, &w), 0);
        ASSERT_EQ(stspi_close_image(ih, 1), 0);
        server_handle_t* reader = fresh_handle ? rig.open_server() : sh;
        ASSERT_NE(reader, nullptr);
        lsu = Rig::Lsu(reader);
        pgn_image_t* rh = nullptr;
        ASSERT_EQ(stspi_open_image_v10(&lsu, &def, 1, &rh), 0);
        EXPECT_EQ(rh->transport, fresh_handle ? 2u : 16u);
        std::string part(1048576, '\0');
        sts_uint64_t got = 0;
        uint64_t off = 0;
        if (after_first_read) {
          ASSERT_EQ(stspi_read_image(rh, part.data(), part.size(), 0, &got), 0);
          EXPECT_TRUE(data.compare(0, part.size(), part) == 0);
          off = part.size();
        }
        rig.stop_sim(SIGKILL);
        int rc = 0;
        for (; off < data.size(); off += part.size()) {
          got = 0;
          rc = stspi_read_image(rh, part.data(), part.size(), off, &got);
          if (rc != 0) break;
          ASSERT_EQ(got, std::min<uint64_t>(part.size(), data.size() - off));
          EXPECT_TRUE(part.compare(0, got, data, off, got) == 0) << off;
        }
        if (!after_first_read) {
          EXPECT_EQ(off, 0u);
          EXPECT_NE(rc, 0);
          first_rc[windows == 0 ? 0 : 1] = rc;
        }
        stspi_close_image(rh, 0);  // the appliance is gone: any answer, but an answer
        if (fresh_handle) rig.close_server(reader);
        rig.close_server(sh);
      }
    }
    EXPECT_EQ(first_rc[1], first_rc[0]);
  }
}

TEST(ImageBlockStore, ClientSideRoad) { Road(4, {}, 16); }
TEST(ImageBlockStore, ApplianceDeduplicatingRoad) {
  Road(1, {"--refuse-flags", "DM_FALLBACK"}, 32);
}

}  // namespace image_blockstore_sim_test
}  // namespace
