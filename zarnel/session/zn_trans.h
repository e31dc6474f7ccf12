// What every session transaction shares: the two wire forms of an error
// (the status on a pair of channels, the length-prefixed block inside a
// data channel), the session-parameters text of the version exchange, the
// network-error marking of transaction-package failures, error logging,
// the operation-statistics, cluster-list and counted-array forms, bounded
// reads of peer texts, and the guarded frames every half runs in.
//
// Wire conventions: integers on a channel are big-endian; a word ("OK",
// "Bye", "Yes", "No", a wire name) stands alone on its channel and is
// compared case-sensitively; channel 0 of every transaction carries the
// wire name from the client.
//
// Results: every function returning u64 returns an error stack, 0 for
// success, owned by the caller. Functions ending in _x raise the
// transaction package's TR_ERROR instead; they are meant for the inside of
// a frame below.
//
// Peer input is never an assertion: malformed statuses, blocks, parameter
// texts, lists and arrays give errors (10021, or the code named below).
// What asserts is misuse by the caller: NULL arguments, a count above
// 2^32 - 1, a parameters text that does not fit its buffer.
//
// Thread safety: none beyond the transaction's own: one thread uses a
// transaction at a time.
#ifndef ZARNEL_SESSION_ZN_TRANS_H
#define ZARNEL_SESSION_ZN_TRANS_H

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_types.h"
#include "halvex/net/hx_transact.h"

struct array_t;
struct hx_observe_t;
struct log_object;
struct rope;
struct zn_operation_statistics;

// ------------------------------------------------------------------ bounds

// Texts read whole from a peer (banners, feature names, addresses, offers,
// root directories, error texts) are refused beyond this many bytes.
inline constexpr u64 ZN_TRANS_TEXT_LIMIT = 65536;
// Words and decimal fields are read up to this many bytes.
inline constexpr u64 ZN_TRANS_WORD_LIMIT = 255;
// The buffer of a word: the word and its terminator.
inline constexpr u64 ZN_TRANS_WORD_SIZE = ZN_TRANS_WORD_LIMIT + 1;

// The channel count a client offers, and the most a client accepts.
inline constexpr u32 ZN_TRANS_CHANNELS = 32;
// The fewest channels either side accepts: the set-up transactions use
// channels 0 to 14.
inline constexpr u32 ZN_TRANS_MIN_CHANNELS = 15;

// Dispatcher results of a server half.
enum : int {
  ZN_TRANS_DONE = 0,       // the connection moves to the transaction's next state
  ZN_TRANS_DONE_STAY = 1,  // done, the state stays
  ZN_TRANS_CLOSE = 2,      // the connection is to be closed
};

// ------------------------------------------------------------------ session parameters

inline constexpr u64 ZN_TRANS_PARAMETERS_SIZE = 256;

// Writes "CHANNELS=<channels>,CONNECTION_ID=<id>" into buffer
// (ZN_TRANS_PARAMETERS_SIZE bytes). A longer text asserts "Buffer to
// small.".
void zn_trans_session_parameters_format(char* buffer, u32 channels, u64 connection_id);

// Applies a received parameters text to the transaction: CHANNELS sets the
// channel count (a client refuses more than 32, either side fewer than 15,
// with 10021; 0, a missing
// "=" or a non-decimal value are 10021 "Invalid '%s' value '%s' conversion
// returned error %s"), CONNECTION_ID becomes the transaction's connection
// identifier when printable (else an Information line, ignored), other
// names are ignored, names compare without case. Without CHANNELS and with
// a peer version of 3.2 or later the count becomes 32. The first error is
// the result.
u64 zn_trans_session_parameters_parse(log_object* log, const char* text, u32 peer_version,
                                      transact_t* t, bool client_side);

// ------------------------------------------------------------------ error status

// Writes the status (u32 number, 0 and an empty text when es is 0; else the
// number and the stack's transfer text) and sends EOC on both channels. The
// stack stays the caller's.
void zn_trans_send_error_x(transact_t* t, u64 es, u16 code_channel, u16 text_channel);
u64 zn_trans_send_error(transact_t* t, u64 es, u16 code_channel, u16 text_channel);

// Waits for EOC on both channels and rebuilds the status: 0 for number 0;
// the peer's stack with its number otherwise. A code channel of other than
// 4 bytes, an empty text for a nonzero number, or a text beyond
// ZN_TRANS_TEXT_LIMIT are 10021 with "Network connection lost." added; so
// is a failure of either wait (the package's error, re-coded).
u64 zn_trans_receive_error(transact_t* t, u16 code_channel, u16 text_channel);

// ------------------------------------------------------------------ error block

// The counted size L of the block for es (4 when es is 0 or its text is
// empty, else 8 + the text's length).
u64 zn_trans_error_size(u64 es);
// Writes the block for es (0: no error). The stack stays the caller's.
u64 zn_trans_write_error(transact_t* t, u16 ch, u64 es);
// Reads one block: *received gets the peer's stack (0 for number 0, or for
// a nonzero number without text). A block whose L cannot hold its fields or
// whose text runs past L is 10021 "Malformed error block returned by
// server." and nothing past the block is read; so is a text beyond
// ZN_TRANS_TEXT_LIMIT. The result is the read's own failure.
u64 zn_trans_read_error(transact_t* t, u16 ch, u64* received);

// ------------------------------------------------------------------ network errors

// A copy of the transaction's own error or, without one, "Network
// transaction exception error."; re-coded 10021 with "Network connection
// lost." added.
u64 zn_trans_exception_error(transact_t* t);
// Turns *es, or a new "Network transaction error." when *es is 0, into
// 10021 with "Network connection lost." added.
void zn_trans_mark_network_error(u64* es);
// The transaction package's observation transfer, failures marked as above.
u64 zn_trans_observe_receive_checked(transact_t* t, u16 ch, hx_observe_t* observe);
u64 zn_trans_observe_send_checked(transact_t* t, u16 ch, hx_observe_t* observe);

// Logs the stack's one-line text at Severe (number above 9999) or Error.
// A 0 stack asserts "NULL error stack passed.".
void zn_trans_log_error_stack(log_object* log, u64 es);

// ------------------------------------------------------------------ bounded reads

// Reads up to ZN_TRANS_WORD_LIMIT queued bytes of the channel into buffer
// (ZN_TRANS_WORD_SIZE bytes), terminated; the rest stays queued. Waits for
// nothing: call after the channel's EOC or the peer's EOT.
void zn_trans_read_word_x(transact_t* t, u16 ch, char* buffer);
// Replaces out's content with every queued byte of the channel; false
// (out emptied, nothing read) when more than ZN_TRANS_TEXT_LIMIT bytes
// stand there.
bool zn_trans_read_text_x(transact_t* t, u16 ch, rope* out);

// ------------------------------------------------------------------ value forms

// Three u64 counters and a byte whose bit 0 is the valid flag (25 bytes).
u64 zn_trans_write_operation_statistics(transact_t* t, u16 ch, const zn_operation_statistics* r);
// Fewer than 24 bytes: 10026 "Not all of the operation statistics have
// been supplied by the server.". Exactly 24: valid. Waits for nothing.
u64 zn_trans_read_operation_statistics(transact_t* t, u16 ch, zn_operation_statistics* r);

// Appends the u32 elements of `numbers` as "%u,...,%u" to out.
void zn_trans_cluster_list_format(const array_t* numbers, rope* out);
// Appends one u32 element per non-empty field (0 when it does not parse);
// the first bad field gives error 8 with the conversion's message and
// "Error parsing received cluster number \"%s\"." after the whole text.
u64 zn_trans_cluster_list_parse(array_t* numbers, const char* text);

// Counted arrays: u32 count, then 8 bytes per element. The writers assert
// "Too many array elements." above 2^32 - 1 elements.
void zn_trans_write_u64_array_x(transact_t* t, u16 ch, u64 count, const u64* elements);
void zn_trans_write_u32_pair_array_x(transact_t* t, u16 ch, u64 count, const u32* pairs);
// True when exactly a count equal to `count` and its elements stood queued.
bool zn_trans_read_u64_array_exact_x(transact_t* t, u16 ch, u64 count, u64* elements);
// True when a count of at most `*count` (the capacity in pairs) and exactly
// its elements stood queued; *count becomes the received count.
bool zn_trans_read_u32_pair_array_x(transact_t* t, u16 ch, u64* count, u32* pairs);
// Reads min(capacity, count) elements, zero-fills the rest of the capacity,
// *read = elements read. False when the count or an element is missing.
bool zn_trans_read_u64_array_clipped_x(transact_t* t, u16 ch, u64 capacity, u64* elements,
                                       u64* read);
// The same over a byte buffer; *received = the count n that stood there.
bool zn_trans_parse_u64_array(const void* buffer, u64 length, u64 capacity, u64* elements,
                              u64* received);

// ------------------------------------------------------------------ frames

// A rope freed when its scope ends, also when a raise unwinds the scope (a
// server frame passes the package's raise on to the dispatcher).
class zn_trans_rope {
 public:
  zn_trans_rope();
  explicit zn_trans_rope(rope* adopted) : rope_(adopted) {}
  ~zn_trans_rope();
  zn_trans_rope(const zn_trans_rope&) = delete;
  zn_trans_rope& operator=(const zn_trans_rope&) = delete;
  rope* get() const { return rope_; }

 private:
  rope* rope_;  // owned
};

// Runs one client half: body(es) may set *es (its own error, which wins).
// The package's TR_ERROR raised inside becomes zn_trans_exception_error
// unless *es holds an error; any other raise frees *es and passes on.
// Returns the half's error stack.
template <class F>
u64 zn_trans_client_frame(transact_t* t, F&& body) {
  u64 es = 0;
  const char* id = hx_ex_try([&] { body(&es); });
  if (id != nullptr) {
    if (id != TR_ERROR) {
      if (es) es_free(es);
      _exrai(id);
    }
    if (es == 0) es = zn_trans_exception_error(t);
  }
  return es;
}

// Runs one server half: body(es) returns the dispatcher result. A raise
// inside logs and frees a held *es, then passes on to the dispatcher.
template <class F>
int zn_trans_server_frame(log_object* log, F&& body) {
  u64 es = 0;
  int result = ZN_TRANS_CLOSE;
  const char* id = hx_ex_try([&] { result = body(&es); });
  if (id != nullptr) {
    if (es) {
      zn_trans_log_error_stack(log, es);
      es_free(es);
    }
    _exrai(id);
  }
  return result;
}

#endif
