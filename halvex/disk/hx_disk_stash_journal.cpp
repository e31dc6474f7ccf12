// The disk stash's journal: the cache in which an owner stages a commit, the
// commit, and reading and replaying a journal file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_disk_stash_internal.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Preamble offsets after the header area.
constexpr u64 kPreSequence = 0;
constexpr u64 kPreBefore = 8;
constexpr u64 kPreAfter = 16;
constexpr u64 kPreLength = 24;
// The first digest covers the header area and the preamble up to this byte. It and the second
// digest sit side by side, so neither covers itself or the other.
constexpr u64 kPreDigest1 = 60;
constexpr u64 kPreDigest2 = 76;
// A second copy of the sequence, under the second digest. read_journal compares it with the one at
// kPreSequence to tell that both halves of the image come from the same commit.
constexpr u64 kPreSequence2 = 92;
constexpr u64 kPreOverflows = 100;
constexpr u64 kPreUsers = 104;
constexpr u64 kPreIndexes = 108;

u64 corrupt(const char* text) { return es_create(HX_DISK_STASH_CORRUPT, "%s", text); }

// Rounds 108 fixed bytes plus 8 per index up to whole blocks. With 128-byte blocks, two indexes
// take 124 bytes, so 123 / 128 + 1 = 1 block; three take 132, so 131 / 128 + 1 = 2 blocks.
u64 preamble_blocks(u32 block_size, u64 blocks) { return (8 * blocks + 107) / block_size + 1; }

u8* cache_bytes(hx_disk_stash* stash) { return static_cast<u8*>(stash->journal_cache.address); }

// Resizes the journal cache in place, keeping its contents. Grown bytes
// are zeroed: a region the owner leaves unwritten must not carry stale heap
// memory into the files.
void cache_resize(hx_disk_stash* stash, u64 length) {
  hx_block* cache = &stash->journal_cache;
  // With no cache yet the old length counts as 0, so the memset below clears the whole new
  // allocation and not just a tail.
  u64 old = cache->address != nullptr ? cache->length : 0;
  if (cache->address == nullptr) {
    cache->address = mb_aligned_allocate(length, 512);
  } else if (cache->length != length) {
    // The cache may move here, so regions handed out earlier by get_user_header or
    // set_modified_block must be fetched again after a resize.
    mb_aligned_reallocate(&cache->address, length);
  }
  if (length > old) std::memset(static_cast<u8*>(cache->address) + old, 0, length - old);
  cache->length = length;
  stash->journal_cache_peak = std::max(stash->journal_cache_peak, length);
}

// Each index journaled must lie in [hb, N) and appear once: a replay writes
// where the journal says, and below hb that is the header area.
u64 check_indexes(const std::vector<u64>& overflows, const std::vector<u64>& users, u64 hb,
                  u64 block_count) {
  for (u64 index : overflows)
    if (index < hb || index >= block_count)
      return corrupt("Disk stash journal has overflow blocks out of range.");
  for (u64 index : users)
    if (index < hb || index >= block_count)
      return corrupt("Disk stash journal has user blocks out of range.");
  // Overflow and user indexes are sorted together because a block named once in each list is as
  // bad as one named twice in either: two images would compete for one place, and the later write
  // would win.
  std::vector<u64> all(overflows);
  all.insert(all.end(), users.begin(), users.end());
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end())
    return corrupt("Disk stash journal has duplicate blocks.");
  return 0;
}

// Writes the cache's journaled blocks to their indexes, syncs, then writes
// the header area and syncs again. The journal is durable before this
// starts, so a crash anywhere in here is mended by replaying it.
u64 apply_image(hx_disk_stash* stash, iostat* s, const std::vector<u64>& indexes) {
  hx_array_file* data = stash->data;
  u32 block_size = hx_array_file_get_block_size(data);
  u64 hb = stash->header_blocks;
  // The image holds the header area, the preamble, then one block per index in the order of
  // `indexes`. With 128-byte blocks, hb 2 and three indexes, the preamble takes 2 blocks, so first
  // is 4 and the blocks start at bytes 512, 640 and 768.
  u64 first = hb + preamble_blocks(block_size, indexes.size());
  if (hx_array_file_get_allocated_blocks(data) < stash->block_count) {
    u64 es = hx_array_file_set_allocation(data, s, stash->block_count);
    if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
  }
  for (size_t i = 0; i < indexes.size(); i++) {
    u64 es = hx_array_file_write_blocks(data, s, indexes[i], 1,
                                        cache_bytes(stash) + (first + i) * block_size);
    if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
  }
  // The blocks must be durable before the header area is written. That area carries the user
  // header, which an owner compares with the journal's to decide on a replay; if it landed first,
  // a crash could leave blocks missing while the data file looked up to date.
  u64 es = hx_array_file_sync(data);
  if (es == 0) es = hx_array_file_write_blocks(data, s, 0, hb, cache_bytes(stash));
  if (es == 0) es = hx_array_file_sync(data);
  if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
  return 0;
}

// Lists the first `overflows` records, then the user slots. commit stores the indexes in this
// order and apply_image pairs the i-th index with the i-th journaled block, so the order has to
// match the layout of the cache.
std::vector<u64> journaled_indexes(const hx_disk_stash* stash, u32 overflows) {
  std::vector<u64> indexes;
  for (u32 i = 0; i < overflows; i++) indexes.push_back(stash->overflows[i]->index);
  indexes.insert(indexes.end(), stash->modified.begin(), stash->modified.end());
  return indexes;
}

}  // namespace

// Header area, preamble and one block for each index. With 128-byte blocks, hb 2 and 3 blocks this
// is 128 * (2 + 2 + 3) = 896 bytes; with no blocks it is 128 * (2 + 1) = 384, the smallest journal
// read_journal accepts.
u64 hx_disk_stash_image_length(u32 block_size, u32 header_blocks, u64 blocks) {
  return u64{block_size} * (header_blocks + preamble_blocks(block_size, blocks) + blocks);
}

// ------------------------------------------------------------ staging

void hx_disk_stash_prepare(hx_disk_stash* stash, u32 n) {
  // Call this after the commit's allocations and frees: the cache is sized from the number of
  // modified overflow lists at this moment, and commit asserts that the size still fits.
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  // A front record without a list is a placeholder left by read_journal for a journal that was not
  // replayed. Such records hold only an index, so they are dropped before the modified lists are
  // counted.
  if (!stash->overflows.empty() && stash->overflows.front()->list == nullptr)
    hx_disk_stash_drop_overflows(stash);
  u32 c = hx_disk_stash_modified_overflows(stash);
  cache_resize(stash, hx_disk_stash_image_length(hx_disk_stash_get_block_size(stash),
                                                 stash->header_blocks, u64{c} + n));
  // Added slots start at index 0, which lies in the header area, so check_indexes refuses a commit
  // whose new slot was never set. Slots that existed before keep their old index, so the owner
  // should set each one again.
  stash->modified.resize(n, 0);
}

void hx_disk_stash_get_user_header(hx_disk_stash* stash, hx_block* region) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  HX_ASSERT(stash->journal_cache.address != nullptr,
            "Attempt to retrieve user header journal cache not initialized.");
  *region = hx_block{nullptr, 0};
  // A stash without a user header gives back an empty region, not an error.
  if (stash->user_header_size == 0) return;
  HX_ASSERT(
      HX_DISK_STASH_PRIMARY_SIZE + u64{stash->user_header_size} <= stash->journal_cache.length,
      "Journal cache too small.");
  *region = hx_block{cache_bytes(stash) + HX_DISK_STASH_PRIMARY_SIZE, stash->user_header_size};
}

// Records the block's index and hands out the place in the cache where the owner writes its new
// contents. The region stays valid only until the cache is next resized.
void hx_disk_stash_set_modified_block(hx_disk_stash* stash, u32 slot, u64 index, hx_block* region) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  HX_ASSERT(slot < stash->modified.size(), "Block index too high.");
  u32 block_size = hx_disk_stash_get_block_size(stash);
  u64 c = hx_disk_stash_modified_overflows(stash);
  u64 k = c + stash->modified.size();
  // User blocks follow the c overflow blocks. With 128-byte blocks, hb 2, c 1 and two user slots,
  // the preamble takes 2 blocks, so slot 1 starts at 128 * (2 + 2 + 1 + 1) = 768 and ends at 896,
  // the image's length.
  u64 offset = u64{block_size} * (stash->header_blocks + preamble_blocks(block_size, k) + c + slot);
  HX_ASSERT(offset + block_size <= stash->journal_cache.length,
            "Specified block index not in journal cache.");
  stash->modified[slot] = index;
  *region = hx_block{cache_bytes(stash) + offset, block_size};
}

// commit does not clear the slots, and read_journal replaces them with the journal's, so this
// counts the slots of the last prepare or journal read.
u32 hx_disk_stash_get_modified_count(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return static_cast<u32>(stash->modified.size());
}

u32 hx_disk_stash_get_user_header_size(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return stash->user_header_size;
}

u64 hx_disk_stash_get_journal_cache_size(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return stash->journal_cache.length;
}

// The peak is only ever raised by cache_resize; shrinking the cache leaves it as it was.
u64 hx_disk_stash_get_journal_cache_peak(const hx_disk_stash* stash) {
  hx_disk_stash_check(stash, HX_CHECK_LIGHT);
  return stash->journal_cache_peak;
}

// ------------------------------------------------------------ commit

u64 hx_disk_stash_commit(hx_disk_stash* stash, iostat* s, log_object*,
                         hx_disk_stash_commit_state* state) {
  // Stages are ordered by what a failure may leave behind: refusals first, then the image is
  // completed in memory, written to the journal and synced, and only then copied to the data file.
  // The state tells the caller which stage was reached.
  hx_disk_stash_check(stash, HX_CHECK_NORMAL);
  HX_ASSERT(state != nullptr, "NULL commit state pointer.");
  *state = HX_DISK_STASH_COMMIT_NOT_WRITTEN;
  u32 block_size = hx_array_file_get_block_size(stash->data);
  u64 hb = stash->header_blocks;
  u64 area = hb * block_size;
  u64 es = 0;

  if (!stash->overflows.empty() && stash->overflows.front()->list == nullptr)
    hx_disk_stash_drop_overflows(stash);
  u32 c = hx_disk_stash_modified_overflows(stash);
  u64 n = stash->modified.size();
  HX_ASSERT(n <= 0xFFFFFFFFu, "User block count too big.");
  HX_ASSERT(hx_array_file_get_block_size(stash->journal) == block_size,
            "Block sizes are not the same.");
  u64 length = hx_disk_stash_image_length(block_size, stash->header_blocks, c + n);
  // The image grows with each block, so a list that became modified after prepare, or one that no
  // longer counts, changes the length and is caught here. Otherwise the owner's user blocks would
  // sit at the wrong offsets.
  HX_ASSERT(stash->journal_cache.length == length, "Journal cache too small.");
  HX_ASSERT(length % block_size == 0, "Journal buffer not whole number of file blocks.");
  std::vector<u64> indexes = journaled_indexes(stash, c);

  // Refusals that must come before anything is written.
  if (length > hx_disk_stash_get_journal_limit()) {
    es = es_create(HX_DISK_STASH_WRITE, "Disk stash journal too big.");
  } else {
    std::vector<u64> overflow_indexes(indexes.begin(), indexes.begin() + c);
    std::vector<u64> user_indexes(indexes.begin() + c, indexes.end());
    // This is the check read_journal makes, against the block count that goes into the image, so a
    // journal that replay would refuse for its indexes is turned down before it replaces the
    // previous one.
    es = check_indexes(overflow_indexes, user_indexes, hb, stash->block_count);
  }
  // The journal is grown while the state is still NOT_WRITTEN, so running out of space here is
  // reported as a commit that did not happen. The file is not shrunk for a smaller image.
  if (es == 0 && hx_array_file_get_allocated_blocks(stash->journal) * block_size < length) {
    es = hx_array_file_set_allocation(stash->journal, s, length / block_size);
    if (es) es = hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
  }
  if (es) {
    es_add(es, "Unable to write disk stash.");
    return es;
  }

  // Raised only after the refusals, so a commit turned down above uses up no sequence number.
  stash->sequence++;
  u8* image = cache_bytes(stash);
  hx_disk_stash_lay_header_area(stash, image);
  u8* pre = image + area;
  u64 pre_blocks = preamble_blocks(block_size, c + n);
  // Bytes between the preamble's fields and after its last index are written and digested too.
  // Clearing them keeps remains of an earlier image in the reused cache out of the journal.
  std::memset(pre, 0, pre_blocks * block_size);
  hx_le_put64(pre + kPreSequence, stash->sequence);
  hx_le_put64(pre + kPreBefore, stash->committed_block_count);
  hx_le_put64(pre + kPreAfter, stash->block_count);
  hx_le_put32(pre + kPreLength, static_cast<u32>(length));
  // Must follow the header area and the fields up to kPreLength, which it covers. With a 256-byte
  // area it seals 332 bytes: the first 316 are digested and the result goes to bytes 316 to 331.
  hx_disk_stash_seal(image, area + kPreDigest1 + 16);
  hx_le_put64(pre + kPreSequence2, stash->sequence);
  hx_le_put32(pre + kPreOverflows, c);
  hx_le_put32(pre + kPreUsers, static_cast<u32>(n));
  // Walks the chain from the main list: each list names the block of the next, and the modified
  // records must be met in exactly that order. A gap would journal a chain that cannot be followed
  // after a replay.
  u64 expect = stash->main_list->overflow_index;
  for (u32 i = 0; i < c; i++) {
    const hx_disk_stash_overflow* rec = stash->overflows[i];
    HX_ASSERT(rec->list != nullptr, "Unexpected NULL free list.");
    HX_ASSERT(rec->index != 0, "Unexpected missing free list overflow index.");
    HX_ASSERT(rec->index == expect, "Overflow index mismatch.");
    expect = rec->list->overflow_index;
  }
  for (u64 i = 0; i < indexes.size(); i++) hx_le_put64(pre + kPreIndexes + 8 * i, indexes[i]);
  HX_ASSERT(kPreIndexes + 8 * indexes.size() <= pre_blocks * block_size,
            "Journal overhead too big.");
  // Each list is serialised into all but the last 16 bytes of its block, which take the block's
  // own digest. This has to be finished before the second digest, which covers these blocks as
  // well.
  for (u32 i = 0; i < c; i++) {
    u8* block = pre + (pre_blocks + i) * block_size;
    hx_block region{block, block_size - 16u};
    hx_free_list_serialise(stash->overflows[i]->list, &region);
    hx_disk_stash_seal(block, block_size);
  }
  // The second digest covers everything after itself, to the image's end.
  sf_md5_buffer(pre + kPreSequence2, length - area - kPreSequence2, pre + kPreDigest2);

  *state = HX_DISK_STASH_COMMIT_IN_DOUBT;
  // From here even a failed write may have left part or all of the image on disk, so the caller
  // cannot tell which commit a reopen will find.
  es = hx_array_file_write_blocks(stash->journal, s, 0, length / block_size, image);
  // This sync is the point at which the commit can be recovered. apply_image overwrites blocks in
  // place, so without a durable journal a crash midway would leave a mix of two commits.
  if (es == 0) es = hx_array_file_sync(stash->journal);
  if (es == 0) {
    stash->journal_block_count = stash->block_count;
    stash->committed_block_count = std::max(stash->committed_block_count, stash->block_count);
    // A failure here leaves the state IN_DOUBT although the journal is already durable: a reopen
    // can still bring this commit back.
    es = apply_image(stash, s, indexes);
  } else {
    es = hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
  }
  if (es) {
    es_add(es, "Unable to write disk stash.");
    return es;
  }
  *state = HX_DISK_STASH_COMMIT_DONE;
  // Cleared only once the data file holds the lists. After a failed commit they still count as
  // modified.
  for (hx_disk_stash_overflow* rec : stash->overflows) rec->modified = false;
  // The commit is already DONE, so an error from this refill is returned together with that state.
  // Callers must read the state, not just the error, to know whether the commit stands.
  es = hx_disk_stash_load_overflows(stash, s);
  if (es) es_add(es, "Unable to write disk stash.");
  return es;
}

// ------------------------------------------------------------ reading a journal

u64 hx_disk_stash_read_journal(hx_disk_stash* stash, iostat* s, hx_block* journal_header) {
  // Trusts nothing in the file until it is checked: the head gives a length, the length is
  // bounded, the image is read and digested, and only then are the records and slots replaced. The
  // data file is not written.
  HX_ASSERT(stash->journal != nullptr, "Can't read NULL journal.");
  hx_array_file* journal = stash->journal;
  u32 block_size = hx_array_file_get_block_size(stash->data);
  u64 hb = stash->header_blocks;
  u64 area = hb * block_size;
  u64 size = hx_array_file_get_length(journal);
  u64 smallest = hx_disk_stash_image_length(block_size, stash->header_blocks, 0);
  if (size == 0) return corrupt("Disk stash journal empty.");
  if (size < smallest) return corrupt("Disk stash journal too small.");
  hx_array_file_set_block_size(journal, block_size);

  // The header area and the first preamble block first: they say how long
  // the image is, and only that much is read.
  std::vector<u8> head(area + block_size);
  bool short_read = false;
  u64 es = hx_array_file_read_blocks(journal, s, 0, hb + 1, &short_read, head.data());
  if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  es = hx_disk_stash_check_primary(head.data(), "Disk stash primary header corrupt.");
  if (es) return es;
  // Block size, header blocks and user header size must equal the data file's, because every
  // offset used below is worked out from the stash's own values.
  if (hx_le_get32(head.data() + 4) != block_size) return corrupt("Journal block size mismatch.");
  if (hx_le_get32(head.data() + 8) != hb) return corrupt("Journal header block count mismatch.");
  if (hx_le_get32(head.data() + 16) != stash->user_header_size)
    return corrupt("Journal user header size mismatch.");
  if (!hx_disk_stash_sealed(head.data() + HX_DISK_STASH_PRIMARY_SIZE,
                            area - HX_DISK_STASH_PRIMARY_SIZE))
    return corrupt("Disk stash journal extended header corrupt.");
  const u8* pre = head.data() + area;
  if (!hx_disk_stash_sealed(head.data(), area + kPreDigest1 + 16))
    return corrupt("Disk stash journal corrupt.");
  u64 sequence = hx_le_get64(pre + kPreSequence);
  u64 new_count = hx_le_get64(pre + kPreAfter);
  u64 length = hx_le_get32(pre + kPreLength);
  // A file longer than the image is normal, since commit does not shrink the journal after a
  // larger one. Only a file shorter than its stated length is incomplete.
  if (length > size) return corrupt("Disk stash journal incomplete.");
  if (length > hx_disk_stash_get_journal_limit()) return corrupt("Disk stash journal too big.");
  if (length < smallest || length % block_size != 0) return corrupt("Journal length mismatch.");
  // The upper bound keeps new_count * block_size within 64 bits; for 128-byte blocks it is 2^57 -
  // 1. The count in the primary header must also agree with the preamble's.
  if (new_count < hb || new_count > ~u64{0} / block_size ||
      hx_le_get64(head.data() + 20) != new_count)
    return corrupt("Disk stash journal block count out of range.");

  // The length has been held to the file's size and the journal limit by now, so a damaged field
  // cannot ask for a huge allocation.
  cache_resize(stash, length);
  short_read = false;
  es = hx_array_file_read_blocks(journal, s, 0, length / block_size, &short_read,
                                 cache_bytes(stash));
  if (es) return hx_disk_stash_io_code(es, HX_DISK_STASH_READ);
  u8* image = cache_bytes(stash);
  pre = image + area;
  // The first half was checked in `head`; the bytes read again must match.
  if (std::memcmp(image, head.data(), area + kPreDigest1 + 16) != 0)
    return corrupt("Disk stash journal corrupt.");
  u8 digest[16];
  sf_md5_buffer(pre + kPreSequence2, length - area - kPreSequence2, digest);
  if (std::memcmp(digest, pre + kPreDigest2, 16) != 0)
    return corrupt("Disk stash journal corrupt.");
  if (hx_le_get64(pre + kPreSequence2) != sequence)
    return corrupt("Disk stash journal incomplete, ID mismatch.");
  u64 c = hx_le_get32(pre + kPreOverflows);
  u64 n = hx_le_get32(pre + kPreUsers);
  // Ties the two counts to the image's length before they size the vectors. It also ensures that
  // the index table read below lies inside the preamble.
  if (hx_disk_stash_image_length(block_size, stash->header_blocks, c + n) != length)
    return corrupt("Journal length mismatch.");
  std::vector<u64> overflows(c);
  std::vector<u64> users(n);
  for (u64 i = 0; i < c; i++) overflows[i] = hx_le_get64(pre + kPreIndexes + 8 * i);
  for (u64 i = 0; i < n; i++) users[i] = hx_le_get64(pre + kPreIndexes + 8 * (c + i));
  // Checked against the journal's own count, not the stash's, because the journaled commit may
  // have grown the stash.
  es = check_indexes(overflows, users, hb, new_count);
  if (es) return es;

  // Checked whole: only now does the stash take what the journal says.
  stash->journal_block_count = new_count;
  hx_disk_stash_drop_overflows(stash);
  for (u64 index : overflows) {
    auto* rec = static_cast<hx_disk_stash_overflow*>(mb_allocate(sizeof(hx_disk_stash_overflow)));
    hx_guard_set(rec, HX_DISK_STASH_OVERFLOW_MAG1, HX_DISK_STASH_OVERFLOW_MAG2);
    // A placeholder: the index is enough for replay to write the block back, and the missing list
    // is what prepare and commit look for to discard records that were never replayed.
    rec->index = index;
    rec->modified = false;
    rec->list = nullptr;
    stash->overflows.push_back(rec);
  }
  stash->modified = users;
  // Taking the larger value makes the next commit's sequence higher than both the stash's and the
  // journal's.
  stash->sequence = std::max(stash->sequence, sequence);
  if (journal_header != nullptr && stash->user_header_size != 0) {
    // The copy is allocated here and belongs to the caller, who frees it. With no user header,
    // *journal_header is left untouched.
    hx_block_init_zeroed(journal_header, stash->user_header_size);
    std::memcpy(journal_header->address, image + HX_DISK_STASH_PRIMARY_SIZE,
                stash->user_header_size);
  }
  return 0;
}

// Needs a successful read_journal just before it: the cache must hold the image, and the records
// and slots must be exactly those the journal names.
u64 hx_disk_stash_replay(hx_disk_stash* stash, iostat* s) {
  u32 block_size = hx_array_file_get_block_size(stash->data);
  u64 area = u64{stash->header_blocks} * block_size;
  // The main list lies between the user header and the area's 16-byte digest. With 128-byte
  // blocks, hb 2 and an 8-byte user header it starts at byte 116 and has 256 - 116 - 16 = 124
  // bytes.
  u64 list_at = HX_DISK_STASH_PRIMARY_SIZE + stash->user_header_size;
  hx_block region{cache_bytes(stash) + list_at, area - list_at - 16};
  hx_free_list* list = nullptr;
  u64 es = hx_free_list_deserialise(&list, &region, stash->header_blocks,
                                    stash->journal_block_count - 1);
  if (es) {
    es_set_code(es, HX_DISK_STASH_CORRUPT);
    return es;
  }
  // The old list is given up only after the journal's has been decoded, so a list that fails to
  // decode leaves the stash with the one it had.
  hx_free_list_destroy(stash->main_list);
  stash->main_list = list;
  // The count never goes down here. If the stash is already larger than the journal says, the
  // list's upper bound is raised to match.
  stash->block_count = std::max(stash->block_count, stash->journal_block_count);
  es = hx_free_list_set_max_index(list, stash->block_count - 1);
  if (es) {
    es_set_code(es, HX_DISK_STASH_CORRUPT);
    return es;
  }
  if (hx_array_file_get_allocated_blocks(stash->data) < stash->block_count) {
    es = hx_array_file_set_allocation(stash->data, s, stash->block_count);
    if (es) {
      es_add(es, "Unable to increase stash size to accommodate journal.");
      return hx_disk_stash_io_code(es, HX_DISK_STASH_WRITE);
    }
  }
  std::vector<u64> indexes;
  // All records are taken, not just modified ones: read_journal sets the modified flag to false on
  // its placeholders, so counting by that flag would miss them.
  for (const hx_disk_stash_overflow* rec : stash->overflows) indexes.push_back(rec->index);
  indexes.insert(indexes.end(), stash->modified.begin(), stash->modified.end());
  es = apply_image(stash, s, indexes);
  if (es) return es;
  // The data file now holds every block the journal's chain may name.
  stash->committed_block_count = std::max(stash->committed_block_count, stash->block_count);
  // The placeholders have served their purpose; the real lists are now read from the data file
  // that was just rewritten.
  hx_disk_stash_drop_overflows(stash);
  return hx_disk_stash_load_overflows(stash, s);
}

// Reads and checks the journal again instead of relying on what an earlier open left in the cache.
// If that fails, nothing has been written to the data file.
u64 hx_disk_stash_apply_journal(hx_disk_stash* stash, iostat* s, log_object*) {
  hx_disk_stash_check(stash, HX_CHECK_NORMAL);
  u64 es = hx_disk_stash_read_journal(stash, s, nullptr);
  if (es == 0) es = hx_disk_stash_replay(stash, s);
  return es;
}
