/*
 * Builds the path texts of a sub-tree directory and of its two siblings, and reports how much of
 * the sub-tree is on disk. The sibling names and the directory test both go through
 * zn_blob_subtree_strip, so a trailing '/' makes no difference to them. The presence check stops
 * at the first thing missing, with the mask telling how far it came.
 */
#include "zarnel/blob/zn_blob_subtree_files.h"

#include <cstdio>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"

std::string zn_blob_subtree_directory(const char* blob_directory, u32 sub_tree) {
  char number[16];
  // Sub-tree 26 gives "0000001A/": nine characters and the terminator, and every u32 fits the 16
  // bytes the same way.
  std::snprintf(number, sizeof number, "%08X/", sub_tree);
  return std::string(blob_directory) + number;
}

namespace {

// The strand system's numbers for missing files, one further for the
// directory that holds them.
constexpr u32 kDirectoryMissing = 333;

std::string sibling(const std::string& directory, const char* which) {
  return zn_blob_subtree_strip(directory) + "_" + which + "/";
}

}  // namespace

// A path of slashes alone keeps one, so "/" stays the root rather than becoming empty.
std::string zn_blob_subtree_strip(const std::string& directory) {
  std::string d = directory;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string zn_blob_subtree_defrag_directory(const std::string& directory) {
  return sibling(directory, "defrag");
}

std::string zn_blob_subtree_temp_directory(const std::string& directory) {
  return sibling(directory, "temp");
}

u64 zn_blob_subtree_check_presence(u32 sub_tree, const char* directory, u32* mask) {
  *mask = 0;
  bool exists = false;
  u64 es = file_exists(zn_blob_subtree_strip(directory).c_str(), &exists);
  if (es || !exists) {
    // Whatever keeps us from seeing the directory leaves the sub-tree
    // without one as far as its users can tell.
    es = es_create_or_add(es, kDirectoryMissing, "BLOB sub-tree 0x%08X directory %s is missing.",
                          sub_tree, directory);
    // A stack that came from file_exists may carry another code, so 333 is put on it either way.
    es_set_code(es, kDirectoryMissing);
    return es;
  }
  *mask = ZN_BLOB_PRESENT_DIRECTORY;
  es = hx_strand_system_data_exists(directory, ZN_BLOB_STRAND_SYSTEM_NAME, &exists);
  if (es) return es;
  if (!exists)
    return es_create(STRAND_DATA_EXISTS_TEST, "BLOB sub-tree 0x%08X data file is missing.",
                     sub_tree);
  *mask |= ZN_BLOB_PRESENT_DATA;
  es = hx_strand_system_index_exists(directory, ZN_BLOB_STRAND_SYSTEM_NAME, &exists);
  if (es) return es;
  if (!exists)
    return es_create(STRAND_INDEX_EXISTS_TEST, "BLOB sub-tree 0x%08X index file is missing.",
                     sub_tree);
  *mask |= ZN_BLOB_PRESENT_INDEX;
  return 0;
}

bool zn_blob_subtree_files_absent(const char* directory) {
  return hx_strand_system_is_absent(directory, ZN_BLOB_STRAND_SYSTEM_NAME);
}
