// vexa-sim's allocator policy: what a finished job freed goes back to the
// system, from every thread's arena, not only from the main heap.
//
// glibc (2.36 here) moves two thresholds as the process runs: freeing a
// mapped block raises the mapping threshold to that block's size and the
// trim threshold to twice it (at most 32 and 64 MiB). From then on a
// thread's arena keeps what its threads freed at the top of its heap until
// that top outgrows the raised trim threshold, and malloc_trim() gives back
// only the free chunks inside the arenas and the main heap's top, never the
// top of a thread's arena. A restore fills the data mover's arena with its
// replies and the read-ahead and retrieve threads' arenas with their working
// sets: those tops stayed in the simulator after the restore, a few MiB each
// time.
//
// apply_malloc_policy() fixes both thresholds, which ends the moving:
// blocks under kMmapThreshold come from the arenas (where the moving rule
// puts them once a large block has been freed, so the hot paths keep their
// reuse), and a top larger than kTrimThreshold goes back to the system as
// soon as a free leaves it there, in any arena.
//
// Thread safety: call it first thing in main, before any thread starts and
// before anything large is allocated. It changes the whole process.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MALLOC_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MALLOC_H_

namespace vexa {

// The largest value glibc takes (half its 64 MiB thread heap).
inline constexpr int kMmapThreshold = 32 << 20;
// Not glibc's starting 128 KiB: at that value the data mover's arena gave
// back and took again its top at nearly every reply freed (a reply holds
// 256 KiB), and a restore took about 15% more of the simulator's CPU. An
// arena keeps less than this at its top, whatever ran on it.
inline constexpr int kTrimThreshold = 1 << 20;

// Sets both thresholds. False when the allocator refused either (an
// allocator other than glibc's, or a sanitizer's); the process then runs
// with the allocator's own rules.
bool apply_malloc_policy();

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MALLOC_H_
