// A ZNP4 store into the local engine of blocklets a source sent
// compressed: the target decodes each to check it, and a new blocklet's
// cluster keeps the source's block as it came when it is the block the
// cluster would have written (its function, the form and header it writes),
// so the connection does not compress the same bytes again. Whatever the
// source sent, the BLOB reads back byte for byte, the parsed retrieval
// (what replication sends on) delivers each stored block (the cluster's own
// compression of the bytes, or the source's block where it was kept), and
// the verifications of the BLOB and the clusters find nothing wrong.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_compress_header.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_scripted_testing.h"
#include "zarnel/znp4/zn_znp4_server_link.h"
#include "zarnel/znp4/zn_znp4_target.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace local_engine_received_block_test {

namespace w = zn_znp4_scripted;
using zn_pool_testing::code_of;
using zn_znp4_target_testing::md5;

// Text-like bytes that LZJB shrinks well, different for each seed.
std::string text(u32 seed, size_t n) {
  std::string out;
  for (u32 i = 0; out.size() < n; i++)
    out += "record " + std::to_string((i * 7919u + seed * 104729u) % 1000u) + " of blocklet " +
           std::to_string(seed) + ";\n";
  out.resize(n);
  return out;
}

// What a compressed block codes: the length as a little-endian u32, then
// the bytes.
std::string prefixed(const std::string& data) {
  std::string in(ZN_PARSED_BLOCKLET_PREFIX, '\0');
  for (u64 i = 0; i < ZN_PARSED_BLOCKLET_PREFIX; i++)
    in[i] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  return in + data;
}

// The block compress_compress_this makes of the blocklet.
std::string coded(const std::string& data, u32 function, u32 version) {
  const std::string in = prefixed(data);
  std::string out(in.size() + COMPRESS_HEADER_V2PLUS_SIZE, '\0');
  u64 n = 0;
  EXPECT_EQ(code_of(compress_compress_this(function, version, in.data(), in.size(), out.data(),
                                           out.size(), &n)),
            0u);
  out.resize(n);
  return out;
}

// An LZJB body no encoder of ours writes: every match three bytes long at
// the nearest earlier occurrence, literals elsewhere. It decodes to the
// input all the same, in fewer bytes than the input for text.
std::string short_matches(const std::string& in) {
  std::string out;
  size_t flag_at = 0;
  unsigned mask = 0x80;
  for (size_t i = 0; i < in.size();) {
    mask <<= 1;
    if (mask == 0x100) {
      mask = 1;
      flag_at = out.size();
      out.push_back('\0');
    }
    size_t offset = 0;
    for (size_t o = 1; i + 3 <= in.size() && o <= 1023 && o <= i; o++) {
      if (in.compare(i, 3, in, i - o, 3) == 0) {
        offset = o;
        break;
      }
    }
    if (offset != 0) {
      out[flag_at] = static_cast<char>(static_cast<u8>(out[flag_at]) | mask);
      out.push_back(static_cast<char>(offset >> 8));
      out.push_back(static_cast<char>(offset & 0xFF));
      i += 3;
    } else {
      out.push_back(in[i++]);
    }
  }
  return out;
}

// The short-match body behind the header an LZJB block of version 2 has.
std::string short_match_block(const std::string& data) {
  const std::string in = prefixed(data);
  const std::string body = short_matches(in);
  compress_header h;
  compress_header_init(&h, 2, COMPRESS_LZ_JB, 0);
  compress_header_set(&h, 2, true, false, true, in.data(), in.size(), body.data(), body.size());
  std::string out(COMPRESS_HEADER_V2PLUS_SIZE, '\0');
  compress_header_write(&h, out.data());
  compress_header_finalise(&h);
  return out + body;
}

// One blocklet as the source sends it: plain (block empty) or as a block.
struct sent {
  const char* name;
  std::string data;
  std::string block;
  // What the store delivers back compressed: the cluster's own block, or
  // the one sent.
  bool kept;
};

class LocalReceivedBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.pool_root("target");
    zn_settings* s = zn_pool_testing::small_settings([](zn_settings* settings) {
      zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, COMPRESS_LZ_JB);
    });
    engine_ = std::make_unique<zn::local_store_engine>(s, zn::local_engine_options{});
    zn_settings_destroy(s);
    bool created = false;
    ASSERT_EQ(code_of(engine_->create_on_disk_if_absent(root_.c_str(), log_.get(), &created)), 0u);
    ASSERT_EQ(code_of(engine_->create_pool(root_.c_str(), log_.get(), &pool_)), 0u);
    ASSERT_EQ(code_of(pool_->open(0, 0, log_.get())), 0u);
    ASSERT_EQ(code_of(pool_->begin_session(log_.get(), &session_)), 0u);
    link_.session = session_;
    link_.settings = pool_->settings();
    link_.timeout_ms = 30000;
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(code_of(session_->end()), 0u);
    }
    if (pool_ != nullptr) {
      EXPECT_EQ(code_of(pool_->close(true, log_.get())), 0u);
      pool_->destroy();
    }
  }

  // Stores `blocklets` as one BLOB through ZNP4Server on a loopback pair,
  // each sent as its case says; the menu reply.
  w::menu_reply store(const std::vector<sent>& blocklets) {
    std::vector<w::entry> entries;
    u64 length = 0;
    for (const sent& b : blocklets) {
      w::entry e;
      e.hash = md5(b.data);
      e.length = static_cast<u32>(b.data.size());
      e.second = e.length;
      entries.push_back(e);
      length += b.data.size();
    }
    w::menu_reply reply;
    zn_znp4_target_testing::serve_znp4(link_, log_.get(), [&](transact_t* t) {
      w::client_version(t, 0, 5);
      tr_write_string_eoc_x(t, 0, "ZNP4Server");
      EXPECT_EQ(w::greeting(t), "ZNP4Server_V5");
      w::server_configuration(t);
      w::menu(t, 5, w::STORE | w::OPEN | w::FINISH | w::COMPRESSED, 0, length, "", entries);
      while (w::await_reply(t) == 5) {
        const w::blocklet_request r = w::read_blocklet_request(t);
        for (const std::string& h : r.hashes) {
          for (size_t i = 0; i < blocklets.size(); i++) {
            if (entries[i].hash != h) continue;
            w::entry e = entries[i];
            if (blocklets[i].block.empty()) {
              w::blocklet_reply(t, 5, 0, e, blocklets[i].data);
            } else {
              e.flags = 4;
              e.compressed_length = static_cast<u32>(blocklets[i].block.size());
              w::blocklet_reply(t, 5, 0, e, blocklets[i].block);
            }
          }
        }
      }
      reply = w::read_menu_reply(t);
      w::finish(t);
    });
    return reply;
  }

  // The BLOB read back through a retrieve stream.
  std::string retrieve(const std::string& tag, u64 length) {
    zn::retrieve_stream_port* r = nullptr;
    EXPECT_EQ(code_of(session_->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 0,
                                                       nullptr, &r)),
              0u);
    if (r == nullptr) return "";
    std::string back(length + 100, '\0');
    u64 got = 0;
    EXPECT_EQ(code_of(r->read(back.data(), back.size(), &got)), 0u);
    back.resize(got);
    r->destroy();
    return back;
  }

  // Each stored blocklet as the parsed retrieval delivers it to a reader
  // that expands nothing (the empty set): its block, or its plain bytes
  // when stored plain.
  std::vector<std::string> delivered(const std::string& tag, u64 count) {
    std::vector<std::string> out;
    zn::parsed_retrieval_port* r = nullptr;
    EXPECT_EQ(code_of(session_->create_parsed_retrieval(reinterpret_cast<const u8*>(tag.data()), 0,
                                                        false, &r)),
              0u);
    if (r == nullptr) return out;
    std::vector<zn_parsed_blocklet> blocklets(count);
    u64 got = 0;
    EXPECT_EQ(code_of(r->get_blocklets(count, blocklets.data(), &got)), 0u);
    EXPECT_EQ(got, count);
    std::vector<u8> buffer(count * 16384);
    u64 job = 0;
    EXPECT_EQ(code_of(r->start_job(buffer.data(), buffer.size(), blocklets.data(), got, 0, &job)),
              0u);
    u64 done = 0;
    EXPECT_EQ(code_of(r->wait_job(job, &done)), 0u);
    for (u64 i = 0; i < done; i++) {
      const zn_parsed_blocklet& b = blocklets[i];
      const bool compressed = (b.flags & ZN_BLOCKLET_COMPRESSED) != 0;
      out.emplace_back(reinterpret_cast<const char*>(b.data),
                       compressed ? b.compressed_length : b.length);
    }
    r->destroy();
    return out;
  }

  vexa_test::Library library_{"local_engine_received_block_test"};
  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;  // the pool's, the session's and the target's
  std::string root_;
  std::unique_ptr<zn::local_store_engine> engine_;
  zn::pool_port* pool_ = nullptr;
  zn::session_port* session_ = nullptr;
  zn_znp4_server_link link_;
};

TEST_F(LocalReceivedBlock, EveryFormReadsBackAndOnlyTheClustersOwnBlockIsKeptAsItCame) {
  std::vector<sent> cases;
  auto add = [&](const char* name, u32 seed,
                 const std::function<std::string(const std::string&)>& make, bool kept) {
    sent s{name, text(seed, 3000), "", kept};
    if (make) s.block = make(s.data);
    cases.push_back(s);
  };
  // The client's own compression: the block the cluster would make.
  add(
      "client's LZJB block", 1, [](const std::string& d) { return coded(d, COMPRESS_LZ_JB, 2); },
      true);
  add("plain", 2, nullptr, false);
  // Decodes right but is no block our encoder writes: kept all the same,
  // since what is stored is checked by its decoding, not by re-encoding.
  add("short matches, not our encoder's", 3, short_match_block, true);
  add(
      "header version 3", 4, [](const std::string& d) { return coded(d, COMPRESS_LZ_JB, 3); },
      false);
  add(
      "another function (GZip)", 5, [](const std::string& d) { return coded(d, COMPRESS_GZIP, 2); },
      false);
  std::string whole;
  for (const sent& s : cases) {
    if (!s.block.empty()) {
      ASSERT_LT(s.block.size() + COMPRESS_HEADER_V2PLUS_SIZE, s.data.size()) << s.name;
    }
    whole += s.data;
  }
  // The non-canonical body differs from what the cluster would write.
  ASSERT_NE(cases[2].block, coded(cases[2].data, COMPRESS_LZ_JB, 2));

  const w::menu_reply reply = store(cases);
  ASSERT_EQ(reply.error, "");
  ASSERT_FALSE(reply.tag.empty());
  EXPECT_EQ(retrieve(reply.tag, whole.size()), whole);

  const std::vector<std::string> blocks = delivered(reply.tag, cases.size());
  ASSERT_EQ(blocks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const sent& s = cases[i];
    const std::string expected = s.kept ? s.block : coded(s.data, COMPRESS_LZ_JB, 2);
    EXPECT_TRUE(blocks[i] == expected) << s.name << ": " << blocks[i].size() << " bytes delivered, "
                                       << expected.size() << " expected";
  }
  // The client's block is the cluster's own: a first backup leaves the
  // same bytes on disk whether the server compressed or kept it.
  EXPECT_EQ(cases[0].block, coded(cases[0].data, COMPRESS_LZ_JB, 2));

  // The verifications decode and hash every stored block, kept or made.
  zn::maintenance_port* m = nullptr;
  ASSERT_EQ(code_of(session_->create_maintenance(&m)), 0u);
  u32 valid = 0;
  EXPECT_EQ(
      code_of(m->verify_blob(log_.get(), reinterpret_cast<const u8*>(reply.tag.data()), &valid)),
      0u);
  EXPECT_EQ(valid, 1u);
  u32 status = 99;
  EXPECT_EQ(code_of(m->verify_repository(log_.get(), ZN_VERIFY_CLUSTERS | ZN_VERIFY_BLOB_DATA, true,
                                         nullptr, 0, &status)),
            0u);
  EXPECT_EQ(status, static_cast<u32>(ZN_VERIFY_STATUS_OK));
  m->destroy();
}

}  // namespace local_engine_received_block_test
}  // namespace
