// The streams the data-path benchmarks feed their subjects, in one place so
// that benchmarks comparing with each other see the same bytes: seeded
// random data, and a ustar stream made by the Debian tar from a seeded tree
// of files of 1 KiB to 1 MiB (log-uniform sizes; names, times and owners
// fixed, so a seed gives the same archive every run).
#pragma once

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "bench/support/run_command.h"

namespace bench_support {

// `bytes` seeded random bytes.
inline std::string random_stream(uint64_t bytes, uint64_t seed) {
  std::string stream(bytes, '\0');
  std::mt19937_64 rng(seed);
  uint64_t k = 0;
  for (; k + 8 <= bytes; k += 8) {
    const uint64_t v = rng();
    std::memcpy(&stream[k], &v, 8);
  }
  for (; k < bytes; ++k) stream[k] = static_cast<char>(rng());
  return stream;
}

// A ustar stream of files holding about `bytes` bytes (the archive is a
// little shorter than `bytes`); empty when tar could not run.
inline std::string tar_stream(uint64_t bytes, uint64_t seed) {
  char dir[] = "/tmp/zn_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  const std::string root = dir;
  std::mt19937_64 rng(seed);
  uint64_t total = 0;
  for (int i = 0; total < bytes - (2 << 20); ++i) {
    const uint64_t size =
        static_cast<uint64_t>(1024.0 * std::pow(1024.0, (rng() % 10000) / 10000.0));
    std::string c(size, '\0');
    for (uint64_t k = 0; k + 8 <= size; k += 8) {
      const uint64_t v = rng();
      std::memcpy(&c[k], &v, 8);
    }
    std::ofstream(root + "/f" + std::to_string(i), std::ios::binary) << c;
    total += size + 1024;
  }
  std::string stream = run_command(
      "tar --format=ustar --sort=name --mtime=@1 --owner=0 --group=0 -cf - -C " + root + " .");
  run_command("rm -rf " + root);
  return stream;
}

// XORs the contents of every member of a ustar stream with `key`
// (headers and padding untouched), so that a stream the subject has seen
// becomes new data of the same shape.
inline void tar_rekey(std::string* stream, uint64_t key) {
  uint64_t at = 0;
  while (at + 512 <= stream->size() && (*stream)[at] != '\0') {
    const uint64_t size =
        std::strtoull(std::string(stream->data() + at + 124, 12).c_str(), nullptr, 8);
    at += 512;
    for (uint64_t k = 0; k < size && at + k < stream->size(); ++k)
      (*stream)[at + k] ^= static_cast<char>(key >> (8 * (k % 8)));
    at += (size + 511) / 512 * 512;
  }
}

}  // namespace bench_support
