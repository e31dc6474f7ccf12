/*
 * Both ends of the text dialogue that comes before the transaction protocol. The client matches
 * the greeting byte by byte up to the prompt, sends its switch command and matches the answer; the
 * server greets, then loops over prompt, line and answer until a switch, a farewell or the end of
 * input. Each side depends on the other's exact bytes, so the prompt and the OK line must change
 * on both together.
 */
#include "zarnel/session/zn_znip.h"

#include <cctype>
#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_server.h"
#include "zarnel/base/zn_error.h"

namespace {

const char kUnknownVersion[] =
    "This server appears to be a Zarnel-compatible server. However, it is running a version of "
    "the ZNIP protocol unknown to this client.";
const char kPrompt[] = "\r\nCommand> ";
// One above the highest byte value, so that the end of input cannot be mistaken for data.
constexpr int kEnd = 256;

u64 protocol_error(const char* text) { return es_create(ZN_ERROR_PROTOCOL, "%s", text); }

// The connection ended after the server began to greet.
// A peer's orderly close is no socket error of its own.
u64 ended_error(cs_t* cs) {
  // The read error is merged in only if the peer did not close in order. When neither direction
  // has an error to give, the protocol error below is the answer.
  u64 es = cs_write_error(cs);
  if (!cs_peer_closed(cs)) es = es_merge(cs_read_error(cs), es);
  if (es) return es;
  return protocol_error(
      "This server appears to be a Zarnel-compatible server. However, it terminated the "
      "connection during the ZNIP phase.");
}

int next(i_stream* in) {
  const int c = is_peek_or_end(in);
  if (c != kEnd) is_advance(in);
  return c;
}

// Expects the bytes of `text` in order: 1 all came, 0 another byte, -1 the
// input ended.
int expect(i_stream* in, const char* text) {
  // Stops at the first byte that differs, which is consumed by then. The cast brings the text into
  // the 0 to 255 range of next(), as char may be signed.
  for (const char* p = text; *p; p++) {
    const int c = next(in);
    if (c == kEnd) return -1;
    if (c != static_cast<u8>(*p)) return 0;
  }
  return 1;
}

}  // namespace

u64 zn_client_znip_greeting(cs_t* cs) {
  i_stream* in = cs_get_log(cs);
  const char kZnip[] = "ZNIP";
  for (int i = 0; i < 4; i++) {
    const int c = next(in);
    // Only an end before the first byte gets this message; after "ZN" the end value merely differs
    // from 'I' and gives the one below.
    if (c == kEnd && i == 0)
      return protocol_error(
          "This server has either terminated the connection unexpectedly or is not a "
          "Zarnel-compatible server.");
    if (c != kZnip[i])
      return protocol_error(
          "This server is not a Zarnel-compatible server. It did not greet with \"ZNIP\" "
          "following connection.");
  }
  int c = next(in);
  if (c == kEnd) return ended_error(cs);
  if (c != '-') return protocol_error(kUnknownVersion);
  c = next(in);
  if (c == kEnd) return ended_error(cs);
  if (c == 'E') {
    const int r = expect(in, "XHAUSTED");
    if (r < 0) return ended_error(cs);
    if (r == 0) return protocol_error(kUnknownVersion);
    return es_create(ZN_ERROR_NETWORK_BUSY,
                     "The server has reached its maximum number of client connections. It is "
                     "unable to service this request at this time.");
  }
  if (c != 'V') return protocol_error(kUnknownVersion);
  c = next(in);
  if (c == kEnd) return ended_error(cs);
  if (c != '1') return protocol_error(kUnknownVersion);
  std::string collected;
  const u64 prompt_length = std::strlen(kPrompt);
  for (;;) {
    // Checked before the read: a greeting whose prompt ends on byte 2001 leaves the loop first,
    // while one of 2002 bytes is refused here.
    if (collected.size() == ZN_ZNIP_GREETING_LIMIT)
      return protocol_error(
          "This server appears to be a Zarnel-compatible server. However, its greeting message "
          "was implausibly long.");
    c = next(in);
    if (c == kEnd) return ended_error(cs);
    collected += static_cast<char>(c);
    // The size test keeps the unsigned subtraction from wrapping. Only the last 11 bytes are
    // compared, so a "Command>" without its blank does not end the greeting.
    if (c == ' ' && collected.size() >= prompt_length &&
        collected.compare(collected.size() - prompt_length, prompt_length, kPrompt) == 0)
      break;
  }
  o_stream* out = cs_get_output_stream(cs);
  os_put_string(out, "ZNTP-V1\r\n");
  // The server answers only once it has the command, so it must be sent before the wait for OK.
  os_flush(out);
  const int r = expect(in, "OK\r\n");
  if (r < 0) return ended_error(cs);
  if (r == 0)
    return protocol_error(
        "This server appears to be a Zarnel-compatible server. However, it did not reply OK in "
        "response to the ZNTP-V1 command.");
  return 0;
}

int zn_trans_interactive_server(cs_t* cs, log_object* log) {
  o_stream* out = cs_get_output_stream(cs);
  i_stream* in = cs_get_log(cs);
  rope* text = rope_create(nullptr);
  if (hx_net_addr_to_text(cs_get_local_address(cs), HX_NET_ADDR_NAME, text) != 0) {
    rope_set_cstr(text, "<cannot reverse map>");
  }
  os_printf(out, "ZNIP-V1 protocol on %s:%u.\r\n", rope_cstr(text), cs_get_local_port(cs));
  rope_clear(text);
  o_stream* banner = os_create();
  os_attach_rope(banner, text);
  zn_report_banner(banner, false);
  os_flush(banner);
  os_destroy(banner);
  os_printf(out, "This is %s for %s.\r\n", rope_cstr(text), "Linux");
  os_put_line(out, "Zarnel block store. Copyright the Zarnel developers; all rights reserved.\r");
  os_put_line(out, "To the extent permitted by law, all liability is excluded,\r");
  os_put_line(out, "including contractual, tort and other forms.\r");
  // The line end written here and the first prompt together form the 11 bytes the client waits
  // for.
  os_put_line(out, "Type HELP for help and QUIT to end the session.\r");
  // Stays 2 on every way out of the loop except the switch.
  int result = 2;
  for (;;) {
    os_put_string(out, "Command> ");
    os_flush(out);
    if (!server_read_line(in, text)) break;
    const char* line = rope_cstr(text);
    // Tested on the line as typed, so only capitals count, and it falls through: "YOHO there" gets
    // BOTRUM and then the unknown-command answer.
    if (std::strncmp(line, "YOHO", 4) == 0) os_put_line(out, "BOTRUM\r");
    if (*line == '\0') continue;
    if (log != nullptr)
      log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__, "ZNIP-V1 command \"%s\".", line);
    std::string command(line);
    // The cast is needed because toupper is undefined for negative values other than EOF.
    for (char& ch : command) ch = static_cast<char>(std::toupper(static_cast<u8>(ch)));
    if (command == "ZNTP-V1") {
      os_put_line(out, "OK\r");
      // The client waits for this answer before it goes on, and the flush at the top of the loop
      // is not reached again.
      os_flush(out);
      result = 0;
      break;
    }
    if (command == "QUIT" || command == "EXIT" || command == "LOGOUT" || command == "BYE") break;
    if (command == "HELP") {
      os_put_line(out, "   HELP            - Writes out this help message.\r");
      os_put_line(out,
                  "   ZNTP-V1         - Switch to the Zarnel Network Transaction Protocol V1.\r");
      os_put_line(out,
                  "                     You should only attempt this if you are a computer.\r");
      os_put_line(out, "   QUIT            - Terminates the interactive session.\r");
      os_put_line(out, "                     (EXIT, LOGOUT and BYE also work).\r");
    } else if (command == "TESTING123") {
      os_put_line(out, "Loud and clear!\r");
    } else {
      os_put_string(out, "Unknown command \"");
      os_put_string(out, command.c_str());
      os_put_line(out, "\".\r");
    }
  }
  rope_destroy(text);
  return result;
}
