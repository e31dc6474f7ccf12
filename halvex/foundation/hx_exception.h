// Exception contexts: the raising failure path of the transaction package.
//
// A few modules (functions whose names end in _x) report failure by raising
// an exception identified by the address of a static description text, for
// example the transaction package's "tr_error: Transaction package error.".
// Their users catch it inside a guarded region and turn it into an error
// stack.
//
// A raise is a C++ throw of hx::Raised, so every frame between the raise and
// its handler runs its destructors. A guarded region pushes an exception
// context on the calling thread's own context stack for as long as it runs
// (an RAII scope, so a return or break out of the region pops it too).
// Raising with no context pushed is a programming error that ends the
// process with "_exrai: Unhandled exception.".
//
//   const char *id = hx_ex_try([&] { tr_read_x(t, buf, n); });
//   if (id != nullptr) {
//     if (id != TR_ERROR) _exrai(id);           // not ours: pass it on
//     return es_create(ES_TRANSACTION, "...");  // ours: report it
//   }
//
// or, where a block reads better:
//
//   HX_EX_TRY {
//     tr_read_x(t, buf, n);
//   } HX_EX_CATCH(id) {
//     if (id != TR_ERROR) _exrai(id);
//     es = es_create(ES_TRANSACTION, "...");
//   } HX_EX_END
//
// Rules: a raise must never cross a callback called by a C library (OpenSSL,
// zlib, libbz2): catch inside the callback and report failure the C way.
// Library thread starts catch everything (hx_thread.h).
//
// Thread safety: contexts live on their thread's stack and in its own state;
// nothing is shared.
#ifndef HALVEX_FOUNDATION_HX_EXCEPTION_H
#define HALVEX_FOUNDATION_HX_EXCEPTION_H

#include "halvex/foundation/hx_thread.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_EXCEPTION_MAG1 = 0xFB8A5D30;
inline constexpr u32 HX_EXCEPTION_MAG2 = 0xD9F2E7A2;

// One guarded region's context (object kind "exception"); a local of the
// catching function. Popping stores the complements of the guard words.
struct hx_exception_context {
  u32 mag1;                        // HX_EXCEPTION_MAG1 while pushed
  hx_exception_context* previous;  // the context below it, or NULL
  u32 mag2;                        // HX_EXCEPTION_MAG2 while pushed
};

namespace hx {

// What a raise throws. Only guarded regions catch it.
struct Raised {
  const char* id;  // the exception id: its static description text
};

// Pushes a context for its lifetime. pop() ends it early (a handler pops
// before it raises again, so the raise reaches the enclosing context).
class ExceptionScope {
 public:
  ExceptionScope();
  ~ExceptionScope() { pop(); }
  ExceptionScope(const ExceptionScope&) = delete;
  ExceptionScope& operator=(const ExceptionScope&) = delete;
  void pop();

 private:
  hx_exception_context context_;  // this region's context
  bool pushed_;                   // context_ is on the thread's stack
};

}  // namespace hx

// The calling thread's exception state.
hx_exception_state* _exstate();

// Raises `id`: stores it as the state's exception id, then throws to the
// innermost context. With no context, or a corrupted one, reports through
// _exabort and ends the process.
[[noreturn]] void _exrai(const char* id);

// Checks that `context` is the thread's top context (`top`) and intact, and
// stores the complements of its guard words. The caller then makes
// context->previous the state's context. Asserts "_expop: Context stack is
// empty.", "_expop: Top of context stack is not the current context." or
// "_expop: Target exception context has been corrupted..."
void _expop(hx_exception_context* context, hx_exception_context* top);

// Reports `message` with the current exception's description, id and info
// through the assertion reporter, then ends the process.
[[noreturn]] void _exabort(const char* message);

// Runs body() in a guarded region. Returns NULL when it completed, or the id
// of the exception that reached this region (its context already popped).
template <class F>
const char* hx_ex_try(F&& body) {
  hx::ExceptionScope scope;
  try {
    body();
  } catch (const hx::Raised& raised) {
    scope.pop();
    return raised.id;
  }
  return nullptr;
}

#define HX_EX_TRY                    \
  {                                  \
    hx::ExceptionScope hx_ex_scope_; \
    try

#define HX_EX_CATCH(id)                     \
  catch (const hx::Raised& hx_ex_raised_) { \
    hx_ex_scope_.pop();                     \
    const char* id = hx_ex_raised_.id;

#define HX_EX_END \
  }               \
  }

#endif
