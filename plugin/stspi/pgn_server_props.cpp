// A storage server's properties (through an open handle, or by name with a
// handle made for the one question, no login and no OST_OPEN_SERVER) and
// the host's ioctl: replication auto-registration and the adding of a
// detached event.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_log.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// The capability bits a newer appliance may announce that this plug-in
// understands; the host keeps its own value of every other bit.
constexpr uint32_t kCapabilityWhitelist[] = {
    20,  40,  50,  70,  80,  100, 120, 130, 140, 150, 160, 170, 180,
    190, 200, 210, 220, 230, 240, 250, 260, 270, 330, 350, 360, 380,
    390, 410, 440, 460, 480, 481, 500, 600, 640, 641, 642, 643, 644,
};
// Pins the length of the list, so adding or removing a capability fails to compile until this
// number is changed as well.
static_assert(sizeof(kCapabilityWhitelist) / sizeof(kCapabilityWhitelist[0]) == 39);
// FillServerInfo copies the capability words by the size of the host's array, so both sides must
// have the same number of words.
static_assert(static_cast<int>(OST_CAPABILITY_WORDS) ==
              static_cast<int>(STS_SERVER_CAPABILITY_WORDS));
// The switch loop in FillServerInfo is bounded by the wire's constant but writes into the host's
// array.
static_assert(static_cast<int>(OST_SERVER_SWITCHES) == static_cast<int>(STS_SERVER_SWITCHES));

// With this command the ioctl's argument is an array of five text pointers, read by
// AutorepRegister.
constexpr int kAutoRegister = 35435038;
constexpr int kAddDetachedEvent = 35435039;

// Bit 70, for instance, is bit 6 of word 2. `n` must lie inside the array: the highest number
// listed, 644, is bit 4 of word 20, so at least 21 words are needed.
bool Bit(const uint32_t* words, uint32_t n) { return ((words[n / 32] >> (n % 32)) & 1u) != 0; }

// Translates a wire reply into the host's structure, turning null texts into empty ones. `version`
// is the OST version of the connection, not its MI protocol, and selects how the capabilities are
// merged.
void FillServerInfo(sts_server_info_t* out, const ost_server_info& in, uint16_t version) {
  pgn_strlcpy(out->srv_server, in.server_name == nullptr ? "" : in.server_name,
              sizeof(out->srv_server));
  out->srv_word1 = in.srv_word1;
  out->srv_max_connections = in.max_connections;
  out->srv_word3 = in.srv_word3;
  pgn_strlcpy(out->srv_text, in.srv_text == nullptr ? "" : in.srv_text, sizeof(out->srv_text));
  // Only the exact value 1 counts as on; any other number in the reply becomes 0.
  for (int i = 0; i < OST_SERVER_SWITCHES; ++i) out->srv_switches[i] = in.srv_switches[i] == 1;
  // Up to version 9 the appliance's words replace the host's entirely, listed or not.
  if (version <= 9) {
    memcpy(out->srv_capabilities, in.capabilities, sizeof(out->srv_capabilities));
    return;
  }
  // From version 10 bits are only added, never cleared, so `out` is an input too and the caller
  // must have filled its capability words beforehand. An announced bit 50 sets bit 18 of word 1;
  // an announced bit 30 is not in the list and is ignored.
  for (uint32_t n : kCapabilityWhitelist) {
    if (Bit(in.capabilities, n)) out->srv_capabilities[n / 32] |= 1u << (n % 32);
  }
}

}  // namespace

// Sends the request on an already opened handle and fills `info` only when the call succeeds; on
// failure the caller's structure keeps its contents.
int pgn_get_server_prop(server_handle_t* sh, sts_server_info_t* info) {
  static const char kFn[] = "pgn_get_server_prop";
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "sh=%p", static_cast<void*>(sh)) != 0) return PGN_EINIT;
  pgn_error_t rc = 0;
  if (sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Server handle does not contain connection object.\n");
    rc = PGN_EINVAL;
  } else {
    const ost_get_server_prop_rep* reply = nullptr;
    rc = PGN_SH_CALL(sh, lh, OST_GET_SERVER_PROP, nullptr, &reply,
                     (pgn_reply_words{" Send Failed:", ".", ".", nullptr, nullptr}));
    if (rc == 0) FillServerInfo(info, reply->info, sh->ssh_connection->version);
  }
  // `info` is read here even after a failure, when it still holds the caller's own value, so it
  // must point to an initialised structure in either case.
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) sh=%p MAXCONN %d\n", kFn,
          getStsErrStr(rc), rc, static_cast<void*>(sh),
          static_cast<int>(info->srv_max_connections));
  return rc;
}

namespace {

// Handed to the call in PropByName through pgn_reply_words, giving this request its own wording
// for an error status.
bool ByNameStatusLine(void* log_handle, const char*, pgn_error_t code, uint32_t,
                      const pgn_reply_words&) {
  PGN_LOG(PGN_LOG_ERROR, log_handle, "Received OST_GET_SERVER_PROP_BYNAME error(%d) from server.\n",
          code);
  return true;
}

// Asks `sh` (version checked, not logged in) for the properties of its
// server.
pgn_error_t PropByName(server_handle_t* sh, void* lh, sts_server_info_t* info) {
  // The nothrow form turns a lack of memory into PGN_EMALLOC; this path does not run inside the
  // open frame that catches exceptions.
  std::unique_ptr<char[]> name(new (std::nothrow) char[PGN_SERVER_NAME_SIZE]);
  if (name == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory Allocation Failure.\n");
    return PGN_EMALLOC;
  }
  pgn_strlcpy(name.get(), sh->server_name, PGN_SERVER_NAME_SIZE);
  // The request points into the local buffer, which therefore has to live until the call has
  // returned.
  ost_server_name_req req = {name.get()};
  const ost_get_server_prop_byname_rep* reply = nullptr;
  const pgn_error_t rc =
      PGN_SH_CALL(sh, lh, OST_GET_SERVER_PROP_BYNAME, &req, &reply,
                  (pgn_reply_words{" Sending failed:", ".", ".", nullptr, ByNameStatusLine}));
  if (rc == 0) FillServerInfo(info, reply->info, sh->ssh_connection->version);
  return rc;
}

}  // namespace

// Builds a temporary handle, exchanges versions, asks the question and releases the handle on
// success and failure alike. The open-handle count is never touched, so such a query does not make
// the plug-in look busy.
int pgn_get_server_prop_byname(void* log_handle, const char* name, sts_server_info_t* info) {
  static const char kFn[] = "pgn_get_server_prop_byname";
  if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, kFn, "serverName=%s", name) != 0) return PGN_EINIT;
  char server_name[PGN_SERVER_NAME_SIZE];
  char host[PGN_SERVER_NAME_SIZE];
  pgn_error_t rc = pgn_parse_server_name(name, server_name, host);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Failed to  parse the Server Name: %s.\n", name);
    rc = PGN_ESERVER;
  } else {
    // Stays null when the creation fails, which makes the shared release below harmless on that
    // path.
    server_handle_t* sh = nullptr;
    rc = ostCreateServerHandle(&sh, reinterpret_cast<uint64_t>(log_handle), server_name, host);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, log_handle, "Failed to Create a Server Handle.\n");
    } else {
      // Cannot be skipped although there is no login: it stores the OST version by which
      // FillServerInfo chooses between copying and merging the capabilities.
      rc = pgn_check_server_version(sh, log_handle);
      if (rc == 0) rc = PropByName(sh, log_handle, info);
    }
    // A handle made for this question only: no OST_CLOSE_SERVER.
    pgn_free_server_handle(sh);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), log_handle, "EXIT %s: (%s:%d) serverName=%s\n", kFn,
          getStsErrStr(rc), rc, name);
  return rc;
}

namespace {

// OST_LSU_AUTOREP_REGISTER with the five texts of the host's array.
int AutorepRegister(server_handle_t* sh, const char* const* a) {
  static const char kFn[] = "pgn_autorep_register";
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "sh=%p", static_cast<void*>(sh)) != 0) return PGN_EINIT;
  pgn_error_t rc = 0;
  if (sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Server Handle has no Connection object\n");
    rc = PGN_EINVAL;
  } else if (a == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "ioctl arguments are Null\n");
    rc = PGN_EINVAL;
  } else {
    // Null entries become empty texts, so both the log line and the request have something to
    // read. All five slots are read regardless, so the host's array must have at least five.
    char* t[5];
    for (int i = 0; i < 5; ++i) t[i] = const_cast<char*>(a[i] == nullptr ? "" : a[i]);
    PGN_LOG(PGN_LOG_DEBUG, lh, "Call autorep register for (%s(%s)/%s -> %s/%s)\n", t[2], t[3], t[1],
            sh->server_name, t[0]);
    // The request's order differs from the array's: entries 1 and 2 change places, so a, b, c, d,
    // e goes out as a, c, b, d, e, followed by a 0.
    ost_lsu_autorep_register_req req = {t[0], t[2], t[1], t[3], t[4], 0};
    const ost_status_reply* reply = nullptr;
    rc = PGN_SH_CALL(sh, lh, OST_LSU_AUTOREP_REGISTER, &req, &reply,
                     (pgn_reply_words{" send failed:", "", "", nullptr, nullptr}));
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) sh=%p\n", kFn, getStsErrStr(rc),
          rc, static_cast<void*>(sh));
  return rc;
}

}  // namespace

// Dispatches on the command number and returns the worker's code unchanged.
int pgn_ioctl_v9(server_handle_t* sh, int cmd, void* args) {
  static const char kFn[] = "pgn_ioctl_v9";
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "sh=%p, cmd=%d, args=%p", static_cast<void*>(sh), cmd,
                args) != 0) {
    return PGN_EINIT;
  }
  // This starting value is also the answer for an unknown command and for a detached event without
  // arguments, since neither path assigns another.
  pgn_error_t rc = PGN_EINVAL;
  // Protocol 3 is refused and 4 is served. A null handle or one without a connection reports
  // version 0, so it is turned away here before any worker uses it.
  if (pgn_server_version(sh) <= 3) {
    rc = PGN_EINVAL;
  } else if (cmd == kAutoRegister) {
    rc = AutorepRegister(sh, static_cast<const char* const*>(args));
  } else if (cmd == kAddDetachedEvent) {
    // Three words: the payload type, the payload, where the event id goes.
    void* const* words = static_cast<void* const*>(args);
    if (words == nullptr) {
      PGN_LOG(PGN_LOG_ERROR, lh, "ioctl arguments are Null\n");
    } else {
      // The first word is the number itself stored in a pointer-sized slot, not the address of
      // one, so it is converted and not dereferenced. The other two are real pointers and are
      // passed on as they are.
      const auto type = static_cast<sts_uint32_t>(reinterpret_cast<uintptr_t>(words[0]));
      rc = pgn_add_detached_event(sh, type, words[1], static_cast<sts_uint64_t*>(words[2]));
    }
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) sh=%p\n", kFn, getStsErrStr(rc),
          rc, static_cast<void*>(sh));
  return rc;
}
