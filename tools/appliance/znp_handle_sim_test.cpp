// ZNP stores through the store stream handle against the vexa-sim
// program's block store (its in-memory engine and the real ZNP4 target),
// one program per BLOBTag: a stream stored twice sends its blocklet data
// once and settles the tag a StreamBLOB store gets, a range is stitched on
// the server and reads back exactly, and references are added through
// StoreParsedTag.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_size.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/stream/zn_handle_reference.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace znp_handle_sim_test {

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("znp_handle_sim_test") {}
};

constexpr auto text_of = vexa_test::numbered_text;

constexpr auto data_of = vexa_test::xorshift32_data;

using vexa_test::bytes_of;
using vexa_test::hex;

// One program with the pool's BLOBTag set, on the given engine: by default
// pools on disk, and under a sanitizer the in-memory engine
// (test_sim::sanitized_store_argv says why; the normal tree runs every case
// on pools on disk).
class Sim : public test_sim::SimProcess {
 public:
  explicit Sim(const std::string& blob_tag,
               const std::string& engine = test_size::kSanitized ? "memory" : "local")
      : SimProcess(
            vexa_test::admin_sim_argv({"--zn-setting", "BLOBTag=" + blob_tag, "--control-port", "0",
                                       "--test-hooks", "yes", "--zn-engine", engine})) {}
  ~Sim() { EXPECT_EQ(stop(SIGTERM), 0); }
  std::string control(const std::string& line) {
    return test_sim::control_request(control_host(), control_port(), line);
  }
};

// One remote session that negotiated ZNP4 (or, asked for none, no
// differencing): connected, opened, started; undone in reverse when it goes.
zn_credential* sha256_aes256_credential() {
  zn_credential* cred = nullptr;
  EXPECT_EQ(
      text_of(zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, "secret", &cred)),
      "");
  return cred;
}

class Connection : public vexa_test::RemoteSession {
 public:
  explicit Connection(uint16_t port, bool znp4 = true)
      : RemoteSession(port, sha256_aes256_credential(),
                      {"znp_handle_sim_test", znp4 ? -1 : static_cast<int>(ZN_ZNP_VERSION_NONE),
                       static_cast<int>(znp4 ? ZN_ZNP_VERSION_4 : ZN_ZNP_VERSION_NONE)}) {}

  zn_handle_store_stream* create(bool znp) {
    zn_handle_store_stream* s = nullptr;
    const zn::store_stream_options options;
    EXPECT_EQ(text_of(znp ? zn_handle_store_stream_create_znp(session_, nullptr, options, false,
                                                              false, nullptr, &s)
                          : zn_handle_store_stream_create(session_, nullptr, options, false,
                                                          nullptr, &s)),
              "");
    return s;
  }
  void write(zn_handle_store_stream* s, const std::string& data) {
    for (size_t at = 0; at < data.size(); at += 100003) {
      const size_t n = std::min<size_t>(100003, data.size() - at);
      ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, data.data() + at, n)), "");
    }
  }
  std::string finish(zn_handle_store_stream* s, zn_store_link_statistics* link) {
    zn_blob_tag tag;
    const std::string error = text_of(zn_handle_store_stream_finish(s, nullptr, &tag));
    EXPECT_EQ(error, "");
    zn_handle_store_stream_get_link_statistics(s, link);
    EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    return error.empty() ? bytes_of(tag) : "";
  }
  // Stores `data` (ZNP or StreamBLOB): its tag and link statistics.
  std::string store(const std::string& data, bool znp, zn_store_link_statistics* link,
                    u32 version = ZN_ZNP_VERSION_4) {
    zn_handle_store_stream* s = create(znp);
    if (s == nullptr) return "";
    EXPECT_EQ(zn_handle_store_stream_get_znp_version(s), znp ? version : 0u);
    write(s, data);
    return finish(s, link);
  }
  std::string read_all(const std::string& tag) {
    zn_handle_retrieve_stream* r = nullptr;
    EXPECT_EQ(text_of(zn_handle_retrieve_stream_create(session_, nullptr,
                                                       reinterpret_cast<const u8*>(tag.data()),
                                                       tag.size(), 1, false, nullptr, &r)),
              "");
    if (r == nullptr) return "<none>";
    return vexa_test::read_to_end(r);
  }
  std::string increment(const std::string& tag, u32 count, bool allow_corrupt) {
    zn_operation_statistics stats;
    zn_operation_statistics_initialise(&stats);
    return text_of(zn_handle_increment_reference_count(
        session_, nullptr, reinterpret_cast<const u8*>(tag.data()), tag.size(), count,
        allow_corrupt, true, false, &stats));
  }
};

// Per BLOBTag: the first ZNP store of new data sends it; the second sends
// under 2% of that; a StreamBLOB store of the same bytes gets the same tag
// (Sequence: each store its own), and a ZNP store of data the server took
// through StreamBLOB sends as little. A stitched range reads back exactly.
TEST(ZnpHandleSim, StoredTwiceSendsItsDataOnce) {
  Library library;
  for (const std::string mode : {"Hash", "HashOfHashes", "Sequence"}) {
    SCOPED_TRACE(mode);
    Sim sim(mode);
    ASSERT_NE(sim.port(), 0);
    Connection c(sim.port());
    ASSERT_NE(c.session(), nullptr);
    const std::string data = data_of((2 << 20) + 777, 1);
    zn_store_link_statistics first{}, second{}, stream{}, after_stream{};
    const std::string tag1 = c.store(data, true, &first);
    const std::string tag2 = c.store(data, true, &second);
    const std::string tag3 = c.store(data, false, &stream);
    ASSERT_EQ(tag1.size(), 16u);
    EXPECT_GT(first.bytes_sent, data.size() / 2);
    EXPECT_LT(second.bytes_sent * 50, first.bytes_sent)
        << second.bytes_sent << " of " << first.bytes_sent;
    EXPECT_EQ(second.bytes_written, data.size());
    EXPECT_EQ(second.second_counter, 0u);
    if (mode == "Sequence") {
      EXPECT_NE(tag1, tag2);
      EXPECT_NE(tag2, tag3);
    } else {
      EXPECT_EQ(tag2, tag1);
      EXPECT_EQ(tag3, tag1);
    }
    EXPECT_TRUE(c.read_all(tag1) == data);

    const std::string other = data_of(1 << 20, 2);
    const std::string stream_tag = c.store(other, false, &stream);
    const std::string znp_tag = c.store(other, true, &after_stream);
    EXPECT_LT(after_stream.bytes_sent * 50, first.bytes_sent / 2)
        << after_stream.bytes_sent << " of " << first.bytes_sent;
    if (mode != "Sequence") {
      EXPECT_EQ(znp_tag, stream_tag);
    }

    // head + a range of the first BLOB + tail, the range stitched; a pool
    // whose tag is the hash of the bytes cannot stitch (the tag would need
    // the range's bytes): code 7, and the store is cancelled.
    const std::string head = data_of(5000, 3), tail = data_of(4001, 4);
    zn_handle_store_stream* s = c.create(true);
    ASSERT_NE(s, nullptr);
    c.write(s, head);
    zn_blob_tag source;
    zn_blob_tag_initialise(&source, reinterpret_cast<const u8*>(tag1.data()), tag1.size());
    u64 written = 0;
    bool corrupt = true;
    const std::string error = text_of(zn_handle_store_stream_write_blob_range(
        s, nullptr, &source, false, 1000, 300000, &written, &corrupt));
    zn_blob_tag_finalise(&source);
    EXPECT_FALSE(corrupt);
    if (mode == "Hash") {
      EXPECT_EQ(error.substr(0, 2), "7:") << error;
      EXPECT_EQ(written, 0u);
      EXPECT_TRUE(zn_handle_store_stream_is_finished(s));
      EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(written, 300000u);
      c.write(s, tail);
      zn_store_link_statistics link{};
      const std::string stitched = c.finish(s, &link);
      EXPECT_EQ(link.bytes_written, head.size() + 300000 + tail.size());
      EXPECT_TRUE(c.read_all(stitched) == head + data.substr(1000, 300000) + tail);
    }
    // The connection serves the next store either way.
    zn_store_link_statistics again{};
    EXPECT_EQ(c.store(data, true, &again).size(), 16u);

    if (mode == "Sequence") {
      EXPECT_EQ(c.increment(tag1, 1, false).substr(0, 2), "7:");
    }
  }
}

// References through StoreParsedTag: 1, then 4 after adding 3; an unknown
// tag 5; a BLOB marked corrupt 6 unless corrupt BLOBs are allowed.
TEST(ZnpHandleSim, ReferenceIncrements) {
  Library library;
  Sim sim("Hash");
  ASSERT_NE(sim.port(), 0);
  Connection c(sim.port());
  ASSERT_NE(c.session(), nullptr);
  const std::string data = data_of(300001, 9);
  zn_store_link_statistics link{};
  const std::string tag = c.store(data, true, &link);
  ASSERT_EQ(tag.size(), 16u);
  const std::string blob = "blob " + hex(tag);
  const std::string length = " length=" + std::to_string(data.size());
  EXPECT_EQ(test_sim::corrupt_flag_only(sim.control(blob)), "references=1" + length + " flags=0x0");
  EXPECT_EQ(c.increment(tag, 3, false), "");
  EXPECT_EQ(test_sim::corrupt_flag_only(sim.control(blob)), "references=4" + length + " flags=0x0");
  EXPECT_EQ(c.increment(std::string(16, '\x5A'), 1, false).substr(0, 2), "5:");
  ASSERT_EQ(sim.control("corrupt " + hex(tag)), "ok corrupt 1");
  EXPECT_EQ(c.increment(tag, 1, false).substr(0, 2), "6:");
  EXPECT_EQ(c.increment(tag, 1, true), "");
  const std::string after = sim.control(blob);
  EXPECT_EQ(after.substr(0, after.find(' ')), "references=5");
}

// A ZNP store on a connection that asked for no differencing is a
// StreamBLOB store: every byte crosses, both times.
TEST(ZnpHandleSim, ZnpStoreWithoutZnp4IsAStreamStore) {
  Library library;
  Sim sim("Hash");
  ASSERT_NE(sim.port(), 0);
  Connection c(sim.port(), false);
  ASSERT_NE(c.session(), nullptr);
  const std::string data = data_of(500000, 11);
  zn_store_link_statistics first{}, second{};
  const std::string tag = c.store(data, true, &first, ZN_ZNP_VERSION_NONE);
  EXPECT_EQ(c.store(data, true, &second, ZN_ZNP_VERSION_NONE), tag);
  EXPECT_GT(second.bytes_sent, data.size() / 2);
  EXPECT_TRUE(c.read_all(tag) == data);
}

}  // namespace znp_handle_sim_test
}  // namespace
