// Guarded objects and the object table.
#include "halvex/foundation/hx_object.h"

#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"

// Dump functions of kinds whose modules may not be linked into a program:
// weak, so the table registers NULL for them when they are absent.
void rope_ot_dump(const void* object, char* text) __attribute__((weak));
void es_ot_dump(const void* object, char* text) __attribute__((weak));

namespace {

// A row is in use when its index is below g_row_count. Magic 0 does not mark an empty row.
struct ot_row {
  u32 magic;         // the kind's mag1
  const char* name;  // static text, not copied
  ot_dump_fn dump;   // or NULL
};

// Filled from row 0 upward without gaps; rows are not removed one by one, so a row keeps its index
// until ot_reset.
ot_row g_rows[OT_MAX_ROWS];
// Also the index of the next row to fill.
u64 g_row_count = 0;
// Calls of ot_add that found their magic already present.
u64 g_duplicate_count = 0;

// A general kind without its dump function, which general_dump picks by the magic number during
// registration.
struct Kind {
  u32 magic;
  const char* name;
};

// The library's general kinds, in registration order.
const Kind kGeneralKinds[] = {
    {0xB3B8435F, "array"},
    {0x807AA17B, "array2"},
    {0xC7957EAC, "array file"},
    {0xEB6B825C, "array file queue"},
    {0x3B6EEB84, "barrier"},
    {0xE636A664, "hx_bitmap"},
    {0xF8FC55B0, "bitmap"},
    {0xA5CFB5EF, "bitmap2"},
    {0xD0A05B33, "blocklets_array"},
    {0xAEBB9453, "blocklets_counter"},
    {0xD1F30905, "blocklets_hash_thread"},
    {0xB6F106D0, "blocklets object"},
    {0x6C5009A2, "blocklet span"},
    {0xC5436283, "bplus element"},
    {0xBB084953, "bplus iterator"},
    {0xA5321FF1, "bplus node"},
    {0xAB1AB2A1, "bplustree"},
    {0x2C6783B4, "buffered disk array"},
    {0xABFBFE87, "cache"},
    {0xA5DFE3FA, "cache iterator"},
    {0xFCD550E5, "cache_lib"},
    {0xF911C0E2, "cache_lib entry"},
    {0x9A73F871, "cache_lib iterator"},
    {0xEDA52566, "cache_reference"},
    {0x1923573B, "comline"},
    {0xAD76E7A6, "compress header"},
    {0xD532E5B3, "condition"},
    {0x1F5F28CD, "client/server"},
    {0x09AB81FE, "diskheap data list"},
    {0xEA77C90B, "diskheap data sublist"},
    {0x3F918E56, "disk heap block"},
    {0xD931FAC6, "disk array"},
    {0xA4BB7FFF, "disk array buffer"},
    {0xD699C778, "disk bitmap"},
    {0xA6C7526F, "disk heap"},
    {0x7FB4DEE3, "disk heap repair"},
    {0x4F226DAC, "disk heap stats"},
    {0xD703662D, "disk stash"},
    {0x4FC4ED9C, "disk stash overflow"},
    {0xEF43E963, "dll"},
    {0x7ED61D3B, "dirpath"},
    {0x00002691, "dirread"},
    {0xB6D10BDC, "encryption"},
    {0xBBF97D80, "error stack"},
    {0xFB8A5D30, "exception"},
    {0xBCE321AC, "exception state"},
    {0xD809AF12, "file"},
    {0xC6A15084, "file parallel"},
    {0x575E9E52, "file path"},
    {0xDBDB7652, "free list"},
    {0x904571A3, "hash table"},
    {0xC6F6C184, "hash thread"},
    {0x12B782FD, "histogram"},
    {0xFBFF585B, "huge pool"},
    {0xBDE96042, "io rope"},
    {0xEED9C232, "io stat"},
    {0xE9B6B060, "i stream"},
    {0xC8F5DA28, "key/value store"},
    {0x5FF9816C, "hx_latch"},
    {0x84690F35, "linemac"},
    {0xFFD0C5F3, "log"},
    {0x5CE33457, "mem cache"},
    {0xBC1DA946, "mem cache_slab"},
    {0x83A92FA1, "mem direct"},
    {0xE3252301, "mem malloc"},
    {0x669691F3, "mem slab"},
    {0x01A92E21, "mem thin"},
    {0x07F101DC, "metrics"},
    {0x6C876E1B, "mutex array"},
    {0xBBF47218, "mutex"},
    {0xFDA5DDAB, "mutex order"},
    {0xE29881BF, "mutex pool"},
    {0xF5DD92C7, "mutex shared"},
    {0xC04122AF, "mutex space"},
    {0xAC35CFB1, "mutex variable"},
    {0x54A9C21F, "object pool"},
    {0x9ACC1095, "observe"},
    {0x993E823D, "options"},
    {0x704DD72D, "o stream"},
    {0xD74D28C0, "param"},
    {0xB2471FC2, "blocklet_parser"},
    {0xE2C5AD1F, "parse_name_value"},
    {0x956F1A43, "halvex progress"},
    {0xC4C9546A, "queue"},
    {0xBAB4386B, "range list"},
    {0xB89AA35B, "regexp"},
    {0xD4F0CF84, "read thread"},
    {0x187404AA, "random"},
    {0xA2B59D1F, "rope"},
    {0x6BE9A46D, "quarantine"},
    {0xE9DE13D7, "quarantine event"},
    {0xBA331DC5, "seer"},
    {0x0C012EA2, "scalable counter"},
    {0xDDA63DE9, "scanner"},
    {0xE58EE820, "secure socket"},
    {0x414D7C40, "security credentials"},
    {0xA8E567FD, "semaphore"},
    {0x8F485B72, "server thread"},
    {0x4D7FD19A, "server thread arg"},
    {0xC5F0033A, "server"},
    {0x00000B7F, "signature"},
    {0xA82D69E6, "signature table"},
    {0x7E76750E, "shell"},
    {0xD7E0F751, "simple_file"},
    {0x859D88C4, "socket"},
    {0x9AA852CA, "strand"},
    {0xCB010253, "strand iterator"},
    {0xDA07C9CD, "strand order iterator"},
    {0xD52EE7E8, "strand system"},
    {0x78C4F896, "strand system repair"},
    {0xD68690F4, "shared memory"},
    {0xE669AC75, "stack"},
    {0xD4BFAD78, "thread key"},
    {0x45DFE1B3, "thread"},
    {0xD543652F, "timed run context"},
    {0x881C6A04, "transact"},
    {0xD4AD15F9, "transact receive"},
    {0xD401D24F, "transact send"},
    {0x882F6A19, "user"},
    {0xDD4E72A6, "write thread"},
};
// Stops the build when a kind is added or dropped without changing this number; callers can then
// count on rows 0 to 119 after registering into an empty table.
static_assert(sizeof kGeneralKinds / sizeof kGeneralKinds[0] == 120);

// Row of `magic`, or OT_MAX_ROWS. Row 0 first, then upward, as ot_add does.
u64 ot_find(u32 magic) {
  // Keeps the search inside the array even if the count is above the limit, the state that ot_chk
  // reports.
  u64 count = g_row_count > OT_MAX_ROWS ? OT_MAX_ROWS : g_row_count;
  for (u64 i = 0; i < count; ++i)
    if (g_rows[i].magic == magic) return i;
  // Valid rows are 0 to 1023, so 1024 cannot be mistaken for a hit.
  return OT_MAX_ROWS;
}

// Chooses the dump for a general kind. The case values repeat numbers from kGeneralKinds and have
// to stay equal to them; otherwise the kind falls to the default, gets no dump, and ot_dmp_block
// prints its name alone.
ot_dump_fn general_dump(u32 magic) {
  switch (magic) {
    case 0xBBF47218:
      return hx_mutex_ot_dump;  // "mutex"
    case 0xA2B59D1F:
      return rope_ot_dump;  // "rope" (NULL when absent)
    case 0xBBF97D80:
      return es_ot_dump;  // "error stack"
    default:
      return nullptr;
  }
}

}  // namespace

// Looks for the magic before testing for room, so the order decides what a full table does: with
// 1024 rows in use, a repeated magic still just adds to the duplicate count, while a new one is
// reported as not fitting.
void ot_add(u32 magic, const char* name, ot_dump_fn dump) {
  if (ot_find(magic) != OT_MAX_ROWS) {
    ++g_duplicate_count;
    return;
  }
  if (g_row_count >= OT_MAX_ROWS) {
    HX_FAIL("ot_add: Object table is full.");
    // Needed because the assertion handler may return; going on would write past the last row.
    return;
  }
  g_rows[g_row_count] = ot_row{magic, name, dump};
  ++g_row_count;
}

u64 ot_chk() {
  if (g_row_count > OT_MAX_ROWS) HX_FAIL("ot_chk: Overfull.");
  // Returns the raw count, even above the limit, when the handler comes back from the assertion.
  return g_row_count;
}

bool ot_is_empty() { return ot_chk() == 0; }

u64 ot_get_duplicate_count() { return g_duplicate_count; }

bool ot_is_registered(u32 magic) { return ot_find(magic) != OT_MAX_ROWS; }

bool ot_get_row(u64 index, u32* magic, char* name, u64 size) {
  // The first test rejects unused rows; the second guards the array should the count itself be too
  // high. Both come before any store, so a refused call leaves the caller's variables as they
  // were.
  if (index >= g_row_count || index >= OT_MAX_ROWS) return false;
  const ot_row& row = g_rows[index];
  if (magic != nullptr) *magic = row.magic;
  // snprintf cuts the name to fit and still terminates it: "array" with size 4 gives "arr".
  if (name != nullptr && size != 0)
    std::snprintf(name, size, "%s", row.name != nullptr ? row.name : "[NULL]");
  return true;
}

void ot_dmp_block(const void* block, char* text) {
  u32 words[3];
  // Copied rather than read through a u32 pointer, since the block may hold an object of any type.
  std::memcpy(words, block, sizeof words);
  u64 row = ot_find(words[0]);
  // With 8-byte pointers a vtable pointer fills words 0 and 1, which puts mag1 in word 2. This
  // lookup runs only when word 0 matches no kind, so a match on word 0 takes precedence.
  if (row == OT_MAX_ROWS) row = ot_find(words[2]);
  if (row == OT_MAX_ROWS) {
    as_appendf(text, "ot_dmp: Unknown object: Block[0..3]=%u\n", words[0]);
    return;
  }
  as_appendf(text, "%s\n", g_rows[row].name != nullptr ? g_rows[row].name : "[NULL]");
  // The dump receives the start of the block, also when the kind was found by the third word, so
  // it must allow for the vtable pointer itself.
  if (g_rows[row].dump != nullptr) g_rows[row].dump(block, text);
}

void ot_dmp(mb_bank* bank, char* text) {
  // The step to the next block uses the current one after its dump has run, so a dump function
  // must not free the block it is given.
  for (void* block = mb_first_block(bank); block != nullptr; block = mb_next_block(bank, block))
    ot_dmp_block(block, text);
}

void ot_reset() {
  u64 count = g_row_count > OT_MAX_ROWS ? OT_MAX_ROWS : g_row_count;
  // Setting the count to 0 would be enough to empty the table; blanking the rows also drops the
  // old name and dump pointers.
  for (u64 i = 0; i < count; ++i) g_rows[i] = ot_row{0, nullptr, nullptr};
  g_row_count = 0;
  g_duplicate_count = 0;
}

void hx_object_types_register() {
  // Goes through ot_add, so a magic registered earlier keeps its name and dump, and a second call
  // adds no rows but raises the duplicate count by 120.
  for (const Kind& kind : kGeneralKinds) ot_add(kind.magic, kind.name, general_dump(kind.magic));
}
