/*
 * Runs numbered transactions over one connection, with the data split into channels and carried in
 * parcels. Written bytes pass through a channel's output stream into its buffer and leave through
 * flush_channel when the buffering regime says so; incoming parcels are queued by channel in the
 * receive half, where the read functions take them or wait for more. An error is held in the
 * transaction and stops further writing: the _x functions raise TR_ERROR, while many others return
 * a copy of it. Once both sides' EOT have crossed, tr_end readies the channels for the next
 * number.
 */
#include "halvex/net/hx_transact.h"

#include <cstdio>
#include <cstring>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_transact_receive.h"
#include "halvex/net/hx_transact_send.h"

// Handlers compare the raised id with this array by address, not by text, so code that raises it
// must pass this very array.
const char TR_ERROR[] = "tr_error: Transaction package error.";

namespace {

// The same size as TR_REGIME_20K, the regime a channel starts with and returns to after each
// transaction.
constexpr u64 DEFAULT_BUFFER = 20480;

// The sending state of one channel. The stream's callbacks receive a pointer to this struct and
// reach the transaction through owner.
struct transact_channel_t {
  transact_t* owner;
  u16 number;
  bool eoc_sent;
  // Counts from the start of the transaction or the last channel reset, direct writes included;
  // compression may be enabled only while it is 0.
  u64 bytes_written;
  rope* buffer;
  // How many bytes at the start of buffer wait to be sent. The rope's own length is its reserved
  // room, not this count.
  u32 buffered;
  o_stream* stream;
  u32 regime;
};

}  // namespace

struct transact_t {
  u32 mag1;
  cs_t* cs;
  u64 number;
  transact_channel_t channels[TRANSACT_CHANNELS];
  bool eot_sent;
  // The held error, 0 while the transaction works. The transaction owns it and frees it in
  // tr_destroy; functions that report it hand out copies.
  u64 error;
  transact_send_t* send;
  transact_receive_t* receive;
  hx_observe_t* observe;
  hx_datetime last_touch;
  u32 parcel_data_limit;
  u32 channels_in_use;
  rope* connection_id;
  u32 mag2;
};

namespace {

// Also takes in a failed write of the send thread: it becomes the
// transaction's error at the caller's next call, as a direct write's would.
void check(transact_t* t) {
  HX_GUARD_CHECK(t, TRANSACT_MAG1, TRANSACT_MAG2, "Transaction is NULL.", "Transaction Mag1.",
                 "Transaction Mag2.");
  // The test for no error comes first so that a late failure of the send thread does not
  // overwrite, and leak, an error already held.
  if (t->error == 0 && t->send && transact_send_has_failed(t->send))
    t->error = transact_send_drain(t->send);
}

transact_channel_t* channel(transact_t* t, u16 ch) {
  check(t);
  HX_ASSERT(ch < t->channels_in_use, "Channel %lu is out of range [0-%u].", u64(ch),
            t->channels_in_use - 1);
  // The modulo keeps the index inside the array whatever the assertion does.
  return &t->channels[ch % TRANSACT_CHANNELS];
}

// The caller owns the copy and frees it; 0 means that the transaction has no error.
u64 error_copy(transact_t* t) { return t->error ? es_copy(t->error) : 0; }

[[noreturn]] void raise() { _exrai(TR_ERROR); }

void dead_check_x(transact_t* t) {
  check(t);
  if (t->error) raise();
}

// Keeps the first error of the transaction.
void hold(transact_t* t, u64 es) {
  if (es) t->error = es_merge(t->error, es);
}

// Before a wait for the peer: what the send thread still holds must be on
// the connection first (the peer may need it to answer), and a failed write
// is this call's error rather than a peer that stays silent. False, with the
// error held, when a write failed.
bool drain(transact_t* t) {
  if (t->send == nullptr) return true;
  u64 es = transact_send_drain(t->send);
  if (es == 0) return true;
  hold(t, es);
  return false;
}

// Ends sending behind; a lost write becomes the transaction's error (true).
bool stop_behind(transact_t* t) {
  if (t->send == nullptr) return false;
  u64 es = transact_send_stop_behind(t->send);
  if (es == 0) return false;
  if (t->error) {
    es_free(es);
  } else {
    t->error = es;
  }
  return true;
}

// A call the state of the transaction does not allow: reached when an
// earlier transaction was left unfinished (its peer went silent or broke
// the protocol) and the caller carries on. The package fails from here on
// rather than writing out of step or asserting in a host's process.
bool out_of_step(transact_t* t, bool wrong, const char* what) {
  if (!wrong) return false;
  hold(t, es_create(ES_TRANSACTION, "Transaction out of step: %s", what));
  return true;
}

// Returns the number of buffered bytes at which a regime flushes, or HX_NONE64 for an unknown
// regime. TR_REGIME_NONE gives 0 because it flushes on every write.
u64 regime_size(u32 regime) {
  switch (regime) {
    case TR_REGIME_NONE:
      return 0;
    case TR_REGIME_LINE:
      return 1024;
    case TR_REGIME_2K:
      return 2048;
    case TR_REGIME_20K:
      return 20480;
    case TR_REGIME_128K:
      return 131072;
    case TR_REGIME_256K:
      return 262144;
    default:
      return HX_NONE64;
  }
}

u64 send(transact_t* t, transact_channel_t* c, u32 flags, const void* data, u32 n) {
  return send_parcel(t->send, c->number, t->number, flags, data, n);
}

// Sends what is buffered, in pieces of at most the parcel data limit; with
// EOC the last piece (or an empty parcel) carries the mark. A failure
// becomes the transaction's error.
void flush_channel(transact_t* t, transact_channel_t* c, bool eoc) {
  if (c->buffered == 0) {
    if (!eoc) return;
    // With nothing buffered, the mark still needs a parcel to travel in, so an empty one is sent.
    u64 es = send(t, c, PARCEL_FLAG_EOC, nullptr, 0);
    if (es == 0) c->eoc_sent = true;
    hold(t, es);
    return;
  }
  HX_ASSERT(!c->eoc_sent, "EOC set, but buffer non empty!");
  const u8* data = rope_data(c->buffer);
  u32 left = c->buffered;
  // Cleared before sending: if a piece fails, the rest is dropped and not sent again by a later
  // flush.
  c->buffered = 0;
  while (left > 0) {
    // With a limit of 1000, 2500 buffered bytes go as 1000, 1000 and 500, and only the piece of
    // 500 can carry the EOC mark.
    u32 piece = left < t->parcel_data_limit ? left : t->parcel_data_limit;
    bool last = piece == left;
    u64 es = send(t, c, last && eoc ? u32(PARCEL_FLAG_EOC) : 0u, data, piece);
    if (es) {
      hold(t, es);
      return;
    }
    if (last && eoc) c->eoc_sent = true;
    data += piece;
    left -= piece;
  }
}

// The output stream's sink: called with the stream's mutex held, so it
// never raises; the _x entry raises after the stream call returns.
void channel_write(void* object, const void* bytes, u64 n) {
  auto* c = static_cast<transact_channel_t*>(object);
  transact_t* t = c->owner;
  HX_ASSERT(n <= 0xFFFFFFFFu, "Overflow.");
  HX_ASSERT(bytes != nullptr, "Attempt to write output stream with NULL data.");
  // Bytes written after an error are dropped here without a sign; the caller learns of it from the
  // transaction's error after the stream call.
  if (t->error) return;
  if (out_of_step(t, c->eoc_sent, "Writing when EOC set.")) return;
  rope_write_at(c->buffer, c->buffered, bytes, n);
  c->buffered += u32(n);
  c->bytes_written += n;
  bool flush = false;
  switch (c->regime) {
    case TR_REGIME_NONE:
      flush = true;
      break;
    case TR_REGIME_LINE:
      // The search covers the whole buffer, and a newline anywhere in it sends everything,
      // including text after the newline. A line without one goes out once 1024 bytes have
      // gathered.
      flush = c->buffered >= 1024 || std::memchr(rope_data(c->buffer), 10, c->buffered) != nullptr;
      break;
    default: {
      u64 size = regime_size(c->regime);
      HX_ASSERT(size != HX_NONE64, "Bad buffering regime.");
      flush = c->buffered >= size;
    }
  }
  if (flush) flush_channel(t, c, false);
}

// Flushing does not end the channel: no EOC mark is sent. After an error it does nothing.
void channel_flush(void* object) {
  auto* c = static_cast<transact_channel_t*>(object);
  if (c->owner->error == 0) flush_channel(c->owner, c, false);
}

// Sets the room of the buffer and forgets unsent bytes, so anything that must reach the peer is
// flushed before this.
void reset_buffer(transact_channel_t* c, u64 length) {
  rope_set_length(c->buffer, length);
  c->buffered = 0;
}

// ---- status items
transact_t* of(void* context) { return static_cast<transact_t*>(context); }

// Formats one number for a status item. A failed transaction reports a copy of its error instead
// of a value; longer text is cut to the size of the value field.
u64 value(transact_t* t, char* out, const char* format, u64 v) {
  if (t->error) return es_copy(t->error);
  std::snprintf(out, HX_OBSERVE_VALUE_SIZE, format, v);
  return 0;
}
// The address is first written in numeric form to a temporary rope, which is destroyed on failure
// as well as on success.
u64 address_value(transact_t* t, char* out, hx_net_addr_t* a) {
  if (t->error) return es_copy(t->error);
  rope* text = rope_create("");
  u64 es = hx_net_addr_to_text(a, HX_NET_ADDR_NUMERIC, text);
  if (es == 0) std::snprintf(out, HX_OBSERVE_VALUE_SIZE, "%s", rope_cstr(text));
  rope_destroy(text);
  return es;
}
u64 obs_number(void* c, char* v) { return value(of(c), v, "%lu", of(c)->number); }
u64 obs_touch(void* c, char* v) {
  if (of(c)->error) return es_copy(of(c)->error);
  char text[64] = {};
  dt_text(of(c)->last_touch, text);
  std::snprintf(v, HX_OBSERVE_VALUE_SIZE, "%s", text);
  return 0;
}
u64 obs_cs_id(void* c, char* v) { return value(of(c), v, "%lu", cs_get_connection_id(of(c)->cs)); }
u64 obs_local_address(void* c, char* v) {
  return address_value(of(c), v, cs_get_local_address(of(c)->cs));
}
u64 obs_local_port(void* c, char* v) {
  return value(of(c), v, "%lu", cs_get_local_port(of(c)->cs));
}
u64 obs_remote_address(void* c, char* v) {
  return address_value(of(c), v, cs_get_remote_address(of(c)->cs));
}
u64 obs_remote_port(void* c, char* v) {
  return value(of(c), v, "%lu", cs_get_remote_port(of(c)->cs));
}
u64 obs_tx(void* c, char* v) { return value(of(c), v, "%lu", cs_get_bytes_sent(of(c)->cs)); }
u64 obs_rx(void* c, char* v) { return value(of(c), v, "%lu", cs_get_bytes_received(of(c)->cs)); }

struct status_item {
  const char* description;
  hx_observe_fn fn;
};
// An entry's position is passed along when tr_create registers it, and tr_destroy deregisters by
// description, so the descriptions must stay distinct.
const status_item STATUS_ITEMS[] = {
    {"Transaction Number", obs_number},
    {"Transaction Last Touch", obs_touch},
    {"Transaction Client/Server ID", obs_cs_id},
    {"Transaction Local Address", obs_local_address},
    {"Transaction Local Port", obs_local_port},
    {"Transaction Remote Address", obs_remote_address},
    {"Transaction Remote Port", obs_remote_port},
    {"Transaction Total Tx", obs_tx},
    {"Transaction Total Rx", obs_rx},
};

}  // namespace

// ------------------------------------------------------------ creation

transact_t* tr_create(cs_t* cs) {
  // Returns a transaction even when a part could not be made: the failure is held as its error,
  // and send or receive may then be null. The caller checks tr_has_error rather than testing for
  // null.
  auto* t = static_cast<transact_t*>(mb_allocate(sizeof(transact_t)));
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  t->cs = cs;
  t->number = 1;
  t->last_touch = dt_now();
  t->parcel_data_limit = TRANSACT_PARCEL_DATA_LIMIT;
  t->channels_in_use = 16;
  t->connection_id = rope_create("");
  hx_guard_set(t, TRANSACT_MAG1, TRANSACT_MAG2);
  for (u16 i = 0; i < TRANSACT_CHANNELS; i++) {
    transact_channel_t& c = t->channels[i];
    c.owner = t;
    c.number = i;
    c.buffer = rope_create_length(DEFAULT_BUFFER);
    c.stream = os_create();
    // The stream keeps the address of an element of the channel array, so the transaction must
    // stay at the same place in memory until it is destroyed.
    os_att(c.stream, &c, channel_write, channel_flush);
    c.regime = TR_REGIME_20K;
  }
  u64 es = hx_observe_create(&t->observe);
  if (es == 0) {
    hx_observe_attach(t->observe, t);
    // Stops at the first failed registration; es then also keeps the send and receive halves from
    // being created.
    for (u32 i = 0; i < 9 && es == 0; i++) {
      es = hx_observe_register(t->observe, STATUS_ITEMS[i].fn, t, STATUS_ITEMS[i].description, i);
    }
  }
  if (es == 0) es = transact_send_create(cs, &t->send);
  if (es == 0) es = transact_receive_create(cs, false, &t->receive);
  t->error = es;
  return t;
}

void tr_destroy(transact_t* t) {
  check(t);
  // The status callbacks read the transaction, so they are taken out of the observe object before
  // anything they use is torn down.
  if (t->observe) {
    for (const status_item& item : STATUS_ITEMS) {
      u64 es = hx_observe_deregister(t->observe, t, item.description, true, 0);
      if (es) es_free(es);
    }
    hx_observe_detach(t->observe, t);
    hx_observe_destroy(t->observe);
  }
  // Inverting the mark makes a later call with this pointer fail the guard check, while the memory
  // still holds it.
  t->mag1 = ~TRANSACT_MAG1;
  for (transact_channel_t& c : t->channels) {
    os_destroy(c.stream);
    rope_destroy(c.buffer);
  }
  // A dead connection's queued parcels are not worth a write that may
  // stall; a live one's go out before the send half ends.
  if (t->send && t->error) transact_send_abandon(t->send);
  if (t->error) es_free(t->error);
  if (t->receive) transact_receive_destroy(t->receive);
  if (t->send) transact_send_destroy(t->send);
  // Taking the security layer off comes after the send half has ended, so that queued parcels are
  // still written through it. A failure here has nobody left to report to and is freed.
  if (t->cs && cs_is_secure(t->cs)) {
    u64 es = cs_unsecure(t->cs);
    if (es) es_free(es);
  }
  rope_destroy(t->connection_id);
  t->mag2 = ~TRANSACT_MAG2;
  mb_free(t);
}

u32 tr_set_channel_count(transact_t* t, u32 n) {
  check(t);
  HX_ASSERT(n != 0, "Must have some channels.");
  // A count out of range changes nothing; the return value tells the caller which count is in
  // force.
  if (n == 0 || n > TRANSACT_CHANNELS) return t->channels_in_use;
  t->channels_in_use = n;
  return n;
}

u32 tr_get_channel_count(transact_t* t) {
  check(t);
  return t->channels_in_use;
}

void tr_set_connection_id(transact_t* t, const char* id) {
  check(t);
  rope_set_cstr(t->connection_id, id ? id : "");
}

const char* tr_get_connection_id(transact_t* t) {
  check(t);
  return rope_cstr(t->connection_id);
}

cs_t* tr_get_cs(transact_t* t) {
  check(t);
  return t->cs;
}

hx_observe_t* tr_get_observe(transact_t* t) {
  check(t);
  return t->observe;
}

o_stream* tr_get_output_stream(transact_t* t, u16 ch) { return channel(t, ch)->stream; }

// Sets when a channel flushes and how much room its buffer has: TR_REGIME_2K with 1024 extra gives
// 2048 + 1024 + 1 = 3073 bytes. Unsent bytes are forgotten, so call it before writing or after a
// flush.
void tr_set_buffering(transact_t* t, u16 ch, u32 regime, u64 extra) {
  transact_channel_t* c = channel(t, ch);
  u64 size = regime_size(regime);
  HX_ASSERT(size != HX_NONE64, "Arg.");
  if (size == HX_NONE64) return;
  c->regime = regime;
  reset_buffer(c, size + extra + 1);
}

void tr_touch(transact_t* t) {
  check(t);
  t->last_touch = dt_now();
}

// Returns the held error itself and not a copy, so the caller must not free it.
u64 tr_get_error(transact_t* t) {
  check(t);
  return t->error;
}

bool tr_has_error(transact_t* t) {
  check(t);
  return t->error != 0;
}

u64 tr_get_parcel_numbers(transact_t* t, u32* received, u32* sent) {
  check(t);
  if (t->error) return error_copy(t);
  *received = transact_receive_get_parcel_number(t->receive);
  *sent = transact_send_get_parcel_number(t->send);
  return 0;
}

void tr_set_parcel_memory_limit(transact_t* t, u64 bytes) {
  check(t);
  transact_receive_set_memory_limit(t->receive, bytes);
}

u64 tr_get_parcel_memory_in_use(transact_t* t) {
  check(t);
  // The receive half is null when tr_create failed before making it.
  return t->receive ? transact_receive_memory_in_use(t->receive) : 0;
}

u64 tr_get_parcel_blocks_allocated(transact_t* t) {
  check(t);
  return t->receive ? transact_receive_blocks_allocated(t->receive) : 0;
}

u64 tr_get_number(transact_t* t) {
  check(t);
  return t->number;
}

// ------------------------------------------------------------ writing

void tr_write_x(transact_t* t, u16 ch, const void* data, u64 n) {
  dead_check_x(t);
  transact_channel_t* c = channel(t, ch);
  os_put_bytes(c->stream, data, n);
  if (t->error) raise();
}

// Success means that the bytes were accepted, not that they were sent: they may still wait in the
// buffer or with the send thread. An error result is the caller's to free.
u64 tr_write(transact_t* t, u16 ch, const void* data, u64 n) {
  transact_channel_t* c = channel(t, ch);
  if (t->error == 0) os_put_bytes(c->stream, data, n);
  return error_copy(t);
}

void tr_write_string_x(transact_t* t, u16 ch, const char* text) {
  tr_write_x(t, ch, text, std::strlen(text));
}

u64 tr_write_string(transact_t* t, u16 ch, const char* text) {
  return tr_write(t, ch, text, std::strlen(text));
}

namespace {
// Writes the low `width` bytes of v, most significant first. For v = 418 and width 4 the shifts
// are 24, 16, 8 and 0, giving the bytes 0, 0, 1 and 162.
u64 write_be(transact_t* t, u16 ch, u64 v, u32 width) {
  u8 bytes[8];
  for (u32 i = 0; i < width; i++) bytes[i] = u8(v >> (8 * (width - 1 - i)));
  return tr_write(t, ch, bytes, width);
}
}  // namespace

u64 tr_write_u8(transact_t* t, u16 ch, u8 v) { return write_be(t, ch, v, 1); }
u64 tr_write_u16(transact_t* t, u16 ch, u16 v) { return write_be(t, ch, v, 2); }
u64 tr_write_u32(transact_t* t, u16 ch, u32 v) { return write_be(t, ch, v, 4); }
u64 tr_write_u64(transact_t* t, u16 ch, u64 v) { return write_be(t, ch, v, 8); }

// Writes a 4-byte length and then the bytes, the form that tr_read_rope_x reads. A null rope is
// written like an empty one, as length 0 alone.
void tr_write_rope_x(transact_t* t, u16 ch, const rope* r) {
  u32 length = r ? u32(rope_length(r)) : 0;
  u8 bytes[4] = {u8(length >> 24), u8(length >> 16), u8(length >> 8), u8(length)};
  tr_write_x(t, ch, bytes, 4);
  if (length != 0) tr_write_x(t, ch, rope_data(r), length);
}

u64 tr_write_rope(transact_t* t, u16 ch, const rope* r) {
  const char* id = hx_ex_try([&] { tr_write_rope_x(t, ch, r); });
  if (id == nullptr) return 0;
  // Any other exception is not the transaction's and goes on to the outer handler.
  if (id != TR_ERROR) _exrai(id);
  return error_copy(t);
}

// Sends the caller's data as parcels without copying it into the channel's buffer. No EOC mark is
// set, so the channel stays open for more.
u64 tr_write_direct(transact_t* t, u16 ch, const void* data, u32 n, bool flush_first) {
  check(t);
  if (t->error) return error_copy(t);
  transact_channel_t* c = channel(t, ch);
  if (out_of_step(t, c->eoc_sent, "Writing when EOC set.")) return error_copy(t);
  // Buffered bytes were written earlier and must leave first, or the peer would get the channel's
  // data out of order.
  if (flush_first) {
    os_flush(c->stream);
    if (t->error) return error_copy(t);
  } else {
    HX_ASSERT(c->buffered == 0, "Direct write to unflushed channel.");
  }
  c->bytes_written += n;
  const u8* p = static_cast<const u8*>(data);
  u32 left = n;
  // The body runs once even for n = 0, so an empty write still sends one empty parcel.
  do {
    u32 piece = left < t->parcel_data_limit ? left : t->parcel_data_limit;
    u64 es = send(t, c, 0, p, piece);
    if (es) {
      // The transaction holds one copy and the caller gets the other, so each can free its own.
      hold(t, es_copy(es));
      return es;
    }
    p += piece;
    left -= piece;
  } while (left > 0);
  return 0;
}

void tr_flush_x(transact_t* t, u16 ch) {
  dead_check_x(t);
  os_flush(channel(t, ch)->stream);
  if (t->error) raise();
}

u64 tr_flush(transact_t* t, u16 ch) {
  check(t);
  if (t->error) return error_copy(t);
  os_flush(channel(t, ch)->stream);
  return error_copy(t);
}

void tr_send_eoc_x(transact_t* t, u16 ch) {
  transact_channel_t* c = channel(t, ch);
  dead_check_x(t);
  if (out_of_step(t, c->eoc_sent, "EOC already sent.")) raise();
  flush_channel(t, c, true);
  if (t->error) raise();
}

u64 tr_send_eoc(transact_t* t, u16 ch) {
  transact_channel_t* c = channel(t, ch);
  if (t->error) return error_copy(t);
  if (out_of_step(t, c->eoc_sent, "EOC already sent.")) return error_copy(t);
  // Flushing with the mark set sends the remaining bytes and EOC together; an empty buffer costs
  // one empty parcel.
  flush_channel(t, c, true);
  return error_copy(t);
}

void tr_write_eoc_x(transact_t* t, u16 ch, const void* data, u64 n) {
  tr_write_x(t, ch, data, n);
  tr_send_eoc_x(t, ch);
}

void tr_write_string_eoc_x(transact_t* t, u16 ch, const char* text) {
  tr_write_eoc_x(t, ch, text, std::strlen(text));
}

u64 tr_write_string_eoc(transact_t* t, u16 ch, const char* text) {
  u64 es = tr_write_string(t, ch, text);
  // After a failed write no EOC is sent, so the peer does not take a cut text for a complete one.
  return es ? es : tr_send_eoc(t, ch);
}

namespace {
// Flushes the channels and then sends one EOT parcel for the whole transaction. The flush must
// come first, since the data belongs ahead of the end mark.
void send_eot(transact_t* t) {
  if (out_of_step(t, t->eot_sent, "EOT already sent.")) return;
  for (transact_channel_t& c : t->channels) {
    flush_channel(t, &c, false);
    if (t->error) return;
    // No EOC parcel goes out here; the flag is set so that a later write in this transaction is
    // found out of step.
    c.eoc_sent = true;
  }
  u64 es = send_parcel(t->send, 0, t->number, PARCEL_FLAG_EOT, nullptr, 0);
  // Set even when sending failed, so a second EOT is not attempted; the error is held on the next
  // line.
  t->eot_sent = true;
  hold(t, es);
}
}  // namespace

void tr_send_eot_x(transact_t* t) {
  dead_check_x(t);
  send_eot(t);
  if (t->error) raise();
}

u64 tr_send_eot(transact_t* t) {
  check(t);
  if (t->error) return error_copy(t);
  send_eot(t);
  return error_copy(t);
}

// Makes one channel usable again within the same transaction, on the sending and the receiving
// side. What is buffered goes out first, because reset_buffer would drop it, and clearing eoc_sent
// lets the channel be written after its end.
u64 tr_reset_channel(transact_t* t, u16 ch) {
  check(t);
  if (t->error) return error_copy(t);
  transact_channel_t* c = channel(t, ch);
  flush_channel(t, c, false);
  if (t->error) return error_copy(t);
  c->eoc_sent = false;
  c->bytes_written = 0;
  c->regime = TR_REGIME_20K;
  reset_buffer(c, DEFAULT_BUFFER);
  transact_receive_reset_channel(t->receive, ch);
  return 0;
}

// ------------------------------------------------------------ reading

u64 tr_bytes_available(transact_t* t, u16 ch) {
  channel(t, ch);
  // A failed transaction reports 0, even if bytes are still queued.
  return t->error ? 0 : transact_receive_bytes_queued(t->receive, ch);
}

u64 tr_next_arrival(transact_t* t, u16 ch) {
  channel(t, ch);
  return transact_receive_next_arrival(t->receive, ch);
}

u64 tr_last_arrival(transact_t* t, u16 ch) {
  channel(t, ch);
  return transact_receive_last_arrival(t->receive, ch);
}

// Takes what is queued, without waiting and without testing for a held error. Callers that need a
// given count first use tr_wait_for_bytes_x, or call tr_read_exact.
u64 tr_read(transact_t* t, u16 ch, void* buffer, u64 n) {
  channel(t, ch);
  return transact_receive_read(t->receive, ch, buffer, n);
}

void tr_skip_x(transact_t* t, u16 ch, u64 n) {
  dead_check_x(t);
  channel(t, ch);
  transact_receive_discard(t->receive, ch, n);
}

void* tr_read_available_x(transact_t* t, u16 ch, u64* length) {
  dead_check_x(t);
  channel(t, ch);
  *length = transact_receive_bytes_queued(t->receive, ch);
  if (*length == 0) return nullptr;
  // One byte more than the data, for the NUL added below; *length does not count it. The caller
  // frees the buffer, and gets null when nothing was queued.
  auto* out = static_cast<u8*>(mb_allocate(*length + 1));
  *length = transact_receive_read(t->receive, ch, out, *length);
  out[*length] = 0;
  return out;
}

// Waits until n bytes are read or the channel ends. A channel that ends early is not an error
// here: the result is 0 with *complete false and *count telling how much came. A null buffer
// discards the bytes instead.
u64 tr_read_exact(transact_t* t, u16 ch, void* buffer, u64 n, bool* complete, u64* count) {
  channel(t, ch);
  *complete = false;
  *count = 0;
  // Bytes that arrived before a failure can still be read when enough of them are queued.
  if (transact_receive_bytes_queued(t->receive, ch) < n && t->error) return error_copy(t);
  // A length read from the peer may be 0: complete at once.
  if (n == 0) {
    *complete = true;
    return 0;
  }
  u64 es = 0;
  // Continues where the last round stopped: for n = 10 with 4 bytes queued, the first call fills 0
  // to 3 and the next one asks for 6 at offset 4.
  auto take = [&] {
    u8* at = buffer ? static_cast<u8*>(buffer) + *count : nullptr;
    *count += at ? transact_receive_read(t->receive, ch, at, n - *count)
                 : transact_receive_discard(t->receive, ch, n - *count);
  };
  for (;;) {
    take();
    if (*count >= n) break;
    if (transact_receive_eoc_state(t->receive, ch)) {
      // Taken once more after the end mark is seen, as a read-ahead thread may have queued the
      // last bytes between the first take and the test.
      take();
      break;
    }
    u32 txn = 0;
    bool eot = false;
    if (!drain(t)) {
      es = error_copy(t);
      break;
    }
    es = transact_receive_for_channel(t->receive, ch, &txn, &eot);
    if (es) break;
    if (eot) continue;
    if (*count > 0 && txn != u32(t->number) && t->error == 0) {
      es = es_create(ES_TRANSACTION, "Parcel has bad transaction number.");
      break;
    }
  }
  HX_ASSERT(*count <= n, "Received bytes exceeds requested.");
  *complete = *count == n;
  // Having every byte outweighs an error met on the way, which is freed.
  if (*complete) {
    if (es) es_free(es);
    return 0;
  }
  // The caller gets es and the transaction a copy, unless it already holds an error.
  if (es && t->error == 0) t->error = es_copy(es);
  return es;
}

namespace {
u64 read_be(transact_t* t, u16 ch, u64* v, u32 width) {
  u8 bytes[8] = {};
  bool complete = false;
  u64 count = 0;
  u64 es = tr_read_exact(t, ch, bytes, width, &complete, &count);
  // tr_read_exact treats an early end as success, but part of a number is no value, so it becomes
  // an error here. It is returned to the caller and not held by the transaction.
  if (es == 0 && !complete)
    es = es_create(ES_TRANSACTION, "Error reading %lu byte value.", u64(width));
  if (es) return es;
  *v = 0;
  // Most significant byte first, the reverse of write_be: 0, 0, 1, 162 builds up as 0, 0, 1 and 1
  // * 256 + 162 = 418.
  for (u32 i = 0; i < width; i++) *v = *v << 8 | bytes[i];
  return 0;
}
}  // namespace

u64 tr_read_u8(transact_t* t, u16 ch, u8* v) {
  u64 x = 0, es = read_be(t, ch, &x, 1);
  // On failure *v keeps its old value; the other widths do the same.
  if (es == 0) *v = u8(x);
  return es;
}
u64 tr_read_u16(transact_t* t, u16 ch, u16* v) {
  u64 x = 0, es = read_be(t, ch, &x, 2);
  if (es == 0) *v = u16(x);
  return es;
}
u64 tr_read_u32(transact_t* t, u16 ch, u32* v) {
  u64 x = 0, es = read_be(t, ch, &x, 4);
  if (es == 0) *v = u32(x);
  return es;
}
u64 tr_read_u64(transact_t* t, u16 ch, u64* v) { return read_be(t, ch, v, 8); }

// For callers that must not wait: with fewer than 4 bytes queued it fails at once, takes nothing
// from the queue, and leaves the transaction without an error.
u64 tr_read_queued_u32(transact_t* t, u16 ch, u32* v) {
  channel(t, ch);
  if (transact_receive_bytes_queued(t->receive, ch) < 4) {
    return es_create(ES_TRANSACTION, "Error reading %lu byte value.", u64(4));
  }
  u8 b[4];
  transact_receive_read(t->receive, ch, b, 4);
  *v = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
  return 0;
}

// Receives parcels until n bytes are queued on the channel, without taking them. False means that
// the channel ended first; a failing connection raises TR_ERROR instead. Parcels for other
// channels are taken in while it waits.
bool tr_wait_for_bytes_x(transact_t* t, u16 ch, u64 n) {
  channel(t, ch);
  while (transact_receive_bytes_queued(t->receive, ch) < n) {
    if (transact_receive_eoc_state(t->receive, ch))
      return transact_receive_bytes_queued(t->receive, ch) == n;
    tr_receive_parcel_x(t);
  }
  return true;
}

void tr_read_rope_x(transact_t* t, u16 ch, rope* r) {
  HX_ASSERT(rope_is_empty(r), "Not empty.");
  if (!tr_wait_for_bytes_x(t, ch, 4)) raise();
  u8 b[4];
  transact_receive_read(t->receive, ch, b, 4);
  u32 length = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
  // An empty rope is sent as its length alone, so there is nothing more to wait for.
  if (length == 0) return;
  if (!tr_wait_for_bytes_x(t, ch, length)) raise();
  rope_set_length(r, length);
  transact_receive_read(t->receive, ch, rope_data(r), length);
}

u64 tr_read_rope(transact_t* t, u16 ch, rope* r) {
  const char* id = hx_ex_try([&] { tr_read_rope_x(t, ch, r); });
  if (id == nullptr) return 0;
  if (id != TR_ERROR) _exrai(id);
  // TR_ERROR without a held error means that the channel ended early. That is reported to this
  // caller, and the transaction itself stays usable.
  if (t->error) return error_copy(t);
  return es_create(ES_TRANSACTION, "Channel ended before the rope was complete.");
}

namespace {
// One parcel in; `wait`: the caller waits for the peer (not a parcel
// already seen coming), so the send thread's parcels go out first.
void receive_parcel_x(transact_t* t, bool wait) {
  dead_check_x(t);
  if (wait && !drain(t)) raise();
  u32 txn = 0;
  bool eot = false;
  u64 es = transact_receive_any(t->receive, &txn, &eot);
  // Parcels carry the number in 32 bits, so the 64-bit counter is cut to match. A parcel of
  // another transaction means that the two sides are out of step; an EOT skips this test.
  if (es == 0 && !eot && txn != u32(t->number)) {
    es = es_create(ES_TRANSACTION, "Parcel has bad transaction number.");
  }
  if (es) {
    hold(t, es);
    raise();
  }
}

u64 receive_parcel(transact_t* t, bool wait) {
  const char* id = hx_ex_try([&] { receive_parcel_x(t, wait); });
  if (id == nullptr) return 0;
  if (id != TR_ERROR) _exrai(id);
  return error_copy(t);
}
}  // namespace

void tr_receive_parcel_x(transact_t* t) { receive_parcel_x(t, true); }

u64 tr_receive_parcel(transact_t* t) {
  const char* id = hx_ex_try([&] { tr_receive_parcel_x(t); });
  if (id == nullptr) return 0;
  if (id != TR_ERROR) _exrai(id);
  return error_copy(t);
}

void tr_poll_receive_x(transact_t* t) {
  dead_check_x(t);
  HX_ASSERT(!transact_receive_eot_received(t->receive), "Called when input stream in EOT state.");
  bool ready = false;
  u64 es = transact_receive_poll(t->receive, &ready);
  if (es) {
    hold(t, es);
    raise();
  }
  // The parcel is already arriving, so there is no need to empty the send thread first.
  if (ready) receive_parcel_x(t, false);
}

u64 tr_wait_receive(transact_t* t, i32 time_us, bool* ready) {
  check(t);
  // A poll (no time) looks at what has come; only a real wait needs the
  // peer to have everything.
  if (time_us != 0 && !drain(t)) {
    *ready = false;
    return error_copy(t);
  }
  u64 es = transact_receive_wait(t->receive, time_us, ready);
  if (es) {
    // The caller frees its own error and the transaction keeps a copy, so later calls fail too.
    if (t->error == 0) t->error = es_copy(es);
    return es;
  }
  // The thread has taken the parcel in already (its failure came with
  // the wait). It may also have taken the peer's EOT in while the caller
  // waited for something else: the caller learns that from
  // tr_eot_received, so it is no misuse here.
  if (transact_receive_is_threaded(t->receive)) return 0;
  if (*ready) return receive_parcel(t, false);
  HX_ASSERT(!transact_receive_eot_received(t->receive), "Called when input stream in EOT state.");
  return 0;
}

i64 tr_poll(transact_t* t) {
  dead_check_x(t);
  HX_ASSERT(!transact_receive_eot_received(t->receive),
            "tr_poll: Called when input stream in EOT state.");
  return cs_poll(t->cs);
}

bool tr_eoc_received(transact_t* t, u16 ch) {
  channel(t, ch);
  return transact_receive_eoc_state(t->receive, ch);
}

// Returns 2 when bytes are queued, 0 when the channel has ended and 1 when it is open but empty.
// Bytes are tested first, so an ended channel with unread data still gives 2.
i32 tr_get_channel_state(transact_t* t, u16 ch) {
  channel(t, ch);
  if (transact_receive_bytes_queued(t->receive, ch) > 0) return 2;
  return transact_receive_eoc_state(t->receive, ch) ? 0 : 1;
}

u64 tr_wait_eoc(transact_t* t, u16 ch) {
  channel(t, ch);
  // When the end has already come there is no wait for the peer, and the send thread need not be
  // emptied.
  if (!transact_receive_eoc_state(t->receive, ch) && !drain(t)) return error_copy(t);
  bool done = false;
  u64 es = transact_receive_wait_eoc(t->receive, ch, &done);
  if (es && t->error == 0) t->error = es_copy(es);
  return es;
}

void tr_wait_eoc_x(transact_t* t, u16 ch) {
  dead_check_x(t);
  u64 es = tr_wait_eoc(t, ch);
  // Every failing path of tr_wait_eoc leaves an error in the transaction, so the returned one can
  // be freed and the held one decides whether to raise.
  if (es) es_free(es);
  if (t->error) raise();
}

// An EOT from the peer says that its data is complete; bytes already queued can still be read.
bool tr_eot_received(transact_t* t) {
  check(t);
  return transact_receive_eot_received(t->receive);
}

void tr_wait_eot_x(transact_t* t) {
  dead_check_x(t);
  while (!transact_receive_eot_received(t->receive)) tr_receive_parcel_x(t);
}

u64 tr_wait_eot(transact_t* t) {
  check(t);
  if (t->error) return error_copy(t);
  while (!transact_receive_eot_received(t->receive)) {
    u64 es = tr_receive_parcel(t);
    if (es) return es;
  }
  return 0;
}

void tr_discard_input_x(transact_t* t) {
  dead_check_x(t);
  transact_receive_discard_all(t->receive);
}

void tr_wake_channel(transact_t* t, u16 ch) {
  channel(t, ch);
  transact_receive_wake_channel(t->receive, ch);
}

// ------------------------------------------------------------ ending

namespace {
// Closes the current transaction and prepares the next one on the same connection. Both EOTs must
// have crossed; otherwise the transaction fails here, because the peer could still be sending
// parcels under the old number.
void end_transaction(transact_t* t) {
  if (out_of_step(t, !transact_receive_eot_received(t->receive), "EOT not yet received.") ||
      out_of_step(t, !t->eot_sent, "EOT not yet sent.")) {
    return;
  }
  // After the peer's EOT the read-ahead thread waits between parcels:
  // nothing it holds is lost, and the next transaction starts direct.
  tr_receive_ahead_stop(t);
  // Both EOTs have crossed, so the thread holds at most the tail of this
  // transaction: it goes out, and the next transaction starts direct.
  stop_behind(t);
  // Stopping either thread may have brought up a lost parcel; the number then stays as it is.
  if (t->error) return;
  t->number++;
  // Buffering set with tr_set_buffering lasts for one transaction and has to be set again for the
  // next.
  for (transact_channel_t& c : t->channels) {
    c.eoc_sent = false;
    c.bytes_written = 0;
    c.regime = TR_REGIME_20K;
    reset_buffer(&c, DEFAULT_BUFFER);
  }
  // Compression, like the data CRC setting below, is also per transaction: a caller that wants it
  // enables it again after tr_end.
  transact_send_reset_compression(t->send);
  transact_send_reset_data_crc(t->send);
  transact_receive_reset_decompression(t->receive);
  transact_receive_end_transaction(t->receive);
  t->eot_sent = false;
}
}  // namespace

void tr_end_x(transact_t* t) {
  dead_check_x(t);
  end_transaction(t);
  if (t->error) raise();
}

u64 tr_end(transact_t* t) {
  check(t);
  if (t->error) return error_copy(t);
  end_transaction(t);
  return error_copy(t);
}

// Makes the transaction fail with an error of the caller's. It takes over es, which is freed when
// an earlier error is already held, so the caller must not use it afterwards.
void tr_fail(transact_t* t, u64 es) {
  check(t);
  HX_ASSERT(es != 0, "No error.");
  // Nothing more goes on the wire: not even what waits for the send thread.
  if (t->send) transact_send_abandon(t->send);
  if (t->error) {
    es_free(es);
    return;
  }
  t->error = es;
}

void tr_enable_compression_x(transact_t* t, u16 ch, u32 id) {
  dead_check_x(t);
  transact_channel_t* c = channel(t, ch);
  HX_ASSERT(id != 0, "Compress type \"none\" not supported.");
  // Compression has to start with the channel's first byte; after a write the peer would already
  // have plain data.
  HX_ASSERT(c->bytes_written == 0, "Channel used.");
  transact_send_set_compression(t->send, ch, id);
}

void tr_enable_decompression_x(transact_t* t, u16 ch) {
  dead_check_x(t);
  channel(t, ch);
  HX_ASSERT(transact_receive_bytes_queued(t->receive, ch) == 0, "Channel used.");
  // The thread may have taken the channel's first parcel in already.
  HX_ASSERT(!transact_receive_is_threaded(t->receive), "Decompression set while reading ahead.");
  transact_receive_enable_decompression(t->receive, ch);
}

u64 tr_disable_data_crc(transact_t* t, u16 ch) {
  check(t);
  if (t->error) return error_copy(t);
  transact_send_disable_data_crc(t->send, ch);
  return 0;
}

// Changes the cipher for both directions between transactions: after both EOTs have crossed and
// before tr_end. At any other time parcels under the old and the new setting could mix.
void tr_enable_encryption_x(transact_t* t, u32 cipher_id, const void* key, u64 key_length) {
  dead_check_x(t);
  HX_ASSERT(transact_receive_eot_received(t->receive), "EOT not yet received.");
  HX_ASSERT(t->eot_sent, "EOT not yet sent.");
  // After the peer's EOT the thread waits between parcels: it ends with
  // nothing lost, and the next transaction's parcels are decrypted.
  tr_receive_ahead_stop(t);
  // The cipher is the send thread's while it runs: it ends, with this
  // transaction's parcels written under the old setting.
  stop_behind(t);
  if (t->error) raise();
  transact_send_encrypt(t->send, cipher_id, key, key_length);
  transact_receive_decrypt(t->receive, cipher_id, key, key_length);
}

namespace {
// Runs the security handshake on the connection between two transactions. A handshake error is
// returned to the caller but not held in the transaction.
u64 secure(transact_t* t, hx_secure_context_t* context, bool client) {
  HX_ASSERT(transact_receive_eot_received(t->receive), "EOT not yet received.");
  HX_ASSERT(t->eot_sent, "EOT not yet sent.");
  // The handshake is the connection's next bytes: the send thread ends
  // first, everything it held written.
  stop_behind(t);
  if (t->error) return error_copy(t);
  return client ? cs_secure_client(t->cs, context) : cs_secure_server(t->cs, context);
}
}  // namespace

u64 tr_secure_client(transact_t* t, hx_secure_context_t* context) {
  dead_check_x(t);
  return secure(t, context, true);
}

u64 tr_secure_server(transact_t* t, hx_secure_context_t* context) {
  check(t);
  return secure(t, context, false);
}

bool tr_is_protected(transact_t* t) {
  check(t);
  // True for either kind of protection: parcels encrypted by the send half, or a secured
  // connection below them.
  return transact_send_is_encrypting(t->send) || (t->cs && cs_is_secure(t->cs));
}

// ------------------------------------------------------------ reading ahead

bool tr_receive_ahead_start(transact_t* t, u32 parcels) {
  check(t);
  // False is a refusal and not an error: the caller carries on and parcels are read directly. A
  // secured connection is refused here, as it is for sending behind.
  if (t->error || t->cs == nullptr || parcels == 0 || cs_is_secure(t->cs)) return false;
  if (transact_receive_is_threaded(t->receive) || transact_receive_eot_received(t->receive))
    return false;
  u64 es = transact_receive_start_ahead(t->receive, parcels);
  if (es == 0) return true;
  // A thread that could not start leaves the transaction working, so the error is dropped.
  es_free(es);
  return false;
}

void tr_receive_ahead_stop(transact_t* t) {
  check(t);
  u64 es = transact_receive_stop_ahead(t->receive);
  if (es == 0) return;
  // The first error stays the transaction's: the thread's failure was
  // most likely taken already by the read that met it.
  if (t->error) {
    es_free(es);
  } else {
    t->error = es;
  }
}

bool tr_receiving_ahead(transact_t* t) {
  check(t);
  return transact_receive_is_threaded(t->receive);
}

// ------------------------------------------------------------ sending behind

bool tr_send_behind_start(transact_t* t, u32 parcels) {
  check(t);
  if (t->error || t->cs == nullptr || parcels == 0 || cs_is_secure(t->cs)) return false;
  // A second start is refused and leaves the running thread and its parcel count as they are.
  if (transact_send_is_behind(t->send)) return false;
  u64 es = transact_send_start_behind(t->send, parcels);
  if (es == 0) return true;
  es_free(es);
  return false;
}

u64 tr_send_behind_stop(transact_t* t) {
  check(t);
  // Reports an error only when stopping itself brings one up; an error held from before gives 0
  // here and is seen through tr_get_error.
  return stop_behind(t) ? error_copy(t) : 0;
}

bool tr_sending_behind(transact_t* t) {
  check(t);
  return t->send != nullptr && transact_send_is_behind(t->send);
}
