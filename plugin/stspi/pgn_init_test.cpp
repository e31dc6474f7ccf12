#include "plugin/stspi/pgn_init.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/stspi/stspi_entry.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Every test starts uninitialised, logs into a private directory and reads
// no configuration file.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs this writable string and not a
    // literal.
    std::string tmpl = test_scratch::path("korvane-init-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    pgn_set_log_directory(dir_.c_str());
    // Names a file that is not created, so the settings come from the defaults unless a test
    // points the variable elsewhere before its first stspi_init.
    setenv("KORVANE_PLUGIN_CONFIG", (dir_ / "none.conf").c_str(), 1);
    unsetenv("KORVANE_PLUGIN_LOG");
    pgn_config = pgn_config_defaults();
  }
  void TearDown() override {
    // Takes back whatever counts a test left. It stops at the first refusal, so a handle left open
    // by a failed test cannot make it loop forever.
    while (pgnInitCount > 0 && pgn_terminate() == 0) {
    }
    OSTHandleCount = 0;
    pgn_set_log_directory(nullptr);
    // Restored after the terminates, so that an API set up by a test's replacement is also
    // finalised by it.
    pgn_set_mivo_api(nullptr, nullptr);
    unsetenv("KORVANE_PLUGIN_CONFIG");
    unsetenv("KORVANE_PLUGIN_LOG");
    fs::remove_all(dir_);
  }
  // Reads the first log file, to which the ost_client.log link points. A missing file yields an
  // empty string, so a search in it simply finds nothing.
  std::string LogText() {
    std::stringstream s;
    s << std::ifstream(dir_ / "ost_client0.log").rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(InitTest, VersionChoice) {
  const struct {
    sts_uint64_t master;
    // 13 shows that a newer host gets the highest known version. 1ull << 40 shows that the
    // comparison uses all 64 bits: cut to 32 bits it would be 0 and be refused.
    sts_uint64_t version, major, minor;
  } cases[] = {{9, 9, 11, 1},   {10, 10, 11, 1}, {11, 11, 11, 1},
               {12, 12, 12, 0}, {13, 12, 12, 0}, {1ull << 40, 12, 12, 0}};
  for (const auto& c : cases) {
    stspi_api_t api;
    // Filled with a pattern so that a field the plug-in forgot to write would show up as 0xAB
    // bytes instead of passing as zero.
    memset(&api, 0xAB, sizeof(api));
    ASSERT_EQ(stspi_init(c.master, nullptr, &api), 0) << c.master;
    EXPECT_EQ(api.spx_version, c.version);
    EXPECT_EQ(api.spx_table_version, c.version);
    EXPECT_EQ(api.spx_major_build, c.major);
    EXPECT_EQ(api.spx_minor_build, c.minor);
    EXPECT_EQ(api.spx_npfx, 1u);
    EXPECT_EQ(api.spx_flags, 0u);
    EXPECT_EQ(api.spx_ep, pgn_entry_table(c.version));
    EXPECT_EQ(pgnApiVersion, c.version);
    EXPECT_STREQ(api.spx_vendor_version, "11.0.0.4724 Korvane OST plugin ");
    EXPECT_STREQ(api.spx_prefix, "Korvane");
    EXPECT_STREQ(api.spx_prefix_label, "Korvane OST plugin");
    EXPECT_EQ(stspi_ismt, 1);
    // Brings the count back to 0, so each case runs the whole first-time set-up again.
    EXPECT_EQ(pgn_terminate(), 0);
  }
}

TEST_F(InitTest, TooOldHostIsRefusedAndRecordUntouched) {
  stspi_api_t api;
  memset(&api, 0xAB, sizeof(api));
  EXPECT_EQ(stspi_init(8, nullptr, &api), 2060008);
  // Every byte is checked, padding included, because a refused host must find its record exactly
  // as it passed it.
  for (size_t i = 0; i < sizeof(api); ++i) {
    ASSERT_EQ(reinterpret_cast<unsigned char*>(&api)[i], 0xAB) << i;
  }
  EXPECT_EQ(pgnInitCount, 0);
  // The log was opened before the version was refused; a null current log shows that the failure
  // path closed it again.
  EXPECT_EQ(LogGetCurrent(), nullptr);
  // A missing record is refused before anything is counted, so no terminate is owed.
  EXPECT_EQ(stspi_init(9, nullptr, nullptr), 2060001);
  EXPECT_EQ(pgnInitCount, 0);
}

TEST_F(InitTest, CountsInitialisations) {
  stspi_api_t api{};
  EXPECT_EQ(pgn_terminate(), 2060010);
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  // The second call skips the set-up but still fills the record for its own version, hence 11
  // below. The count is now 2, so the claim still works after one terminate and is refused after
  // two.
  ASSERT_EQ(stspi_init(11, nullptr, &api), 0);
  EXPECT_EQ(api.spx_version, 11u);
  EXPECT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(pgn_claim("Korvane:host1"), 0);
  EXPECT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(pgn_claim("Korvane:host1"), 2060010);
  EXPECT_EQ(pgn_terminate(), 2060010);
}

TEST_F(InitTest, LastTerminateWaitsForHandles) {
  stspi_api_t api{};
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  inc_OSTHandleCount();
  EXPECT_EQ(pgn_terminate(), 2060005);
  // The refused terminate leaves the count at 1, which is what lets the host close its handle and
  // try again.
  EXPECT_EQ(pgnInitCount, 1);
  EXPECT_NE(LogText().find("stspi_terminate_v9: 1 handles are open"), std::string::npos);
  dec_OSTHandleCount();
  EXPECT_EQ(pgn_terminate(), 0);
  // One decrement more than there were increments; the count has to stay at 0.
  dec_OSTHandleCount();
  EXPECT_EQ(OSTHandleCount, 0);
}

TEST_F(InitTest, ClaimComparesOneCharacterLessThanThePrefix) {
  stspi_api_t api{};
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  const struct {
    const char* name;
    // Six characters of "Korvane" decide: "Korvan" is enough, "Korva" is one short, and what
    // follows the sixth is ignored. A name without a colon is compared whole.
    int expected;
  } cases[] = {{"Korvane:host1", 0}, {"KorvaneX:host1", 0},    {"Korvan:host1", 0},
               {"Korvane", 0},       {"Other:host1", 2060009}, {"Korva:host1", 2060009},
               {"", 2060009}};
  for (const auto& c : cases) EXPECT_EQ(pgn_claim(c.name), c.expected) << c.name;
  EXPECT_EQ(stspi_claim(nullptr), 2060001);
}

TEST_F(InitTest, LogOpensUnlessDisabled) {
  stspi_api_t api{};
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  EXPECT_NE(LogGetCurrent(), nullptr);
  EXPECT_EQ(fs::read_symlink(dir_ / "ost_client.log"), dir_ / "ost_client0.log");
  ASSERT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(LogGetCurrent(), nullptr);

  // Removed so that the check below can tell whether a disabled log still creates its directory.
  // The mixed case of "DisAble" shows that the setting ignores case.
  fs::remove_all(dir_);
  setenv("KORVANE_PLUGIN_LOG", "DisAble", 1);
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  EXPECT_EQ(LogGetCurrent(), nullptr);
  EXPECT_FALSE(fs::exists(dir_));
  ASSERT_EQ(pgn_terminate(), 0);
  fs::create_directories(dir_);
}

TEST_F(InitTest, UnopenableLogFailsTheInitialisation) {
  std::ofstream(dir_ / "plain") << "x";
  // A path below a regular file cannot be created or opened, whatever rights the test runs with.
  std::string bad = (dir_ / "plain" / "logs").string();
  pgn_set_log_directory(bad.c_str());
  stspi_api_t api{};
  EXPECT_EQ(stspi_init(12, nullptr, &api), 2060022);  // ENOTDIR
  EXPECT_EQ(pgnInitCount, 0);
}

TEST_F(InitTest, ConfigurationReachesTheLog) {
  std::ofstream(dir_ / "k.conf") << "DEBUG_LEVEL=DEBUG\nLOG_FILE_LIMIT=3\n";
  // Has to be set before stspi_init, since only the first initialisation reads the configuration.
  setenv("KORVANE_PLUGIN_CONFIG", (dir_ / "k.conf").c_str(), 1);
  stspi_api_t api{};
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  EXPECT_EQ(LogGetLevel(LogGetCurrent()), PGN_LOG_DEBUG);
  EXPECT_NE(LogText().find("11.0.0.4724 Korvane OST plugin (Redhat) initialized."),
            std::string::npos);
  // This line is logged at debug level by pgn_setup_api, so finding it shows that the configured
  // level was in force before the version was chosen.
  EXPECT_NE(LogText().find("PGN Vendor Prefix                 = Korvane"), std::string::npos);
  EXPECT_NE(LogText().find("LOG_FILE_LIMIT=3"), std::string::npos);
}

// Globals because the replacements are passed as plain function pointers, and a lambda that
// captures locals cannot be converted to one.
int g_inits = 0;
int g_finis = 0;

TEST_F(InitTest, BlockStoreSetUpOncePerInitialisation) {
  stspi_api_t api{};
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  // A set-up that fails leaves the flag clear, so the next image tries
  // again.
  pgn_set_mivo_api([](const char*) { return 2060016; }, [] { return 0; });
  EXPECT_EQ(pgn_initmivo(), 2060016);
  EXPECT_EQ(pgnMivoInitialized, 0u);

  g_inits = g_finis = 0;
  pgn_set_mivo_api(
      [](const char* caller) {
        ++g_inits;
        // Gives 0, meaning success, only for the expected caller name; another name would make
        // pgn_initmivo fail.
        return strcmp(caller, "MIVO_OST");
      },
      [] {
        ++g_finis;
        return 0;
      });
  EXPECT_EQ(pgn_initmivo(), 0);
  EXPECT_EQ(pgn_initmivo(), 0);
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(pgnMivoInitialized, 1u);
  ASSERT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(g_finis, 1);
  // Finalised with the last terminate, so a new initialisation sets it up
  // again rather than using a finalised API.
  EXPECT_EQ(pgnMivoInitialized, 0u);
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  EXPECT_EQ(pgn_initmivo(), 0);
  EXPECT_EQ(g_inits, 2);
  ASSERT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(g_finis, 2);

  // IO_PATH 1 sets the API up for the appliance-deduplicating road: the
  // last terminate finalises it as well.
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
  const int io_path = pgn_config.io_path;
  // Changed after stspi_init, whose set-up reads the configuration. Neither pgn_initmivo nor
  // pgn_finalize looks at it, so the third tear-down is still counted.
  pgn_config.io_path = 1;
  EXPECT_EQ(pgn_initmivo(), 0);
  ASSERT_EQ(pgn_terminate(), 0);
  EXPECT_EQ(g_finis, 3);
  EXPECT_EQ(pgnMivoInitialized, 0u);
  pgn_config.io_path = io_path;
  // Left initialised on purpose for TearDown, whose loop takes this last count back.
  ASSERT_EQ(stspi_init(12, nullptr, &api), 0);
}

}  // namespace
