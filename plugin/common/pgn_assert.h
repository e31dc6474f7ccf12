// The plug-in's assertion: PGN_ASSERT(cond) checks `cond` in every build,
// NDEBUG or not, and on failure prints the C library's assertion message
// ("program: file:line: function: Assertion `cond' failed.") and aborts the
// process. `cond` is always evaluated: calls may be made inside it.
//
// Use it only for conditions the plug-in's own code guarantees (lock
// states, list invariants, arguments its own callers pass). A condition
// that peer bytes, host arguments or the configuration can break is checked
// with an error return instead.
//
// It includes nothing but itself, so that both halves of the ground floor
// may use it: it is the one header of common/ that xcomm/ includes.
#ifndef KORVANE_PLUGIN_COMMON_PGN_ASSERT_H_
#define KORVANE_PLUGIN_COMMON_PGN_ASSERT_H_

// Prints the message to stderr and aborts; never returns.
[[noreturn]] void pgn_assert_fail(const char* cond, const char* file, unsigned line,
                                  const char* function);

#define PGN_ASSERT(cond)                        \
  (__builtin_expect(static_cast<bool>(cond), 1) \
       ? static_cast<void>(0)                   \
       : pgn_assert_fail(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif  // KORVANE_PLUGIN_COMMON_PGN_ASSERT_H_
