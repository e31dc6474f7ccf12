// The lock-order checker.
#include "halvex/foundation/hx_mutex_order.h"

#if HX_MUTEX_ORDER

#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mutex.h"

namespace {

// Node 0 is "not yet resolved" in a mutex; kUntracked is a mutex the checker
// leaves alone (a NULL name, or a name past the node bound).
constexpr u32 kUntracked = 0xFFFFFFFF;
constexpr u32 kUnset = 0xFFFFFFFF;

constexpr u32 kMaxNodes = 4096;
constexpr u32 kNodeSlots = 8192;  // open addressing, power of two
constexpr u32 kNameMax = 96;      // stored text, terminator included
constexpr u32 kMaxEdges = 16384;
constexpr u32 kEdgeSlots = 32768;  // open addressing, power of two
constexpr u32 kFrames = 12;        // stack frames kept of an edge's first sight

constexpr u32 kHeldMax = 64;
constexpr u32 kSeenSlots = 512;  // per thread; cleared when three quarters full

// ---------------------------------------------------------------- graph
// Everything below is guarded by g_lock. It is a plain POSIX mutex: the
// checker must not check itself, and a report is made only after it is let
// go. The tables are static so that nothing here allocates from the
// library's allocator, whose counts the tests compare.

struct node_record {
  char name[kNameMax];  // the name's text, cut at kNameMax - 1
  u32 first_out;        // first edge from this node (0: none)
};

struct edge_record {
  u32 from;               // node
  u32 to;                 // node
  u32 next_out;           // next edge from `from` (0: none)
  u32 frame_count;        // of frames
  void* frames[kFrames];  // the stack that first took `to` while holding `from`
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
node_record g_nodes[kMaxNodes + 1];  // [0] unused
u32 g_node_count = 0;
u32 g_node_slots[kNodeSlots];        // node numbers, 0 empty
edge_record g_edges[kMaxEdges + 1];  // [0] unused
u32 g_edge_count = 0;
u32 g_edge_slots[kEdgeSlots];  // edge numbers, 0 empty
bool g_nodes_full_told = false;
bool g_edges_full_told = false;
// The search of a path: per node the edge it was reached by, and the
// generation that marked it visited (so no clearing between searches).
u32 g_reached_by[kMaxNodes + 1];
u32 g_visited[kMaxNodes + 1];
u32 g_generation = 0;
u32 g_stack[kMaxNodes + 1];

std::atomic<u32> g_mode{kUnset};

// A child forked while another thread held g_lock would wait for it
// forever at its first new order (the servers and the test programs fork
// while threads run). The fork takes g_lock itself, as the C library does
// with its own locks.
void lock_for_fork() { pthread_mutex_lock(&g_lock); }
void unlock_after_fork() { pthread_mutex_unlock(&g_lock); }
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

u64 hash_text(const char* text) {
  u64 h = 1469598103934665603ULL;  // FNV-1a
  for (u32 i = 0; i + 1 < kNameMax && text[i] != '\0'; ++i) {
    h ^= static_cast<u8>(text[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

bool same_name(const char* stored, const char* text) {
  return std::strncmp(stored, text, kNameMax - 1) == 0;
}

u64 edge_key(u32 from, u32 to) { return (static_cast<u64>(from) << 32) | to; }

u32 slot_of(u64 key, u32 slots) {
  key ^= key >> 31;
  key *= 0x9E3779B97F4A7C15ULL;
  return static_cast<u32>(key >> 40) & (slots - 1);
}

// REQUIRES: g_lock held.
u32 find_or_add_node(const char* name) {
  for (u32 slot = slot_of(hash_text(name), kNodeSlots);; slot = (slot + 1) & (kNodeSlots - 1)) {
    u32 node = g_node_slots[slot];
    if (node == 0) {
      if (g_node_count == kMaxNodes) {
        if (!g_nodes_full_told)
          std::fprintf(stderr, "lock order: %u names tracked; later names are not.\n", kMaxNodes);
        g_nodes_full_told = true;
        return kUntracked;
      }
      node = ++g_node_count;
      std::strncpy(g_nodes[node].name, name, kNameMax - 1);
      g_node_slots[slot] = node;
      return node;
    }
    if (same_name(g_nodes[node].name, name)) return node;
  }
}

// REQUIRES: g_lock held. The edge's number, 0 when not recorded.
u32 find_edge(u32 from, u32 to) {
  for (u32 slot = slot_of(edge_key(from, to), kEdgeSlots);; slot = (slot + 1) & (kEdgeSlots - 1)) {
    u32 edge = g_edge_slots[slot];
    if (edge == 0) return 0;
    if (g_edges[edge].from == from && g_edges[edge].to == to) return edge;
  }
}

// REQUIRES: g_lock held; the edge is not recorded.
void add_edge(u32 from, u32 to, void* const* frames, u32 frame_count) {
  if (g_edge_count == kMaxEdges) {
    if (!g_edges_full_told)
      std::fprintf(stderr, "lock order: %u orders tracked; later ones are not.\n", kMaxEdges);
    g_edges_full_told = true;
    return;
  }
  u32 edge = ++g_edge_count;
  edge_record& e = g_edges[edge];
  e.from = from;
  e.to = to;
  e.frame_count = frame_count;
  std::memcpy(e.frames, frames, frame_count * sizeof(void*));
  e.next_out = g_nodes[from].first_out;
  g_nodes[from].first_out = edge;
  u32 slot = slot_of(edge_key(from, to), kEdgeSlots);
  while (g_edge_slots[slot] != 0) slot = (slot + 1) & (kEdgeSlots - 1);
  g_edge_slots[slot] = edge;
}

// REQUIRES: g_lock held. Searches a path from `start` to `goal`; when one is
// found, `path` gets its edges in order and the answer is their count.
u32 find_path(u32 start, u32 goal, u32* path, u32 path_max) {
  ++g_generation;
  u32 depth = 0;
  g_stack[depth++] = start;
  g_visited[start] = g_generation;
  g_reached_by[start] = 0;
  bool found = false;
  while (depth > 0 && !found) {
    u32 node = g_stack[--depth];
    for (u32 edge = g_nodes[node].first_out; edge != 0; edge = g_edges[edge].next_out) {
      u32 next = g_edges[edge].to;
      if (g_visited[next] == g_generation) continue;
      g_visited[next] = g_generation;
      g_reached_by[next] = edge;
      if (next == goal) {
        found = true;
        break;
      }
      g_stack[depth++] = next;
    }
  }
  if (!found) return 0;
  u32 count = 0;
  for (u32 node = goal; node != start; node = g_edges[g_reached_by[node]].from) ++count;
  u32 at = count;
  for (u32 node = goal; node != start; node = g_edges[g_reached_by[node]].from)
    if (--at < path_max) path[at] = g_reached_by[node];
  return count < path_max ? count : path_max;
}

// ---------------------------------------------------------- thread state
// Plain data, zero at a thread's start: no constructor runs at each access.

struct held_entry {
  const void* lock;  // the address naming the hold
  u32 node;          // its name's node
};

struct thread_state {
  held_entry held[kHeldMax];  // in the order taken
  u32 held_count;             // entries of held
  u32 untracked;              // holds taken while the list was full
  u64 seen[kSeenSlots];       // edges this thread knows are recorded (0: empty)
  u32 seen_count;             // entries of seen
};

thread_local thread_state t_state;

bool seen_contains(const thread_state& t, u64 key) {
  for (u32 slot = slot_of(key, kSeenSlots);; slot = (slot + 1) & (kSeenSlots - 1)) {
    if (t.seen[slot] == key) return true;
    if (t.seen[slot] == 0) return false;
  }
}

void seen_add(thread_state& t, u64 key) {
  if (t.seen_count >= kSeenSlots / 4 * 3) {
    std::memset(t.seen, 0, sizeof t.seen);
    t.seen_count = 0;
  }
  u32 slot = slot_of(key, kSeenSlots);
  while (t.seen[slot] != 0) slot = (slot + 1) & (kSeenSlots - 1);
  t.seen[slot] = key;
  ++t.seen_count;
}

bool enabled() { return hx_mutex_order_get_mode() != HX_MUTEX_ORDER_OFF; }

// The title line is written before; the frames go straight to the file
// descriptor, as backtrace_symbols_fd writes them.
void print_frames(void* const* frames, u32 count) {
  std::fflush(stderr);
  backtrace_symbols_fd(frames, static_cast<int>(count), 2);
}

// Records from -> to, first seen by this thread. Reports a cycle it closes
// (with g_lock let go first).
void record(thread_state& t, u32 from, u32 to) {
  const u64 key = edge_key(from, to);
  pthread_mutex_lock(&g_lock);
  bool known = find_edge(from, to) != 0;
  pthread_mutex_unlock(&g_lock);
  if (known) {
    seen_add(t, key);
    return;
  }
  // A new order: the stack is worth keeping, and taken outside the lock.
  void* frames[kFrames + 2];
  int depth = backtrace(frames, kFrames + 2);
  u32 skip = depth > 2 ? 2 : 0;  // record() and the hook
  u32 frame_count = static_cast<u32>(depth) - skip;
  if (frame_count > kFrames) frame_count = kFrames;

  u32 path[16];
  u32 path_length = 0;
  edge_record path_edges[16];
  char from_name[kNameMax];
  char to_name[kNameMax];
  char path_names[16][kNameMax];
  const bool log_only = hx_mutex_order_get_mode() == HX_MUTEX_ORDER_LOG;
  pthread_mutex_lock(&g_lock);
  if (find_edge(from, to) == 0) {
    path_length = find_path(to, from, path, 16);
    if (path_length == 0 || log_only) add_edge(from, to, frames + skip, frame_count);
    if (path_length > 0) {
      std::memcpy(from_name, g_nodes[from].name, kNameMax);
      std::memcpy(to_name, g_nodes[to].name, kNameMax);
      for (u32 i = 0; i < path_length; ++i) {
        path_edges[i] = g_edges[path[i]];
        std::memcpy(path_names[i], g_nodes[path_edges[i].to].name, kNameMax);
      }
    }
  }
  pthread_mutex_unlock(&g_lock);
  if (path_length == 0 || log_only) seen_add(t, key);
  if (path_length == 0) return;

  // "B" -> "C" -> "A": the orders seen before, from the mutex being taken.
  char chain[AS_MESSAGE_SIZE];
  int used = std::snprintf(chain, sizeof chain, "\"%s\"", to_name);
  for (u32 i = 0; i < path_length && used > 0 && static_cast<u64>(used) < sizeof chain; ++i)
    used += std::snprintf(chain + used, sizeof chain - static_cast<u64>(used), " -> \"%s\"",
                          path_names[i]);
  std::fprintf(stderr, "lock order cycle: taking \"%s\" while holding \"%s\", after %s.\n", to_name,
               from_name, chain);
  std::fprintf(stderr, "lock order cycle: this acquisition:\n");
  print_frames(frames, static_cast<u32>(depth));
  for (u32 i = 0; i < path_length; ++i) {
    std::fprintf(stderr, "lock order cycle: \"%s\" first taken while holding \"%s\":\n",
                 path_names[i], i == 0 ? to_name : path_names[i - 1]);
    print_frames(path_edges[i].frames, path_edges[i].frame_count);
  }
  if (log_only) return;
  HX_FAIL("Lock order cycle: taking \"%s\" while holding \"%s\", after %s.", to_name, from_name,
          chain);
}

// The edges from every hold but `except` (NULL: all) to `node`.
void record_edges_into(u32 node, const void* except) {
  thread_state& t = t_state;
  for (u32 i = 0; i < t.held_count; ++i) {
    const held_entry& h = t.held[i];
    if (h.node == node || h.lock == except) continue;
    if (seen_contains(t, edge_key(h.node, node))) continue;
    record(t, h.node, node);
  }
}

}  // namespace

// A plug-in or tool built in a test tree must not fail its host over an
// order it was never tested to meet: they start off. Test programs link a
// definition of their own that reports (testsupport/lock_order_checked.cpp).
extern "C" {
__attribute__((weak)) u32 hx_mutex_order_default_mode = HX_MUTEX_ORDER_OFF;
}

u32 hx_mutex_order_get_mode() {
  u32 mode = g_mode.load(std::memory_order_relaxed);
  if (mode != kUnset) return mode;
  const char* text = std::getenv("KORVANE_LOCK_ORDER");
  mode = text == nullptr ? hx_mutex_order_default_mode : HX_MUTEX_ORDER_FAIL;
  if (text != nullptr && std::strcmp(text, "off") == 0) mode = HX_MUTEX_ORDER_OFF;
  if (text != nullptr && std::strcmp(text, "log") == 0) mode = HX_MUTEX_ORDER_LOG;
  u32 expected = kUnset;
  if (!g_mode.compare_exchange_strong(expected, mode)) mode = expected;
  return mode;
}

u32 hx_mutex_order_set_mode(u32 mode) {
  u32 before = hx_mutex_order_get_mode();
  g_mode.store(mode, std::memory_order_relaxed);
  return before;
}

u64 hx_mutex_order_get_edge_count() {
  pthread_mutex_lock(&g_lock);
  u64 count = g_edge_count;
  pthread_mutex_unlock(&g_lock);
  return count;
}

u64 hx_mutex_order_get_node_count() {
  pthread_mutex_lock(&g_lock);
  u64 count = g_node_count;
  pthread_mutex_unlock(&g_lock);
  return count;
}

u32 hx_mutex_order_get_held_count() { return t_state.held_count + t_state.untracked; }

namespace {

u32 node_of(const char* name) {
  if (name == nullptr) return kUntracked;
  pthread_mutex_lock(&g_lock);
  u32 node = find_or_add_node(name);
  pthread_mutex_unlock(&g_lock);
  return node;
}

}  // namespace

void hx_mutex_order_name(hx_mutex* m, const char* name) {
  __atomic_store_n(&m->order_node, node_of(name), __ATOMIC_RELAXED);
}

u32 hx_mutex_order_node(hx_mutex* m) {
  u32 node = __atomic_load_n(&m->order_node, __ATOMIC_RELAXED);
  if (node != 0) return node;
  // Two first users resolve the same text to the same node.
  node = node_of(m->name);
  __atomic_store_n(&m->order_node, node, __ATOMIC_RELAXED);
  return node;
}

void hx_mutex_order_wait(u32 node) {
  if (node == kUntracked || t_state.held_count == 0 || !enabled()) return;
  record_edges_into(node, nullptr);
}

void hx_mutex_order_take(const void* lock, u32 node) {
  if (node == kUntracked || !enabled()) return;
  thread_state& t = t_state;
  if (t.held_count == kHeldMax) {
    ++t.untracked;
    return;
  }
  t.held[t.held_count++] = held_entry{lock, node};
}

void hx_mutex_order_give(const void* lock, u32 node) {
  if (node == kUntracked || node == 0) return;
  thread_state& t = t_state;
  for (u32 i = t.held_count; i > 0; --i) {
    if (t.held[i - 1].lock != lock) continue;
    std::memmove(&t.held[i - 1], &t.held[i], (t.held_count - i) * sizeof(held_entry));
    --t.held_count;
    return;
  }
  // Taken while the list was full, while the checker was off, or untracked.
  if (t.untracked > 0) --t.untracked;
}

void hx_mutex_order_retake(const void* lock, u32 node) {
  if (node == kUntracked || t_state.held_count <= 1 || !enabled()) return;
  record_edges_into(node, lock);
}

#endif
