/*
 * Supplies thread ids, processor features, checksums, MD5 blocks and process statistics, with no
 * setup call needed. Two results are cached: the thread id per thread, and the feature mask for
 * the whole process behind a flag. That mask steers hx_crc32c to the SSE4.2 loop or to the tables,
 * and both must give equal results because a caller cannot tell which one ran. The MD5 transform
 * only moves the chaining state over whole blocks. The process memory size comes down through the
 * stat readers to hx_proc_stat_read_path, which does the parsing.
 */
#include "halvex/foundation/hx_lowlevel.h"

#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nmmintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Thread id

namespace {
// Trivially destructible, so unloading the library with threads alive is safe.
thread_local i64 cached_thread_id = 0;
}  // namespace

i64 hx_thread_id() {
  // Zero can stand for "not asked yet" because Linux thread ids are positive.
  if (cached_thread_id == 0) cached_thread_id = static_cast<i64>(syscall(SYS_gettid));
  return cached_thread_id;
}

// ---------------------------------------------------------------------------
// Processor features

namespace {
struct FeatureBit {
  u32 mask;
  int leaf;  // cpuid leaf, 1 or 7
  int reg;   // 0 ebx, 1 ecx, 2 edx
  int bit;
};

// The row for HX_CPU_SSE42 sets mask value 64 when bit 20 of ecx from leaf 1 is on. A new feature
// from leaf 1 or 7 needs only its enum value and a row here; another leaf also needs a change in
// hx_cpu_probe.
constexpr FeatureBit kFeatureBits[] = {
    {HX_CPU_MMX, 1, 2, 23},     {HX_CPU_SSE, 1, 2, 25},      {HX_CPU_SSE2, 1, 2, 26},
    {HX_CPU_SSE3, 1, 1, 0},     {HX_CPU_SSSE3, 1, 1, 9},     {HX_CPU_SSE41, 1, 1, 19},
    {HX_CPU_SSE42, 1, 1, 20},   {HX_CPU_POPCNT, 1, 1, 23},   {HX_CPU_MOVBE, 1, 1, 22},
    {HX_CPU_AVX, 1, 1, 28},     {HX_CPU_AVX2, 7, 0, 5},      {HX_CPU_PCLMULQDQ, 1, 1, 1},
    {HX_CPU_AVX512F, 7, 0, 16}, {HX_CPU_AVX512BW, 7, 0, 30}, {HX_CPU_AVX512VL, 7, 0, 31},
};

// Concurrent first calls may both probe and store the same value; relaxed
// atomics make that benign race well-defined.
std::atomic<u32> cpu_mask{0};
// A separate flag is needed because a mask of 0 is a possible probe result and cannot mean "not
// probed".
std::atomic<bool> cpu_probed{false};
}  // namespace

hx_cpu_feature_mask hx_cpu_probe() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The registers start at zero so that a leaf the processor lacks reads as having no features.
  u32 regs1[3] = {0, 0, 0};
  u32 regs7[3] = {0, 0, 0};
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    regs1[0] = b;
    regs1[1] = c;
    regs1[2] = d;
  }
  // __get_cpuid checks the highest supported leaf itself, but __cpuid_count runs the instruction
  // unconditionally, so leaf 7 needs this test first.
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    regs7[0] = b;
    regs7[1] = c;
    regs7[2] = d;
  }
  hx_cpu_feature_mask mask = 0;
  for (const FeatureBit& f : kFeatureBits) {
    const u32* regs = f.leaf == 1 ? regs1 : regs7;
    if (regs[f.reg] & (1u << f.bit)) mask |= f.mask;
  }
  return mask;
}

hx_cpu_feature_mask hx_cpu_features() {
  if (cpu_probed.load(std::memory_order_acquire)) return cpu_mask.load(std::memory_order_relaxed);
  cpu_mask.store(hx_cpu_probe(), std::memory_order_relaxed);
  // The flag is stored after the mask, and with release order, so a thread that loads true with
  // acquire also sees the mask. The other way round, a thread could see the flag and still read a
  // mask of 0.
  cpu_probed.store(true, std::memory_order_release);
  return cpu_mask.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// CRC-32C

__attribute__((target("sse4.2"))) u32 hx_crc32c_sse42(const void* buffer, u64 length, u32 crc) {
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  // Inverting crc undoes the inversion at the end of the previous call, so the raw register
  // carries on from one part to the next.
  u64 reg = static_cast<u32>(~crc);
  u64 words = length / 8;
  while (words--) {
    u64 v;
    // memcpy allows the buffer to have any alignment.
    std::memcpy(&v, p, 8);
    reg = _mm_crc32_u64(reg, v);
    p += 8;
  }
  u32 r = static_cast<u32>(reg);
  // The 0 to 7 bytes left over go one at a time: a length of 17 takes two words and then one byte.
  for (u64 rest = length % 8; rest; --rest) r = _mm_crc32_u8(r, *p++);
  return ~r;
}

namespace {
// Slicing-by-8 tables for the reflected Castagnoli polynomial, built at
// compile time so the fallback needs no initialisation call.
struct Crc32cTables {
  // t[0][i] is the register after byte i alone, and t[s][i] is the same followed by s zero bytes.
  // This lets eight bytes be looked up independently and their results combined with XOR.
  u32 t[8][256];
  constexpr Crc32cTables() : t() {
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i;
      // In the reflected form the low bit leaves first, and the polynomial is applied when that
      // bit was 1.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0u);
      t[0][i] = c;
    }
    // This pass comes after t[0] is complete, because each step may look up any of its entries.
    for (u32 i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Crc32cTables kCrc32c;
}  // namespace

u32 hx_crc32c_table(const void* buffer, u64 length, u32 crc) {
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  u32 r = ~crc;
  while (length >= 8) {
    u32 lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= r;  // little-endian host: the register meets the first four bytes
    // The first byte has seven more after it and so uses t[7], while the last has none and uses
    // t[0]. Only lo was mixed with the register, which is four bytes wide, so hi is looked up as
    // read.
    r = kCrc32c.t[7][lo & 0xFF] ^ kCrc32c.t[6][(lo >> 8) & 0xFF] ^ kCrc32c.t[5][(lo >> 16) & 0xFF] ^
        kCrc32c.t[4][lo >> 24] ^ kCrc32c.t[3][hi & 0xFF] ^ kCrc32c.t[2][(hi >> 8) & 0xFF] ^
        kCrc32c.t[1][(hi >> 16) & 0xFF] ^ kCrc32c.t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) r = (r >> 8) ^ kCrc32c.t[0][(r ^ *p++) & 0xFF];
  return ~r;
}

u32 hx_crc32c(const void* buffer, u64 length, u32 crc) {
  // Returning here also keeps a zero length away from hx_crc32c_sse42, which requires at least one
  // byte.
  if (length == 0) return crc;
  if (hx_cpu_features() & HX_CPU_SSE42) return hx_crc32c_sse42(buffer, length, crc);
  return hx_crc32c_table(buffer, length, crc);
}

// ---------------------------------------------------------------------------
// MD5 transform (RFC 1321, section 3.4)

namespace {
// s must be from 1 to 31, since a shift by 32 is undefined. The steps below use 4 to 23.
inline u32 rotl(u32 x, int s) { return (x << s) | (x >> (32 - s)); }

// One MD5 step changes only its first argument. It expands to two statements, so it cannot be the
// body of an unbraced if or loop, and its arguments should be plain variables because some are
// evaluated more than once.
#define HX_MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);      \
  (a) = rotl((a), (s)) + (b)

// Picks the bit of y where x is 1 and the bit of z where x is 0, with one operation fewer than the
// RFC's and/or form. For bits x=1, y=0, z=1 it gives 1 ^ (1 & 1) = 0, which is y.
#define HX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z as the selector: x where z is 1, y where it is 0.
#define HX_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define HX_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define HX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
}  // namespace

void hx_md5_transform(u32 state[4], const void* blocks, u64 count) {
  const unsigned char* p = static_cast<const unsigned char*>(blocks);
  // The state lives in locals during the loop and is written back once after it, so a count of 0
  // leaves it as it was.
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  while (count--) {
    u32 x[16];
    std::memcpy(x, p, 64);  // the words are little-endian, as is the host
    // The chaining value from before this block is kept because MD5 adds it back after the 64
    // steps.
    const u32 sa = a, sb = b, sc = c, sd = d;

    // The updated word goes a, d, c, b and then a again, so the roles rotate through the argument
    // order and no values have to be moved. This round takes the message words in order.
    HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // The word index starts at 1 and grows by 5 modulo 16: 1, 6, 11, 0 and so on.
    HX_MD5_STEP(HX_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    HX_MD5_STEP(HX_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    HX_MD5_STEP(HX_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    HX_MD5_STEP(HX_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    HX_MD5_STEP(HX_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    HX_MD5_STEP(HX_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    HX_MD5_STEP(HX_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    HX_MD5_STEP(HX_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    HX_MD5_STEP(HX_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    HX_MD5_STEP(HX_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    HX_MD5_STEP(HX_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    HX_MD5_STEP(HX_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    HX_MD5_STEP(HX_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    HX_MD5_STEP(HX_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    HX_MD5_STEP(HX_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    HX_MD5_STEP(HX_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here the index starts at 5 and grows by 3 modulo 16.
    HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Here the index starts at 0 and grows by 7 modulo 16.
    HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    a += sa;
    b += sb;
    c += sc;
    d += sd;
    p += 64;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef HX_MD5_STEP
#undef HX_MD5_F
#undef HX_MD5_G
#undef HX_MD5_H
#undef HX_MD5_I

// ---------------------------------------------------------------------------
// /proc/<pid>/stat

int hx_proc_stat_read_path(hx_proc_stat* r, const char* path) {
  if (r == nullptr) return -1;
  // Clearing first means that a field the file does not supply reads as 0, also after a short file
  // or an error return.
  std::memset(r, 0, sizeof *r);

  int fd;
  // A signal that interrupts the call is not a failure, so open is tried again; the read below
  // does the same.
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -2;

  char text[1024];
  ssize_t got;
  do {
    // Reads one byte less than the buffer holds, so the terminator at text[got] fits even when
    // 1023 bytes arrive.
    got = read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    close(fd);
    return -4;
  }
  if (close(fd) != 0) return -4;
  text[got] = '\0';

  // The process name sits in parentheses and may itself hold blanks and
  // parentheses, so it runs from the first '(' to the last ')'; the fixed
  // fields are parsed after that.
  int fields = 0;
  // An empty file makes sscanf return EOF rather than 1, which also ends up here.
  if (std::sscanf(text, "%d", &r->pid) != 1) return -5;
  fields = 1;
  const char* open_paren = std::strchr(text, '(');
  const char* close_paren = std::strrchr(text, ')');
  // Without a complete name only the pid counts, so the result is 1.
  if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return fields;
  // For "4321 (a) (b) S" the parentheses used are at offsets 5 and 11, which gives the 5
  // characters "a) (b".
  size_t name_len = static_cast<size_t>(close_paren - open_paren - 1);
  // A longer name is cut to 100 bytes to leave room for the terminator.
  if (name_len > sizeof r->command - 1) name_len = sizeof r->command - 1;
  std::memcpy(r->command, open_paren + 1, name_len);
  r->command[name_len] = '\0';
  fields = 2;

  unsigned long long starttime = 0;
  // Conversions and pointers pair up by position, so both lists must change together. There are
  // 39, making 41 fields with the pid and the name. sscanf stops at the first mismatch, leaving
  // later fields at 0. The blank before %c is needed because %c does not skip white space itself.
  int n = std::sscanf(close_paren + 1,
                      " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %d %ld %llu "
                      "%lu %ld %lu %lu %lu "
                      "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %lu %lu",
                      &r->state, &r->ppid, &r->pgrp, &r->session, &r->tty_nr, &r->tpgid, &r->flags,
                      &r->minflt, &r->cminflt, &r->majflt, &r->cmajflt, &r->utime, &r->stime,
                      &r->cutime, &r->cstime, &r->priority, &r->nice, &r->num_threads,
                      &r->itrealvalue, &starttime, &r->vsize, &r->rss, &r->rsslim, &r->startcode,
                      &r->endcode, &r->startstack, &r->kstkesp, &r->kstkeip, &r->signal,
                      &r->blocked, &r->sigignore, &r->sigcatch, &r->wchan, &r->nswap, &r->cnswap,
                      &r->exit_signal, &r->processor, &r->rt_priority, &r->policy);
  // When nothing follows the name, n is EOF, which is negative and must not be added to the count.
  if (n > 0) {
    fields += n;
    r->starttime = starttime;
  }
  return fields;
}

int hx_proc_stat_read(hx_proc_stat* record) {
  char path[80];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(getpid()));
  return hx_proc_stat_read_path(record, path);
}

u64 hx_proc_stat_vsize() {
  hx_proc_stat record;
  // vsize is field 23: the pid, the name and then the 21st conversion. The negative error codes
  // fail the same comparison and also give 0.
  return hx_proc_stat_read(&record) >= 23 ? record.vsize : 0;
}

u64 hx_process_memory_size() { return hx_proc_stat_vsize(); }
