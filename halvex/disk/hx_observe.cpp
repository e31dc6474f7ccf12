/*
 * Keeps a table of named text values that functions registered by attached contexts refresh on
 * request. A context must be attached before it can register; registering runs its function once,
 * and hx_observe_update later runs the stored functions again in attachment order and writes their
 * results into the pairs. Linking is built from the same parts: the aggregating object holds the
 * other one as a context whose registration is link_function, and update_locked recurses on
 * meeting it. The object's lock covers pairs, count and contexts, and the static helpers that take
 * an object, apart from linked_children and reaches, expect it to be held already. Destruction
 * blocks until the attached counter falls to zero, so owners detach first.
 */
#include "halvex/disk/hx_observe.h"

#include <cstring>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_stream.h"

namespace {

// Serves as both the description and the value of a link item. Because a description can be
// registered just once per object, this fixed text is also what limits an object to aggregating
// one other.
constexpr const char* LINK_DESCRIPTION = "Observe Attached";

// The description is stored already cut to 80 characters, so lookups must cut their argument
// before comparing. The hint is the expected pair position, handed to set_value_locked on each
// update.
struct registration {
  char description[HX_OBSERVE_DESCRIPTION_SIZE];
  u32 hint;
  hx_observe_fn fn;
};

// An entry owns its registrations array: attach creates it, and detach or clear must destroy it
// before the entry goes away.
struct context_entry {
  void* context;
  array_t* registrations;  // of registration
};

}  // namespace

// The two guard words enclose the other fields, and hx_observe_check tests them on entry to the
// public calls. They are set last in create and cleared just before the memory is freed.
struct hx_observe_t {
  u32 mag1;
  hx_mutex lock;
  // Goes up once for each context entry that attach inserts and down once for each one detach
  // removes; hx_observe_destroy waits on it.
  mutex_variable* attached;
  u32 count;          // valid pairs at the start of `pairs`
  array_t* pairs;     // of hx_observe_pair
  array_t* contexts;  // of context_entry, in attachment order
  u32 mag2;
};

namespace {

// Copies at most size - 1 bytes and zeroes the rest, so the result is terminated and no stale
// bytes remain in a pair that may be transferred whole. With size 81 and a 100-character source, n
// is 80 and one zero byte follows. The size must be at least 1, since size - 1 is unsigned.
void copy_cut(char* dst, u64 size, const char* src) {
  u64 n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

hx_observe_pair* pair_at(hx_observe_t* o, u32 i) {
  return static_cast<hx_observe_pair*>(array_get_element(o->pairs, i));
}

// The pair position for the description (at the hint, then cyclically from
// hint + 1), or HX_NONE32.
u32 find_pair(hx_observe_t* o, const char* description, u32 hint) {
  // Must come first: the modulo below would divide by zero on an empty table.
  if (o->count == 0) return 0xFFFFFFFFu;
  char cut[HX_OBSERVE_DESCRIPTION_SIZE];
  copy_cut(cut, sizeof cut, description);
  // An out-of-range hint wraps instead of failing. With 3 pairs and hint 7 the search starts at 7
  // % 3 = 1 and visits 1, 2, 0, so a wrong hint costs time but never hides a pair.
  u32 start = hint < o->count ? hint : hint % o->count;
  for (u32 k = 0; k < o->count; k++) {
    u32 i = (start + k) % o->count;
    if (std::strcmp(pair_at(o, i)->description, cut) == 0) return i;
  }
  return 0xFFFFFFFFu;
}

// Overwrites the value if the description is present, otherwise adds a pair at position count,
// whatever the hint says. The caller holds the lock.
void set_value_locked(hx_observe_t* o, const char* description, const char* value, u32 hint) {
  u32 i = find_pair(o, description, hint);
  if (i == 0xFFFFFFFFu) {
    hx_observe_pair p;
    copy_cut(p.description, sizeof p.description, description);
    copy_cut(p.value, sizeof p.value, value);
    // Elements past count are not valid pairs, so one is reused when the array is longer than
    // count; appending then would put the new pair beyond the valid range.
    if (array_get_length(o->pairs) > o->count) {
      array_set_element(o->pairs, o->count, &p);
    } else {
      array_append(o->pairs, &p);
    }
    o->count++;
    return;
  }
  copy_cut(pair_at(o, i)->value, HX_OBSERVE_VALUE_SIZE, value);
}

// Contexts are matched by pointer identity. The index is written only on a match, and the returned
// pointer leads into the contexts array, so it must not be kept across a change to that array.
context_entry* find_context(hx_observe_t* o, void* context, u64* index = nullptr) {
  for (u64 i = 0; i < array_get_length(o->contexts); i++) {
    auto* e = static_cast<context_entry*>(array_get_element(o->contexts, i));
    if (e->context == context) {
      if (index) *index = i;
      return e;
    }
  }
  return nullptr;
}

// Searches the registrations of all contexts, not just one, because they share a single table of
// pairs. Two descriptions that differ only after the 80th character count as the same.
bool description_registered(hx_observe_t* o, const char* description) {
  char cut[HX_OBSERVE_DESCRIPTION_SIZE];
  copy_cut(cut, sizeof cut, description);
  for (u64 i = 0; i < array_get_length(o->contexts); i++) {
    auto* e = static_cast<context_entry*>(array_get_element(o->contexts, i));
    for (u64 j = 0; j < array_get_length(e->registrations); j++) {
      auto* r = static_cast<registration*>(array_get_element(e->registrations, j));
      if (std::strcmp(r->description, cut) == 0) return true;
    }
  }
  return false;
}

// Its address doubles as the mark of a link: linked_children and update_locked compare fn with it
// to know that the context is an hx_observe_t. No other kind of context may be registered with it.
u64 link_function(void*, char* value) {
  copy_cut(value, HX_OBSERVE_VALUE_SIZE, LINK_DESCRIPTION);
  return 0;
}

// The objects that o aggregates (contexts holding the link registration).
std::vector<hx_observe_t*> linked_children(hx_observe_t* o) {
  std::vector<hx_observe_t*> out;
  // The children are copied out under this lock and it is released before the caller goes on, so
  // the search in reaches holds one object's lock at a time.
  hx_mutex_lock(&o->lock);
  for (u64 i = 0; i < array_get_length(o->contexts); i++) {
    auto* e = static_cast<context_entry*>(array_get_element(o->contexts, i));
    for (u64 j = 0; j < array_get_length(e->registrations); j++) {
      auto* r = static_cast<registration*>(array_get_element(e->registrations, j));
      if (r->fn == link_function) out.push_back(static_cast<hx_observe_t*>(e->context));
    }
  }
  hx_mutex_unlock(&o->lock);
  return out;
}

// Whether `from` aggregates `target`, directly or through its links.
bool reaches(hx_observe_t* from, hx_observe_t* target) {
  // A depth-first walk with a work list. Objects already in seen are not expanded again, so the
  // loop ends even if one is reached twice.
  std::vector<hx_observe_t*> todo{from}, seen;
  while (!todo.empty()) {
    hx_observe_t* o = todo.back();
    todo.pop_back();
    if (o == target) return true;
    bool known = false;
    for (hx_observe_t* s : seen) known = known || s == o;
    if (known) continue;
    seen.push_back(o);
    for (hx_observe_t* c : linked_children(o)) todo.push_back(c);
  }
  return false;
}

// Runs the registered functions of o, whose lock the caller holds, and stops at the first error.
// For a link it also updates the child and copies the child's pairs into o, overwriting pairs of
// the same description.
u64 update_locked(hx_observe_t* o) {
  for (u64 i = 0; i < array_get_length(o->contexts); i++) {
    auto* e = static_cast<context_entry*>(array_get_element(o->contexts, i));
    for (u64 j = 0; j < array_get_length(e->registrations); j++) {
      auto* r = static_cast<registration*>(array_get_element(e->registrations, j));
      char value[HX_OBSERVE_VALUE_SIZE] = {};
      u64 es = r->fn(e->context, value);
      if (es) return es;
      // The function gets the full 128 bytes and may have filled them all, so the last byte is
      // forced to NUL before the text is read as a string.
      value[HX_OBSERVE_VALUE_SIZE - 1] = 0;
      set_value_locked(o, r->description, value, r->hint);
      if (r->fn != link_function) continue;
      auto* child = static_cast<hx_observe_t*>(e->context);
      // Taken while the parent's lock is still held, so locks nest from aggregator to child. A
      // ring of links would come back to a lock already held, which is why hx_observe_link refuses
      // one.
      hx_mutex_lock(&child->lock);
      es = update_locked(child);
      // The pairs are copied while the child is locked, since its array may change afterwards. The
      // child is unlocked before the error is returned, so a failure leaves no child lock behind.
      std::vector<hx_observe_pair> copy(child->count);
      if (child->count)
        std::memcpy(copy.data(), array_get_data(child->pairs),
                    child->count * sizeof(hx_observe_pair));
      hx_mutex_unlock(&child->lock);
      if (es) return es;
      for (const hx_observe_pair& p : copy) set_value_locked(o, p.description, p.value, 0);
    }
  }
  return 0;
}

}  // namespace

void hx_observe_check(const hx_observe_t* o) {
  HX_GUARD_CHECK(o, HX_OBSERVE_MAG1, HX_OBSERVE_MAG2, "hx_observe_check: Observe is NULL.",
                 "hx_observe_check: Observe MAG1.", "hx_observe_check: Observe MAG2.");
}

u64 hx_observe_create(hx_observe_t** out) {
  *out = nullptr;
  auto* o = static_cast<hx_observe_t*>(mb_allocate(sizeof(hx_observe_t)));
  std::memset(static_cast<void*>(o), 0, sizeof *o);
  // Created before the lock and the arrays, so if it fails the memory block is all there is to
  // release.
  o->attached = mutex_variable_create(0, "observe attached variable");
  if (o->attached == nullptr) {
    mb_free(o);
    return es_create(ES_OUT_OF_RESOURCES, "Failed to create the observe attached variable.");
  }
  hx_mutex_init(&o->lock, "observe lock mutex", HX_MUTEX_NO_LEVEL);
  o->pairs = array_create(sizeof(hx_observe_pair));
  array_set_minimum_capacity(o->pairs, 16);
  o->contexts = array_create(sizeof(context_entry));
  hx_guard_set(o, HX_OBSERVE_MAG1, HX_OBSERVE_MAG2);
  *out = o;
  return 0;
}

void hx_observe_destroy(hx_observe_t* o) {
  hx_observe_check(o);
  // Has to precede the teardown: attached owners may still call in and need the lock and the
  // arrays. The calling thread blocks here for as long as a context remains attached.
  mutex_variable_wait_equal(o->attached, 0);
  // Frees the pairs and takes the lock to do so, hence its place before the lock is finalised.
  hx_observe_clear(o);
  hx_mutex_finalise(&o->lock);
  mutex_variable_destroy(o->attached);
  array_destroy(o->pairs);
  array_destroy(o->contexts);
  hx_guard_clear(o, HX_OBSERVE_MAG1, HX_OBSERVE_MAG2);
  mb_free(o);
}

void hx_observe_attach(hx_observe_t* o, void* context) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  // The test keeps a repeated attach from raising the counter twice, which a single detach could
  // not bring back to zero.
  if (find_context(o, context) == nullptr) {
    context_entry e{context, array_create(sizeof(registration))};
    array_append(o->contexts, &e);
    mutex_variable_increment(o->attached);
  }
  hx_mutex_unlock(&o->lock);
}

bool hx_observe_is_attached(hx_observe_t* o, void* context) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  bool found = find_context(o, context) != nullptr;
  hx_mutex_unlock(&o->lock);
  return found;
}

void hx_observe_detach(hx_observe_t* o, void* context) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  u64 index = 0;
  context_entry* e = find_context(o, context, &index);
  if (e != nullptr) {
    // Done while e is still valid: e points into the contexts array, and the delete below removes
    // that element.
    array_destroy(e->registrations);
    array_delete(o->contexts, index);
    mutex_variable_decrement(o->attached);
  }
  hx_mutex_unlock(&o->lock);
}

// The function runs before anything is stored, so when it fails neither a pair nor a registration
// is left and its error is returned unchanged. The duplicate check comes earlier still, so a
// refused description does not call the function.
u64 hx_observe_register(hx_observe_t* o, hx_observe_fn fn, void* context, const char* description,
                        u32 hint) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  u64 es = 0;
  context_entry* e = find_context(o, context);
  if (e == nullptr) {
    es = es_create(
        ES_NO_CODE,
        "hx_observe: Cannot register observation, Attempted to register with a context that has "
        "not been attached.");
  } else if (description_registered(o, description)) {
    es = es_create(
        ES_NO_CODE,
        "hx_observe: Cannot register observation function, Description \"%s\" already exists in "
        "this observe object",
        description);
  } else {
    char value[HX_OBSERVE_VALUE_SIZE] = {};
    es = fn(context, value);
    if (es == 0) {
      value[HX_OBSERVE_VALUE_SIZE - 1] = 0;
      set_value_locked(o, description, value, hint);
      registration r{};
      copy_cut(r.description, sizeof r.description, description);
      r.hint = hint;
      r.fn = fn;
      array_append(e->registrations, &r);
    }
  }
  hx_mutex_unlock(&o->lock);
  return es;
}

// Here the hint is tried first as an index into this context's own registrations, then passed on
// to hx_observe_remove as a pair position. The value stays in the table unless remove_value is
// set.
u64 hx_observe_deregister(hx_observe_t* o, void* context, const char* description,
                          bool remove_value, u32 hint) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  context_entry* e = find_context(o, context);
  if (e == nullptr) {
    hx_mutex_unlock(&o->lock);
    return es_create(
        ES_NO_CODE,
        "hx_observe: Cannot deregister observation, Attempted to deregister with a context that "
        "has not been attached.");
  }
  char cut[HX_OBSERVE_DESCRIPTION_SIZE];
  copy_cut(cut, sizeof cut, description);
  u64 n = array_get_length(e->registrations);
  // The length n stands for "not found"; the scan below runs only while found still equals it, so
  // a hit at the hint skips the scan.
  u64 found = n;
  if (hint < n &&
      std::strcmp(
          static_cast<registration*>(array_get_element(e->registrations, hint))->description,
          cut) == 0) {
    found = hint;
  }
  for (u64 j = 0; j < n && found == n; j++) {
    if (std::strcmp(static_cast<registration*>(array_get_element(e->registrations, j))->description,
                    cut) == 0) {
      found = j;
    }
  }
  if (found == n) {
    hx_mutex_unlock(&o->lock);
    return es_create(ES_NO_CODE, "hx_observe_deregister: Description \"%s\" could not be found",
                     description);
  }
  array_delete(e->registrations, found);
  hx_mutex_unlock(&o->lock);
  // Called after the unlock because hx_observe_remove takes the same lock itself.
  return remove_value ? hx_observe_remove(o, description, hint) : 0;
}

void hx_observe_set_value(hx_observe_t* o, const char* description, const char* value, u32 hint) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  set_value_locked(o, description, value, hint);
  hx_mutex_unlock(&o->lock);
}

u64 hx_observe_remove(hx_observe_t* o, const char* description, u32 hint) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  u32 i = find_pair(o, description, hint);
  if (i == 0xFFFFFFFFu) {
    hx_mutex_unlock(&o->lock);
    return es_create(ES_NO_CODE, "hx_observe_remove: Description \"%s\" could not be found",
                     description);
  }
  // Later pairs move down one position, so hints kept for them may now be off by one; find_pair
  // still finds them by searching on.
  array_delete(o->pairs, i);
  o->count--;
  hx_mutex_unlock(&o->lock);
  return 0;
}

void hx_observe_get(hx_observe_t* o, const char* description, u32 hint, hx_observe_pair* out) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  u32 i = find_pair(o, description, hint);
  if (i == 0xFFFFFFFFu) {
    // A miss still fills both fields, with the description cut as it would be stored, so callers
    // can read out without testing for failure.
    copy_cut(out->description, sizeof out->description, description);
    copy_cut(out->value, sizeof out->value, "Unavailable");
  } else {
    *out = *pair_at(o, i);
  }
  hx_mutex_unlock(&o->lock);
}

u32 hx_observe_count(hx_observe_t* o) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  u32 n = o->count;
  hx_mutex_unlock(&o->lock);
  return n;
}

u64 hx_observe_update(hx_observe_t* o) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  u64 es = update_locked(o);
  hx_mutex_unlock(&o->lock);
  return es;
}

u64 hx_observe_link(hx_observe_t* a, hx_observe_t* b) {
  hx_observe_check(a);
  hx_observe_check(b);
  if (a == b || reaches(a, b)) {
    return es_create(ES_NO_CODE, "Observe objects may not be linked in a cycle.");
  }
  // Remembers which attachments this call is about to make. After a refusal only those are undone,
  // so an attachment that existed before the call survives.
  bool new_in_b = !hx_observe_is_attached(b, a);
  bool new_in_a = !hx_observe_is_attached(a, b);
  hx_observe_attach(b, a);
  hx_observe_attach(a, b);
  // Fails when b already holds a link, since the description is then taken. The reason is added to
  // the same error stack, after the message from the registration.
  u64 es = hx_observe_register(b, link_function, a, LINK_DESCRIPTION, 0);
  if (es) {
    es_add(es, "Observe objects may only be observed by one observer");
    if (new_in_b) hx_observe_detach(b, a);
    if (new_in_a) hx_observe_detach(a, b);
  }
  return es;
}

u64 hx_observe_unlink(hx_observe_t* a, hx_observe_t* b) {
  hx_observe_check(a);
  hx_observe_check(b);
  if (!hx_observe_is_attached(a, b)) return 0;
  // Removes the link's own pair from b. Pairs copied from a by earlier updates stay in b with
  // their last values.
  u64 es = hx_observe_deregister(b, a, LINK_DESCRIPTION, true, 0);
  hx_observe_detach(a, b);
  hx_observe_detach(b, a);
  return es;
}

void hx_observe_clear(hx_observe_t* o) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  for (u64 i = 0; i < array_get_length(o->contexts); i++) {
    array_destroy(static_cast<context_entry*>(array_get_element(o->contexts, i))->registrations);
  }
  array_clear(o->contexts);
  array_clear(o->pairs);
  o->count = 0;
  hx_mutex_unlock(&o->lock);
}

void hx_observe_write(hx_observe_t* o, o_stream* stream) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  for (u32 i = 0; i < o->count; i++) {
    os_printf(stream, "%s = %s\n", pair_at(o, i)->description, pair_at(o, i)->value);
  }
  hx_mutex_unlock(&o->lock);
}

void hx_observe_log(hx_observe_t* o, log_object* log, u32 level) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  for (u32 i = 0; i < o->count; i++) {
    log_printf(log, level, __FILE__, "", __LINE__, "%s = %s", pair_at(o, i)->description,
               pair_at(o, i)->value);
  }
  hx_mutex_unlock(&o->lock);
}

void hx_observe_with_pairs(hx_observe_t* o, void (*fn)(const hx_observe_pair*, u32, void*),
                           void* arg) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  // The pointer leads into the live array and is good only during the call; with no pairs it is
  // null. The lock is held throughout, so fn must not call back into this object.
  fn(o->count ? static_cast<const hx_observe_pair*>(array_get_data(o->pairs)) : nullptr, o->count,
     arg);
  hx_mutex_unlock(&o->lock);
}

void hx_observe_replace_pairs(hx_observe_t* o, const void* records, u32 count) {
  hx_observe_check(o);
  hx_mutex_lock(&o->lock);
  // Also shrinks the array when fewer records arrive than were there, so old pairs do not outlive
  // the replacement. Registrations are untouched, and a later update writes their values into the
  // new table.
  array_set_length(o->pairs, count);
  for (u32 i = 0; i < count; i++) {
    hx_observe_pair* p = pair_at(o, i);
    // Record i starts at byte i * 209, so records must hold count * 209 bytes.
    std::memcpy(p, static_cast<const u8*>(records) + u64(i) * HX_OBSERVE_RECORD_SIZE,
                HX_OBSERVE_RECORD_SIZE);
    p->description[HX_OBSERVE_DESCRIPTION_SIZE - 1] = 0;
    p->value[HX_OBSERVE_VALUE_SIZE - 1] = 0;
  }
  o->count = count;
  hx_mutex_unlock(&o->lock);
}
