// Low-level processor and process helpers: the kernel thread id, the
// processor feature mask, CRC-32C (SSE4.2 instruction and portable table),
// the MD5 block transform and a reader of the process's own
// /proc/<pid>/stat.
//
// Every function here is a leaf: none allocates from the library, takes a
// lock or reports through an error stack, so they are usable from any layer
// and in any state of the library.
#ifndef HALVEX_FOUNDATION_HX_LOWLEVEL_H
#define HALVEX_FOUNDATION_HX_LOWLEVEL_H

#include "halvex/foundation/hx_types.h"

// ---------------------------------------------------------------------------
// Thread id

// The calling thread's kernel thread id (gettid). The first call on a thread
// makes the system call and keeps the id in a thread-local slot; later calls
// on the same thread return the cached value without a system call.
i64 hx_thread_id();

// ---------------------------------------------------------------------------
// Processor features

typedef u32 hx_cpu_feature_mask;

// A bit says the processor has the instructions, not that the system saves
// their registers: a caller of AVX or AVX-512 code also asks
// __builtin_cpu_supports, which checks the XSAVE state as well.

enum : u32 {
  HX_CPU_MMX = 1,
  HX_CPU_SSE = 2,
  HX_CPU_SSE2 = 4,
  HX_CPU_SSE3 = 8,
  HX_CPU_SSSE3 = 16,
  HX_CPU_SSE41 = 32,
  HX_CPU_SSE42 = 64,
  HX_CPU_POPCNT = 128,
  HX_CPU_MOVBE = 256,
  HX_CPU_AVX = 512,
  HX_CPU_AVX2 = 1024,
  HX_CPU_PCLMULQDQ = 2048,
  HX_CPU_AVX512F = 4096,
  HX_CPU_AVX512BW = 8192,
  HX_CPU_AVX512VL = 16384,
};

// Runs cpuid leaves 1 and 7 (sub-leaf 0) and builds the mask. Always probes.
hx_cpu_feature_mask hx_cpu_probe();

// The mask, probed on the first call and cached. Thread-safe: concurrent
// first calls may both probe; they store the same value.
hx_cpu_feature_mask hx_cpu_features();

// ---------------------------------------------------------------------------
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78)
//
// All three continue from `crc`: the register starts at ~crc and the result
// is the complement of the final register, so hx_crc32c(b, n, 0) is the
// standard CRC-32C and feeding a buffer in parts, passing each result on,
// equals one call over the whole buffer. All three give identical results.

// The SSE4.2 crc32 instruction, 8 bytes at a time.
// REQUIRES: length >= 1 and hx_cpu_features() & HX_CPU_SSE42.
u32 hx_crc32c_sse42(const void* buffer, u64 length, u32 crc);

// Portable table-driven twin (slicing by 8). Any length, 0 included.
u32 hx_crc32c_table(const void* buffer, u64 length, u32 crc);

// Chooses the instruction path when the processor has SSE4.2, the table
// otherwise. Any length; an empty buffer returns crc unchanged.
u32 hx_crc32c(const void* buffer, u64 length, u32 crc);

// ---------------------------------------------------------------------------
// MD5

// The MD5 compression function of RFC 1321 applied to `count` consecutive
// 64-byte blocks, updating the four state words. Padding and length are the
// caller's business. `blocks` needs no alignment.
void hx_md5_transform(u32 state[4], const void* blocks, u64 count);

// ---------------------------------------------------------------------------
// /proc/<pid>/stat

struct hx_proc_stat {
  i32 pid;
  char command[101];  // the process name, without its parentheses
  char state;
  i32 ppid, pgrp, session, tty_nr, tpgid;
  u64 flags, minflt, cminflt, majflt, cmajflt, utime, stime;
  i64 cutime, cstime, priority, nice;
  i32 num_threads;
  i64 itrealvalue;
  u64 starttime;
  u64 vsize;
  i64 rss;
  u64 rsslim, startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked, sigignore,
      sigcatch, wchan, nswap, cnswap;
  i32 exit_signal, processor;
  u64 rt_priority, policy;
};

// Zeroes the record and fills it from this process's /proc/<pid>/stat.
// Returns the number of fields converted (the process name counts as one),
// or: -1 for a NULL record, -2 when the file cannot be opened, -4 for a read
// or close failure, -5 when nothing could be converted.
// The name is taken from between the first '(' and the last ')', so names
// that hold blanks or parentheses do not shift the later fields.
int hx_proc_stat_read(hx_proc_stat* record);

// The same from an explicit file (used by tests to read fixture files).
int hx_proc_stat_read_path(hx_proc_stat* record, const char* path);

// The vsize field when at least 23 fields were converted, else 0 (for
// example when /proc is not mounted).
u64 hx_proc_stat_vsize();

// hx_proc_stat_vsize().
u64 hx_process_memory_size();

#endif
