#include "zarnel/base/zn_dump_context.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"

namespace {

constexpr u32 kMag1 = ZN_KIND_DUMP_CONTEXT;
constexpr u32 kMag2 = ZN_DUMP_CONTEXT_MAG2;

constexpr const char* kCancelled = "Dump cancelled by remote client.";

}  // namespace

struct zn_dump_context {
  u32 mag1;                // kMag1 while alive, complemented once destroyed
  bool local;              // a caller's own dump; no package, never cancelled by a peer
  o_stream* stream;        // where the dump text goes; borrowed
  dg_record* diagnostics;  // what the dump counts; borrowed
  log_object* log;         // borrowed
  transact_t* package;     // the Dump transaction (remote only); borrowed
  bool cancelled;          // the client asked to stop, or its connection failed
  u32 mag2;                // kMag2 while alive, complemented once destroyed
};

namespace {

zn_dump_context* make(o_stream* stream, dg_record* diagnostics, log_object* log, bool local,
                      transact_t* package) {
  // The check's own texts, asked before anything is allocated, so that a
  // caller's mistake leaks nothing.
  HX_ASSERT(local == (package == nullptr), "Dump context local/p_tr conflict.");
  HX_ASSERT(log != nullptr, "Dump context does not have log object.");
  auto* c = static_cast<zn_dump_context*>(mb_allocate(sizeof(zn_dump_context)));
  c->mag1 = kMag1;
  c->local = local;
  c->stream = stream;
  c->diagnostics = diagnostics;
  c->log = log;
  c->package = package;
  c->cancelled = false;
  c->mag2 = kMag2;
  zn_dump_context_check(c);
  return c;
}

// Takes one waiting parcel in, if any, and looks for the client's cancel.
// Only a whole "Cancel" with its EOC counts: a half-arrived one is seen at
// the next check. True when the dump must stop.
bool poll_for_cancel(transact_t* t) {
  bool cancel = false;
  const char* id = hx_ex_try([&] {
    // After the client's EOT nothing more can arrive, and polling then is
    // misuse of the package: only what is queued is left to look at.
    if (!tr_eot_received(t)) tr_poll_receive_x(t);
    if (!tr_eoc_received(t, ZN_DUMP_CANCEL_CHANNEL)) return;
    u64 length = 0;
    void* text = tr_read_available_x(t, ZN_DUMP_CANCEL_CHANNEL, &length);
    if (text == nullptr) return;
    cancel = length == std::strlen(ZN_DUMP_CANCEL_TEXT) &&
             std::memcmp(text, ZN_DUMP_CANCEL_TEXT, length) == 0;
    mb_free(text);
  });
  if (id == nullptr) return cancel;
  if (id != TR_ERROR) _exrai(id);
  // The package failed: its connection is gone, so nobody reads the dump.
  return true;
}

}  // namespace

zn_dump_context* zn_dump_context_create(o_stream* stream, dg_record* diagnostics, log_object* log) {
  return make(stream, diagnostics, log, true, nullptr);
}

zn_dump_context* zn_dump_context_create_remote(o_stream* stream, dg_record* diagnostics,
                                               log_object* log, transact_t* package) {
  return make(stream, diagnostics, log, false, package);
}

void zn_dump_context_destroy(zn_dump_context* context) {
  if (context == nullptr) return;
  zn_dump_context_check(context);
  context->mag1 = ~kMag1;
  context->mag2 = ~kMag2;
  mb_free(context);
}

void zn_dump_context_check(const zn_dump_context* context) {
  HX_ASSERT(context != nullptr, "Dump context is NULL.");
  HX_ASSERT(context->local == (context->package == nullptr), "Dump context local/p_tr conflict.");
  HX_ASSERT(context->log != nullptr, "Dump context does not have log object.");
  HX_ASSERT(context->mag1 == kMag1, "Dump context MAG1.");
  HX_ASSERT(context->mag2 == kMag2, "Dump context MAG2.");
}

o_stream* zn_dump_context_get_stream(const zn_dump_context* context) {
  zn_dump_context_check(context);
  return context->stream;
}

dg_record* zn_dump_context_get_diagnostics(const zn_dump_context* context) {
  zn_dump_context_check(context);
  return context->diagnostics;
}

log_object* zn_dump_context_get_log(const zn_dump_context* context) {
  zn_dump_context_check(context);
  return context->log;
}

hx_observe_t* zn_dump_context_get_observe(const zn_dump_context* context) {
  zn_dump_context_check(context);
  return context->local ? nullptr : tr_get_observe(context->package);
}

bool zn_dump_context_is_local(const zn_dump_context* context) {
  zn_dump_context_check(context);
  return context->local;
}

u64 zn_dump_context_check_cancel(zn_dump_context* context) {
  zn_dump_context_check(context);
  if (u64 es = zn_error_check_termination()) return es;
  if (context->local) return 0;
  if (!context->cancelled) context->cancelled = poll_for_cancel(context->package);
  if (context->cancelled) return es_create(ZN_ERROR_CANCELLED, "%s", kCancelled);
  return 0;
}
