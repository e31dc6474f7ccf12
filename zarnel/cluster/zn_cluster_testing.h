// What the cluster tests share: a pool of the small profile (settings,
// states, statistics, a captured log), blocklet data and hashes, and the
// bytes of elements built from the layout rules rather than by the code
// under test. Header-only; tests include it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_TESTING_H

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_cluster_testing {

using Bytes = std::vector<u8>;

// A log whose every message is kept.
class Log {
 public:
  Log() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, &record, this); }
  ~Log() { log_destroy(log_); }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  log_object* get() const { return log_; }
  bool has(u32 level, const std::string& part) const {
    for (const auto& l : lines_)
      if (l.first == level && l.second.find(part) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::pair<u32, std::string>>& lines() const { return lines_; }
  void clear() { lines_.clear(); }
  // Every line with its level, to tell what a failing case's store said.
  void print() const {
    for (const auto& line : lines_) printf("  %u %s\n", line.first, line.second.c_str());
  }

 private:
  static void record(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                     const char* message) {
    static_cast<Log*>(arg)->lines_.emplace_back(level, message);
  }
  log_object* log_;
  std::vector<std::pair<u32, std::string>> lines_;
};

// One pool of the small profile: 64 KiB bodies, 8 KiB blocklets at most,
// 512-byte transfers, 40 entries with compression (LZJB) on.
class Pool {
 public:
  explicit Pool(i64 compression = COMPRESS_LZ_JB) {
    zn_settings_small_testing::apply(settings_);
    zn_settings_set_integer(settings_, ZN_SETTING_CompressionFunction, compression);
  }
  ~Pool() {
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  zn_settings* settings() const { return settings_; }
  zn_states* states() const { return states_; }
  zn_statistics* statistics() const { return statistics_; }
  i64 stat(u32 id) const { return zn_statistics_get(statistics_, id); }

  // The blocklet hash of the pool's hash function.
  Bytes hash(const Bytes& data) const {
    signature* s = sg_create(zn_settings_get_hash_function(settings_));
    Bytes out(sg_get_width(s));
    sg_whole(s, data.data(), data.size(), out.data());
    sg_destroy(s);
    return out;
  }
  u64 hash_width() const { return zn_settings_get_hash_width(settings_); }
  u32 maximum() const {
    return static_cast<u32>(zn_settings_get_integer(settings_, ZN_SETTING_MaximumBlockletLength));
  }

  zn_cluster* cluster(u32 number = 7, bool complete = true) const {
    return zn_cluster_create(number, complete, settings_, states_);
  }

 private:
  zn_settings* settings_ = zn_settings_create();
  zn_states* states_ = zn_states_create();
  zn_statistics* statistics_ = zn_statistics_create();
};

// Data that compresses well (words) or not at all (random bytes).
inline Bytes text_data(u64 length, u32 seed) {
  static const char* const kWords[] = {"cluster ", "body ", "header ", "blocklet ", "element "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < length) {
    const char* w = kWords[rng() % 5];
    for (const char* p = w; *p != 0 && out.size() < length; ++p) out.push_back(static_cast<u8>(*p));
  }
  return out;
}

inline Bytes random_data(u64 length, u32 seed) {
  std::mt19937 rng(seed);
  Bytes out(length);
  for (u8& b : out) b = static_cast<u8>(rng());
  return out;
}

// The plain element: u32 little-endian length, then the data.
inline Bytes plain_element(const Bytes& data) {
  Bytes out(4 + data.size());
  hx_le_put32(out.data(), static_cast<u32>(data.size()));
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

// The compressed element: the marker, then a version-2 block of the plain
// element. Empty when the block would not be smaller than the data.
inline Bytes compressed_element(const Bytes& data, u32 algorithm = COMPRESS_LZ_JB) {
  const Bytes plain = plain_element(data);
  Bytes block(plain.size() + 64);
  u64 size = 0;
  const u64 es = compress_compress_this(algorithm, 2, plain.data(), plain.size(), block.data(),
                                        block.size(), &size);
  if (es != 0) {
    es_free(es);
    return {};
  }
  if (size > data.size()) return {};
  Bytes out(4 + size, 0xFF);
  std::copy(block.begin(), block.begin() + static_cast<long>(size), out.begin() + 4);
  return out;
}

}  // namespace zn_cluster_testing

#endif
