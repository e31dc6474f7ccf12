// Where cluster bodies live on disk: the naming rule from a cluster number
// to its directory and file, the creation and restoration of the directory
// tree, and the search for the highest cluster that has a body file.
//
// Every body lies below "<root>/cluster_bodies/", in a tree of D - 1
// directory levels of at most F entries each (F = ClusterTreeFurcation,
// D = ClusterTreeDepth, read once at construction: both are fixed when the
// pool is created, so bodies never move). With n = cluster - 1 and
// digit(n, L) the base-F digit of n at level L:
//   directory  bodies directory + for L = D - 1 .. 1: "%02u_%04lu/" (L, digit)
//   file       "%04lu.dat" or "%04lu.tmp" (digit(n, 0)), cut to 8 characters
// so a leaf directory holds F consecutive clusters, and with F above 9999 a
// five-digit index gives "12345.da" / "12345.tm". With F = 256, D = 4 cluster
// 257 is "cluster_bodies/03_0000/02_0000/01_0001/0000.dat".
//
// Cluster numbers start at 1; every operation taking one asserts it is not 0
// ("Cluster is zero."). NULL file paths are the assertion "NULL file path
// object.".
//
// Errors: the block store's error stacks (0 for success), as the counting
// wrappers (base/zn_wrap.h) code them; every file-system call goes through
// those wrappers, so the statistics count them and the crash harness sees
// them. A directory that already exists is success wherever one is created.
// Foreign entries (names the rule never makes) are logged at Warning as
// "Found foreign file \"%s\" in repository. Ignored." and left alone.
//
// Durability: create_directories and recreate_directories sync the parent
// of each directory they create (or make sure of) before going deeper, so a
// directory that a body is later written into survives a power cut.
//
// Thread safety: no lock and no cached state of the disk; the directory
// operations are idempotent, so a tree holding its own mutex and a writer
// restoring a vanished chain may run them at the same time. The object is
// otherwise used by one thread at a time.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_PATH_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_PATH_H

#include <string>

#include "halvex/disk/hx_file_path.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct zn_settings;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_BODY_TREE_PATH_MAG1 = ZN_KIND_CLUSTER_BODY_TREE_PATH;
inline constexpr u32 ZN_CLUSTER_BODY_TREE_PATH_MAG2 = 0x5cca247a;

// The name of the bodies directory below the root directory.
inline constexpr const char* ZN_CLUSTER_BODIES_DIRECTORY = "cluster_bodies";

namespace zn {

class ClusterBodyTreePath : public hx::Object, private hx::Uncopyable {
 public:
  // Reads ClusterTreeFurcation (F) and ClusterTreeDepth (D) once; touches no
  // file. `root_directory` is copied.
  // `statistics` (may be NULL: nothing counted) must outlive the object.
  ClusterBodyTreePath(const char* root_directory, zn_statistics* statistics,
                      const zn_settings* settings);
  ~ClusterBodyTreePath() override;

  // Asserts the object is not NULL and both guard words hold ("Cluster body
  // tree path MAG1.", "Cluster body tree path MAG2.").
  void check() const;

  // (value / base^level) mod base. Asserts level <= 100 ("Digit arg.") and
  // 1 <= base <= 65536 ("Base arg.").
  static u32 cluster_digit(u64 value, u32 base, u32 level);

  // Writes the cluster's directory path (ending in '/') into `path`, which
  // the caller passes empty.
  void directory_path(u32 cluster, hx_file_path* path) const;
  // Appends the body's file name ("0000.dat"), or the temporary body's
  // ("0000.tmp"), to `path`.
  void file_name(u32 cluster, bool temporary, hx_file_path* path) const;
  // directory_path then file_name; `path` passed empty.
  void file_path(u32 cluster, bool temporary, hx_file_path* path) const;
  // The same two paths as text, for callers that hand them straight to the
  // file wrappers.
  std::string directory_path_text(u32 cluster) const;
  std::string file_path_text(u32 cluster, bool temporary) const;

  // Makes sure the root directory and then the bodies directory exist; a
  // missing one is logged at Warning ("Cluster directory \"%s\" is missing.
  // Internal reference #CFC22D9F. Recreating...") and created. The first
  // failure is returned.
  u64 check_directories(log_object* log);
  // Creates the directories cluster `cluster` is the first to need (nothing
  // unless it starts a leaf directory: cluster 1 or (cluster - 1) mod F = 0),
  // each followed by a sync of its parent. A failure because a directory
  // above has vanished runs recreate_directories instead and returns its
  // result.
  u64 create_directories(log_object* log, u32 cluster);
  // Makes sure of every directory from the root down to the cluster's leaf
  // directory, creating the missing ones, syncing each level's parent.
  u64 recreate_directories(log_object* log, u32 cluster);
  // Flushes a directory's entries to disk.
  u64 sync_directory(log_object* log, const char* directory);

  // The highest cluster number with a body or temporary body file, or 0
  // when there is none, in *highest (0 also on failure). Searches level by
  // level from the highest directory index down, falling back to the next
  // lower directory when one holds no body. Asserts D >= 1 ("Depth too
  // low."). Failures to open, read or close a directory are returned.
  u64 find_highest_cluster_number(log_object* log, u32* highest);
  // The leaf step: `directory` (ending in '/') holds the bodies of clusters
  // base + 1 .. base + F; *highest = base + highest index + 1, or 0.
  u64 find_highest_cluster_number_file(log_object* log, const char* directory, u32 base,
                                       u32* highest);

  // A directory name "LL_IIII" (or "LL_IIIII") of level `expected_level`
  // with index below F: true and *index. Rejects anything else.
  bool parse_directory_name(const char* name, u32 expected_level, u32* index) const;
  // A body name of exactly 8 characters, "IIII.dat" / "IIII.tmp", or with F
  // above 9999 "IIIII.da", with index below F: true and *index.
  bool parse_file_name(const char* name, u32* index) const;

  const char* root_directory() const;    // as given
  const char* bodies_directory() const;  // root + "cluster_bodies/"
  u32 furcation() const;
  u32 depth() const;
  zn_statistics* statistics() const;

 private:
  // The search's directory step at `level` >= 1.
  u64 find_highest_in_directory(log_object* log, const char* directory, u32 level, u64 base,
                                u32* highest);
  // Creates `directory` when missing (Recreating: the lines of a failure).
  u64 ensure_directory(log_object* log, const char* directory);
  // Appends the component of `level` for n = cluster - 1.
  void append_component(u32 cluster, u32 level, hx_file_path* path) const;
  void report_foreign(log_object* log, const char* directory, const char* name) const;

  u32 mag1;                    // ZN_CLUSTER_BODY_TREE_PATH_MAG1
  hx_file_path root_;          // the root directory as given
  hx_file_path bodies_;        // root_ + "cluster_bodies/"
  zn_statistics* statistics_;  // where the wrappers count; borrowed, may be NULL
  u32 furcation_;              // F: entries per directory level, 1 .. 65536
  u32 depth_;                  // D: levels including the files' own
  u32 mag2;                    // ZN_CLUSTER_BODY_TREE_PATH_MAG2
};

}  // namespace zn

#endif
