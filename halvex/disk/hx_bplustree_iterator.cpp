// B+ tree iterators: three styles, two directions, positions re-found by
// the change counter, and deletion through the iterator.
#include <cstring>
#include <vector>

#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"

using namespace hx::bplustree;

// Walks a tree's leaf elements with an iterator that keeps copies of the current key, serial,
// value and user data, and holds no node reference between calls. A move takes the tree's mutex,
// re-finds the stored pair with find_again, steps along the leaf chain and copies the element
// reached with set_position. The tree's change counter picks the lookup: while it is unchanged the
// remembered leaf is read directly, otherwise the search descends from the root. The element
// getters read the copies without the lock, and moving or reading past the end is an assertion
// failure.
inline constexpr u32 BPLUSTREE_ITERATOR_MAG1 = 0xbb084953;
inline constexpr u32 BPLUSTREE_ITERATOR_MAG2 = 0x12d72b3e;

// Moving the iterator reassigns the two vectors, so a pointer obtained from get_key or
// get_user_data holds only until the next move, refresh or destroy.
struct bplustree_iterator {
  u32 mag1;              // BPLUSTREE_ITERATOR_MAG1
  u32 style;             // BPLUSTREE_ALL_ELEMENTS, _SINGLE_KEY or _ALL_KEYS
  u32 direction;         // BPLUSTREE_FORWARDS or _BACKWARDS
  ::bplustree* tree;     // the tree walked
  u64 snapshot;          // the tree's change counter when the position was set
  std::vector<u8> key;   // current key; the iterated key in the single key style
  u32 serial;            // current serial, 0 at the end
  bool at_end;           // no current element
  std::vector<u8> user;  // current user data
  u64 leaf;              // the leaf the element was found in, 0 at the end
  u64 value;             // current value
  u32 mag2;              // BPLUSTREE_ITERATOR_MAG2
};

namespace {

// The end test is optional because at_end, get_tree and destroy must accept an exhausted iterator,
// while moves and element getters must not.
void check(const bplustree_iterator* it, bool not_at_end) {
  HX_ASSERT(it != nullptr, "Null iterator.");
  HX_ASSERT(it->mag1 == BPLUSTREE_ITERATOR_MAG1, "Header magic number wrong.");
  HX_ASSERT(it->mag2 == BPLUSTREE_ITERATOR_MAG2, "Trailer magic number wrong.");
  if (not_at_end) HX_ASSERT(!it->at_end, "Shouldn't be at end, but it is.");
}

bool same_key(const ::bplustree* t, const u8* a, const u8* b) {
  return std::memcmp(a, b, t->h.key_width) == 0;
}

void go_to_end(bplustree_iterator* it) {
  it->at_end = true;
  // In the single key style the key is the filter of the walk and not just a position, so it
  // survives the end.
  if (it->style != BPLUSTREE_SINGLE_KEY) it->key.clear();
  it->user.clear();
  it->serial = 0;
  it->leaf = 0;
  it->value = 0;
}

// Takes the element at (r, pos) as the current one, or the end.
void set_position(bplustree_iterator* it, const bplustree_ref& r, u32 pos) {
  ::bplustree* t = it->tree;
  // An empty reference means the chain ran out or the search found nothing.
  if (r.node == nullptr) {
    go_to_end(it);
    return;
  }
  // The counter belongs with the leaf index set below: find_again uses that index only while the
  // tree still shows this counter.
  it->snapshot = t->h.change_counter;
  const u8* e = element_at(t, r.node, pos);
  // Pairs sort by key first, so the elements of one key are adjacent and the first foreign key
  // ends a single key walk.
  if (it->style == BPLUSTREE_SINGLE_KEY && !same_key(t, e, it->key.data())) {
    go_to_end(it);
    return;
  }
  // The bytes are copied while the caller still holds the node; once it is released the cache may
  // evict it.
  it->key.assign(e, e + t->h.key_width);
  it->serial = element_serial(t, e);
  it->value = element_value(t, e);
  // The 12 bytes skipped are the u32 serial and the u64 value: with K = 16 and U = 8 the user data
  // is bytes 28 to 35.
  it->user.assign(e + t->h.key_width + 12, e + t->h.key_width + 12 + t->h.user_data_length);
  it->leaf = r.node->index;
}

// The current element again, or with take_next the first after it.
u64 find_again(bplustree_iterator* it, bool take_next, bplustree_ref* r, u32* pos, bool* exact) {
  ::bplustree* t = it->tree;
  *exact = false;
  u64 es = 0;
  // An unchanged counter spares the descent. Otherwise the leaf may have been split, merged or
  // freed, so its index means nothing and the pair is searched from the root.
  if (it->snapshot == t->h.change_counter && it->leaf != 0) {
    es = node_get(t, 1, it->leaf, r);
    if (es) return es;
    *pos = find_position(t, r->node, it->key.data(), it->serial, exact);
  } else {
    es = search(t, it->key.data(), it->serial, r, pos, exact);
    if (es || r->node == nullptr) return es;
  }
  // On a miss pos already names the first greater element, which is what take_next wants; without
  // take_next a miss releases the node and leaves *r empty.
  if (*pos < r->node->count) {
    if (!take_next && !*exact) node_release(t, r);
    return 0;
  }
  if (!take_next) {
    node_release(t, r);
    return 0;
  }
  *pos = r->node->count - 1;
  // The pair would sort after this leaf's last element, so its successor is in the right
  // neighbour. With 5 elements pos comes back as 5, is set to 4, and the advance crosses over.
  return advance_one_element(t, r, pos);
}

u64 step(bplustree_iterator* it, bool forwards) {
  ::bplustree* t = it->tree;
  bplustree_ref r;
  u32 pos = 0;
  bool exact = false;
  u64 es = find_again(it, true, &r, &pos, &exact);
  auto move = [&] {
    return forwards ? advance_one_element(t, &r, &pos) : retreat_one_element(t, &r, &pos);
  };
  // Forwards, a pair deleted meanwhile needs no move: with serials 3, 5, 7 and 5 gone, find_again
  // already stands on 7 and another move would skip it.
  if (!es && r.node != nullptr && exact) es = move();
  // it->key still holds the old key here, since set_position runs last, so the loop passes over
  // its remaining serials.
  if (!es && it->style == BPLUSTREE_ALL_KEYS)
    while (!es && r.node != nullptr && same_key(t, element_at(t, r.node, pos), it->key.data()))
      es = move();
  // After an error the stored position stays as it was.
  if (!es) set_position(it, r, pos);
  node_release(t, &r);
  return es;
}

}  // namespace

namespace hx {
namespace bplustree {

// One element along the level's chain. Crossing to a neighbour, it must
// continue strictly in order: no valid tree holds a pair twice, so a
// neighbour that does not is a damaged or looping chain.
static u64 cross_one_element(::bplustree* t, bplustree_ref* r, u32* pos, bool forwards) {
  // Inside a node only the position changes; the order test below is for crossings.
  if (forwards ? *pos + 1 < r->node->count : *pos > 0) {
    if (forwards)
      (*pos)++;
    else
      (*pos)--;
    return 0;
  }
  const u8* edge = element_at(t, r->node, forwards ? r->node->count - 1 : 0);
  // The edge key is copied because the node is released before its neighbour is read, which keeps
  // one leaf at most in use and lets a small cache evict the old one.
  std::vector<u8> noted(edge, edge + t->h.key_width);
  u32 serial = element_serial(t, edge);
  u64 next = forwards ? r->node->right : r->node->left;
  u32 level = r->node->level;
  node_release(t, r);
  *pos = 0;
  if (next == 0) return 0;
  u64 es = node_get(t, level, next, r);
  if (es) return es;
  if (!forwards) *pos = r->node->count - 1;
  const u8* met = element_at(t, r->node, *pos);
  // Forwards the neighbour's first pair must sort after the noted one,
  // backwards its last before it.
  int c = std::memcmp(met, noted.data(), t->h.key_width);
  // memcmp promises only a sign, so it is reduced to -1, 0 or 1 before it is negated for the
  // backward direction.
  c = (c > 0) - (c < 0);
  if (!forwards) c = -c;
  if (c < 0) return corrupt("B+ Tree elements with different keys out of order.");
  u32 met_serial = element_serial(t, met);
  // Equal keys need a strictly rising serial, or falling backwards. A leaf whose right link names
  // itself fails here or above, since its first pair cannot sort after its last.
  if (c == 0 && (forwards ? met_serial <= serial : met_serial >= serial))
    return corrupt(forwards ? "B+ Tree elements with same key out of order."
                            : "B+ Tree elements with same key out of order 2.");
  return 0;
}

// After an error *r may still hold the neighbour, so the caller releases it whatever the result;
// node_release accepts an empty reference.
u64 advance_one_element(::bplustree* t, bplustree_ref* r, u32* pos) {
  return cross_one_element(t, r, pos, true);
}

u64 retreat_one_element(::bplustree* t, bplustree_ref* r, u32* pos) {
  return cross_one_element(t, r, pos, false);
}

}  // namespace bplustree
}  // namespace hx

u64 bplustree_iterator_create(::bplustree* t, u32 style, u32 direction, const hx_block* key,
                              log_object*, bplustree_iterator** out) {
  HX_ASSERT(direction == BPLUSTREE_FORWARDS ||
                (direction == BPLUSTREE_BACKWARDS && style == BPLUSTREE_SINGLE_KEY),
            "Reverse iteration is only certian to work with single key style.");
  HX_ASSERT(out != nullptr, "Passed null reference to return iterator.");
  HX_ASSERT(style >= BPLUSTREE_ALL_ELEMENTS && style <= BPLUSTREE_ALL_KEYS,
            "Invalid iteration style");
  HX_ASSERT(style != BPLUSTREE_SINGLE_KEY || key != nullptr, "1 key iteration needs a key!");
  HX_ASSERT(key == nullptr || key->length == t->h.key_width,
            "Provided key does not match tree key width!");
  *out = nullptr;
  tree_lock lock(t);
  if (t->stash == nullptr) return not_open();
  auto* it = new bplustree_iterator();
  it->mag1 = BPLUSTREE_ITERATOR_MAG1;
  it->mag2 = BPLUSTREE_ITERATOR_MAG2;
  it->style = style;
  it->direction = direction;
  it->tree = t;
  it->snapshot = t->h.change_counter;
  if (key)
    it->key.assign(static_cast<const u8*>(key->address),
                   static_cast<const u8*>(key->address) + key->length);
  // Without a key the search starts from the lowest bytes of the key width, so the walk begins at
  // the first element.
  std::vector<u8> start = key ? it->key : std::vector<u8>(t->h.key_width, 0);
  bplustree_ref r;
  u32 pos = 0;
  bool exact = false;
  u64 es = 0;
  if (direction == BPLUSTREE_BACKWARDS) {
    // The last element of the key: the one before the first pair above it.
    es = search(t, start.data(), 0xFFFFFFFF, &r, &pos, &exact);
    // With serials 1, 4, 9 under the key the search lands just past 9 and one step back reaches
    // it. An exact hit is a stored serial 0xFFFFFFFF, itself the last one.
    if (!es && r.node != nullptr && !exact) {
      if (pos > 0)
        pos--;
      else
        es = retreat_one_element(t, &r, &pos);
    }
  } else {
    es = search(t, start.data(), 0, &r, &pos, &exact);
    // Nothing sorts at or after the start; the emptied reference makes set_position take the end,
    // so the iterator is created successfully but exhausted.
    if (!es && r.node != nullptr && pos == r.node->count) node_release(t, &r);
  }
  if (!es) set_position(it, r, pos);
  node_release(t, &r);
  if (es) {
    it->mag1 = it->mag2 = 0;
    delete it;
    return es;
  }
  *out = it;
  return 0;
}

u64 bplustree_iterator_next(bplustree_iterator* it, log_object*) {
  check(it, true);
  tree_lock lock(it->tree);
  if (it->tree->stash == nullptr) return not_open();
  return step(it, it->direction == BPLUSTREE_FORWARDS);
}

// The direction is inverted, so a backwards iterator moves up. In the all keys style it lands on
// the highest serial of the preceding key.
u64 bplustree_iterator_previous(bplustree_iterator* it, log_object*) {
  check(it, true);
  tree_lock lock(it->tree);
  if (it->tree->stash == nullptr) return not_open();
  return step(it, it->direction != BPLUSTREE_FORWARDS);
}

u64 bplustree_iterator_refresh(bplustree_iterator* it, log_object*, bool* moved) {
  HX_ASSERT(moved != nullptr, "Passed null pointer for was updated.");
  check(it, true);
  *moved = false;
  ::bplustree* t = it->tree;
  tree_lock lock(t);
  if (t->stash == nullptr) return not_open();
  if (it->snapshot == t->h.change_counter) return 0;
  bplustree_ref r;
  u32 pos = 0;
  bool exact = false;
  u64 es = find_again(it, false, &r, &pos, &exact);
  // The pair survived the change, but its value, user data or leaf may differ, so they are copied
  // again and moved stays false.
  if (!es && exact) {
    set_position(it, r, pos);
    node_release(t, &r);
    return 0;
  }
  if (es) es_free(es);
  node_release(t, &r);
  // The pair is gone or the first lookup failed; the second lookup takes the successor and reports
  // its own error. moved is also true when that successor is the end.
  es = find_again(it, true, &r, &pos, &exact);
  if (!es) {
    set_position(it, r, pos);
    *moved = true;
  }
  node_release(t, &r);
  return es;
}

u64 bplustree_iterator_delete(bplustree_iterator* it, bool step_by_style, log_object* lg,
                              u64* value) {
  check(it, true);
  *value = 0;
  ::bplustree* t = it->tree;
  std::vector<u8> key;
  u32 serial = 0;
  {
    tree_lock lock(t);
    if (t->stash == nullptr) return not_open();
    bplustree_ref r;
    u32 pos = 0;
    bool exact = false;
    u64 es = find_again(it, false, &r, &pos, &exact);
    // A pair already deleted by someone else gives success with *value 0, and the iterator stays
    // where it was.
    if (es || !exact) {
      node_release(t, &r);
      return es;
    }
    // The pair is noted before the iterator moves on, because the move overwrites it->key and
    // it->serial.
    key = it->key;
    serial = it->serial;
    // By style, the all keys walk jumps to the next key; otherwise the next element is taken even
    // if it shares the key. Both go forwards whatever the iterator's direction.
    if (step_by_style) {
      node_release(t, &r);
      es = step(it, true);
    } else {
      es = advance_one_element(t, &r, &pos);
      if (!es) set_position(it, r, pos);
      node_release(t, &r);
    }
    // If the move fails nothing is deleted. A failing deletion below, however, leaves the iterator
    // already moved.
    if (es) return es;
  }
  hx_block kb;
  hx_block_set(&kb, key.data(), key.size());
  return bplustree_delete(t, &kb, serial, lg, value);
}

bool bplustree_iterator_at_end(const bplustree_iterator* it) {
  check(it, false);
  return it->at_end;
}

const u8* bplustree_iterator_get_key(const bplustree_iterator* it) {
  check(it, true);
  return it->key.data();
}

u32 bplustree_iterator_get_serial(const bplustree_iterator* it) {
  check(it, true);
  return it->serial;
}

void bplustree_iterator_check(const bplustree_iterator* it, bool not_at_end) {
  check(it, not_at_end);
}

bplustree* bplustree_iterator_get_tree(const bplustree_iterator* it) {
  check(it, false);
  return it->tree;
}

// This is the value as of the last positioning; a later change in the tree shows only after a
// refresh or move.
u64 bplustree_iterator_get_value(const bplustree_iterator* it) {
  check(it, true);
  return it->value;
}

const u8* bplustree_iterator_get_user_data(const bplustree_iterator* it) {
  check(it, true);
  return it->user.data();
}

// Touches the iterator alone, not its tree, so the order in which the two are destroyed does not
// matter here.
void bplustree_iterator_destroy(bplustree_iterator* it) {
  if (it == nullptr) return;
  check(it, false);
  it->mag1 = it->mag2 = 0;
  delete it;
}
