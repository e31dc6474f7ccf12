// The ground floor's primitives: the few bodies that both halves of the
// ground floor (common/ and the transport, xcomm/) use, each written once.
// Like pgn_assert.h it includes nothing else of the plug-in, and it is one
// of the two headers of common/ that xcomm/ may include.
//
// Everything here is reentrant and keeps no state.
#ifndef KORVANE_PLUGIN_COMMON_PGN_BASE_H_
#define KORVANE_PLUGIN_COMMON_PGN_BASE_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// The one bounded copy. Copies at most size - 1 characters of `src` and
// always terminates (size above 0; with size 0 nothing is written). Returns
// strlen(src), so a result >= size means it was cut. The transport's
// ost_strlcpy (xcomm/ost_string.h) is this copy answering strlen(src) + 1.
size_t pgn_strlcpy(char* dst, const char* src, size_t size);

// The one error-checking mutex initialiser (PTHREAD_MUTEX_ERRORCHECK, in
// both builds); a failing pthread call stops the process with the assertion
// "err == 0". compat_mutex_init (common/, multi-threaded build) is the same
// call under its own name.
void ost_mutex_init(pthread_mutex_t* m);
// Initialises `mutex` as an error-checking mutex; asserts on failure. Must
// run before the mutex is shared. Defined in the multi-threaded build only;
// declared in both, so that this header reads the same to code compiled
// once for both builds (the simulator's core).
void compat_mutex_init(pthread_mutex_t* mutex);

// The one monotonic clock (CLOCK_MONOTONIC), in nanoseconds.
uint64_t pgn_monotonic_ns();
// The same clock in milliseconds.
int64_t pgn_monotonic_ms();

#endif  // KORVANE_PLUGIN_COMMON_PGN_BASE_H_
