// WriteFile over a connected transaction package: the server half against
// the client half and a scripted client (hostile paths, parameters and
// lengths, each answered with its code), and the file-replication engine
// from a local session to a served target, on the work disk so that
// direct I/O is real.
#include "zarnel/admin/zn_trans_write_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_write_file_server.h"
#include "zarnel/admin/zn_write_file.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"

namespace zn_trans_write_file_test {

using namespace zn_admin_testing;
namespace fs = std::filesystem;

// A directory on the work disk (not tmpfs), removed with the test.
class Directory {
 public:
  Directory() {
    char name[] = "/var/tmp/zn_write_file_XXXXXX";
    path_ = mkdtemp(name) ? name : "";
    EXPECT_FALSE(path_.empty());
  }
  ~Directory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // The FileWriteRoot form: with its trailing '/'.
  std::string root() const { return path_ + "/"; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Bytes that differ at every offset a block boundary may fall on.
std::string pattern(u64 n) {
  std::string s(n, '\0');
  for (u64 i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return s;
}

zn_write_file_target target(const std::string& path, u32 block_size = 512, u64 offset = 0,
                            bool direct = false) {
  zn_write_file_target t;
  t.path = path;
  t.block_size = block_size;
  t.offset = offset;
  t.direct_io = direct;
  return t;
}

// How the client ends its transfer.
enum class End { close, abort, sync };

// One WriteFile through the client half: the first error's text ("ok").
std::string send(transact_t* t, const zn_write_file_target& to,
                 const std::vector<std::string>& blocks, End end = End::close) {
  zn_trans_write_file* w = nullptr;
  u64 es = zn_trans_write_file_open(t, 0, to, &w);
  for (const std::string& b : blocks)
    if (es == 0) es = zn_trans_write_file_write(w, b.data(), b.size());
  if (es == 0)
    es = end == End::abort  ? zn_trans_write_file_abort(w)
         : end == End::sync ? zn_trans_write_file_sync_close(w)
                            : zn_trans_write_file_close(w);
  if (w) {
    if (!zn_trans_write_file_closed(w)) {
      const u64 closed = zn_trans_write_file_close(w);
      if (es == 0)
        es = closed;
      else if (closed)
        es_free(closed);
    }
    zn_trans_write_file_destroy(w);
  }
  const std::string text = text_of(es);
  return text.empty() ? "ok" : text;
}

class WriteFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  // One connection to the server half over `root`: the answer, and the
  // half's result (done or close) once the connection is over.
  std::string serve_one(const std::string& root, const zn_write_file_target& to,
                        const std::vector<std::string>& blocks, End end, int* result) {
    Served served(
        [&](transact_t* t) { return zn_trans_write_file_server(t, log.get(), root.c_str(), 0); });
    const std::string answer = send(served.client(), to, blocks, end);
    served.finish();
    *result = served.results().empty() ? -2 : served.results().front();
    return answer;
  }
  CapturedLog log;
  Directory dir;
};

TEST_F(WriteFile, HostilePathsAndParametersAreAnsweredWithTheirCode) {
  Directory outside;
  write_file(outside.at("victim"), "keep");
  ASSERT_EQ(mkdir(dir.at("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(outside.at("").c_str(), dir.at("out").c_str()), 0);
  ASSERT_EQ(symlink(outside.at("victim").c_str(), dir.at("victim").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    zn_write_file_target to;
    std::string answer_prefix;  // "ok" or "<code>:"
  } cases[] = {
      {"up and out", target("../x"), "11:"},
      {"an absolute path", target("/etc/x"), "11:"},
      {"down then up past the root", target("sub/../../x"), "11:"},
      {"a directory link pointing out", target("out/victim"), "11:"},
      {"a file link pointing out", target("victim"), "11:"},
      {"a FIFO at the path", target("fifo"), "11:"},
      {"a dot component", target("./x"), "11:"},
      {"block size 0", target("a", 0), "8:"},
      {"block size 2^30", target("a", 1u << 30), "8:"},
      {"an offset past the largest file offset", target("a", 512, 1ull << 63), "8:"},
      {"block size 100", target("b", 100), "ok"},
      {"block size 1 MiB + 256 KiB", target("c", (1u << 20) + (256u << 10)), "ok"},
      {"in a directory", target("sub/d", 4096), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    const std::string answer = serve_one(dir.root(), c.to, {"abc", "def"}, End::close, &result);
    EXPECT_EQ(answer.substr(0, c.answer_prefix.size()), c.answer_prefix) << answer;
    // A refusal closes the connection; no case raises out of the half.
    EXPECT_EQ(result, c.answer_prefix == "ok" ? ZN_TRANS_DONE : ZN_TRANS_CLOSE);
    if (c.answer_prefix == "ok") {
      EXPECT_EQ(read_file(dir.at(c.to.path)), "abcdef");
    }
  }
  EXPECT_EQ(read_file(outside.at("victim")), "keep");
  EXPECT_FALSE(fs::exists(outside.at("x")));
  EXPECT_NE(log.text().find("Received block size of zero."), std::string::npos);
  EXPECT_NE(log.text().find("Error retrieving parameters."), std::string::npos);
}

TEST_F(WriteFile, WithoutFileWriteRootElevenAndClosed) {
  int result = -1;
  EXPECT_EQ(serve_one("", target("a"), {"abc"}, End::close, &result),
            "11: Received WRITE FILE transaction but FileWriteRoot not defined.");
  EXPECT_EQ(result, ZN_TRANS_CLOSE);
}

TEST_F(WriteFile, ABlockPassingTheLargestOffsetIsEight) {
  // A client that claims a block of 2^64 - 1 bytes: refused before any
  // byte is read, never a wrapped offset.
  Served served([&](transact_t* t) {
    return zn_trans_write_file_server(t, log.get(), dir.root().c_str(), 0);
  });
  transact_t* t = served.client();
  write_request(t, {{0, "WriteFile"},
                    {1, "huge"},
                    {2, be(16, 8)},
                    {3, "No"},
                    {4, be(512, 8)},
                    {6, be(~0ull, 8)},
                    {5, std::string(1, '\1')}});
  tr_wait_eot_x(t);
  const std::string answer = text_of(zn_trans_receive_error(t, 0, 1));
  tr_end_x(t);
  EXPECT_EQ(answer.substr(0, 2), "8:") << answer;
  served.finish();
  EXPECT_EQ(served.results().front(), ZN_TRANS_CLOSE);
}

TEST_F(WriteFile, OffsetSyncAbortAndAcknowledgements) {
  struct Case {
    const char* name;
    std::string before;  // the file's content first ("" none)
    u64 offset;
    std::vector<std::string> blocks;
    End end;
    std::string answer;
    std::string after;
  } cases[] = {
      {"over an existing file, not truncated", "XXXXXXXX", 3, {"ab"}, End::close, "ok", "XXXabXXX"},
      {"sync after the last block", "", 0, {"abc", "def"}, End::sync, "ok", "abcdef"},
      {"a sync alone", "", 0, {}, End::sync, "ok", ""},
      {"abort keeps the written blocks",
       "",
       0,
       {"abc", "def"},
       End::abort,
       "10017: File transfer aborted at client's request.",
       "abcdef"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++);
    if (!c.before.empty()) write_file(dir.at(name), c.before);
    int result = -1;
    EXPECT_EQ(serve_one(dir.root(), target(name, 512, c.offset), c.blocks, c.end, &result),
              c.answer);
    EXPECT_EQ(read_file(dir.at(name)), c.after);
  }
  // The acknowledged total reaches what was sent, without the client
  // ever waiting for it block by block.
  Served served([&](transact_t* t) {
    return zn_trans_write_file_server(t, log.get(), dir.root().c_str(), 0);
  });
  zn_trans_write_file* w = nullptr;
  ASSERT_EQ(text_of(zn_trans_write_file_open(served.client(), 0, target("acked"), &w)), "");
  const std::string block = pattern(70000);
  u64 total = 0;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(text_of(zn_trans_write_file_poll_ack(w, &total)), "");
    EXPECT_LE(total, block.size() * i);
    EXPECT_EQ(text_of(zn_trans_write_file_write(w, block.data(), block.size())), "");
  }
  EXPECT_EQ(text_of(zn_trans_write_file_close(w)), "");
  zn_trans_write_file_destroy(w);
  EXPECT_EQ(read_file(dir.at("acked")), block + block + block + block);
  // The server logs the file after the EOT exchange the close returned
  // from: its half must have returned before its log is read.
  served.finish();
  EXPECT_NE(log.text().find("Replicated file " + dir.at("acked") + " from "), std::string::npos);
}

TEST_F(WriteFile, BlocksTravelCompressedWithTheLinksMethod) {
  Served served([&](transact_t* t) {
    return zn_trans_write_file_server(t, log.get(), dir.root().c_str(), COMPRESS_GZIP);
  });
  zn_trans_write_file* w = nullptr;
  ASSERT_EQ(text_of(zn_trans_write_file_open(served.client(), COMPRESS_GZIP, target("packed"), &w)),
            "");
  const std::string block = pattern(300000);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(text_of(zn_trans_write_file_write(w, block.data(), block.size())), "");
  EXPECT_EQ(text_of(zn_trans_write_file_sync_close(w)), "");
  zn_trans_write_file_destroy(w);
  EXPECT_EQ(read_file(dir.at("packed")) == block + block + block, true);
}

// ------------------------------------------------------------------ bounded fuzz

// Random bytes: empty, `fit` wide (when given), or a random length.
std::string noise(std::mt19937_64& rng, u64 fit) {
  std::string b;
  switch (rng() % 5) {
    case 0:
      return b;
    case 1:
    case 2:
      if (fit) {
        b.assign(fit, '\0');
        for (char& c : b) c = static_cast<char>(rng() % 3 == 0 ? rng() : rng() % 4);
        return b;
      }
      [[fallthrough]];
    default:
      b.assign(rng() % 40, '\0');
      for (char& c : b) c = static_cast<char>(rng());
      return b;
  }
}

TEST_F(WriteFile, ServerHalfOverRandomRequests) {
  // Every request is answered (a half that refuses closes the connection);
  // nothing raises, hangs or lands outside the root.
  Directory outside;
  ASSERT_EQ(symlink(outside.at("").c_str(), dir.at("out").c_str()), 0);
  std::mt19937_64 rng(41);
  const char* words[] = {"Yes", "No"};
  int answered = 0;
  for (int round = 0; round < test_size::Rounds(120); round++) {
    SCOPED_TRACE(round);
    Served served([&](transact_t* t) {
      return zn_trans_write_file_server(t, log.get(), dir.root().c_str(), 0);
    });
    transact_t* t = served.client();
    std::map<u16, std::string> request{{0, "WriteFile"}};
    request[1] = rng() % 3 ? std::string(rng() % 2 ? "out/" : "") + "f" + std::to_string(rng() % 8)
                           : noise(rng, 0);
    request[2] = rng() % 3 ? be(rng() % 3 ? rng() % 5000 : rng(), 8) : noise(rng, 8);
    request[3] = rng() % 3 ? words[rng() % 2] : noise(rng, 3);
    request[4] = rng() % 3 ? be(rng() % 3 ? 1 + rng() % 70000 : rng(), 8) : noise(rng, 8);
    std::string commands = noise(rng, 0), lengths, data;
    for (int i = 0; i < 3; i++) {
      const std::string block = noise(rng, 0);
      lengths += rng() % 4 ? be(block.size(), 8) : noise(rng, 8);
      data += block;
      commands += static_cast<char>(rng() % 5 ? 1 : rng() % 4);
    }
    request[5] = commands;
    request[6] = lengths;
    request[7] = data;
    write_request(t, request);
    tr_wait_eot_x(t);
    const std::string answer = text_of(zn_trans_receive_error(t, 0, 1));
    tr_end_x(t);
    EXPECT_EQ(answer.find("Network connection lost."), std::string::npos) << answer;
    answered++;
    served.finish();
    ASSERT_FALSE(served.results().empty());
    EXPECT_EQ(served.results().front(), answer.empty() ? ZN_TRANS_DONE : ZN_TRANS_CLOSE);
  }
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(fs::is_empty(outside.at("")));
}

TEST_F(WriteFile, ClientOverRandomAnswers) {
  // A scripted server that answers anything on the status and
  // acknowledgement channels: the client returns an error or success and
  // always ends closed.
  std::mt19937_64 rng(42);
  for (int round = 0; round < test_size::Rounds(120); round++) {
    SCOPED_TRACE(round);
    const bool early = rng() % 2;  // the server ends before the client does
    Served served([&](transact_t* t) {
      if (!early) tr_wait_eot_x(t);
      for (u16 ch = 0; ch <= 2; ch++) {
        const std::string b = noise(rng, ch == 1 ? 0 : ch == 0 ? 4 : 8);
        if (!b.empty()) tr_write_eoc_x(t, ch, b.data(), b.size());
      }
      tr_send_eot_x(t);
      if (early) tr_wait_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_CLOSE;
    });
    zn_trans_write_file* w = nullptr;
    u64 es = zn_trans_write_file_open(served.client(), 0, target("x"), &w);
    ASSERT_NE(w, nullptr);
    u64 total = 0;
    for (int i = 0; es == 0 && i < 3; i++) {
      es = zn_trans_write_file_poll_ack(w, &total);
      if (es == 0) es = zn_trans_write_file_write(w, "abc", 3);
    }
    if (es == 0) es = zn_trans_write_file_close(w);
    if (es) es_free(es);
    EXPECT_TRUE(zn_trans_write_file_closed(w));
    zn_trans_write_file_destroy(w);
    served.join();
  }
}

// ------------------------------------------------------------------ the engine

// A local session handle over the fake engine, whose store the test seeds.
class LocalSession {
 public:
  LocalSession() : registered_(&engine_) {
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_local(info, "/stores/local/");
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(handle_, info)), "");
    zn_connect_info_destroy(info);
    EXPECT_EQ(text_of(zn_handle_open(handle_, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
    EXPECT_EQ(text_of(zn_session_handle_create(handle_, nullptr, &session_)), "");
  }
  ~LocalSession() {
    if (session_) {
      EXPECT_EQ(text_of(zn_session_handle_destroy(session_, nullptr)), "");
    }
    EXPECT_EQ(text_of(zn_handle_close(handle_, true, false, nullptr)), "");
    zn_handle_destroy(handle_);
  }
  zn_session_handle* get() const { return session_; }
  zn::fake_store_engine& engine() { return engine_; }

 private:
  zn::fake_store_engine engine_;
  zn::scoped_store_engine registered_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
};

class FileReplication : public WriteFile {
 protected:
  // Declared first: the served target reads its root from the start.
  Directory source_dir;
  Directory target_dir;
  // The target: the WriteFile server half beneath its own root, reached
  // through a connected client as the source server reaches its target.
  ServedClient target_server{[this](transact_t* t) {
    return zn_trans_write_file_server(t, log.get(), target_dir.root().c_str(), 0);
  }};
  LocalSession session;

  zn_write_file_source source(const std::string& name, u64 offset = 0, u64 length = 0) {
    zn_write_file_source s;
    s.root = source_dir.root();
    s.path = source_dir.at(name);
    s.offset = offset;
    s.length = length;
    return s;
  }
  std::string replicate(const zn_write_file_source& s, const zn_write_file_target& t,
                        hx_observe_t* observe = nullptr) {
    const std::string text = text_of(
        zn_write_file_replicate(session.get(), target_server.client(), log.get(), s, t, observe));
    return text.empty() ? "ok" : text;
  }
};

TEST_F(FileReplication, FileToFileWholeRangeAndRefusals) {
  const std::string data = pattern(3 * (1u << 20) + 12345);
  write_file(source_dir.at("src"), data);
  struct Case {
    const char* name;
    u64 offset;
    u64 length;
    u32 source_block;
    std::string answer;
    std::string expected;  // the target's content
  } cases[] = {
      {"whole", 0, 0, 512, "ok", data},
      {"whole by all ones", 0, ~0ull, 0, "ok", data},
      {"a range", 1000, 2 * (1u << 20) + 7, 4096, "ok", data.substr(1000, 2 * (1u << 20) + 7)},
      {"to the exact end", 5, data.size() - 5, 3000, "ok", data.substr(5)},
      {"a block size above the rounding limit", 0, 0, 1u << 30, "ok", data},
      {"one past the end", 5, data.size() - 4, 512, "15:", ""},
      {"a length that wraps", 16, ~0ull - 8, 512, "15:", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "t" + std::to_string(n++);
    zn_write_file_source s = source("src", c.offset, c.length);
    s.block_size = c.source_block;
    const std::string answer = replicate(s, target(name));
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    if (c.answer == "ok") {
      EXPECT_EQ(read_file(target_dir.at(name)) == c.expected, true);
    }
    // Refused before anything was sent: no target file.
    if (c.answer != "ok") {
      EXPECT_FALSE(fs::exists(target_dir.at(name)));
    }
  }
  // A source outside its root is refused the same way as a target's.
  zn_write_file_source outside = source("src");
  outside.path = source_dir.root() + "../src";
  EXPECT_EQ(replicate(outside, target("never")).substr(0, 3), "11:");
  EXPECT_NE(log.text().find("Replicated file " + source_dir.at("src") + " to "), std::string::npos);
}

TEST_F(FileReplication, ModificationTimeAndObservedCounters) {
  const std::string data = pattern(100000);
  write_file(source_dir.at("src"), data);
  struct stat st;
  ASSERT_EQ(stat(source_dir.at("src").c_str(), &st), 0);
  const u64 mtime = static_cast<u64>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
  zn_write_file_source s = source("src");
  s.modification_time = mtime;
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  EXPECT_EQ(replicate(s, target("same"), observe), "ok");
  hx_observe_pair pair;
  hx_observe_get(observe, "File pre-dedup Tx (bytes)", 0, &pair);
  EXPECT_STREQ(pair.value, "100000");
  hx_observe_get(observe, "File actual Tx (bytes)", 0, &pair);
  EXPECT_GT(std::strtoull(pair.value, nullptr, 10), 100000u);
  hx_observe_get(observe, "Start Time", 0, &pair);
  EXPECT_STRNE(pair.value, "Unavailable");
  hx_observe_destroy(observe);
  // The source changed since the caller looked at it: copied, then 14.
  s.modification_time = mtime + 1;
  EXPECT_EQ(replicate(s, target("changed")).substr(0, 3), "14:");
  EXPECT_EQ(read_file(target_dir.at("changed")) == data, true);
}

TEST_F(FileReplication, DirectIoAtFourKilobytesOnTheWorkDisk) {
  const std::string data = pattern(2 * (1u << 20) + 4096 * 3 + 100);
  write_file(source_dir.at("src"), data);
  zn_write_file_source s = source("src", 4096, 0);
  s.direct_io = true;
  s.block_size = 4096;
  zn_write_file_target t = target("direct", 4096, 0, true);
  t.sync = true;
  EXPECT_EQ(replicate(s, t), "ok");
  EXPECT_EQ(read_file(target_dir.at("direct")) == data.substr(4096), true);
  // A direct I/O block size that is no unit at all.
  s.block_size = 1000;
  EXPECT_EQ(replicate(s, t).substr(0, 2), "8:");
}

TEST_F(FileReplication, TheTargetsRefusalComesBackToTheSource) {
  // The target refuses the path once the source has begun to send: the
  // source stops at the target's answer and returns it.
  write_file(source_dir.at("src"), pattern(3 * (1u << 20)));
  EXPECT_EQ(replicate(source("src"), target("no/such/dir")).substr(0, 3), "11:");
  EXPECT_FALSE(fs::exists(target_dir.at("no")));
}

TEST_F(FileReplication, BlobToFileAndFileToBlob) {
  const std::string data = pattern((1u << 20) * 2 + 999);
  const std::string tag = session.engine().put_blob(data);
  const auto* bytes = reinterpret_cast<const u8*>(tag.data());
  struct Case {
    const char* name;
    u64 offset;
    u64 length;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"whole", 0, 0, "ok", data},
      {"a range", 77, (1u << 20) + 5, "ok", data.substr(77, (1u << 20) + 5)},
      {"past the end", 10, data.size(), "15:", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "b" + std::to_string(n++);
    std::string answer = text_of(zn_write_file_replicate_blob(
        session.get(), target_server.client(), log.get(), bytes, static_cast<u32>(tag.size()),
        c.offset, c.length, target(name), nullptr));
    if (answer.empty()) answer = "ok";
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    if (c.answer == "ok") {
      EXPECT_EQ(read_file(target_dir.at(name)) == c.expected, true);
    }
  }
  // A file stored as a BLOB through the same session, its store options
  // reaching the store.
  write_file(source_dir.at("src"), data.substr(0, 300000));
  std::string new_tag;
  zn_write_file_store_options options;
  options.check_data = true;
  options.skip_deduplication = true;
  options.parameter_b = 0x1207;  // only the low byte is the argument
  EXPECT_EQ(
      text_of(zn_write_file_replicate_from_file(session.get(), target_server.client(), log.get(),
                                                source("src"), options, &new_tag, nullptr)),
      "");
  const zn::store_stream_options stored = session.engine().last_store_options();
  EXPECT_TRUE(stored.check_data);
  EXPECT_TRUE(stored.skip_deduplication);
  EXPECT_EQ(stored.filter_type, 1u);
  EXPECT_EQ(stored.filter_argument, 7u);
  zn::fake_blob blob;
  ASSERT_TRUE(session.engine().get_blob(new_tag, &blob));
  EXPECT_EQ(blob.data == data.substr(0, 300000), true);
  // Its source is confined as well.
  zn_write_file_source outside = source("src");
  outside.path = "/etc/hostname";
  EXPECT_EQ(text_of(zn_write_file_replicate_from_file(
                        session.get(), target_server.client(), log.get(), outside,
                        zn_write_file_store_options{}, &new_tag, nullptr))
                .substr(0, 3),
            "11:");
}

}  // namespace zn_trans_write_file_test
