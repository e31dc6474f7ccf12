// The index upgrade of a BLOB sub-tree: an index written when the BLOB
// header's fixed part was shorter (41 bytes in version 1, 81 in version 2)
// keeps each BLOB's fixed part as user data of that width. Opening the
// sub-tree (and finishing its repair) widens every entry's user data to
// the current 104 bytes through the strand system's user-data upgrade:
// each old fixed part is copied to the front of its new slot, zero-filled,
// with the magic and its own version written into its first eight bytes
// (zn_blob_header_reserialise), so the header reads back as the version it
// was stored as and is written as version 3 at its next write.
//
// This sits below the BLOB B+ tree (its open calls it) and so speaks the
// strand system's numbers, which the tree classifies.
#ifndef ZARNEL_BLOB_ZN_BLOB_UPGRADE_H
#define ZARNEL_BLOB_ZN_BLOB_UPGRADE_H

#include "halvex/foundation/hx_types.h"

struct hx_strand_system;
struct log_object;
struct zn_settings;

// Upgrades the index of `sys` (open, its index too) when its user data is
// narrower than 104 bytes; does nothing otherwise (0). The new index gets
// the node size that holds as many entries per node as the old one
// (bplustree_upgrade_node_size), which is stored in the settings as
// BLOBIndexBplusNodeSize_. The affinity tags (may be NULL) go to the new
// index's files.
//
// Errors (strand-system numbers): those of the upgrade itself; an entry
// whose fixed part is no BLOB header (no magic, a version above 3) fails
// the whole upgrade with 211 (the index cannot be trusted: a repair
// rebuilds it from the data heap), naming the entry's tag. On any failure
// the old index stays as it was and the settings are unchanged. Advances
// the system's generation (strands made before are stale) whenever an
// upgrade ran.
//
// REQUIRES: no other user of `sys` meanwhile (the sub-tree's open holds
// its mutex exclusively).
u64 zn_blob_upgrade_index(hx_strand_system* sys, u32 sub_tree, const char* data_affinity,
                          const char* journal_affinity, zn_settings* settings, log_object* log);

#endif
