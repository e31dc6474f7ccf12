// Observe objects: a table of status items, each a named text value made on
// demand by an observation function that reads some live object (its
// context).
//
// Objects that want to be watched (a transaction, a connection, the block
// store's long operations) attach themselves as contexts and register one
// function per item; a watcher calls hx_observe_update to refresh every
// value, then reads, prints or logs them. One observe object may aggregate
// another through hx_observe_link; a link that would close a cycle is
// refused (the update would recurse under both locks forever).
//
// Pairs: an 81-byte description (at most 80 characters) and a 128-byte value
// (at most 127), both always NUL-terminated; longer texts are cut. The pair
// is also the 209-byte transfer record of hx_trans_observe.
//
// Errors: misuse of registrations returns error stacks with code ES_NO_CODE;
// an observation function's error passes through hx_observe_register and
// hx_observe_update unchanged. A damaged object asserts
// ("hx_observe_check: Observe is NULL." / "... MAG1." / "... MAG2.").
//
// Thread safety: every entry holds the object's lock while it works, and
// observation functions run under it, so they must not call back into the
// same object. hx_observe_destroy waits until every context has detached:
// owners deregister and detach first.
#ifndef HALVEX_DISK_HX_OBSERVE_H
#define HALVEX_DISK_HX_OBSERVE_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct o_stream;

inline constexpr u32 HX_OBSERVE_MAG1 = 0x9acc1095;
inline constexpr u32 HX_OBSERVE_MAG2 = 0xd2470b16;
inline constexpr u64 HX_OBSERVE_DESCRIPTION_SIZE = 81;
inline constexpr u64 HX_OBSERVE_VALUE_SIZE = 128;
inline constexpr u64 HX_OBSERVE_RECORD_SIZE = 209;

// One status item; also the transfer record (no padding: 209 bytes).
struct hx_observe_pair {
  char description[HX_OBSERVE_DESCRIPTION_SIZE];
  char value[HX_OBSERVE_VALUE_SIZE];
};
static_assert(sizeof(hx_observe_pair) == HX_OBSERVE_RECORD_SIZE);

// Fills the zeroed 128-byte buffer; returns an error stack, 0 on success.
typedef u64 (*hx_observe_fn)(void* context, char* value);

struct hx_observe_t;

// A new empty object (pair capacity 16).
u64 hx_observe_create(hx_observe_t** out);
// Waits until no context is attached, then frees everything.
void hx_observe_destroy(hx_observe_t* o);
void hx_observe_check(const hx_observe_t* o);

// Adds the context (once); a second attach of the same context does nothing.
void hx_observe_attach(hx_observe_t* o, void* context);
// Drops the context's registrations; the values they made stay.
void hx_observe_detach(hx_observe_t* o, void* context);
bool hx_observe_is_attached(hx_observe_t* o, void* context);
// Calls fn once and stores its value; then keeps the registration.
// Refused (ES_NO_CODE) for an unattached context and for a description any
// context already registered.
u64 hx_observe_register(hx_observe_t* o, hx_observe_fn fn, void* context, const char* description,
                        u32 hint);
u64 hx_observe_deregister(hx_observe_t* o, void* context, const char* description,
                          bool remove_value, u32 hint);
void hx_observe_set_value(hx_observe_t* o, const char* description, const char* value, u32 hint);
u64 hx_observe_remove(hx_observe_t* o, const char* description, u32 hint);
// The pair for the description, or its value "Unavailable".
void hx_observe_get(hx_observe_t* o, const char* description, u32 hint, hx_observe_pair* out);
u32 hx_observe_count(hx_observe_t* o);
// Refreshes every value, linked objects included; the first failing
// function's error is returned (values refreshed so far stay).
u64 hx_observe_update(hx_observe_t* o);
// b aggregates a's items ("Observe Attached" on b with context a). Refused
// when b already aggregates another object ("Observe objects may only be
// observed by one observer"), and when a already reaches b through its own
// links ("Observe objects may not be linked in a cycle."); nothing stays
// attached after a refusal.
u64 hx_observe_link(hx_observe_t* a, hx_observe_t* b);
u64 hx_observe_unlink(hx_observe_t* a, hx_observe_t* b);
// Drops every pair and context (the attached count is left alone).
void hx_observe_clear(hx_observe_t* o);
void hx_observe_write(hx_observe_t* o, o_stream* stream);
void hx_observe_log(hx_observe_t* o, log_object* log, u32 level);

// ---- for the transfer module (hx_trans_observe)
// Runs fn(pairs, count, arg) under the lock.
void hx_observe_with_pairs(hx_observe_t* o, void (*fn)(const hx_observe_pair*, u32, void*),
                           void* arg);
// Replaces every pair with `count` records; each description and value is
// forced to end in NUL (the records come from a peer).
void hx_observe_replace_pairs(hx_observe_t* o, const void* records, u32 count);

#endif
