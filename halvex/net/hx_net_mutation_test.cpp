// Hostile text: mutated filters and records must give an answer or an error
// stack, never a crash, an assertion or a leak. Bounded (a fixed seed and a
// fixed number of rounds) so it runs in a second or two, also under ASan.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_parse.h"
#include "testsupport/text_mutation.h"

namespace {

constexpr int kRounds = 4000;

const char* const kSeeds[] = {
    "10.0.0.0/8,192.168.1.5", "fe80::/10,::1", "*",   "10.*.*.*", "2001:db8::/32,10.1.2.3/24", "::",
    "1:2:3:4:5:6:7:8/128",    "0.0.0.0/0",     ":,:", "a.b.c.d",
};

// A few edits biased towards the characters the parsers look at.
std::string mutate_record_text(const std::string& s, std::mt19937& rng) {
  return test_mutation::mutate_text(s, rng, ":./,*0123456789abcdefABCDEF \n\t#=");
}

u64 any_field(const char* name) {
  return std::strlen(name) % 3 == 0 ? HX_NONE64 : std::strlen(name);
}

class NetMutationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
    blocks_ = mb_get_block_count(nullptr);
  }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }
  // Any assertion fails the test through the throwing handler.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};

 private:
  u64 blocks_ = 0;
};

TEST_F(NetMutationTest, FiltersGiveAnswersOrErrors) {
  std::mt19937 rng(20261213);
  hx_net_addr_t *v4 = nullptr, *v6 = nullptr;
  ASSERT_EQ(hx_net_addr_resolve("10.1.2.3", 0, false, &v4), 0u);
  ASSERT_EQ(hx_net_addr_resolve("fe80::1", 0, false, &v6), 0u);
  u64 errors = 0;
  for (int i = 0; i < kRounds; i++) {
    std::string f = mutate_record_text(kSeeds[i % (sizeof(kSeeds) / sizeof(kSeeds[0]))], rng);
    for (hx_net_addr_t* a : {v4, v6}) {
      bool matched = false;
      u64 es = hx_net_addr_match_filter_bytes(a, reinterpret_cast<const u8*>(f.data()), f.size(),
                                              &matched);
      if (es) {
        errors++;
        es_free(es);
      }
    }
  }
  EXPECT_GT(errors, 0u);
  hx_net_addr_destroy(v4);
  hx_net_addr_destroy(v6);
}

TEST_F(NetMutationTest, AddressFieldsGiveAnswersOrErrors) {
  std::mt19937 rng(7);
  i_stream* is = is_create();
  is_attach_string(is, "");
  for (int i = 0; i < kRounds; i++) {
    std::string v = mutate_record_text(kSeeds[i % (sizeof(kSeeds) / sizeof(kSeeds[0]))], rng);
    rope* value = rope_create_bytes(v.data(), v.size());
    rope* slot = nullptr;
    u64 es = pa_field_ip_address(is, i % 2 == 0, &slot, value);
    if (es) es_free(es);
    rope_destroy(slot);
    rope_destroy(value);
  }
  is_destroy(is);
}

TEST_F(NetMutationTest, NameValueRecordsGiveAnswersOrErrors) {
  std::mt19937 rng(11);
  const char* records[] = {"size = 10\nname = x\n# c\n", "a b\n\n#\nc d  \t\n", "k=v\nk=v\n"};
  rope *name = rope_create(nullptr), *value = rope_create(nullptr);
  for (int i = 0; i < kRounds / 4; i++) {
    std::string text = mutate_record_text(records[i % 3], rng);
    i_stream* is = is_create();
    is_attach_bytes(is, reinterpret_cast<const u8*>(text.data()), text.size());
    parse_name_value* p = parse_name_value_create(is, any_field, 2);
    parse_name_value_set_separator(p, i % 2 ? '=' : ' ');
    // Every round either consumes input or ends; a bounded number of tries.
    for (int field = 0; field < 64 && !is_at_end(is); field++) {
      parse_name_value_skip_comments(is);
      u64 id = 0;
      u64 es = parse_name_value_read_field(p, name, value, &id);
      if (es) {
        es_free(es);
        break;
      }
    }
    parse_name_value_destroy(p);
    is_destroy(is);
  }
  rope_destroy(name);
  rope_destroy(value);
}

}  // namespace
