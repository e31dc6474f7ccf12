/*
 * Keeps errors as a code with up to 20 formatted messages, held in fixed slots of one process-wide
 * pool. A u64 handle is the address of the record, and 0 stands for no error. Creating a stack
 * takes one slot for the first message and one for the record, each further message takes one
 * more, and es_free gives them all back. The pool is set up on first use or by es_initialise,
 * under setup_lock. pool.mutex guards only the slot bookkeeping, so a stack must be used by one
 * thread at a time.
 */
#include "halvex/foundation/hx_error.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"

namespace {

// One stack record; it lives in one pool slot.
struct es_record {
  u32 mag1;                        // ES_MAG1
  u32 code;                        // ES_* or a block-store code
  u64 count;                       // messages, 1-20
  char* message[ES_MAX_MESSAGES];  // pool slots, index 0 the oldest
  char* text;                      // es_text's cache (ES_TEXT_SIZE bytes) or NULL
  u32 mag2;                        // ES_MAG2
};
static_assert(sizeof(es_record) <= ES_SLOT_SIZE, "a stack record must fit one slot");

// The process-wide pool: a 20 MiB block of fixed slots, a stack of free slot
// indices and a bitmap of taken slots (for the leak walk). It is a small
// slab of its own rather than the general slab, whose failures are
// themselves reported as error stacks.
struct Pool {
  u8* block;         // ES_POOL_SIZE bytes, or NULL without a pool
  u32* free_slots;   // indices of free slots; the next one is on top
  u64 free_top;      // number of free slots
  u64* taken;        // one bit per slot
  hx_mutex mutex;    // "errstack": guards free_slots, free_top, taken
  bool has_mutex;    // mutex is set up
  bool initialised;  // es_initialise ran (as opposed to creation on first use)
  u64 high_water;    // slots in use at which the warning is written
  bool warned;       // the high-water warning was written
};

Pool pool;
std::atomic<bool> pool_ready{false};
// Serialises creation on first use with es_initialise / es_finalise.
pthread_mutex_t setup_lock = PTHREAD_MUTEX_INITIALIZER;

// Backs every page of the block now: the pool must not fail later for want
// of memory. The kernel backs a range in one call, where writing zeros over
// it costs a fault per page and, under the sanitizers, a shadow write per
// byte (a start of the library took 0.4 s, most of it here). Writing stays
// for a kernel that cannot; the slots need no zeros either way, as a slot
// is filled when it is taken.
void back_every_page(u8* block, u64 size) {
#ifdef MADV_POPULATE_WRITE
  // madvise needs a page-aligned start, so the range is widened to whole pages. With 4096-byte
  // pages, a block at 0x10010 of size 0x2000 gives 0x10000 to 0x13000. Populating leaves the
  // contents alone, so neighbours on the two end pages are not disturbed.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Reached when the constant is not defined or the kernel refuses the call.
  std::memset(block, 0, size);
}

void create_pool_locked() {
  pool.block = static_cast<u8*>(mb_allocate_no_heap(ES_POOL_SIZE));
  back_every_page(pool.block, ES_POOL_SIZE);
  pool.free_slots = static_cast<u32*>(mb_allocate(ES_SLOT_COUNT * sizeof(u32)));
  // Filled downwards so that slot 0 is on top: the first take gives index 0 and the next index 1.
  // As this is a stack, a released slot is the first to be used again.
  for (u64 i = 0; i < ES_SLOT_COUNT; ++i)
    pool.free_slots[i] = static_cast<u32>(ES_SLOT_COUNT - 1 - i);
  pool.free_top = ES_SLOT_COUNT;
  // One bit per slot, read in whole 64-bit words, so ES_SLOT_COUNT must stay a multiple of 64 for
  // the bitmap and the walk in es_leak_dump to cover all slots.
  pool.taken = static_cast<u64*>(mb_allocate(ES_SLOT_COUNT / 8));
  std::memset(pool.taken, 0, ES_SLOT_COUNT / 8);
  if (!pool.has_mutex) {
    hx_mutex_init(&pool.mutex, "errstack", HX_MUTEX_NO_LEVEL);
    pool.has_mutex = true;
  }
  pool.high_water = static_cast<u64>(static_cast<float>(ES_SLOT_COUNT) * 0.9f);
  pool.warned = false;
  // Must come last: the release store pairs with the acquire loads elsewhere, so a thread that
  // sees true also sees the finished arrays and mutex.
  pool_ready.store(true, std::memory_order_release);
}

// Costs one atomic load once the pool exists. The flag is read again under setup_lock because
// another thread may have built the pool while this one waited; there the lock gives the ordering,
// so a relaxed load is enough.
inline void ensure_pool() {
  if (pool_ready.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&setup_lock);
  if (!pool_ready.load(std::memory_order_relaxed)) create_pool_locked();
  pthread_mutex_unlock(&setup_lock);
}

// Takes a slot; NULL when the pool is empty (the caller releases what it
// already took and then reports exhaustion).
char* slot_take() {
  ensure_pool();
  hx_mutex_lock(&pool.mutex);
  if (pool.free_top == 0) {
    hx_mutex_unlock(&pool.mutex);
    return nullptr;
  }
  const u32 index = pool.free_slots[--pool.free_top];
  // Slot 130, for example, is bit 2 of word 2. The bit and the free stack change under the same
  // lock, so a slot is marked taken exactly while its index is off the stack.
  pool.taken[index / 64] |= u64{1} << (index % 64);
  const u64 used = ES_SLOT_COUNT - pool.free_top;
  bool warn = false;
  // Testing for equality is enough, since the number in use rises by one per take under the mutex
  // and cannot jump over the mark. The flag limits the warning to one for the life of the pool.
  if (used == pool.high_water && !pool.warned) {
    pool.warned = true;
    warn = true;
  }
  hx_mutex_unlock(&pool.mutex);
  // Logged after the unlock, so the logger does not run with the pool locked.
  if (warn) low_log_printf(LOW_LOG_WARNING, nullptr, "Error stack high water mark hit: %lu.", used);
  return reinterpret_cast<char*>(pool.block + static_cast<u64>(index) * ES_SLOT_SIZE);
}

// Finds the index from the address, so the pointer must be one that slot_take returned and must be
// released once only. A second release would push the index twice and hand the same slot to two
// owners.
void slot_release(void* slot) {
  const u64 index = (static_cast<u8*>(slot) - pool.block) / ES_SLOT_SIZE;
  hx_mutex_lock(&pool.mutex);
  pool.taken[index / 64] &= ~(u64{1} << (index % 64));
  pool.free_slots[pool.free_top++] = static_cast<u32>(index);
  hx_mutex_unlock(&pool.mutex);
}

[[noreturn]] void pool_exhausted() {
  HX_FAIL("Error stack memory exhausted.");
  // Without a slot no error can be reported at all: this stays fatal even
  // when the assertion handler returns.
  std::abort();
}

// Formats into a message slot: cut to 252 characters and "..." when longer
// than 255, every run of CR/LF folded into one blank.
void format_message(char* slot, const char* format, va_list args) {
  // vsnprintf returns the length the full text would have had, which is how a cut message is
  // noticed.
  const int n = std::vsnprintf(slot, ES_MESSAGE_SIZE, format, args);
  if (n < 0) {
    HX_FAIL("Printf return error.");
    slot[0] = '\0';
    return;
  }
  // For a text of 300 characters the slot holds the first 255; the four bytes from offset 252
  // become three dots and the terminator.
  if (static_cast<u64>(n) > ES_MESSAGE_SIZE - 1) std::memcpy(slot + ES_MESSAGE_SIZE - 4, "...", 4);
  // Folds in place. The write position never passes the read position, because a run of line
  // breaks shrinks to one blank and other characters move one for one.
  char* out = slot;
  for (const char* in = slot; *in;) {
    if (*in == '\r' || *in == '\n') {
      while (*in == '\r' || *in == '\n') ++in;
      *out++ = ' ';
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

es_record* record_of(u64 es) { return reinterpret_cast<es_record*>(es); }

// Text writer that stops at the buffer's limit.
struct TextWriter {
  char* buffer;
  // One byte is held back for the terminator that format_layout writes at buffer[length].
  u64 limit;  // size - 1
  u64 length;
  bool ended;
  // Copies what fits and sets ended only when a byte is refused, so a text that fills the buffer
  // exactly does not count as cut.
  void put(const char* text, u64 n) {
    for (u64 i = 0; i < n; ++i) {
      if (length >= limit) {
        ended = true;
        return;
      }
      buffer[length++] = text[i];
    }
  }
  void spaces(u64 n) {
    static const char kBlanks[] = "                                                  ";
    while (n > 0 && !ended) {
      const u64 chunk = n < sizeof kBlanks - 1 ? n : sizeof kBlanks - 1;
      put(kBlanks, chunk);
      n -= chunk;
    }
  }
};

// The layout table: order, separator, indent, final newline.
void format_layout(const es_record* r, char* buffer, u64 size, u64* length, u32 layout) {
  // Without room for a terminator nothing is written, and size - 1 below would wrap round.
  if (size == 0) {
    *length = 0;
    return;
  }
  // With a, b and c added in that order, layout 1 gives c, then b after 5 blanks, then a after 7,
  // each on its own line with a final newline. Layout 4 is the same without that newline, layout 3
  // gives "c b a", and layout 2 gives a, b, c with a line holding "-" between them.
  const bool newest_first = layout == 1 || layout == 3 || layout == 4;
  const bool indent = layout == 1 || layout == 4;
  const char* separator = (layout == 1 || layout == 4) ? "\n"
                          : layout == 2                ? "\n-\n"
                          : layout == 3                ? " "
                                                       : "";
  const u64 separator_length = std::strlen(separator);
  // Layout numbers outside 1 to 4 also end with a newline; they run the messages together, oldest
  // first.
  const bool final_newline = !(layout >= 2 && layout <= 4);

  TextWriter w{buffer, size - 1, 0, false};
  const u64 n = r->count;
  for (u64 i = 0; i < n && !w.ended; ++i) {
    const char* message = r->message[newest_first ? n - 1 - i : i];
    if (message[0] != '\0') {
      if (i > 0 && indent) w.spaces(5 + 2 * (i - 1));
      w.put(message, std::strlen(message));
    }
    if (w.ended) break;
    if (i + 1 < n) {
      // A separator is written whole or left out, so a cut text does not end in part of one.
      if (separator_length > w.limit - w.length) {
        w.ended = true;
        break;
      }
      w.put(separator, separator_length);
    }
  }
  if (!w.ended && final_newline) w.put("\n", 1);
  buffer[w.length] = '\0';
  *length = w.length;
}

// Creates a stack whose first message is already formatted into `slot`.
u64 create_with_message(u32 code, char* message) {
  // The caller's message slot is already taken, so it goes back to the pool before exhaustion is
  // reported.
  char* slot = slot_take();
  if (slot == nullptr) {
    slot_release(message);
    pool_exhausted();
  }
  es_record* r = reinterpret_cast<es_record*>(slot);
  // Slots keep the bytes of their last use, so the record is cleared before its guards are set; a
  // stale text pointer would otherwise be freed by es_free.
  std::memset(r, 0, sizeof *r);
  r->mag1 = ES_MAG1;
  r->code = code;
  r->count = 1;
  r->message[0] = message;
  r->text = nullptr;
  r->mag2 = ES_MAG2;
  return reinterpret_cast<u64>(r);
}

u64 vcreate(u32 code, const char* format, va_list args) {
  char* message = slot_take();  // the message before the record
  if (message == nullptr) pool_exhausted();
  format_message(message, format, args);
  return create_with_message(code, message);
}

u64 create_fmt(u32 code, const char* format, ...) __attribute__((format(printf, 2, 3)));
u64 create_fmt(u32 code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const u64 es = vcreate(code, format, args);
  va_end(args);
  return es;
}

const char* add_fmt(u64 es, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* add_fmt(u64 es, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* m = es_vadd(es, format, args);
  va_end(args);
  return m;
}

// The system's text becomes the oldest message and the caller's text follows it. For ENOENT the
// code is ES_NOT_FOUND and the first message is the system's "No such file or directory" with a
// full stop added.
u64 vcreate_os(int err, const char* format, va_list args) {
  const u64 es = create_fmt(hx_errno_to_code(err), "%s.", hx_errno_text(err));
  es_vadd(es, format, args);
  return es;
}

// The order is the reverse of vcreate_os: the site reference comes first and the system's text
// second.
u64 os_reference(int err, const char* site) {
  const u64 es = create_fmt(hx_errno_to_code(err), "Internal reference %s.", site);
  add_fmt(es, "%s.", hx_errno_text(err));
  return es;
}

}  // namespace

// ------------------------------------------------------------ creating

u64 es_vcreate(u32 code, const char* format, va_list args) { return vcreate(code, format, args); }

u64 es_create(u32 code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const u64 es = vcreate(code, format, args);
  va_end(args);
  return es;
}

// The gate before a handle is used: both guards must hold, and the count must be within the array,
// since the loops over message[] rely on it.
bool es_check(u64 es) {
  const es_record* r = record_of(es);
  if (!HX_GUARD_CHECK(r, ES_MAG1, ES_MAG2, "Error stack is NULL.", "Error stack magic1.",
                      "Error stack magic2."))
    return false;
  if (r->count > ES_MAX_MESSAGES) {
    HX_FAIL("Error stack too deep.");
    return false;
  }
  return true;
}

// The new message goes on the end as the newest. A full stack reports an assertion and keeps its
// messages unchanged, with NULL returned. The returned pointer is the slot itself and is good
// until es_free.
const char* es_vadd(u64 es, const char* format, va_list args) {
  if (!es_check(es)) return nullptr;
  es_record* r = record_of(es);
  if (r->count >= ES_MAX_MESSAGES) {
    HX_FAIL("Error stack full!");
    return nullptr;
  }
  char* message = slot_take();
  if (message == nullptr) pool_exhausted();
  format_message(message, format, args);
  r->message[r->count++] = message;
  return message;
}

const char* es_add(u64 es, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* m = es_vadd(es, format, args);
  va_end(args);
  return m;
}

// Lets a caller gather several failures in one handle that starts at 0. The code matters only when
// the stack is created; later calls leave the first code in place.
u64 es_create_or_add(u64 es, u32 code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (es == 0)
    es = vcreate(code, format, args);
  else
    es_vadd(es, format, args);
  va_end(args);
  return es;
}

u64 es_vcreate_os(int err, const char* format, va_list args) {
  return vcreate_os(err, format, args);
}

u64 es_create_os(int err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const u64 es = vcreate_os(err, format, args);
  va_end(args);
  return es;
}

u64 es_create_errno(const char* format, ...) {
  // Read before anything else, because formatting or taking a slot may change errno.
  const int err = errno;
  va_list args;
  va_start(args, format);
  const u64 es = vcreate_os(err, format, args);
  va_end(args);
  return es;
}

u64 es_create_errno_get(const char* format, ...) {
  const int err = hx_errno_get();
  va_list args;
  va_start(args, format);
  const u64 es = vcreate_os(err, format, args);
  va_end(args);
  return es;
}

u64 es_create_os_reference(int err, const char* site) { return os_reference(err, site); }
u64 es_create_os_ref(int err, const char* site) { return os_reference(err, site); }

u64 es_create_errno_reference(const char* site) {
  const int err = errno;
  return os_reference(err, site);
}

// Builds a separate stack in slots of its own, so either one can be freed first. The messages go
// through "%s" so that a percent sign in them is not read as a format, and they already fit a
// slot, so nothing is cut again.
u64 es_copy(u64 es) {
  if (!es_check(es)) return 0;
  const es_record* r = record_of(es);
  const u64 copy = create_fmt(r->code, "%s", r->message[0]);
  for (u64 i = 1; i < r->count; ++i) add_fmt(copy, "%s", r->message[i]);
  return copy;
}

// ------------------------------------------------------------ reading

u32 es_code(u64 es) {
  if (!es_check(es)) return ES_NO_CODE;
  return record_of(es)->code;
}

// Accepts 0 as "no error", where es_code would report it as a bad handle.
u32 es_code_or_zero(u64 es) { return es == 0 ? 0 : es_code(es); }

void es_set_code(u64 es, u32 code) {
  if (es_check(es)) record_of(es)->code = code;
}

u64 es_count(u64 es) { return es_check(es) ? record_of(es)->count : 0; }

const char* es_message(u64 es, u64 index) {
  if (!es_check(es)) return "";
  const es_record* r = record_of(es);
  // If the handler lets the assertion return, the next line still answers an empty string and does
  // not read past the messages.
  HX_ASSERT(index < r->count, "Error stack message index out of range.");
  return index < r->count ? r->message[index] : "";
}

// Compares code, count and the messages in order. The cached text plays no part.
bool es_equal(u64 a, u64 b) {
  if (!es_check(a) || !es_check(b)) return false;
  const es_record* ra = record_of(a);
  const es_record* rb = record_of(b);
  if (ra->code != rb->code || ra->count != rb->count) return false;
  for (u64 i = 0; i < ra->count; ++i)
    if (std::strcmp(ra->message[i], rb->message[i]) != 0) return false;
  return true;
}

// Does not create the pool, and answers 0 while there is none. A stack with three messages counts
// as four slots.
u64 es_slots_used() {
  if (!pool_ready.load(std::memory_order_acquire)) return 0;
  hx_mutex_lock(&pool.mutex);
  const u64 used = ES_SLOT_COUNT - pool.free_top;
  hx_mutex_unlock(&pool.mutex);
  return used;
}

// Covers pool slots only; the text caches made by es_text come from the general allocator and are
// not included.
u64 es_memory_used() { return es_slots_used() * ES_SLOT_SIZE; }

// ------------------------------------------------------------ combining

u64 es_merge(u64 a, u64 b) {
  if (a == 0) return b;
  if (b == 0) return a;
  es_free(b);
  return a;
}

u64 es_merge_avoid_code(u64 a, u64 b, u32 code) {
  if (a == 0) return b;
  if (b == 0) return a;
  // The second stack wins only when the first has the unwanted code and the second does not. If
  // both have it, or neither, the first is kept as in es_merge.
  if (es_code(a) == code && es_code(b) != code) {
    es_free(a);
    return b;
  }
  es_free(b);
  return a;
}

u64 es_merge_prefer_code(u64 a, u64 b, u32 code) {
  if (a == 0) return b;
  if (b == 0) return a;
  // The mirror case: the second wins only when it alone carries the preferred code.
  if (es_code(a) != code && es_code(b) == code) {
    es_free(a);
    return b;
  }
  es_free(b);
  return a;
}

// ------------------------------------------------------------ freeing

void es_free(u64 es) {
  if (!es_check(es)) return;
  es_record* r = record_of(es);
  // Inverting the guards makes a later use of the handle fail es_check as long as the slot has not
  // been reused. It also stops the leak walk from taking the slot for a record when it next holds
  // a message.
  r->mag1 = ~ES_MAG1;
  for (u64 i = 0; i < r->count; ++i) slot_release(r->message[i]);
  r->count = 0;
  if (r->text != nullptr) {
    mb_free(r->text);
    r->text = nullptr;
  }
  r->mag2 = ~ES_MAG2;
  // Goes last, since another thread may take and overwrite the slot as soon as it is back in the
  // pool.
  slot_release(r);
}

// ------------------------------------------------------------ text

void es_format_text(u64 es, char* buffer, u64 size, u64* length, u32 layout) {
  // Does not check the layout number, unlike es_text. The stored length leaves out the terminator.
  if (!es_check(es)) return;
  if (length == nullptr) {
    HX_FAIL("NULL stored pointer.");
    return;
  }
  if (buffer == nullptr) {
    HX_FAIL("NULL buffer.");
    return;
  }
  format_layout(record_of(es), buffer, size, length, layout);
}

u64 es_text_size(u32 layout) { return (layout >= 1 && layout <= 4) ? ES_TEXT_SIZE : 0; }

// Formats into a buffer that belongs to the stack and is made on the first call. A later call
// overwrites it, even for another layout, and es_free releases it, so callers must neither free
// the pointer nor keep it past either event.
const char* es_text(u64 es, u32 layout) {
  if (!es_check(es)) return "";
  if (layout < 1 || layout > 4) {
    HX_FAIL("Unknown error stack text format.");
    return "";
  }
  es_record* r = record_of(es);
  if (r->text == nullptr) r->text = static_cast<char*>(mb_allocate(ES_TEXT_SIZE));
  u64 length = 0;
  format_layout(r, r->text, ES_TEXT_SIZE, &length, layout);
  return r->text;
}

void es_print(u64 es) { std::fputs(es_text(es, ES_LAYOUT_USER), stderr); }

// Splits the text at the separator of layout 2 and adds the parts in order, so the first part is
// the oldest message. The text carries no code, so the result has ES_NO_CODE. NULL or empty text
// gives a stack with one empty message.
u64 es_from_text(u32 layout, const char* text) {
  if (layout != ES_LAYOUT_WIRE) {
    if (layout == 1 || layout == 3 || layout == 4)
      HX_FAIL("Unimplemented deserialisation.");
    else
      HX_FAIL("Unknown error stack text format.");
    return 0;
  }
  static const char kSep[] = "\n-\n";
  if (text == nullptr) text = "";
  u64 es = 0;
  const char* p = text;
  for (u64 segments = 0;; ++segments) {
    const char* sep = std::strstr(p, kSep);
    // Only 20 messages fit, so when a separator still follows in the twentieth part, that part
    // takes all that is left. With 22 parts the last message reads like "t - u - v", as
    // format_message turns the line breaks into blanks.
    if (segments + 1 == ES_MAX_MESSAGES && sep != nullptr) {
      // The last message takes the rest; a trailing separator is dropped.
      u64 rest = std::strlen(p);
      if (rest >= 3 && std::strcmp(p + rest - 3, kSep) == 0) rest -= 3;
      add_fmt(es, "%.*s", static_cast<int>(rest < 0x7FFFFFFF ? rest : 0x7FFFFFFF), p);
      break;
    }
    const u64 n = sep ? static_cast<u64>(sep - p) : std::strlen(p);
    // The precision of "%.*s" is an int; a larger length could turn negative, and a negative
    // precision counts as none given.
    const int width = static_cast<int>(n < 0x7FFFFFFF ? n : 0x7FFFFFFF);
    if (es == 0)
      es = create_fmt(ES_NO_CODE, "%.*s", width, p);
    else
      add_fmt(es, "%.*s", width, p);
    if (sep == nullptr) break;
    p = sep + 3;
    // A separator at the very end adds no empty message: "a\n-\nb\n-\n" gives just a and b.
    if (*p == '\0') break;
  }
  return es;
}

// ------------------------------------------------------------ package

void es_initialise() {
  pthread_mutex_lock(&setup_lock);
  if (pool.initialised) {
    // Unlocked first so that the assertion handler does not run with setup_lock held.
    pthread_mutex_unlock(&setup_lock);
    HX_FAIL("errstack package already initialised.");
    return;
  }
  // The pool may already exist from an earlier error. It is then kept, and only the flag is set.
  if (!pool_ready.load(std::memory_order_relaxed)) create_pool_locked();
  pool.initialised = true;
  pthread_mutex_unlock(&setup_lock);
}

// Walks the taken bits with the pool locked, logs the text of each live record and tells whether
// there was one. It formats into a local buffer rather than through es_text, which would allocate
// a cache for each leaked stack.
bool es_leak_dump() {
  if (!pool_ready.load(std::memory_order_acquire)) return false;
  bool leaked = false;
  char text[ES_TEXT_SIZE];
  hx_mutex_lock(&pool.mutex);
  for (u64 word = 0; word < ES_SLOT_COUNT / 64; ++word) {
    // Clears the lowest set bit on each turn: from binary 1010 it visits bit 1 and then bit 3.
    for (u64 bits = pool.taken[word]; bits != 0; bits &= bits - 1) {
      const u64 index = word * 64 + static_cast<u64>(__builtin_ctzll(bits));
      const es_record* r = reinterpret_cast<const es_record*>(pool.block + index * ES_SLOT_SIZE);
      // Taken slots hold messages as well as records. Only a slot with both guards and a possible
      // count is treated as a record.
      if (!hx_guard_valid(r, ES_MAG1, ES_MAG2) || r->count == 0 || r->count > ES_MAX_MESSAGES)
        continue;
      u64 length = 0;
      format_layout(r, text, sizeof text, &length, ES_LAYOUT_USER);
      low_log_printf(LOW_LOG_WARNING, nullptr,
                     "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
                     "es_leak_dump: Dumping errstack\n%s",
                     text);
      leaked = true;
    }
  }
  hx_mutex_unlock(&pool.mutex);
  return leaked;
}

// Reports leaks, frees the pool and returns to the state before first use, so a later error builds
// a new pool. Handles still held point into the freed block, so other threads must have stopped
// using error stacks by then.
void es_finalise() {
  pthread_mutex_lock(&setup_lock);
  if (pool_ready.load(std::memory_order_relaxed)) {
    pthread_mutex_unlock(&setup_lock);
    es_leak_dump();
    pthread_mutex_lock(&setup_lock);
    // Leaked stacks may hold text caches from the general allocator.
    for (u64 index = 0; index < ES_SLOT_COUNT; ++index) {
      if (!(pool.taken[index / 64] & (u64{1} << (index % 64)))) continue;
      es_record* r = reinterpret_cast<es_record*>(pool.block + index * ES_SLOT_SIZE);
      // Must happen while the block is still there, because the pointers to the caches are stored
      // in the records.
      if (hx_guard_valid(r, ES_MAG1, ES_MAG2) && r->text != nullptr) mb_free(r->text);
    }
    // Cleared before the memory goes, so es_slots_used and es_leak_dump answer as if there had
    // never been a pool.
    pool_ready.store(false, std::memory_order_release);
    mb_free(pool.block);
    mb_free(pool.free_slots);
    mb_free(pool.taken);
    pool.block = nullptr;
    pool.free_slots = nullptr;
    pool.taken = nullptr;
    pool.free_top = 0;
  }
  if (pool.has_mutex) {
    hx_mutex_finalise(&pool.mutex);
    pool.has_mutex = false;
  }
  pool.initialised = false;
  pthread_mutex_unlock(&setup_lock);
}

// Only checks the handle's guards; it writes no text.
void es_dump(const void* object, char*) { es_check(reinterpret_cast<u64>(object)); }

void es_ot_dump(const void* object, char* text) { es_dump(object, text); }

bool es_high_water_warned() {
  if (!pool_ready.load(std::memory_order_acquire)) return false;
  hx_mutex_lock(&pool.mutex);
  const bool warned = pool.warned;
  hx_mutex_unlock(&pool.mutex);
  return warned;
}

// ------------------------------------------------------------ errno

u32 hx_errno_to_code(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return ES_NOT_FOUND;
    case EEXIST:
      return ES_ALREADY_EXISTS;
    case ENOSPC:
      return ES_OUT_OF_SPACE;
    case ENOMEM:
      return ES_OUT_OF_RESOURCES;
    case EFAULT:
    case EINVAL:
      return ES_INVALID_ARGUMENT;
    case EPIPE:
    case ECONNRESET:
      return ES_CONNECTION_LOST;
    default:
      return ES_GENERAL;
  }
}

namespace {
// Trivially destructible per-thread buffer for strerror_r.
thread_local char errno_text[256];
}  // namespace

// The result may lie in the calling thread's buffer, where the next call on that thread overwrites
// it, so it must be used or copied before then.
const char* hx_errno_text(int err) {
  // Answered here because this value is not one the system has a text for.
  if (err == static_cast<int>(ES_FAILURE_POINT)) return "Failure point triggered";
  errno_text[0] = '\0';
  // The GNU strerror_r returns either its own static text or the buffer.
  const char* text = strerror_r(err, errno_text, sizeof errno_text);
  if (text == nullptr) return "<<OS did not provide an error message>>";
  if (text[0] == '\0') return "<<OS returned an empty error message>>";
  return text;
}

int hx_errno_read() { return errno; }
void hx_errno_write(int err) { errno = err; }
void hx_errno_reset() { errno = 0; }
int hx_errno_get() { return errno; }
void hx_errno_set(int err) { errno = err; }
void hx_errno_clear() { errno = 0; }

// ------------------------------------------------------------ hx::ErrorStack

namespace hx {

ErrorStack::ErrorStack(u32 code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  es_ = es_vcreate(code, format, args);
  va_end(args);
}

ErrorStack::ErrorStack(FromErrno, const char* format, ...) {
  // Saved first for the same reason as in es_create_errno.
  const int err = errno;
  va_list args;
  va_start(args, format);
  es_ = es_vcreate_os(err, format, args);
  va_end(args);
}

// Frees the stack held so far and takes over the other's handle, leaving 0 there so that only one
// of the two frees it. The self check keeps an object from freeing the stack it is about to keep.
ErrorStack& ErrorStack::operator=(ErrorStack&& other) noexcept {
  if (this != &other) {
    if (es_ != 0) es_free(es_);
    es_ = other.es_;
    other.es_ = 0;
  }
  return *this;
}

ErrorStack::~ErrorStack() {
  // The handle is 0 after a move, and es_free would report that as a NULL stack.
  if (es_ != 0) es_free(es_);
}

void ErrorStack::add_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  es_vadd(es_, format, args);
  va_end(args);
}

}  // namespace hx
