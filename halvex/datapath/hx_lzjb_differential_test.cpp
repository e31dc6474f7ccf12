// The LZJB coder against plain byte-at-a-time coders kept here: the decoder
// must give the same count and the same bytes for every body, valid or not,
// and the encoder the same body for every input. Bodies sit in buffers of
// their exact size (a sanitizer tree sees any read past them); outputs sit
// between guard bytes that must stay as they were. Seeds are fixed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_lzjb.h"

namespace {
namespace hx_lzjb_differential_test {

using bytes = std::vector<u8>;

constexpr u64 kGuard = 32;
constexpr u8 kCanary = 0xC3;

// The decoder as the format defines it: one item, one byte at a time.
u64 plain_decode(const u8* src, u8* dst, u64 n, u64 d) {
  if (n >= d) {
    std::memcpy(dst, src, d);
    return d;
  }
  if (n == 0 || d == 0) return 0;
  u64 i = 0;
  u64 o = 0;
  unsigned mask = 0x80;
  unsigned flags = 0;
  while (i < n && o < d) {
    mask <<= 1;
    if (mask == 0x100) {
      flags = src[i++];
      mask = 1;
    }
    if (flags & mask) {
      if (n - i < 2) break;
      const u64 b0 = src[i];
      const u64 b1 = src[i + 1];
      i += 2;
      const u64 len = (b0 >> 2) + 3;
      const u64 off = ((b0 << 8) | b1) & 0x3FF;
      if (off == 0 || off > o) break;
      const u64 todo = len < d - o ? len : d - o;
      u8* out = dst + o;
      const u8* from = out - off;
      for (u64 k = 0; k < todo; ++k) out[k] = from[k];
      o += todo;
    } else {
      if (i >= n) break;
      dst[o++] = src[i++];
    }
  }
  return o;
}

// The encoder one byte at a time: returns the body, or the source length
// alone (`fits` false) when the body would not fit in `d` bytes.
bytes plain_encode(const bytes& src, u64 d, bool* fits) {
  const u64 n = src.size();
  bytes dst(d + kGuard, 0);
  u16 table[1024] = {};
  u64 i = 0, o = 0, flag_at = 0;
  unsigned mask = 0x80;
  *fits = false;
  while (i < n) {
    mask <<= 1;
    if (mask == 0x100) {
      if (o + 17 >= d) return {};
      mask = 1;
      flag_at = o;
      dst[o++] = 0;
    }
    if (n - i < 66) {
      dst[o++] = src[i++];
      continue;
    }
    const int b0 = src[i], b1 = src[i + 1], b2 = src[i + 2];
    const u64 h = static_cast<u64>((b1 - 13) ^ (b0 + 13) ^ b2) & 0x3FF;
    const u64 off = (i - table[h]) & 0x3FF;
    table[h] = static_cast<u16>(i);
    if (off != 0 && off <= i && src[i - off] == b0 && src[i - off + 1] == b1 &&
        src[i - off + 2] == b2) {
      dst[flag_at] |= static_cast<u8>(mask);
      u64 len = 3;
      while (len < 66 && src[i + len] == src[i - off + len]) ++len;
      dst[o++] = static_cast<u8>(((len - 3) << 2) | (off >> 8));
      dst[o++] = static_cast<u8>(off);
      i += len;
    } else {
      dst[o++] = src[i++];
    }
  }
  *fits = true;
  dst.resize(o);
  return dst;
}

// The kinds of data a backup carries, by name: each gives other matches
// (long and short, near and far, overlapping their own output) and other
// mixes of literals and matches.
bytes make_data(const std::string& kind, u64 size, u64 seed) {
  std::mt19937_64 rng(seed);
  bytes out;
  out.reserve(size + 300);
  if (kind == "text") {
    static const char* const words[] = {"backup ",  "blocklet ",   "store ", "the ",    "of ",
                                        "cluster ", "2026-12-17 ", "\n",     "offset ", "a "};
    while (out.size() < size) {
      const char* w = words[rng() % 10];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  } else if (kind == "zeros") {
    out.assign(size, 0);
  } else if (kind == "random") {
    while (out.size() < size) out.push_back(static_cast<u8>(rng()));
  } else if (kind.rfind("period", 0) == 0) {
    const u64 period = std::stoul(kind.substr(6));
    bytes unit(period);
    for (auto& b : unit) b = static_cast<u8>(rng());
    while (out.size() < size) out.push_back(unit[out.size() % period]);
  } else if (kind == "runs") {
    while (out.size() < size) out.insert(out.end(), 1 + rng() % 300, static_cast<u8>(rng()));
  } else if (kind == "mixed") {
    // Text with random bytes and runs dropped in: matches at every distance.
    while (out.size() < size) {
      const u64 pick = rng() % 8;
      if (pick == 0) {
        out.insert(out.end(), 1 + rng() % 80, static_cast<u8>(rng()));
      } else if (pick == 1) {
        for (u64 k = rng() % 20; k > 0; --k) out.push_back(static_cast<u8>(rng()));
      } else if (pick == 2 && out.size() > 1100) {
        const u64 from = out.size() - 1 - rng() % 1100;
        for (u64 k = 0, len = 1 + rng() % 100; k < len; ++k) out.push_back(out[from + k]);
      } else {
        const char* w = (rng() % 2) ? "parcel " : "index ";
        out.insert(out.end(), w, w + std::strlen(w));
      }
    }
  } else {
    ADD_FAILURE() << "unknown kind " << kind;
  }
  out.resize(size);
  return out;
}

const char* const kKinds[] = {"text",    "zeros",    "random",  "period1", "period2",
                              "period3", "period4",  "period5", "period6", "period7",
                              "period9", "period13", "runs",    "mixed"};

bytes encode(const bytes& src) {
  bool fits = false;
  bytes body = plain_encode(src, src.size() * 2 + 64, &fits);
  EXPECT_TRUE(fits);
  return body;
}

// Decodes `body` with both decoders into `d` bytes and compares: the same
// count, the same bytes up to it, the guards untouched. The body is copied
// into a buffer of its exact size. Returns the count.
u64 expect_same_decode(const bytes& body_in, u64 d, const std::string& what) {
  const bytes body(body_in.begin(), body_in.end());
  bytes want(d + 1);
  const u64 want_n = plain_decode(body.data(), want.data(), body.size(), d);
  bytes got(d + 2 * kGuard, kCanary);
  const u64 got_n = lzjb_decompress(body.data(), got.data() + kGuard, body.size(), d);
  EXPECT_EQ(got_n, want_n) << what;
  if (got_n == want_n) {
    EXPECT_EQ(0, std::memcmp(got.data() + kGuard, want.data(), want_n)) << what;
  }
  for (u64 k = 0; k < kGuard; ++k) {
    if (got[k] != kCanary || got[kGuard + d + k] != kCanary) {
      ADD_FAILURE() << what << ": wrote outside the output";
      break;
    }
  }
  return want_n;
}

TEST(LzjbDifferential, RealBodiesDecodeAlikeIntoEveryShorterOutput) {
  // Every output length up to one past the decoded length: the output
  // fills mid-match, mid-group and between items; a longer output than
  // needed ends with the body instead.
  for (const char* kind : kKinds) {
    const bytes src = make_data(kind, 1500, 3);
    const bytes body = encode(src);
    for (u64 d = 0; d <= src.size() + 1; ++d) {
      expect_same_decode(body, d, std::string(kind) + " into " + std::to_string(d));
    }
    // The full decode gives the source back (a random source's body is
    // longer than the source and would read back as stored bytes).
    if (body.size() >= src.size()) continue;
    bytes back(src.size());
    EXPECT_EQ(lzjb_decompress(body.data(), back.data(), body.size(), back.size()), src.size());
    EXPECT_EQ(back, src) << kind;
  }
}

TEST(LzjbDifferential, LargeBodiesDecodeAlike) {
  // Long enough to run whole groups for many kilobytes, with outputs cut
  // near the end where the item-by-item tail takes over.
  for (const char* kind : kKinds) {
    for (u64 size : {16384u, 70000u}) {
      const bytes src = make_data(kind, size, size);
      const bytes body = encode(src);
      for (u64 cut : {0u, 1u, 7u, 17u, 66u, 67u, 200u, 543u, 544u, 545u, 1000u, 5000u}) {
        const std::string what =
            std::string(kind) + " " + std::to_string(size) + " less " + std::to_string(cut);
        expect_same_decode(body, size - cut, what);
      }
      expect_same_decode(body, size + 1000, std::string(kind) + " into more");
    }
  }
}

TEST(LzjbDifferential, EveryTruncationDecodesAlike) {
  // A body cut anywhere: inside a flag byte's group, between a match's two
  // bytes, right after a flag byte.
  for (const char* kind : {"text", "zeros", "random", "period3", "mixed", "runs"}) {
    const bytes src = make_data(kind, 3000, 5);
    const bytes body = encode(src);
    for (u64 n = 0; n <= body.size(); ++n) {
      const bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
      expect_same_decode(cut, src.size(), std::string(kind) + " cut at " + std::to_string(n));
    }
  }
}

TEST(LzjbDifferential, DamagedBodiesDecodeAlike) {
  // Real bodies with bytes changed: decoding runs deep before it meets an
  // offset of 0 or one before the output's start, or a match that now runs
  // past the output's end.
  std::mt19937_64 rng(21);
  for (const char* kind : {"text", "mixed", "period5", "runs"}) {
    const bytes src = make_data(kind, 20000, 8);
    const bytes body = encode(src);
    for (int r = 0; r < 300; ++r) {
      bytes bad = body;
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k)
        bad[rng() % bad.size()] = static_cast<u8>(rng());
      expect_same_decode(bad, src.size(), std::string(kind) + " damaged " + std::to_string(r));
    }
  }
}

// A body that looks like an encoding: random flag bytes, literals, and
// matches whose offsets are mostly valid (often short) with now and then
// 0 or one reaching before the output's start.
bytes hostile_body(std::mt19937_64& rng) {
  bytes body;
  u64 produced = 0;
  const u64 items = rng() % 600;
  u8 flags = 0;
  for (u64 k = 0; k < items; ++k) {
    if (k % 8 == 0) {
      flags = static_cast<u8>(rng());
      body.push_back(flags);
    }
    if ((flags >> (k % 8)) & 1) {
      const u64 len = 3 + rng() % 64;
      u64 off = 1 + rng() % (rng() % 2 ? 8 : 1023);
      if (rng() % 50 == 0) off = rng() % 2 ? 0 : produced + 1 + rng() % 10;
      if (off > 1023) off = 1023;
      if (off > produced && produced > 0 && rng() % 50 != 0) off = 1 + off % produced;
      body.push_back(static_cast<u8>(((len - 3) << 2) | (off >> 8)));
      body.push_back(static_cast<u8>(off));
      produced += len;
    } else {
      body.push_back(static_cast<u8>(rng()));
      ++produced;
    }
  }
  return body;
}

TEST(LzjbDifferential, HostileBodiesDecodeAlike) {
  std::mt19937_64 rng(99);
  for (int r = 0; r < 4000; ++r) {
    bytes body;
    if (r % 4 == 0) {
      body.resize(rng() % 400);
      for (auto& b : body) b = static_cast<u8>(rng());
    } else {
      body = hostile_body(rng);
    }
    // Outputs shorter and longer than the body would fill.
    const u64 d = rng() % 4 == 0 ? rng() % 64 : rng() % 12000;
    expect_same_decode(body, d, "hostile body " + std::to_string(r));
  }
}

TEST(LzjbDifferential, EncoderGivesTheSameBodies) {
  // Every length 0..300 of every kind, and large inputs; capacities from
  // roomy down to too small (the same "did not fit" answer).
  auto check = [](const bytes& src, u64 d, const std::string& what) {
    bool fits = false;
    const bytes want = plain_encode(src, d, &fits);
    bytes got(d + kGuard, kCanary);
    const u64 n = lzjb_compress(src.data(), got.data(), src.size(), d);
    for (u64 k = 0; k < kGuard; ++k) {
      if (got[d + k] != kCanary) {
        ADD_FAILURE() << what << ": wrote past the capacity";
        break;
      }
    }
    if (!fits) {
      EXPECT_EQ(n, src.size()) << what << ": did not fit";
      return;
    }
    got.resize(n);
    EXPECT_EQ(got, want) << what;
  };
  for (const char* kind : kKinds) {
    for (u64 size = 0; size <= 300; ++size) {
      const bytes src = make_data(kind, size, 100 + size);
      check(src, size * 2 + 64, std::string(kind) + " " + std::to_string(size));
    }
    for (u64 size : {4096u, 16384u, 70000u, 262144u}) {
      const bytes src = make_data(kind, size, size);
      const std::string what = std::string(kind) + " " + std::to_string(size);
      check(src, size * 2 + 64, what);
      for (u64 d : {0u, 1u, 17u, 18u, 100u}) check(src, d, what + " into " + std::to_string(d));
      check(src, size / 2, what + " into half");
      check(src, size, what + " into its length");
    }
  }
}

}  // namespace hx_lzjb_differential_test
}  // namespace
