// A populated BLOB sub-tree for the maintenance benchmarks (header-only):
// N BLOBs of a tagged header and 1-4 blocklet-list records each, made
// through the records module (zn_blob_store.h) as a parsed store makes
// them, on a real disk, and the plain copy of a sub-tree's files that
// those benchmarks run beside them.
//
// Shape. BLOB i (tag: 16-byte sequence tag i + 1) has 1 + (hash of i) % 4
// records of 64-256 elements each (29 bytes an element: 8-byte partial
// hashes with lengths), chosen from the seed. The first record goes in
// with the create (flushed, as a store acknowledges it); the later ones
// are appended in rotation over all BLOBs afterwards (record 2 of every
// BLOB, then record 3, ...), flushed every 512 appends, so a BLOB's
// segments lie far apart in the heap, as the records of streams stored
// side by side do: what a defragmentation puts back in order.
//
// Made once, kept: make_population builds the sub-tree in
// `<root>/<key>/blobs/` (key from the shape) and writes `<root>/<key>/done`
// last; a later call with the same shape finds it and returns at once (a
// population of 20,000 BLOBs takes minutes: every create syncs). A
// benchmark copies it (copy_tree) before changing it, so every round
// starts from the same bytes.
//
// Settings: the defaults with 16-byte sequence tags (BLOBTag 2), as a
// pool's; sub-tree number kPopulationSubTree.
//
// Errors: calls return false with a line on stderr; nothing here throws.
// Thread safety: none; one thread builds and copies.
#ifndef BENCH_SUPPORT_BLOB_POPULATION_H
#define BENCH_SUPPORT_BLOB_POPULATION_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace blob_population {

inline constexpr u32 kPopulationSubTree = 1;
inline constexpr u32 kTagWidth = 16;
inline constexpr u32 kElementBytes = 29;  // stored element: 8-byte hash with lengths
inline constexpr u32 kRecordOverhead = 20;

struct Shape {
  u64 blobs = 20000;
  u32 max_records = 4;  // 1 .. max_records records a BLOB
  u32 min_elements = 64;
  u32 max_elements = 256;
  u64 seed = 1;
};

// What a population holds (read back from `done` when it was kept).
struct Summary {
  u64 blobs = 0;
  u64 records = 0;
  u64 elements = 0;
  u64 data_bytes = 0;  // tagged headers and records, as stored in the strands
};

// The benchmark settings: defaults, 16-byte sequence tags. The caller
// destroys them.
inline zn_settings* population_settings() {
  zn_settings* s = zn_settings_create();
  zn_settings_set_defaults(s);
  zn_settings_set_integer(s, ZN_SETTING_BLOBTag, 2);
  return s;
}

// Prints and frees an error stack; true when there was none.
inline bool succeeded(u64 es, const char* what) {
  if (es == 0) return true;
  fprintf(stderr, "%s: ", what);
  es_print(es);
  es_free(es);
  return false;
}

inline u64 mix(u64 x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline u32 records_of(const Shape& shape, u64 i) {
  return 1 + static_cast<u32>(mix(shape.seed * 7919 + i) % shape.max_records);
}

inline u32 elements_of(const Shape& shape, u64 i, u32 record) {
  const u32 span = shape.max_elements - shape.min_elements + 1;
  return shape.min_elements + static_cast<u32>(mix(shape.seed + i * 8 + record) % span);
}

inline std::vector<u8> sequence_tag(u64 i) {
  std::vector<u8> t(kTagWidth, 0);
  for (int b = 0; b < 8; b++) t[8 + b] = static_cast<u8>((i + 1) >> (56 - 8 * b));
  return t;
}

// Record `record` of BLOB i: `count` elements numbered from `first`.
inline zn_blob_blocklet_list* record_list(u64 i, u32 record, u64 first, u32 count) {
  zn_blob_blocklet_list* l = zn_blob_blocklet_list_create(8, true);
  for (u64 e = first; e < first + count; e++) {
    u8 hash[8];
    const u64 h = mix(i * 1000003 + e);
    for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>(h >> (8 * b));
    zn_blob_blocklet_list_add(l, 4096 * e, hash, 8, 1 + static_cast<u32>((i + record) % 4096), 0,
                              3000, 4096, 0);
  }
  return l;
}

inline void never_corrupt(void*, u32 sub_tree, log_object*) {
  fprintf(stderr, "population sub-tree 0x%08X became corrupt\n", sub_tree);
  std::abort();
}

// Opens sub-tree kPopulationSubTree below `blob_dir` (ending with '/'),
// creating it empty first when asked. The caller closes the tree.
inline bool open_population(const std::string& blob_dir, zn_settings* settings, bool create,
                            zn_blob_bplus_tree** out) {
  *out = nullptr;
  if (create && !succeeded(zn_blob_bplus_tree_create_empty(blob_dir.c_str(), kPopulationSubTree,
                                                           settings, nullptr, nullptr),
                           "create the sub-tree"))
    return false;
  zn_blob_bplus_tree* tree = nullptr;
  if (!succeeded(
          zn_blob_bplus_tree_create(&tree, nullptr, kPopulationSubTree, blob_dir.c_str(), settings,
                                    nullptr, nullptr, nullptr, 0, never_corrupt, settings),
          "create the sub-tree object"))
    return false;
  if (!succeeded(zn_blob_bplus_tree_open(tree, nullptr), "open the sub-tree")) {
    zn_blob_bplus_tree_close(tree, nullptr);
    return false;
  }
  *out = tree;
  return true;
}

inline std::string key_of(const Shape& s) {
  char key[160];
  snprintf(key, sizeof key, "population_%llu_r%u_e%u-%u_s%llu",
           static_cast<unsigned long long>(s.blobs), s.max_records, s.min_elements, s.max_elements,
           static_cast<unsigned long long>(s.seed));
  return key;
}

// The file system type of a path, by name where known ("ext4", "xfs",
// "tmpfs", ...), else its magic number.
inline std::string file_system_of(const std::string& path) {
  struct statfs f;
  if (statfs(path.c_str(), &f) != 0) return "unknown";
  switch (static_cast<unsigned long>(f.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char t[32];
      snprintf(t, sizeof t, "0x%lx", static_cast<unsigned long>(f.f_type));
      return t;
    }
  }
}

// Builds (or finds) the population of `shape` below `root` (an existing
// directory); *blob_dir gets the BLOB directory holding the sub-tree.
inline bool make_population(const std::string& root, const Shape& shape, std::string* blob_dir,
                            Summary* summary) {
  const std::string dir = root + "/" + key_of(shape);
  *blob_dir = dir + "/blobs/";
  {
    std::ifstream done(dir + "/done");
    if (done >> summary->blobs >> summary->records >> summary->elements >> summary->data_bytes)
      return true;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  file_initialise();
  zn_settings* settings = population_settings();
  zn_blob_bplus_tree* tree = nullptr;
  if (!open_population(*blob_dir, settings, true, &tree)) {
    zn_settings_destroy(settings);
    return false;
  }
  *summary = Summary();
  bool ok = true;
  // Every BLOB with its first record, one flushed create each.
  for (u64 i = 0; i < shape.blobs && ok; i++) {
    zn_blob_header* h = zn_blob_header_create(settings);
    const std::vector<u8> tag = sequence_tag(i);
    zn_blob_header_set_tag(h, tag.data());
    zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
    u64 elements = 0;
    for (u32 r = 0; r < records_of(shape, i); r++) elements += elements_of(shape, i, r);
    zn_blob_header_set_length(h, 4096 * elements);
    zn_blob_header_set_reference_counts(h, 1, static_cast<u32>(1 + i % 3));
    zn_blob_header_set_clusters(h, 1, 1, 4096);
    zn_blob_header_set_sequence_number(h, i + 1);
    const u32 n = elements_of(shape, i, 0);
    zn_blob_blocklet_list* l = record_list(i, 0, 0, n);
    zn_blob_store* s = nullptr;
    ok = succeeded(zn_blob_bplus_tree_create_blob(tree, h, l, nullptr, &s), "create a BLOB");
    zn_blob_bplus_tree_free_blob_store(s);
    zn_blob_blocklet_list_destroy(l);
    zn_blob_header_destroy(h);
    summary->blobs++;
    summary->records++;
    summary->elements += n;
    summary->data_bytes += 104 + kTagWidth + 16 + kRecordOverhead + u64{kElementBytes} * n;
  }
  // The later records in rotation: record 2 of every BLOB, then 3, then 4.
  u64 appends = 0;
  for (u32 r = 1; r < shape.max_records && ok; r++) {
    for (u64 i = 0; i < shape.blobs && ok; i++) {
      if (r >= records_of(shape, i)) continue;
      u64 first = 0;
      for (u32 before = 0; before < r; before++) first += elements_of(shape, i, before);
      const std::vector<u8> tag = sequence_tag(i);
      zn_blob_bplus_tree_iterator* it = nullptr;
      ok = succeeded(zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD,
                                                        tag.data(), nullptr, &it),
                     "find a BLOB");
      zn_blob_store* s = nullptr;
      if (ok) ok = succeeded(zn_blob_bplus_tree_open_blob_store(it, nullptr, &s), "open a BLOB");
      if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
      const u32 n = elements_of(shape, i, r);
      zn_blob_blocklet_list* l = record_list(i, r, first, n);
      if (ok)
        ok = succeeded(zn_blob_bplus_tree_write_blocklets(s, first, l, nullptr), "append a record");
      zn_blob_blocklet_list_destroy(l);
      zn_blob_bplus_tree_free_blob_store(s);
      summary->records++;
      summary->elements += n;
      summary->data_bytes += kRecordOverhead + u64{kElementBytes} * n;
      if (ok && ++appends % 512 == 0)
        ok = succeeded(zn_blob_bplus_tree_flush(tree, nullptr, true), "flush");
    }
  }
  if (ok) ok = succeeded(zn_blob_bplus_tree_flush(tree, nullptr, true), "flush");
  zn_blob_bplus_tree_close(tree, nullptr);
  zn_settings_destroy(settings);
  if (!ok) return false;
  std::ofstream done(dir + "/done");
  done << summary->blobs << ' ' << summary->records << ' ' << summary->elements << ' '
       << summary->data_bytes << '\n';
  return static_cast<bool>(done);
}

// ------------------------------------------------------------ plain copy

// Copies one file: read, write (through `buffer`, a chunk at a time),
// fdatasync.
inline bool copy_file(const std::string& from, const std::string& to, std::vector<char>& buffer,
                      u64* bytes) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  while (ok) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      ok = put > 0;
      if (ok) done += put;
    }
    *bytes += static_cast<u64>(got);
  }
  if (ok) ok = fdatasync(out) == 0;
  if (out >= 0) close(out);
  close(in);
  return ok;
}

inline bool sync_directory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The plain copy of a directory tree (regular files and directories):
// each file read, written and fdatasynced, each new directory synced.
// `to` must not exist. *bytes gets the file bytes copied.
inline bool copy_tree(const std::string& from, const std::string& to, u64* bytes) {
  if (mkdir(to.c_str(), 0755) != 0) return false;
  DIR* d = opendir(from.c_str());
  if (d == nullptr) return false;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string source = from + "/" + name, target = to + "/" + name;
    if (lstat(source.c_str(), &st) != 0) {
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode))
      ok = copy_tree(source, target, bytes);
    else if (S_ISREG(st.st_mode))
      ok = copy_file(source, target, buffer, bytes);
    if (!ok) break;
  }
  closedir(d);
  return ok && sync_directory(to);
}

}  // namespace blob_population

#endif
