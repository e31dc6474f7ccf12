// Playback_Flex5: cuts mock blocklet streams at their headers, and answers
// as Flex5 on other data.
#include "halvex/datapath/hx_pf_playback.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_mocklet.h"
#include "halvex/foundation/hx_assert.h"

namespace {

class PlaybackParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    playback_ = blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_PLAYBACK_FLEX5));
    flex5_ = blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
  }
  void TearDown() override {
    blocklet_parser_destroy(playback_);
    blocklet_parser_destroy(flex5_);
  }
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
  blocklet_parser* playback_ = nullptr;
  blocklet_parser* flex5_ = nullptr;
};

TEST_F(PlaybackParserTest, AnswersAsTheWrappedFlex5) {
  EXPECT_EQ(std::string(blocklet_parser_get_name(playback_)), "Playback_Flex5");
  EXPECT_EQ(blocklet_parser_get_min_length(playback_), 512u);
  EXPECT_EQ(blocklet_parser_get_max_length(playback_), 8192u);
  EXPECT_EQ(
      blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5)(PARSER_OP_CONTEXT_SIZE, nullptr, 0, 0),
      pf_playback_flex5(PARSER_OP_CONTEXT_SIZE, nullptr, 0, 0));
}

TEST_F(PlaybackParserTest, CutsMockBlockletsAtTheirHeaders) {
  const u32 lengths[] = {3000, 600, 8192, 100, 5000, 1024};
  std::vector<u8> stream;
  for (u32 len : lengths) {
    std::vector<u8> m(len);
    u8 hash[16] = {1, 2, 3};
    hx_mocklet_write(len, HX_MOCKLET_NO_COMPRESSION, 16, hash, m.data());
    stream.insert(stream.end(), m.begin(), m.end());
  }
  std::vector<u64> cuts;
  for (u64 pos = 0; pos < stream.size();) {
    const u64 n = blocklet_parser_parse(playback_, stream.data() + pos, stream.size() - pos);
    cuts.push_back(n);
    pos += n;
  }
  // The 100-byte one is shorter than the minimum, so its blocklet runs on to
  // the next header found after the minimum: it and the 5000-byte one after
  // it come as one.
  EXPECT_EQ(cuts, (std::vector<u64>{3000, 600, 8192, 5100, 1024}));
}

TEST_F(PlaybackParserTest, OtherDataGoesToFlex5UnlessTheMagicFollowsTheMinimum) {
  std::mt19937_64 rng(7);
  std::vector<u8> data(30000);
  for (u8& b : data) b = static_cast<u8>(rng());
  for (u64 pos = 0; pos < data.size();) {
    const u64 want = blocklet_parser_parse(flex5_, data.data() + pos, data.size() - pos);
    ASSERT_EQ(blocklet_parser_parse(playback_, data.data() + pos, data.size() - pos), want);
    pos += want;
  }
  const u8 magic[4] = {0x44, 0xD4, 0x47, 0xE5};
  std::copy(magic, magic + 4, data.begin() + 700);
  EXPECT_EQ(blocklet_parser_parse(playback_, data.data(), data.size()), 700u);
  std::copy(magic, magic + 4, data.begin() + 300);  // before the minimum: not a cut
  EXPECT_EQ(blocklet_parser_parse(playback_, data.data(), data.size()), 700u);
}

}  // namespace
