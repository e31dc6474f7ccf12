// A read pipe: an image's next windows read ahead on threads of its own
// while the owner hands out the current one. The producers fill windows of
// `window` bytes back to back from a start offset through the owner's fill
// callback (the read-ahead cache's, pgnracache.h); the consumer takes them
// in order and gives each back when it is done with it.
//
// Memory is bounded and fixed: `ahead` + 1 windows of `window` bytes,
// mapped at the first start and unmapped at destroy (never left to the
// allocator): one held by the
// consumer, up to `ahead` filled or being filled. A producer waits for a
// free window and never reads further ahead than that.
//
// The windows the consumer takes are those a serial owner would ask for
// when read in order: the first at the start offset, each next one where
// the previous ended (its offset plus the bytes it got). It finds a window
// that failed or got no bytes (the end of the image) in its turn, with the
// fill's code or its 0 bytes, and nothing after it. One producer asks for
// exactly those windows and stops after such a window. Several producers
// fill windows at once, each asked for where the one before it would end
// were it whole: a window that comes back short, fails or ends the image
// drops the windows asked for after it (fills in progress are waited for,
// their bytes never taken), and the next is asked for where it truly
// ended. An owner whose fills come back whole but at the image's end
// wastes nothing but the fills asked for past the end.
//
// Lifetimes: the bytes of a taken window stay valid until the next take,
// a release, a restart (start), or destroy; a stop keeps the held window.
//
// Thread safety: one consumer thread calls every function; the fill
// callback runs on the pipe's threads only, each producer's calls one at a
// time with its own context (several producers' calls run at once: a
// context given to more than one must bear that), and never while the
// consumer is inside start (after its stop), stop, or destroy. While the
// pipe runs a context is its producers': the owner may touch what the
// callback touches only after a stop.
//
// Waits: take waits for the window it needs, stop and destroy for the fills
// in progress to return (they cannot cut a fill short: the fill's own time
// limits bound them). Nothing else blocks. The threads, named
// "read-ahead", run with every signal blocked: the host's signals stay on
// the host's threads.
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_READ_PIPE_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_READ_PIPE_H_

#include <cstdint>

// Reads up to `len` bytes at image offset `offset` into `buf` and reports
// how many in *got (at most len); returns 0 or a non-zero code the pipe
// hands on unchanged. The read-ahead cache's fill callback (pgnracache.h)
// has this form.
typedef int (*pgn_read_pipe_fill_t)(void* buf, uint64_t offset, uint64_t len, void* context,
                                    uint64_t* got);

struct pgn_read_pipe;

// The largest read-ahead a pipe takes: windows beyond it would only hold
// memory the host's writes never catch up with.
inline constexpr int PGN_READ_PIPE_MAX_AHEAD = 8;

// A stopped pipe of windows of `window` bytes reading `ahead` (1 to
// PGN_READ_PIPE_MAX_AHEAD) windows ahead; `context` is passed to every fill
// and stays the caller's. NULL for a window of 0, an `ahead` out of range,
// a NULL fill, or a failed allocation. Nothing is allocated for the windows
// before the first start.
pgn_read_pipe* pgn_read_pipe_create(uint64_t window, int ahead, pgn_read_pipe_fill_t fill,
                                    void* context);
// The same with `producers` threads (1 to `ahead`) filling at once, the
// i-th passing contexts[i] to its fills (the array is copied; the contexts
// stay the caller's). NULL also for a count out of range or a NULL array.
pgn_read_pipe* pgn_read_pipe_create_parallel(uint64_t window, int ahead, pgn_read_pipe_fill_t fill,
                                             void* const* contexts, int producers);
// Stops the pipe and frees it with its windows. NULL does nothing.
void pgn_read_pipe_destroy(pgn_read_pipe* pipe);

// Stops the pipe (as stop does), gives back a held window, and starts the
// producers at `offset`. 0, or 12 (ENOMEM) when the windows cannot be
// allocated or 11 (EAGAIN) when a thread cannot be started: the pipe is
// then stopped and the caller may fill serially.
int pgn_read_pipe_start(pgn_read_pipe* pipe, uint64_t offset);
// Ends the producers: the fills in progress are waited for, windows filled
// and not taken are dropped. The held window stays held. A stopped pipe stays
// stopped.
void pgn_read_pipe_stop(pgn_read_pipe* pipe);
// True while started and not stopped, also after the producers ended at a
// failure or at the end of the image.
bool pgn_read_pipe_running(const pgn_read_pipe* pipe);
// Where the window the next take gives starts.
// REQUIRES: running.
uint64_t pgn_read_pipe_next_offset(const pgn_read_pipe* pipe);

// Gives back the held window (if any) and waits for the next one in order:
// *data its bytes, *got their count (0: the image ends at its offset) and
// the fill's code as the result. A window whose fill failed ends the pipe:
// the result is the code, *got 0, and the pipe is stopped.
// REQUIRES: running.
int pgn_read_pipe_take(pgn_read_pipe* pipe, const uint8_t** data, uint64_t* got);
// Gives back the held window, if any.
void pgn_read_pipe_release(pgn_read_pipe* pipe);

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_READ_PIPE_H_
