// Memory budget: the library's one memory bank "Base" over the thin
// allocator, and what happens when memory runs short.
//
// A shortage first calls the reclaim function (through which the block
// store frees cache memory) as long as it frees something; then the last
// level logs a stack trace and calls the out-of-memory function, by default
// usebanks_out_of_memory: it frees the reserve block (so the report can
// still be made) and reports "Out of memory." with the reason, which ends
// the process.
//
// The operator hook: the command in "ZN_OOM_HOOK" (read at initialisation)
// runs on the 1st, 2nd, 4th, 8th, ... hard shortage (the machine out of
// memory), never on a soft one (the budget refused). It runs as "/bin/sh -c
// <command>" started with posix_spawn and waited for with waitpid, so no
// signal disposition or mask of the (multi-threaded) host changes, unlike
// system(), which ignores SIGINT and SIGQUIT process-wide and blocks
// SIGCHLD while it waits.
//
// The leak report at finalisation first folds every live thread's
// allocator tally, so blocks counted only in a live thread's tally are not
// missed and frees made there do not show as leaks.
//
// Concurrency: the handler runs on the thread whose allocation failed,
// possibly several at once (the hook count is atomic; the last reason and
// request are last-writer-wins words). Everything else runs during library
// initialisation and finalisation on one thread. Every entry but
// usebanks_initialise and usebanks_is_initialised asserts "Usebanks package
// is not initialized." when the package is not initialised.
#ifndef HALVEX_RUNTIME_HX_USEBANKS_H
#define HALVEX_RUNTIME_HX_USEBANKS_H

#include "halvex/foundation/hx_types.h"

struct mb_bank;

inline constexpr const char* USEBANKS_HOOK_VARIABLE = "ZN_OOM_HOOK";

// Answers true when it freed memory (the request is then tried again).
typedef bool (*usebanks_reclaim_fn)();
typedef void (*usebanks_oom_fn)();

// Sets up the bank "Base" (the default and the static bank), allocates the
// reserve, installs the handler, reads the hook, starts the huge-page
// package. The limit is kept here only; the allocator's stays at no limit
// until usebanks_set_memory_limit. False when the bank cannot be set up.
bool usebanks_initialise(u64 reserve_size, u64 memory_limit);
// Stops the huge-page package, frees the reserve, reports leaks (after
// folding every live thread's tally) and finalises the bank.
void usebanks_finalise();
bool usebanks_is_initialised();

void usebanks_set_memory_limit(u64 bytes);
// Asserts "Memory limit mismatch between usebanks and mem_thin." when the
// two copies differ.
u64 usebanks_get_memory_limit();
// True at once when unchanged; otherwise frees the reserve and allocates
// one of the new size (false when that failed).
bool usebanks_set_reserve_size(u64 bytes);
// Asserts "Reserve block is present." when there is one.
bool usebanks_allocate_reserve();
void usebanks_free_reserve();
bool usebanks_reserve_is_absent();
void usebanks_set_reclaim_function(usebanks_reclaim_fn function);
void usebanks_set_oom_function(usebanks_oom_fn function);
u64 usebanks_get_allocated_bytes();
u32 usebanks_get_oom_reason();
u64 usebanks_get_failed_request_size();
// The text of the last reason, NULL for another code.
const char* usebanks_oom_reason_text();
void usebanks_check_banks();
// The bank (for tests and the leak report's callers).
mb_bank* usebanks_get_bank();

// The bank's emergency function (levels of hx_mem.h).
bool usebanks_memory_handler(u64 level, mb_bank* bank, u64 requested, u64 requested_with_header);
// The emergency function of a separate static bank (never installed: the
// static bank is the default bank).
bool usebanks_static_memory_handler(u64 level, mb_bank* bank, u64 requested,
                                    u64 requested_with_header);
void usebanks_out_of_memory();

#endif
