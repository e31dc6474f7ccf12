// What a hostile or broken peer may send to every ZNP4 reader, on both
// sides: crafted messages for each refusal the readers promise, and a
// bounded, seeded random mutation of a valid message of every kind. Under
// a throwing assertion handler no input may reach an assertion; every
// outcome is a clean success or a clean error (the sanitizer builds add
// that nothing is read out of bounds or leaked).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/text_mutation.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/znp4/zn_znp4_msg.h"
#include "zarnel/znp4/zn_znp4_msg_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_hostile_test {

using zn_session_testing::text_of;
using zn_znp4_testing::Bytes;
using zn_znp4_testing::data_blocklet;
using zn_znp4_testing::hash16;
using zn_znp4_testing::Wire;

// Every reader a peer's bytes reach.
enum class Reader {
  // The first group runs on channel 4, 5 or 3 behind an 8-byte header. A reader added here needs a
  // case in run, a case in seed_of and a row in the seeds table; its channel falls back to the
  // menu channel unless channel_of names another.
  kMenuRequest,
  kMenuReply,
  kBlockletRequest,
  kBlockletReply,
  kTagRequest,
  kTagReply,
  kStitchRequest,
  kStitchReply,
  kCancelRequest,
  kCancelAnswer,
  kServerConfiguration,
  kClientVersion,
  // The greeting is the one kind that is raw text without the {command, length} header, so its
  // limit is the count of bytes on the channel and not a declared length.
  kGreeting,
  kPullRequest,
  kPullReply,
};

// The crafted cases depend on this size: 300 bytes of data must exceed it, the declared 100 bytes
// of the cut-short case must fit, and the expected refusal text spells out 256.
constexpr u64 kReceiveBuffer = 256;

// Sending and reading both go through this mapping, so a message lands where its reader looks. The
// greeting and cancel-answer readers are called without a channel and choose their own, so the
// values returned for them have to agree with that choice.
u16 channel_of(Reader r) {
  switch (r) {
    case Reader::kTagRequest:
    case Reader::kTagReply:
      return ZN_ZNP4_CHANNEL_TAG;
    case Reader::kBlockletRequest:
    case Reader::kBlockletReply:
      return ZN_ZNP4_CHANNEL_BLOCKLET;
    case Reader::kServerConfiguration:
    case Reader::kClientVersion:
    case Reader::kPullRequest:
    case Reader::kPullReply:
      return ZN_ZNP4_CHANNEL_CONTROL;
    case Reader::kGreeting:
      return ZN_ZNP4_CHANNEL_NAME;
    // Six kinds arrive here: the menu request and reply, the stitch request and reply, the cancel
    // request and the cancel answer. Commands 104, 103, 501, 502, 301 and 302 share channel 4.
    default:
      return ZN_ZNP4_CHANNEL_MENU;
  }
}

// Runs one reader over what stands on its channel, as its caller would,
// and frees everything it produced. Returns the reader's error; *carried
// gets the peer's own error where a record carries one (0 otherwise).
u64 run(Reader kind, transact_t* t, u64* carried) {
  const u16 ch = channel_of(kind);
  *carried = 0;
  u32 command = 0, length = 0;
  u64 es = 0;
  switch (kind) {
    case Reader::kMenuRequest: {
      // The menu reader takes a command and length that were already read, so the header is
      // consumed here. If that fails, no record exists yet and returning at once leaves nothing to
      // finalise.
      es = zn_znp4_read_header(t, ch, &command, &length);
      if (es) return es;
      zn_znp4_menu_request r;
      zn_znp4_menu_request_initialise(&r);
      // The command is passed on unchecked because the reader itself must tell 101 from 104 to
      // count entries, and must refuse anything else; the "another command" case sends 103 to
      // prove it.
      es = zn_znp4_menu_request_read(&r, command, length, t, ch, nullptr);
      // Finalising happens on success and failure alike, since a read that stops at a later entry
      // may already have filled part of the record. The result is held in es, so it survives this.
      zn_znp4_menu_request_finalise(&r);
      return es;
    }
    case Reader::kMenuReply: {
      zn_znp4_menu_reply r;
      zn_znp4_menu_reply_initialise(&r);
      es = zn_znp4_menu_reply_read(&r, t, ch, nullptr);
      *carried = r.error;
      // Clearing the field moves the peer's stack from the record to the caller. Left in place, it
      // would have two owners: the record being finalised and feed, which hands the carried value
      // to text_of or es_free. The other reply readers below make the same move.
      r.error = 0;
      zn_znp4_menu_reply_finalise(&r);
      return es;
    }
    case Reader::kBlockletRequest: {
      zn_znp4_blocklet_request r;
      zn_znp4_blocklet_request_initialise(&r, 0, nullptr, nullptr);
      es = zn_znp4_blocklet_request_read(&r, t, ch, nullptr);
      zn_znp4_blocklet_request_release(&r);
      return es;
    }
    case Reader::kBlockletReply: {
      // The header is read on its own because the command and length are arguments of the read
      // that follows, next to the buffer. On failure no record has been set up, so nothing needs
      // finalising.
      es = zn_znp4_blocklet_reply_read_header(t, ch, &command, &length);
      if (es) return es;
      // The size passed with this buffer is the limit for the data a peer may declare. The buffer
      // and b are handed over by address, so both have to live until the reply is finalised.
      u8 buffer[kReceiveBuffer];
      zn_parsed_blocklet b;
      zn_znp4_blocklet_reply r;
      zn_znp4_blocklet_reply_initialise(&r, 0, 0, &b);
      es = zn_znp4_blocklet_reply_read(&r, buffer, sizeof buffer, t, ch, nullptr, nullptr, command,
                                       length);
      *carried = r.error;
      r.error = 0;
      zn_znp4_blocklet_reply_finalise(&r);
      return es;
    }
    case Reader::kTagRequest: {
      zn_znp4_tag_request r;
      zn_znp4_tag_request_initialise(&r);
      es = zn_znp4_tag_request_read(&r, t, ch);
      zn_znp4_tag_request_finalise(&r);
      return es;
    }
    case Reader::kTagReply: {
      zn_znp4_tag_reply r;
      zn_znp4_tag_reply_initialise(&r);
      es = zn_znp4_tag_reply_read(&r, t, ch);
      *carried = r.error;
      r.error = 0;
      zn_znp4_tag_reply_finalise(&r);
      return es;
    }
    case Reader::kStitchRequest: {
      es = zn_znp4_read_header(t, ch, &command, &length);
      if (es) return es;
      // The stitch reader receives only the length, so the command has to be checked before it.
      // Without this, a mutated command number would be parsed as if it were a 501.
      if (command != ZN_ZNP4_STITCH_REQUEST) return zn_znp4_unexpected_command(command);
      zn_znp4_stitch_request r;
      zn_znp4_stitch_request_initialise(&r, 0, nullptr, 0, 0, 0);
      return zn_znp4_stitch_request_read(&r, length, t, ch);
    }
    case Reader::kStitchReply: {
      zn_znp4_stitch_reply r;
      zn_znp4_stitch_reply_initialise(&r);
      es = zn_znp4_stitch_reply_read(&r, t, ch);
      *carried = r.error;
      r.error = 0;
      zn_znp4_stitch_reply_finalise(&r);
      return es;
    }
    case Reader::kCancelRequest:
      es = zn_znp4_read_header(t, ch, &command, &length);
      if (es) return es;
      if (command != ZN_ZNP4_CANCEL_REQUEST) return zn_znp4_unexpected_command(command);
      // Two errors come apart here: the returned one says that the message was badly framed, while
      // carried receives the reason the peer gave for cancelling.
      return zn_znp4_cancel_request_read(t, ch, length, carried);
    case Reader::kCancelAnswer:
      // The answer stands queued with its channel ended: never a wait.
      return zn_znp4_cancel_wait(t, 0, 1000000, nullptr);
    case Reader::kServerConfiguration: {
      // The header version starts at 2, the documented default for a 401 that is absent or short.
      // Reading and checking count as one reader: the check runs only after a successful read, and
      // a failure of either is the result.
      u32 pending = 0, menus = 0, header = ZN_ZNP4_DEFAULT_HEADER_VERSION;
      es = zn_znp4_read_server_configuration(t, ch, &pending, &menus, &header);
      if (es == 0) es = zn_znp4_check_server_configuration(menus, &header);
      return es;
    }
    case Reader::kClientVersion: {
      u32 options = 0;
      u16 version = 0;
      return zn_znp4_read_version(t, ch, &options, &version);
    }
    case Reader::kGreeting: {
      u16 version = 0;
      return zn_znp4_read_greeting(t, &version);
    }
    case Reader::kPullRequest: {
      zn_znp4_pull_request r;
      es = zn_znp4_read_pull_request(t, ch, &r);
      // The tag is destroyed after success and failure alike, and r is not initialised here. The
      // reader therefore has to set r.tag, to NULL when there is none, before any return.
      if (r.tag) zn_blob_tag_destroy(r.tag);
      return es;
    }
    case Reader::kPullReply: {
      u32 flags = 0;
      u16 version = 0;
      return zn_znp4_read_pull_reply(t, ch, &flags, &version);
    }
  }
  // Every case above returns, so only a value outside the enumeration gets here. The switch has no
  // default, which lets a compiler warn when a new reader has no case.
  return 0;
}

// Turns a message into readable bytes for failure output; the strings hold zeros and control bytes
// that would be lost or garbled if printed as text.
std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  // The unsigned type matters: where char is signed, 0xAB would widen to FFFFFFAB, and the 4-byte
  // buffer, sized for two digits, a space and the terminator, would keep only "FFF".
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

// Fixture for all tests of this suite. Each message goes through one cycle: raw bytes are sent on
// the reader's channel, the reader runs under a throwing assertion handler, errors become text or
// are freed, and next() on the wire closes the cycle. Skipping that last call would let one
// message affect the following one, and a single test sends thousands over the same wire.
class Znp4Hostile : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the library is started a
  // single time and not per test.
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }

  // Sends bytes (and ends the channel) to the reader, runs it and returns
  // "code: messages" of its error ("" for success), or "ASSERTION: ..." when
  // an assertion was reached. *carried_text receives the carried error.
  std::string feed(Reader kind, const std::string& bytes, std::string* carried_text = nullptr) {
    wire_.send_raw(channel_of(kind), bytes);
    std::string result;
    u64 carried = 0;
    try {
      // The handler turns an assertion into an exception, so a failing input becomes an ordinary
      // result string and the test can name the reader and print the bytes. It covers the
      // conversion to text as well as the read.
      hx::ScopedAssertionHandler handler(as_throwing_handler);
      result = text_of(run(kind, wire_.receiver(), &carried));
    } catch (const hx::AssertionError& e) {
      // The mutation test recognises an assertion by this prefix, so the two must change together.
      // It cannot be confused with a reader's error, whose text starts with a numeric code.
      result = std::string("ASSERTION: ") + e.message();
    }
    // Exactly one of text_of and es_free receives a carried stack. A test that does not ask for
    // the text still must not leak it, and under mutation carried errors are common.
    if (carried_text)
      *carried_text = text_of(carried);
    else if (carried)
      es_free(carried);
    wire_.next();
    return result;
  }

  // As feed, with the sentinel sent behind the bytes; *in_step tells
  // whether the reader left it next on the channel.
  std::string feed_in_step(Reader kind, const std::string& bytes, bool* in_step) {
    const u16 ch = channel_of(kind);
    // The sentinel has the shape of a header with payload length 0. A reader that takes one byte
    // too many, or leaves one unread, shifts what comes next, and the sentinel is then not found
    // at the front of the channel.
    wire_.send_raw(ch, bytes + Bytes().u32_(zn_znp4_testing::kSentinel).u32_(0).str());
    std::string result;
    u64 carried = 0;
    try {
      hx::ScopedAssertionHandler handler(as_throwing_handler);
      result = text_of(run(kind, wire_.receiver(), &carried));
    } catch (const hx::AssertionError& e) {
      result = std::string("ASSERTION: ") + e.message();
    }
    // Only the reader's own refusal matters to the callers of this method, so a peer error that
    // came with the message is dropped here.
    if (carried) es_free(carried);
    *in_step = wire_.sentinel_next(ch);
    wire_.next();
    return result;
  }

  Wire wire_;
};

// A menu request header and fixed fields with `count` entries to follow.
Bytes menu(u32 command, u32 length, u16 flags, u32 count) {
  Bytes b;
  // The fixed fields take 2 + 4 + 4 + 8 = 18 bytes and an absent tag adds its one width byte,
  // hence the base of 19 in the lengths below. The length is written exactly as given, so a case
  // can declare more or less than it sends; the caller appends the tag field and the entries.
  b.u32_(command).u32_(length).u16_(flags).u32_(0).u32_(count).u64_(0);
  return b;
}

// ------------------------------------------------------------------ crafted messages

TEST_F(Znp4Hostile, CraftedMessagesAreRefused) {
  const std::vector<u8> h = hash16(1);
  // Writes width + 21 bytes, of which a truthful E counts width + 19, leaving out its own two
  // bytes. Width 16 gives E = 35 and 37 bytes; width 33 gives E = 52 and 54 bytes. E is a
  // parameter so it can be wrong, as with 34. Flag 4 adds no compressed length here, which is what
  // makes E = 35 too short for a compressed entry.
  auto entry = [&](u16 e, u8 flags, u16 width) {
    Bytes b;
    b.u16_(e).u8_(flags).u16_(width).fill(width, 0xAB).u32_(10).u32_(10).u64_(0);
    return b.str();
  };
  struct Case {
    const char* name;
    Reader reader;
    // In the reply cases an error block {4, 0} takes 8 bytes on the wire but counts 4. A blocklet
    // reply thus starts from 2 + 4 = 6 counted bytes, and a menu reply from 2 + 4 + 4 + 4 = 14,
    // before entries and tag.
    std::string bytes;
    std::string error;  // the reader's error, whole
  };
  // Six bytes in all. Under a declared length of 19, the 18 fixed bytes and the width byte use up
  // the payload, so the five tag bytes are refused although they are present on the channel.
  const std::string tag5 = Bytes().u8_(5).fill(5, 7).str();
  // Two kinds of lie are covered: lengths that do not cover the fields, and channels that end
  // before the declared length. For example, a 101 counts E + 4 = 39 for an entry of E = 35, so
  // the 37 bytes left are not enough, while the same bytes are correct for a 104. In an error
  // block, L = 12 leaves 12 - 8 = 4 bytes of text, so a text length of 9 is malformed.
  const Case cases[] = {
      // Menu requests.
      {"hash width 33", Reader::kMenuRequest,
       menu(104, 19 + 54, 0x10, 1).u8_(0).str() + entry(52, 0, 33),
       "10031: Blocklet hash width 33 larger than the maximum of 32."},
      {"count 2^32 - 1 in a short payload", Reader::kMenuRequest,
       menu(104, 19, 0x10, 0xFFFFFFFF).u8_(0).str(),
       "10031: ZNP4 entry count 4294967295 above the maximum of 32768."},
      {"count 32769", Reader::kMenuRequest, menu(104, 19, 0x12, 32769).u8_(0).str(),
       "10031: ZNP4 entry count 32769 above the maximum of 32768."},
      {"count above the payload", Reader::kMenuRequest,
       menu(104, 19 + 37, 0x10, 100).u8_(0).str() + entry(35, 0, 16),
       "10031: ZNP4 entry count 100 does not fit the 37 bytes left of the message."},
      {"entry shorter than its fields", Reader::kMenuRequest,
       menu(104, 19 + 37, 0x10, 1).u8_(0).str() + entry(34, 0, 16),
       "10031: ZNP4 entry length 34 shorter than its fields."},
      {"compressed entry without room for its length", Reader::kMenuRequest,
       menu(104, 19 + 37, 0x10, 1).u8_(0).str() + entry(35, 4, 16),
       "10031: ZNP4 entry length 35 shorter than its fields."},
      {"entry running past the payload", Reader::kMenuRequest,
       menu(104, 19 + 21, 0x10, 1).u8_(0).str() + entry(35, 0, 16),
       "10031: Incorrect bytes read ZNP4 message."},
      {"finish and tag together", Reader::kMenuRequest, menu(104, 19, 0x42, 0).u8_(0).str(),
       "10031: Conflicting menu flags."},
      {"empty without finish or tag", Reader::kMenuRequest, menu(104, 19, 0x11, 0).u8_(0).str(),
       "10022: Inconsistent ZNP4 menu state. No flag set on empty menu."},
      {"tag past the payload", Reader::kMenuRequest, menu(104, 19, 0x40, 0).str() + tag5,
       "10031: Incorrect bytes read ZNP4 message."},
      {"tag width 33", Reader::kMenuRequest, menu(104, 19 + 33, 0x40, 0).u8_(33).fill(33, 1).str(),
       "10031: BLOB tag width 33 larger than the maximum of 32."},
      {"tag cut short", Reader::kMenuRequest, menu(104, 24, 0x40, 0).u8_(5).fill(2, 1).str(),
       "10031: Timeout waiting BLOB tag."},
      {"hash cut short", Reader::kMenuRequest,
       menu(104, 19 + 37, 0x10, 1).u8_(0).u16_(35).u8_(0).u16_(16).fill(5, 1).str(),
       "10031: Timeout waiting for blocklet hash."},
      {"exact counting declared for a 101", Reader::kMenuRequest,
       menu(101, 19 + 37, 0x10, 1).u8_(0).str() + entry(35, 0, 16),
       "10031: Incorrect bytes read ZNP4 message."},
      {"invalid blocklet", Reader::kMenuRequest,
       menu(104, 19 + 41, 0x10, 1).u8_(0).str() +
           Bytes().u16_(39).u8_(4).u16_(16).fill(16, 1).u32_(10).u32_(10).u64_(0).u32_(0).str(),
       "8: Compressed length should not be zero for compressed blocklets. | Parsed blocklet "
       "structure is invalid."},
      {"another command", Reader::kMenuRequest, Bytes().u32_(103).u32_(0).str(),
       "10031: Unexpected command received. | Command 103."},
      {"header cut short", Reader::kMenuRequest, Bytes().u32_(104).str(),
       "10031: Incorrect bytes read ZNP4 message."},
      // Menu replies.
      {"reply count above the payload", Reader::kMenuReply,
       Bytes().u32_(103).u32_(14 + 9).u16_(0).u32_(4).u32_(0).u32_(0).u32_(2).fill(9, 0).str(),
       "10031: ZNP4 entry count 2 does not fit the 9 bytes left of the message."},
      {"error block of L 3", Reader::kMenuReply,
       Bytes().u32_(103).u32_(40).u16_(0).u32_(3).fill(40, 0).str(),
       "10031: Malformed ZNP4 error block."},
      {"error block past the payload", Reader::kMenuReply,
       Bytes().u32_(103).u32_(10).u16_(0).u32_(40).fill(40, 0).str(),
       "10031: Incorrect bytes read ZNP4 message."},
      {"error text longer than its block", Reader::kMenuReply,
       Bytes().u32_(103).u32_(60).u16_(0).u32_(12).u32_(5).u32_(9).raw("abcd").fill(40, 0).str(),
       "10031: Malformed ZNP4 error block."},
      {"a request where a reply belongs", Reader::kMenuReply, Bytes().u32_(104).u32_(0).str(),
       "10031: Unexpected command received. | Command 104."},
      // Blocklet requests.
      {"no entries", Reader::kBlockletRequest,
       Bytes().u32_(203).u32_(7).u16_(4).u8_(0).u32_(0).str(),
       "10031: ZNP4 blocklet request without entries."},
      {"request count 40000", Reader::kBlockletRequest,
       Bytes().u32_(203).u32_(7).u16_(4).u8_(0).u32_(40000).str(),
       "10031: ZNP4 entry count 40000 above the maximum of 32768."},
      {"request hash width 40", Reader::kBlockletRequest,
       Bytes().u32_(203).u32_(7 + 56).u16_(0).u8_(0).u32_(1).u16_(54).u16_(40).fill(52, 0).str(),
       "10031: Blocklet hash width 40 larger than the maximum of 32."},
      {"hash entry shorter than its fields", Reader::kBlockletRequest,
       Bytes().u32_(203).u32_(7 + 32).u16_(0).u8_(0).u32_(1).u16_(29).u16_(16).fill(28, 0).str(),
       "10031: ZNP4 entry length 29 shorter than its fields."},
      // Blocklet replies.
      {"data above the receive buffer", Reader::kBlockletReply,
       Bytes().u32_(204).u32_(6 + 37 + 300).u16_(0).u32_(4).u32_(0).str() +
           Bytes().u16_(35).u8_(0).u16_(16).fill(16, 1).u32_(300).u32_(300).u64_(0).str() +
           std::string(300, 'x'),
       "10031: Replication settings mismatch | Blocklet data of 300 bytes, receive buffer of "
       "256."},
      {"data cut short", Reader::kBlockletReply,
       Bytes().u32_(204).u32_(6 + 37 + 100).u16_(0).u32_(4).u32_(0).str() +
           Bytes().u16_(35).u8_(0).u16_(16).fill(16, 1).u32_(100).u32_(100).u64_(0).str() +
           std::string(10, 'x'),
       "10031: Timeout waiting for blocklet data."},
      {"data past the payload", Reader::kBlockletReply,
       Bytes().u32_(204).u32_(6 + 37 + 10).u16_(0).u32_(4).u32_(0).str() +
           Bytes().u16_(35).u8_(0).u16_(16).fill(16, 1).u32_(100).u32_(100).u64_(0).str() +
           std::string(100, 'x'),
       "10031: Incorrect bytes read ZNP4 message."},
      {"a request on the reply channel", Reader::kBlockletReply, Bytes().u32_(203).u32_(0).str(),
       "10031: Unexpected command received. | Command 203."},
      // Tag messages, stitch messages, cancel.
      {"tag request tag width 200", Reader::kTagRequest,
       Bytes().u32_(1).u32_(215).u16_(0).u8_(200).fill(212, 1).str(),
       "10031: BLOB tag width 200 larger than the maximum of 32."},
      {"tag request shorter than its fields", Reader::kTagRequest,
       Bytes().u32_(1).u32_(5).u16_(0).u8_(0).u64_(1).u32_(1).str(),
       "10031: Incorrect bytes read ZNP4 message."},
      {"stitch request of 18 bytes", Reader::kStitchRequest,
       Bytes().u32_(501).u32_(18).fill(18, 0).str(),
       "10031: The package size 18 is too small. Should at least be 19."},
      {"stitch request fields past 19 bytes", Reader::kStitchRequest,
       Bytes().u32_(501).u32_(19).u16_(0).u8_(10).fill(26, 0).str(),
       "10031: Incorrect bytes read ZNP4 message. | The package size 19 is too small."},
      {"stitch reply of 13 bytes", Reader::kStitchReply,
       Bytes().u32_(502).u32_(13).fill(13, 0).str(),
       "10031: The package size 13 is too small. Should at least be 14."},
      {"cancel block of L 2", Reader::kCancelRequest,
       Bytes().u32_(301).u32_(6).u32_(2).u16_(0).str(), "10031: Malformed ZNP4 error block."},
      // Channel 0 and 6.
      {"greeting of 200 bytes", Reader::kGreeting, "ZNP4Server_V5" + std::string(187, ' '),
       "10031: ZNP4 greeting longer than 128 bytes."},
      {"menu count 0 in 401", Reader::kServerConfiguration,
       Bytes().u32_(401).u32_(12).u32_(6).u32_(0).u32_(2).str(),
       "10031: ZNP4 menu count 0 outside 1 to 32768."},
      {"header version 1 in 401", Reader::kServerConfiguration,
       Bytes().u32_(401).u32_(12).u32_(6).u32_(4).u32_(1).str(),
       "10031: ZNP4 compressed-block header version 1."},
      {"pull request of 22 bytes", Reader::kPullRequest,
       Bytes().u32_(601).u32_(22).fill(22, 0).str(), "10031: Not enough bytes in pull request."},
      {"pull reply of 5 bytes", Reader::kPullReply, Bytes().u32_(602).u32_(5).fill(5, 0).str(),
       "10031: Not enough bytes in pull reply."},
      {"error of 3 bytes", Reader::kPullReply, Bytes().u32_(701).u32_(3).fill(3, 0).str(),
       "10031: Not enough bytes in ZNP4 error command."},
  };
  for (const Case& c : cases) {
    // The trace adds the case's name to a failure, since all cases fail at the same source line.
    // The hex dump is built only when the comparison fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.reader, c.bytes), c.error) << hex(c.bytes);
  }
}

// A menu or blocklet reply that is well framed but refused is read whole
// first: the source's cancel that follows on the channel is then read in
// step, not from the middle of the refused message.
TEST_F(Znp4Hostile, WellFramedRefusalsKeepTheChannelInStep) {
  auto entry = [](u8 flags, u32 compressed) {
    Bytes b;
    // The conditional applies to flags & 4 as a whole: a compressed entry has E = 16 + 19 + 4 = 39
    // and takes 41 bytes, a plain one has E = 35 and takes 37.
    b.u16_(flags & 4 ? 39 : 35).u8_(flags).u16_(16).fill(16, 0x5A).u32_(10).u32_(10).u64_(0);
    if (flags & 4) b.u32_(compressed);
    return b.str();
  };
  // This entry passes the parsed-blocklet check, so in a message of three the refusal can come
  // only from the bad entry in the middle, and the last good one shows whether reading went on
  // past it.
  const std::string good = entry(0, 0);
  const std::string bad = entry(4, 0);  // compressed with compressed length 0
  // Both parts are expected: the specific rule that was broken and the general message added
  // behind it, joined by the separator text_of puts between messages.
  const std::string invalid =
      "8: Compressed length should not be zero for compressed blocklets. | Parsed blocklet "
      "structure is invalid.";
  struct Case {
    const char* name;
    Reader reader;
    std::string bytes;
    std::string error;
  };
  // Lengths here are truthful, unlike in the crafted cases. Two plain entries count 2 * 37 = 74 in
  // a 104 but 2 * 39 = 78 in a 101. Flags 0x52 are store, finish and tag together. In the last
  // case the compressed length 20 exceeds the blocklet length 10, yet the 20 data bytes still have
  // to be taken off the channel.
  const Case cases[] = {
      {"finish and tag with entries, 104", Reader::kMenuRequest,
       menu(104, 19 + 74, 0x52, 2).u8_(0).str() + good + good, "10031: Conflicting menu flags."},
      {"finish and tag with entries, 101", Reader::kMenuRequest,
       menu(101, 19 + 78, 0x52, 2).u8_(0).str() + good + good, "10031: Conflicting menu flags."},
      {"empty without finish or tag", Reader::kMenuRequest, menu(104, 19, 0x10, 0).u8_(0).str(),
       "10022: Inconsistent ZNP4 menu state. No flag set on empty menu."},
      {"invalid second of three, 104", Reader::kMenuRequest,
       menu(104, 19 + 37 + 41 + 37, 0x10, 3).u8_(0).str() + good + bad + good, invalid},
      {"invalid second of three, 101", Reader::kMenuRequest,
       menu(101, 19 + 39 + 43 + 39, 0x10, 3).u8_(0).str() + good + bad + good, invalid},
      {"invalid blocklet with its data", Reader::kBlockletReply,
       Bytes().u32_(204).u32_(6 + 41 + 20).u16_(0).u32_(4).u32_(0).str() + entry(4, 20) +
           std::string(20, 'd'),
       "8: Compressed length is bigger than blocklet length. | Parsed blocklet structure is "
       "invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool in_step = false;
    // The error text alone would not be enough: a reader that refused at the bad entry and
    // returned early could give the same text with the rest of the message still unread.
    EXPECT_EQ(feed_in_step(c.reader, c.bytes, &in_step), c.error);
    EXPECT_TRUE(in_step);
  }
}

// An error block with a code but no text reports that code: read as "no
// error", a failed store would look finished.
TEST_F(Znp4Hostile, CodeWithoutTextIsAnError) {
  std::string carried;
  // The declared length is 7 although 11 payload bytes follow: width 1, result 2, and an error
  // block that takes 8 bytes but counts its L of 4. The reader itself succeeds with an empty
  // result; code 7 belongs to the peer and comes out through carried.
  EXPECT_EQ(feed(Reader::kTagReply,
                 Bytes().u32_(2).u32_(1 + 2 + 4).u8_(0).u16_(4).u32_(4).u32_(7).str(), &carried),
            "");
  EXPECT_EQ(carried, "7: ZNP4 peer error 7 without text.");
  // The other form of a missing text: L is 8 and the text length is present but 0. The payload
  // counts 2 + 8 + 4 + 4 + 1 = 19, and the code must be reported just as with L = 4.
  EXPECT_EQ(feed(Reader::kMenuReply,
                 Bytes()
                     .u32_(103)
                     .u32_(2 + 8 + 4 + 4 + 1)
                     .u16_(1)
                     .u32_(8)
                     .u32_(6)
                     .u32_(0)
                     .u32_(0)
                     .u32_(0)
                     .u8_(0)
                     .str(),
                 &carried),
            "");
  EXPECT_EQ(carried, "6: ZNP4 peer error 6 without text.");
  // A 701 in place of the pull reply has no record to carry the peer's error, so the code comes
  // back as the reader's own result and no carried text is requested.
  EXPECT_EQ(feed(Reader::kPullReply, Bytes().u32_(701).u32_(4).u32_(4).u32_(10021).str()),
            "10021: ZNP4 peer error 10021 without text.");
  // Code 0 is no error, with or without a text length of 0.
  EXPECT_EQ(feed(Reader::kStitchReply,
                 Bytes().u32_(502).u32_(14).u64_(5).u16_(0).u32_(4).u32_(0).str(), &carried),
            "");
  // Each call of feed overwrites the string, so the empty text is the result of this message and
  // not left from the one before.
  EXPECT_EQ(carried, "");
}

// A reply whose end flag comes without error and tag is read as it came:
// what that means is the client store's decision.
TEST_F(Znp4Hostile, EndWithoutTagIsHandedOver) {
  // Sent without feed because the record's fields are to be inspected before it is finalised. The
  // declared 39 bytes are 2 for the flags, 4 counted for the error block, 4 + 4 for the two
  // numbers, 1 for the empty tag and 24 for the statistics.
  wire_.send_raw(ZN_ZNP4_CHANNEL_MENU, Bytes()
                                           .u32_(103)
                                           .u32_(4 + 34 + 1)
                                           .u16_(1)
                                           .u32_(4)
                                           .u32_(0)
                                           .u32_(0)
                                           .u32_(0)
                                           .u8_(0)
                                           .u64_(0)
                                           .u64_(0)
                                           .u64_(0)
                                           .str());
  zn_znp4_menu_reply r;
  zn_znp4_menu_reply_initialise(&r);
  EXPECT_EQ(text_of(zn_znp4_menu_reply_read(&r, wire_.receiver(), ZN_ZNP4_CHANNEL_MENU, nullptr)),
            "");
  // Neither the missing tag nor the missing error makes the reader drop the end flag or refuse the
  // message; the three checks together pin down that combination.
  EXPECT_EQ(r.end, 1);
  EXPECT_EQ(r.tag, nullptr);
  EXPECT_EQ(r.error, 0u);
  // 24 bytes follow the tag field: the statistics are read and valid.
  EXPECT_TRUE(r.statistics.valid);
  zn_znp4_menu_reply_finalise(&r);
  wire_.next();
}

// ------------------------------------------------------------------ random mutation

// A valid message of each kind, as our writers send it.
std::string seed_of(Reader kind, u32 version, Wire& wire) {
  // Seeds are built by the real writers and not by hand, so a change of the format on the writing
  // side shows up as a seed that its reader no longer accepts. The bytes are then drained and sent
  // again by feed, mutated or not.
  transact_t* t = wire.sender();
  const u16 ch = channel_of(kind);
  const u8 tag_bytes[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // Both blocklets point into this array, so it has to outlive every write below. The packed one's
  // 60 bytes of compressed data fit in its 64.
  u8 data[64] = {};
  zn_parsed_blocklet plain = data_blocklet(0x20, 64, 3);
  plain.data = data;
  const std::vector<u8> h = hash16(0x40);
  // A compressed blocklet puts the optional 4-byte compressed length into the seed: E is 16 + 19 +
  // 4 = 39, so mutations reach that field too.
  zn_parsed_blocklet packed;
  zn_parsed_blocklet_initialise_checked(&packed, data, 1000, 60, 1000, 1000, ZN_BLOCKLET_COMPRESSED,
                                        0, 0, h.data(), 16);
  u64 es = 0;
  switch (kind) {
    case Reader::kMenuRequest: {
      zn_znp4_menu_request r;
      zn_znp4_menu_request_initialise(&r);
      // Tag is set without finish, since the two together are refused as conflicting and the
      // unmutated seed has to read cleanly.
      r.flags = ZN_ZNP4_MENU_OPEN | ZN_ZNP4_MENU_STORE | ZN_ZNP4_MENU_TAG;
      zn_znp4_menu_request_set_tag(&r, tag_bytes, 20);
      zn_znp4_menu_request_append(&r, &plain);
      zn_znp4_menu_request_append(&r, &packed);
      es = zn_znp4_menu_request_write(&r, version, t, ch, nullptr, nullptr);
      zn_znp4_menu_request_finalise(&r);
      break;
    }
    case Reader::kMenuReply: {
      zn_znp4_menu_reply r;
      zn_znp4_menu_reply_initialise(&r);
      // End flag, entries, tag, error and statistics are all filled in, so the seed contains every
      // optional part of a menu reply for the mutations to hit.
      r.end = 1;
      r.count = 2;
      const zn_znp4_match_entry e[2] = {{ZN_ZNP4_MATCH_PRESENT, 4}, {ZN_ZNP4_MATCH_MISSING, 0}};
      array_append_elements(r.entries, e, 2);
      r.tag = zn_blob_tag_create(tag_bytes, 20);
      r.error = es_create(9, "x");
      zn_operation_statistics_set(&r.statistics, 1, 2, 3);
      es = zn_znp4_menu_reply_write(&r, t, ch, nullptr);
      zn_znp4_menu_reply_finalise(&r);
      break;
    }
    case Reader::kBlockletRequest: {
      array_t* list = array_create(sizeof(zn_parsed_blocklet));
      array_append(list, &plain);
      array_append(list, &packed);
      array_t* states = array_create(sizeof(zn_znp4_match_entry));
      // Both entries are marked missing, the state that means data is needed, so that both
      // blocklets are due to be requested.
      const zn_znp4_match_entry e[2] = {{ZN_ZNP4_MATCH_MISSING, 0}, {ZN_ZNP4_MATCH_MISSING, 0}};
      array_append_elements(states, e, 2);
      zn_znp4_blocklet_request r;
      // The tag and the list are handed to the request and are not destroyed separately after its
      // release. The states array is only lent to the write and stays this function's to destroy.
      zn_znp4_blocklet_request_initialise(&r, 5, zn_blob_tag_create(tag_bytes, 20), list);
      u64 count = 0;
      es = zn_znp4_blocklet_request_write(&r, version, t, ch, 0, states, nullptr, &count);
      zn_znp4_blocklet_request_release(&r);
      array_destroy(states);
      break;
    }
    case Reader::kBlockletReply: {
      zn_znp4_blocklet_reply r;
      zn_znp4_blocklet_reply_initialise(&r, 1, 0, &packed);
      es = zn_znp4_blocklet_reply_write(&r, version, t, ch, nullptr, nullptr);
      zn_znp4_blocklet_reply_finalise(&r);
      break;
    }
    case Reader::kTagRequest: {
      zn_znp4_tag_request r;
      zn_znp4_tag_request_initialise(&r);
      r.tag = zn_blob_tag_create(tag_bytes, 20);
      r.blob_length = 77;
      es = zn_znp4_tag_request_write(&r, t, ch);
      zn_znp4_tag_request_finalise(&r);
      break;
    }
    case Reader::kTagReply: {
      zn_znp4_tag_reply r;
      zn_znp4_tag_reply_initialise(&r);
      r.tag = zn_blob_tag_create(tag_bytes, 20);
      // Result 4 is the failure for which the error block gives the reason, so code and text
      // belong together in this seed.
      r.result = 4;
      r.error = es_create(5, "not here");
      es = zn_znp4_tag_reply_write(&r, t, ch);
      zn_znp4_tag_reply_finalise(&r);
      break;
    }
    case Reader::kStitchRequest: {
      zn_znp4_stitch_request r;
      zn_znp4_stitch_request_initialise(&r, 1, tag_bytes, 20, 5, 6);
      es = zn_znp4_stitch_request_write(&r, t, ch);
      break;
    }
    case Reader::kStitchReply: {
      zn_znp4_stitch_reply r;
      zn_znp4_stitch_reply_initialise(&r);
      r.length = 6;
      r.error = es_create(7, "no");
      es = zn_znp4_stitch_reply_write(&r, t, ch);
      zn_znp4_stitch_reply_finalise(&r);
      break;
    }
    case Reader::kCancelRequest: {
      const u64 reason = es_create(10021, "lost");
      // The declared length is the counted size of the block: "lost" gives L = 4 + 8 = 12, while
      // 16 bytes are sent. The stack is still needed for the write after this and is freed once
      // both calls are done.
      es = zn_znp4_write_header(t, ch, ZN_ZNP4_CANCEL_REQUEST, zn_znp4_error_block_size(reason));
      if (es == 0) es = zn_znp4_write_error_block(t, ch, reason);
      es_free(reason);
      break;
    }
    case Reader::kCancelAnswer:
      es = zn_znp4_write_cancel_reply(t, ch);
      break;
    case Reader::kServerConfiguration:
      es = zn_znp4_write_server_configuration(t, ch, 6, 1024, 2);
      break;
    case Reader::kClientVersion:
      es = zn_znp4_write_version(t, ch, 3, 5);
      break;
    case Reader::kGreeting:
      // Thirteen bytes without a header or terminator, well under the 128 a client reads.
      es = tr_write(t, ch, "ZNP4Server_V5", 13);
      break;
    case Reader::kPullRequest: {
      zn_znp4_pull_request r{1, 5, 6, 1024, 0x40, zn_blob_tag_create(tag_bytes, 20)};
      es = zn_znp4_write_pull_request(t, ch, &r);
      // The pull request is a plain aggregate without a finalise call, so the tag created for it
      // is destroyed by hand after the write.
      zn_blob_tag_destroy(r.tag);
      break;
    }
    case Reader::kPullReply:
      es = zn_znp4_write_pull_reply(t, ch, 1, 5);
      break;
  }
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function returning a string. A failed write therefore lets the function go on and yields a
  // seed that the caller's clean-read check can reject.
  EXPECT_EQ(es, 0u);
  EXPECT_EQ(tr_send_eoc(t, ch), 0u);
  std::string bytes = wire.drain(ch);
  wire.next();
  return bytes;
}

// One generator runs through all rows, so the mutations of a row depend on the rows and rounds
// before it. Reordering the table or changing the number of rounds gives later readers different
// inputs.
TEST_F(Znp4Hostile, SeededMutationOfEveryReaderNeverAsserts) {
  constexpr int kRounds = 200;
  // Every reader at version 3, and the three whose counting differs again
  // at version 2 (101, 201, 202).
  const struct {
    Reader kind;
    // The version reaches only the writers of menu requests, blocklet requests and blocklet
    // replies; the other kinds ignore it, so a second row for them would add no new format.
    u32 version;
  } seeds[] = {
      {Reader::kMenuRequest, 3},   {Reader::kMenuReply, 3},           {Reader::kBlockletRequest, 3},
      {Reader::kBlockletReply, 3}, {Reader::kTagRequest, 3},          {Reader::kTagReply, 3},
      {Reader::kStitchRequest, 3}, {Reader::kStitchReply, 3},         {Reader::kCancelRequest, 3},
      {Reader::kCancelAnswer, 3},  {Reader::kServerConfiguration, 3}, {Reader::kClientVersion, 3},
      {Reader::kGreeting, 3},      {Reader::kPullRequest, 3},         {Reader::kPullReply, 3},
      {Reader::kMenuRequest, 2},   {Reader::kBlockletRequest, 2},     {Reader::kBlockletReply, 2},
  };
  // Derived from the table so that added rows are counted by themselves: 18 rows of 200 rounds
  // make 3600.
  const int total = kRounds * static_cast<int>(sizeof seeds / sizeof seeds[0]);
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  int refused = 0;
  int accepted = 0;
  for (const auto& s : seeds) {
    const std::string seed = seed_of(s.kind, s.version, wire_);
    // The unmutated message reads cleanly (the carried errors are the
    // peer's, not the reader's).
    ASSERT_EQ(feed(s.kind, seed), "") << static_cast<int>(s.kind);
    for (int round = 0; round < kRounds; round++) {
      // The listed bytes are the eight single-bit values plus 0x7F and 0xFF. In the top byte of a
      // big-endian u32, 0x80 or 0xFF makes a length or count of 2^31 or more, the range where
      // signed and unsigned arithmetic part ways.
      const std::string bytes =
          test_mutation::mutate_text(seed, rng, "\x01\x02\x04\x08\x10\x20\x40\x7f\x80\xff");
      const std::string result = feed(s.kind, bytes);
      // Searching with rfind from position 0 matches the prefix only, so an error text that merely
      // contains the word would not count. The first hit stops the test and prints the bytes that
      // caused it.
      ASSERT_EQ(result.rfind("ASSERTION", 0), std::string::npos)
          << "reader " << static_cast<int>(s.kind) << " at version " << s.version << ": " << result
          << "\n"
          << hex(bytes);
      (result.empty() ? accepted : refused)++;
    }
  }
  // Most mutations are refused; the count shows the rounds ran.
  EXPECT_EQ(accepted + refused, total);
  // More than 1800 of the 3600 must be refused. This guards against a mutation step that stops
  // changing the messages, in which case every round would be accepted and the test would prove
  // nothing.
  EXPECT_GT(refused, total / 2);
}

}  // namespace zn_znp4_hostile_test
}  // namespace
