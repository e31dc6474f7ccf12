// Data lists of the disk heap: store (later spans first, the first span
// last), array store, incremental store, overwrite in place, read, delete.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_internal.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"

using namespace dh_internal;

// ------------------------------------------------------------ data lists

namespace {

u64 read_failure_as(u64 es, u32 code) {
  if (es && es_code(es) != DH_READ_ERROR) es_set_code(es, code);
  return es;
}

// The writer behind every store: later spans go out first, each once its
// successor exists, and the first span last, so the data list becomes
// readable only when whole.
// Blocks an array store took ahead of time, handed out in order.
struct prealloc_stash {
  std::vector<dh_run> runs;
  size_t cursor = 0;  // first run that may still hold blocks
};

u32 stash_take(prealloc_stash* st, u32 block_size, u32 n, u64* address) {
  while (st->cursor < st->runs.size() && st->runs[st->cursor].blocks == 0) ++st->cursor;
  if (st->cursor == st->runs.size()) return 0;
  dh_run& r = st->runs[st->cursor];
  u32 taken = std::min(n, r.blocks);
  *address = r.address;
  r.address += u64{taken} * block_size;
  r.blocks -= taken;
  if (r.blocks == 0) r.address = 0;
  return taken;
}

// Blocks for a span: from the stash while it lasts, else the free lists.
u64 grant(disk_heap* h, prealloc_stash* st, u32 n, u64* address, u32* granted) {
  if (st != nullptr) {
    *granted = stash_take(st, h->block_size, n, address);
    if (*granted != 0) return 0;
  }
  return hx_disk_heap_allocate(h, true, n, false, address, granted);
}

u64 free_spans(disk_heap* h, u64 address, bool client, bool header_first, u64 budget,
               log_object* lg);

u64 store_data_list(disk_heap* h, prealloc_stash* st, const u8* bytes, u32 length, bool initial,
                    u64 linked, u64* out, log_object* lg) {
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for store.");
  *out = 0;
  const u32 B = h->block_size;
  if (linked != 0 && !valid_span_address(h, linked)) {
    return es_create(DH_BAD_ADDRESS, "Bad linked address %" PRIu64 ".", linked);
  }
  u64 address = 0;
  u32 granted = 0;
  u64 es = grant(h, st, hx_disk_heap_blocks_needed(B, true, length), &address, &granted);
  if (es) return es;
  u64 blocks = granted, spans = 1;
  dh_span first;
  first.address = address;
  first.blocks = granted;
  first.number = 1;
  first.has_list_header = true;
  first.initial = initial;
  first.linked = linked;
  u64 done = hx_disk_heap_span_capacity(B, true, granted);
  if (done > length) done = length;
  first.data.assign(bytes, bytes + done);
  u64 slack = u64{granted} * B - done;
  dh_span pending;
  bool have_pending = false;
  while (done < length && es == 0) {
    es = grant(h, st, hx_disk_heap_blocks_needed(B, false, length - done), &address, &granted);
    if (es) break;
    blocks += granted;
    ++spans;
    dh_span s;
    s.address = address;
    s.blocks = granted;
    s.number = static_cast<u32>(spans);
    u64 take = hx_disk_heap_span_capacity(B, false, granted);
    if (take > length - done) take = length - done;
    s.data.assign(bytes + done, bytes + done + take);
    done += take;
    slack += u64{granted} * B - take;
    if (have_pending) {
      pending.next = address;
      es = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
    } else {
      first.next = address;
    }
    pending = std::move(s);
    have_pending = true;
  }
  if (es == 0 && have_pending) es = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
  if (es == 0) {
    first.list_spans = static_cast<u32>(spans);
    first.list_length = length;
    sf_md5_buffer(bytes, length, first.md5);
    es = hx_disk_heap_write_span(h, first, DH_MODE_DATA);
  }
  record_allocation(&h->stats, blocks, spans);
  if (es) return es;
  (initial ? h->initial_lists : h->subsequent_lists) += 1;
  if (h->first_data_list == 0) h->first_data_list = first.address;
  h->stored += length;
  h->slack += slack;
  es = hx_disk_heap_write_header(h);
  if (es) {
    // The list is whole and readable on disk: a caller told of the failure
    // drops it, but a repair's scan would find it and bring it back.
    u64 undo = free_spans(h, first.address, false, true, 0, lg);
    if (undo) {
      log_error(lg, LOG_ERROR, undo,
                "Unable to roll-back failed disk heap store at address %" PRIu64 ".",
                first.address);
      es_free(undo);
    }
    return es;
  }
  *out = first.address;
  return 0;
}

// Frees a chain of spans from `address`: a data list's first span (header
// expected) or the later spans an overwrite no longer needs. `budget` is
// the data the chain may hold at most, so a looping chain stops.
u64 free_spans(disk_heap* h, u64 address, bool client, bool header_first, u64 budget,
               log_object* lg) {
  const u32 B = h->block_size;
  bool first = true;
  u64 seen = 0;
  while (address != 0) {
    dh_span s;
    u64 es = hx_disk_heap_read_span(h, &s, address, first && client, DH_MODE_DATA);
    if (es) return es;
    if (s.has_list_header != (first && header_first) || s.number == DH_FREE_LIST_SPAN) {
      return es_create(DH_CORRUPT_DATA, "Unexpected span kind at %" PRIu64 ".", address);
    }
    if (first && header_first) budget = s.list_length;
    seen += s.data.size();
    if (seen > budget) {
      return es_create(DH_CORRUPT_DATA, "Too much data retrieved for data-list at %" PRIu64 ".",
                       address);
    }
    es = hx_disk_heap_free_run(h, s.address, s.blocks, lg);
    if (es) return es;
    if (s.has_list_header) {
      // No later scan may take the freed span for a data list.
      std::vector<u8> zeros(B, 0);
      es = write_at(h, s.address, zeros.data(), B);
      if (es) return es;
      (s.initial ? h->initial_lists : h->subsequent_lists) =
          sub_floor(s.initial ? h->initial_lists : h->subsequent_lists, 1);
      if (h->first_data_list == s.address) h->first_data_list = 0;
    }
    h->allocated = sub_floor(h->allocated, s.blocks);
    h->slack = sub_floor(h->slack, u64{s.blocks} * B - s.data.size());
    h->stored = sub_floor(h->stored, s.data.size());
    es = hx_disk_heap_write_header(h);
    if (es) return es;
    address = s.next;
    first = false;
  }
  return 0;
}

}  // namespace

u64 hx_disk_heap_store(disk_heap* h, const u8* bytes, u32 length, u64 linked, u64* address) {
  check(h);
  return store_data_list(h, nullptr, bytes, length, true, linked, address, nullptr);
}

u64 hx_disk_heap_store_array(disk_heap* h, const std::vector<dh_bytes>& strings,
                             std::vector<u64>* addresses, log_object* lg) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for store array.");
  HX_ASSERT(!strings.empty(), "No data blocks supplied.");
  const u32 B = h->block_size;
  const size_t c = strings.size();
  addresses->assign(c, 0);
  // Take every block the chain needs first, handing each grant to the
  // strings in storing order, so the lists of one chain lie together.
  std::vector<u64> left(c);
  std::vector<bool> started(c, false), done(c, false);
  for (size_t i = 0; i < c; ++i) left[i] = strings[i].length;
  auto total = [&]() {
    u64 t = 0;
    for (size_t i = 0; i < c; ++i) {
      if (!done[i]) t += hx_disk_heap_blocks_needed(B, !started[i], left[i]);
    }
    return t;
  };
  prealloc_stash st;
  u64 es = 0;
  for (u64 t = total(); t > 0 && es == 0; t = total()) {
    u64 a = 0;
    u32 g = 0;
    es = hx_disk_heap_allocate(h, true, static_cast<u32>(std::min<u64>(t, 0xFFFFFFFFu)), false, &a,
                               &g);
    if (es) break;
    HX_ASSERT(g >= 1 && a >= DH_HEADER_SIZE, "Empty disk heap allocation");
    st.runs.push_back({a, g});
    u32 have = g;
    for (size_t k = c; k-- > 0 && have > 0;) {
      if (done[k]) continue;
      u32 need = hx_disk_heap_blocks_needed(B, !started[k], left[k]);
      if (need <= have) {
        have -= need;
        done[k] = true;
      } else {
        u64 holds = hx_disk_heap_span_capacity(B, !started[k], have);
        left[k] = left[k] > holds ? left[k] - holds : 0;
        started[k] = true;
        have = 0;
      }
    }
  }
  u64 last = 0;
  for (size_t k = c; k-- > 0 && es == 0;) {
    u64 a = 0;
    es = store_data_list(h, &st, strings[k].data, strings[k].length, k == 0, last, &a, lg);
    if (es == 0) {
      (*addresses)[k] = a;
      last = a;
    }
  }
  if (es && last != 0) {
    // The chain is not whole: the list stored last goes again (the caller
    // never learns of it); a list that failed at its own header write has
    // already gone; earlier ones, all subsequent, stay allocated until a
    // repair frees them as orphans.
    u64 undo = free_spans(h, last, false, true, 0, lg);
    if (undo) {
      log_error(lg, LOG_ERROR, undo,
                "Unable to roll-back failed disk heap array write at address %" PRIu64 ".", last);
      es_free(undo);
    }
  }
  if (es == 0 && c >= 2) {
    count(h, DHC_ARRAY_GAP_BYTES, (*addresses)[1] - (*addresses)[0]);
    count(h, DHC_ARRAY_STORES);
  }
  for (dh_run& r : st.runs) {
    if (r.blocks == 0) continue;
    u64 back = hx_disk_heap_free_run(h, r.address, r.blocks, lg);
    if (back == 0) {
      h->allocated = sub_floor(h->allocated, r.blocks);
    } else if (es == 0) {
      es = back;
    } else {
      es_free(back);
    }
  }
  return es;
}

u64 hx_disk_heap_store_incremental(disk_heap* h, u64* address, const u8* bytes, u32 length) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for incremental store.");
  dh_span s;
  u64 es = hx_disk_heap_read_span(h, &s, *address, true, DH_MODE_DATA);
  if (es) return read_failure_as(es, DH_BAD_ADDRESS);
  if (!s.has_list_header) {
    return es_create(DH_BAD_ADDRESS, "No data_list information found in first block_span");
  }
  if (s.linked != 0) return es_create(DH_BAD_ADDRESS, "Datalist already has linked data_list.");
  u64 fresh = 0;
  es = store_data_list(h, nullptr, bytes, length, false, 0, &fresh, nullptr);
  if (es) return es;
  // The link makes the new list reachable from a list already durable, so
  // its allocation (free list and header) must be durable first: a power
  // cut that kept the link but not the allocation would reopen with the
  // list readable and its blocks free, and the next store would take them.
  // Until the link lands the list is an orphan a repair frees.
  es = sync_file(h);
  if (es) return es;
  s.linked = fresh;
  es = hx_disk_heap_write_span(h, s, DH_MODE_DATA);
  if (es) return es;
  *address = fresh;
  return 0;
}

u64 hx_disk_heap_overwrite(disk_heap* h, u64 address, const u8* bytes, u32 length, bool keep_link,
                           log_object* lg) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for overwrite.");
  const u32 B = h->block_size;
  dh_span old;
  u64 es = hx_disk_heap_read_span(h, &old, address, true, DH_MODE_DATA);
  if (es) return es;
  if (!old.has_list_header) {
    return es_create(DH_BAD_ADDRESS, "No data_list information found in first block_span");
  }
  auto too_little = []() { return es_create(DH_BAD_ADDRESS, "Too little data during overwrite"); };
  dh_span first;
  first.address = address;
  first.blocks = old.blocks;
  first.number = 1;
  first.has_list_header = true;
  first.initial = old.initial;
  first.linked = keep_link ? old.linked : 0;
  u64 done = hx_disk_heap_span_capacity(B, true, old.blocks);
  if (done > length) done = length;
  if (hx_disk_heap_blocks_needed(B, true, done) != old.blocks) return too_little();
  first.data.assign(bytes, bytes + done);
  u64 old_bytes = old.data.size();
  u64 budget = old.list_length;
  // An overwrite takes the old span's share of slack back before adding its own.
  u64 slack_off = u64{old.blocks} * B - old.data.size();
  u64 slack_on = u64{old.blocks} * B - done;
  u64 next_old = old.next;
  u64 spans = 1;
  dh_span pending;
  bool have_pending = false;
  auto link = [&](dh_span&& s) -> u64 {
    u64 e = 0;
    if (have_pending) {
      pending.next = s.address;
      e = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
    } else {
      first.next = s.address;
    }
    pending = std::move(s);
    have_pending = true;
    return e;
  };
  while (done < length && next_old != 0) {
    dh_span o;
    es = hx_disk_heap_read_span(h, &o, next_old, false, DH_MODE_DATA);
    if (es) return es;
    if (o.has_list_header || o.number == DH_FREE_LIST_SPAN || old_bytes + o.data.size() > budget) {
      return es_create(DH_CORRUPT_DATA, "Unexpected span in data list at %" PRIu64 ".", next_old);
    }
    old_bytes += o.data.size();
    dh_span s;
    s.address = o.address;
    s.blocks = o.blocks;
    s.number = static_cast<u32>(++spans);
    u64 take = hx_disk_heap_span_capacity(B, false, o.blocks);
    if (take > length - done) take = length - done;
    if (hx_disk_heap_blocks_needed(B, false, take) != o.blocks) return too_little();
    s.data.assign(bytes + done, bytes + done + take);
    done += take;
    slack_off += u64{o.blocks} * B - o.data.size();
    slack_on += u64{o.blocks} * B - take;
    next_old = o.next;
    es = link(std::move(s));
    if (es) return es;
  }
  while (done < length) {
    u64 a = 0;
    u32 g = 0;
    es = hx_disk_heap_allocate(h, true, hx_disk_heap_blocks_needed(B, false, length - done), false,
                               &a, &g);
    if (es) return es;
    dh_span s;
    s.address = a;
    s.blocks = g;
    s.number = static_cast<u32>(++spans);
    u64 take = hx_disk_heap_span_capacity(B, false, g);
    if (take > length - done) take = length - done;
    s.data.assign(bytes + done, bytes + done + take);
    done += take;
    slack_on += u64{g} * B - take;
    es = link(std::move(s));
    if (es) return es;
  }
  if (next_old != 0) {
    es = free_spans(h, next_old, false, false, sub_floor(budget, old_bytes), lg);
    if (es) return es;
  }
  if (have_pending) {
    pending.next = 0;
    es = hx_disk_heap_write_span(h, pending, DH_MODE_DATA);
    if (es) return es;
  }
  first.list_spans = static_cast<u32>(spans);
  first.list_length = length;
  sf_md5_buffer(bytes, length, first.md5);
  es = hx_disk_heap_write_span(h, first, DH_MODE_DATA);
  if (es) return es;
  h->stored = sub_floor(h->stored + length, old_bytes);
  h->slack = sub_floor(h->slack + slack_on, slack_off);
  return hx_disk_heap_write_header(h);
}

u64 hx_disk_heap_read_data_list(disk_heap* h, u64 address, bool client, std::vector<u8>* out,
                                u64* linked, std::vector<dh_span>* spans) {
  check(h);
  out->clear();
  if (linked) *linked = 0;
  if (h->file == nullptr || h->state == STATE_UNAVAILABLE) {
    return es_create(DH_READ_ERROR, "Disk heap file is not open.");
  }
  dh_span s;
  u64 es = hx_disk_heap_read_span(h, &s, address, client, DH_MODE_DATA);
  if (es) return es;
  if (!s.has_list_header) {
    return es_create(client ? DH_BAD_ADDRESS : DH_CORRUPT_DATA,
                     "No data_list information found in first block_span");
  }
  const u64 length = s.list_length;
  // The length is read from the file: nothing is reserved for it before it
  // is known to fit in the file. Later spans may lie below the first, so
  // the bound is the whole file's blocks, not what follows this address.
  if (length > h->file_end - DH_HEADER_SIZE) {
    return es_create(DH_CORRUPT_DATA,
                     "Data list length %" PRIu64 " beyond the file at %" PRIu64 ".", length,
                     address);
  }
  std::vector<u8> data;
  const u64 linked_address = s.linked;
  u8 want[16];
  std::memcpy(want, s.md5, 16);
  u64 next = s.next;
  for (bool first = true;; first = false) {
    if (!first) {
      es = hx_disk_heap_read_span(h, &s, next, false, DH_MODE_DATA);
      if (es) return es;
      if (s.has_list_header) {
        return es_create(DH_CORRUPT_DATA,
                         "Unexpected data list header found in subsequent block span.");
      }
      if (s.number == DH_FREE_LIST_SPAN) {
        return es_create(DH_CORRUPT_DATA, "Free-list span in a data list at %" PRIu64 ".", next);
      }
      next = s.next;
    }
    if (data.size() + s.data.size() > length) {
      return es_create(DH_CORRUPT_DATA, "Too much data retrieved for data-list");
    }
    if (data.empty() && spans == nullptr) {
      data = std::move(s.data);  // the first span's bytes, taken over whole
      data.reserve(length);
    } else {
      data.insert(data.end(), s.data.begin(), s.data.end());
    }
    if (spans) spans->push_back(std::move(s));
    if (next == 0) break;
  }
  u8 md5[16];
  sf_md5_buffer(data.data(), data.size(), md5);
  if (data.size() != length || std::memcmp(md5, want, 16) != 0) {
    return es_create(DH_CORRUPT_DATA, "Disk heap discovered user data with an incorrect checksum.");
  }
  *out = std::move(data);
  if (linked) *linked = linked_address;
  return 0;
}

u64 hx_disk_heap_read(disk_heap* h, u64 address, std::vector<u8>* out, u64* linked) {
  return hx_disk_heap_read_data_list(h, address, true, out, linked, nullptr);
}

u64 hx_disk_heap_read_first(disk_heap* h, std::vector<u8>* out) {
  check(h);
  out->clear();
  if (h->first_data_list == 0) {
    return es_create(DH_BAD_ADDRESS, "First block not set in disk_heap.");
  }
  return hx_disk_heap_read_data_list(h, h->first_data_list, true, out, nullptr, nullptr);
}

u64 hx_disk_heap_delete(disk_heap* h, u64 address, log_object* lg) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for delete.");
  return free_spans(h, address, true, true, 0, lg);
}

u64 hx_disk_heap_delete_incremental(disk_heap* h, u64 address, bool* initial_deleted,
                                    log_object* lg) {
  check(h);
  HX_ASSERT(h->state == STATE_WRITABLE, "Not writable for incremental delete.");
  *initial_deleted = false;
  bool first = true;
  // Each data list's first span is zeroed as it goes, so a chain that loops
  // back ends at the first list already deleted.
  while (address != 0) {
    dh_span s;
    u64 es = hx_disk_heap_read_span(h, &s, address, true, DH_MODE_DATA);
    if (es) return es;
    if (!s.has_list_header || (first && !s.initial)) {
      return es_create(DH_BAD_ADDRESS, "Invalid incremental delete disk_address");
    }
    es = free_spans(h, address, true, true, 0, lg);
    if (es) return es;
    if (s.initial) *initial_deleted = true;
    address = s.linked;
    first = false;
  }
  return 0;
}
