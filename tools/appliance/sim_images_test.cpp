// The simulator's images as a reader and a writer of extents see them:
// extents replacing what they overlap, answers at, inside, between and past
// extents, and holds counted per tag.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/xcomm.h"
#include "tools/appliance/sim_extents.h"
#include "tools/appliance/vexa_sim.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace sim_images_test {

using vexa::sim::Extent;
using vexa::sim::ExtentMap;

// The message records take char pointers that are not const. The cast only suits strings that are
// read, since writing to a literal is undefined.
char* S(const char* t) { return const_cast<char*>(t); }

// Prints each extent as offset:tag@tag_offset+length followed by a space, so one string comparison
// checks the whole map. An extent at 100 with tag a, tag offset 0 and length 100 gives
// "100:a@0+100 "; the trailing space belongs to the expected strings too.
std::string layout(const ExtentMap& m) {
  std::string out;
  for (const auto& [off, e] : m) {
    out += std::to_string(off) + ":" + e.tag + "@" + std::to_string(e.tag_offset) + "+" +
           std::to_string(e.length) + " ";
  }
  return out;
}

// What is left of a cut extent must still point at the right bytes of its tag. Putting n at 120
// for 10 bytes splits a into [100,120) with tag offset 0 and [130,200) with tag offset 30, because
// 30 bytes of a come before the second piece.
TEST(SimExtents, ANewExtentReplacesWhatItOverlaps) {
  // Before every case: a@0 [100,200) and b@0 [300,400).
  struct Case {
    const char* name;
    uint64_t offset, length;
    const char* want;
  } cases[] = {
      {"apart", 500, 10, "100:a@0+100 300:b@0+100 500:n@0+10 "},
      {"same range", 100, 100, "100:n@0+100 300:b@0+100 "},
      {"head of one", 50, 100, "50:n@0+100 150:a@50+50 300:b@0+100 "},
      {"tail of one", 150, 100, "100:a@0+50 150:n@0+100 300:b@0+100 "},
      {"inside one", 120, 10, "100:a@0+20 120:n@0+10 130:a@30+70 300:b@0+100 "},
      {"across both", 150, 200, "100:a@0+50 150:n@0+200 350:b@50+50 "},
      {"covering both", 0, 1000, "0:n@0+1000 "},
      {"touching ends", 200, 100, "100:a@0+100 200:n@0+100 300:b@0+100 "},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh map, since put_extent changes the one it is given.
    ExtentMap m;
    vexa::sim::put_extent(&m, 100, Extent{"a", 0, 100});
    vexa::sim::put_extent(&m, 300, Extent{"b", 0, 100});
    vexa::sim::put_extent(&m, c.offset, Extent{"n", 0, c.length});
    EXPECT_EQ(layout(m), c.want) << c.name;
  }
  ExtentMap m;
  vexa::sim::put_extent(&m, 0, Extent{"a", 10, 100});
  // The arguments are an offset and a length, so [20,50) is cleared. The tag offset started at 10,
  // so the piece from 50 on continues at 10 + 50 = 60 and has 50 bytes left.
  vexa::sim::clear_range(&m, 20, 30);
  EXPECT_EQ(layout(m), "0:a@10+20 50:a@60+50 ");
}

// Pairs of cases differ in one input to show what decides the grant. With the same flags and no
// TLS directory, a hybrid read open loses both encryption bits, while a hybrid write open keeps
// them and gains AES-256.
TEST(SimGrants, ImageFlagsGrantedAtCreateAndOpen) {
  using namespace vexa;
  const uint32_t hyb = kImgHybrid, enc = kImgEncryption, dme = kImgDmEncryption,
                 fb = kImgDmFallback;
  // What the plug-in asks for: IO_PATH 4 with server encryption, IO_PATH 1
  // above version 5, and the open's fixed 0x182 with or without HYBRID.
  struct Case {
    const char* name;
    uint32_t request;
    bool read_open;
    const char* grant;
    const char* refuse;
    bool tls;
    uint32_t want;
  } cases[] = {
      {"echo", 0x400, false, "0", "0", false, 0x400},
      {"hybrid create", fb | hyb | enc, false, "0", "0", false, fb | hyb | enc | kImgAes256},
      {"hybrid, no encryption", fb | hyb, false, "0", "0", false, fb | hyb},
      {"hybrid, type asked", hyb | enc | kImgAes128, false, "0", "0", false,
       hyb | enc | kImgAes128},
      {"dm create, no tls", fb | dme | enc, false, "0", "0", false, fb},
      {"dm create, tls", fb | dme | enc, false, "0", "0", true, fb | dme | enc},
      {"hybrid read open, no tls", hyb | fb | dme | enc, true, "0", "0", false, hyb | fb},
      {"hybrid read open, tls", hyb | fb | dme | enc, true, "0", "0", true,
       hyb | fb | dme | enc | kImgAes256},
      {"hybrid write open, no tls", hyb | fb | dme | enc, false, "0", "0", false,
       hyb | fb | dme | enc | kImgAes256},
      {"certificate by grant", hyb | enc, false, "ENCRYPTION_TLS_AES_256_BIT", "0", false,
       hyb | enc | kImgTlsAes256},
      {"aes128 by grant", hyb | enc, false, "0x4", "0", false, hyb | enc | kImgAes128},
      {"encryption alone", hyb | enc, false, "0", "ENCRYPTION_AES_256_BIT", false, hyb | enc},
      {"drop back", fb | hyb | enc, false, "0", "HYBRID", false, fb},
      {"appliance dedupe", fb | dme | enc, false, "0", "DM_FALLBACK", false, 0},
      {"forced dm encryption", fb, false, "DM_ENCRYPTION|ENCRYPTION", "0", false, fb | dme | enc},
      {"refuse wins over grant", hyb, false, "CHARGEBACK", "chargeback,hybrid", false, 0},
      {"admin alerts granted", 0, false, "ACCELERATOR|MODERN_MIVO|ADMIN_ALERTS", "0", false, 0xe00},
  };
  for (const Case& c : cases) {
    Config cfg;
    std::string error;
    // The settings go in as text, so the cases also cover how apply_setting reads them: names or
    // hex numbers, joined by | or a comma, in either case.
    ASSERT_TRUE(apply_setting("grant_flags", c.grant, &cfg, &error)) << c.name << error;
    ASSERT_TRUE(apply_setting("refuse_flags", c.refuse, &cfg, &error)) << c.name << error;
    // grant_image_flags only looks at whether this is empty, so the directory need not exist.
    if (c.tls) cfg.tls_dir = "/tls";
    EXPECT_EQ(grant_image_flags(cfg, c.request, c.read_open), c.want) << c.name;
  }
  Config cfg;
  std::string error;
  // Covers an empty value, a dangling separator, an unknown name, a number one past the largest
  // 32-bit value and a negative one.
  for (const char* bad : {"", "HYBRID|", "NOT_A_FLAG", "0x100000000", "-1"}) {
    EXPECT_FALSE(apply_setting("grant_flags", bad, &cfg, &error)) << bad;
  }
  EXPECT_NE(settings_help().find("--refuse-flags"), std::string::npos);
}

// A service without login, and the OST layer of a client talking to it.
class SimImages : public ::testing::Test {
 protected:
  // The order matters: configure runs after the defaults and before the service is built, so a
  // derived fixture can change any setting. The service is started before its port is asked for,
  // because the configured port is 0 and the client needs the real one.
  void SetUp() override {
    xcomm_set_retry_unit_ms(10);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    vexa::Config cfg;
    cfg.port = 0;
    cfg.require_auth = false;
    configure(&cfg);
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
    int err = 0;
    client_ = ost_mi_session("127.0.0.1", sim_->port(), nullptr, nullptr, "", false, &err);
    ASSERT_NE(client_, nullptr);
    conn_ = ostAllocConnection(ostdMsgHandlerTable);
    ASSERT_NE(conn_, nullptr);
    conn_->client = client_;
  }
  // The client's connection is released while the service is still running, and only then is the
  // service stopped.
  void TearDown() override {
    ostFreeConnection(conn_);
    sim_->stop();
  }
  // Does nothing by default; a derived fixture overrides it to change the configuration before the
  // service exists.
  virtual void configure(vexa::Config*) {}

  // Sends a request; the reply (the connection's) or NULL.
  template <class T>
  T* send(ost_message msg, void* req) {
    void* r = nullptr;
    if (ostSendRequest(conn_, msg, OST_STS_OK, req, &r) != 0) return nullptr;
    return static_cast<T*>(r);
  }
  // A failed request gives -1, so a test expecting 0 or a particular refusal does not pass when no
  // reply came.
  int32_t status_of(ost_message msg, void* req) {
    auto* r = send<ost_status_reply>(msg, req);
    return r == nullptr ? -1 : r->status;
  }

  // All images share one LSU and one date, so names must differ within a test or the service
  // answers that the image exists. The image is left open, and the id is 0 when no reply came.
  uint64_t create(const char* name) {
    ost_create_image_v3_req q;
    memset(&q, 0, sizeof(q));
    q.lsu_name = S("lsu1");
    q.def = {S(name), S("1700000000"), S(""), S(""), 0, 0, S("")};
    auto* r = send<ost_image_v3_rep>(OST_CREATE_IMAGE_V3, &q);
    EXPECT_TRUE(r != nullptr && r->status == 0);
    return r != nullptr ? r->image_id : 0;
  }
  // Uses the first version of the message, whose record is just these ten fields; the five zeros
  // are the traffic and time figures, which these tests do not look at.
  int32_t set_extent(uint64_t id, uint64_t offset, const char* tag, uint64_t tag_offset,
                     uint64_t length) {
    ost_mivo_extent e = {id, offset, S(tag), tag_offset, length, 0, 0, 0, 0, 0};
    return status_of(OST_MIVO_SET_EXTENT, &e);
  }

  std::unique_ptr<vexa::Service> sim_;
  ost_mi_client_t* client_ = nullptr;
  ost_connection_t* conn_ = nullptr;
};

class SimImagesNoFallback : public SimImages {
  void configure(vexa::Config* cfg) override { cfg->refuse_flags = vexa::kImgDmFallback; }
};

// Follows one refusal through a create and an open over the wire, with no TLS directory set by the
// fixture.
TEST_F(SimImagesNoFallback, CreateAndOpenAnswerTheGrant) {
  ost_create_image_v3_req q;
  memset(&q, 0, sizeof(q));
  q.lsu_name = S("lsu1");
  q.def = {S("granted"), S("1700000000"), S(""), S(""), 0, 0, S("")};
  q.request_flags = 0x103;  // DM_FALLBACK | ENCRYPTION | HYBRID
  auto* r = send<ost_image_v3_rep>(OST_CREATE_IMAGE_V3, &q);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, 0);
  // The request 0x103 loses the refused 0x100 and becomes 0x3. Hybrid is set and this is not a
  // read open, so encryption stays, and the default type AES-256 adds 0x8, giving 0xb.
  EXPECT_EQ(r->reply_flags, 0xb);
  // Creating left the image open, so this close balances it and also marks the image complete.
  ost_close_image_req cl = {r->image_id, 1};
  ASSERT_EQ(status_of(OST_CLOSE_IMAGE, &cl), 0);
  ost_open_image_v3_req oq;
  memset(&oq, 0, sizeof(oq));
  oq.lsu_name = S("lsu1");
  // The same basename and date, with the same LSU, are what the service finds the image by.
  oq.def = q.def;
  oq.stsmode = OST_MODE_READ;
  oq.request_flags = 0x183;
  auto* o = send<ost_image_v3_rep>(OST_OPEN_IMAGE_V3, &oq);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->status, 0);
  // 0x183 loses the refused 0x100 and becomes 0x83. A read open without a TLS directory then drops
  // both encryption bits, 0x82, leaving hybrid alone; with no encryption left, no type is added.
  EXPECT_EQ(o->reply_flags, 0x1);
}

// After the three writes aa01 covers [0,4096), nothing covers [4096,8192), bb02 covers
// [8192,10240) and cc03 covers [10240,12288).
TEST_F(SimImages, GetExtentAtInsideBetweenAndPastExtents) {
  uint64_t id = create("reads");
  ASSERT_EQ(set_extent(id, 0, "aa01", 0, 4096), 0);
  ASSERT_EQ(set_extent(id, 8192, "bb02", 100, 4096), 0);
  // Written again in part: the newer extent answers for its bytes.
  ASSERT_EQ(set_extent(id, 10240, "cc03", 0, 2048), 0);
  struct Case {
    const char* where;
    uint64_t offset;
    const char* tag;
    uint64_t tag_offset, length;
  } cases[] = {
      {"at the first", 0, "aa01", 0, 4096},
      {"inside the first", 10, "aa01", 10, 4086},
      {"last byte of the first", 4095, "aa01", 4095, 1},
      {"between", 4096, "", 0, 4096},
      {"inside the hole", 5000, "", 0, 3192},
      {"at the second", 8192, "bb02", 100, 2048},
      {"inside the cut second", 9000, "bb02", 908, 1240},
      {"at the replacement", 10240, "cc03", 0, 2048},
      {"last byte", 12287, "cc03", 2047, 1},
      {"at the end", 12288, "", 0, 0},
      {"past the end", 1u << 30, "", 0, 0},
      {"far past the end", UINT64_MAX, "", 0, 0},
  };
  // An answer starts at the offset asked for and runs to the end of its extent or hole. At 9000,
  // 808 bytes into bb02, the tag offset is 100 + 808 = 908 and the length 10240 - 9000 = 1240. At
  // 5000 the hole has 8192 - 5000 = 3192 bytes left, which sets it apart from the image's end,
  // where the length is 0.
  for (const Case& c : cases) {
    ost_mivo_get_extent_req q = {id, c.offset};
    auto* r = send<ost_mivo_get_extent_rep>(OST_MIVO_GET_EXTENT, &q);
    ASSERT_NE(r, nullptr) << c.where;
    EXPECT_EQ(r->status, 0) << c.where;
    EXPECT_STREQ(r->tag, c.tag) << c.where;
    EXPECT_EQ(r->tag_offset, c.tag_offset) << c.where;
    EXPECT_EQ(r->length, c.length) << c.where;
  }
  // An image with no extent at all ends at once.
  uint64_t empty = create("empty");
  ost_mivo_get_extent_req q = {empty, 0};
  auto* r = send<ost_mivo_get_extent_rep>(OST_MIVO_GET_EXTENT, &q);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->length, 0u);
  // An unknown image is still refused.
  q.image_id = 999999;
  r = send<ost_mivo_get_extent_rep>(OST_MIVO_GET_EXTENT, &q);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, static_cast<int32_t>(vexa::sts(13)));
}

// In turn: no length, no tag, a range that wraps past 64 bits, and an image that does not exist.
// The last is otherwise a valid extent, so only the unknown id can cause its different status.
TEST_F(SimImages, SetExtentRefusesWhatCannotBeAnExtent) {
  uint64_t id = create("bad");
  EXPECT_EQ(set_extent(id, 0, "aa", 0, 0), static_cast<int32_t>(vexa::sts(1)));
  EXPECT_EQ(set_extent(id, 0, "", 0, 10), static_cast<int32_t>(vexa::sts(1)));
  EXPECT_EQ(set_extent(id, UINT64_MAX - 5, "aa", 0, 10), static_cast<int32_t>(vexa::sts(1)));
  EXPECT_EQ(set_extent(id + 1000, 0, "aa", 0, 10), static_cast<int32_t>(vexa::sts(13)));
}

// Two holds on aa need two drops, and the third drop is refused. Holding or dropping bb in between
// does not disturb the count of aa, and cc, never held, cannot be dropped at all.
TEST_F(SimImages, HoldsAreCountedPerTag) {
  uint64_t id = create("holds");
  auto tag_msg = [&](ost_message msg, const char* tag) {
    ost_mivo_tag_req q = {id, S(tag)};
    return status_of(msg, &q);
  };
  const int32_t enoent = static_cast<int32_t>(vexa::sts(13));
  struct Step {
    ost_message msg;
    const char* tag;
    int32_t want;
  } steps[] = {
      {OST_MIVO_HOLD_TAG, "aa", 0},      {OST_MIVO_HOLD_TAG, "aa", 0},
      {OST_MIVO_HOLD_TAG, "bb", 0},      {OST_MIVO_DROP_TAG, "aa", 0},
      {OST_MIVO_DROP_TAG, "bb", 0},      {OST_MIVO_DROP_TAG, "bb", enoent},
      {OST_MIVO_DROP_TAG, "aa", 0},      {OST_MIVO_DROP_TAG, "aa", enoent},
      {OST_MIVO_DROP_TAG, "cc", enoent},
  };
  // The same message and tag occur more than once in the list, so a failure is reported by its
  // step number.
  int n = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(tag_msg(s.msg, s.tag), s.want) << "step " << n;
    n++;
  }
}

}  // namespace sim_images_test
}  // namespace
