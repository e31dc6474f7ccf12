// The lock-order checker: which named mutexes were held when another was
// taken, and a report of the first order that closes a cycle.
//
// Built only where HX_MUTEX_ORDER is 1: the build sets it in every tree but
// a release build (CMake's KORVANE_LOCK_ORDER, default off for the Release
// and MinSizeRel build types); elsewhere every hook below is an empty inline
// function and the mutexes cost what they did before.
//
// What it records. Each mutex name is one node (its text, not the object:
// the names are often formatted, and the members of a mutex array or the
// records of a mutex space share one name and are one node). When a thread
// blocks on a mutex B while it holds A, the edge A -> B is recorded. The
// first time an edge is seen (once a thread, then under the checker's own
// plain lock), the checker looks for a path back from B to A among the edges
// seen before, by any thread; one found means two threads following the two
// orders can deadlock, whether or not they did this time. It is reported
// before the thread blocks.
//
// The rules:
//  - nesting within one node (two members of one mutex array, two records
//    of one mutex space) makes no edge: their owners order them themselves
//    (ascending index) and the checker cannot tell the members apart;
//  - a successful try-lock never waited: no edge into it; the edges from it
//    to what is taken later are recorded;
//  - a condition wait releases and retakes its mutex: edges from every other
//    mutex the thread holds to it, wherever it stands in the thread's list;
//  - a mutex_shared held shared counts as held: a reader can wait behind a
//    writer queued at the gate, so a read-read cycle deadlocks as well;
//  - a mutex with a NULL name is not tracked;
//  - the members of a mutex pool, named "<pool> <index>" for their
//    messages, are one node of the pool's name (hx_mutex_order_name): a
//    pool is one class of mutex, like an array's members;
//  - a thread's held list keeps 64 holds; deeper holds make no edges;
//  - the graph keeps 4096 names (their first 95 characters) and 16384
//    edges; past either bound the new ones are not tracked (one line on
//    standard error says so).
//
// A cycle is reported through the assertion reporter (so a test fails, and a
// test installing as_throwing_handler catches it): "Lock order cycle:
// taking \"B\" while holding \"A\", after \"B\" -> ... -> \"A\"." Before
// that the stacks of this acquisition and of the first sight of every edge
// on the path go to standard error. The closing edge is not recorded: the
// same order reports again.
//
// KORVANE_LOCK_ORDER in the environment, read at the first lock: "off"
// records nothing, "log" writes each cycle once to standard error and goes
// on (to list every cycle a suite meets in one run); anything else reports
// as above. Unset, a program takes its default: off, except in the test
// programs, which link a default that reports and set the variable to
// "fail" for the tools and children they start (unless it is set already).
//
// Thread safety: every hook is called by the thread that locks or unlocks;
// the graph is shared under the checker's own lock, never held while a
// mutex is waited for or a report is made.
#ifndef HALVEX_FOUNDATION_HX_MUTEX_ORDER_H
#define HALVEX_FOUNDATION_HX_MUTEX_ORDER_H

#include "halvex/foundation/hx_types.h"

#ifndef HX_MUTEX_ORDER
#define HX_MUTEX_ORDER 0
#endif

struct hx_mutex;

// The checker's modes (see KORVANE_LOCK_ORDER above).
inline constexpr u32 HX_MUTEX_ORDER_FAIL = 0;
inline constexpr u32 HX_MUTEX_ORDER_LOG = 1;
inline constexpr u32 HX_MUTEX_ORDER_OFF = 2;

// True in a build with the checker.
inline constexpr bool hx_mutex_order_built = HX_MUTEX_ORDER != 0;

#if HX_MUTEX_ORDER

// The mode; the first call reads the environment.
u32 hx_mutex_order_get_mode();
// Sets the mode and returns the one before (tests). Holds taken before a
// switch from "off" are unknown to the checker; their releases are ignored.
u32 hx_mutex_order_set_mode(u32 mode);
// Edges and names recorded so far (tests, diagnostics).
u64 hx_mutex_order_get_edge_count();
u64 hx_mutex_order_get_node_count();
// Holds in the calling thread's list.
u32 hx_mutex_order_get_held_count();

// Makes `name` m's node instead of m's own name, before m is first locked:
// for the members of a class of mutexes whose names differ (a pool's "%s
// %u"). NULL leaves m untracked.
void hx_mutex_order_name(hx_mutex* m, const char* name);

// ---- hooks of the mutexes (hx_mutex, mutex_shared, conditions)
// The node of m's name, resolved at its first use and kept in the mutex.
u32 hx_mutex_order_node(hx_mutex* m);
// Before a blocking acquisition of `node`: records the edges from the held
// list, reports a cycle.
void hx_mutex_order_wait(u32 node);
// After an acquisition: `lock` (any address naming the hold) joins the list.
void hx_mutex_order_take(const void* lock, u32 node);
// After a release: the latest hold of `lock` (of `node`) leaves the list.
void hx_mutex_order_give(const void* lock, u32 node);
// Before a condition wait on `lock`, held: the edges from every other hold.
void hx_mutex_order_retake(const void* lock, u32 node);

#else

inline u32 hx_mutex_order_get_mode() { return HX_MUTEX_ORDER_OFF; }
inline u32 hx_mutex_order_set_mode(u32) { return HX_MUTEX_ORDER_OFF; }
inline u64 hx_mutex_order_get_edge_count() { return 0; }
inline u64 hx_mutex_order_get_node_count() { return 0; }
inline u32 hx_mutex_order_get_held_count() { return 0; }
inline void hx_mutex_order_name(hx_mutex*, const char*) {}
inline u32 hx_mutex_order_node(hx_mutex*) { return 0; }
inline void hx_mutex_order_wait(u32) {}
inline void hx_mutex_order_take(const void*, u32) {}
inline void hx_mutex_order_give(const void*, u32) {}
inline void hx_mutex_order_retake(const void*, u32) {}

#endif

#endif
