// Test helpers for the API's tests: a message holder, an initialised API
// for the length of a test, and reading a file's lines.
#ifndef ZARNEL_API_MIVO2_TESTING_H
#define ZARNEL_API_MIVO2_TESTING_H

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zarnel/api/mivo2.h"

namespace mivo2_testing {

// A message pointer the test owns; freed through the API.
struct Message {
  char* p = nullptr;
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { reset(); }
  char** out() {
    reset();
    return &p;
  }
  std::string str() const { return p == nullptr ? std::string("(null)") : std::string(p); }
  void reset() {
    if (p != nullptr) mivo2_free_error_message(p);
    p = nullptr;
  }
};

// Finalises whatever a test left initialised (no handles may remain).
inline void finalise_if_initialised() {
  if (mivo2_is_initialized() != MIVO2_SUCCESS) return;
  Message m;
  mivo2_finalize(m.out());
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mivo2_testing

#endif
