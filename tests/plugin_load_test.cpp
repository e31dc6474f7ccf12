// Loads both deliverables as a host does (dlopen, dlsym) and checks what
// they hand over at the host's byte offsets, without the project's own
// declaration of the record, so a layout mistake shared by the plug-in and
// its header cannot hide.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "testsupport/build_tree.h"
#include "tests/support/resolver_shim.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace plugin_load_test {

// These signatures are written out by hand because dlsym and the table give untyped pointers, so
// the compiler can't check them against the library.
typedef int (*InitFn)(uint64_t, const char*, void*);
typedef int (*ClaimFn)(const char*);
typedef int (*TerminateFn)();

// Copied with memcpy, so any offset can be read whatever its alignment, in the machine's own byte
// order.
uint64_t U64(const unsigned char* r, size_t off) {
  uint64_t v;
  memcpy(&v, r + off, 8);
  return v;
}
uint32_t U32(const unsigned char* r, size_t off) {
  uint32_t v;
  memcpy(&v, r + off, 4);
  return v;
}
// The record holds a pointer to the table at bytes 8 to 15, not the table itself. Functions taken
// from it are library code, so call them only while the Plugin that loaded the library is alive.
const void* const* Table(const unsigned char* r) {
  const void* const* t;
  memcpy(&t, r + 8, 8);
  return t;
}

class Plugin {
 public:
  // The environment is set before dlopen, so code that runs while the library loads already sees
  // it.
  explicit Plugin(const char* path) {
    setenv("KORVANE_PLUGIN_LOG", "disable", 1);
    setenv("KORVANE_PLUGIN_CONFIG", "/nonexistent/KorvanePlugin.conf", 1);
    lib_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib_ != nullptr) init_ = reinterpret_cast<InitFn>(dlsym(lib_, "stspi_init"));
  }
  ~Plugin() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  // Check this before Init, which calls through init_ without a test of its own.
  bool loaded() const { return lib_ != nullptr && init_ != nullptr; }
  void* sym(const char* name) const { return dlsym(lib_, name); }
  int Init(uint64_t master, unsigned char* record) { return init_(master, nullptr, record); }

 private:
  void* lib_ = nullptr;
  InitFn init_ = nullptr;
};

struct Slots {
  int claim, terminate;
};
// Takes the version the record reports, not the one the host asked for: a host at 13 gets 12,
// hence slots 9 and 61.
Slots SlotsOf(uint64_t version) { return version == 12 ? Slots{9, 61} : Slots{4, 35}; }

class LoadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LoadTest, RecordForEachMasterVersion) {
  Plugin p(GetParam());
  ASSERT_TRUE(p.loaded()) << dlerror();
  // A host newer than 12 is answered with 12. The value 1ull << 40 has all its low 32 bits clear,
  // so a master version cut to 32 bits would arrive as 0 and fail here.
  const struct {
    uint64_t master, version, major, minor;
  } cases[] = {{9, 9, 11, 1},   {10, 10, 11, 1}, {11, 11, 11, 1},
               {12, 12, 12, 0}, {13, 12, 12, 0}, {1ull << 40, 12, 12, 0}};
  for (const auto& c : cases) {
    std::array<unsigned char, 1024> r;
    // The fill makes unwritten bytes recognisable, which the checks at 80 and 592 rely on.
    r.fill(0xCD);
    ASSERT_EQ(p.Init(c.master, r.data()), 0) << c.master;
    EXPECT_EQ(U64(r.data(), 0), c.version);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 16), "Korvane");
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 48), "Korvane OST plugin");
    EXPECT_EQ(U32(r.data(), 528), 1u);
    EXPECT_EQ(U32(r.data(), 532), 0u);
    EXPECT_EQ(U64(r.data(), 536), c.major);
    EXPECT_EQ(U64(r.data(), 544), c.minor);
    EXPECT_EQ(U64(r.data(), 552), c.version);
    // The text is cut to 31 characters, and memcmp also covers its terminator at byte 591.
    EXPECT_EQ(memcmp(r.data() + 560, "11.0.0.4724 Korvane OST plugin \0", 32), 0);
    // Exactly 32 bytes of each text are written; nothing past the record.
    EXPECT_EQ(r[48 + 32], 0xCD);
    EXPECT_EQ(r[592], 0xCD);
    const void* const* table = Table(r.data());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], nullptr);
    EXPECT_EQ(table[127], nullptr);  // padded: reading past the last slot is safe
    Slots s = SlotsOf(c.version);
    ASSERT_NE(table[s.terminate], nullptr);
    // Balances this round's Init, since initialisations are counted across calls and would
    // otherwise pile up over the cases.
    EXPECT_EQ(reinterpret_cast<TerminateFn>(table[s.terminate])(), 0);
  }
}

// A refused version must leave the whole record untouched, not merely return an error. The second
// call uses a supported version, so its error comes from the null record. Neither call succeeds,
// so there is nothing to terminate.
TEST_P(LoadTest, TooOldHostGetsNothing) {
  Plugin p(GetParam());
  ASSERT_TRUE(p.loaded());
  std::array<unsigned char, 1024> r;
  r.fill(0xCD);
  EXPECT_EQ(p.Init(8, r.data()), 2060008);
  for (unsigned char b : r) ASSERT_EQ(b, 0xCD);
  EXPECT_EQ(p.Init(12, nullptr), 2060001);
}

TEST_P(LoadTest, ClaimAndInitialisationCount) {
  Plugin p(GetParam());
  ASSERT_TRUE(p.loaded());
  std::array<unsigned char, 1024> r{};
  ASSERT_EQ(p.Init(12, r.data()), 0);
  const void* const* table = Table(r.data());
  auto claim = reinterpret_cast<ClaimFn>(table[9]);
  auto terminate = reinterpret_cast<TerminateFn>(table[61]);
  // The name before the colon needn't match exactly: a longer and a shorter form are both claimed.
  EXPECT_EQ(claim("Korvane:srv1:host1"), 0);
  EXPECT_EQ(claim("KorvaneX:host1"), 0);
  EXPECT_EQ(claim("Korvan:host1"), 0);
  EXPECT_EQ(claim("Other:host1"), 2060009);
  EXPECT_EQ(claim(nullptr), 2060001);

  std::array<unsigned char, 1024> r9{};
  ASSERT_EQ(p.Init(9, r9.data()), 0);  // second initialisation, older host
  // Called through the version 12 table although the latest Init was for version 9: both versions
  // share one count, which goes from 2 to 1 here.
  EXPECT_EQ(terminate(), 0);
  EXPECT_EQ(claim("Korvane:srv1:host1"), 0);  // still initialised
  EXPECT_EQ(terminate(), 0);
  EXPECT_EQ(claim("Korvane:srv1:host1"), 2060010);
  // A terminate too many is refused with the same code as a claim after the last one.
  EXPECT_EQ(terminate(), 2060010);
}

TEST_P(LoadTest, ExportsExactlyTheHostSymbols) {
  Plugin p(GetParam());
  ASSERT_TRUE(p.loaded());
  const bool mt = std::string(GetParam()) == KORVANE_MT_LIB;
  EXPECT_EQ(p.sym("stspi_ismt") != nullptr, mt);
  EXPECT_NE(p.sym("_Z14ost_setup_confPKc"), nullptr);
  for (const char* hidden : {"pgn_init", "_Z8pgn_initmPKcP10stspi_api", "pgnInitCount",
                             "_Z11stspi_claimPKc", "_Z12getStsErrStri", "LogOpen",
                             // The failure-injection loader is for tests only.
                             "_Z17failurepoint_loadPKc", "_Z20failurepoint_currentv"}) {
    // dlsym on a handle also searches the library's dependencies, so these names must be absent
    // there too.
    EXPECT_EQ(p.sym(hidden), nullptr) << hidden;
  }
  if (mt) {
    std::array<unsigned char, 1024> r{};
    ASSERT_EQ(p.Init(12, r.data()), 0);
    // The symbol is an int to be read, not a function. The ST library lacks it, so this must stay
    // under the mt condition.
    EXPECT_EQ(*static_cast<int*>(p.sym("stspi_ismt")), 1);
    EXPECT_EQ(reinterpret_cast<TerminateFn>(Table(r.data())[61])(), 0);
  }
}

// The parameters are paths, whose slashes aren't allowed in test names. The names go by index, so
// the MT library must stay first in Values.
INSTANTIATE_TEST_SUITE_P(BothLibraries, LoadTest, ::testing::Values(KORVANE_MT_LIB, KORVANE_ST_LIB),
                         [](const auto& info) { return info.index == 0 ? "MT" : "ST"; });

#ifdef KORVANE_HOST_TOOL
TEST(HostTool, PrintsTheRecordAndClaims) {
  std::string cmd = "KORVANE_PLUGIN_LOG=disable " + resolver_shim::ShellPrefix() +
                    KORVANE_HOST_TOOL + " --plugin " + KORVANE_ST_LIB +
                    " --interface-version 11 --server Other:x:y 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof(buf), f) != nullptr) out += buf;
  // The claim of "Other:x:y" is refused, so the harness fails (status 1).
  int status = pclose(f);
  // pclose returns a wait status, so the exit code counts only after a normal exit.
  EXPECT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("Operating Version    : 11"), std::string::npos) << out;
  EXPECT_NE(out.find("stspi_ismt not exported"), std::string::npos) << out;
  EXPECT_NE(out.find("claim(\"Other:x:y\") = 2060009"), std::string::npos) << out;
  // A refused claim doesn't cut the run short: the harness still terminates the plug-in.
  EXPECT_NE(out.find("terminate() = 0"), std::string::npos) << out;
}
#endif

}  // namespace plugin_load_test
}  // namespace
