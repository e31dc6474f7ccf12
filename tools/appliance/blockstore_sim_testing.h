// What the tests of the block store in and against vexa-sim share: the
// block-store library held for one test, error stacks as text, tags and
// bytes as hex, fixed-seed data, and the program's arguments with both
// services on free ports. Header-only; for tests.
#ifndef TOOLS_APPLIANCE_BLOCKSTORE_SIM_TESTING_H
#define TOOLS_APPLIANCE_BLOCKSTORE_SIM_TESTING_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_blob_tag.h"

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
  u32 x = seed * 2654435761u + 1;
  for (char& c : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return d;
}

// Bytes that do not repeat within a run (so blocklets are distinct), from
// a 64-bit xorshift.
inline std::string xorshift64_data(size_t n, u32 seed) {
  std::string d(n, '\0');
  u64 x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    d[i] = static_cast<char>(x >> 24);
  }
  return d;
}

#ifdef VEXA_SIM_TOOL
// The arguments of the vexa-sim under test with the message service and
// the block store on free ports, followed by `extra`.
inline std::vector<std::string> sim_argv(const std::vector<std::string>& extra) {
  std::vector<std::string> all = {VEXA_SIM_TOOL, "--port", "0", "--zn-port", "0"};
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
