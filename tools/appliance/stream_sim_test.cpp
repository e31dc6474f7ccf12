// The store and retrieve stream handles against the vexa-sim program's
// block store (its in-memory engine), each case over SHA256-None,
// SHA256-AES256 and TLS-SHA256-AES256: an unknown tag, reads past the
// end, seeks to fixed-seed random offsets, the tag taken before close, and
// range writes of a source marked corrupt through the control port's test
// hook. One program serves the whole suite; each case opens its own
// connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace stream_sim_test {

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("stream_sim_test") {}
};

constexpr auto text_of = vexa_test::code_text;

// Bytes that differ at every offset, so a misplaced piece shows.
std::string pattern(size_t size, u32 seed) {
  std::string s(size, '\0');
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

using vexa_test::bytes_of;
using vexa_test::hex;

// A CA and a leaf for 127.0.0.1, for both ends.
struct Pki {
  test_pki::TempDir tmp{"stream_sim_tls"};
  std::string dir = tmp.subdir("tls");
  Pki() {
    test_pki::Key ca_key = test_pki::make_rsa_key();
    test_pki::Key key = test_pki::make_rsa_key();
    test_pki::Cert ca =
        test_pki::make_cert(ca_key.get(), {.common_name = "Test CA", .serial = 1, .ca = true});
    test_pki::Cert leaf = test_pki::make_cert(
        key.get(), {.common_name = "leaf", .serial = 10, .san = {"IP:127.0.0.1"}}, ca.get(),
        ca_key.get());
    test_pki::write_pem(dir + "/cacert.pem", ca.get());
    test_pki::write_pem(dir + "/cert.pem", leaf.get());
    test_pki::write_pem(dir + "/key.pem", key.get());
  }
};

struct Method {
  const char* name;
  u32 method;
};
const Method kMethods[] = {{"SHA256-None", ZN_SECURITY_METHOD_SHA256_NONE},
                           {"SHA256-AES256", ZN_SECURITY_METHOD_SHA256_AES256},
                           {"TLS-SHA256-AES256", ZN_SECURITY_METHOD_TLS_SHA256_AES256}};

// The credential for method `m` (TLS: the PKI's files).
zn_credential* credential_for(const Method& m, const std::string& pki_dir) {
  zn_credential* cred = nullptr;
  if (m.method == ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
    EXPECT_EQ(text_of(zn_credential_create_certificate_files(
                  m.method, ZN_CERTIFICATE_FORMAT_PEM, (pki_dir + "/cacert.pem").c_str(),
                  (pki_dir + "/cert.pem").c_str(), (pki_dir + "/key.pem").c_str(), nullptr, &cred)),
              "");
  } else {
    EXPECT_EQ(text_of(zn_credential_create_password(m.method, "secret", &cred)), "");
  }
  return cred;
}

// One remote session on the "ost" virtual server: connected, opened and
// started; finished, closed and ended at the end.
class Connection : public vexa_test::RemoteSession {
 public:
  // Version-0 stores: the stream transaction alone.
  Connection(uint16_t port, const Method& m, const std::string& pki_dir)
      : RemoteSession(port, credential_for(m, pki_dir), {"stream_sim_test", 0}) {}

  zn_handle_store_stream* create_store() {
    zn_handle_store_stream* s = nullptr;
    EXPECT_EQ(text_of(zn_handle_store_stream_create(session_, nullptr, zn::store_stream_options(),
                                                    false, nullptr, &s)),
              "");
    return s;
  }
  // Stores `data` in pieces of the given sizes (cycled): its tag, or "".
  std::string store(const std::string& data, const std::vector<size_t>& pieces = {65536}) {
    return store_in_pieces(data, std::vector<u64>(pieces.begin(), pieces.end()));
  }
  // Opens the BLOB of `tag`; the create's error into *error.
  zn_handle_retrieve_stream* open(const std::string& tag, std::string* error) {
    zn_handle_retrieve_stream* r = nullptr;
    *error = text_of(zn_handle_retrieve_stream_create(session_, nullptr,
                                                      reinterpret_cast<const u8*>(tag.data()),
                                                      tag.size(), 1, false, nullptr, &r));
    return r;
  }
  // The whole BLOB of `tag`, read in pieces of 1 MiB.
  std::string read_all(const std::string& tag) {
    std::string error;
    zn_handle_retrieve_stream* r = open(tag, &error);
    EXPECT_EQ(error, "");
    if (r == nullptr) return "";
    return vexa_test::read_to_end(r);
  }
};

class StreamSim : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki;
    sim_ = new test_sim::SimProcess(vexa_test::admin_sim_argv(
        {"--tls-dir", pki_->dir, "--zn-security", "SHA256-None", "--zn-security", "SHA256-AES256",
         "--zn-security", "TLS-SHA256-AES256", "--control-port", "0", "--test-hooks", "yes"}));
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(sim_->stop(SIGTERM), 0);
    delete sim_;
    delete pki_;
  }
  void SetUp() override {
    ASSERT_NE(sim_->port(), 0);
    ASSERT_NE(sim_->control_port(), 0);
  }

  std::unique_ptr<Connection> connect(const Method& m) {
    return std::make_unique<Connection>(sim_->port(), m, pki_->dir);
  }
  std::string control(const std::string& line) {
    return test_sim::control_request(sim_->control_host(), sim_->control_port(), line);
  }
  test_sim::SimStats stats() {
    return test_sim::sim_stats(sim_->control_host(), sim_->control_port());
  }

  Library library_;
  static Pki* pki_;
  static test_sim::SimProcess* sim_;
};

Pki* StreamSim::pki_ = nullptr;
test_sim::SimProcess* StreamSim::sim_ = nullptr;

TEST_F(StreamSim, UnknownTagMakesNoStreamAndTheConnectionServesTheNext) {
  const std::string unknown(16, '\x5A');
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto c = connect(m);
    ASSERT_TRUE(c->ready());
    const std::string data = pattern(200003, 1);
    for (int round = 0; round < 2; round++) {
      std::string error;
      EXPECT_EQ(c->open(unknown, &error), nullptr);
      // The local store puts its internal reference before the text.
      EXPECT_EQ(error.substr(0, 8), "code 5: ");
      const std::string text = "BLOB " + hex(unknown) + " is not in the zarnel.";
      EXPECT_EQ(error.substr(error.size() - std::min(error.size(), text.size())), text);
      // The next stream on the same connection, store and retrieve.
      const std::string tag = c->store(data, {4099, 65536});
      ASSERT_EQ(tag.size(), 16u);
      EXPECT_TRUE(c->read_all(tag) == data);
    }
  }
}

TEST_F(StreamSim, ReadsPastTheEndReturnTheSmallerCount) {
  const size_t size = (1 << 20) + 333;
  const std::string data = pattern(size, 2);
  struct Case {
    u64 seek;
    u64 ask;
    u64 count;
  };
  const Case cases[] = {
      {0, size + 4096, size}, {size - 100, 1000, 100}, {size - 1, 1, 1}, {size, 10, 0}};
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto c = connect(m);
    ASSERT_TRUE(c->ready());
    const std::string tag = c->store(data);
    std::string error;
    zn_handle_retrieve_stream* r = c->open(tag, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(zn_handle_retrieve_stream_get_length(r), size);
    std::string buffer;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.seek);
      ASSERT_EQ(text_of(zn_handle_retrieve_stream_seek(r, nullptr, k.seek)), "");
      buffer.assign(k.ask, '\0');
      u64 n = 99;
      EXPECT_EQ(text_of(zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), k.ask, &n)), "");
      EXPECT_EQ(n, k.count);
      EXPECT_TRUE(buffer.compare(0, n, data, k.seek, n) == 0);
      EXPECT_EQ(zn_handle_retrieve_stream_tell(r), k.seek + k.count);
      EXPECT_TRUE(zn_handle_retrieve_stream_at_end(r));
      // At the end a further read gives nothing.
      EXPECT_EQ(text_of(zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), 1, &n)), "");
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
  }
}

TEST_F(StreamSim, SeekThenReadAtRandomOffsetsMatchesTheData) {
  const size_t size = (3 << 20) + 17;
  const std::string data = pattern(size, 3);
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto c = connect(m);
    ASSERT_TRUE(c->ready());
    const std::string tag = c->store(data, {1 << 20, 7, 300001});
    std::string error;
    zn_handle_retrieve_stream* r = c->open(tag, &error);
    ASSERT_NE(r, nullptr) << error;
    std::mt19937 rng(29);
    std::string buffer(70000, '\0');
    for (int i = 0; i < 60; i++) {
      const u64 offset = rng() % size;
      const u64 ask = 1 + rng() % buffer.size();
      SCOPED_TRACE(offset);
      ASSERT_EQ(text_of(zn_handle_retrieve_stream_seek(r, nullptr, offset)), "");
      u64 n = 0;
      ASSERT_EQ(text_of(zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), ask, &n)), "");
      ASSERT_EQ(n, std::min<u64>(ask, size - offset));
      ASSERT_TRUE(buffer.compare(0, n, data, offset, n) == 0);
      EXPECT_EQ(zn_handle_retrieve_stream_tell(r), offset + n);
    }
    EXPECT_EQ(text_of(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
  }
}

// The tag taken before close equals the finished tag; a write or a range
// write after it is refused and nothing of that store is kept.
TEST_F(StreamSim, TagBeforeCloseAndNoWriteAfterIt) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto c = connect(m);
    ASSERT_TRUE(c->ready());
    ASSERT_TRUE(zn_session_handle_has_feature(c->session(), ZN_SERVER_FEATURES_TAG_AND_FINISH));
    const std::string data = pattern(500001, 4 + std::string(m.name).size());
    const std::string plain = c->store(data);

    zn_handle_store_stream* s = c->create_store();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(zn_handle_store_stream_can_tag_before_finish(s));
    ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, data.data(), data.size())), "");
    zn_blob_tag early;
    zn_blob_tag late;
    ASSERT_EQ(text_of(zn_handle_store_stream_get_tag(s, nullptr, &early)), "");
    ASSERT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &late)), "");
    EXPECT_EQ(bytes_of(early), plain);
    EXPECT_EQ(bytes_of(late), plain);
    EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    EXPECT_EQ(test_sim::corrupt_flag_only(control("blob " + hex(plain))),
              "references=" + std::to_string(2) + " length=500001 flags=0x0")
        << "plain store and the early-tag store";

    zn_blob_tag source;
    zn_blob_tag_initialise(&source, reinterpret_cast<const u8*>(plain.data()), plain.size());
    const std::string refused =
        "code 7: Writing BLOB data after the tag has been retrieved is not supported.";
    for (const bool range : {false, true}) {
      SCOPED_TRACE(range ? "range write" : "write");
      const test_sim::SimStats before = stats();
      const std::string head = pattern(1000 + range, 40 + std::string(m.name).size());
      s = c->create_store();
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, head.data(), head.size())), "");
      ASSERT_EQ(text_of(zn_handle_store_stream_get_tag(s, nullptr, &early)), "");
      // A write is not acknowledged: its refusal comes with the next
      // exchange, the finish. A range write waits for its answer.
      std::string error;
      if (range) {
        u64 written = 9;
        bool corrupt = true;
        error = text_of(zn_handle_store_stream_write_blob_range(s, nullptr, &source, false, 0, 100,
                                                                &written, &corrupt));
        EXPECT_EQ(written, 0u);
        EXPECT_FALSE(corrupt);
      } else {
        error = text_of(zn_handle_store_stream_write(s, nullptr, "more", 4));
      }
      if (error.empty()) error = text_of(zn_handle_store_stream_finish(s, nullptr, &late));
      EXPECT_EQ(error, refused);
      text_of(zn_handle_store_stream_destroy(s, nullptr));
      const test_sim::SimStats after = stats();
      EXPECT_EQ(after.blobs, before.blobs);
      const std::string early_hex = hex(bytes_of(early));
      EXPECT_EQ(control("blob " + early_hex), "error: BLOB " + early_hex + " is not in any store");
      // The connection serves the next store.
      EXPECT_EQ(c->store(data), plain);
    }
    zn_blob_tag_finalise(&source);
  }
}

// A source marked corrupt: refused with code 6 unless the store takes
// corrupt sources, when the copy carries the mark.
TEST_F(StreamSim, RangeWriteOfACorruptSource) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto c = connect(m);
    ASSERT_TRUE(c->ready());
    const std::string data = pattern(300007, 50 + std::string(m.name).size());
    const std::string source_tag = c->store(data);
    ASSERT_EQ(control("corrupt " + hex(source_tag)), "ok corrupt 1");
    zn_blob_tag source;
    zn_blob_tag_initialise(&source, reinterpret_cast<const u8*>(source_tag.data()),
                           source_tag.size());
    const std::string head = "a head of its own, so that the copy is a BLOB of its own";
    struct Case {
      bool store_corrupt;
      std::string result;
      u64 written;
      bool corrupt;
    };
    const Case cases[] = {{false, "code 6: Source BLOB is corrupt.", 0, false},
                          {true, "", 200000, true}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.store_corrupt);
      zn_handle_store_stream* s = c->create_store();
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(text_of(zn_handle_store_stream_write(s, nullptr, head.data(), head.size())), "");
      u64 written = 9;
      bool corrupt = !k.corrupt;
      // The refusal's own message leads; the store may add where it met it.
      const std::string answer = text_of(zn_handle_store_stream_write_blob_range(
          s, nullptr, &source, k.store_corrupt, 1000, 200000, &written, &corrupt));
      EXPECT_EQ(answer.substr(0, k.result.empty() ? std::string::npos : k.result.size()), k.result);
      EXPECT_EQ(written, k.written);
      EXPECT_EQ(corrupt, k.corrupt);
      if (k.result.empty()) {
        zn_blob_tag tag;
        ASSERT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
        EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
        EXPECT_EQ(test_sim::corrupt_flag_only(control("blob " + hex(bytes_of(tag)))),
                  "references=1 length=" + std::to_string(head.size() + 200000) + " flags=0x1");
        EXPECT_TRUE(c->read_all(bytes_of(tag)) == head + data.substr(1000, 200000));
      } else {
        text_of(zn_handle_store_stream_destroy(s, nullptr));
      }
    }
    // The connection serves the next store after the refusal.
    const std::string after = pattern(1234, 60);
    EXPECT_TRUE(c->read_all(c->store(after)) == after);
    zn_blob_tag_finalise(&source);
  }
}

}  // namespace stream_sim_test
}  // namespace
