/*
 * Checks which wrapper sits in which slot of the entry tables, then calls wrappers directly to see
 * who answers: the wrapper itself or the worker behind it. The fixture supplies an LSU and an
 * image that both point to one zeroed server handle, so a call that gets past its wrapper fails in
 * the worker for want of a connection. Since wrapper and worker can return the same code, the
 * tests also read the captured log, where an ENTER line proves that the worker ran. Initialisation
 * is faked through the global pgnInitCount, which some tests set back to 0 midway.
 */
#include "plugin/stspi/stspi_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/xcomm/resolver_testing.h"

namespace {

// Reads exactly STSPI_TABLE_SLOTS entries, so a table must have its full length even where the
// version leaves slots empty. The comparison binds tighter than +=, so each filled slot adds 1.
int NonZeroSlots(const stspi_op_t* t) {
  int n = 0;
  for (int i = 0; i < STSPI_TABLE_SLOTS; ++i) n += t[i] != nullptr;
  return n;
}

TEST(EntryTables, SlotsPerVersion) {
  // 8 and 13 lie just outside the supported range 9 to 12, so these two catch an off-by-one at
  // either end.
  EXPECT_EQ(pgn_entry_table(8), nullptr);
  EXPECT_EQ(pgn_entry_table(13), nullptr);
  // One row per version: the number of filled slots, then the slot where image creation is
  // expected and the function it must hold. Filling or emptying a slot in a table means changing
  // its count here.
  const struct {
    int version;
    int slots;
    int create_slot;
    stspi_op_t create;
  } cases[] = {
      {9, 26, 11, reinterpret_cast<stspi_op_t>(stspi_create_image_v9)},
      {10, 27, 11, reinterpret_cast<stspi_op_t>(stspi_create_image_v10)},
      {11, 37, 11, reinterpret_cast<stspi_op_t>(stspi_create_image_v10)},
      {12, 43, 17, reinterpret_cast<stspi_op_t>(stspi_create_image_v10)},
  };
  for (const auto& c : cases) {
    const stspi_op_t* t = pgn_entry_table(c.version);
    // Must be an ASSERT: the lines below dereference t, and an EXPECT would carry on with a null
    // table.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], nullptr);
    EXPECT_EQ(NonZeroSlots(t), c.slots) << c.version;
    EXPECT_EQ(t[c.create_slot], c.create) << c.version;
  }
  EXPECT_EQ(pgn_entry_table(12)[STSPI_V12_TERMINATE],
            reinterpret_cast<stspi_op_t>(stspi_terminate));
  EXPECT_EQ(pgn_entry_table(10)[STSPI_V10_OPEN_LSU_LIST],
            reinterpret_cast<stspi_op_t>(stspi_open_lsu_list_v9));
  // Uses a version 10 slot number on the version 9 table on purpose. The index is in range because
  // the tables share one length, and the slot must be empty there.
  EXPECT_EQ(pgn_entry_table(9)[STSPI_V10_INCLUDE_IN_IMAGE], nullptr);
  EXPECT_EQ(pgn_entry_table(11)[STSPI_V11_OPEN_LSU_LIST],
            reinterpret_cast<stspi_op_t>(stspi_open_lsu_list_v11));
}

// The wrappers run against a plug-in that counts as initialised; the
// workers behind them are the not-yet-built ones, which answer 2060016.
class EntryTest : public ::testing::Test {
 protected:
  // Zeroing sh_ clears its flags, so Targeted AIR is off until a test sets it, and leaves it
  // without a connection. lsu_ and image_ both lead to sh_, so one change to its flags is seen
  // through either. The log is cleared last, so that counts start from zero.
  void SetUp() override {
    pgnInitCount = 1;
    memset(static_cast<void*>(&sh_), 0, sizeof(sh_));
    memset(&lsu_, 0, sizeof(lsu_));
    lsu_.sl_server_handle = &sh_;
    strcpy(lsu_.sl_lsu_name, "lsu1");
    memset(&image_, 0, sizeof(image_));
    image_.sh = &sh_;
    LogCapture::lines().clear();
  }
  // pgnInitCount is global to the process; left at 1, it would make later tests outside this
  // fixture see an initialised plug-in.
  void TearDown() override { pgnInitCount = 0; }

  LogCapture capture_;
  server_handle_t sh_;
  stsp_lsu_t lsu_;
  pgn_image_t image_;
  sts_image_def_v10_t def10_{};
  sts_image_def_v9_t def9_{};
  sts_image_info_v10_t info10_{};
  pgn_image_t* out_image_ = nullptr;
  sts_uint64_t bytes_ = 0;
  char buf_[16] = {};
};

TEST_F(EntryTest, MissingArgumentsAreRefusedSilently) {
  // These copies are complete except for the server handle, so a refusal can only come from the
  // check one level below the argument itself.
  stsp_lsu_t no_server = lsu_;
  no_server.sl_server_handle = nullptr;
  pgn_image_t orphan = image_;
  orphan.sh = nullptr;
  stsp_evc_t no_channel = nullptr;
  sts_opname_t set{};
  const std::function<int()> calls[] = {
      [&] { return stspi_claim(nullptr); },
      [&] { return stspi_create_image_v10(nullptr, &def10_, 0, &out_image_); },
      [&] { return stspi_create_image_v10(&lsu_, nullptr, 0, &out_image_); },
      [&] { return stspi_create_image_v10(&lsu_, &def10_, 0, nullptr); },
      [&] { return stspi_create_image_v10(&no_server, &def10_, 0, &out_image_); },
      [&] { return stspi_get_image_prop_v10(&orphan, &info10_); },
      [&] { return stspi_read_image(&image_, buf_, 1, 0, nullptr); },
      [&] { return stspi_write_image(&image_, nullptr, nullptr, 1, 0, &bytes_); },
      [&] { return stspi_copy_extent(&image_, 0, nullptr, 0, 1, 0, &bytes_); },
      [&] { return stspi_close_evchannel(&no_channel); },
      [&] { return stspi_async_copy_image_v11(&lsu_, nullptr, &lsu_, &def10_, nullptr, 0, set); },
      [&] { return stspi_open_server(nullptr, "Korvane:s:h", nullptr, 0, nullptr); },
      [&] { return stspi_ioctl_v9(nullptr, 35435038, nullptr); },
  };
  // The index is printed because a lambda has no name to report: a failure marked 4, for example,
  // is the create call on the LSU without a server.
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), 2060001) << i;
  // One check after the loop covers the whole list, since a line logged by any of the calls would
  // still be there.
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(EntryTest, TargetedAirRefusesBeforeTheWorker) {
  sh_.flags = SH_TARGETED_AIR;
  EXPECT_EQ(stspi_create_image_v10(&lsu_, &def10_, 0, &out_image_), 2060016);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR,
                              "stspi_create_image_v10: Operation not supported with Targeted AIR."),
            1);
  // The return code alone could have come from the worker; the absent ENTER line shows that the
  // wrapper stopped the call.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_create_image"), 0);
  EXPECT_EQ(stspi_get_image_prop_v10(&image_, &info10_), 2060016);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "stspi_get_image_prop_v10: Operation not supported"),
            1);
  // Operations the table does not test still reach their worker.
  // The record's layout is the host's; the worker does not read it.
  alignas(8) char info[4096] = {};
  // This 2060001 is the worker's, not the wrapper's refusal of a missing argument, which the ENTER
  // and ERROR lines below confirm.
  EXPECT_EQ(stspi_get_server_prop(&sh_, reinterpret_cast<sts_server_info_t*>(info)), 2060001);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_get_server_prop"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Server handle does not contain connection object."),
            1);
}

// Every entry has its worker now: the include reaches its own, which
// refuses an image without a connection after its lines; and an entry of a
// plug-in that is not initialised says so.
TEST_F(EntryTest, IncludeReachesItsWorkerAndUninitialisedOpensAreRefused) {
  // Target and source are the same image, which the wrapper does not object to.
  EXPECT_EQ(stspi_include_in_image(&image_, 0, &image_, 0, 1, &bytes_), 2060001);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_include_in_image"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "operation not supported"), 0);
  sts_session_t session{};
  server_handle_t* opened = nullptr;
  // Changed only after the include call, which needs the plug-in to count as initialised. The open
  // below has its required arguments, and its NULL credential does not stop it from reaching the
  // worker.
  pgnInitCount = 0;
  EXPECT_EQ(stspi_open_server(&session, "Korvane:srv1:host1", nullptr, 0, &opened), 2060010);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR,
                              "pgn_open_server: 11.0.0.4724 Korvane OST plugin "
                              "(Redhat) is not initialized"),
            1);
}

TEST_F(EntryTest, AsyncCopyWithoutTargetLsuReachesItsWorker) {
  stsp_opid_t opid = nullptr;
  sts_opname_t set{};
  // The handle has no connection: the worker refuses after its lines.
  EXPECT_EQ(stspi_async_copy_image_v11(nullptr, &def10_, &lsu_, &def10_, &opid, 0, set), 2060001);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_async_copy_image_v11"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "to_lsu is NULL"), 1);
  EXPECT_EQ(opid, nullptr);
}

TEST_F(EntryTest, IoctlAnswersOnlyItsTwoCommands) {
  EXPECT_EQ(stspi_ioctl_v9(&sh_, 12345, nullptr), 2060016);
  // Has to come before the next call, which does reach the worker and logs.
  EXPECT_TRUE(LogCapture::lines().empty());
  // A server of unknown protocol version takes no ioctl at all.
  EXPECT_EQ(stspi_ioctl_v9(&sh_, 35435039, nullptr), 2060001);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_ioctl_v9"), 1);
}

TEST_F(EntryTest, MetaEntriesAreNeverSupported) {
  // With NULL arguments throughout, 2060016 rather than 2060001 shows that these entries do not
  // check their arguments first.
  EXPECT_EQ(stspi_read_image_meta_v9(nullptr, nullptr, 0, 0, nullptr), 2060016);
  EXPECT_EQ(stspi_write_image_meta_v9(nullptr, nullptr, 0, 0, nullptr), 2060016);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR,
                              "EXIT stspi_read_image_meta_v9: (operation not supported:2060016)"),
            1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "EXIT stspi_write_image_meta_v9"), 1);
}

TEST_F(EntryTest, TargetServerOnAnOldApplianceNeedsCredentials) {
  server_handle_t* target = nullptr;
  // Present but with cr_len 0, so this tests an empty credential rather than a missing pointer.
  sts_cred_t empty{};
  EXPECT_EQ(stspi_open_target_server_v9(&sh_, "Korvane:srv2:host2", &empty, 0, &target), 2060016);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR,
                              "Targeted AIR behavior not supported with this Vexa version.  "
                              "sts_server_name=Korvane:srv2:host2"),
            1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_open_server"), 0);
  sts_cred_t given{};
  given.cr_len = 8;
  LogCapture::lines().clear();
  // With a credential the open reaches its worker (whose name check then
  // refuses this two-part name before anything is sent).
  EXPECT_EQ(stspi_open_target_server_v9(&sh_, "Korvane:srv2", &given, 0, &target), 2060026);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "ENTER pgn_open_server"), 1);
  // Put last because the earlier opens need the initialised state. The same credential that got
  // through above now ends in 2060010.
  pgnInitCount = 0;
  EXPECT_EQ(stspi_open_target_server_v9(&sh_, "Korvane:srv2:host2", &given, 0, &target), 2060010);
}

// The server handle here has no connection, so every message fails.
TEST_F(EntryTest, ImagePropertiesAreCopiedOutEvenOnFailure) {
  // The fill marks bytes that nobody has written: a field that still reads 0xEE was not touched,
  // while 0 and 7 below must have been stored by the call.
  memset(&info10_, 0xEE, sizeof(info10_));
  EXPECT_EQ(stspi_get_image_prop_v10(&image_, &info10_), 2060022);
  EXPECT_EQ(info10_.imo_size, 0u);
  EXPECT_EQ(info10_.imo_def.img_version, 7u);
  // The by-name form copies out only on success.
  memset(&info10_, 0xEE, sizeof(info10_));
  EXPECT_EQ(stspi_get_image_prop_byname_v10(&lsu_, &def10_, &info10_), 2060022);
  EXPECT_EQ(info10_.imo_size, 0xEEEEEEEEEEEEEEEEull);
}

}  // namespace
