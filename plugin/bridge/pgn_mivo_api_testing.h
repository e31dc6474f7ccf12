// The bridge's set-up tests, compiled against both plug-in libraries'
// objects (pgn_mivo_api_test.cpp and pgn_mivo_api_st_test.cpp).
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_TESTING_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/stspi_entry.h"
#include "zarnel/api/mivo2.h"

namespace pgn_mivo_api_testing {

// Starts uninitialised with the block-store path (IO_PATH 4), logging
// into a private directory at DEBUG.
class BridgeApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-bridge-XXXXXX";
    dir_ = mkdtemp(tmpl);
    pgn_set_log_directory(dir_.c_str());
    setenv("KORVANE_PLUGIN_CONFIG", (dir_ / "none.conf").c_str(), 1);
    pgn_config = pgn_config_defaults();
    pgn_set_mivo_api(nullptr, nullptr);
  }
  void TearDown() override {
    while (pgnInitCount > 0 && pgn_terminate() == 0) {
    }
    if (mivo2_is_initialized() == 0) {
      char* m = nullptr;
      mivo2_finalize(&m);
      if (m != nullptr) mivo2_free_error_message(m);
    }
    pgn_set_log_directory(nullptr);
    unsetenv("KORVANE_PLUGIN_CONFIG");
    unsetenv("KORVANE_PLUGIN_LOG");
    std::filesystem::remove_all(dir_);
  }
  std::string LogText() {
    std::stringstream s;
    s << std::ifstream(dir_ / "ost_client0.log").rdbuf();
    return s.str();
  }
  void Init() {
    stspi_api_t api{};
    ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
    LogSetLevel(LogGetCurrent(), PGN_LOG_DEBUG);
    pgn_config.io_path = 4;
  }
  std::filesystem::path dir_;
};

TEST_F(BridgeApi, InitialisesAndFinalisesTheRealApi) {
  Init();
  EXPECT_EQ(pgn_initmivo(), 0);
  EXPECT_EQ(pgnMivoInitialized, 1u);
  EXPECT_EQ(mivo2_is_initialized(), 0u);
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

TEST_F(BridgeApi, AnApiInitialisedElsewhereIsAnInternalError) {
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

TEST_F(BridgeApi, CodesToStatuses) {
  const struct {
    uint32_t code;
    uint32_t status;
    pgn_error_t plugin;
  } cases[] = {
      {0, 0, 0},
      {0x96c29ab, MI_STS_EAUTH, 2060029},
      {0xe80b2b3, MI_STS_EFNOTFOUND, 2060018},
      {0xfe07465, MI_STS_EMALLOC, 2060002},
      {0xa1c21e6, MI_STS_EINIT, 2060010},
      {0x9e7552d, MI_STS_EABORT, 2060014},
      {0xdab673f, MI_STS_ECONNECT, 2060020},
      {0x2d21900, MI_STS_ECONNECT, 2060020},
      {0x7b500fa, MI_STS_EPROTO, 2060021},
      {0x3570080, MI_STS_ENOSPC, 2060031},
      {0x14e34cd, MI_STS_ENOSPC, 2060031},
      {1, MI_STS_EINTERNAL, 2060022},
      {0xf9a52b2, MI_STS_EINTERNAL, 2060022},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mivo_error_to_pgn_error(c.code), c.status) << std::hex << c.code;
    EXPECT_EQ(ostServerErrortoStsErr(mivo_error_to_pgn_error(c.code)), c.plugin);
  }
}

TEST_F(BridgeApi, LogLineOfAFailedCall) {
  Init();
  const std::source_location where = std::source_location::current();
  log_mivo_error(&where, 0x7b500fa, nullptr, "MIVO %s failed.", "connect");
  const std::string text = LogText();
  EXPECT_NE(text.find("MIVO connect failed.: 0x7B500FA [Network protocol error]: (null)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pgn_mivo_api_testing.h:" + std::to_string(where.line())), std::string::npos);
}

}  // namespace pgn_mivo_api_testing

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_TESTING_H_
