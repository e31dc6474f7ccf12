/*
 * Implements raising by identifier on top of C++ throw, guarded by a linked list of contexts that
 * hangs from the state _exstate returns. An ExceptionScope puts its own context on top of the
 * list, and pop() checks and unlinks it. _exrai needs an intact top context before it throws
 * hx::Raised. Scopes must be popped in reverse order of creation, since _expop accepts only the
 * top context.
 */
#include "halvex/foundation/hx_exception.h"

#include <cstdlib>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_object.h"

namespace {

const char kCorrupted[] =
    "_exrai: Target exception context has been corrupted. This could\n"
    "        be because an exception context wasn't popped, or it\n"
    "        could be just a common garden-variety C corruption :-)\n";

bool context_intact(const hx_exception_context* c) {
  return hx_guard_valid(c, HX_EXCEPTION_MAG1, HX_EXCEPTION_MAG2);
}

}  // namespace

// ------------------------------------------------------------ scope

namespace hx {

// The context lives inside the scope object and the list points at it, so the object must stay in
// place until it is popped.
ExceptionScope::ExceptionScope() : pushed_(true) {
  hx_exception_state* state = _exstate();
  context_.mag1 = HX_EXCEPTION_MAG1;
  context_.previous = state->context;
  context_.mag2 = HX_EXCEPTION_MAG2;
  state->context = &context_;
}

void ExceptionScope::pop() {
  if (!pushed_) return;
  // Cleared before the checks, so a repeated pop() does nothing.
  pushed_ = false;
  hx_exception_state* state = _exstate();
  _expop(&context_, state->context);
  state->context = context_.previous;
}

}  // namespace hx

// ------------------------------------------------------------ raise and pop

hx_exception_state* _exstate() { return hx_thread_get_exception_state(); }

void _exrai(const char* id) {
  hx_exception_state* state = _exstate();
  hx_exception_context* context = state->context;
  // Stored before the checks, because _exabort prints it from the state. Only the pointer is kept,
  // so the text must outlive the raise.
  state->exception_id = reinterpret_cast<u64>(id);
  if (context == nullptr) _exabort("_exrai: Unhandled exception.\n");
  // A context below the raising frame cannot exist: scopes pop themselves on
  // every way out of their region.
  if (!context_intact(context)) _exabort(kCorrupted);
  throw hx::Raised{id};
}

void _expop(hx_exception_context* context, hx_exception_context* top) {
  if (top != context) {
    if (top == nullptr)
      HX_FAIL("_expop: Context stack is empty.");
    else
      HX_FAIL("_expop: Top of context stack is not the current context.");
  }
  if (!context_intact(context))
    HX_FAIL(
        "_expop: Target exception context has been corrupted. This could\n"
        "        be because an exception context wasn't popped, or it\n"
        "        could be just a common garden-variety C corruption :-)\n"
        "Aborting program after exception error.");
  // Complemented guard words mark the context as popped, so using it again no longer finds the
  // expected values.
  context->mag1 = ~HX_EXCEPTION_MAG1;
  context->mag2 = ~HX_EXCEPTION_MAG2;
}

void _exabort(const char* message) {
  const hx_exception_state* state = _exstate();
  // The identifier is the address of its own description; it is printed both as text and as a
  // number, with "(null)" standing in for 0.
  const char* description = reinterpret_cast<const char*>(state->exception_id);
  as_report_failure(__FILE__, "", __LINE__,
                    "%s        Exception desc is : \"%s\".\n"
                    "        Exception id   is : %lu (= %lx)\n"
                    "        Exception info is : %lu (= %lx)\n"
                    "Aborting program after exception error.",
                    message, description ? description : "(null)", state->exception_id,
                    state->exception_id, state->exception_info, state->exception_info);
  // Nothing may continue after an exception error, whatever the handler did.
  std::abort();
}
