// The names and the presence of a BLOB sub-tree's files, for the sub-tree
// itself (zn_blob_bplus_tree) and for the recovery of its directories
// (zn_blob_subtree_dirs), which both stand on this module and on nothing of
// each other's.
//
// A sub-tree n of the BLOB directory B lives in D = B followed by n as
// eight upper-case hexadecimal digits and '/'; its strand system is named
// "blob" there (D/blob_data.dat, D/blob_index.dat with its journal, and
// D/blob_index_rec.dat with its journal while a repair runs). The siblings
// of a defragmentation's directory swap are D without its '/' followed by
// "_defrag/" and "_temp/".
//
// Errors are error stacks the caller owns, with the strand system's
// numbers (331, 332, 333, 223, 224): the sub-tree classifies them.
// Thread safety: no state.
#ifndef ZARNEL_BLOB_ZN_BLOB_SUBTREE_FILES_H
#define ZARNEL_BLOB_ZN_BLOB_SUBTREE_FILES_H

#include <string>

#include "halvex/foundation/hx_types.h"

// The strand system's name inside the sub-tree directory.
inline constexpr const char* ZN_BLOB_STRAND_SYSTEM_NAME = "blob";

// Presence mask of a sub-tree directory: bits set in check order, each
// only when the ones before it are set (7 complete, 3 index missing, 1
// only the directory, 0 no directory).
enum : u32 {
  ZN_BLOB_PRESENT_DIRECTORY = 1,
  ZN_BLOB_PRESENT_DATA = 2,
  ZN_BLOB_PRESENT_INDEX = 4,
  ZN_BLOB_PRESENT_COMPLETE = 7,
};

// "%s%08X/" of the BLOB directory (which ends with '/') and the number.
std::string zn_blob_subtree_directory(const char* blob_directory, u32 sub_tree);
// D without its trailing '/', then "_defrag/" / "_temp/".
std::string zn_blob_subtree_defrag_directory(const std::string& directory);
std::string zn_blob_subtree_temp_directory(const std::string& directory);

// The directory's text without its trailing '/' (the file layer names
// directories so).
std::string zn_blob_subtree_strip(const std::string& directory);

// Checks, in this order, the directory, the data heap and the index of a
// sub-tree directory; *mask gets the bits found before the first missing
// one. Missing: 333 "BLOB sub-tree 0x%08X directory %s is missing.", 332
// "BLOB sub-tree 0x%08X data file is missing.", 331 "BLOB sub-tree 0x%08X
// index file is missing.". A failure to test the directory is 333 too; one
// to test a file is the strand system's test code (332 or 331, 223 no
// space, 224 no memory). A directory that is a symbolic link counts as
// present only through what it names: callers that refuse links test them.
u64 zn_blob_subtree_check_presence(u32 sub_tree, const char* directory, u32* mask);

// True when none of the index, the rebuilt index (neither ".dat" nor
// "_journal.dat") and the data heap exists in the directory.
bool zn_blob_subtree_files_absent(const char* directory);

#endif
