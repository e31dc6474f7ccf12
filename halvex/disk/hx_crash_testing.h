// Crash testing of disk structures (test support, header-only): a harness
// that runs a workload with the crash seam (hx_crash_seam.h) armed at each
// of its mutating operations in turn, a builder of what a power cut leaves
// on disk, and a field mutator that forges headers whose digests still
// match. Included by tests only; nothing here is linked into a deliverable.
//
// ---------------------------------------------------------------- contract
//
// A workload is a callable `int work()` run in a forked child: 0 when it
// finished as it wanted, anything else (up to 85) when an operation failed
// and it gave up. It does its file I/O through the file layer (hx_file,
// hx_file_parallel, hx_io, array files and everything built on them), on
// descriptors rather than streams where a power cut is to be rebuilt, and
// names files by absolute paths below Options::root. It must not write to
// the test's output in a way that needs flushing: the child ends with
// _exit, never with exit handlers or gtest's own checks.
//
// run_each_operation(options, setup, work, check) does, for k = 1, 2, ...:
//   1. setup() in the parent: put root in the state the workload starts from
//      (the root directory exists; setup removes or writes what it likes);
//   2. fork; the child arms the seam at operation k with options.fault,
//      runs work() and exits with its result; the parent waits;
//   3. for HX_SEAM_POWER_CUT, for each seed of options.seeds (one of them
//      in a strided run under a sanitizer, below): the parent rewrites root
//      as a power cut would have left it (build_power_cut_image) and calls
//      check(outcome) once per seed; otherwise check(outcome) once on the
//      tree as the child left it (a killed process: what it wrote is in the
//      page cache and stays).
// It stops after the first k that the workload completes without reaching
// (every operation has then been hit once) and returns the workload's
// operation count, or stops early (returns HX_NONE64) past
// options.max_operations. check sees the tree quiescent and may reopen,
// read and assert anything; gtest assertions are fine there (the parent).
//
// Points: options.stride 1 arms every operation; above 1 a deterministic
// subset instead. Left at 0 it is test_size::CrashStride for the fault
// (stride_of): in the normal tree 1 for HX_SEAM_EXIT and 4 for the other
// faults, 64 for every fault under a sanitizer. KORVANE_CRASH_EVERY_POINT=1
// in the environment makes every run arm every operation (a full run by
// hand or in a soak; CI takes the strides). A strided run first runs armed
// nowhere, which records the workload's operations; then k runs over crash_points(): the first and
// last operations, every stride-th from the first, and the first operation
// of each kind (what it does and the name of the file it does it to,
// digits aside), then on past the last as above. A workload whose first
// run does not complete is run at every operation. check sees the same
// Outcomes, fewer of them.
//
// Seeds: a power cut's point is rebuilt and checked once per seed, except
// in a strided run under a sanitizer, where the points take the seeds in
// turn (the i-th point armed, counting from 0, the seed at i modulo their
// number): each image a seed builds goes through the same recovery code,
// and what a sanitizer looks for there (a read past a torn record, a freed
// buffer used) shows on the images of every seed, a point apiece, at a
// fraction of the checks. The normal tree, a stride of 1 and
// KORVANE_CRASH_EVERY_POINT=1 check every seed at every point;
// seeds_a_point tells a test that counts its checks which it gets.
//
// Faults (hx_seam_fault): FAIL_EIO, FAIL_ENOSPC (code 50007), FAIL_ENOMEM
// (50010) and SHORT_WRITE make operation k fail and let the workload go on
// (it sees the error; Outcome::completed is then true and result is its
// exit value); EXIT ends the child at operation k, the operation not done;
// POWER_CUT ends it the same way and the parent rebuilds.
//
// A power cut (build_power_cut_image): every file is rebuilt from its
// bytes at its last sync (file_sync and everything that calls it; the
// state before the run counts as synced) plus each later write and length
// change kept or dropped by the seed, in order; at most one kept write,
// chosen by the seed, is torn: only a prefix of it lands, cut at a
// 512-byte boundary inside it or, by the seed, at any byte. Directory
// entries (create, make-directory, rename, delete) stand only where a
// later sync of the directory holding them covers them; the two halves of
// a rename count separately (the new name needs its directory synced, the
// old name's removal its own). An uncovered create is undone, an uncovered
// delete brings the file back with its durable bytes. Same records and
// seed: same image. Files and directories outside root are left alone.
//
// Field mutator: mutate_field sets, or XORs, a little-endian field of 1 to
// 8 bytes at an offset of a byte image, then recomputes any MD5 digests
// named (over [from, from + length), stored at `at`), in the order given,
// so a test can forge a header that passes its digest yet says something
// hostile. mutate_file_field does the same on a file in place.
//
// Thread safety: run_each_operation forks; call it from the test's main
// thread while no other thread of the test runs.
#ifndef HALVEX_DISK_HX_CRASH_TESTING_H
#define HALVEX_DISK_HX_CRASH_TESTING_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_types.h"
#include "testsupport/test_size.h"

namespace hx_crash {

// ---------------------------------------------------------------- records

// One operation the child recorded, or the end record the harness appends
// when the workload returns (op 0: ino its result, offset 1 when operation
// k was reached, length the operations numbered).
struct Record {
  u32 op = 0;
  u64 ino = 0;
  u64 offset = 0;
  u64 length = 0;
  std::string path;
  std::string path2;
  std::vector<u8> data;  // the bytes of a write
};

// The bytes of a file, read in one call: a record file holds every byte a
// workload wrote, and a workload that makes a store writes megabytes at
// each point, which a byte-at-a-time read made the largest cost of a run.
// Empty when the file cannot be read.
inline std::vector<u8> whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<u8> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The records of a record file; a record cut short at the end is dropped.
inline std::vector<Record> read_records(const std::string& file) {
  const std::vector<u8> all = whole_file(file);
  std::vector<Record> out;
  u64 at = 0;
  while (at + sizeof(hx_seam_record_header) <= all.size()) {
    hx_seam_record_header h;
    std::memcpy(&h, all.data() + at, sizeof h);
    u64 data = h.op == HX_SEAM_WRITE ? h.length : 0;
    u64 size = sizeof h + h.path_length + h.path2_length + data;
    if (at + size > all.size()) break;
    const char* p = reinterpret_cast<const char*>(all.data() + at + sizeof h);
    Record r;
    r.op = h.op;
    r.ino = h.ino;
    r.offset = h.offset;
    r.length = h.length;
    r.path.assign(p, h.path_length);
    r.path2.assign(p + h.path_length, h.path2_length);
    const u8* d = all.data() + at + sizeof h + h.path_length + h.path2_length;
    r.data.assign(d, d + data);
    out.push_back(std::move(r));
    at += size;
  }
  return out;
}

// ---------------------------------------------------------------- snapshots

// A tree as the parent saw it before the run: every regular file with its
// bytes and inode, every directory (absolute paths, no trailing '/').
struct Snapshot {
  std::map<std::string, std::vector<u8>> files;
  std::map<std::string, u64> inos;
  std::set<std::string> directories;
};

inline Snapshot take_snapshot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  Snapshot s;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      s.directories.insert(path);
    } else if (S_ISREG(st.st_mode)) {
      s.files[path] = whole_file(path);
      s.inos[path] = static_cast<u64>(st.st_ino);
    }
  }
  return s;
}

// ---------------------------------------------------------------- power cut

namespace detail {

// A root as the seam records directories: without trailing slashes.
inline std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

inline std::string parent_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

inline bool inside(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// A file by inode and generation: an inode number freed by a delete and
// given to a new file is a different file.
typedef std::pair<u64, u64> Key;

// A namespace: names of regular files and the directories.
struct Names {
  std::map<std::string, Key> files;
  std::set<std::string> directories;

  void remove_tree(const std::string& path) {
    files.erase(path);
    directories.erase(path);
    for (auto it = files.begin(); it != files.end();)
      it = inside(it->first, path) ? files.erase(it) : std::next(it);
    for (auto it = directories.begin(); it != directories.end();)
      it = inside(*it, path) ? directories.erase(it) : std::next(it);
  }
  // Copies what `from` (in `source`) names to `to` here.
  void copy_tree(const Names& source, const std::string& from, const std::string& to) {
    if (source.directories.count(from)) directories.insert(to);
    for (const auto& f : source.files)
      if (f.first == from || inside(f.first, from))
        files[to + f.first.substr(from.size())] = f.second;
    for (const auto& d : source.directories)
      if (inside(d, from)) directories.insert(to + d.substr(from.size()));
  }
};

inline void apply(std::vector<u8>& bytes, const Record& r, u64 keep) {
  if (r.op == HX_SEAM_SET_LENGTH) {
    bytes.resize(r.length);
    return;
  }
  if (bytes.size() < r.offset + keep) bytes.resize(r.offset + keep);
  std::copy(r.data.begin(), r.data.begin() + static_cast<long>(keep),
            bytes.begin() + static_cast<long>(r.offset));
}

}  // namespace detail

// The tree a power cut after `records` leaves under root, given the tree
// before them; see the contract above for the choices the seed makes.
inline Snapshot power_cut_image(const std::string& root_text, const Snapshot& before,
                                const std::vector<Record>& records, u64 seed) {
  const std::string root = detail::trimmed(root_text);
  using detail::Key;
  std::map<u64, u64> generation;  // inode → its current generation
  std::map<Key, std::vector<u8>> durable;
  std::map<Key, std::vector<const Record*>> pending;
  detail::Names live, kept;
  for (const auto& f : before.files) {
    Key k{before.inos.at(f.first), 0};
    durable[k] = f.second;
    live.files[f.first] = k;
  }
  live.directories = before.directories;
  kept = live;
  auto key_of = [&](u64 ino) { return Key{ino, generation[ino]}; };

  // The last directory sync of each directory, by record index.
  std::map<std::string, size_t> last_sync;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].op == HX_SEAM_SYNC_DIRECTORY) last_sync[records[i].path] = i;
  auto covered = [&](const std::string& path, size_t i) {
    auto it = last_sync.find(detail::parent_of(path));
    return it != last_sync.end() && it->second > i;
  };

  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    switch (r.op) {
      case HX_SEAM_WRITE:
      case HX_SEAM_SET_LENGTH:
        pending[key_of(r.ino)].push_back(&r);
        break;
      case HX_SEAM_SYNC: {
        Key k = key_of(r.ino);
        for (const Record* p : pending[k]) detail::apply(durable[k], *p, p->data.size());
        pending[k].clear();
        break;
      }
      case HX_SEAM_CREATE: {
        if (durable.count(key_of(r.ino)) != 0) generation[r.ino]++;
        Key k = key_of(r.ino);
        durable[k].clear();
        live.files[r.path] = k;
        if (covered(r.path, i)) kept.files[r.path] = k;
        break;
      }
      case HX_SEAM_MAKE_DIRECTORY:
        live.directories.insert(r.path);
        if (covered(r.path, i)) kept.directories.insert(r.path);
        break;
      case HX_SEAM_RENAME: {
        detail::Names moved;
        moved.copy_tree(live, r.path, r.path2);
        // A file the run did not see made (a name from outside the seam)
        // is known by the inode the record carries.
        if (moved.files.empty() && moved.directories.empty() && r.ino != 0)
          moved.files[r.path2] = key_of(r.ino);
        live.remove_tree(r.path2);
        live.copy_tree(moved, r.path2, r.path2);
        live.remove_tree(r.path);
        if (covered(r.path2, i)) {
          kept.remove_tree(r.path2);
          kept.copy_tree(moved, r.path2, r.path2);
        }
        if (covered(r.path, i)) kept.remove_tree(r.path);
        break;
      }
      case HX_SEAM_DELETE:
        live.remove_tree(r.path);
        if (covered(r.path, i)) kept.remove_tree(r.path);
        break;
      default:
        break;
    }
  }

  // The seed's choices over the writes and length changes after each
  // file's last sync, in record order.
  std::mt19937_64 rng(seed);
  std::map<const Record*, Key> owner;
  for (auto& p : pending)
    for (const Record* r : p.second) owner[r] = p.first;
  std::vector<std::pair<Key, const Record*>> later;
  for (const Record& r : records) {
    auto it = owner.find(&r);
    if (it != owner.end()) later.emplace_back(it->second, &r);
  }
  std::vector<bool> keep(later.size());
  std::vector<size_t> writes;
  for (size_t i = 0; i < later.size(); ++i) {
    keep[i] = (rng() & 1) != 0;
    if (keep[i] && later[i].second->op == HX_SEAM_WRITE && later[i].second->length > 1)
      writes.push_back(i);
  }
  size_t torn = later.size();
  bool any_byte = false;
  if (!writes.empty() && (rng() % 2) == 0) {
    torn = writes[rng() % writes.size()];
    any_byte = (rng() % 2) == 0;
  }
  std::map<Key, std::vector<u8>> bytes = durable;
  for (size_t i = 0; i < later.size(); ++i) {
    if (!keep[i]) continue;
    const Record& r = *later[i].second;
    u64 n = r.op == HX_SEAM_WRITE ? r.length : 0;
    if (i == torn) {
      // A prefix: up to a 512-byte boundary inside the write, or any byte.
      u64 first = (r.offset / 512 + 1) * 512;
      if (!any_byte && first < r.offset + r.length) {
        u64 boundaries = (r.offset + r.length - 1 - first) / 512 + 1;
        n = first + 512 * (rng() % boundaries) - r.offset;
      } else {
        n = 1 + rng() % (r.length - 1);
      }
    }
    detail::apply(bytes[later[i].first], r, n);
  }

  Snapshot image;
  for (const auto& d : kept.directories)
    if (d == root || detail::inside(d, root)) image.directories.insert(d);
  for (const auto& f : kept.files) {
    if (!detail::inside(f.first, root)) continue;
    image.files[f.first] = bytes[f.second];
    image.inos[f.first] = f.second.first;
  }
  return image;
}

// Replaces everything below root by the image (root itself stays).
inline void write_image(const std::string& root, const Snapshot& image) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec))
    std::filesystem::remove_all(entry.path(), ec);
  for (const auto& d : image.directories)
    if (d != root) std::filesystem::create_directories(d, ec);
  for (const auto& f : image.files) {
    std::filesystem::create_directories(detail::parent_of(f.first), ec);
    std::ofstream out(f.first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.second.data()),
              static_cast<std::streamsize>(f.second.size()));
  }
}

// power_cut_image, written over root.
inline void build_power_cut_image(const std::string& root, const Snapshot& before,
                                  const std::vector<Record>& records, u64 seed) {
  write_image(root, power_cut_image(root, before, records, seed));
}

// ---------------------------------------------------------------- harness

struct Options {
  std::string root;                    // absolute, existing; what the workload changes
  hx_seam_fault fault = HX_SEAM_EXIT;  // what happens at operation k
  std::vector<u64> seeds = {1, 2, 3};  // HX_SEAM_POWER_CUT: one image (and check) per seed
  u64 max_operations = 100000;         // a workload longer than this is a test failure
  u64 stride = 0;                      // 1: every operation; 0: stride_of; see "Points"
  std::string record_file;             // the child's record; "" gives root + ".record"
};

// The stride a run of these options takes: options.stride when set, else
// the tree's for the fault (test_size::CrashStride); 1 whatever was asked
// when KORVANE_CRASH_EVERY_POINT=1 is in the environment.
inline u64 stride_of(const Options& o) {
  const char* every = getenv("KORVANE_CRASH_EVERY_POINT");
  if (every != nullptr && std::string(every) == "1") return 1;
  if (o.stride != 0) return o.stride;
  return test_size::CrashStride(o.fault == HX_SEAM_EXIT);
}

// The seeds a power cut's point of a run of these options is checked with:
// every one of options.seeds, or one of them in turn (see "Seeds").
inline u64 seeds_a_point(const Options& o) {
  return test_size::kSanitized && stride_of(o) > 1 ? 1 : o.seeds.size();
}

// What check() learns of one run.
struct Outcome {
  u64 k = 0;  // the operation the seam was armed at
  hx_seam_fault fault = HX_SEAM_EXIT;
  bool fired = false;      // the workload reached operation k
  bool completed = false;  // the workload returned (it was not ended at the seam)
  int result = -1;         // its return value when completed
  u64 seed = 0;            // HX_SEAM_POWER_CUT: the image's seed
  u64 operations = 0;      // operations numbered in the child (completed runs)
};

// Runs one child with the seam armed at k; the records it left.
template <class Work>
Outcome run_once(const Options& o, u64 k, Work& work, std::vector<Record>* records) {
  const std::string file = o.record_file.empty() ? o.root + ".record" : o.record_file;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Outcome out;
  out.k = k;
  out.fault = o.fault;
  if (fd < 0) return out;
  pid_t pid = fork();
  if (pid < 0) {
    close(fd);
    return out;
  }
  if (pid == 0) {
    hx_seam_plan plan{k, o.fault, fd};
    hx_crash_seam_arm(&plan);
    int result = work();
    const bool fired = hx_crash_seam_fired();
    const u64 count = hx_crash_seam_count();
    hx_crash_seam_disarm();
    hx_seam_record_header end{};
    end.ino = static_cast<u64>(result);
    end.offset = fired ? 1 : 0;
    end.length = count;
    ssize_t ignored = write(fd, &end, sizeof end);
    (void)ignored;
    _exit(result < 0 || result > 85 ? 85 : result);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(fd);
  *records = read_records(file);
  unlink(file.c_str());
  if (!records->empty() && records->back().op == 0) {
    out.completed = true;
    out.result = static_cast<int>(records->back().ino);
    out.fired = records->back().offset != 0;
    out.operations = records->back().length;
    records->pop_back();
  } else {
    out.fired = WIFEXITED(status) && WEXITSTATUS(status) == HX_SEAM_EXIT_STATUS;
  }
  return out;
}

// The operations a strided run arms, ascending, from the records of a run
// armed nowhere (one record an operation) and the tree before it: 1 and
// `operations`, every stride-th from 1, and the first of each kind. A kind is the record's op and
// the name of its file without its folder and with each run of digits as one '#' (array files
// 0.dat, 1.dat are one kind); a write or sync is known by its inode, named by the tree before the
// run or by the create or rename that made it. With no record per operation (a rename across file
// systems is not recorded) the kinds are left out.
inline std::vector<u64> crash_points(const Snapshot& before, const std::vector<Record>& records,
                                     u64 operations, u64 stride) {
  std::set<u64> points;
  if (operations == 0) return {};
  if (stride == 0) stride = 1;
  for (u64 k = 1; k <= operations; k += stride) points.insert(k);
  points.insert(operations);
  if (records.size() == operations) {
    auto kind_name = [](const std::string& path) {
      std::string name = path.substr(path.rfind('/') + 1), out;
      for (char c : name)
        if (c < '0' || c > '9')
          out += c;
        else if (out.empty() || out.back() != '#')
          out += '#';
      return out;
    };
    std::map<u64, std::string> names;  // inode → the kind name of its file
    for (const auto& f : before.inos) names[f.second] = kind_name(f.first);
    std::set<std::string> kinds;  // the kinds met so far
    for (u64 i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      if ((r.op == HX_SEAM_CREATE || r.op == HX_SEAM_RENAME) && r.ino != 0)
        names[r.ino] = kind_name(r.op == HX_SEAM_RENAME ? r.path2 : r.path);
      std::string name = r.path.empty() ? names[r.ino] : kind_name(r.path);
      if (kinds.insert(std::to_string(r.op) + " " + name).second) points.insert(i + 1);
    }
  }
  return std::vector<u64>(points.begin(), points.end());
}

template <class Setup, class Work, class Check>
u64 run_each_operation(const Options& options, Setup&& setup, Work&& work, Check&& check) {
  Options o = options;
  o.root = detail::trimmed(o.root);
  o.stride = stride_of(o);
  // One run armed at k, checked; true when the workload ran to its end
  // without reaching k (every operation has been hit).
  u64 operations = 0;
  const bool seeds_in_turn = seeds_a_point(o) < o.seeds.size();
  u64 armed = 0;  // the points armed so far: the next one's turn of the seeds
  auto one = [&](u64 k) {
    setup();
    Snapshot before = take_snapshot(o.root);
    std::vector<Record> records;
    Outcome out = run_once(o, k, work, &records);
    const u64 turn = armed++;
    if (o.fault == HX_SEAM_POWER_CUT) {
      for (u64 i = 0; i < o.seeds.size(); ++i) {
        if (seeds_in_turn && i != turn % o.seeds.size()) continue;
        out.seed = o.seeds[i];
        build_power_cut_image(o.root, before, records, out.seed);
        check(out);
      }
    } else {
      check(out);
    }
    operations = out.operations;
    return out.completed && !out.fired;
  };
  u64 k = 1;
  if (o.stride > 1) {
    setup();
    Snapshot before = take_snapshot(o.root);
    std::vector<Record> records;
    Outcome plain = run_once(o, 0, work, &records);
    if (plain.completed) {
      if (plain.operations > o.max_operations) return HX_NONE64;
      for (u64 point : crash_points(before, records, plain.operations, o.stride))
        if (one(point)) return operations;
      k = plain.operations + 1;
    }
  }
  for (; k <= o.max_operations; ++k)
    if (one(k)) return operations;
  return HX_NONE64;
}

// ---------------------------------------------------------------- field mutator

enum class Edit { set, flip };

// An MD5 digest to recompute: over [from, from + length), stored at `at`.
struct Digest {
  u64 from;
  u64 length;
  u64 at;
};

// Sets (Edit::set) or XORs (Edit::flip) the little-endian field of `width`
// bytes (1 to 8) at `offset` with `value`, then recomputes each digest in
// order. False, and nothing changed, when a field or digest lies outside
// the bytes.
inline bool mutate_field(std::vector<u8>& bytes, u64 offset, u32 width, u64 value, Edit edit,
                         std::initializer_list<Digest> digests = {}) {
  if (width == 0 || width > 8 || offset > bytes.size() || bytes.size() - offset < width)
    return false;
  for (const Digest& d : digests)
    if (d.from > bytes.size() || bytes.size() - d.from < d.length || d.at > bytes.size() ||
        bytes.size() - d.at < 16)
      return false;
  for (u32 i = 0; i < width; ++i) {
    u8 b = static_cast<u8>(value >> (8 * i));
    bytes[offset + i] = edit == Edit::set ? b : static_cast<u8>(bytes[offset + i] ^ b);
  }
  for (const Digest& d : digests)
    sf_md5_buffer(bytes.data() + d.from, d.length, bytes.data() + d.at);
  return true;
}

// mutate_field on a file's bytes, written back in place (same length).
inline bool mutate_file_field(const std::string& path, u64 offset, u32 width, u64 value, Edit edit,
                              std::initializer_list<Digest> digests = {}) {
  std::vector<u8> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!mutate_field(bytes, offset, width, value, edit, digests)) return false;
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace hx_crash

#endif
