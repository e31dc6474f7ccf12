// Image backups and restores against the simulator with the multi-threaded
// objects (the shared cases are image_backup_sim_testing.h), and four
// images of one server handle on four threads.
#include "tools/appliance/image_backup_sim_testing.h"

#include <thread>

namespace image_backup_sim {
namespace {

TEST_F(ImageBackupSimTest, FourImagesOfOneServerHandleOnFourThreads) {
  server_handle_t* sh = Server();
  ASSERT_NE(sh, nullptr);
  stsp_lsu_t lsu = Lsu(sh);
  std::vector<std::string> data;
  for (uint32_t i = 0; i < 4; ++i) data.push_back(Pattern(3 * 1048576 + i * 777, 10 + i));
  int rc[4] = {-1, -1, -1, -1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      rc[i] = Backup(lsu, "mt" + std::to_string(i), data[static_cast<size_t>(i)], 262144);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rc[i], 0) << i;
    EXPECT_TRUE(Slurp(root_ + "/srv1_" + host_ + "/lsu1/mt" + std::to_string(i) +
                      "_1700000000.img") == data[static_cast<size_t>(i)])
        << i;
  }
  EXPECT_EQ(sh->refcnt, 0);
  EXPECT_NE(sh->flags & SH_DM_INGEST, 0u);
}

}  // namespace
}  // namespace image_backup_sim
