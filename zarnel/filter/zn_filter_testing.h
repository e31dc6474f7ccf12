// Test support for the filters: building and tearing down the registrar
// around a test, running a stream through a filter object in pieces, and a
// probe filter whose answers a test writes into its headers.
#ifndef ZARNEL_FILTER_ZN_FILTER_TESTING_H
#define ZARNEL_FILTER_ZN_FILTER_TESTING_H

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "zarnel/filter/zn_filter.h"
#include "zarnel/filter/zn_filter_common.h"
#include "zarnel/filter/zn_filter_library.h"
#include "zarnel/filter/zn_filter_registrar.h"

// Locations compare field by field (tests).
inline bool operator==(const zn_filter_location& a, const zn_filter_location& b) {
  return a.kind == b.kind && a.filter_type == b.filter_type && a.offset == b.offset &&
         a.length == b.length && a.metadata_format == b.metadata_format;
}

namespace zn_testing {

// Registrar and scanner for the life of the object.
class FilterRegistrar {
 public:
  explicit FilterRegistrar(zn_filter_enumerate_fn enumerate = mivo_filter_enumerate) {
    zn_filter_scanner_initialise_from(enumerate);
  }
  ~FilterRegistrar() { zn_filter_scanner_finalise(); }
  FilterRegistrar(const FilterRegistrar&) = delete;
  FilterRegistrar& operator=(const FilterRegistrar&) = delete;
};

// Every location of a stream, offsets made absolute: the stream is handed to
// a new filter object of `type` in pieces of `piece` bytes.
inline std::vector<zn_filter_location> run_filter(const std::string& stream, u8 type, u64 piece,
                                                  u32 scan_window = 1048576,
                                                  u32 skip_length = 20971520, u64 mask = ~0ull) {
  zn_filter* f = zn_filter_create(nullptr, type, scan_window, skip_length, nullptr);
  zn_filter_set_mask(f, mask);
  std::vector<zn_filter_location> out;
  array_t* locations = array_create(sizeof(zn_filter_location));
  for (u64 at = 0; at < stream.size(); at += piece) {
    u64 n = std::min<u64>(piece, stream.size() - at);
    array_set_length(locations, 0);
    zn_filter_process(f, reinterpret_cast<const u8*>(stream.data()) + at, n, locations);
    for (u64 i = 0; i < array_get_length(locations); ++i) {
      zn_filter_location l = *static_cast<zn_filter_location*>(array_get_element(locations, i));
      l.offset += static_cast<i64>(at);
      out.push_back(l);
    }
  }
  array_destroy(locations);
  zn_filter_destroy(f);
  return out;
}

// The locations of one kind.
inline std::vector<zn_filter_location> of_kind(const std::vector<zn_filter_location>& all,
                                               u32 kind) {
  std::vector<zn_filter_location> out;
  for (const zn_filter_location& l : all) {
    if (l.kind == kind) out.push_back(l);
  }
  return out;
}

// ------------------------------------------------------------ probe filter
// Type 40, magic "PRB!", header 24 bytes; get_magic_offset answers
// probe_magic_offset. A header is the magic, then little-endian u32 fields:
// [4] result type (fields counted from the magic), [8] header length, [12] next header offset from
// the header start, [16] boundary offset from the start (0: none), [20] result code of
// process_header.

inline i64 probe_magic_offset = 0;
inline u32 probe_creates = 0;
inline u32 probe_destroys = 0;

inline void put32(std::string* s, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

inline std::string probe_header(u32 type, u32 header_length, u32 next, u32 boundary = 0,
                                u32 code = 0) {
  std::string h(24, '\0');
  std::memcpy(h.data(), "PRB!", 4);
  put32(&h, 4, type);
  put32(&h, 8, header_length);
  put32(&h, 12, next);
  put32(&h, 16, boundary);
  put32(&h, 20, code);
  return h;
}

inline void probe_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "probe", 40, "1", 1, "PRB!", 4, 24);
  r->create = [](log_object*, const zn_filter_options*, u64*, void** context) -> u32 {
    ++probe_creates;
    *context = nullptr;
    return 0;
  };
  r->destroy = [](void*, log_object*, u64*) -> u32 {
    ++probe_destroys;
    return 0;
  };
  r->process_header = [](void*, log_object*, zn_filter_result* res, u64*, i64 pos, const u8* d,
                         u32 available) -> u32 {
    d += probe_magic_offset;  // the fields follow the magic
    if (available < 24 + probe_magic_offset) {
      res->type = MIVO_FILTER_PARTIAL;
      return 0;
    }
    if (std::memcmp(d, "PRB!", 4) != 0) return 0;
    res->type = zn_filter_le32(d + 4);
    res->header_length = zn_filter_le32(d + 8);
    res->next_header_offset = pos + zn_filter_le32(d + 12);
    if (zn_filter_le32(d + 16) != 0) {
      res->boundary = 1;
      res->boundary_offset = pos + zn_filter_le32(d + 16);
    }
    return zn_filter_le32(d + 20);
  };
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = zn_filter_advance_none;
  r->get_magic_offset = [](void*, log_object*, u64*, u64, const u8*, u32) -> i64 {
    return probe_magic_offset;
  };
}

// ------------------------------------------------------------ examine

// One examination of `bytes` by a filter with a fresh context; the bytes
// are copied to a buffer of exactly their size (an over-read trips the
// sanitizers).
struct Examined {
  u32 code;
  zn_filter_result result;
};
inline Examined examine_once(void (*reg)(zn_filter_registration*), std::string_view bytes,
                             i64 position = 0) {
  zn_filter_registration r = {};
  reg(&r);
  void* context = nullptr;
  u64 word = 0;
  r.create(nullptr, nullptr, &word, &context);
  // One memcpy: test code builds unoptimised, and an element-wise copy of
  // every prefix of the hostile rounds was most of their time under
  // AddressSanitizer.
  std::vector<u8> exact(bytes.size());
  if (!bytes.empty()) memcpy(exact.data(), bytes.data(), bytes.size());
  Examined e = {};
  e.result.type = MIVO_FILTER_NONE;
  e.result.marker_type = MIVO_MARKER_NONE;
  e.code = r.process_header(context, nullptr, &e.result, &word, position,
                            exact.empty() ? reinterpret_cast<const u8*>("") : exact.data(),
                            static_cast<u32>(exact.size()));
  r.destroy(context, nullptr, &word);
  return e;
}

// Hostile input: `rounds` copies of a good header with a few random bytes
// changed, each examined at every length from 0 to its size. Answers must
// be one of the four result types (or an error code); nothing may assert
// or read past the bytes.
inline void examine_mutations(void (*reg)(zn_filter_registration*), const std::string& good,
                              int rounds, u64 seed = 1) {
  u64 state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int round = 0; round < rounds; ++round) {
    std::string b = good;
    int changes = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < changes && !b.empty(); ++i)
      b[next() % b.size()] = static_cast<char>(next());
    u64 step = b.size() > 4096 ? b.size() / 512 : 1;
    for (u64 n = 0; n <= b.size(); n += step) {
      Examined e = examine_once(reg, std::string_view(b).substr(0, n),
                                static_cast<i64>(next() % 1000) - 500);
      if (e.code != 0) continue;
      u32 t = e.result.type;
      ASSERT_TRUE(t == MIVO_FILTER_NONE || t == MIVO_FILTER_HEADER || t == MIVO_FILTER_PARTIAL ||
                  t == MIVO_FILTER_SKIP)
          << round << " " << n;
    }
  }
}

// The standard output of a shell command (the archivers that make the
// tests' real archives); empty when it cannot be started.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace zn_testing

#endif
