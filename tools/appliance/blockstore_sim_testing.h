// What the tests of the block store in and against vexa-sim share: the
// block-store library held for one test, error stacks as text, tags and
// bytes as hex, fixed-seed data, and the program's arguments with both
// services on free ports. Header-only; for tests.
#ifndef TOOLS_APPLIANCE_BLOCKSTORE_SIM_TESTING_H
#define TOOLS_APPLIANCE_BLOCKSTORE_SIM_TESTING_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/sim_process_testing.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace vexa_test {

// The block-store library in this process for one test, initialised under
// `program` and finalised again so that the program's other tests find it
// as they left it.
class Library {
 public:
  explicit Library(const char* program) {
    char* message = nullptr;
    started = mivo2_is_initialized() != 0 && mivo2_initialize(program, &message) == 0;
    if (message != nullptr) mivo2_free_error_message(message);
  }
  ~Library() {
    char* message = nullptr;
    if (started) {
      EXPECT_EQ(mivo2_finalize(&message), 0u);
    }
    if (message != nullptr) mivo2_free_error_message(message);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool started = false;
};

// "code N: messages", or "" for success; the stack is freed.
inline std::string code_text(u64 es) {
  if (es == 0) return "";
  std::string m = "code " + std::to_string(es_code(es)) + ":";
  for (u64 i = 0; i < es_count(es); i++) m += std::string(" ") + es_message(es, i);
  es_free(es);
  return m;
}

// "N: first | second ...", or "" for success; the stack is freed.
inline std::string numbered_text(u64 es) {
  if (es == 0) return "";
  std::string m = std::to_string(es_code(es)) + ":";
  for (u64 i = 0; i < es_count(es); i++) m += std::string(i ? " | " : " ") + es_message(es, i);
  es_free(es);
  return m;
}

inline std::string hex(const std::string& bytes) {
  std::vector<char> text(bytes.size() * 2 + 1);
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(bytes.data()), bytes.size(), text.data());
  return text.data();
}

inline std::string bytes_of(const zn_blob_tag& tag) {
  return std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                     zn_blob_tag_get_width(&tag));
}

// Fixed-seed bytes from a 32-bit xorshift.
inline std::string xorshift32_data(size_t n, u32 seed) {
  std::string d(n, '\0');
  char* const p = d.data();  // not an iterator a byte at a time: unoptimised here
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = static_cast<char>(x);
  }
  return d;
}

// Bytes that do not repeat within a run (so blocklets are distinct), from
// a 64-bit xorshift.
inline std::string xorshift64_data(size_t n, u32 seed) {
  std::string d(n, '\0');
  char* const p = d.data();  // not operator[] a byte at a time: unoptimised here
  u64 x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<char>(x >> 24);
  }
  return d;
}

// Reads `r` to its end in pieces of 1 MiB and destroys it; what it read.
inline std::string read_to_end(zn_handle_retrieve_stream* r) {
  std::string out;
  std::string piece(1 << 20, '\0');
  while (!zn_handle_retrieve_stream_at_end(r)) {
    u64 n = 0;
    EXPECT_EQ(code_text(zn_handle_retrieve_stream_read(r, nullptr, piece.data(), piece.size(), &n)),
              "");
    if (n == 0) break;
    out.append(piece, 0, n);
  }
  EXPECT_EQ(code_text(zn_handle_retrieve_stream_destroy(r, nullptr)), "");
  return out;
}

// How a RemoteSession connects.
struct RemoteOptions {
  const char* program = "";  // the handle's name
  int ask_protocol = -1;     // difference_protocol asked for; -1: the default
  int expect_protocol = -1;  // the one the connection must settle on; -1: any
  bool start = true;         // TransactionStart at once
  bool close = true;         // zn_handle_close's `close`
};

// One remote handle on the "ost" virtual server at 127.0.0.1:`port`,
// connected with `cred` (owned from then on) and opened, and a session
// handle on it, started unless asked not to; undone in reverse when it
// goes.
class RemoteSession {
 public:
  RemoteSession(uint16_t port, zn_credential* cred, const RemoteOptions& options)
      : cred_(cred), close_(options.close) {
    info_ = zn_connect_info_create();
    zn_connect_info_set_remote(info_, "127.0.0.1", port, "ost", cred_);
    if (options.ask_protocol >= 0) info_->difference_protocol = options.ask_protocol;
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, options.program, nullptr);
    EXPECT_EQ(code_text(zn_handle_connect(handle_, info_)), "");
    if (options.expect_protocol >= 0) {
      EXPECT_EQ(info_->difference_protocol, static_cast<u32>(options.expect_protocol));
    }
    EXPECT_EQ(code_text(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
    EXPECT_EQ(code_text(zn_session_handle_create(handle_, nullptr, &session_)), "");
    if (options.start) start();
  }
  ~RemoteSession() {
    if (session_ != nullptr) {
      if (started_) {
        EXPECT_EQ(code_text(zn_session_handle_finish(session_)), "");
      }
      EXPECT_EQ(code_text(zn_session_handle_destroy(session_, nullptr)), "");
    }
    EXPECT_EQ(code_text(zn_handle_close(handle_, close_, false, nullptr)), "");
    EXPECT_EQ(code_text(zn_handle_end(handle_)), "");
    zn_handle_destroy(handle_);
    zn_connect_info_destroy(info_);
    zn_credential_destroy(cred_);
  }
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // TransactionStart, when the session was made without it.
  void start() {
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(code_text(zn_session_handle_start(session_)), "");
    started_ = true;
  }
  // Stores `data` through a store stream made with `options`, in writes
  // of the given sizes (cycled): its tag, or "".
  std::string store_in_pieces(const std::string& data, const std::vector<u64>& pieces,
                              const zn::store_stream_options& options = {}) {
    zn_handle_store_stream* s = nullptr;
    EXPECT_EQ(
        code_text(zn_handle_store_stream_create(session_, nullptr, options, false, nullptr, &s)),
        "");
    if (s == nullptr) return "";
    u64 at = 0;
    for (size_t k = 0; at < data.size(); k++) {
      const u64 n = std::min<u64>(pieces[k % pieces.size()], data.size() - at);
      EXPECT_EQ(code_text(zn_handle_store_stream_write(s, nullptr, data.data() + at, n)), "");
      at += n;
    }
    zn_blob_tag tag;
    const std::string finish = code_text(zn_handle_store_stream_finish(s, nullptr, &tag));
    EXPECT_EQ(finish, "");
    EXPECT_EQ(code_text(zn_handle_store_stream_destroy(s, nullptr)), "");
    return finish.empty() ? bytes_of(tag) : "";
  }
  bool ready() const { return session_ != nullptr; }
  zn_session_handle* session() { return session_; }
  zn_client* client() const { return zn_handle_get_client(handle_); }

 protected:
  zn_credential* cred_ = nullptr;
  zn_connect_info* info_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  bool started_ = false;
  bool close_ = true;
};

#ifdef VEXA_SIM_TOOL
// The arguments of the vexa-sim under test with the message service and
// the block store on free ports, new pools of the small profile (cheap to
// make at every start; in memory under a sanitizer,
// test_sim::sanitized_store_argv), followed by `extra`.
inline std::vector<std::string> sim_argv(const std::vector<std::string>& extra) {
  std::vector<std::string> all = {VEXA_SIM_TOOL, "--port",       "0",    "--zn-port",
                                  "0",           "--zn-profile", "small"};
  const std::vector<std::string> store = test_sim::sanitized_store_argv(extra);
  all.insert(all.end(), store.begin(), store.end());
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// The same with the user admin:secret before `extra`.
inline std::vector<std::string> admin_sim_argv(const std::vector<std::string>& extra) {
  std::vector<std::string> all = {"--user", "admin:secret"};
  all.insert(all.end(), extra.begin(), extra.end());
  return sim_argv(all);
}
#endif

}  // namespace vexa_test

#endif  // TOOLS_APPLIANCE_BLOCKSTORE_SIM_TESTING_H
