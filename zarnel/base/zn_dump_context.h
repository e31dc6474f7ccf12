// The dump context: what a dump's entry points write to and report into.
//
// A dump writes a text description of one part of a store to an output
// stream. The context carries that stream, a diagnostics record the dump
// counts into and the log, to every entry point (store/zn_dump.h). It is
// local (a caller in this process dumping into its own stream: the blocklet
// quarantine, the header log's roll-over dumps) or remote (the server half
// of a Dump transaction, writing into the transaction's channel 0, whose
// client may ask to cancel).
//
//   o_stream* s = os_create();
//   os_attach_rope(s, text);
//   zn_dump_context* c = zn_dump_context_create(s, diagnostics, log);
//   ... entry points, each calling zn_dump_context_check_cancel between items ...
//   zn_dump_context_destroy(c);
//
// Ownership: the context borrows everything it is given (stream, record,
// log, package); they must outlive it.
//
// Errors: zn_dump_context_check_cancel returns error stacks the caller
// frees (0 is success). Misuse asserts (zn_dump_context_check): "Dump
// context is NULL.", "Dump context local/p_tr conflict." (a local context
// with a package, a remote one without), "Dump context does not have log
// object.", "Dump context MAG1.", "Dump context MAG2.".
//
// Thread safety: a context belongs to the one thread that runs the dump
// (a transaction package is used by one thread at a time).
#ifndef ZARNEL_BASE_ZN_DUMP_CONTEXT_H
#define ZARNEL_BASE_ZN_DUMP_CONTEXT_H

#include "halvex/foundation/hx_types.h"

struct dg_record;
struct hx_observe_t;
struct log_object;
struct o_stream;
struct transact_t;
struct zn_dump_context;

// The second guard word; the first is the kind's (ZN_KIND_DUMP_CONTEXT).
inline constexpr u32 ZN_DUMP_CONTEXT_MAG2 = 0xd6b26138;

// The text a Dump client writes, with its EOC, on the cancel channel.
inline constexpr u16 ZN_DUMP_CANCEL_CHANNEL = 2;
inline constexpr const char* ZN_DUMP_CANCEL_TEXT = "Cancel";

// A local context over `stream`, counting into `diagnostics`. REQUIRES: a
// log (the check asserts). Never fails; freed by zn_dump_context_destroy.
zn_dump_context* zn_dump_context_create(o_stream* stream, dg_record* diagnostics, log_object* log);
// A remote context: as above, for the server half of a Dump transaction
// running on `package`. REQUIRES: a package.
zn_dump_context* zn_dump_context_create_remote(o_stream* stream, dg_record* diagnostics,
                                               log_object* log, transact_t* package);
// Frees the context (guard words complemented first). NULL is ignored.
void zn_dump_context_destroy(zn_dump_context* context);
void zn_dump_context_check(const zn_dump_context* context);

o_stream* zn_dump_context_get_stream(const zn_dump_context* context);
dg_record* zn_dump_context_get_diagnostics(const zn_dump_context* context);
log_object* zn_dump_context_get_log(const zn_dump_context* context);
// The package's observe object; NULL for a local context.
hx_observe_t* zn_dump_context_get_observe(const zn_dump_context* context);
bool zn_dump_context_is_local(const zn_dump_context* context);

// Whether the dump must stop, asked between items:
// - the process is terminating: that error (10017, zn_error.h's
//   zn_error_check_termination), first, for any context;
// - a local context never cancels otherwise: 0;
// - a remote one already cancelled: 10017 "Dump cancelled by remote
//   client.";
// - else one parcel is taken in when one is waiting (never blocks), and
//   when the cancel channel has its EOC and holds exactly "Cancel" the
//   context is cancelled: 10017 as above. A failure of the package while
//   polling also cancels (its cause is dropped: the connection is dead and
//   the dump has nowhere to go).
u64 zn_dump_context_check_cancel(zn_dump_context* context);

#endif
