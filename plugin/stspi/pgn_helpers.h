// Small helpers the image modules of stspi/ share (create and open, write
// and read, close, lists, copy extents), kept once here instead of a copy
// in each. Internal to stspi/: nothing below or outside includes it.
//
// Thread safety: none keeps state of its own; each touches only the image
// or the time word it is given, which belong to the calling host thread.
#ifndef KORVANE_PLUGIN_STSPI_PGN_HELPERS_H_
#define KORVANE_PLUGIN_STSPI_PGN_HELPERS_H_

#include <cstdint>

#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_handles.h"
#include "plugin/stspi/pgn_reply.h"

// A 64-bit count as the log's %lld takes it.
inline long long pgn_ll(uint64_t v) { return static_cast<long long>(v); }

// The status line of most image messages, a pgn_reply_words::status_line:
// "Received error(<code>) from server" at ERROR; always answers true.
bool pgn_error_status_line(void* log_handle, const char* name, pgn_error_t code, uint32_t status,
                           const pgn_reply_words& words);

// Whether a progress line is due: only while the plug-in's log is at DEBUG
// exactly, and at most once each PGN_PROGRESS_INTERVAL seconds of the wall
// clock; *last holds the time of the last line and is moved on when one is
// due.
bool pgn_progress_due(int64_t* last);

// Settles the cached include range of the pair `ih` belongs to before `fn`
// (named in the DEBUG line) goes on: the range is sent whole (opsynth_flush)
// and the pair unlinked on both sides. 2060014 (PGN_EABORT), after an ERROR
// line and the pair unlinked, when an earlier send of the pair failed; 0
// when `ih` has no partner; otherwise the send's result.
pgn_error_t pgn_settle_include(pgn_image_t* ih, void* log_handle, const char* fn);

#endif  // KORVANE_PLUGIN_STSPI_PGN_HELPERS_H_
