// The journal file's add on a real disk, beside the same bytes rewritten
// by plain POSIX calls and beside a bare append, in the same run.
//   add          zn_journal_add_blob of a new tag to a journal of N
//                entries at tag width 16 (N = 0, 1000, 5000, 19000; the
//                last near the default 512 KiB limit), the tag then
//                removed so the next add's write cancels it and the
//                journal stays at N + 1 entries: the whole file rewritten
//                through <name>.tmp, synced, renamed, directory synced.
//   plain        the peer: the same bytes (the journal file as the add left
//                it) written to a temporary by write(), fdatasync, close,
//                rename over the target, fsync of the directory.
//   append       the floor: one 42-byte record appended with fdatasync, as
//                a log that never rewrites would pay.
// Also printed: the syncs (file and directory) one add makes, counted by
// the crash seam's record. Rounds are interleaved (every subject of every
// size once per round); figures are medians with the load average before
// and after. Target: the add within 1.25x the plain rewrite; the gap to
// the append is the format's cost, reported.
// ZN_JOURNAL_BENCH_DIR puts the files elsewhere (default: a directory
// beside the program's working directory); ZN_JOURNAL_BENCH_ROUNDS (15).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/rounds.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/settings/zn_settings.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u64 kWidth = 16;

std::vector<u8> tag_of(u64 n) {
  std::vector<u8> t(kWidth, 0);
  memcpy(t.data(), &n, sizeof n);
  t[kWidth - 1] = 0x7E;
  return t;
}

std::vector<u8> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The plain peer: the whole file rewritten beside the target and renamed.
bool plain_rewrite(const std::string& dir, const std::vector<u8>& bytes) {
  const std::string target = dir + "/plain.dat", temporary = target + ".tmp";
  const int fd = open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = fdatasync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ok = ok && d >= 0 && fsync(d) == 0;
  if (d >= 0) close(d);
  return ok;
}

// Syncs (file and directory) recorded by the seam while `work` runs.
template <class Work>
u64 count_syncs(const std::string& record, Work&& work) {
  const int fd = open(record.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  if (fd < 0) return 0;
  const hx_seam_plan plan = {0, HX_SEAM_FAIL_EIO, fd};
  hx_crash_seam_arm(&plan);
  work();
  hx_crash_seam_disarm();
  close(fd);
  const std::vector<u8> r = read_all(record);
  unlink(record.c_str());
  u64 syncs = 0;
  for (size_t at = 0; at + sizeof(hx_seam_record_header) <= r.size();) {
    hx_seam_record_header h;
    memcpy(&h, &r[at], sizeof h);
    if (h.op == HX_SEAM_SYNC || h.op == HX_SEAM_SYNC_DIRECTORY) syncs++;
    at += sizeof h + h.path_length + h.path2_length + (h.op == HX_SEAM_WRITE ? h.length : 0);
  }
  return syncs;
}

struct Size {
  u64 entries = 0;
  zn_journal* journal = nullptr;
  std::string dir;
  std::vector<double> add, plain, append;
  u64 syncs = 0;
  u64 file_bytes = 0;
  u64 next_tag = 0;
};

void BM_JournalAdd(benchmark::State& state) {
  file_initialise();
  const char* env_dir = getenv("ZN_JOURNAL_BENCH_DIR");
  const std::string root = env_dir != nullptr ? env_dir : "zn_journal_bench_data";
  const int rounds =
      getenv("ZN_JOURNAL_BENCH_ROUNDS") != nullptr ? atoi(getenv("ZN_JOURNAL_BENCH_ROUNDS")) : 15;
  mkdir(root.c_str(), 0755);
  struct statfs fs {};
  statfs(root.c_str(), &fs);
  zn_settings* settings = zn_settings_create();  // MD5 hashes: tag width 16
  zn_statistics* stats = zn_statistics_create();
  std::vector<Size> sizes;
  for (u64 n : {0u, 1000u, 5000u, 19000u}) {
    sizes.emplace_back();
    sizes.back().entries = n;
  }
  bool ok = true;

  for (Size& s : sizes) {
    s.dir = root + "/n" + std::to_string(s.entries);
    mkdir(s.dir.c_str(), 0755);
    const std::string name = s.dir + "/0000.dat";
    unlink(name.c_str());
    u64 es = zn_journal_open(name.c_str(), nullptr, settings, stats, false, &s.journal);
    array_t* tags = array_create(kWidth);
    for (u64 i = 0; i < s.entries; i++) array_append(tags, tag_of(i).data());
    if (es == 0 && s.entries > 0) es = zn_journal_add_blobs(s.journal, nullptr, tags);
    array_destroy(tags);
    if (es != 0) {
      es_free(es);
      ok = false;
      break;
    }
    s.next_tag = s.entries;
  }

  // One add of each subject: what a round times.
  auto add = [&](Size& s) {
    const std::vector<u8> t = tag_of(s.next_tag++);
    const u64 es = zn_journal_add_blob(s.journal, nullptr, t.data());
    zn_journal_remove_blob(s.journal, t.data());
    if (es != 0) es_free(es);
    return es == 0;
  };
  for (Size& s : sizes) {
    if (!ok) break;
    s.syncs = count_syncs(s.dir + "/record", [&] { ok = add(s) && ok; });
    s.file_bytes = zn_journal_get_size(s.journal);
  }
  const std::string load_before = load_average();
  const u8 record[42] = {0};
  for (int r = 0; r < rounds && ok; r++) {
    for (Size& s : sizes) {
      auto t0 = Clock::now();
      ok = add(s) && ok;
      s.add.push_back(seconds_since(t0));
      const std::vector<u8> bytes = read_all(s.dir + "/0000.dat");
      t0 = Clock::now();
      ok = plain_rewrite(s.dir, bytes) && ok;
      s.plain.push_back(seconds_since(t0));
      const int fd = open((s.dir + "/append.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
      t0 = Clock::now();
      ok = fd >= 0 && write(fd, record, sizeof record) == sizeof record && fdatasync(fd) == 0 && ok;
      s.append.push_back(seconds_since(t0));
      if (fd >= 0) close(fd);
    }
  }
  if (!ok) state.SkipWithError("a journal write or a peer's I/O failed");
  for (auto _ : state) {
  }

  printf("\n%s (file system magic 0x%lx); load average before: %s, after: %s; %d rounds, medians\n",
         root.c_str(), static_cast<unsigned long>(fs.f_type), load_before.c_str(),
         load_average().c_str(), rounds);
  printf("%8s %9s %10s %10s %8s %10s %9s %7s\n", "entries", "file KiB", "add ms", "plain ms",
         "x plain", "append ms", "x append", "syncs");
  for (Size& s : sizes) {
    const double a = median(s.add) * 1e3, p = median(s.plain) * 1e3, b = median(s.append) * 1e3;
    printf("%8lu %9.1f %10.3f %10.3f %8.2f %10.3f %9.1f %7lu\n",
           static_cast<unsigned long>(s.entries), s.file_bytes / 1024.0, a, p, p > 0 ? a / p : 0, b,
           b > 0 ? a / b : 0, static_cast<unsigned long>(s.syncs));
    const std::string key = "n" + std::to_string(s.entries);
    state.counters[key + "_add_ms"] = a;
    state.counters[key + "_x_plain"] = p > 0 ? a / p : 0;
    const u64 es = zn_journal_close(s.journal, nullptr, true);
    if (es != 0) es_free(es);
  }
  zn_statistics_destroy(stats);
  zn_settings_destroy(settings);
}

BENCHMARK(BM_JournalAdd)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
