// Guarded objects and the object table.
//
// Guard-word convention for every object record of Halvex and the block
// store:
//   - the first field is `u32 mag1` (after the vtable pointer in a record
//     that has one), the last field is `u32 mag2`, two magic numbers of the
//     kind;
//   - creating an object sets both (hx_guard_set); destroying it stores the
//     complements of the kind's numbers (hx_guard_clear) before the memory is
//     freed, so every later check of a stale pointer fails on mag1;
//   - each kind has a check function, called on entry to every operation,
//     which asserts NULL, then mag1, then mag2, each with its own message
//     (HX_GUARD_CHECK), and may go on to assert the kind's invariants.
//
// The object table names each kind by its mag1 for diagnostic dumps. It has
// no lock: it is written only by library initialisation and finalisation,
// on one thread, while no other library thread runs. Check functions never
// read it.
#ifndef HALVEX_FOUNDATION_HX_OBJECT_H
#define HALVEX_FOUNDATION_HX_OBJECT_H

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_types.h"

struct mb_bank;

// ------------------------------------------------------ check strengths

// Second argument of the check functions of containers and other objects.
typedef u32 hx_check_strength;
inline constexpr hx_check_strength HX_CHECK_LIGHT = 0x31EC0A15;   // pointer and guard words
inline constexpr hx_check_strength HX_CHECK_NORMAL = 0x31EC0A16;  // + own consistency
inline constexpr hx_check_strength HX_CHECK_FULL = 0x31EC0A17;    // + every sub-object

// True for the three strengths above. Families that check the strength
// assert "Invalid check strength." otherwise.
inline bool hx_check_strength_is_valid(hx_check_strength s) {
  return s == HX_CHECK_LIGHT || s == HX_CHECK_NORMAL || s == HX_CHECK_FULL;
}

// ---------------------------------------------------------- guard words

// Sets both guard words of a record with members `mag1` and `mag2`.
template <class T>
inline void hx_guard_set(T* object, u32 mag1, u32 mag2) {
  object->mag1 = mag1;
  object->mag2 = mag2;
}

// Stores the complements of the kind's guard words (not of the current
// contents, so a second destroy cannot restore them).
template <class T>
inline void hx_guard_clear(T* object, u32 mag1, u32 mag2) {
  object->mag1 = ~mag1;
  object->mag2 = ~mag2;
}

// True when both guard words hold the kind's values. Never asserts.
template <class T>
inline bool hx_guard_valid(const T* object, u32 mag1, u32 mag2) {
  return object != nullptr && object->mag1 == mag1 && object->mag2 == mag2;
}

// Asserts, in this order, that `object` is not NULL (null_message), that
// mag1 holds (mag1_message) and that mag2 holds (mag2_message). Returns
// false when an assertion was reported and the handler returned.
template <class T>
inline bool hx_guard_check(const T* object, u32 mag1, u32 mag2, const char* null_message,
                           const char* mag1_message, const char* mag2_message, const char* file,
                           u32 line) {
  if (object == nullptr) {
    as_report_failure(file, "", line, "%s", null_message);
    return false;
  }
  if (object->mag1 != mag1) {
    as_report_failure(file, "", line, "%s", mag1_message);
    return false;
  }
  if (object->mag2 != mag2) {
    as_report_failure(file, "", line, "%s", mag2_message);
    return false;
  }
  return true;
}

// The usual form inside a check function:
//   void rope_check(const rope *r) {
//     HX_GUARD_CHECK(r, ROPE_MAG1, ROPE_MAG2, "Rope is NULL.", "Rope magic1.",
//                    "Rope magic2.");
//   }
#define HX_GUARD_CHECK(object, mag1, mag2, null_message, mag1_message, mag2_message)       \
  hx_guard_check((object), (mag1), (mag2), (null_message), (mag1_message), (mag2_message), \
                 __FILE__, __LINE__)

// ---------------------------------------------------------- object table

inline constexpr u64 OT_MAX_ROWS = 1024;

// A kind's dump: appends what it wants to show of `object` to `text`, an
// accumulation buffer of AS_TEXT_SIZE bytes, with as_append_text/as_appendf.
typedef void (*ot_dump_fn)(const void* object, char* text);

// Registers a kind. `name` is not copied and must be static. A magic number
// already present only adds 1 to the duplicate count (the first
// registration keeps its name and dump). A 1025th distinct kind asserts
// "ot_add: Object table is full." and changes nothing.
void ot_add(u32 magic, const char* name, ot_dump_fn dump);
// Row count (0..1024); asserts "ot_chk: Overfull." above 1024.
u64 ot_chk();
bool ot_is_empty();
u64 ot_get_duplicate_count();
bool ot_is_registered(u32 magic);
// False, with nothing written, when index >= row count. Otherwise stores the
// magic (magic not NULL) and prints the name, or "[NULL]", into name/size
// (name not NULL and size not 0; at most size - 1 characters), then true.
bool ot_get_row(u64 index, u32* magic, char* name, u64 size);
// Appends one entry per live block of `bank` (see ot_dmp_block). The thin
// allocator keeps no list of blocks, so with it this appends nothing.
void ot_dmp(mb_bank* bank, char* text);
// Appends the entry of one block: its kind's name and "\n", then the kind's
// dump; the kind is looked up by the block's first u32, then by its third
// (the mag1 of a record that starts with a vtable pointer). An unknown block
// appends "ot_dmp: Unknown object: Block[0..3]=%u\n" (first u32, decimal).
// `block` must be readable for at least 12 bytes.
void ot_dmp_block(const void* block, char* text);
// Empties the table and zeroes the duplicate count.
void ot_reset();
// Registers the library's 120 general kinds, in their fixed order (one
// stage of library initialisation).
void hx_object_types_register();

// ------------------------------------------------------ class roots

namespace hx {

// The root of the library's and the block store's classes. Polymorphic, so
// a guarded object's first word is its vtable pointer and mag1 follows it
// (the table's second lookup of a block).
class Object {
 public:
  virtual ~Object() = default;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

// Inherited non-publicly by classes whose objects own what they hold
// (files, mutexes, threads): copying one is a compile error.
class Uncopyable {
 public:
  Uncopyable(const Uncopyable&) = delete;
  Uncopyable& operator=(const Uncopyable&) = delete;

 protected:
  Uncopyable() = default;
  ~Uncopyable() = default;
};

}  // namespace hx

#endif
