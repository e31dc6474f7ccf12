// Test helpers of the strand system (included by its tests only): the test
// geometry (heap blocks of 128 bytes, growth 8, index nodes of 512 bytes,
// 8-byte keys, 6 bytes of user data), keys, patterns, and a system made in a
// scratch directory.
#ifndef HALVEX_DISK_HX_STRAND_TEST_UTIL_H
#define HALVEX_DISK_HX_STRAND_TEST_UTIL_H

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"

namespace hx_strand_test {

using Bytes = std::vector<u8>;

inline constexpr u32 kKeyWidth = 8;
inline constexpr u32 kUserData = 6;
inline constexpr u32 kNode = 512;
inline constexpr hx_strand_heap_params kHeap{128, 8, 0};

// Frees an error stack and gives its code (0 for success).
inline u32 code_of(u64 es) {
  u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

// Frees an error stack and gives its whole text ("" for success).
inline std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string t = es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  return t;
}

inline Bytes key_of(u64 v) {
  Bytes k(kKeyWidth);
  for (u32 i = 0; i < kKeyWidth; i++) k[i] = static_cast<u8>(v >> (56 - 8 * i));
  return k;
}

inline Bytes user_data_of(u64 v) { return Bytes(kUserData, static_cast<u8>(v)); }

inline Bytes pattern(u64 n, u32 seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = static_cast<u8>(r());
  return b;
}

inline hx_block blk(Bytes& b) { return hx_block{b.data(), b.size()}; }

inline u32 create_files(const std::string& dir, const char* name = "s") {
  u64 size = 0;
  return code_of(hx_strand_system_create(dir.c_str(), nullptr, nullptr, name, kKeyWidth, kUserData,
                                         kNode, kHeap, nullptr, nullptr, &size));
}

inline u32 open_system(const std::string& dir, hx_strand_system** out, log_object* lg = nullptr,
                       const char* name = "s") {
  return code_of(hx_strand_system_open(out, dir.c_str(), nullptr, name, kKeyWidth, "test", 16, 16,
                                       kHeap, nullptr, lg));
}

// Creates a strand of the given segments (flushing) and returns it.
inline hx_strand* make_strand(hx_strand_system* sys, u64 key, const std::vector<Bytes>& segments,
                              u32* code, bool flush = true) {
  Bytes k = key_of(key), u = user_data_of(key);
  hx_block kb = blk(k), ub = blk(u);
  std::vector<hx_block> parts;
  for (const Bytes& s : segments) parts.push_back(hx_block{const_cast<u8*>(s.data()), s.size()});
  hx_strand* s = nullptr;
  *code = code_of(flush ? hx_strand_create(sys, &kb, &ub, parts, nullptr, &s)
                        : hx_strand_create_no_flush(sys, &kb, &ub, parts, nullptr, &s));
  return s;
}

// The whole strand's bytes (its segments joined); *code the read's result.
inline Bytes read_all(hx_strand* s, u32* code, std::vector<u64>* lengths = nullptr) {
  std::vector<Bytes> segments;
  *code = code_of(hx_strand_read(s, nullptr, &segments));
  Bytes all;
  for (const Bytes& b : segments) {
    all.insert(all.end(), b.begin(), b.end());
    if (lengths) lengths->push_back(b.size());
  }
  return all;
}

}  // namespace hx_strand_test

#endif
