// The directories of one BLOB sub-tree: their names, their presence masks,
// the creation of a sub-tree directory, the swap that puts a copy in place
// of the live directory, and the recovery that repairs an interrupted swap
// when the sub-tree opens.
//
// Names. The BLOB directory B (ending with '/') holds sub-tree n in the live
// directory D = B + "%08X/" (upper-case hexadecimal). Beside it, the copy of
// a defragmentation D_defrag = B + "%08X_defrag/" and the old live directory
// of a swap D_temp = B + "%08X_temp/". Inside each, the strand system
// "blob": blob_data.dat (the data heap) and blob_index.dat with its journal
// (the index).
//
// Masks. A directory's presence mask has bit 1 when the directory exists,
// bit 2 when its data heap exists and bit 4 when its index exists: 7 is a
// complete directory, 3 one whose index is missing. A directory that is a
// symbolic link (or any other non-directory) is refused with code 10007:
// the sub-tree's files are never reached through a link.
//
// Durability. Every creation, rename and delete of one of these
// directories is followed by a sync of the directory holding it, before the
// call returns, so the swap's two renames reach the disk in order and the
// recovery finds one of the states it knows after a power cut. Deletes are
// tree deletes of the file layer, which never follow a link below their
// root and refuse a link as the root.
//
// Errors are error stacks the caller owns, with block-store codes: a file
// error becomes 10007 (10014 for a full disk, 10009 for exhausted
// resources); an existing directory to create is code 2; a directory state
// the recovery does not know is 10000. The crash seam sees every file
// operation here.
//
// Statistics: each file operation is counted in the pool's statistics
// (NULL counts nothing). Thread safety: no state; the caller serialises
// operations on one sub-tree (the sub-tree's exclusive lock).
#ifndef ZARNEL_BLOB_ZN_BLOB_SUBTREE_DIRS_H
#define ZARNEL_BLOB_ZN_BLOB_SUBTREE_DIRS_H

#include <string>

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_statistics;

// The strand system's name inside a sub-tree directory.
inline constexpr const char* ZN_BLOB_SUBTREE_STRAND_NAME = "blob";

// Presence mask bits.
enum : u32 {
  ZN_BLOB_DIR_EXISTS = 1,
  ZN_BLOB_DIR_DATA = 2,
  ZN_BLOB_DIR_INDEX = 4,
  ZN_BLOB_DIR_COMPLETE = 7,
};

// A directory's text without its trailing '/' (one '/' alone stays): the
// file layer and the crash seam name directories so.
std::string zn_blob_dir_bare(const std::string& directory);
// The directory holding `path` (a trailing '/' ignored): what precedes its
// last '/', "/" at the root, "." for a name without one.
std::string zn_blob_dir_parent(const std::string& path);

// The three directories of sub-tree n, each ending with '/'.
struct zn_blob_subtree_dirs {
  u32 sub_tree;        // n
  std::string live;    // D
  std::string defrag;  // D_defrag
  std::string temp;    // D_temp
};

// The names of sub-tree n below the BLOB directory (a missing trailing '/'
// is supplied; an empty one is the working directory).
zn_blob_subtree_dirs zn_blob_subtree_dirs_name(const char* blob_directory, u32 sub_tree);

// The presence mask of one directory (0 when it does not exist). A link
// or another file type in its place: 10007 "BLOB sub-tree directory %s is
// not a directory.", mask 0; a failure to test: the file-error rule.
u64 zn_blob_subtree_dir_mask(zn_statistics* s, log_object* log, const char* directory, u32* mask);

// Creates a sub-tree directory (D, or D_defrag for a copy). When the
// directory holding it is missing, logs "BLOB directory [%s] is missing.
// Recreating..." and creates it (one level; one made meanwhile counts as
// made). A directory already there is code 2 "%s already exists.". Each
// creation syncs the directory holding it.
u64 zn_blob_subtree_create_directory(zn_statistics* s, log_object* log, const char* directory);

// Deletes a directory tree (a link as the directory is refused, 10007).
// *missing (may be NULL) says it was not there, which is no error. Syncs
// the directory that held it.
u64 zn_blob_subtree_delete_directory(zn_statistics* s, log_object* log, const char* directory,
                                     bool* missing);

// Renames a directory and syncs the directory holding the new name (and
// the old one's, when another). Failure adds the wrapper's rename lines.
u64 zn_blob_subtree_rename_directory(zn_statistics* s, log_object* log, const char* from,
                                     const char* to);

// The end of a defragmentation: D becomes D_temp, then D_defrag becomes D.
// When the second rename fails, D_temp is renamed back to D. The caller
// then deletes D_temp (the old files) once the new D is open. A crash
// between the renames leaves D missing beside D_temp and D_defrag, which
// the recovery below turns into the new D. REQUIRES: the sub-tree's files
// closed.
u64 zn_blob_subtree_swap(zn_statistics* s, log_object* log, const zn_blob_subtree_dirs& dirs);

// Makes an empty strand system in a new sub-tree directory: the tree's
// zn_blob_bplus_tree_create_empty with its own parameters. `directory` is
// D; the callee creates it (zn_blob_subtree_create_directory) and the
// files inside.
typedef u64 (*zn_blob_subtree_create_fn)(void* context, const char* directory, log_object* log);

// What a recovery found and did.
struct zn_blob_subtree_recovery {
  u32 live_mask;       // D's mask as found, before anything changed
  u32 defrag_mask;     // D_defrag's
  u32 temp_mask;       // D_temp's
  const char* source;  // "defrag" or "temp" when that directory became D, else NULL
  bool recreated;      // D was made empty through the create function
  bool deleted_live;   // D (without its data heap) was deleted for a source
  u32 deleted;         // siblings deleted in the clean-up (bit 1 defrag, bit 2 temp)
};

// The directory-state recovery, run by the sub-tree's open and by its
// repair before they touch the files. From the masks of D, D_defrag and
// D_temp (an error computing them is returned):
//   1. D exists: with both D_defrag and D_temp present, fails with 10000
//      "Unknown BLOB sub-tree 0x%08X directory state.". When D lacks its
//      data heap, the source is the first of: D_temp complete, D_defrag
//      complete, D_temp with its heap, D_defrag with its heap; with one, D
//      is deleted first. Otherwise nothing moves.
//   2. D missing: the source is the first of: D_defrag complete, D_temp
//      complete, D_defrag with its heap, D_temp with its heap, D_defrag,
//      D_temp. With none, logs "BLOB sub-tree 0x%08X directory %s is
//      missing. Recreating..." and calls create_empty.
//   3. A source is logged ("BLOB sub-tree 0x%08X directory is missing.
//      Recovering from %s...") and renamed to D.
//   4. D_defrag and D_temp, where they existed and were not the source,
//      are deleted ("Deleted BLOB sub-tree 0x%08X directory %s."); their
//      errors are logged and dropped.
// So a data heap is only ever deleted beside a D that keeps its own: a
// complete copy beside a D without an index goes, and the index is
// rebuilt. Run again after a crash anywhere inside, it finishes the work;
// only an empty sub-tree cut off while create_empty made its files stays
// as it was left (D without a readable data heap), for the open to report
// and the repair to make again. REQUIRES: create_empty; `what` may be NULL.
u64 zn_blob_subtree_recover(zn_statistics* s, log_object* log, const zn_blob_subtree_dirs& dirs,
                            zn_blob_subtree_create_fn create_empty, void* context,
                            zn_blob_subtree_recovery* what);

#endif
