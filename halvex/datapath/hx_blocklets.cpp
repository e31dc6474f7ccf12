/*
 * Cuts submitted buffers or a whole file into blocklets and hashes them, with one array entry for
 * each. A buffer is parsed on the caller's thread or on a background thread; record numbers each
 * blocklet and passes it on for hashing, either in rounds on the parsing thread or on T hash
 * threads, where blocklet p belongs to thread p % T. The counter links the two sides: it holds the
 * parsed and hashed counts and the idle state that the wait functions use. Numbers run on from
 * buffer to buffer until blocklets_reset.
 */
#include "halvex/datapath/hx_blocklets.h"

#include <cstring>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets_array.h"
#include "halvex/datapath/hx_blocklets_counter.h"
#include "halvex/datapath/hx_blocklets_hash_thread.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_thread.h"

namespace {

// What the background parser is handed, and the hashing records of the
// parsing thread in modes 0 and 1.
struct parse_data {
  u8 stop;                    // set by destroy
  blocklets* owner;           // the object
  hx_mutex mutex;             // "Blocklets parse data mutex."; held across a background parse
  condition cond;             // input arrived, or stop
  hx_thread* thread;          // "background_parser"; NULL unless background
  u8 has_input;               // the fields below hold a buffer to parse
  const u8* data;             // pending buffer
  u64 length;                 // its length
  const array_t* boundaries;  // its forced boundaries, may be NULL
  u64 gap;                    // minimum distance to a forced boundary
  sg_many_record* records;    // min(B, 256) records for hashing on the parsing thread
};

}  // namespace

// Allocated zeroed, so a failed creation can be taken apart by looking at which members are set.
// The parser is borrowed: it has to outlive the object and its lengths are read again for each
// buffer.
struct blocklets {
  u32 mag1;                    // BLOCKLETS_MAG1
  blocklets_array* array;      // the entries, owned
  blocklet_parser* parser;     // not owned
  u32 signature_id;            // hash of the blocklets
  blocklets_counter* counter;  // owned
  parse_data* parse;           // owned
  array_t* hash_threads;       // blocklets_hash_thread pointers, owned; NULL without threads
  u64 hash_thread_count;       // T; 0 in modes 0 and 1
  u8 background;               // 1 in modes 1 and 3
  u64 block_count;             // B
  u32 mag2;                    // BLOCKLETS_MAG2
};

namespace {

blocklets_hash_thread* hash_thread(const blocklets* b, u64 k) {
  // The array's elements are themselves pointers, hence the double indirection.
  return *static_cast<blocklets_hash_thread**>(array_get_element(b->hash_threads, k));
}

// ------------------------------------------------------------ hashing

// Hashes every parsed and not yet hashed blocklet on the calling (parsing)
// thread, in rounds of min(B, 256).
void hash_pending(blocklets* b) {
  u32 parsed, hashed;
  // One reading is enough: without hash threads, both counts are advanced only by the thread that
  // parses, which is the one running this.
  blocklets_counter_get_counts(b->counter, &parsed, &hashed);
  if (hashed > parsed) {
    HX_FAIL("Hashed count greater than parsed count.");
    return;
  }
  const u64 round = b->block_count < BLOCKLETS_MAX_ROUND ? b->block_count : BLOCKLETS_MAX_ROUND;
  sg_many_record* records = b->parse->records;
  // Held over all rounds, because the records point at entry hashes that sg_many fills in place.
  blocklets_array_lock_shared(b->array);
  for (u64 next = hashed; next < parsed;) {
    // The last round takes what is left. With 700 pending and rounds of 256 the sizes are 256, 256
    // and 188.
    const u64 r = parsed - next < round ? parsed - next : round;
    for (u64 i = 0; i < r; ++i) {
      blocklet_entry* e = blocklets_array_get(b->array, next + i);
      records[i] = sg_many_record{e->data, e->length, e->hash()};
    }
    sg_many(b->signature_id, records, r);
    next += r;
    // Counted only after sg_many has written the hashes, so a waiter released by the count finds
    // them complete.
    blocklets_counter_add_hashed(b->counter, static_cast<u32>(r));
  }
  blocklets_array_unlock_shared(b->array);
}

bool ready(const void* context, u64 n) {
  const auto* b = static_cast<const blocklets*>(context);
  // Asks the thread that owns blocklet n, chosen by the same n % T that record uses to hand it
  // out; the two must stay in step.
  return blocklets_hash_thread_is_hashed(hash_thread(b, n % b->hash_thread_count), n);
}

// Blocklet number p (since the reset) is {data, length}.
void record(blocklets* b, const u8* data, u64 length) {
  const u64 p = blocklets_array_append(b->array, data, length);
  // Follows the append, so whoever is woken for blocklet p finds its entry in the array.
  blocklets_counter_add_parsed(b->counter);
  if (b->hash_thread_count > 0) {
    // Spreads the blocklets in turn: with T = 3, thread 1 gets numbers 1, 4, 7 and so on.
    blocklets_hash_thread_add_pending(hash_thread(b, p % b->hash_thread_count), 1);
  } else if ((p + 1) % b->block_count == 0) {
    // Reached whenever a block of B is full; with B = 4 that is after blocklets 3, 7 and 11. A
    // partial block waits for finish.
    hash_pending(b);
  }
}

// End of a buffer's parse: idle, then whatever is pending gets hashed.
void finish(blocklets* b) {
  // Set before the wake below, so a hash thread that wakes up already finds the parser idle and no
  // further blocklets coming from this buffer.
  blocklets_counter_set_idle(b->counter, true);
  if (b->hash_thread_count > 0) {
    for (u64 k = 0; k < b->hash_thread_count; ++k) blocklets_hash_thread_wake(hash_thread(b, k));
  } else {
    hash_pending(b);
  }
}

// ------------------------------------------------------------ parsing

u64 boundary_count(const array_t* boundaries) {
  return boundaries == nullptr ? 0 : array_get_length(boundaries);
}

u64 boundary_at(const array_t* boundaries, u64 i) {
  return *static_cast<const u64*>(array_get_element(boundaries, i));
}

// The first boundary from index i on that lies beyond the consumed
// position by at least the gap. A boundary at the consumed position itself
// would give an empty blocklet, so it is passed over like one inside the
// gap. Returns the count when none is left.
u64 next_boundary(const array_t* boundaries, u64 i, u64 consumed, u64 gap) {
  const u64 count = boundary_count(boundaries);
  for (; i < count; ++i) {
    const u64 at = boundary_at(boundaries, i);
    // The first comparison also keeps the unsigned subtraction from wrapping. With 1800 consumed
    // and a gap of 300, a boundary at 2000 is only 200 away and is skipped, while one at 2500 is
    // 700 away and is taken.
    if (at > consumed && at - consumed >= gap) break;
  }
  return i;
}

void parse_buffer(blocklets* b, const u8* data, u64 n, const array_t* boundaries, u64 gap) {
  const u64 min = blocklet_parser_get_min_length(b->parser);
  const u64 max = blocklet_parser_get_max_length(b->parser);
  blocklets_array_announce(b->array, n);
  const u64 count = boundary_count(boundaries);
  // Boundaries are offsets from the start of this buffer. consumed and pos advance by the same
  // amount and stay equal.
  u64 consumed = 0;
  u64 bi = next_boundary(boundaries, 0, consumed, gap);
  u64 pos = 0;
  while (pos < n) {
    const u64 rest = n - pos;
    const bool pending = bi < count;
    // Cannot wrap: a pending boundary lies beyond consumed, since it is replaced below as soon as
    // it is reached.
    const u64 distance = pending ? boundary_at(boundaries, bi) - consumed : 0;
    u64 len;
    // Up to the minimum the parser is not asked, as the forced cut would come first anyway. This
    // is how a blocklet shorter than the minimum can arise inside a buffer. A boundary past the
    // end of the data just takes the rest.
    if (pending && distance <= min) {
      len = distance < rest ? distance : rest;
    } else {
      len = blocklet_parser_parse(b->parser, data + pos, rest);
      // The forced cut wins over a later natural one. Otherwise a result below the minimum is
      // accepted only as the last piece of the buffer.
      if (pending && len > distance) {
        len = distance;
      } else if (len < min && len != rest) {
        HX_FAIL("Blocklet too short.");
        return;
      }
    }
    if (len == 0) {
      HX_FAIL("Blocklet length is 0.");
      return;
    }
    if (len > rest) {
      HX_FAIL("Blocklet length out of bounds.");
      return;
    }
    if (len > max) {
      HX_FAIL("Blocklet too long.");
      return;
    }
    consumed += len;
    // Drops the boundary once it is reached or has come within the gap. With a boundary at 2000, a
    // gap of 300 and a cut at 1800, 2100 exceeds 2000, so no cut is forced at 2000 and no 200-byte
    // piece results.
    if (pending && gap + consumed >= boundary_at(boundaries, bi)) {
      const u64 previous = boundary_at(boundaries, bi);
      bi = next_boundary(boundaries, bi + 1, consumed, gap);
      if (bi < count && boundary_at(boundaries, bi) <= previous) {
        HX_FAIL("Boundary offsets are not increasing.");
        return;
      }
    }
    record(b, data + pos, len);
    pos += len;
    if (pos > n) {
      HX_FAIL("Ran past end of block.");
      return;
    }
  }
}

void background_body(void* argument) {
  auto* pd = static_cast<parse_data*>(argument);
  // Owned for the thread's whole life except while it waits on the condition, so a submitter
  // cannot change the input fields during a parse.
  hx_mutex_lock(&pd->mutex);
  for (;;) {
    while (!pd->has_input && !pd->stop) condition_wait(&pd->cond);
    // Tested before the input, so a stop wins over a buffer that is still pending.
    if (pd->stop) break;
    parse_buffer(pd->owner, pd->data, pd->length, pd->boundaries, pd->gap);
    finish(pd->owner);
    // Cleared under the same mutex that blocklets_submit takes. A submitter may see the parser
    // idle right after finish, but it cannot store its buffer until this thread waits again, so
    // the new has_input is not wiped out here.
    pd->has_input = 0;
    pd->data = nullptr;
    pd->boundaries = nullptr;
  }
  hx_mutex_unlock(&pd->mutex);
}

void destroy_hash_threads(blocklets* b) {
  if (b->hash_threads == nullptr) return;
  // Goes by the array's length, not by hash_thread_count: if creating thread 2 of 4 failed, only
  // threads 0 and 1 are in the array.
  for (u64 k = 0; k < array_get_length(b->hash_threads); ++k)
    blocklets_hash_thread_destroy(hash_thread(b, k));
  array_destroy(b->hash_threads);
  b->hash_threads = nullptr;
}

void destroy_parse_data(parse_data* pd) {
  if (pd == nullptr) return;
  // Without a thread, either in the foreground modes or after its creation failed, there is nobody
  // to stop.
  if (pd->thread != nullptr) {
    hx_mutex_lock(&pd->mutex);
    // Set under the mutex, so it cannot fall between the thread's test of stop and its wait, where
    // the signal would be lost.
    pd->stop = 1;
    condition_signal(&pd->cond);
    hx_mutex_unlock(&pd->mutex);
    // The thread still uses the condition, the mutex and the records until it has ended, so they
    // are released only after the join.
    hx_thread_join(pd->thread);
  }
  condition_finalise(&pd->cond);
  hx_mutex_finalise(&pd->mutex);
  mb_free(pd->records);
  mb_free(pd);
}

// Frees what creation made so far.
void dismantle(blocklets* b) {
  // The order follows who uses what: the background parser feeds the hash threads, and both work
  // on the counter and the array, so the users are ended before the things they use.
  destroy_parse_data(b->parse);
  destroy_hash_threads(b);
  blocklets_counter_destroy(b->counter);
  blocklets_array_destroy(b->array);
  hx_guard_clear(b, BLOCKLETS_MAG1, BLOCKLETS_MAG2);
  mb_free(b);
}

}  // namespace

u64 blocklets_create(log_object* log, blocklet_parser* parser, u32 signature_id, u32 mode,
                     u64 block_count, u64 thread_count, blocklets** out) {
  *out = nullptr;
  blocklet_parser_check(parser);
  if (mode > BLOCKLETS_MODE_BPBH) {
    HX_FAIL("Unknown blocklets mode %u.", mode);
    return es_create(ES_INVALID_ARGUMENT, "Unknown blocklets mode %u.", mode);
  }
  if (block_count == 0) {
    HX_FAIL("Zero hash block count.");
    return es_create(ES_INVALID_ARGUMENT, "Zero hash block count.");
  }
  if (mode == BLOCKLETS_MODE_FPBH && thread_count == 0) {
    HX_FAIL("No hash threads for FPBH.");
    return es_create(ES_INVALID_ARGUMENT, "No hash threads for FPBH.");
  }
  if (mode == BLOCKLETS_MODE_BPBH && thread_count == 0) {
    HX_FAIL("No hash threads for BPBH.");
    return es_create(ES_INVALID_ARGUMENT, "No hash threads for BPBH.");
  }
  // The signature id and the parser's lengths may come from a server's
  // reply: they are refused, not asserted.
  if (!sg_id_is_valid(signature_id)) {
    return es_create(ES_INVALID_ARGUMENT, "Unknown signature function %u for blocklet hashes.",
                     signature_id);
  }
  if (sg_width_of(signature_id) < 4) {
    u64 es = es_create(ES_INVALID_ARGUMENT, "Hash width too small.");
    es_add(es, "Signature function %s cannot hash blocklets.", sg_nickname_of(signature_id));
    return es;
  }
  // The last of the refusals, all made before anything is allocated, so that up to here a plain
  // return leaves nothing behind.
  u64 es = blocklet_parser_verify_lengths(parser);
  if (es != 0) return es;

  auto* b = static_cast<blocklets*>(mb_allocate(sizeof(blocklets)));
  // The zeroes are what dismantle relies on when a later step fails.
  std::memset(static_cast<void*>(b), 0, sizeof(blocklets));
  hx_guard_set(b, BLOCKLETS_MAG1, BLOCKLETS_MAG2);
  b->parser = parser;
  b->signature_id = signature_id;
  b->block_count = block_count;
  es = blocklets_array_create(log, sg_width_of(signature_id),
                              blocklet_parser_get_mean_length(parser), &b->array);
  if (es != 0) {
    es_add(es, "Error creating blocklet array.");
    dismantle(b);
    return es;
  }
  b->counter = blocklets_counter_create();
  if (b->counter == nullptr) {
    es = es_create(ES_OUT_OF_RESOURCES, "Internal reference #2E9F41D6.");
    es_add(es, "Error creating blocklets counter.");
    dismantle(b);
    return es;
  }
  b->background = mode == BLOCKLETS_MODE_BACKGROUND || mode == BLOCKLETS_MODE_BPBH ? 1 : 0;
  // Modes without hash threads ignore thread_count. The resulting 0 is what the rest of the code
  // tests to choose between the two ways of hashing.
  b->hash_thread_count =
      mode == BLOCKLETS_MODE_FPBH || mode == BLOCKLETS_MODE_BPBH ? thread_count : 0;
  if (b->hash_thread_count > 0) {
    b->hash_threads = array_create(sizeof(blocklets_hash_thread*));
    for (u64 k = 0; k < b->hash_thread_count; ++k) {
      blocklets_hash_thread* t = nullptr;
      // A thread is appended only once it has been created, so after a failure dismantle meets
      // just the finished ones.
      es = blocklets_hash_thread_create(b->array, b->counter, k, b->hash_thread_count, block_count,
                                        signature_id, &t);
      if (es != 0) {
        dismantle(b);
        return es;
      }
      array_append(b->hash_threads, &t);
    }
  }
  auto* pd = static_cast<parse_data*>(mb_allocate(sizeof(parse_data)));
  std::memset(static_cast<void*>(pd), 0, sizeof(parse_data));
  pd->owner = b;
  hx_mutex_init(&pd->mutex, "Blocklets parse data mutex.", HX_MUTEX_NO_LEVEL);
  condition_init(&pd->cond, &pd->mutex);
  // Must be the same bound as the round in hash_pending, which fills up to this many records
  // without checking.
  const u64 round = block_count < BLOCKLETS_MAX_ROUND ? block_count : BLOCKLETS_MAX_ROUND;
  pd->records = static_cast<sg_many_record*>(mb_allocate(round * sizeof(sg_many_record)));
  b->parse = pd;
  // Started last: the thread reaches the array, the counter, the hash threads and b->parse through
  // the owner, so all of them have to be in place.
  if (b->background) {
    pd->thread = hx_thread_create(background_body, pd, "background_parser");
    if (pd->thread == nullptr) {
      es = es_create(ES_OUT_OF_RESOURCES, "Internal reference #7A64C09B.");
      es_add(es, "Out of memory or other system resources.");
      es_add(es, "Error creating blocklets parse thread.");
      dismantle(b);
      return es;
    }
  }
  *out = b;
  return 0;
}

// Three depths: light looks at the guard words only and is what most calls below use, normal adds
// the owned pointers, and full also checks the parts themselves and the borrowed parser.
void blocklets_check(const blocklets* b, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(b, BLOCKLETS_MAG1, BLOCKLETS_MAG2, "Blocklets is NULL.", "Blocklets MAG1.",
                      "Blocklets MAG2.")) {
    return;
  }
  if (strength == HX_CHECK_LIGHT) return;
  if (b->array == nullptr) HX_FAIL("Blocklets array is NULL.");
  if (b->counter == nullptr) HX_FAIL("Blocklets counter is NULL.");
  if (b->parse == nullptr) HX_FAIL("Blocklets parse data is NULL");
  if (strength != HX_CHECK_FULL) return;
  blocklets_array_check(b->array, strength);
  blocklets_counter_check(b->counter, strength);
  blocklet_parser_check(b->parser);
  for (u64 k = 0; k < b->hash_thread_count; ++k)
    blocklets_hash_thread_check(hash_thread(b, k), strength);
}

// Accepts NULL. Waiting first lets a submitted buffer be finished, since the stop flag alone would
// drop one that is still pending.
void blocklets_destroy(blocklets* b) {
  if (b == nullptr) return;
  blocklets_check(b, HX_CHECK_NORMAL);
  blocklets_wait_parser(b);
  dismantle(b);
}

void blocklets_reset(blocklets* b) {
  blocklets_check(b, HX_CHECK_LIGHT);
  blocklets_wait_parser(b);
  // Count and array go back to empty together, because blocklet numbers index both.
  blocklets_counter_reset(b->counter);
  blocklets_array_clear(b->array);
  // Numbering starts at 0 again, so the first blocklet of thread k is once more number k.
  for (u64 k = 0; k < b->hash_thread_count; ++k) blocklets_hash_thread_reset(hash_thread(b, k), k);
}

// Waits for the previous buffer, so at most one is in work. In the foreground modes the parse is
// over on return. In the background modes only the pointers are handed over, so data and
// boundaries must stay valid until the work on them is done; entries keep pointing into data while
// they are hashed.
void blocklets_submit(blocklets* b, const void* data, u64 length, const array_t* boundaries,
                      u64 gap) {
  blocklets_check(b, HX_CHECK_LIGHT);
  if (data == nullptr) {
    HX_FAIL("NULL input block.");
    return;
  }
  blocklets_wait_parser(b);
  // Done by the submitter and not by the background thread, so a wait that follows this call
  // cannot mistake the idle state of the previous buffer for the end of this one.
  blocklets_counter_set_idle(b->counter, false);
  if (!b->background) {
    parse_buffer(b, static_cast<const u8*>(data), length, boundaries, gap);
    finish(b);
    return;
  }
  parse_data* pd = b->parse;
  hx_mutex_lock(&pd->mutex);
  pd->data = static_cast<const u8*>(data);
  pd->length = length;
  pd->boundaries = boundaries;
  pd->gap = gap;
  pd->has_input = 1;
  condition_signal(&pd->cond);
  hx_mutex_unlock(&pd->mutex);
}

void blocklets_wait_parser(blocklets* b) {
  blocklets_check(b, HX_CHECK_LIGHT);
  blocklets_counter_wait_idle(b->counter, false);
}

bool blocklets_wait_blocklet(blocklets* b, u64 n) {
  blocklets_check(b, HX_CHECK_LIGHT);
  return blocklets_counter_wait_parsed(b->counter, n);
}

void blocklets_get_blocklet(blocklets* b, u64 n, u64* length, void* hash) {
  blocklets_check(b, HX_CHECK_LIGHT);
  // A false result means that blocklet n did not come, for instance when n is beyond the last one
  // of the submitted data.
  if (!blocklets_counter_wait_parsed(b->counter, n)) {
    HX_FAIL("Blocklet %lu was not parsed.", static_cast<unsigned long>(n));
    return;
  }
  if (hash != nullptr) {
    // Without hash threads the hashes are made in number order, so the count alone tells whether n
    // is done. Several threads finish out of order, so ready asks the one that owns n. A caller
    // that passes no hash does not wait for one.
    blocklets_counter_wait_hashed(b->counter, n, b->hash_thread_count > 0 ? ready : nullptr, b);
  }
  blocklets_array_copy_out(b->array, n, length, hash);
}

u32 blocklets_get_parsed_count(blocklets* b) {
  blocklets_check(b, HX_CHECK_LIGHT);
  // Waits for the parser before reading, so the count covers the whole submitted buffer.
  blocklets_counter_wait_idle(b->counter, true);
  u32 parsed, hashed;
  blocklets_counter_get_counts(b->counter, &parsed, &hashed);
  return parsed;
}

// Takes the counts as they stand, without waiting; they may still grow while a buffer is in work.
void blocklets_get_counts(const blocklets* b, u32* parsed, u32* hashed) {
  blocklets_check(b, HX_CHECK_LIGHT);
  blocklets_counter_get_counts(b->counter, parsed, hashed);
}

namespace {

// One blocklet of the file's buffer: the parser's answer, checked.
u64 file_blocklet(blocklets* b, const u8* data, u64 available, u64 min, u64 max) {
  const u64 len = blocklet_parser_parse(b->parser, data, available);
  if (len == 0)
    HX_FAIL("blocklet_length==0.");
  else if (len < min && len != available)
    HX_FAIL("Blocklet too short.");
  else if (len > available)
    HX_FAIL("Blocklet base.");
  else if (len > max)
    HX_FAIL("Blocklet too long.");
  else
    return len;
  // After a failed check all remaining bytes count as consumed, so the caller's loops still
  // advance and end, even for an answer of 0.
  return available;
}

}  // namespace

u64 blocklets_parse_file(blocklets* b, const char* path) {
  blocklets_check(b, HX_CHECK_LIGHT);
  // From here on the calling thread is the parser, in the background modes too. With no buffer
  // submitted the background thread just waits, so the shared hashing records have one user.
  blocklets_wait_parser(b);
  file_object* f = nullptr;
  u64 es = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
  if (es != 0) return es;
  const u64 min = blocklet_parser_get_min_length(b->parser);
  const u64 max = blocklet_parser_get_max_length(b->parser);
  // Unparsed bytes live in buf[pos, end). Entries point into buf, so a
  // refill waits for the hashing before the old buffer goes.
  u8* buf = nullptr;
  u64 pos = 0, end = 0;
  bool eof = false;
  blocklets_counter_set_idle(b->counter, false);
  for (;;) {
    // The parser treats the end of its data as the end of a blocklet, so it is asked only while
    // more than the maximum is at hand. With a maximum of 8192 and 10000 bytes buffered, a cut at
    // 3000 leaves 7000, which wait for the next read.
    while (end - pos > max) {
      const u64 len = file_blocklet(b, buf + pos, end - pos, min, max);
      record(b, buf + pos, len);
      pos += len;
    }
    if (eof) {
      // With no more data to come the rest is cut to the end, and the last blocklet may be shorter
      // than the minimum.
      while (pos < end) {
        const u64 len = file_blocklet(b, buf + pos, end - pos, min, max);
        record(b, buf + pos, len);
        pos += len;
      }
      break;
    }
    // Passed on the first round too, when nothing has been read yet. It hashes even a partial
    // block, because the old buffer is about to be freed.
    finish(b);
    blocklets_wait_parser(b);
    const u64 tail = end - pos;
    // Room for the unparsed tail plus one full read. The tail moves to the front so that a
    // blocklet spanning two reads lies in one piece.
    u8* next = static_cast<u8*>(mb_allocate(tail + BLOCKLETS_FILE_STEP));
    if (tail > 0) std::memcpy(next, buf + pos, tail);
    u64 got = 0;
    es = file_read(f, next + tail, BLOCKLETS_FILE_STEP, &got);
    mb_free(buf);
    buf = next;
    pos = 0;
    end = tail + got;
    // On a read error the unparsed tail is dropped; the blocklets already recorded stay.
    if (es != 0) break;
    // Only a read of 0 bytes counts as the end; a short read merely brings another round.
    eof = got == 0;
    // The wait above needed the idle state, so it is withdrawn before parsing goes on.
    blocklets_counter_set_idle(b->counter, false);
    blocklets_array_announce(b->array, end);
  }
  finish(b);
  blocklets_wait_parser(b);
  // The entries' data pointers end here; what remains usable after the call is the lengths and
  // hashes.
  mb_free(buf);
  const u64 close_es = file_close(f);
  // The first error is the one reported. A close error is returned only when reading went well,
  // and is freed otherwise so that it does not leak.
  if (es == 0) return close_es;
  if (close_es != 0) es_free(close_es);
  return es;
}
