// The B+ tree's life: open (the header reconciled with the journal's copy),
// the two node caches, the flush as one stash commit, the rollback after a
// failed operation, close, reopen and detach.
#include <cstring>
#include <vector>

#include "halvex/containers/hx_cache_lib.h"
#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"

using hx::bplustree::tree_lock;

namespace {

// The stash requires a log; callers of the tree may pass none.
class any_log {
 public:
  // A log created here is destroyed with the wrapper; one passed in stays the caller's.
  explicit any_log(log_object* lg)
      : given_(lg), own_(lg ? nullptr : log_create(nullptr, nullptr, nullptr)) {}
  ~any_log() {
    if (own_) log_destroy(own_);
  }
  // A copy would destroy the owned log twice.
  any_log(const any_log&) = delete;
  any_log& operator=(const any_log&) = delete;
  log_object* get() const { return given_ ? given_ : own_; }

 private:
  log_object* given_;
  log_object* own_;
};

// Value-initialisation leaves the stash, both caches and the counters null or zero, and tree_free
// relies on those nulls when an open fails early. open_stash also uses this for a scratch tree
// that decodes the journal's header.
bplustree* tree_new(const char* display_name, const char* prefix, iostat* s) {
  auto* t = new bplustree();
  t->mag1 = BPLUSTREE_MAG1;
  t->display_name = mb_strdup(display_name ? display_name : "");
  t->path = mb_strdup(prefix ? prefix : "");
  t->flush_mode = BPLUSTREE_IMMEDIATE;
  t->clean = true;
  t->stats = s;
  t->mutex = hx_mutex_create("BplusTree", false, HX_MUTEX_NO_LEVEL);
  t->mag2 = BPLUSTREE_MAG2;
  return t;
}

// tree_free inverts both guard words before the record is deleted.
void check(const bplustree* t) {
  HX_ASSERT(t != nullptr, "B+ tree is NULL.");
  HX_ASSERT(t->mag1 == BPLUSTREE_MAG1, "B+ tree MAG1.");
  HX_ASSERT(t->mag2 == BPLUSTREE_MAG2, "B+ tree MAG2.");
}

// Keys of the modified entries of a cache.
std::vector<u64> modified_keys(hx_cache_lib* cache) {
  // Modified nodes are the cache's locked entries. Their keys are gathered first because callers
  // then unlock or drop the entries, which would disturb a running iteration.
  std::vector<u64> keys;
  hx_cache_lib_iterator* it =
      hx_cache_lib_get_first_reference(cache, CACHE_LIB_LOCKED, CACHE_LIB_LOCKED_REFERENCED);
  for (void* item; (item = hx_cache_lib_iterator_get_item(it)) != nullptr;
       hx_cache_lib_iterator_next(it))
    keys.push_back(static_cast<bplustree_node*>(item)->index);
  hx_cache_lib_iterator_destroy(it);
  return keys;
}

// Drops every entry, written or not.
void discard_cache(hx_cache_lib* cache) {
  // A failed open frees the tree before its caches were made.
  if (cache == nullptr) return;
  // Modified entries are locked against eviction, so they are unlocked before the drop.
  hx_cache_lib_unlock_all(cache);
  hx_cache_lib_iterator* it =
      hx_cache_lib_get_first_reference(cache, CACHE_LIB_UNREFERENCED, CACHE_LIB_REFERENCED);
  while (hx_cache_lib_iterator_get_item(it) != nullptr) {
    void* data = nullptr;
    // The drop also moves the iterator on, hence no next call, and hands back the node, which must
    // be freed here.
    hx_cache_lib_iterator_drop(it, &data);
    hx::bplustree::node_free(static_cast<bplustree_node*>(data));
  }
  hx_cache_lib_iterator_destroy(it);
  HX_ASSERT(hx_cache_lib_is_all_free(cache), "Cache not empty.");
}

// Drops the modified entries only: the clean ones equal their blocks.
void drop_modified(hx_cache_lib* cache) {
  for (u64 key : modified_keys(cache)) {
    // The lock that marks the entry as modified has to go before the entry can be dropped.
    hx_cache_lib_unlock_key(cache, key);
    void* data = nullptr;
    hx_cache_lib_drop_release_key(cache, key, &data);
    hx::bplustree::node_free(static_cast<bplustree_node*>(data));
  }
}

// Writes nothing: modified nodes and pending frees are lost unless the caller flushed first. The
// caches are emptied but kept, so a reopen can use them again.
void close_stash(bplustree* t, log_object* lg) {
  discard_cache(t->leaf_cache);
  discard_cache(t->internal_cache);
  t->pending_frees.clear();
  if (t->stash != nullptr) hx_disk_stash_close(t->stash, t->stats, lg);
  t->stash = nullptr;
}

// Opens the stash with recovery on and brings the header to the state the
// files decide: the last commit, or the one the journal holds complete.
u64 open_stash(bplustree* t, const char* journal_affinity, log_object* lg) {
  hx_disk_stash* st = nullptr;
  hx_block user{}, journal{};
  bool journal_existed = false, used_journal = false;
  // On a first open max_levels is still 0; the cache target is set further down, once the header
  // has given the height bound.
  u64 es = hx_disk_stash_open(journal_affinity, t->path, true, static_cast<u32>(t->max_levels), 0,
                              t->display_name, t->stats, lg, &st, &user, &journal_existed,
                              &used_journal, &journal);
  if (es) return hx::bplustree::map_stash_error(es);
  // read_header overwrites both fields, and a failed open must leave the tree with the values it
  // had.
  bplustree_header saved = t->h;
  u64 saved_bound = t->max_levels;
  u32 block_size = hx_disk_stash_get_block_size(st);
  if (journal_existed && !used_journal && hx_block_is_empty(&journal)) {
    // A crash while the journal was written leaves it torn and the data file
    // as of the previous commit, which stands.
    hx_disk_log(lg, LOG_WARNING, "%s journal unreadable; the previous commit stands.",
                t->display_name);
  }
  u32 sm = 0;
  // The data file's header is read first, and sm records whether that file was left open or closed
  // cleanly.
  es = hx::bplustree::read_header(t, static_cast<const u8*>(user.address), user.length, block_size,
                                  journal_existed, lg, &sm);
  // The change counters decide. With data 42 and journal 42 the data file is complete; with data
  // 41 and journal 42, and either header open, the journal is applied; data 42 with journal 41, or
  // two clean headers that differ, is corruption.
  if (!es && !hx_block_is_empty(&journal)) {
    // A scratch tree receives the journal's header, so the data file's fields in t stay available
    // for the comparison.
    bplustree* j = tree_new("", "", nullptr);
    u32 sj = 0;
    es = hx::bplustree::read_header(j, static_cast<const u8*>(journal.address), journal.length,
                                    block_size, true, lg, &sj);
    if (es) {
      es_add(es, "%s journal header.", t->display_name);
    } else if (t->h.change_counter == j->h.change_counter) {
      if (sm == BPLUSTREE_MAGIC_OPEN)
        hx_disk_log(lg, LOG_WARNING, "%s was closed uncleanly. Verified with journal.",
                    t->display_name);
    } else if (t->h.change_counter < j->h.change_counter &&
               (sm == BPLUSTREE_MAGIC_OPEN || sj == BPLUSTREE_MAGIC_OPEN)) {
      hx_disk_log(lg, LOG_WARNING, "%s was closed uncleanly. Applying journal.", t->display_name);
      es = hx_disk_stash_apply_journal(st, t->stats, lg);
      // After the journal is applied t->h still describes the older commit, so the header is read
      // again, this time from the journal's copy.
      if (es) es = hx::bplustree::map_stash_error(es);
      if (!es)
        es = hx::bplustree::read_header(t, static_cast<const u8*>(journal.address), journal.length,
                                        block_size, true, lg, &sm);
    } else {
      es = es_create(BPLUSTREE_CORRUPT, "%s was closed cleanly, but journal does not match.",
                     t->display_name);
    }
    // The scratch tree has no stash or caches, so its mutex and strings are released directly.
    hx_mutex_destroy(j->mutex);
    mb_free(j->display_name);
    mb_free(j->path);
    delete j;
  }
  if (!es) es = hx_disk_stash_set_cache_target(st, t->max_levels, t->stats, lg);
  // Both buffers must live until here, because the journal's header may be decoded twice.
  hx_block_free_data(&user);
  hx_block_free_data(&journal);
  if (es) {
    // Only codes still in the stash's range are mapped. A second mapping of one already converted,
    // such as BPLUSTREE_READ, would fall to the default case and become BPLUSTREE_CORRUPT.
    if (es_code(es) >= 600 && es_code(es) < 700) es = hx::bplustree::map_stash_error(es);
    t->h = saved;
    t->max_levels = saved_bound;
    hx_disk_stash_close(st, t->stats, lg);
    return es;
  }
  // The stash is attached only on success, so a non-null stash implies header fields that match
  // the files.
  t->stash = st;
  t->committed = t->h;
  return 0;
}

// Unwritten changes are discarded. close_stash empties the caches before they are destroyed, and
// the mutex must not be held, as it is destroyed here too.
void tree_free(bplustree* t, log_object* lg) {
  close_stash(t, lg);
  if (t->leaf_cache) hx_cache_lib_destroy(t->leaf_cache);
  if (t->internal_cache) hx_cache_lib_destroy(t->internal_cache);
  mb_free(t->display_name);
  mb_free(t->path);
  t->mag1 = ~BPLUSTREE_MAG1;
  t->mag2 = ~BPLUSTREE_MAG2;
  hx_mutex_destroy(t->mutex);
  delete t;
}

// Leaves have a cache of their own while the higher levels share one, which is why node_get
// compares the level of a cached node.
hx_cache_lib* cache_of(bplustree* t, u32 level) {
  HX_ASSERT(level != 0, "Called with invalid level.");
  return level == 1 ? t->leaf_cache : t->internal_cache;
}

// Makes room for one more entry, evicting the oldest clean unreferenced
// node; a cache whose every entry is modified or in use answers an error
// (the operation rolls back) rather than dropping a modified node.
u64 make_room(bplustree* t, u32 level) {
  hx_cache_lib* cache = cache_of(t, level);
  if (!hx_cache_lib_is_full(cache)) return 0;
  cache_reference* r = nullptr;
  // Modified entries are locked and nodes in use are referenced, so neither can be chosen here.
  if (hx_cache_lib_get_lowest(cache, false, &r) == nullptr)
    return es_create(BPLUSTREE_NO_MEMORY, "Full cache, but nothing to drop.");
  void* data = nullptr;
  // Dropping hands the node back; the cache does not free it.
  hx_cache_lib_drop_release(r, &data);
  auto* node = static_cast<bplustree_node*>(data);
  HX_ASSERT(!node->modified, "Attempt to drop modified node.");
  hx::bplustree::node_free(node);
  (level == 1 ? t->leaf_churn : t->internal_churn)++;
  return 0;
}

// The outcome tells the caller what may follow: skipped is a success with changes still pending,
// failed_before_journal permits a rollback, and in_doubt means the stash is already closed and
// must not be rolled back.
enum class flush_result { written, skipped, failed_before_journal, in_doubt };

// Journal-cap share: deferred flushes write once the modified nodes would
// take half of the stash's journal limit, so a commit never grows past it.
u64 journal_cap_blocks(bplustree* t) {
  // A limit of 8 MiB with 4096-byte blocks would give 4 MiB / 4096 = 1024 modified nodes.
  u64 b = hx_disk_stash_get_block_size(t->stash);
  return hx_disk_stash_get_journal_limit() / 2 / b;
}

// Decides whether a write is due, then hands the frees, the header and the modified nodes to the
// stash as one commit. Node flags and the committed header change only after that commit stands.
u64 flush(bplustree* t, bool clean, bool leaf_only, log_object* lg, flush_result* result) {
  *result = flush_result::failed_before_journal;
  if (t->stash == nullptr) return es_create(BPLUSTREE_WRITE, "B+ tree can't flush, no open file.");
  u64 lm = hx_cache_lib_get_locked_count(t->leaf_cache);
  u64 im = hx_cache_lib_get_locked_count(t->internal_cache);
  // Modified nodes cannot be evicted, so the room is what remains for nodes the next operation
  // must load or create.
  u64 leaf_room = hx_cache_lib_get_maximum(t->leaf_cache) - lm;
  u64 internal_room = hx_cache_lib_get_maximum(t->internal_cache) - im;
  u64 levels = t->h.levels;
  // The internal nodes one operation may need: 0 for an empty tree, 1 at one level, 3 * 4 - 3 = 9
  // at four. Testing level 0 first avoids an unsigned wrap.
  u64 need = levels == 0 ? 0 : levels == 1 ? 1 : 3 * levels - 3;
  // A rebuild makes parents before any root exists: keep room to make more.
  if (t->rebuild && need < 3) need = 3;
  // A clean flush writes even without changes, since the header must receive the clean magic.
  // Fewer than 3 free leaf entries force a write in either mode: a leaf cache of 10 with 8
  // modified has room for 2.
  if (!clean && leaf_room >= 3) {
    if (t->flush_mode == BPLUSTREE_IMMEDIATE) {
      // An emptied tree or a freed node leaves no modified leaf behind but still has to reach the
      // disk.
      bool nothing = lm == 0 && !t->header_dirty && t->pending_frees.empty();
      // A leaf_only caller accepts that changed leaves stay pending, as long as no internal node
      // changed.
      if (im == 0 && (nothing || leaf_only)) {
        *result = flush_result::skipped;
        return 0;
      }
    } else if (internal_room >= need && lm + im < journal_cap_blocks(t)) {
      *result = flush_result::skipped;
      return 0;
    }
  }
  // Frees join the commit they belong to: handed over earlier, the stash
  // could give a freed index out again while a rollback brings its node back.
  for (u64 index : t->pending_frees) hx_disk_stash_free(t->stash, index);
  // Cleared even if the commit then fails: a rollback reopens the stash, which forgets these
  // frees.
  t->pending_frees.clear();
  // The stash is told the number of blocks before the slots are filled; the slot count is compared
  // with it below.
  hx_disk_stash_prepare(t->stash, static_cast<u32>(lm + im));
  hx_block region{};
  hx_disk_stash_get_user_header(t->stash, &region);
  HX_ASSERT(region.length == BPLUSTREE_HEADER_SIZE, "Serialised block wrong size.");
  // The live header goes straight into the stash's buffer, so it is part of the same commit as the
  // nodes.
  hx::bplustree::write_header(t->h, clean, static_cast<u8*>(region.address));
  u32 slot = 0;
  u32 block_size = hx_disk_stash_get_block_size(t->stash);
  for (hx_cache_lib* cache : {t->leaf_cache, t->internal_cache}) {
    for (u64 key : modified_keys(cache)) {
      auto* node = static_cast<bplustree_node*>(hx_cache_lib_get_data_key(cache, key));
      // region now points at this slot's buffer, and write_node serialises into it without a
      // further copy.
      hx_disk_stash_set_modified_block(t->stash, slot++, key, &region);
      hx::bplustree::write_node(t, node, static_cast<u8*>(region.address), block_size);
    }
  }
  HX_ASSERT(slot == lm + im, "Flush error, node count mismatch.");
  hx_disk_stash_commit_state state = HX_DISK_STASH_COMMIT_NOT_WRITTEN;
  u64 es = hx_disk_stash_commit(t->stash, t->stats, lg, &state);
  // An error with the state DONE does not undo the commit, so it is only logged below.
  if (es && state != HX_DISK_STASH_COMMIT_DONE) {
    es = hx::bplustree::map_stash_error(es);
    if (state == HX_DISK_STASH_COMMIT_IN_DOUBT) {
      // The journal may hold this commit: rolling back in memory would read
      // nodes from a half-written data file and report as failed what the
      // next open may replay. The files decide at the next open.
      es_add(es, "%s detached: outcome known after reopen.", t->display_name);
      close_stash(t, lg);
      *result = flush_result::in_doubt;
    }
    // The nodes are still marked modified although the frees were handed over, so the caller has
    // to roll back or give up the tree.
    return es;
  }
  if (es) {
    // Only the read-ahead of free lists failed after the commit: it stands.
    hx_disk_log(lg, LOG_DEBUG, "%s: %s", t->display_name, es_message(es, 0));
    es_free(es);
  }
  for (hx_cache_lib* cache : {t->leaf_cache, t->internal_cache}) {
    for (u64 key : modified_keys(cache)) {
      auto* node = static_cast<bplustree_node*>(hx_cache_lib_get_data_key(cache, key));
      HX_ASSERT(node->modified, "Node not modified.");
      node->modified = false;
      // From now on node_discard must delay the free of this index, because a commit refers to it.
      node->on_disk = true;
      hx_cache_lib_unlock_key(cache, key);
    }
  }
  t->header_dirty = false;
  // The target of a later rollback moves forward only here and in open_stash.
  t->committed = t->h;
  *result = flush_result::written;
  return 0;
}

// Back to the last commit: modified nodes and held frees dropped, header
// fields restored, and the stash reopened so that its free list forgets
// every allocation and free since then.
u64 rollback(bplustree* t, log_object* lg) {
  drop_modified(t->leaf_cache);
  drop_modified(t->internal_cache);
  t->pending_frees.clear();
  // The counter does not go back. With 10 committed and 12 reached, the tree keeps 12 after the
  // rollback, so later changes do not reuse the numbers of the dropped ones.
  u64 counter = t->h.change_counter;
  t->h = t->committed;
  t->header_dirty = false;
  // A detached tree has no stash to reset, so the rollback ends in memory.
  if (t->stash == nullptr) return 0;
  // The old handle is closed before the same files are opened again, and the pointer is cleared so
  // that a failed open leaves the tree detached.
  hx_disk_stash_close(t->stash, t->stats, lg);
  t->stash = nullptr;
  u64 es = open_stash(t, nullptr, lg);
  if (t->h.change_counter < counter) t->h.change_counter = counter;
  // Without a stash the remaining clean nodes have no blocks behind them, so they go as well.
  if (es) {
    discard_cache(t->leaf_cache);
    discard_cache(t->internal_cache);
  }
  return es;
}

// Writes every modified node now, whatever the mode; with roll_back a
// commit failing before its journal returns the tree to its last commit.
u64 flush_immediately(bplustree* t, log_object* lg, bool roll_back) {
  flush_result result;
  u32 mode = t->flush_mode;
  // The mode is overridden for this one flush and restored before a possible rollback; the
  // caller's lock hides the change from other threads.
  t->flush_mode = BPLUSTREE_IMMEDIATE;
  u64 es = flush(t, false, false, lg, &result);
  t->flush_mode = mode;
  // An in-doubt commit has already detached the tree and must be left to the next open.
  if (roll_back && es && result == flush_result::failed_before_journal && t->stash != nullptr) {
    u64 rb = rollback(t, lg);
    // The flush's own error is the one reported; a failing rollback shows in the tree being
    // detached.
    if (rb) es_free(rb);
  }
  return es;
}

}  // namespace

namespace hx {
namespace bplustree {

// Changes the code in place and keeps the message. An unlisted code becomes BPLUSTREE_CORRUPT, so
// an error may be passed through here only once.
u64 map_stash_error(u64 es) {
  switch (es_code(es)) {
    case HX_DISK_STASH_WRITE:
      es_set_code(es, BPLUSTREE_WRITE);
      break;
    case HX_DISK_STASH_READ:
      es_set_code(es, BPLUSTREE_READ);
      break;
    case HX_DISK_STASH_NO_SPACE:
      es_set_code(es, BPLUSTREE_NO_SPACE);
      break;
    case HX_DISK_STASH_NO_MEMORY:
      es_set_code(es, BPLUSTREE_NO_MEMORY);
      break;
    default:
      es_set_code(es, BPLUSTREE_CORRUPT);
      break;
  }
  return es;
}

u64 node_get(::bplustree* t, u32 level, u64 index, bplustree_ref* out) {
  *out = bplustree_ref{};
  // Index 0 is the null link, so it succeeds with an empty reference; callers test the node as
  // well as the error.
  if (index == 0) return 0;
  if (t->stash == nullptr) return hx::bplustree::not_open();
  hx_cache_lib* cache = cache_of(t, level);
  cache_reference* r = nullptr;
  if (hx_cache_lib_get_reference(cache, index, &r) != nullptr) {
    auto* node = static_cast<bplustree_node*>(hx_cache_lib_reference_get_item(r));
    (level == 1 ? t->leaf_hits : t->internal_hits)++;
    if (node->level != level) {
      // Internal levels share a cache: a hostile child index may name a
      // node of another level.
      hx_cache_lib_reference_release(r);
      u64 es = es_create(BPLUSTREE_CORRUPT, "Deserializing B+ node with wrong level.");
      es_add(es, "B+ tree corruption detected.");
      return es;
    }
    *out = bplustree_ref{r, node};
    return 0;
  }
  (level == 1 ? t->leaf_misses : t->internal_misses)++;
  u32 block_size = hx_disk_stash_get_block_size(t->stash);
  // The block is read into a temporary buffer, from which node_read builds a separate node once
  // its checks pass.
  std::vector<u8> bytes(block_size);
  hx_block buffer;
  hx_block_set(&buffer, bytes.data(), block_size);
  u64 es = hx_disk_stash_read(t->stash, t->stats, index, &buffer);
  if (es) return map_stash_error(es);
  bplustree_node* node = nullptr;
  es = node_read(t, level, index, bytes.data(), block_size, &node);
  if (es) return es;
  // Room is made only after a good decode, so an unreadable block evicts nothing. Until the
  // insertion the node belongs to this function and is freed on failure.
  es = make_room(t, level);
  if (es) {
    node_free(node);
    return es;
  }
  // The cache takes the node over, and r is the reference the caller must release.
  hx_cache_lib_insert(cache, index, node, &r);
  *out = bplustree_ref{r, node};
  return 0;
}

u64 node_create_new(::bplustree* t, u32 level, bplustree_ref* out) {
  *out = bplustree_ref{};
  // Making room comes first, so a full cache fails before an index has been allocated.
  u64 es = make_room(t, level);
  if (es) return es;
  u64 index = 0;
  hx_disk_stash_allocate(t->stash, &index);
  bplustree_node* node = node_new(t, level, index);
  cache_reference* r = nullptr;
  hx_cache_lib_insert(cache_of(t, level), index, node, &r);
  *out = bplustree_ref{r, node};
  // Marked at once: otherwise the node could be evicted after its release without having been
  // written.
  node_mark_modified(t, out);
  return 0;
}

void node_mark_modified(::bplustree*, bplustree_ref* r) {
  // The node's flag and the cache's lock change together, so a repeated call must not lock the
  // entry again.
  if (r->node->modified) return;
  r->node->modified = true;
  hx_cache_lib_reference_mark_dirty(r->ref);
}

void node_release(::bplustree*, bplustree_ref* r) {
  // An empty reference is accepted and the result is reset, so a second release does nothing.
  if (r->ref != nullptr) hx_cache_lib_reference_release(r->ref);
  *r = bplustree_ref{};
}

void node_discard(::bplustree* t, bplustree_ref* r) {
  bplustree_node* node = r->node;
  // A modified entry is locked and has to be unlocked before it can be dropped; the drop also
  // gives up the reference.
  if (node->modified) hx_cache_lib_unlock(r->ref);
  void* data = nullptr;
  hx_cache_lib_drop_release(r->ref, &data);
  // The last commit still refers to an on-disk block, and a rollback would need it, so its free
  // waits. An index allocated since then has no such reader.
  if (node->on_disk)
    t->pending_frees.push_back(node->index);
  else
    hx_disk_stash_free(t->stash, node->index);
  node_free(node);
  *r = bplustree_ref{};
}

// An order of 10 with 28-byte elements gives sizeof(bplustree_node) plus 11 * 28 = 308 bytes.
u64 node_memory(const ::bplustree* t, u32 level) {
  // node_new reserves room for one element past the order.
  return sizeof(bplustree_node) + u64(order_of(t, level) + 1) * element_size(t, level);
}

void fill_info(::bplustree* t, bplustree_info* info) {
  *info = bplustree_info{};
  info->depth = t->h.levels;
  info->leaf_hits = t->leaf_hits;
  info->leaf_misses = t->leaf_misses;
  info->leaf_churn = t->leaf_churn;
  info->internal_hits = t->internal_hits;
  info->internal_misses = t->internal_misses;
  info->internal_churn = t->internal_churn;
  // Without caches only the depth and the counters are filled; the other fields stay zero.
  if (t->leaf_cache == nullptr) return;
  // Level 2 stands for the internal levels in general, since they share one element layout and one
  // order.
  u64 leaf = node_memory(t, 1), internal = node_memory(t, 2);
  info->max_node_cache_memory = hx_cache_lib_get_maximum(t->leaf_cache) * leaf +
                                hx_cache_lib_get_maximum(t->internal_cache) * internal;
  // The free count includes the entries not made yet.
  u64 leaf_used =
      hx_cache_lib_get_maximum(t->leaf_cache) - hx_cache_lib_get_free_count(t->leaf_cache);
  u64 internal_used =
      hx_cache_lib_get_maximum(t->internal_cache) - hx_cache_lib_get_free_count(t->internal_cache);
  // Computed from entry counts and the full room of a node, not from the elements actually held.
  info->node_cache_memory = leaf_used * leaf + internal_used * internal;
  info->modified_nodes = hx_cache_lib_get_locked_count(t->leaf_cache) +
                         hx_cache_lib_get_locked_count(t->internal_cache);
  if (t->stash != nullptr) {
    info->max_journal_cache_memory = hx_disk_stash_get_journal_cache_peak(t->stash);
    info->journal_cache_memory = hx_disk_stash_get_journal_cache_size(t->stash);
  }
}

u64 commit_for_room(::bplustree* t, u64 leaf_entries, u64 internal_entries, log_object* lg) {
  u64 leaf_room =
      hx_cache_lib_get_maximum(t->leaf_cache) - hx_cache_lib_get_locked_count(t->leaf_cache);
  u64 internal_room = hx_cache_lib_get_maximum(t->internal_cache) -
                      hx_cache_lib_get_locked_count(t->internal_cache);
  // With 10 leaf entries of which 8 are modified the room is 2, so a request for 3 commits first.
  // The commit turns modified nodes into clean ones that make_room can evict.
  if (leaf_room >= leaf_entries && internal_room >= internal_entries) return 0;
  any_log log(lg);
  // A failure before the journal also loses the earlier deferred changes, as the rollback goes
  // back to the last commit.
  return flush_immediately(t, log.get(), true);
}

u64 flush_if_due(::bplustree* t, log_object* lg) {
  any_log log(lg);
  flush_result result;
  return flush(t, false, false, log.get(), &result);
}

u64 flush_now(::bplustree* t, log_object* lg) {
  any_log log(lg);
  // No rollback here: after a failure the caller decides what becomes of the tree.
  return flush_immediately(t, log.get(), false);
}

u64 after_operation(::bplustree* t, u64 es, bool leaf_only, log_object* lg) {
  any_log log(lg);
  flush_result result = flush_result::written;
  // An operation that failed is not flushed; its partial changes go straight to the rollback.
  if (!es) {
    es = flush(t, false, leaf_only, log.get(), &result);
    if (!es) return 0;
    // The stash is already closed, and the files decide the outcome at the next open.
    if (result == flush_result::in_doubt) return es;
  }
  // The rollback reaches the last commit, so in deferred mode it also drops earlier operations
  // that were not yet written.
  u64 rb = rollback(t, log.get());
  if (rb) {
    // The original error keeps its code; the rollback's message is appended to it and its own
    // record freed.
    es_add(es, "%s could not be rolled back: %s", t->display_name, es_message(rb, 0));
    es_free(rb);
  }
  return es;
}

}  // namespace bplustree
}  // namespace hx

// ------------------------------------------------------------ public

u64 bplustree_open(bplustree** out, iostat* s, const char* journal_affinity, const char* prefix,
                   u32 expected_key_width, u32 leaf_cache_entries, u32 internal_cache_entries,
                   const char* display_name, log_object* lg) {
  HX_ASSERT(out != nullptr, "B+ tree pointer is NULL.");
  // flush writes whenever fewer than 3 leaf entries are free of modified nodes, so a smaller cache
  // could not defer anything.
  HX_ASSERT(leaf_cache_entries >= 3, "Leaf cache too small.");
  HX_ASSERT(internal_cache_entries >= 5, "Internal cache too small.");
  *out = nullptr;
  any_log log(lg);
  bplustree* t = tree_new(display_name, prefix, s);
  u64 es = 0;
  {
    // The scope releases the lock before the failure path below destroys the mutex in tree_free.
    tree_lock held(t);
    es = open_stash(t, journal_affinity, log.get());
    // An expected width of 0 accepts whatever width the file has.
    if (!es && expected_key_width != 0 && expected_key_width != t->h.key_width)
      es = es_create(BPLUSTREE_KEY_WIDTH, "Key width in %s mismatch.", t->display_name);
    if (!es) {
      // For a height bound of 5 this gives 13, one more than the 3 * 5 - 3 = 12 that flush wants
      // free at full height; a request for 8 entries is raised to 13.
      u64 internal_max = std::max<u64>(internal_cache_entries, 3 * t->max_levels - 2);
      if (internal_max > internal_cache_entries)
        hx_disk_log(lg, LOG_DEBUG,
                    "B+ tree internal element cache maximum size raised from %u to %lu.",
                    internal_cache_entries, static_cast<unsigned long>(internal_max));
      t->leaf_entries = leaf_cache_entries;
      t->leaf_cache = hx_cache_lib_create(true, 0, leaf_cache_entries, leaf_cache_entries);
      t->internal_cache = hx_cache_lib_create(true, 0, internal_cache_entries, internal_max);
    }
  }
  if (es) {
    if (t->stash) hx_disk_stash_close(t->stash, s, log.get());
    // Cleared so that close_stash, called from tree_free, does not close the stash a second time.
    t->stash = nullptr;
    tree_free(t, log.get());
    return es;
  }
  *out = t;
  return 0;
}

void bplustree_check(const bplustree* t) { check(t); }

// The tree is freed whatever the result, so the pointer is dead on return and changes that could
// not be written are lost.
u64 bplustree_close(bplustree* t, log_object* lg, u64* size) {
  check(t);
  any_log log(lg);
  u64 es = 0;
  if (size) *size = 0;
  // Locked by hand, because a scoped lock would still hold the mutex when tree_free destroys it.
  hx_mutex_lock(t->mutex);
  t->flush_mode = BPLUSTREE_IMMEDIATE;
  if (t->stash != nullptr) {
    flush_result result;
    // The clean argument bypasses the tests for skipping, so an unchanged tree is written too and
    // its header gets the clean magic.
    es = flush(t, true, false, log.get(), &result);
    if (!es && size) *size = hx_disk_stash_get_size(t->stash);
    // A file deleted under the open tree is re-created from its handle, so
    // a close never leaves a tree whose files vanished.
    if (!es && t->stash != nullptr) {
      es = hx_disk_stash_reconstruct(t->stash, t->stats);
      if (es) es = hx::bplustree::map_stash_error(es);
    }
  }
  hx_mutex_unlock(t->mutex);
  tree_free(t, log.get());
  return es;
}

u64 bplustree_flush(bplustree* t, log_object* lg, u64* size) {
  check(t);
  any_log log(lg);
  tree_lock held(t);
  // Overrides the deferred mode; a failure before the journal returns the tree to its last commit.
  u64 es = flush_immediately(t, log.get(), true);
  // A successful flush implies an attached stash. On failure *size is left untouched, unlike in
  // bplustree_close, which sets it to 0 first.
  if (!es && size) *size = hx_disk_stash_get_size(t->stash);
  return es;
}

u64 bplustree_reopen(bplustree* t, const char* journal_affinity, log_object* lg) {
  check(t);
  any_log log(lg);
  tree_lock held(t);
  u64 before = t->h.change_counter;
  // Changes not yet flushed are dropped here, so a caller who wants them must flush first.
  close_stash(t, log.get());
  u64 es = open_stash(t, journal_affinity, log.get());
  // The tree stays detached with its previous header fields, and the call may be repeated.
  if (es) return es;
  // The new counter exceeds both old ones: 20 before and 17 in the file give 21. Existing
  // iterators therefore see a change and search again instead of using a remembered leaf.
  t->h.change_counter = std::max(t->h.change_counter, before) + 1;
  t->clean = false;
  return 0;
}

// Drops unwritten changes and closes the files, but keeps the record, so the tree can be reopened.
void bplustree_detach(bplustree* t, log_object* lg) {
  check(t);
  any_log log(lg);
  tree_lock held(t);
  close_stash(t, log.get());
}

// The answer describes the moment of the call; another thread may detach the tree right after it.
bool bplustree_is_open(bplustree* t) {
  if (t == nullptr) return false;
  check(t);
  tree_lock held(t);
  return t->stash != nullptr;
}

void bplustree_set_flush_mode(bplustree* t, u32 mode) {
  check(t);
  HX_ASSERT(mode == BPLUSTREE_IMMEDIATE || mode == BPLUSTREE_DEFERRED,
            "Invalid B+ tree flush mode");
  tree_lock held(t);
  // Switching the mode writes nothing by itself; changes already deferred wait for a later flush.
  t->flush_mode = mode;
}

u32 bplustree_get_flush_mode(bplustree* t) {
  check(t);
  tree_lock held(t);
  return t->flush_mode;
}

u32 bplustree_get_key_width(bplustree* t) {
  check(t);
  tree_lock held(t);
  // The live header outlasts a detach, so the width can still be asked for then.
  return t->h.key_width;
}

u32 bplustree_get_user_data_length(bplustree* t) {
  check(t);
  tree_lock held(t);
  return t->h.user_data_length;
}

void bplustree_get_info(bplustree* t, bplustree_info* info) {
  check(t);
  tree_lock held(t);
  hx::bplustree::fill_info(t, info);
}

void bplustree_empty_caches(bplustree* t, log_object* lg) {
  check(t);
  tree_lock held(t);
  hx_disk_log(lg, LOG_INFORMATION, "Emptying %s node caches.", t->display_name);
  for (hx_cache_lib* cache : {t->leaf_cache, t->internal_cache}) {
    if (cache == nullptr) continue;
    // The range covers unreferenced entries alone, so modified nodes and nodes in use stay and no
    // change is lost.
    hx_cache_lib_iterator* it =
        hx_cache_lib_get_first_reference(cache, CACHE_LIB_UNREFERENCED, CACHE_LIB_UNREFERENCED);
    while (hx_cache_lib_iterator_get_item(it) != nullptr) {
      void* data = nullptr;
      hx_cache_lib_iterator_drop(it, &data);
      hx::bplustree::node_free(static_cast<bplustree_node*>(data));
    }
    hx_cache_lib_iterator_destroy(it);
  }
}

// Needs no lock, as the pointer is set when the tree is created and not reassigned in this module.
iostat* bplustree_get_iostat(bplustree* t) {
  check(t);
  return t->stats;
}

// Deletes the files but not the tree record: the caller still has to call bplustree_close, which
// finds no stash, skips the flush and frees the memory.
void bplustree_close_and_delete(bplustree* t, log_object* lg) {
  check(t);
  any_log log(lg);
  tree_lock held(t);
  discard_cache(t->leaf_cache);
  discard_cache(t->internal_cache);
  t->pending_frees.clear();
  if (t->stash != nullptr) hx_disk_stash_close_and_delete(t->stash, t->stats, log.get());
  t->stash = nullptr;
}

u64 bplustree_get_size(bplustree* t) {
  check(t);
  tree_lock held(t);
  // A detached tree answers 0.
  return t->stash ? hx_disk_stash_get_size(t->stash) : 0;
}

// Works from the prefix alone, without a tree or its lock.
u64 bplustree_get_size_by_name(const char* prefix, u64* bytes) {
  u64 es = hx_disk_stash_get_size_by_name(prefix, bytes);
  return es ? hx::bplustree::map_stash_error(es) : 0;
}

u64 bplustree_exists(const char* prefix, iostat* s, log_object* lg, bool* exists) {
  any_log log(lg);
  u64 es = hx_disk_stash_data_exists(prefix, s, log.get(), exists);
  return es ? hx::bplustree::map_stash_error(es) : 0;
}

bool bplustree_is_absent(const char* prefix) { return hx_disk_stash_is_absent(prefix); }

void bplustree_delete_files(const char* prefix) { hx_disk_stash_delete_files(prefix); }

u64 bplustree_rename_files(const char* old_prefix, const char* new_prefix) {
  u64 es = hx_disk_stash_rename_files(old_prefix, new_prefix);
  return es ? hx::bplustree::map_stash_error(es) : 0;
}

u64 bplustree_rename(bplustree* t, const char* new_prefix, log_object* lg) {
  check(t);
  any_log log(lg);
  tree_lock held(t);
  if (t->stash == nullptr) return hx::bplustree::not_open();
  u64 es = hx_disk_stash_rename(t->stash, new_prefix, log.get());
  // On failure the stored prefix stays the old one.
  if (es) return hx::bplustree::map_stash_error(es);
  // Reopen and rollback find the files by this prefix.
  mb_free(t->path);
  t->path = mb_strdup(new_prefix);
  return 0;
}
