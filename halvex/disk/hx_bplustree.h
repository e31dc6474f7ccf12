// The disk B+ tree: an ordered index of fixed-width keys whose nodes are the
// blocks of one disk stash (hx_disk_stash.h). A key may occur many times;
// its occurrences are told apart by a serial the tree assigns (1, 2, ...
// per key, the next one above the greatest present). Each leaf element
// carries the key, its serial, a u64 value of the caller's and user data of
// one fixed length for the whole tree.
//
// Files. The stash's user header is the tree's 84-byte header and every
// node is one stash block of B bytes (formats in hx_bplustree_internal.h).
// Every change reaches the files through one stash commit: after each
// modifying call (immediate mode) or when the caches run short of clean
// entries or the modified nodes approach half the stash's journal limit
// (deferred mode), and always at close.
//
// Crash promise: after a crash at any point the tree reopens as of its last
// commit or the one in flight, never a mix. A commit that fails before the
// journal is written rolls the tree back to its last commit. One that fails
// once the journal may hold it detaches the tree (later calls 203) and
// returns the commit's error: the outcome is known only after reopening,
// which takes the journal when it is complete and the previous state
// otherwise. A torn journal beside a sound data file, and a torn header area
// beside a complete journal, both open.
//
// Hostile files: every count, order and index read from a file is checked
// before it is used; a damaged tree answers 211 (212 too new, 213 too old),
// never an assertion, an overread or a loop.
//
// Errors (error-stack codes): 203 no open stash ("B+ tree not repaired.");
// 211 corruption; 212 format too new; 213 too old; 214 key width differs
// from the expected one; 221 stash read; 222 stash write, also every failed
// insert (exhausted serials: 241 in the first line); 223 full file system;
// 224 exhausted memory; 231 element not found for an update; 232 creation
// parameters too small; 251 verification ended by a termination request.
// Misuse (wrong lengths, NULL out pointers) is asserted.
//
// Thread safety: every public call holds the tree's mutex for its whole
// run; callers serialise longer sequences themselves.
#ifndef HALVEX_DISK_HX_BPLUSTREE_H
#define HALVEX_DISK_HX_BPLUSTREE_H

#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_types.h"

struct bplustree;
struct hx_quarantine_event;
struct iostat;
struct log_object;
struct o_stream;

inline constexpr u32 BPLUSTREE_NOT_OPEN = 203;
inline constexpr u32 BPLUSTREE_CORRUPT = 211;
inline constexpr u32 BPLUSTREE_TOO_NEW = 212;
inline constexpr u32 BPLUSTREE_TOO_OLD = 213;
inline constexpr u32 BPLUSTREE_KEY_WIDTH = 214;
inline constexpr u32 BPLUSTREE_READ = 221;
inline constexpr u32 BPLUSTREE_WRITE = 222;
inline constexpr u32 BPLUSTREE_NO_SPACE = 223;
inline constexpr u32 BPLUSTREE_NO_MEMORY = 224;
inline constexpr u32 BPLUSTREE_NOT_FOUND = 231;
inline constexpr u32 BPLUSTREE_TOO_SMALL = 232;
inline constexpr u32 BPLUSTREE_NO_SERIALS = 241;
inline constexpr u32 BPLUSTREE_TERMINATED = 251;

inline constexpr u32 BPLUSTREE_IMMEDIATE = 0x2bfe8aa0;
inline constexpr u32 BPLUSTREE_DEFERRED = 0x753fc9ab;

// ------------------------------------------------------------ sizes

// (B - 40) / (K + 12): most elements of an internal node.
u32 bplustree_internal_order(u32 node_size, u32 key_width);
// (B - 40) / (K + U + 12): most elements of a leaf.
u32 bplustree_leaf_order(u32 node_size, u32 key_width, u32 user_data_length);
// 4 * (K + U + 22): room for four leaf elements.
u32 bplustree_min_node_size(u32 key_width, u32 user_data_length);
// Most levels a tree of these orders can reach; 0 when an order is below 4
// (such a header is refused before the bound is used).
u64 bplustree_height_bound(u32 internal_order, u32 leaf_order);

// ------------------------------------------------------------ files

// Creates the stash files of an empty tree (not left open). Orders below 4
// or K below 4 fail with 232 before anything is made. *header_size receives
// the stash's header size.
u64 bplustree_create(const char* data_affinity, const char* journal_affinity, const char* prefix,
                     u32 node_size, u32 key_width, u32 user_data_length, iostat* s, log_object* lg,
                     u64* header_size);
// Opens a tree: the stash with recovery on, the header reconciled with the
// journal's copy. expected_key_width 0 takes any. Leaf cache entries >= 3,
// internal >= 5 (asserted). On failure *out is NULL and nothing is open.
// `s` (may be NULL) must outlive the tree.
u64 bplustree_open(bplustree** out, iostat* s, const char* journal_affinity, const char* prefix,
                   u32 expected_key_width, u32 leaf_cache_entries, u32 internal_cache_entries,
                   const char* display_name, log_object* lg);
// Writes everything with the clean magic, re-creates a file deleted while
// open, and frees the tree in every case; the first error is returned. *size (may be NULL): bytes
// of both files.
u64 bplustree_close(bplustree* tree, log_object* lg, u64* size);
// Writes every modified node now (whatever the mode).
u64 bplustree_flush(bplustree* tree, log_object* lg, u64* size);
// Drops the caches and what was not written, reopens the files.
u64 bplustree_reopen(bplustree* tree, const char* journal_affinity, log_object* lg);
// Closes the stash without writing; later calls fail with 203.
void bplustree_detach(bplustree* tree, log_object* lg);
bool bplustree_is_open(bplustree* tree);
// Asserts "B+ tree is NULL.", "B+ tree MAG1." or "B+ tree MAG2.".
void bplustree_check(const bplustree* tree);
void bplustree_set_flush_mode(bplustree* tree, u32 mode);
u32 bplustree_get_flush_mode(bplustree* tree);
u32 bplustree_get_key_width(bplustree* tree);
u32 bplustree_get_user_data_length(bplustree* tree);
// Drops every clean node no one holds; modified and held nodes stay.
void bplustree_empty_caches(bplustree* tree, log_object* lg);
// The statistics given at open (may be NULL).
iostat* bplustree_get_iostat(bplustree* tree);
// Closes the stash and deletes its files; the object stays, later calls 203.
void bplustree_close_and_delete(bplustree* tree, log_object* lg);
// Bytes of the data and journal files; 0 without an open stash.
u64 bplustree_get_size(bplustree* tree);

// File operations by prefix (the tree need not be open; stash codes are
// mapped to the tree's).
u64 bplustree_get_size_by_name(const char* prefix, u64* bytes);
// *exists: the data file is there.
u64 bplustree_exists(const char* prefix, iostat* s, log_object* lg, bool* exists);
// True only when neither file exists.
bool bplustree_is_absent(const char* prefix);
void bplustree_delete_files(const char* prefix);
// Renames closed files: the journal first, then the data file.
u64 bplustree_rename_files(const char* old_prefix, const char* new_prefix);
// Renames the open tree's files; on success reopen and rollback use the new
// prefix. A failure leaves the old names (the stash renames back) and 222.
u64 bplustree_rename(bplustree* tree, const char* new_prefix, log_object* lg);

struct bplustree_info {
  u32 depth;                     // levels
  u64 max_node_cache_memory;     // bytes both caches may take when full
  u64 node_cache_memory;         // bytes of the entries in use now
  u64 max_journal_cache_memory;  // the stash's largest staged commit image
  u64 journal_cache_memory;      // the stash's staged image now
  u64 leaf_hits, leaf_misses, leaf_churn;
  u64 internal_hits, internal_misses, internal_churn;
  u64 modified_nodes;  // written at the next commit
};
void bplustree_get_info(bplustree* tree, bplustree_info* info);

// ------------------------------------------------------------ keyed operations
// Blocks: the key exactly the key width; user data exactly the user-data
// length (NULL allowed when it is 0). Without an open stash: 203.

// Adds (key, next serial); *serial receives it.
u64 bplustree_insert(bplustree* tree, const hx_block* key, const hx_block* user_data, u64 value,
                     log_object* lg, u32* serial);
// Removes (key, serial), serial 0 the key's first. Absent: success, *value 0.
u64 bplustree_delete(bplustree* tree, const hx_block* key, u32 serial, log_object* lg, u64* value);
// Deletes (old_key, old_serial), serial 0 the key's first, and adds
// (new_key, next serial) as one change: a single commit carries both, and a
// failure of either half leaves neither (or, once the commit may be in the
// journal, detaches as every operation does, and the reopened tree holds
// both or neither). Absent old element: 231, nothing changed. *old_value
// receives the deleted element's value and *serial the new one's, both 0 on
// failure. The new key may equal the old one. In deferred mode the earlier
// changes are committed first when fewer than six leaf entries are free of
// modified nodes; a cache too small for both halves fails it (224,
// nothing changed).
u64 bplustree_replace(bplustree* tree, const hx_block* old_key, u32 old_serial,
                      const hx_block* new_key, const hx_block* user_data, u64 value, log_object* lg,
                      u64* old_value, u32* serial);
// The key's first serial. user_data (may be NULL) receives its user data.
u64 bplustree_lookup(bplustree* tree, const hx_block* key, log_object* lg, u32* serial, u64* value,
                     const hx_block* user_data, bool* found);
// The key's first serial's value only.
u64 bplustree_lookup_value(bplustree* tree, const hx_block* key, log_object* lg, u64* value,
                           bool* found);
// *key receives a new block (hx_block_destroy) holding the greatest key, NULL
// when the tree is empty.
u64 bplustree_get_last_key(bplustree* tree, log_object* lg, hx_block** key);
// Replaces the user data of (key, serial); absent: 231, nothing changed.
u64 bplustree_update_user_data(bplustree* tree, const hx_block* key, u32 serial,
                               const hx_block* user_data, bool leaf_only, log_object* lg);
// Visits every node level by level, checking each against its parent
// element and its left neighbour; *count receives the leaf elements. Runs
// under a progress report ("Verifying <name>") whose termination check
// ends it with 251.
u64 bplustree_verify(bplustree* tree, log_object* lg, u64* count);
// Sums the leaves along the leaf chain.
u64 bplustree_count_elements(bplustree* tree, log_object* lg, u64* count);
// Prints the sizes, counts, cache memory and counters to `out`; with
// node_list also every node, level by level from the root, each level left
// to right: level, index, modified, on disk, elements, slots carved (the
// most it held since read or made), fullness against the level's order and
// its neighbours. A node that cannot be read ends it with its error.
u64 bplustree_print_statistics(bplustree* tree, log_object* lg, o_stream* out, bool node_list);
// Keeps the leaf holding (key, serial) for later study: attaches to `event`
// the leaf's node block (or, when the element is absent, the description)
// in one block of the node size, described by the key in hexadecimal, the
// serial and the block index. *user_data must be NULL on entry and
// receives a copy of the element's user data (hx_block_destroy), NULL when
// absent, U is 0 or the attach failed.
u64 bplustree_quarantine_node(hx_quarantine_event* event, bplustree* tree, const hx_block* key,
                              u32 serial, hx_block** user_data, log_object* lg);

// ------------------------------------------------------------ upgrade

// Node size for a tree of key width K' and user-data length U' that holds
// as many elements per node as this one: the larger of leaf order x
// (K' + U' + 12) and internal order x (K' + 12), less 40, rounded up to a
// power of two (asserted to fit four elements).
u64 bplustree_upgrade_node_size(bplustree* tree, u32 key_width, u32 user_data_length);

// Turns a source element's user data into the destination's (zero-filled,
// the destination's length). An error stack ends the upgrade with it.
using bplustree_convert_fn = u64 (*)(const hx_block* source, hx_block* destination, log_object* lg);

// Copies every element of `source` in order (keys, serials and values
// kept; user data through `convert`, or copied to the front when NULL) into
// the empty `destination`, which must have the same key width and at least
// the same user-data length. Leaves are filled to half their order, then
// the levels above are built from them; destination writes follow its
// flush mode, never past half the journal limit in one commit, and a last
// commit installs the root. Until then the destination's files open empty
// or refuse to open (211), never as part of the tree: after a failure or
// crash the caller discards them and keeps the source. Runs
// under a progress report titled `description` (a stop
// request is 251). The source must not change meanwhile; no one else may
// use the destination.
u64 bplustree_upgrade(bplustree* source, bplustree* destination, log_object* lg,
                      const char* description, bplustree_convert_fn convert);

// ------------------------------------------------------------ iterators
// An iterator holds no node between calls: it keeps a copy of its element
// and the tree's change counter, and finds its place again by a search when
// the tree changed, so the tree may be modified between steps (also through
// the iterator). One iterator must not be used from two threads at once.
// Crossing to a neighbour leaf whose first element does not sort strictly
// after the last one left is 211 (a looping or misordered chain), and the
// iterator keeps its previous element.
struct bplustree_iterator;

inline constexpr u32 BPLUSTREE_ALL_ELEMENTS = 1;  // every element
inline constexpr u32 BPLUSTREE_SINGLE_KEY = 2;    // the elements of one key
inline constexpr u32 BPLUSTREE_ALL_KEYS = 3;      // the first element of each key
inline constexpr u32 BPLUSTREE_FORWARDS = 0;
inline constexpr u32 BPLUSTREE_BACKWARDS = 1;  // single key style only (asserted)

// Starts at the first element of the style (from `key` when given; a key is
// required for the single key style), or at the end when there is none. On
// failure *out is NULL.
u64 bplustree_iterator_create(bplustree* tree, u32 style, u32 direction, const hx_block* key,
                              log_object* lg, bplustree_iterator** out);
// One step in the iterator's direction / against it. When the current
// element was deleted meanwhile, both land on the element that followed it.
u64 bplustree_iterator_next(bplustree_iterator* it, log_object* lg);
u64 bplustree_iterator_previous(bplustree_iterator* it, log_object* lg);
// Re-finds the current element after changes; *moved when it was gone and
// the iterator now stands on the element that followed it (or the end).
u64 bplustree_iterator_refresh(bplustree_iterator* it, log_object* lg, bool* moved);
// Deletes the current element (absent: *value 0, no error) after moving on:
// a step of the style with step_by_style, otherwise to the next element.
u64 bplustree_iterator_delete(bplustree_iterator* it, bool step_by_style, log_object* lg,
                              u64* value);
bool bplustree_iterator_at_end(const bplustree_iterator* it);
// The current element (asserted not at the end); the key and user data stay
// valid until the iterator moves or is destroyed.
const u8* bplustree_iterator_get_key(const bplustree_iterator* it);
u32 bplustree_iterator_get_serial(const bplustree_iterator* it);
u64 bplustree_iterator_get_value(const bplustree_iterator* it);
// The tree walked (valid at the end too).
bplustree* bplustree_iterator_get_tree(const bplustree_iterator* it);
const u8* bplustree_iterator_get_user_data(const bplustree_iterator* it);
void bplustree_iterator_destroy(bplustree_iterator* it);
// Asserts "Null iterator.", its guard words and, with not_at_end, "Shouldn't
// be at end, but it is.".
void bplustree_iterator_check(const bplustree_iterator* it, bool not_at_end);

#endif
