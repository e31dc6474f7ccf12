/*
 * Turns the messages of the ZNP4 replication protocol into bytes on a transaction's channels and
 * reads them back. A writer works out the payload length first, because the header carries it,
 * then sends the fields in a fixed order through Writer, which keeps the first error. A reader
 * takes the header's command and length, either itself or from a caller that has already read
 * them, and parses the fields through a zn_znp4_payload. A field added to a message therefore has
 * to change its length sum, its writer and its reader together. Errors travel as u64 handles, 0
 * for success: the returned one says that the exchange failed, while one stored in a reply is the
 * peer's own answer.
 */
#include "zarnel/znp4/zn_znp4_msg.h"

#include <strings.h>

#include <chrono>
#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"

namespace {

// Builds a protocol error from fixed text. The text goes through "%s", so a percent sign in it is
// not taken as a format. The caller owns the new handle and must return or free it.
u64 protocol_error(const char* text) { return es_create(ZN_ERROR_ZNP4_PROTOCOL, "%s", text); }

// Declared apart from its body because GCC does not take the attribute on a definition. It lets
// the compiler check the arguments from the fourth on against the format in the third. A null log
// is allowed, so callers pass theirs untested.
void trace(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void trace(log_object* log, u32 level, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, __FILE__, nullptr, 0, format, args);
  va_end(args);
}

// A message's header, then its fields, each write skipped once one failed.
class Writer {
 public:
  // Borrows the transaction, and sends nothing until header() is called.
  Writer(transact_t* t, u16 ch) : t_(t), ch_(ch) {}
  // The length must be the exact sum of the fields that follow, since Writer does not count what
  // it sends. The assert keeps the cast to u32 from cutting the value: 0x100000000 would otherwise
  // go out as 0.
  void header(u32 command, u64 length) {
    HX_ASSERT(length <= 0xFFFFFFFFu, "ZNP4 message too long.");
    if (es_ == 0) es_ = zn_znp4_write_header(t_, ch_, command, static_cast<u32>(length));
  }
  void u8_(u8 v) { bytes(&v, 1); }
  // Integers go out big-endian whatever the host's byte order: 0x1234 is sent as 0x12, 0x34.
  void u16_(u16 v) {
    const u8 b[2] = {static_cast<u8>(v >> 8), static_cast<u8>(v)};
    bytes(b, 2);
  }
  void u32_(u32 v) {
    u8 b[4];
    // The shift runs 24, 16, 8, 0, so 0x01020304 leaves as 01 02 03 04. The u64 form below does
    // the same from 56 down.
    for (int i = 0; i < 4; i++) b[i] = static_cast<u8>(v >> (24 - 8 * i));
    bytes(b, 4);
  }
  void u64_(u64 v) {
    u8 b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<u8>(v >> (56 - 8 * i));
    bytes(b, 8);
  }
  // An empty write is skipped, so data may be null when n is 0, as for a blocklet reply that
  // carries an error and no data.
  void bytes(const void* data, u64 n) {
    if (es_ == 0 && n > 0) es_ = tr_write(t_, ch_, data, n);
  }
  // A null tag stands for no tag. The header's length must have been summed with
  // zn_znp4_tag_field_size of this same tag.
  void tag(const zn_blob_tag* tag) {
    if (es_ == 0) es_ = zn_znp4_write_tag_field(t_, ch_, tag);
  }
  void error(u64 es) {
    if (es_ == 0) es_ = zn_znp4_write_error_block(t_, ch_, es);
  }
  void full_entry(const zn_parsed_blocklet* b) {
    if (es_ == 0) es_ = zn_znp4_write_full_entry(t_, ch_, b);
  }
  void hash_entry(const zn_parsed_blocklet* b) {
    if (es_ == 0) es_ = zn_znp4_write_hash_entry(t_, ch_, b);
  }
  // Left out after a failed write. Several message writers here do not flush, so their bytes may
  // still be buffered when they return.
  void flush() {
    if (es_ == 0) es_ = tr_flush(t_, ch_);
  }
  // Hands out the handle itself, not a copy, so asking twice gives the same error. Writer has no
  // destructor to free it: whoever takes the result owns it, and a result left unread would leak
  // an error.
  u64 result() const { return es_; }

 private:
  transact_t* t_;
  u16 ch_;
  u64 es_ = 0;
};

// Reads a header that must carry `command`; the payload follows.
u64 read_header_expect(transact_t* t, u16 ch, u32 command, u32* length) {
  // On a command mismatch the payload has not been read, so the channel is no longer at the start
  // of a message and the caller cannot simply read the next one.
  u32 got = 0;
  const u64 es = zn_znp4_read_header(t, ch, &got, length);
  if (es) return es;
  return got == command ? 0 : zn_znp4_unexpected_command(got);
}

// Takes the pointer's address and, through it, leaves null behind, so a second call on the same
// field does nothing. The clear and finalise functions rely on this.
void destroy_tag(zn_blob_tag** tag) {
  if (*tag) zn_blob_tag_destroy(*tag);
  *tag = nullptr;
}

// Like destroy_tag, leaves the field at 0, so an error is freed once however often the owner is
// cleared.
void free_error(u64* es) {
  if (*es) es_free(*es);
  *es = 0;
}

// Null bytes and width 0 both give a null pointer, so the messages that hold a tag by pointer have
// one form for "no tag".
zn_blob_tag* copy_tag(const u8* bytes, u64 width) {
  return bytes != nullptr && width > 0 ? zn_blob_tag_create(bytes, width) : nullptr;
}

}  // namespace

// ------------------------------------------------------------------ menu request

void zn_znp4_menu_request_initialise(zn_znp4_menu_request* r) {
  // Creates the entry array, so the request needs a finalise. Initialising one that is still live
  // would leak its array and tag.
  r->mag1 = ZN_ZNP4_MENU_REQUEST_MAG1;
  r->flags = 0;
  r->first_index = 0;
  r->blocklets = array_create(sizeof(zn_parsed_blocklet));
  r->tag = nullptr;
  r->blob_length = 0;
  r->mag2 = ZN_ZNP4_MENU_REQUEST_MAG2;
}

// The two guard words are set by initialise and inverted by finalise, so a request that was not
// initialised, or was already finalised, is caught here.
void zn_znp4_menu_request_check(const zn_znp4_menu_request* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_MENU_REQUEST_MAG1, ZN_ZNP4_MENU_REQUEST_MAG2, "NULL menu request.",
                 "MAG1 menu request.", "MAG2 menu request.");
}

void zn_znp4_menu_request_finalise(zn_znp4_menu_request* r) {
  zn_znp4_menu_request_check(r);
  if (r->blocklets) array_destroy(r->blocklets);
  r->blocklets = nullptr;
  destroy_tag(&r->tag);
  r->mag1 = ~ZN_ZNP4_MENU_REQUEST_MAG1;
  r->mag2 = ~ZN_ZNP4_MENU_REQUEST_MAG2;
}

// A request without an array counts as empty. Append accepts that state too and creates the array
// on demand.
u64 zn_znp4_menu_request_count(const zn_znp4_menu_request* r) {
  return r->blocklets ? array_get_length(r->blocklets) : 0;
}

// Unlike the count, this does not test the array for null. Callers loop below the count, which is
// 0 in that case.
zn_parsed_blocklet* zn_znp4_menu_request_get(const zn_znp4_menu_request* r, u64 i) {
  return static_cast<zn_parsed_blocklet*>(array_get_element(r->blocklets, i));
}

void zn_znp4_menu_request_append(zn_znp4_menu_request* r, const zn_parsed_blocklet* b) {
  zn_znp4_menu_request_check(r);
  if (r->blocklets == nullptr) r->blocklets = array_create(sizeof(zn_parsed_blocklet));
  array_append(r->blocklets, b);
}

void zn_znp4_menu_request_set_tag(zn_znp4_menu_request* r, const u8* bytes, u64 width) {
  // The old tag goes before the new bytes are copied, so the bytes must not point into the tag
  // this request already holds.
  destroy_tag(&r->tag);
  r->tag = copy_tag(bytes, width);
}

// Empties the entries and the tag but leaves flags, first_index and blob_length as they were. A
// reused request keeps those old values until they are set again.
void zn_znp4_menu_request_clear(zn_znp4_menu_request* r) {
  if (r->blocklets) array_set_length(r->blocklets, 0);
  destroy_tag(&r->tag);
}

u64 zn_znp4_menu_request_size(const zn_znp4_menu_request* r, u32 command) {
  // The 18 fixed bytes are flags 2, first index 4, count 4 and BLOB length 8. The entries' size
  // depends on the command, so it must be the command that is then written.
  u64 size = 18 + zn_znp4_tag_field_size(r->tag);
  for (u64 i = 0; i < zn_znp4_menu_request_count(r); i++) {
    size += zn_znp4_entry_counted_size(command,
                                       zn_znp4_full_entry_length(zn_znp4_menu_request_get(r, i)));
  }
  return size;
}

u64 zn_znp4_menu_request_write(const zn_znp4_menu_request* r, u32 version, transact_t* t, u16 ch,
                               log_object* log, u64* data_length) {
  // Writes one menu without flushing it. data_length may be null; otherwise it receives the bytes
  // the source would send if the target asked for the data of all the listed blocklets.
  zn_znp4_menu_request_check(r);
  const u64 count = zn_znp4_menu_request_count(r);
  // Finish and tag exclude each other, and a menu without entries must carry one of them to mean
  // anything. The reader refuses the same two states from a peer; here they are the caller's
  // mistake and assert.
  HX_ASSERT((r->flags & (ZN_ZNP4_MENU_FINISH | ZN_ZNP4_MENU_TAG)) !=
                (ZN_ZNP4_MENU_FINISH | ZN_ZNP4_MENU_TAG),
            "Conflicting menu flags.");
  HX_ASSERT(count > 0 || (r->flags & (ZN_ZNP4_MENU_FINISH | ZN_ZNP4_MENU_TAG)) != 0,
            "Empty menu without finish or tag.");
  const u32 command = zn_znp4_menu_request_command(version);
  Writer w(t, ch);
  w.header(command, zn_znp4_menu_request_size(r, command));
  w.u16_(r->flags);
  w.u32_(static_cast<u32>(r->first_index));
  w.u32_(static_cast<u32>(count));
  w.u64_(r->blob_length);
  w.tag(r->tag);
  u64 data = 0;
  for (u64 i = 0; i < count; i++) {
    const zn_parsed_blocklet* b = zn_znp4_menu_request_get(r, i);
    w.full_entry(b);
    // A compressed blocklet counts with its stored size: one of length 65536 and compressed length
    // 20000 adds 20000.
    data += (b->flags & ZN_BLOCKLET_COMPRESSED) ? b->compressed_length : b->length;
  }
  // Set even when a write failed, so the value is meaningful only together with a result of 0.
  if (data_length) *data_length = data;
  trace(log, LOG_DEBUG_1, "Menu request write [%u at %lu]", static_cast<u32>(count),
        r->first_index);
  return w.result();
}

u64 zn_znp4_menu_request_read(zn_znp4_menu_request* r, u32 command, u32 length, transact_t* t,
                              u16 ch, log_object* log) {
  // The caller has already read the header and passes its command and length. On failure the
  // entries and tag are empty, but flags, first_index and blob_length keep their earlier values.
  zn_znp4_menu_request_check(r);
  zn_znp4_menu_request_clear(r);
  // Refused before the payload is touched, so its bytes are still on the channel.
  if (command != ZN_ZNP4_MENU_REQUEST_V2 && command != ZN_ZNP4_MENU_REQUEST_V3) {
    return zn_znp4_unexpected_command(command);
  }
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, command, length);
  u16 flags = 0;
  u32 first = 0;
  u32 count = 0;
  u64 blob_length = 0;
  u64 es = zn_znp4_payload_u16(&p, &flags);
  if (es == 0) es = zn_znp4_payload_u32(&p, &first);
  if (es == 0) es = zn_znp4_payload_u32(&p, &count);
  if (es == 0) es = zn_znp4_payload_u64(&p, &blob_length);
  if (es == 0) es = zn_znp4_payload_tag(&p, &r->tag);
  // The smallest entry: a hash of width 0 and no compressed length.
  if (es == 0) {
    // The count comes from the peer, so it is checked against the bytes the payload can hold
    // before the array is sized from it.
    es = zn_znp4_payload_check_count(&p, count,
                                     zn_znp4_entry_counted_size(command, ZN_ZNP4_FULL_ENTRY_FIXED));
  }
  // A well-framed menu is read whole before it is refused, so the next
  // message on the channel (the source's cancel) is read in step.
  u64 refusal = 0;
  if ((flags & (ZN_ZNP4_MENU_FINISH | ZN_ZNP4_MENU_TAG)) ==
      (ZN_ZNP4_MENU_FINISH | ZN_ZNP4_MENU_TAG)) {
    refusal = protocol_error("Conflicting menu flags.");
  } else if (count == 0 && (flags & (ZN_ZNP4_MENU_FINISH | ZN_ZNP4_MENU_TAG)) == 0) {
    // When a field above could not be read, flags and count may still be 0 and this refusal is
    // made although the real fault is the read error. It is freed further down in that case.
    refusal =
        es_create(ZN_ERROR_PROTOCOL, "Inconsistent ZNP4 menu state. No flag set on empty menu.");
  }
  if (es == 0) {
    // Reserves room once for the whole menu. A menu that only finishes or tags has a count of 0,
    // and then the capacity asked for is 1.
    array_set_minimum_capacity(r->blocklets, count > 0 ? count : 1);
    for (u32 i = 0; i < count && es == 0; i++) {
      zn_parsed_blocklet b;
      es = zn_znp4_payload_full_entry_fields(&p, &b);
      // The first bad entry decides the refusal. Later entries are still parsed to keep the
      // channel in step, but no longer validated, which would overwrite and leak the first error.
      if (es == 0 && refusal == 0) {
        refusal = zn_parsed_blocklet_validate(&b);
        if (refusal) es_add(refusal, "Parsed blocklet structure is invalid.");
      }
      if (es == 0) array_append(r->blocklets, &b);
    }
  }
  // The payload is finished before the refusal is looked at, since a refused menu must also leave
  // the channel at the next header.
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es == 0) {
    // A read error wins over a refusal. With both present, one handle is returned and the other
    // has to be freed here.
    es = refusal;
  } else if (refusal) {
    es_free(refusal);
  }
  if (es) {
    zn_znp4_menu_request_clear(r);
    array_set_minimum_capacity(r->blocklets, 1);
    return es;
  }
  // The scalar fields are taken over only now, once the payload and its entries have passed.
  r->flags = flags;
  r->first_index = first;
  r->blob_length = blob_length;
  trace(log, LOG_DEBUG_1, "Menu request read [%u at %u]", count, first);
  return 0;
}

// ------------------------------------------------------------------ menu reply

void zn_znp4_menu_reply_initialise(zn_znp4_menu_reply* r) {
  r->mag1 = ZN_ZNP4_MENU_REPLY_MAG1;
  r->end = 0;
  r->first_index = 0;
  // Kept apart from the array's length: the writer sends the first `count` entries and the array
  // may hold more.
  r->count = 0;
  r->entries = array_create(sizeof(zn_znp4_match_entry));
  r->tag = nullptr;
  r->error = 0;
  zn_operation_statistics_initialise(&r->statistics);
  r->mag2 = ZN_ZNP4_MENU_REPLY_MAG2;
}

void zn_znp4_menu_reply_check(const zn_znp4_menu_reply* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_MENU_REPLY_MAG1, ZN_ZNP4_MENU_REPLY_MAG2, "NULL menu reply.",
                 "MAG1 menu reply.", "MAG2 menu reply.");
}

// The reply owns its tag and its error, so a caller that wants the error after this must take a
// copy, or take the handle and set the field to 0.
void zn_znp4_menu_reply_finalise(zn_znp4_menu_reply* r) {
  zn_znp4_menu_reply_check(r);
  if (r->entries) array_destroy(r->entries);
  r->entries = nullptr;
  destroy_tag(&r->tag);
  free_error(&r->error);
  r->mag1 = ZN_ZNP4_MENU_REPLY_DEAD1;
  r->mag2 = ZN_ZNP4_MENU_REPLY_DEAD2;
}

u64 zn_znp4_menu_reply_size(const zn_znp4_menu_reply* r) {
  // The 34 fixed bytes are flags 2, first index 4, count 4 and three statistics of 8. An entry is
  // written as one u8 and one u64, so the entry size constant has to stand for those 9 bytes.
  return zn_znp4_error_block_size(r->error) + ZN_ZNP4_MENU_REPLY_ENTRY_SIZE * r->count + 34 +
         zn_znp4_tag_field_size(r->tag);
}

u64 zn_znp4_menu_reply_write(const zn_znp4_menu_reply* r, transact_t* t, u16 ch, log_object* log) {
  zn_znp4_menu_reply_check(r);
  // A reply that ends the BLOB without an error must tell the source the tag it was stored under.
  // With an error, the tag may be absent.
  HX_ASSERT(!(r->end && r->error == 0 && r->tag == nullptr), "Missing BLOB tag.");
  HX_ASSERT(r->count == 0 || (r->entries && r->count <= array_get_length(r->entries)),
            "Menu reply count above its entries.");
  Writer w(t, ch);
  w.header(ZN_ZNP4_MENU_REPLY, zn_znp4_menu_reply_size(r));
  w.u16_(r->end ? ZN_ZNP4_MENU_REPLY_END : 0);
  w.error(r->error);
  w.u32_(static_cast<u32>(r->first_index));
  w.u32_(static_cast<u32>(r->count));
  for (u64 i = 0; i < r->count; i++) {
    const auto* e = static_cast<const zn_znp4_match_entry*>(array_get_element(r->entries, i));
    // A flagged match sends its cluster but a presence byte of 0, so the reader sees it as missing
    // with a cluster filled in. In the other states that are not present, the cluster goes out as
    // 0.
    const bool held = e->state == ZN_ZNP4_MATCH_PRESENT || e->state == ZN_ZNP4_MATCH_FLAGGED;
    w.u8_(e->state == ZN_ZNP4_MATCH_PRESENT ? 1 : 0);
    w.u64_(held ? e->cluster : 0);
  }
  w.tag(r->tag);
  // Statistics that are not valid are sent as zeros rather than left out, because the length
  // already written in the header includes their 24 bytes.
  const bool valid = r->statistics.valid;
  w.u64_(valid ? r->statistics.input : 0);
  w.u64_(valid ? r->statistics.unique_before : 0);
  w.u64_(valid ? r->statistics.unique_after : 0);
  trace(log, LOG_DEBUG_1, "Menu reply write [%lu at %lu]", r->count, r->first_index);
  return w.result();
}

namespace {

// Returns a reply to its initial content while keeping the array and the guard words, so one
// object can serve many reads.
void menu_reply_empty(zn_znp4_menu_reply* r) {
  r->end = 0;
  r->first_index = 0;
  r->count = 0;
  array_set_length(r->entries, 0);
  destroy_tag(&r->tag);
  free_error(&r->error);
  zn_operation_statistics_initialise(&r->statistics);
}

u64 menu_reply_read_payload(zn_znp4_menu_reply* r, u32 length, transact_t* t, u16 ch) {
  // Reads what follows a menu reply header, both for a normal read and for replies dropped while a
  // cancel waits. It fills r directly, so r must hold no tag or error on entry, and after a
  // failure the caller has to empty or finalise it.
  u64 es = 0;
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_MENU_REPLY, length);
  u16 flags = 0;
  u32 first = 0;
  u32 count = 0;
  es = zn_znp4_payload_u16(&p, &flags);
  if (es == 0) es = zn_znp4_payload_error_block(&p, &r->error);
  if (es == 0) es = zn_znp4_payload_u32(&p, &first);
  if (es == 0) es = zn_znp4_payload_u32(&p, &count);
  // Checked before the array is sized, because the count is the peer's.
  if (es == 0) es = zn_znp4_payload_check_count(&p, count, ZN_ZNP4_MENU_REPLY_ENTRY_SIZE);
  if (es) return es;
  array_set_length(r->entries, count);
  for (u32 i = 0; i < count && es == 0; i++) {
    u8 present = 0;
    u64 cluster = 0;
    es = zn_znp4_payload_u8(&p, &present);
    if (es == 0) es = zn_znp4_payload_u64(&p, &cluster);
    auto* e = static_cast<zn_znp4_match_entry*>(array_get_element(r->entries, i));
    // Only the value 1 means present. Other values, such as 2, are read as missing, so the
    // blocklet would be asked for again rather than assumed held.
    e->state = present == 1 ? ZN_ZNP4_MATCH_PRESENT : ZN_ZNP4_MATCH_MISSING;
    e->cluster = static_cast<u32>(cluster);
  }
  if (es == 0) es = zn_znp4_payload_tag(&p, &r->tag);
  // The statistics are three u64 values, so they are read when at least 24 bytes remain. A payload
  // that ends after the tag leaves them as they were initialised.
  if (es == 0 && p.rest > 23) {
    u64 input = 0, before = 0, after = 0;
    es = zn_znp4_payload_u64(&p, &input);
    if (es == 0) es = zn_znp4_payload_u64(&p, &before);
    if (es == 0) es = zn_znp4_payload_u64(&p, &after);
    if (es == 0) zn_operation_statistics_set(&r->statistics, input, before, after);
  }
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) return es;
  // The count stays 0 until the payload is finished, so a half-read entry array is not presented
  // as valid.
  r->end = (flags & ZN_ZNP4_MENU_REPLY_END) ? 1 : 0;
  r->first_index = first;
  r->count = count;
  return 0;
}

u64 menu_reply_read(zn_znp4_menu_reply* r, transact_t* t, u16 ch) {
  u32 length = 0;
  const u64 es = read_header_expect(t, ch, ZN_ZNP4_MENU_REPLY, &length);
  if (es) return es;
  return menu_reply_read_payload(r, length, t, ch);
}

}  // namespace

u64 zn_znp4_menu_reply_read(zn_znp4_menu_reply* r, transact_t* t, u16 ch, log_object* log) {
  zn_znp4_menu_reply_check(r);
  // Emptied before reading, so nothing of an earlier reply survives, and again on failure, because
  // the payload reader may have stored a tag or an error before it stopped.
  menu_reply_empty(r);
  const u64 es = menu_reply_read(r, t, ch);
  if (es) {
    menu_reply_empty(r);
    trace(log, LOG_DEBUG, "Error reading menu reply");
    return es;
  }
  trace(log, LOG_DEBUG_1, "Menu reply read [%lu at %lu]", r->count, r->first_index);
  return 0;
}

// ------------------------------------------------------------------ blocklet request

void zn_znp4_blocklet_request_initialise(zn_znp4_blocklet_request* r, u16 flags, zn_blob_tag* tag,
                                         array_t* blocklets) {
  // Takes over the tag and the array without copying them: release destroys both, so the caller
  // must not free them afterwards. Only the three known flag bits are kept, each as 0 or 1.
  r->mag1 = ZN_ZNP4_BLOCKLET_REQUEST_MAG1;
  r->bit1 = (flags & ZN_ZNP4_BLOCKLET_REQUEST_BIT1) ? 1 : 0;
  r->bit0 = (flags & ZN_ZNP4_BLOCKLET_REQUEST_BIT0) ? 1 : 0;
  r->compressed = (flags & ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED) ? 1 : 0;
  r->tag = tag;
  r->blocklets = blocklets;
  r->mag2 = ZN_ZNP4_BLOCKLET_REQUEST_MAG2;
}

void zn_znp4_blocklet_request_check(const zn_znp4_blocklet_request* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_BLOCKLET_REQUEST_MAG1, ZN_ZNP4_BLOCKLET_REQUEST_MAG2,
                 "NULL blocklet request.", "MAG1 blocklet request.", "MAG2 blocklet request.");
}

// Frees what the request owns. The flag fields stay, and the guard words remain valid, so the
// request can be filled again.
void zn_znp4_blocklet_request_release(zn_znp4_blocklet_request* r) {
  zn_znp4_blocklet_request_check(r);
  destroy_tag(&r->tag);
  if (r->blocklets) array_destroy(r->blocklets);
  r->blocklets = nullptr;
}

// Forgets the tag and array without freeing them. It belongs after a release, or after their
// ownership has moved elsewhere; otherwise they leak.
void zn_znp4_blocklet_request_clear(zn_znp4_blocklet_request* r) {
  r->bit1 = 0;
  r->bit0 = 0;
  r->compressed = 0;
  r->tag = nullptr;
  r->blocklets = nullptr;
}

// The inverse of initialise. Flag bits that initialise does not know are lost when a request is
// read and written again.
u16 zn_znp4_blocklet_request_flags(const zn_znp4_blocklet_request* r) {
  u16 flags = 0;
  if (r->bit0) flags |= ZN_ZNP4_BLOCKLET_REQUEST_BIT0;
  if (r->bit1) flags |= ZN_ZNP4_BLOCKLET_REQUEST_BIT1;
  if (r->compressed) flags |= ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED;
  return flags;
}

u64 zn_znp4_blocklet_request_write(const zn_znp4_blocklet_request* r, u32 version, transact_t* t,
                                   u16 ch, u64 first_index, const array_t* entries, log_object* log,
                                   u64* count) {
  // Asks for the blocklets from first_index on that the target does not hold. The entries run
  // parallel to the request's blocklets: entry i describes blocklet i.
  zn_znp4_blocklet_request_check(r);
  *count = 0;
  const u64 total = r->blocklets ? array_get_length(r->blocklets) : 0;
  HX_ASSERT(entries != nullptr && array_get_length(entries) >= total,
            "Match entries do not cover the blocklets.");
  // Whatever is not marked present is requested, including flagged matches, which agrees with the
  // presence byte of 0 the menu reply sends for them.
  auto needed = [&](u64 i) {
    const auto* e = static_cast<const zn_znp4_match_entry*>(array_get_element(entries, i));
    return e->state != ZN_ZNP4_MATCH_PRESENT;
  };
  const u32 command = zn_znp4_blocklet_request_command(version);
  u64 n = 0;
  // Starts from flags 2 and count 4. The header needs the size and the count precedes the entries,
  // so a first pass measures and a second one writes. Both must start at first_index and use the
  // same filter: with 5 blocklets, first_index 2 and entry 3 present, each pass takes 2 and 4, and
  // n is 2.
  u64 size = 6 + zn_znp4_tag_field_size(r->tag);
  for (u64 i = first_index; i < total; i++) {
    if (!needed(i)) continue;
    n++;
    size += zn_znp4_entry_counted_size(
        command, zn_znp4_hash_entry_length(
                     static_cast<const zn_parsed_blocklet*>(array_get_element(r->blocklets, i))));
  }
  // With nothing to ask for, no message is sent and count stays 0 with a result of success. The
  // caller must then expect no blocklet replies; an empty request would be refused by the reader.
  if (n == 0) return 0;
  Writer w(t, ch);
  w.header(command, size);
  w.u16_(zn_znp4_blocklet_request_flags(r));
  w.tag(r->tag);
  w.u32_(static_cast<u32>(n));
  for (u64 i = first_index; i < total; i++) {
    if (needed(i)) {
      w.hash_entry(static_cast<const zn_parsed_blocklet*>(array_get_element(r->blocklets, i)));
    }
  }
  // Pushed out at once, unlike the menu messages, which leave flushing to their callers.
  w.flush();
  // On a failed write the count stays 0, so the caller does not wait for replies to a request that
  // may not have left.
  if (w.result() == 0) *count = n;
  trace(log, LOG_DEBUG_1, "Blocklet request write [%u]", static_cast<u32>(n));
  return w.result();
}

u64 zn_znp4_blocklet_request_read_payload(zn_znp4_blocklet_request* r, u32 command, u32 length,
                                          transact_t* t, u16 ch, log_object* log) {
  zn_znp4_blocklet_request_check(r);
  // Frees the previous content, then clears the fields, so a failed read leaves a valid, empty
  // request. That is why r must be initialised or cleared beforehand.
  zn_znp4_blocklet_request_release(r);
  zn_znp4_blocklet_request_clear(r);
  if (command != ZN_ZNP4_BLOCKLET_REQUEST_V2 && command != ZN_ZNP4_BLOCKLET_REQUEST_V3) {
    return zn_znp4_unexpected_command(command);
  }
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, command, length);
  u16 flags = 0;
  zn_blob_tag* tag = nullptr;
  u32 count = 0;
  u64 es = zn_znp4_payload_u16(&p, &flags);
  if (es == 0) es = zn_znp4_payload_tag(&p, &tag);
  if (es == 0) es = zn_znp4_payload_u32(&p, &count);
  if (es == 0 && count == 0) es = protocol_error("ZNP4 blocklet request without entries.");
  if (es == 0) {
    // As for a menu, the peer's count has to fit the payload before it decides the array's
    // capacity.
    es = zn_znp4_payload_check_count(&p, count,
                                     zn_znp4_entry_counted_size(command, ZN_ZNP4_HASH_ENTRY_FIXED));
  }
  array_t* blocklets = nullptr;
  if (es == 0) {
    blocklets = array_create_with_capacity(sizeof(zn_parsed_blocklet), count);
    for (u32 i = 0; i < count && es == 0; i++) {
      zn_parsed_blocklet b;
      es = zn_znp4_payload_hash_entry(&p, &b);
      if (es == 0) array_append(blocklets, &b);
    }
  }
  if (es == 0) es = zn_znp4_payload_finish(&p);
  // The tag and array are still local here, so a failure frees them without touching r. Initialise
  // below takes them over on success.
  if (es) {
    if (blocklets) array_destroy(blocklets);
    destroy_tag(&tag);
    return es;
  }
  zn_znp4_blocklet_request_initialise(r, flags, tag, blocklets);
  trace(log, LOG_DEBUG_1, "Blocklet request read [%u]", count);
  return 0;
}

// For callers that expect a request next on the channel. A caller that reads the header itself to
// choose among commands uses the payload form above.
u64 zn_znp4_blocklet_request_read(zn_znp4_blocklet_request* r, transact_t* t, u16 ch,
                                  log_object* log) {
  u32 command = 0;
  u32 length = 0;
  const u64 es = zn_znp4_read_header(t, ch, &command, &length);
  if (es) return es;
  return zn_znp4_blocklet_request_read_payload(r, command, length, t, ch, log);
}

// ------------------------------------------------------------------ blocklet reply

void zn_znp4_blocklet_reply_initialise(zn_znp4_blocklet_reply* r, u16 flags, u64 error,
                                       zn_parsed_blocklet* blocklet) {
  // The reply takes ownership of the error but only borrows the blocklet, which must outlive it;
  // finalise frees the first and merely drops the pointer to the second.
  r->mag1 = ZN_ZNP4_BLOCKLET_REPLY_MAG1;
  r->flags = flags;
  r->error = error;
  r->blocklet = blocklet;
  r->mag2 = ZN_ZNP4_BLOCKLET_REPLY_MAG2;
}

void zn_znp4_blocklet_reply_check(const zn_znp4_blocklet_reply* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_BLOCKLET_REPLY_MAG1, ZN_ZNP4_BLOCKLET_REPLY_MAG2,
                 "NULL blocklet reply.", "MAG1 blocklet reply.", "MAG2 blocklet reply.");
}

void zn_znp4_blocklet_reply_finalise(zn_znp4_blocklet_reply* r) {
  zn_znp4_blocklet_reply_check(r);
  free_error(&r->error);
  r->blocklet = nullptr;
  r->mag1 = ~ZN_ZNP4_BLOCKLET_REPLY_MAG1;
  r->mag2 = ~ZN_ZNP4_BLOCKLET_REPLY_MAG2;
}

// A reply that carries an error has no data, so its length is 0 even though the blocklet describes
// some. Otherwise the stored form counts: the compressed length when the blocklet is compressed.
u64 zn_znp4_blocklet_reply_data_length(const zn_znp4_blocklet_reply* r) {
  if (r->error != 0 || r->blocklet == nullptr) return 0;
  const zn_parsed_blocklet* b = r->blocklet;
  return (b->flags & ZN_BLOCKLET_COMPRESSED) ? b->compressed_length : b->length;
}

u64 zn_znp4_blocklet_reply_write(const zn_znp4_blocklet_reply* r, u32 version, transact_t* t,
                                 u16 ch, zn_statistics* statistics, log_object* log) {
  zn_znp4_blocklet_reply_check(r);
  HX_ASSERT(r->blocklet != nullptr, "Blocklet reply without blocklet.");
  const u64 data = zn_znp4_blocklet_reply_data_length(r);
  // The data pointer is needed only when there are bytes to send, which leaves it free to be null
  // in an error reply.
  HX_ASSERT(data == 0 || r->blocklet->data != nullptr, "Blocklet reply without data.");
  const u32 command = zn_znp4_blocklet_reply_command(version);
  Writer w(t, ch);
  // The blocklet's data counts as part of the payload: 2 bytes of flags, the error block, the
  // entry, then the data. An error reply still sends the entry, so the target can tell which
  // blocklet failed.
  w.header(command,
           2 + zn_znp4_error_block_size(r->error) +
               zn_znp4_entry_counted_size(command, zn_znp4_full_entry_length(r->blocklet)) + data);
  w.u16_(r->flags);
  w.error(r->error);
  w.full_entry(r->blocklet);
  if (r->error == 0) w.bytes(r->blocklet->data, data);
  // Counted after the last write succeeded, and not for error replies, so the statistics reflect
  // blocklets whose data was handed to the channel.
  if (w.result() == 0 && statistics != nullptr && r->error == 0) {
    zn_statistics_add2(statistics, log, ZN_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE,
                       static_cast<i64>(data), ZN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, 1);
  }
  trace(log, LOG_DEBUG_2, "Blocklet reply write");
  return w.result();
}

// Separate from the body so that the caller can pass the command and length on to
// zn_znp4_blocklet_reply_read. After an unexpected command the payload is still unread.
u64 zn_znp4_blocklet_reply_read_header(transact_t* t, u16 ch, u32* command, u32* length) {
  const u64 es = zn_znp4_read_header(t, ch, command, length);
  if (es) return es;
  if (*command != ZN_ZNP4_BLOCKLET_REPLY_V2 && *command != ZN_ZNP4_BLOCKLET_REPLY_V3) {
    return zn_znp4_unexpected_command(*command);
  }
  return 0;
}

u64 zn_znp4_blocklet_reply_read(zn_znp4_blocklet_reply* r, u8* buffer, u64 buffer_size,
                                transact_t* t, u16 ch, zn_statistics* statistics, log_object* log,
                                u32 command, u32 length) {
  // Reads the body into the caller's buffer and overwrites the struct that r->blocklet points to.
  // On success without a peer error, that blocklet's data points into the buffer, so it is good
  // only until the buffer is reused or freed.
  zn_znp4_blocklet_reply_check(r);
  HX_ASSERT(r->blocklet != nullptr, "Blocklet reply without blocklet.");
  // An error left from the previous reply is dropped first. If this read fails, r->error stays 0
  // and the failure is told by the return value alone.
  free_error(&r->error);
  if (command != ZN_ZNP4_BLOCKLET_REPLY_V2 && command != ZN_ZNP4_BLOCKLET_REPLY_V3) {
    return zn_znp4_unexpected_command(command);
  }
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, command, length);
  u16 flags = 0;
  u64 error = 0;
  u64 es = zn_znp4_payload_u16(&p, &flags);
  if (es == 0) es = zn_znp4_payload_error_block(&p, &error);
  zn_parsed_blocklet b;
  if (es == 0) es = zn_znp4_payload_full_entry_fields(&p, &b);
  // An invalid blocklet is refused after its data was taken, so the next
  // reply is read in step.
  u64 refusal = 0;
  if (es == 0) {
    refusal = zn_parsed_blocklet_validate(&b);
    if (refusal) es_add(refusal, "Parsed blocklet structure is invalid.");
  }
  u64 data = 0;
  if (es == 0 && error == 0) {
    data = (b.flags & ZN_BLOCKLET_COMPRESSED) ? b.compressed_length : b.length;
    // Tested before a byte is read, since the length is the peer's and the buffer is fixed. The
    // oversized data stays on the channel, so the stream cannot be continued after this error.
    if (data > buffer_size) {
      es = es_create(ZN_ERROR_ZNP4_PROTOCOL, "Replication settings mismatch");
      es_add(es, "Blocklet data of %lu bytes, receive buffer of %lu.", data, buffer_size);
    } else if (p.rest < 0 || static_cast<u64>(p.rest) < data) {
      es = protocol_error("Incorrect bytes read ZNP4 message.");
    } else {
      // The data is read straight from the transaction, not through the payload, so the remainder
      // is lowered by hand. Otherwise finish would take these bytes as still to come. The signed
      // remainder was tested for below 0 first, because a cast of -1 would pass as a huge length.
      p.rest -= static_cast<i64>(data);
      bool complete = false;
      u64 got = 0;
      es = tr_read_exact(t, ch, buffer, data, &complete, &got);
      // A read can return without an error and still be short. That is turned into an error so
      // that a partly filled buffer is not used as a blocklet.
      if (es == 0 && !complete) es = protocol_error("Timeout waiting for blocklet data.");
    }
  }
  if (es == 0) es = zn_znp4_payload_finish(&p);
  // Same rule as for the menu: a fault in reading hides the refusal, which is then freed.
  if (es == 0) {
    es = refusal;
  } else if (refusal) {
    es_free(refusal);
  }
  // The peer's error is handed over only inside a reply that was read completely; until then it
  // belongs to this function and is freed.
  if (es) {
    if (error) es_free(error);
    return es;
  }
  // With a peer error no data came, so the pointer is null instead of showing the buffer's earlier
  // content.
  b.data = error == 0 ? buffer : nullptr;
  *r->blocklet = b;
  r->flags = flags;
  r->error = error;
  if (statistics != nullptr && error == 0) {
    zn_statistics_add2(statistics, log, ZN_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE,
                       static_cast<i64>(data), ZN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 1);
  }
  trace(log, LOG_DEBUG_2, "Blocklet reply read");
  return 0;
}

// ------------------------------------------------------------------ tag request and reply

void zn_znp4_tag_request_initialise(zn_znp4_tag_request* r) {
  r->mag1 = ZN_ZNP4_TAG_REQUEST_MAG1;
  r->flags = 0;
  r->tag = nullptr;
  r->blob_length = 0;
  r->reference_count = 0;
  r->mag2 = ZN_ZNP4_TAG_REQUEST_MAG2;
}

void zn_znp4_tag_request_check(const zn_znp4_tag_request* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_TAG_REQUEST_MAG1, ZN_ZNP4_TAG_REQUEST_MAG2, "NULL tag request.",
                 "MAG1 tag request.", "MAG2 tag request.");
}

void zn_znp4_tag_request_finalise(zn_znp4_tag_request* r) {
  zn_znp4_tag_request_check(r);
  destroy_tag(&r->tag);
  r->mag1 = ~ZN_ZNP4_TAG_REQUEST_MAG1;
  r->mag2 = ~ZN_ZNP4_TAG_REQUEST_MAG2;
}

u64 zn_znp4_tag_request_write(const zn_znp4_tag_request* r, transact_t* t, u16 ch) {
  zn_znp4_tag_request_check(r);
  Writer w(t, ch);
  // The 14 bytes are flags 2, BLOB length 8 and reference count 4.
  w.header(ZN_ZNP4_TAG_REQUEST, zn_znp4_tag_field_size(r->tag) + 14);
  w.u16_(r->flags);
  w.tag(r->tag);
  w.u64_(r->blob_length);
  w.u32_(r->reference_count);
  return w.result();
}

u64 zn_znp4_tag_request_read(zn_znp4_tag_request* r, transact_t* t, u16 ch) {
  zn_znp4_tag_request_check(r);
  // The old tag is gone whatever happens next. The other fields change only on success, so after a
  // failure they still describe the earlier request.
  destroy_tag(&r->tag);
  u32 length = 0;
  u64 es = read_header_expect(t, ch, ZN_ZNP4_TAG_REQUEST, &length);
  if (es) return es;
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_TAG_REQUEST, length);
  u16 flags = 0;
  zn_blob_tag* tag = nullptr;
  u64 blob_length = 0;
  u32 references = 0;
  es = zn_znp4_payload_u16(&p, &flags);
  if (es == 0) es = zn_znp4_payload_tag(&p, &tag);
  if (es == 0) es = zn_znp4_payload_u64(&p, &blob_length);
  if (es == 0) es = zn_znp4_payload_u32(&p, &references);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  // The fields were parsed into locals, so the tag is the one thing to free here.
  if (es) {
    destroy_tag(&tag);
    return es;
  }
  r->flags = flags;
  r->tag = tag;
  r->blob_length = blob_length;
  r->reference_count = references;
  return 0;
}

void zn_znp4_tag_reply_initialise(zn_znp4_tag_reply* r) {
  r->mag1 = ZN_ZNP4_TAG_REPLY_MAG1;
  r->tag = nullptr;
  r->result = 0;
  r->error = 0;
  r->mag2 = ZN_ZNP4_TAG_REPLY_MAG2;
}

void zn_znp4_tag_reply_check(const zn_znp4_tag_reply* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_TAG_REPLY_MAG1, ZN_ZNP4_TAG_REPLY_MAG2, "NULL object.", "Magic 1.",
                 "Magic 2.");
}

void zn_znp4_tag_reply_finalise(zn_znp4_tag_reply* r) {
  zn_znp4_tag_reply_check(r);
  destroy_tag(&r->tag);
  free_error(&r->error);
  r->mag1 = ZN_ZNP4_TAG_REPLY_DEAD1;
  r->mag2 = ZN_ZNP4_TAG_REPLY_DEAD2;
}

u64 zn_znp4_tag_reply_write(const zn_znp4_tag_reply* r, transact_t* t, u16 ch) {
  zn_znp4_tag_reply_check(r);
  Writer w(t, ch);
  // The 2 bytes are the result code. The tag comes first here, unlike in the tag request, where
  // the flags precede it.
  w.header(ZN_ZNP4_TAG_REPLY,
           zn_znp4_tag_field_size(r->tag) + zn_znp4_error_block_size(r->error) + 2);
  w.tag(r->tag);
  w.u16_(static_cast<u16>(r->result));
  w.error(r->error);
  return w.result();
}

u64 zn_znp4_tag_reply_read(zn_znp4_tag_reply* r, transact_t* t, u16 ch) {
  zn_znp4_tag_reply_check(r);
  // Cleared before reading, so after a failure the reply has no tag, result 0 and no error. The
  // returned handle tells that reading failed; r->error, set only on success, is what the peer
  // reported.
  destroy_tag(&r->tag);
  free_error(&r->error);
  r->result = 0;
  u32 length = 0;
  u64 es = read_header_expect(t, ch, ZN_ZNP4_TAG_REPLY, &length);
  if (es) return es;
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_TAG_REPLY, length);
  zn_blob_tag* tag = nullptr;
  u16 result = 0;
  u64 error = 0;
  es = zn_znp4_payload_tag(&p, &tag);
  if (es == 0) es = zn_znp4_payload_u16(&p, &result);
  if (es == 0) es = zn_znp4_payload_error_block(&p, &error);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) {
    destroy_tag(&tag);
    free_error(&error);
    return es;
  }
  r->tag = tag;
  r->result = result;
  r->error = error;
  return 0;
}

// ------------------------------------------------------------------ stitch request and reply

void zn_znp4_stitch_request_initialise(zn_znp4_stitch_request* r, u32 flag, const u8* tag,
                                       u64 width, u64 offset, u64 length) {
  r->mag1 = ZN_ZNP4_STITCH_REQUEST_MAG1;
  // Bits outside the mask are dropped here and again when writing, so a caller may pass the raw
  // flags of a message.
  r->flag = flag & ZN_ZNP4_STITCH_FLAG;
  // The tag lives inside the struct rather than behind a pointer, which is why a stitch request
  // has no finalise. A null tag forces the width to 0 whatever the caller passed.
  zn_blob_tag_initialise(&r->tag, tag, tag != nullptr ? width : 0);
  r->offset = offset;
  r->length = length;
  r->mag2 = ZN_ZNP4_STITCH_REQUEST_MAG2;
}

void zn_znp4_stitch_request_check(const zn_znp4_stitch_request* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_STITCH_REQUEST_MAG1, ZN_ZNP4_STITCH_REQUEST_MAG2,
                 "NULL stitch request.", "MAG1 stitch request.", "MAG2 stitch request.");
}

u64 zn_znp4_stitch_request_write(const zn_znp4_stitch_request* r, transact_t* t, u16 ch) {
  zn_znp4_stitch_request_check(r);
  // An embedded tag of width 0 is turned into a null pointer, the form the shared tag writer and
  // size function take for no tag.
  const zn_blob_tag* tag = zn_blob_tag_get_width(&r->tag) > 0 ? &r->tag : nullptr;
  Writer w(t, ch);
  // The 18 bytes are flags 2, offset 8 and length 8.
  w.header(ZN_ZNP4_STITCH_REQUEST, zn_znp4_tag_field_size(tag) + 18);
  w.u16_(static_cast<u16>(r->flag & ZN_ZNP4_STITCH_FLAG));
  w.tag(tag);
  w.u64_(r->offset);
  w.u64_(r->length);
  return w.result();
}

namespace {

// The stitch messages name the short payload in their own words.
u64 stitch_overrun(u64 es, u32 length) {
  // Only protocol errors get the extra text. A failure of the transaction with another code passes
  // through as it came, since the package size says nothing about it.
  if (es == 0 || es_code(es) != ZN_ERROR_ZNP4_PROTOCOL) return es;
  es_add(es, "The package size %u is too small.", length);
  return es;
}

}  // namespace

u64 zn_znp4_stitch_request_read(zn_znp4_stitch_request* r, u32 length, transact_t* t, u16 ch) {
  zn_znp4_stitch_request_check(r);
  // The 18 fixed bytes plus at least one byte of tag field.
  if (length < 19) return zn_znp4_package_too_small(length, 19);
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_STITCH_REQUEST, length);
  u16 flags = 0;
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, nullptr, 0);
  u64 offset = 0;
  u64 stitch_length = 0;
  u64 es = zn_znp4_payload_u16(&p, &flags);
  if (es == 0) es = zn_znp4_payload_tag_into(&p, &tag);
  if (es == 0) es = zn_znp4_payload_u64(&p, &offset);
  if (es == 0) es = zn_znp4_payload_u64(&p, &stitch_length);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) return stitch_overrun(es, length);
  // Goes through initialise so that a request read from a peer is masked like a local one. Until
  // this point r is untouched, so a failed read leaves the earlier request in place.
  zn_znp4_stitch_request_initialise(r, flags, zn_blob_tag_get_bytes(&tag),
                                    zn_blob_tag_get_width(&tag), offset, stitch_length);
  return 0;
}

void zn_znp4_stitch_reply_initialise(zn_znp4_stitch_reply* r) {
  r->mag1 = ZN_ZNP4_STITCH_REPLY_MAG1;
  r->length = 0;
  r->flag = 0;
  r->error = 0;
  r->mag2 = ZN_ZNP4_STITCH_REPLY_MAG2;
}

void zn_znp4_stitch_reply_check(const zn_znp4_stitch_reply* r) {
  HX_GUARD_CHECK(r, ZN_ZNP4_STITCH_REPLY_MAG1, ZN_ZNP4_STITCH_REPLY_MAG2, "NULL stitch reply.",
                 "MAG1 stitch reply.", "MAG2 stitch reply.");
}

void zn_znp4_stitch_reply_finalise(zn_znp4_stitch_reply* r) {
  zn_znp4_stitch_reply_check(r);
  free_error(&r->error);
  r->mag1 = ZN_ZNP4_STITCH_REPLY_DEAD1;
  r->mag2 = ZN_ZNP4_STITCH_REPLY_DEAD2;
}

u64 zn_znp4_stitch_reply_write(const zn_znp4_stitch_reply* r, transact_t* t, u16 ch) {
  zn_znp4_stitch_reply_check(r);
  Writer w(t, ch);
  // The 10 bytes are the length, 8, and the flag, 2. The error block comes last.
  w.header(ZN_ZNP4_STITCH_REPLY, zn_znp4_error_block_size(r->error) + 10);
  w.u64_(r->length);
  w.u16_(static_cast<u16>(r->flag & ZN_ZNP4_STITCH_FLAG));
  w.error(r->error);
  return w.result();
}

u64 zn_znp4_stitch_reply_read(zn_znp4_stitch_reply* r, transact_t* t, u16 ch) {
  zn_znp4_stitch_reply_check(r);
  // Reset first, so a failed read does not leave the result of an earlier stitch behind.
  free_error(&r->error);
  r->length = 0;
  r->flag = 0;
  u32 length = 0;
  u64 es = read_header_expect(t, ch, ZN_ZNP4_STITCH_REPLY, &length);
  if (es) return es;
  // The 10 fixed bytes plus 4, the least an error block takes; the pull reply asks the same 4 of
  // an error command.
  if (length < 14) return zn_znp4_package_too_small(length, 14);
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_STITCH_REPLY, length);
  u64 stitched = 0;
  u16 flags = 0;
  u64 error = 0;
  es = zn_znp4_payload_u64(&p, &stitched);
  if (es == 0) es = zn_znp4_payload_u16(&p, &flags);
  if (es == 0) es = zn_znp4_payload_error_block(&p, &error);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) {
    free_error(&error);
    return stitch_overrun(es, length);
  }
  r->length = stitched;
  r->flag = flags & ZN_ZNP4_STITCH_FLAG;
  r->error = error;
  return 0;
}

// ------------------------------------------------------------------ cancel

u64 zn_znp4_cancel_wait(transact_t* t, u64 reason, i32 wait_us, log_object* log) {
  // With 0 replies allowed, a menu reply that arrives before the cancel reply is an unexpected
  // command. Callers with menus still unanswered need the other form.
  return zn_znp4_cancel_wait_after_replies(t, reason, wait_us, 0, log);
}

u64 zn_znp4_cancel_wait_after_replies(transact_t* t, u64 reason, i32 wait_us, u64 replies,
                                      log_object* log) {
  // Sends the cancel and waits for its answer on the menu channel. `replies` is the number of
  // menus still unanswered: the server may have replied to them before it saw the cancel, and
  // those replies come first.
  const u16 ch = ZN_ZNP4_CHANNEL_MENU;
  Writer w(t, ch);
  w.header(ZN_ZNP4_CANCEL_REQUEST, zn_znp4_error_block_size(reason));
  w.error(reason);
  // The request has to leave before the wait starts, or the server would have nothing to answer.
  w.flush();
  if (w.result()) return w.result();
  trace(log, LOG_DEBUG_1, "Cancel request write");
  using clock = std::chrono::steady_clock;
  // Fixed once for the whole exchange, so dropped menu replies do not extend it: with a wait of 5
  // seconds and a reply dropped after 3, 2 remain.
  const auto deadline = clock::now() + std::chrono::microseconds(wait_us);
  for (;;) {
    // The end-of-channel tests run only while nothing is buffered, so a reply that arrived just
    // before the peer ended is still read.
    while (tr_bytes_available(t, ch) == 0) {
      // The transaction keeps its own error, so the caller is given a copy to own.
      if (tr_has_error(t)) return es_copy(tr_get_error(t));
      if (tr_eoc_received(t, ch) || tr_eot_received(t)) return protocol_error("Unexpected EOC");
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
      if (left <= 0) return protocol_error("Timeout waiting for cancel reply.");
      bool ready = false;
      // May wake for data on another channel, which is why the loop looks at this one again and
      // works out the time left anew. The cast fits, because the time left is at most wait_us,
      // itself an i32.
      const u64 es = tr_wait_receive(t, static_cast<i32>(left), &ready);
      if (es) return es;
      if (!ready) return protocol_error("Timeout waiting for cancel reply.");
    }
    u32 command = 0;
    u32 length = 0;
    u64 es = zn_znp4_read_header(t, ch, &command, &length);
    if (es) return es;
    // Each dropped reply uses up one of the allowance: with 2 allowed, a third is refused as
    // unexpected.
    if (command == ZN_ZNP4_MENU_REPLY && replies > 0) {
      // A menu the server answered before it read the cancel.
      replies--;
      zn_znp4_menu_reply dropped;
      zn_znp4_menu_reply_initialise(&dropped);
      // Parsed in full even though it is thrown away, so the next header is read at its right
      // place. Finalise comes before the error test, so the tag and error already read are freed
      // either way.
      es = menu_reply_read_payload(&dropped, length, t, ch);
      zn_znp4_menu_reply_finalise(&dropped);
      if (es) return es;
      continue;
    }
    // A cancel reply is a bare header. One with a payload is refused too, and its payload stays
    // unread.
    if (command != ZN_ZNP4_CANCEL_REPLY || length != 0) return zn_znp4_unexpected_command(command);
    return 0;
  }
}

u64 zn_znp4_cancel(transact_t* t, u64 reason, log_object* log) {
  return zn_znp4_cancel_wait(t, reason, ZN_ZNP4_CANCEL_WAIT_US, log);
}

u64 zn_znp4_cancel_request_read(transact_t* t, u16 ch, u32 length, u64* reason) {
  *reason = 0;
  // The header has already been read by the caller. The result tells whether the message could be
  // read; the source's reason goes to `reason`, owned by the caller, and stays 0 on failure.
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_CANCEL_REQUEST, length);
  u64 error = 0;
  u64 es = zn_znp4_payload_error_block(&p, &error);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) {
    free_error(&error);
    return es;
  }
  *reason = error;
  return 0;
}

u64 zn_znp4_write_cancel_reply(transact_t* t, u16 ch) {
  // Length 0 is what the waiting source tests for. The reply is not flushed here.
  return zn_znp4_write_header(t, ch, ZN_ZNP4_CANCEL_REPLY, 0);
}

// ------------------------------------------------------------------ greeting

u64 zn_znp4_write_name(transact_t* t, const char* name) {
  return tr_write_string_eoc(t, ZN_ZNP4_CHANNEL_NAME, name);
}

u64 zn_znp4_write_greeting(transact_t* t, u32 version) {
  char text[32];
  // The version follows the prefix in decimal. The reader accepts at most five digits and a value
  // up to 65535, so a larger version would be refused by the peer.
  std::snprintf(text, sizeof text, "%s%u", ZN_ZNP4_GREETING_PREFIX, version);
  return tr_write_string_eoc(t, ZN_ZNP4_CHANNEL_NAME, text);
}

void zn_znp4_write_cancelled(transact_t* t, log_object* log) {
  // Tells the peer as a last courtesy: a failure is logged, if there is a log, and freed, since no
  // result is returned.
  const u64 es = tr_write_string_eoc(t, ZN_ZNP4_CHANNEL_NAME, ZN_ZNP4_CANCELLED);
  if (es) {
    if (log)
      log_printf_errstack(log, LOG_ERROR, es, __FILE__, __func__, __LINE__,
                          "Failed to send \"%s\".", ZN_ZNP4_CANCELLED);
    es_free(es);
  }
}

// Three outcomes: a version, a cancelled error when the target sent its cancel text instead, or an
// incompatible-version error that quotes what came. The version is 0 unless the first applies.
u64 zn_znp4_read_greeting(transact_t* t, u16* version) {
  *version = 0;
  const u16 ch = ZN_ZNP4_CHANNEL_NAME;
  // The greeting has no length field, so the end of the channel marks its end and must arrive
  // before the text is judged.
  u64 es = tr_wait_eoc(t, ch);
  if (es) return es;
  const u64 n = tr_bytes_available(t, ch);
  // Checked before reading, because the buffer is fixed: it holds the greatest allowed text plus
  // the closing NUL set below.
  if (n > ZN_ZNP4_GREETING_MAX) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "ZNP4 greeting longer than %lu bytes.",
                     ZN_ZNP4_GREETING_MAX);
  }
  char text[ZN_ZNP4_GREETING_MAX + 1];
  const u64 got = tr_read(t, ch, text, n);
  text[got] = '\0';
  // A text with a NUL inside ends there, as every peer text does.
  const u64 prefix = std::strlen(ZN_ZNP4_GREETING_PREFIX);
  if (got >= prefix && strncasecmp(text, ZN_ZNP4_GREETING_PREFIX, prefix) == 0) {
    const char* digits = text + prefix;
    u64 value = 0;
    u64 count = 0;
    for (const char* c = digits; *c; c++, count++) {
      // Resetting count to 0 marks the number as invalid, the same state as no digits at all:
      // "12a" and a sixth digit both end here. Five digits keep the value at 99999 or less, so it
      // cannot overflow; 70000 passes this loop and is refused by the range test after it.
      if (*c < '0' || *c > '9' || count >= 5) {
        count = 0;
        break;
      }
      value = value * 10 + static_cast<u64>(*c - '0');
    }
    if (count == 0 || value > 0xFFFF) {
      es = es_create(ES_NO_CODE, "Invalid ZNP4 version number \"%s\".", digits);
      return es;
    }
    *version = static_cast<u16>(value);
    return 0;
  }
  if (strcasecmp(text, ZN_ZNP4_CANCELLED) == 0) {
    // Has a code of its own, so callers can tell a target that cancelled from one that speaks
    // another protocol.
    return es_create(ZN_ERROR_CANCELLED, "ZNP4 cancelled by target server");
  }
  return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Incompatible ZNP4 version \"%s\".", text);
}

// ------------------------------------------------------------------ client version, server
// configuration

u64 zn_znp4_write_version(transact_t* t, u16 ch, u32 options, u16 version) {
  Writer w(t, ch);
  w.header(ZN_ZNP4_CLIENT_VERSION, 6);
  w.u32_(options);
  w.u16_(version);
  return w.result();
}

u64 zn_znp4_read_version(transact_t* t, u16 ch, u32* options, u16* version) {
  *options = 0;
  *version = 0;
  u32 length = 0;
  u64 es = read_header_expect(t, ch, ZN_ZNP4_CLIENT_VERSION, &length);
  if (es) return es;
  // Only the options are required. A payload of 4 or 5 bytes cannot hold the version, which then
  // stays at the minimum set below.
  if (length < 4) return zn_znp4_package_too_small(length, 4);
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_CLIENT_VERSION, length);
  u32 o = 0;
  u16 v = ZN_ZNP4_VERSION_MIN;
  es = zn_znp4_payload_u32(&p, &o);
  if (es == 0 && p.rest >= 2) es = zn_znp4_payload_u16(&p, &v);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) return es;
  *options = o;
  *version = v;
  return 0;
}

u32 zn_znp4_version_in_use(u32 peer_version) {
  // The lower of the peer's version and the highest one known here. There is no lower limit at
  // this point, so a version under the minimum comes back unchanged.
  return peer_version < ZN_ZNP4_VERSION_MAX ? peer_version : ZN_ZNP4_VERSION_MAX;
}

u64 zn_znp4_write_server_configuration(transact_t* t, u16 ch, u32 pending, u32 menu_count,
                                       u32 header_version) {
  Writer w(t, ch);
  w.header(ZN_ZNP4_SERVER_CONFIGURATION, 12);
  w.u32_(pending);
  w.u32_(menu_count);
  w.u32_(header_version);
  return w.result();
}

u64 zn_znp4_read_server_configuration(transact_t* t, u16 ch, u32* pending, u32* menu_count,
                                      u32* header_version) {
  u32 length = 0;
  u64 es = read_header_expect(t, ch, ZN_ZNP4_SERVER_CONFIGURATION, &length);
  if (es) return es;
  if (length < 8) return zn_znp4_package_too_small(length, 8);
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_SERVER_CONFIGURATION, length);
  // The header version is both input and output: the caller stores its default there first, and an
  // 8-byte message that lacks the field leaves it standing. On failure none of the three outputs
  // is changed.
  u32 a = 0, b = 0, c = *header_version;
  es = zn_znp4_payload_u32(&p, &a);
  if (es == 0) es = zn_znp4_payload_u32(&p, &b);
  // 9 to 11 bytes cannot hold the header version: the default stays.
  if (es == 0 && p.rest >= 4) es = zn_znp4_payload_u32(&p, &c);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) return es;
  *pending = a;
  *menu_count = b;
  *header_version = c;
  return 0;
}

u64 zn_znp4_check_server_configuration(u32 menu_count, u32* header_version) {
  // Menu counts from 1 to the maximum are accepted, both ends included.
  if (menu_count < 1 || menu_count > ZN_ZNP4_MENU_COUNT_MAX) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "ZNP4 menu count %u outside 1 to %u.", menu_count,
                     ZN_ZNP4_MENU_COUNT_MAX);
  }
  if (*header_version < 2) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "ZNP4 compressed-block header version %u.",
                     *header_version);
  }
  // Versions 2 and 3 are kept as sent, 0 and 1 were refused above, and 4 or more is replaced by
  // the default rather than refused. The caller must go on with the value left in header_version.
  if (*header_version >= 4) *header_version = ZN_ZNP4_DEFAULT_HEADER_VERSION;
  return 0;
}

// ------------------------------------------------------------------ error, pull

u64 zn_znp4_write_error(transact_t* t, u16 ch, u64 es) {
  Writer w(t, ch);
  w.header(ZN_ZNP4_ERROR, zn_znp4_error_block_size(es));
  w.error(es);
  return w.result();
}

u64 zn_znp4_write_pull_request(transact_t* t, u16 ch, const zn_znp4_pull_request* r) {
  Writer w(t, ch);
  // The 22 bytes are options 4, version 2, pending 4, menu count 4 and compression set 8.
  w.header(ZN_ZNP4_PULL_REQUEST, zn_znp4_tag_field_size(r->tag) + 22);
  w.u32_(r->options);
  w.u16_(r->version);
  w.u32_(r->pending);
  w.u32_(r->menu_count);
  w.u64_(r->compression_set);
  w.tag(r->tag);
  return w.result();
}

u64 zn_znp4_read_pull_request(transact_t* t, u16 ch, zn_znp4_pull_request* r) {
  // Overwrites r without freeing, so a tag it still holds must be destroyed by the caller first.
  // On success the caller owns the new tag; on failure r stays zeroed.
  std::memset(r, 0, sizeof *r);
  u32 length = 0;
  u64 es = read_header_expect(t, ch, ZN_ZNP4_PULL_REQUEST, &length);
  if (es) return es;
  // The 22 fixed bytes plus at least one byte of tag field.
  if (length < 23) return protocol_error("Not enough bytes in pull request.");
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, ZN_ZNP4_PULL_REQUEST, length);
  zn_znp4_pull_request got{};
  es = zn_znp4_payload_u32(&p, &got.options);
  if (es == 0) es = zn_znp4_payload_u16(&p, &got.version);
  if (es == 0) es = zn_znp4_payload_u32(&p, &got.pending);
  if (es == 0) es = zn_znp4_payload_u32(&p, &got.menu_count);
  if (es == 0) es = zn_znp4_payload_u64(&p, &got.compression_set);
  if (es == 0) es = zn_znp4_payload_tag(&p, &got.tag);
  if (es == 0) es = zn_znp4_payload_finish(&p);
  if (es) {
    destroy_tag(&got.tag);
    return es;
  }
  *r = got;
  return 0;
}

u64 zn_znp4_write_pull_reply(transact_t* t, u16 ch, u32 flags, u16 version) {
  Writer w(t, ch);
  w.header(ZN_ZNP4_PULL_REPLY, 6);
  w.u32_(flags);
  w.u16_(version);
  return w.result();
}

u64 zn_znp4_read_pull_reply(transact_t* t, u16 ch, u32* flags, u16* version) {
  *flags = 0;
  *version = 0;
  // The header is read without expecting one command, because the peer may answer a pull with an
  // error message in place of the reply.
  u32 command = 0;
  u32 length = 0;
  u64 es = zn_znp4_read_header(t, ch, &command, &length);
  if (es) return es;
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, t, ch, command, length);
  if (command == ZN_ZNP4_PULL_REPLY) {
    if (length < 6) return protocol_error("Not enough bytes in pull reply.");
    u32 f = 0;
    u16 v = 0;
    es = zn_znp4_payload_u32(&p, &f);
    if (es == 0) es = zn_znp4_payload_u16(&p, &v);
    if (es == 0) es = zn_znp4_payload_finish(&p);
    if (es) return es;
    *flags = f;
    *version = v;
    return 0;
  }
  if (command == ZN_ZNP4_ERROR) {
    if (length < 4) return protocol_error("Not enough bytes in ZNP4 error command.");
    u64 carried = 0;
    es = zn_znp4_payload_error_block(&p, &carried);
    if (es == 0) es = zn_znp4_payload_finish(&p);
    if (es) {
      free_error(&carried);
      return es;
    }
    // The peer's error becomes this function's own result, so the caller handles a refused pull
    // like a failed read and owns the handle.
    return carried;
  }
  // Other commands are not refused here: the payload is finished and, if that succeeds, the caller
  // gets success with flags and version both 0.
  return zn_znp4_payload_finish(&p);
}
