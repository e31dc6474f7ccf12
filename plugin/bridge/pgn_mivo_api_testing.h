// The API module's own tests: API codes to statuses and plug-in codes, and
// the log line of a failed call. Compiled against both plug-in libraries'
// objects (pgn_mivo_api_test.cpp and pgn_mivo_api_st_test.cpp); the API's
// set-up through the front door is tested with the image layer
// (plugin/stspi/ost_mivo_testing.h).
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_TESTING_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_TESTING_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_log_capture.h"

namespace pgn_mivo_api_testing {

TEST(BridgeApi, CodesToStatuses) {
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

TEST(BridgeApi, LogLineOfAFailedCall) {
  LogCapture log;
  const std::source_location where = std::source_location::current();
  log_mivo_error(&where, 0x7b500fa, nullptr, "MIVO %s failed.", "connect");
  std::stringstream file;
  file << std::ifstream(std::filesystem::path(log.dir()) / "ost_client0.log").rdbuf();
  const std::string text = file.str();
  EXPECT_NE(text.find("MIVO connect failed.: 0x7B500FA [Network protocol error]: (null)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pgn_mivo_api_testing.h:" + std::to_string(where.line())), std::string::npos);
}

}  // namespace pgn_mivo_api_testing

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_TESTING_H_
