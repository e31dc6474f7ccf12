// The image layer's side of the block-store bridge: the API's set-up and
// tear-down through the front door (stspi_init, pgn_initmivo, the last
// terminate) against the real API, and the record exchange between the
// image handle and the bridge's record. Compiled against both libraries'
// objects (ost_mivo_test.cpp, ost_mivo_st_test.cpp).
#ifndef KORVANE_PLUGIN_STSPI_OST_MIVO_TESTING_H_
#define KORVANE_PLUGIN_STSPI_OST_MIVO_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/stspi/ost_mivo.h"
#include "plugin/stspi/pgn_handles.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/stspi_entry.h"
#include "zarnel/api/mivo2.h"
#include "testsupport/scratch_dir.h"

namespace ost_mivo_testing {

// Starts uninitialised with the block-store path (IO_PATH 4), logging
// into a private directory at DEBUG.
class OstMivoApi : public ::testing::Test {
 protected:
  // The log directory and the config path are set before a test calls Init(), so stspi_init runs
  // with both in place. The fixture never creates none.conf. pgnMivoInitialized and the API are
  // expected to be clear on entry, which TearDown sees to after the previous test.
  void SetUp() override {
    std::string tmpl = test_scratch::path("korvane-ost-mivo-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    pgn_set_log_directory(dir_.c_str());
    setenv("KORVANE_PLUGIN_CONFIG", (dir_ / "none.conf").c_str(), 1);
    pgn_config = pgn_config_defaults();
    pgn_set_mivo_api(nullptr, nullptr);
  }
  // Ends whatever a test left open, even one that stopped at a failed assertion. The loop stops
  // when the count reaches zero or when pgn_terminate reports an error, so a failing terminate
  // cannot spin forever.
  void TearDown() override {
    while (pgnInitCount > 0 && pgn_terminate() == 0) {
    }
    // mivo2_is_initialized answers a status, so 0 means the API is up. A test that called
    // mivo2_initialize directly leaves it so, and it has to be finalised here or the next test's
    // set-up would find it already initialised.
    if (mivo2_is_initialized() == 0) {
      char* m = nullptr;
      mivo2_finalize(&m);
      if (m != nullptr) mivo2_free_error_message(m);
    }
    // The logger is taken off the directory before remove_all deletes it.
    pgn_set_log_directory(nullptr);
    unsetenv("KORVANE_PLUGIN_CONFIG");
    unsetenv("KORVANE_PLUGIN_LOG");
    std::filesystem::remove_all(dir_);
  }
  // Rereads the log from the start on each call, so the text covers everything logged since SetUp,
  // not just the last step. A log file that does not exist yet gives an empty string.
  std::string LogText() {
    std::stringstream s;
    s << std::ifstream(dir_ / "ost_client0.log").rdbuf();
    return s.str();
  }
  // The level and io_path are set after stspi_init, so these values hold whatever initialisation
  // put there. The first test calls this a second time after the last terminate, to show that the
  // whole cycle can repeat.
  void Init() {
    stspi_api_t api{};
    ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
    LogSetLevel(LogGetCurrent(), PGN_LOG_DEBUG);
    pgn_config.io_path = 4;
  }
  std::filesystem::path dir_;
};

// The API state is checked from both sides: pgnMivoInitialized is the plug-in's own record, while
// mivo2_is_initialized asks the API, where 0 means ready and the non-zero code below is the answer
// expected once it is finalised.
TEST_F(OstMivoApi, InitialisesAndFinalisesTheRealApi) {
  Init();
  EXPECT_EQ(pgn_initmivo(), 0);
  EXPECT_EQ(pgnMivoInitialized, 1u);
  EXPECT_EQ(mivo2_is_initialized(), 0u);
  // rfind with position 0 can match only at the start, so this checks that the version string
  // begins with the caller name.
  EXPECT_EQ(std::string(mivo2_get_version_string()).rfind("MIVO_OST ", 0), 0u);
  EXPECT_NE(LogText().find("MIVO API Initialized."), std::string::npos);
  // The last terminate finalises the API; a new initialisation sets it up
  // again.
  ASSERT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(mivo2_is_initialized(), 0xA1C21E6u);
  EXPECT_EQ(pgnMivoInitialized, 0u);
  Init();
  EXPECT_EQ(pgn_initmivo(), 0);
  EXPECT_EQ(mivo2_is_initialized(), 0u);
  ASSERT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(mivo2_is_initialized(), 0xA1C21E6u);
}

// The API is set up under another caller name first, so the plug-in's own attempt must fail. The
// failure has to reach the caller as 2060022, leave pgnMivoInitialized at 0 and put the API's code
// and message in the log.
TEST_F(OstMivoApi, AnApiInitialisedElsewhereIsAnInternalError) {
  char* m = nullptr;
  ASSERT_EQ(mivo2_initialize("ELSEWHERE", &m), 0u);
  Init();
  EXPECT_EQ(pgn_initmivo(), 2060022);
  EXPECT_EQ(pgnMivoInitialized, 0u);
  EXPECT_NE(LogText().find("MIVO API initialization failed.: 0xF9A52B2 [API already "
                           "initialized]: mivo2_initialize() called when API already "
                           "initialized."),
            std::string::npos)
      << LogText();
}

// The record exchange needs no appliance: a bridge state to point at and a
// log that keeps its lines.
class OstMivoExchange : public ::testing::Test {
 protected:
  // The state is created through the bridge directly, not through the wrappers under test. Images
  // in the tests borrow holder_.mivo_info, and TearDown alone destroys it, so a test must not pass
  // such an image to ostMivoFinalize.
  void SetUp() override {
    pgn_config = pgn_config_defaults();
    pgnmivo_initialize_gp(&holder_, 1000);
  }
  void TearDown() override {
    pgnmivo_finalize_gp(&holder_);
    pgn_config = pgn_config_defaults();
  }

  LogCapture log_;
  image_handle_t holder_{};  // owns the state the images below point at
};

// Two metrics get known times and counts and the others stay at zero. The total must then be 1.5 +
// 0.25 = 1.75, and a call kind that never ran still gets its line with a count of 0.
TEST_F(OstMivoExchange, FinalizeLogsTheTimingLinesOfEveryCallKind) {
  pgn_image_t image{};
  std::strcpy(image.image_name, "timed");
  ostMivoInitialize(&image, 1000);
  ASSERT_NE(image.mivo_info, nullptr);
  image.mivo_info->metrics[MM_STORE_BUFFER] = {1.5, 3};
  image.mivo_info->metrics[MM_SESSION_CREATE] = {0.25, 1};
  // Drops lines logged during set-up, so the count of 28 and the line positions below belong to
  // ostMivoFinalize alone.
  LogCapture::lines().clear();
  ostMivoFinalize(&image);
  EXPECT_EQ(image.mivo_info, nullptr);
  EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_INFO), 28);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "Image Name: timed"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "mivo2_store_buffer = 1.500000, calls count = 3"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "mivo2_buffer_detach = 0.000000, calls count = 0"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "total_time of mivo2 APIs = 1.750000"), 1);
  ASSERT_GE(LogCapture::lines().size(), 3u);
  EXPECT_NE(LogCapture::lines()[1].second.find("mivo2_session_create = 0.250000"),
            std::string::npos);
}

// The record starts at 4 and the call raises it to 6, a delta of 2. Meanwhile the handle went to
// 9, so the result must be 9 + 2 = 11; storing the record's value would give 6 and lose the other
// image's alerts.
TEST_F(OstMivoExchange, AlertCountGoesBackToTheServerHandleAsADelta) {
  server_handle_t sh{};
  sh.admin_alert_count = 4;
  pgn_image_t image{};
  image.sh = &sh;
  image.img_flags = OST_IMG_FLAG_ADMIN_ALERTS;
  image.mivo_info = holder_.mivo_info;
  image_handle_t rec;
  ostImageToMivoInfo(&image, &rec);
  EXPECT_EQ(rec.admin_alert_count, 4u);
  rec.admin_alert_count = 6;
  sh.admin_alert_count = 9;  // another image's alerts meanwhile
  ostMivoInfoToImage(&rec, 4, &image);
  EXPECT_EQ(sh.admin_alert_count, 11u);
}

// The image has no server handle, so this test covers the plain fields and leaves the alert count
// to the test above.
TEST_F(OstMivoExchange, ExchangeCopiesBackExactlyTheFieldsTheBridgeMayChange) {
  pgn_image_t image{};
  image.server_image_id = 5;
  std::strcpy(image.image_name, "name");
  image.local_flags = 0x10;
  image.write_plugin_time = 1.5;
  image.bytes_written = 10;
  image.transport = 16;
  image.img_flags = 0x42;
  image.reserved_bytes = 3;
  image.mivo_info = holder_.mivo_info;
  image_handle_t rec;
  ostImageToMivoInfo(&image, &rec);
  EXPECT_EQ(rec.server_image_id, 5u);
  EXPECT_STREQ(rec.image_name, "name");
  EXPECT_EQ(rec.local_flags, 0x10u);
  EXPECT_EQ(rec.transport, 16u);
  EXPECT_EQ(rec.bytes_written, 10u);
  EXPECT_EQ(rec.mivo_info, holder_.mivo_info);
  // Change everything; only the listed fields come back.
  rec.server_image_id = 99;
  std::strcpy(rec.image_name, "other");
  rec.local_flags = 0;
  rec.write_plugin_time = 9;
  rec.synth_plugin_time = 9;
  rec.bytes_written = 99;
  rec.bytes_synthesized = 99;
  rec.transport = 32;
  rec.img_flags = 0x2;
  rec.reserved_bytes = 8;
  rec.plugin_time = 2.5;
  // Pointers let one loop give each statistic its own value, 100 to 111. Two fields swapped in the
  // copy would then show up as a mismatch at their index. The back array below must list the
  // fields in this same order.
  uint64_t* stats[] = {&rec.virtual_tx,        &rec.virtual_rx,      &rec.actual_tx,
                       &rec.actual_rx,         &rec.bytes_input,     &rec.unique_precompressed,
                       &rec.unique_compressed, &rec.IngestDataBytes, &rec.IngestSynthBytes,
                       &rec.SynthExtents,      &rec.DataExtents,     &rec.CloseLatencyMS};
  for (size_t i = 0; i < 12; i++) *stats[i] = 100 + i;
  // The record's current alert count is passed as the baseline, so the delta is zero.
  ostMivoInfoToImage(&rec, rec.admin_alert_count, &image);
  EXPECT_EQ(image.server_image_id, 5u);
  EXPECT_STREQ(image.image_name, "name");
  EXPECT_EQ(image.local_flags, 0x10u);
  EXPECT_EQ(image.write_plugin_time, 1.5);
  EXPECT_EQ(image.bytes_written, 10u);
  EXPECT_EQ(image.transport, 16u);
  EXPECT_EQ(image.img_flags, 0x2u);
  EXPECT_EQ(image.reserved_bytes, 8u);
  EXPECT_EQ(image.plugin_time, 2.5);
  const uint64_t back[] = {
      image.virtual_tx,        image.virtual_rx,      image.actual_tx,
      image.actual_rx,         image.bytes_input,     image.unique_precompressed,
      image.unique_compressed, image.IngestDataBytes, image.IngestSynthBytes,
      image.SynthExtents,      image.DataExtents,     image.CloseLatencyMS};
  for (size_t i = 0; i < 12; i++) EXPECT_EQ(back[i], 100 + i) << i;
}

}  // namespace ost_mivo_testing

#endif  // KORVANE_PLUGIN_STSPI_OST_MIVO_TESTING_H_
