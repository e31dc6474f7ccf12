// The message layer's exports, as a host or a tool finds them in each
// deliverable: the symbols with their exact signatures, the handler table
// read at its byte offsets, and the behaviour that needs no appliance.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "testsupport/build_tree.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace ost_exports_test {

// ostSendRequest(void*, ost_message, ost_sts_error, void*, void**) and
// friends, by their mangled names.
const char kSend[] = "_Z14ostSendRequestPv11ost_message13ost_sts_errorS_PS_";
const char kAlloc[] = "_Z18ostAllocConnectionP13OstMsgHandler";
const char kErrStr[] = "_Z15getOstLibErrStr13ostLibError_t";

typedef int (*SendFn)(void*, uint32_t, uint32_t, void*, void**);
typedef void* (*AllocFn)(void*);
typedef const char* (*ErrStrFn)(int);

// Row layout: u32 msg, u16 min_version, u16 spare, u64 handler, u64 gated,
// routine, i32 request size, routine, i32 reply size: 56 bytes.
constexpr size_t kRow = 56;
uint32_t U32(const unsigned char* p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}
uint64_t U64(const unsigned char* p, size_t off) {
  uint64_t v;
  memcpy(&v, p + off, 8);
  return v;
}

class Exports : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("KORVANE_PLUGIN_LOG", "disable", 1);
    lib_ = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
  }
  void* lib_ = nullptr;
};

TEST_P(Exports, HandlerTableAtItsByteOffsets) {
  auto* t = static_cast<const unsigned char*>(dlsym(lib_, "ostdMsgHandlerTable"));
  ASSERT_NE(t, nullptr);
  struct Case {
    int row;
    uint32_t msg;
    uint64_t gated;
    bool request;
  } cases[] = {
      {0, 0x20000001, 0, true},  {1, 0x20000002, 0, true},  {2, 0x20000003, 1, false},
      {3, 0x20000006, 1, true},  {4, 0x20000004, 1, false}, {5, 0x20000005, 0, true},
      {6, 0x20000007, 1, true},  {26, 0x2000001B, 0, true}, {52, 0x20000035, 1, true},
      {53, 0x2000004C, 1, true}, {58, 0x20000051, 1, true},
  };
  for (const Case& c : cases) {
    const unsigned char* r = t + c.row * kRow;
    SCOPED_TRACE(c.row);
    EXPECT_EQ(U32(r, 0), c.msg);
    EXPECT_EQ(U32(r, 4) & 0xffff, 9u);
    EXPECT_EQ(U64(r, 8), 0u);
    EXPECT_EQ(U64(r, 16), c.gated);
    EXPECT_EQ(U64(r, 24) != 0, c.request);
    EXPECT_NE(U64(r, 40), 0u);
    EXPECT_GT(static_cast<int32_t>(U32(r, 48)), 0);
  }
  for (size_t off = 0; off < kRow; off += 4) EXPECT_EQ(U32(t + 59 * kRow, off), 0u);
}

TEST_P(Exports, FunctionsWithTheirSignatures) {
  auto send = reinterpret_cast<SendFn>(dlsym(lib_, kSend));
  auto alloc = reinterpret_cast<AllocFn>(dlsym(lib_, kAlloc));
  auto err_str = reinterpret_cast<ErrStrFn>(dlsym(lib_, kErrStr));
  ASSERT_NE(send, nullptr);
  ASSERT_NE(alloc, nullptr);
  ASSERT_NE(err_str, nullptr);
  EXPECT_STREQ(err_str(58), "message not supported");
  EXPECT_STREQ(err_str(61), "Unknown OST error encountered");

  void* conn = alloc(dlsym(lib_, "ostdMsgHandlerTable"));
  ASSERT_NE(conn, nullptr);
  void* reply = nullptr;
  // No appliance session yet: refused as an invalid argument.
  EXPECT_EQ(send(conn, 0x20000003, 0, nullptr, &reply), 1);
  EXPECT_EQ(send(nullptr, 0x20000003, 0, nullptr, &reply), 1);
  EXPECT_EQ(reply, nullptr);
  free(conn);  // a connection without a session or reply is one allocation
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, Exports, ::testing::Values(KORVANE_MT_LIB, KORVANE_ST_LIB));

}  // namespace ost_exports_test
}  // namespace
