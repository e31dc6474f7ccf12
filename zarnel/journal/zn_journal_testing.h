// Journal files built in a test from the format's tables, never from the
// writer: header and logs field by field, digests with OpenSSL's MD5.
// Header-only; the journal's golden, recovery, crash and fuzz tests and the
// master journal's take-in tests include it.
#ifndef ZARNEL_JOURNAL_ZN_JOURNAL_TESTING_H
#define ZARNEL_JOURNAL_ZN_JOURNAL_TESTING_H

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"

namespace zn_journal_testing {

using Bytes = std::vector<u8>;

inline Bytes md5(const u8* data, size_t n) {
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
  return out;
}

inline void put_le(Bytes& b, size_t at, u64 v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// One entry as stored: action, kind, sequence, key bytes (a tag, or the
// cluster number as 4 little-endian bytes).
struct Entry {
  u8 action;
  u8 kind;
  u64 sequence;
  Bytes key;
};
inline Entry add_tag(u64 seq, const Bytes& tag) { return {0, 0, seq, tag}; }
inline Entry remove_tag(u64 seq, const Bytes& tag) { return {1, 0, seq, tag}; }
inline Entry add_cluster(u64 seq, u32 n) {
  Bytes k(4);
  put_le(k, 0, n, 4);
  return {0, 1, seq, k};
}

// Bytes 496..511 of a block: the MD5 of bytes 0..495.
inline void reseal(u8* block) {
  const Bytes d = md5(block, 496);
  memcpy(block + 496, d.data(), 16);
}

// One log: count, entries back to back, 0xF1 filler, digest. `count` lets
// a test store a count other than the entries' (an overlong log).
inline Bytes log_block(const std::vector<Entry>& entries, int count = -1) {
  Bytes b(512, 0xF1);
  b[0] = static_cast<u8>(count < 0 ? entries.size() : count);
  size_t at = 1;
  for (const Entry& e : entries) {
    b[at] = e.action;
    b[at + 1] = e.kind;
    put_le(b, at + 2, e.sequence, 8);
    memcpy(&b[at + 10], e.key.data(), e.key.size());
    at += 10 + e.key.size();
  }
  reseal(b.data());
  return b;
}

// The version-2 header over the logs (the MD5 of their digests at 6), or a
// version-1 header (the u32 1 at 0, no chain) when version is 1.
inline Bytes header_block(const std::vector<Bytes>& logs, u16 version = 2) {
  Bytes b(512, 0xF1);
  if (version == 1) {
    put_le(b, 0, 1, 4);
  } else {
    put_le(b, 0, 0x4B3CEDABu, 4);
    put_le(b, 4, version, 2);
    Bytes chain;
    for (const Bytes& l : logs) chain.insert(chain.end(), l.begin() + 496, l.end());
    const Bytes d = md5(chain.data(), chain.size());
    memcpy(&b[6], d.data(), 16);
  }
  reseal(b.data());
  return b;
}

// Header and logs as one file.
inline Bytes journal_file(const std::vector<Bytes>& logs, u16 version = 2) {
  Bytes f = header_block(logs, version);
  for (const Bytes& l : logs) f.insert(f.end(), l.begin(), l.end());
  return f;
}

// Recomputes every digest of a file: each block's own, then the header's
// chain (a file with a version-2 magic). A mutated file stays sealed, so
// only what the reader checks beyond the digests can refuse it.
inline void reseal_file(Bytes& f) {
  if (f.size() < 512) return;
  Bytes chain;
  for (size_t at = 512; at + 512 <= f.size(); at += 512) {
    reseal(&f[at]);
    chain.insert(chain.end(), f.begin() + at + 496, f.begin() + at + 512);
  }
  if (f[0] == 0xAB && f[1] == 0xED && f[2] == 0x3C && f[3] == 0x4B) {
    const Bytes d = md5(chain.data(), chain.size());
    memcpy(&f[6], d.data(), 16);
  }
  reseal(f.data());
}

// True when any message of the stack contains `part`.
inline bool has_line(u64 es, const std::string& part) {
  for (u64 i = 0; i < es_count(es); i++)
    if (std::string(es_message(es, i)).find(part) != std::string::npos) return true;
  return false;
}

}  // namespace zn_journal_testing

#endif
