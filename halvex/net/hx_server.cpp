/*
 * Runs the master process of a TCP server from start to shutdown, and stops a running one from
 * another process. A caller fills a server record, and server_start checks privileges and the PID
 * file, binds the listening socket, optionally goes into the background and enters master_loop.
 * That loop takes the PID lock, drops privileges, then accepts connections, filters them by
 * address and hands them to a thread pool or serves them itself. The record carries the shared
 * state: listener, pool and PID handle are set along the way and cleared once released. Stopping
 * works through the PID file: server_stop finds it, checks who holds its lock, signals that
 * process and waits for its exit.
 */
#include "halvex/net/hx_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_pid_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_server_thread.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"

namespace {

// Backs the pointer returned by server_program_word. Being thread-local, it keeps threads from
// overwriting each other's word, but the next call on the same thread rewrites it.
thread_local std::string t_word;
// Replaces ms_pause for the wait after a failed accept when set; null selects ms_pause. It
// receives the length, 1000, and an error it returns is freed by the master loop.
server_pause_fn g_accept_pause = nullptr;

// Picks the article from the first letter of the program word: "server" gives "a", a word starting
// with "a" gives "an".
const char* article(bool capital) {
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(server_program_word()[0])));
  // strchr also finds the terminating NUL of its search string, so a zero character would count as
  // a vowel without the second test.
  bool vowel = std::strchr("aeiou", c) != nullptr && c != '\0';
  if (capital) return vowel ? "An" : "A";
  return vowel ? "an" : "a";
}

std::string capitalised(const char* w) {
  std::string s = w;
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

const char* text_or(const rope* r, const char* none) { return r ? rope_cstr(r) : none; }

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void initerr(server* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void initerr(server* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  os_vprintf(s->initerr, format, args);
  va_end(args);
  // Flushed at once because some of these messages announce a long wait, such as the retries for a
  // busy port in server_start.
  os_flush(s->initerr);
}

// ------------------------------------------------------------ privileges

bool groups_are(const std::vector<gid_t>& want) {
  // A size of 0 asks just for the count, which then sizes the buffer for the real call. A list
  // that changes its size between the two calls counts as a mismatch.
  int n = getgroups(0, nullptr);
  if (n < 0) return false;
  std::vector<gid_t> have(static_cast<size_t>(n));
  if (n > 0 && getgroups(n, have.data()) != n) return false;
  // Compares the lists as sets by looking up each side in the other, so order and duplicates do
  // not matter: {5, 7, 5} equals {7, 5}. One direction alone would miss either a leftover group or
  // one that was not granted.
  for (gid_t g : have)
    if (std::find(want.begin(), want.end(), g) == want.end()) return false;
  for (gid_t g : want)
    if (std::find(have.begin(), have.end(), g) == have.end()) return false;
  return true;
}

u64 verify_failed(const char* what) {
  return es_create(ES_SYSTEM_REFUSED, "The process's %s did not change as requested.", what);
}

// Resolves the group text to a gid; the texts of unknown names.
u64 resolve_group(const char* text, gid_t* gid, std::string* user_of_group) {
  size_t n = std::strlen(text);
  // The form "group(user)" means the group of that user. The wrapper takes 7 characters, so more
  // than 7 guarantees at least one between the parentheses: "group(web)" has length 10 and yields
  // the 3 characters from offset 6, "web".
  if (n > 7 && std::strncmp(text, "group(", 6) == 0 && text[n - 1] == ')') {
    std::string user(text + 6, n - 7);
    while (!user.empty() && user.front() == ' ') user.erase(0, 1);
    while (!user.empty() && user.back() == ' ') user.pop_back();
    ms_user_record rec;
    if (!ms_get_user_record(user.c_str(), &rec))
      return es_create(ES_INVALID_ARGUMENT,
                       "The username \"%s\" specified in \"group(%s)\" does not exist.",
                       user.c_str(), user.c_str());
    *gid = rec.gid;
    *user_of_group = user;
    return 0;
  }
  // A plain group name goes through the lookup, where a negative id means not found. user_of_group
  // stays empty on this path, which is how setgid_refused later tells the two forms apart.
  i64 id = ms_get_group_id(text);
  if (id < 0) return es_create(ES_NOT_FOUND, "The group \"%s\" does not exist.", text);
  *gid = static_cast<gid_t>(id);
  return 0;
}

u64 setgid_refused(const char* group_text, const std::string& user_of_group, gid_t gid) {
  // A filled user_of_group means the setting had the "group(user)" form, so the message explains
  // which group that user led to. The group name is looked up again from the gid and shown as "?"
  // if it has no entry.
  if (!user_of_group.empty()) {
    struct group* g = getgrgid(gid);
    return es_create(ES_SYSTEM_REFUSED,
                     "The username \"%s\" specified in \"group(%s)\" exists.\nIts group is \"%s\" "
                     "and its GID is %lu.\nHowever, the process was unable to change to this GID.",
                     user_of_group.c_str(), user_of_group.c_str(), g ? g->gr_name : "?",
                     static_cast<unsigned long>(gid));
  }
  return es_create(ES_SYSTEM_REFUSED,
                   "The specified group \"%s\" exists and has a GID of %lu.\nHowever, the process "
                   "was unable to change to this GID.",
                   group_text, static_cast<unsigned long>(gid));
}

// Changes group, then user. Supplementary groups follow the new identity
// (root's would otherwise stay), and what changed is verified.
u64 change_identity(server* s) {
  const char* group_text = rope_cstr(s->group);
  const char* user_text = rope_cstr(s->user);
  // An asterisk means "leave as it is". With both set to it the function returns before touching
  // or verifying anything.
  bool change_group = std::strcmp(group_text, "*") != 0;
  bool change_user = std::strcmp(user_text, "*") != 0;
  if (!change_group && !change_user) return 0;
  // The starting value is the current group. An explicit group setting replaces it, and otherwise
  // a user change brings in that user's own group from the record.
  gid_t gid = getegid();
  std::string user_of_group;
  u64 es = 0;
  if (change_group) {
    es = resolve_group(group_text, &gid, &user_of_group);
    if (es) {
      es_add(es, "Error changing %s %s process's GID.", "master", server_program_word());
      return es;
    }
  }
  // Filled only when a user change is requested, so each later use of it must stay behind
  // change_user.
  ms_user_record rec;
  if (change_user) {
    if (!ms_get_user_record(user_text, &rec)) {
      es = es_create(ES_NOT_FOUND, "The user \"%s\" does not exist.", user_text);
      es_add(es, "Error changing %s %s process's UID.", "master", server_program_word());
      return es;
    }
    if (!change_group) gid = rec.gid;
  }
  // Read before any id changes, because the answer decides whether the supplementary groups can be
  // set at all and whether they are verified afterwards.
  bool root = geteuid() == 0;
  std::vector<gid_t> groups;
  bool groups_changed = false;
  if (change_user) {
    // Setting supplementary groups needs privilege, so a failure is an error only for root.
    // Another user may still be "changing" to the identity it already has, and then goes on with
    // its present groups.
    if (initgroups(rec.name, gid) != 0 && root) {
      es = es_create_errno("Error setting the supplementary groups of \"%s\".", rec.name);
    } else {
      groups_changed = root;
      int n = 64;
      groups.resize(64);
      // getgrouplist returns a negative value when the buffer is too small and writes the needed
      // count to n. With 80 groups the first call fails with n = 80, and the second fills a vector
      // of that size.
      if (getgrouplist(rec.name, gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        getgrouplist(rec.name, gid, groups.data(), &n);
      }
      // On success n holds the number of entries written, so this cuts the 64 slots down to the
      // real list that groups_are compares against.
      groups.resize(static_cast<size_t>(n));
    }
  } else if (root) {
    // With a group change but no user change, root's supplementary list shrinks to the one new
    // group.
    if (setgroups(1, &gid) != 0) es = es_create_errno("Error setting the supplementary groups.");
    groups = {gid};
    groups_changed = true;
  }
  // The group has to change before the user: once the process has given up root's user id it no
  // longer has the right to set its group ids.
  if (!es && !ms_set_group_id(gid)) es = setgid_refused(group_text, user_of_group, gid);
  if (es) {
    es_add(es, "Error changing %s %s process's GID.", "master", server_program_word());
    return es;
  }
  if (change_user && !ms_set_user_id(rec.uid)) {
    es = es_create(ES_SYSTEM_REFUSED,
                   "The user \"%s\" exists and has a UID of %lu.\nHowever, the process was unable "
                   "to change to this UID.",
                   user_text, static_cast<unsigned long>(rec.uid));
    es_add(es, "Error changing %s %s process's UID.", "master", server_program_word());
    return es;
  }
  gid_t rg, eg, sg;
  // Checks real, effective and saved ids. An old value left in the saved id would let the process
  // switch back later, even though the effective id looks right.
  if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid)
    return verify_failed("group ids");
  if (groups_changed && !groups_are(groups)) return verify_failed("supplementary groups");
  if (change_user) {
    uid_t ru, eu, su;
    if (getresuid(&ru, &eu, &su) != 0 || ru != rec.uid || eu != rec.uid || su != rec.uid)
      return verify_failed("user ids");
    // Proves the drop is permanent by trying to undo it: for a target other than root, setuid(0)
    // has to fail. If it succeeds, startup ends with an error.
    if (rec.uid != 0 && setuid(0) == 0) return verify_failed("user id (root regained)");
  }
  return 0;
}

// ------------------------------------------------------------ master loop

void periodic_step(server* s, u64 accepted) {
  // Signals are looked at first, so the periodic callback already runs with an up-to-date
  // termination state. master_loop calls this once before its first wait and then after each wait,
  // so about once a second when idle.
  ms_detect_pending_signals(false);
  if (s->periodic) s->periodic(s, accepted);
  log_flush(s->log);
}

bool filter_matches(server* s, const hx_net_addr_t* a, const rope* filter) {
  bool matched = false;
  u64 es = hx_net_addr_match_filter(a, rope_cstr(filter), &matched);
  // A filter that cannot be evaluated is logged and counts as no match, so a broken pattern
  // refuses connections instead of letting them in.
  if (es) {
    server_log(s->log, LOG_ERROR, "Address filter \"%s\" failed: %s", rope_cstr(filter),
               es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    return false;
  }
  return matched;
}

// The format must contain exactly two %s, first for the program word and then for the error text.
// An error while closing is logged and goes no further.
void destroy_connection(server* s, cs_t* cs, const char* format) {
  u64 es = cs_destroy(cs);
  if (es) {
    server_log(s->log, LOG_SEVERE, format, server_program_word(), es_text(es, ES_LAYOUT_LINE));
    es_free(es);
  }
}

// False when the connection was refused (and destroyed).
bool admit(server* s, cs_t* cs) {
  const char* w = server_program_word();
  rope* local = rope_create(nullptr);
  rope* remote = rope_create(nullptr);
  // Both addresses are turned into text up front, while the connection still exists, so that a
  // refusal can name both ends.
  u64 es = hx_net_addr_to_text(cs_get_local_address(cs), HX_NET_ADDR_NUMERIC, local);
  HX_ASSERT(es == 0, "Bad server network address object.");
  if (es) es_free(es);
  es = hx_net_addr_to_text(cs_get_remote_address(cs), HX_NET_ADDR_NUMERIC, remote);
  HX_ASSERT(es == 0, "Bad client network address object.");
  if (es) es_free(es);
  bool ok = true;
  // The local address is tested against the server pattern first, then the remote one against the
  // client pattern. The first mismatch logs and destroys the connection, so it is destroyed at
  // most once.
  if (!filter_matches(s, cs_get_local_address(cs), s->server_ip)) {
    server_log(s->log, LOG_SEVERE,
               "The %s rejected a connection from %s to %s because the %s's IP address did not "
               "match the master %s's IP pattern of\"%s\".",
               w, rope_cstr(remote), rope_cstr(local), w, w, rope_cstr(s->server_ip));
    ok = false;
    es = cs_destroy(cs);
    if (es) {
      server_log(s->log, LOG_SEVERE,
                 "Error closing TCP inbound connection after master %s IP pattern failure. %s", w,
                 es_text(es, ES_LAYOUT_LINE));
      es_free(es);
    }
  } else if (!filter_matches(s, cs_get_remote_address(cs), s->client_ip)) {
    server_log(s->log, LOG_SEVERE,
               "The %s rejected a connection from %s to %s because the client's IP address did not "
               "match the master %s's Client IP pattern of \"%s\".",
               w, rope_cstr(remote), rope_cstr(local), w, rope_cstr(s->client_ip));
    ok = false;
    es = cs_destroy(cs);
    if (es) {
      server_log(s->log, LOG_SEVERE,
                 "Error closing TCP inbound connection after master Client IP pattern failure. %s",
                 es_text(es, ES_LAYOUT_LINE));
      es_free(es);
    }
  }
  rope_destroy(local);
  rope_destroy(remote);
  return ok;
}

// Waits up to a second for a connection to accept. A termination signal
// ends the wait at once through the signal thread's self-pipe (which stays
// readable from then on), rather than at the end of the second.
u64 wait_for_client(hx_socket_t* listener, bool* ready) {
  *ready = false;
  // The second entry is the signal pipe. If there is none its descriptor is negative, and the
  // count of 1 leaves it out of the poll.
  pollfd p[2] = {{hx_socket_get_fd(listener), POLLIN, 0}, {ms_get_signal_pipe_fd(), POLLIN, 0}};
  const nfds_t n = p[1].fd >= 0 ? 2 : 1;
  int rc;
  do {
    // An interrupted poll starts again with the full 1000 ms, so a stream of signals can stretch
    // the wait beyond a second. A timeout returns 0, which leaves ready false and is no error.
    rc = poll(p, n, 1000);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return es_create_errno("poll() failed.");
  *ready = (p[0].revents & POLLIN) != 0;
  return 0;
}

u64 master_loop(server* s) {
  const char* w = server_program_word();
  // The lock is taken before change_identity, while the process still has the rights it was
  // started with, and after any move to the background, so that it belongs to the process that
  // stays.
  if (s->pid_file) {
    u32 status = PID_FILE_FAILED, pid = 0;
    file_object* f = nullptr;
    u64 es = pid_file_lock(s->log, 0, s->pid_file, &status, &pid, &f);
    if (es) {
      es_add(es, "Error locking pidfile at %s.", s->pid_file);
      return es;
    }
    if (status != PID_FILE_LOCKED)
      return es_create(ES_ALREADY_EXISTS, "%s %s is already running!", article(true), w);
    // The handle stays in the record for the life of the server, since the lock is the proof that
    // it is running. server_destroy releases it and deletes the file.
    s->pid_handle = f;
  }
  // The listening socket is already bound at this point, so a port that needs root still works
  // after the drop.
  u64 es = change_identity(s);
  if (es) return es;
  if (s->max_memory != 0 && s->set_memory) s->set_memory(s->max_memory);
  if (s->server_dir && !rope_is_empty(s->server_dir)) {
    // Done under the new identity, so a directory that the configured user cannot enter fails
    // here, at startup.
    es = ms_chdir(rope_cstr(s->server_dir), rope_length(s->server_dir));
    if (es) {
      es_add(es,
             "Error attempting to set the current directory to  \"%s\" as specified in the %s's "
             "configuration.",
             rope_cstr(s->server_dir), w);
      return es;
    }
  }
  if (s->background) {
    // Reported after the lock, identity and directory steps have succeeded. The id printed is that
    // of the background process, not of the one the user launched.
    initerr(s, "The %s %s process was successfully started.\n", s->name, w);
    initerr(s, "The process ID of the master %s process is %lu.\n", w,
            static_cast<unsigned long>(getpid()));
  }
  es = server_pool_create(s->log, s->hard_timeout_s, s, &s->pool);
  if (es) return es;
  periodic_step(s, 0);
  u64 accepted = 0;
  bool accept_failed = false;
  for (;;) {
    if (accept_failed) {
      // A pending connection that cannot be accepted (no descriptors left)
      // keeps the socket readable: wait before the next round instead of
      // spinning and flooding the log.
      u64 pause_es = g_accept_pause ? g_accept_pause(1000) : ms_pause(1000);
      if (pause_es) es_free(pause_es);  // a termination: seen below
      accept_failed = false;
    }
    bool ready = false;
    es = wait_for_client(s->listener, &ready);
    if (es) {
      es_add(es, "Socket read poll error.");
      log_errstack(s->log, LOG_SEVERE, nullptr, nullptr, 0, es);
      break;
    }
    // Tested right after the wait and again after periodic_step, because that step is where a
    // pending signal may first be noticed. In the second case the loop goes round once more and
    // leaves here.
    if (ms_is_terminating()) break;
    periodic_step(s, accepted);
    if (!ready || ms_is_terminating()) continue;
    cs_t* cs = nullptr;
    es = cs_accept(s->listener, s->timeout_ms, s->log, &cs);
    if (es) {
      server_log(s->log, LOG_SEVERE, "Error accepting a TCP inbound connection (master %s). %s", w,
                 es_text(es, ES_LAYOUT_LINE));
      es_free(es);
      // One failed accept must not end the server. The error is cleared so that it is not returned
      // at shutdown, and the flag brings in the pause at the top of the loop.
      es = 0;
      accept_failed = true;
      continue;
    }
    // No error and no connection simply means there was nothing to accept after all.
    if (!cs) continue;
    if (!admit(s, cs)) continue;
    // Counts admitted connections only. The number is passed to the periodic callback and labels
    // the child log of a connection served by the master itself.
    ++accepted;
    // A limit of 0 turns the pool off: the connection is then served on the master's own thread,
    // and nothing else is accepted until the callback returns.
    if (s->max_clients != 0) {
      u32 active = server_pool_active_count(s->pool);
      if (active < s->max_clients) {
        // high_watermark holds the next count worth reporting. Starting from 0, the first client
        // gives 1 >= 0, logs 1 and stores 2; a second at the same time gives 2 >= 2, logs 2 and
        // stores 3. Falling back to one client then logs nothing.
        if (active + 1 >= s->high_watermark) {
          s->high_watermark = active + 2;
          server_log(s->log, LOG_INFORMATION, "New %s client high watermark reached at %u (of %u).",
                     w, active + 1, s->max_clients);
        }
        // The pool has the connection from here on, so the loop must skip the destroy call at its
        // end.
        server_pool_add(s->pool, cs);
        continue;
      }
      server_log(
          s->log, LOG_ERROR,
          "The master %s hit its client limit of %u. As a result, the master %s terminated a "
          "connection. To increase the client limit, increase the MaxClients setting in the "
          "master record of your %s %s configuration file.",
          w, s->max_clients, w, s->name, w);
      // The callback gets a chance to answer the client before the connection is closed below.
      if (s->reject) s->reject(cs);
    } else {
      rope* peer = cs_get_peer_text(cs);
      log_object* child = log_create_child(s->log, "[%lu]", static_cast<unsigned long>(accepted));
      s->connection(s, cs, child);
      log_destroy_child(child);
      rope_destroy(peer);
    }
    // Reached by connections over the limit and by those served on the master's thread; in both
    // cases the master still owns them.
    destroy_connection(s, cs, "Error closing TCP inbound connection (master %s). %s");
  }
  // Closed before the pool is stopped, so no new clients arrive during the shutdown. Clearing the
  // pointer keeps server_start from closing it a second time.
  hx_socket_close(s->listener);
  s->listener = nullptr;
  // The loop also ends on a poll failure, and then there is no signal to report.
  if (ms_is_terminating()) {
    if (ms_is_hard_terminating())
      server_log(s->log, LOG_NOTICE,
                 "Received HARD termination signal. Immediately shutting down ...");
    else if (ms_is_soft_terminating())
      server_log(
          s->log, LOG_NOTICE,
          "Received SOFT termination signal. Cancelling operations before shutting down ...");
    else
      HX_FAIL("Received unknown termination signal.");
    int sig = ms_get_termination_signal();
    if (sig > 0) {
      rope* name = ms_signal_name(sig);
      if (name) {
        server_log(s->log, LOG_NOTICE, "Termination signal: %s.", rope_cstr(name));
        rope_destroy(name);
      }
    }
  }
  // The pointer is cleared so that neither server_start nor server_active_count uses the stopped
  // pool.
  server_pool_stop(s->pool);
  s->pool = nullptr;
  // Zero after a termination signal, or the poll error that ended the loop.
  return es;
}

}  // namespace

// ------------------------------------------------------------ record

void server_set_accept_pause(server_pause_fn fn) { g_accept_pause = fn; }

const char* server_program_word() {
  t_word = hx_identity_server_name();
  for (char& c : t_word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The fallback guarantees at least one character, which article() relies on when it reads the
  // first one.
  if (t_word.empty()) t_word = "server";
  return t_word.c_str();
}

// Returns a record that is not ready for use yet: the log, the two output streams, the address
// patterns, directory, user, group and connection callback must be filled in before server_check
// accepts it.
server* server_parameters_create() {
  auto* s = static_cast<server*>(mb_allocate(sizeof(server)));
  // Zeroing gives the optional settings their "off" value: no PID file, no periodic callback, no
  // retries for the port, and a client limit of 0, which means no pool.
  std::memset(s, 0, sizeof(server));
  s->mag1 = SERVER_MAG1;
  s->name = "Generic Server";
  s->mag2 = SERVER_MAG2;
  return s;
}

// Guards most public functions that take a record. The two marks reveal a pointer to something
// else or a damaged record. listen_ip is left out on purpose of the null checks, since null there
// stands for all addresses.
void server_check(const server* s) {
  HX_ASSERT(s != nullptr, "Server is NULL.");
  if (!s) return;
  HX_ASSERT(s->mag1 == SERVER_MAG1, "Server Mag1.");
  HX_ASSERT(s->name != nullptr, "Server name is NULL.");
  HX_ASSERT(s->log != nullptr, "Server log is NULL.");
  HX_ASSERT(s->initerr != nullptr, "Server initerr is NULL.");
  HX_ASSERT(s->diag != nullptr, "Server diag is NULL.");
  HX_ASSERT(s->server_ip != nullptr, "Server IP is NULL.");
  HX_ASSERT(s->client_ip != nullptr, "Client IP is NULL.");
  HX_ASSERT(s->port <= 65535, "Server port not in [0,65535].");
  HX_ASSERT(s->server_dir != nullptr, "Server Dir is NULL.");
  HX_ASSERT(s->user != nullptr, "Server user is NULL.");
  HX_ASSERT(s->group != nullptr, "Server group is NULL.");
  HX_ASSERT(s->connection != nullptr, "Server connection is NULL.");
  HX_ASSERT(s->mag2 == SERVER_MAG2, "Server Mag2.");
}

// Call it after server_start has returned, since the listener and pool are released there and not
// here. The record owns its six ropes; the log, the streams and the plain strings stay with the
// caller.
void server_destroy(server* s) {
  server_check(s);
  if (s->pid_handle) {
    // Failing to remove the PID file is just a warning, as the rest of the record still has to be
    // freed.
    u64 es = pid_file_unlock_and_delete(s->log, 0, s->pid_handle);
    if (es) {
      log_errstack(s->log, LOG_WARNING, nullptr, nullptr, 0, es);
      es_free(es);
    }
    s->pid_handle = nullptr;
  }
  for (rope* r : {s->listen_ip, s->server_ip, s->client_ip, s->server_dir, s->user, s->group})
    if (r) rope_destroy(r);
  // The marks are inverted before the memory is given back, which makes a leftover pointer likely
  // to fail server_check.
  s->mag1 = ~SERVER_MAG1;
  s->mag2 = ~SERVER_MAG2;
  mb_free(s);
}

void server_set_max_clients(server* s, u32 n) {
  server_check(s);
  // Zero would not mean "no clients" but would switch the master loop to serving connections
  // itself.
  HX_ASSERT(n != 0, "Attempted to set MaxClients to 0.");
  server_log(s->log, LOG_NOTICE, "Server setting MaxClients changed from %u to %u.", s->max_clients,
             n);
  // Takes effect with the next accepted connection, because the loop reads the limit each time.
  // Clients already connected stay, even above a lowered limit, and the socket's backlog keeps its
  // size from the start.
  s->max_clients = n;
  server_log(s->log, LOG_NOTICE, "Current server connection count is %u.", server_active_count(s));
}

// Without a pool the count is 0, even while the master serves a connection on its own thread.
u32 server_active_count(server* s) { return s->pool ? server_pool_active_count(s->pool) : 0; }

// Asks the socket instead of returning the configured value, which matters for port 0, where the
// system picks a free one. Returns 0 while nothing is listening.
u16 server_get_port(const server* s) {
  if (!s->listener) return 0;
  u16 port = 0;
  u64 es = hx_socket_addr_get_port(hx_socket_get_local_addr(s->listener), &port);
  if (es) es_free(es);
  return port;
}

void server_log(log_object* log, u32 level, const char* format, ...) {
  // Longer messages are cut to 511 characters plus the NUL. The finished text is then passed on as
  // an argument, so a percent sign inside it is not read as a format.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_printf(log, level, nullptr, nullptr, 0, "[%d] %s", 0, text);
}

u64 server_start(server* s) {
  server_check(s);
  const char* w = server_program_word();
  u64 es = 0;
  // Checked first, before the PID file or the port is touched.
  if (s->needs_superuser && !ms_is_superuser()) {
    es =
        es_create(ES_INSUFFICIENT_PRIVILEGE,
                  "The %s configuration you specified requires superuser powers to operate "
                  "effectively (see the NeedsSuper field).\nThe current process does not have such "
                  "powers and so the %s will not be started.",
                  w, w);
    es_add(es, "Error starting the server.");
    return es;
  }
  // A trial lock, made while errors can still reach the caller: in the background case the real
  // one is taken only after the process has detached. The lock is given back at once and
  // master_loop must win it again.
  if (s->pid_file) {
    u32 status = PID_FILE_FAILED, pid = 0;
    file_object* f = nullptr;
    es = pid_file_lock(s->log, 0, s->pid_file, &status, &pid, &f);
    if (es) {
      es_add(es, "Error determining if server is already running.");
    } else if (status == PID_FILE_HELD) {
      es = es_create(ES_ALREADY_EXISTS,
                     "The %s's PID file \"%s\" contains a PID value of %lu and a process with that "
                     "PID exists.\nIn addition, the PID file is locked.",
                     w, s->pid_file, static_cast<unsigned long>(pid));
      es_add(es, "Cannot start %s as %s %s is already running!\n", w, article(false), w);
    } else if (status == PID_FILE_LOCKED) {
      // The lock does not survive daemon(): the master loop takes it again.
      es = pid_file_unlock_and_delete(s->log, 0, f);
    }
    if (es) {
      es_add(es, "Error starting the server.");
      return es;
    }
  }
  const char* host = s->listen_ip && !rope_is_empty(s->listen_ip) ? rope_cstr(s->listen_ip) : "*";
  // The queue of waiting connections is as long as the client limit but at least 20: a limit of 5
  // gives 20, a limit of 100 gives 100.
  u32 backlog = s->max_clients > 20 ? s->max_clients : 20;
  u32 options = HX_SOCKET_OPT_NODELAY | HX_SOCKET_OPT_REUSEADDR | HX_SOCKET_OPT_KEEPALIVE;
  // Bound here, ahead of change_identity in master_loop, so that ports reserved for root can be
  // used by a server that later runs as another user.
  es = hx_socket_create_server(host, s->port, backlog, options, &s->listener);
  if (es && s->port_timeout > 0) {
    initerr(s, "Trying to acquire port %lu...", static_cast<unsigned long>(s->port));
    // port_timeout counts retries one second apart: with 30, the port is tried up to 30 more times
    // after the first failure. The previous error is freed before each new attempt.
    for (u64 i = 0; es && i < s->port_timeout; ++i) {
      es_free(es);
      es = ms_pause(1000);
      // An interrupted pause gives up the wait, and its error is what the caller sees.
      if (es) break;
      es = hx_socket_create_server(host, s->port, backlog, options, &s->listener);
    }
  }
  if (es) {
    es_add(es, "Error creating server socket.");
    es_add(es, "Error starting the server.");
    return es;
  }
  if (s->background) {
    initerr(s, "%s %s will be started in the background.\n", s->name, w);
    if (ms_daemonise() < 0) {
      es = es_create_errno("Could not daemonise %s %s (the daemon() call failed).", s->name, w);
    } else {
      // Has to come after the move to the background: a fork carries over just the calling thread,
      // so one started earlier would be lost.
      ms_start_signal_thread();
      es = master_loop(s);
    }
  } else {
    es = master_loop(s);
  }
  // Cleans up after master_loop has returned early, for instance when the identity change failed.
  // After a normal shutdown both pointers are already null.
  if (s->listener) {
    hx_socket_close(s->listener);
    s->listener = nullptr;
  }
  if (s->pool) {
    server_pool_stop(s->pool);
    s->pool = nullptr;
  }
  if (es) es_add(es, "Error starting the server.");
  return es;
}

// ------------------------------------------------------------ parameters

void server_log_parameters(server* s) {
  server_check(s);
  const char* w = server_program_word();
  log_object* l = s->log;
  server_log(l, LOG_NOTICE, "==========(%s Master %s Started)==========", s->name,
             capitalised(w).c_str());
  char size[64];
  server_log(l, LOG_DEBUG, "Server name        = %s", s->name);
  server_log(l, LOG_DEBUG, "Background?        = %s", s->background ? "Yes" : "No");
  // The one rope here that may be null, shown as "*", the same meaning server_start gives it.
  server_log(l, LOG_DEBUG, "Listen IP          = %s", text_or(s->listen_ip, "*"));
  server_log(l, LOG_DEBUG, "Server IP          = %s", rope_cstr(s->server_ip));
  server_log(l, LOG_DEBUG, "Client IP          = %s", rope_cstr(s->client_ip));
  server_log(l, LOG_DEBUG, "Port               = %lu", static_cast<unsigned long>(s->port));
  server_log(l, LOG_DEBUG, "Max clients        = %u", s->max_clients);
  // All bits set is the marker for no limit and would otherwise be printed as an enormous size.
  if (s->max_memory == ~u64{0})
    server_log(l, LOG_DEBUG, "Max memory         = No limit");
  else
    server_log(l, LOG_DEBUG, "Max memory         = %s", misc_usize_to_text(s->max_memory, size));
  server_log(l, LOG_DEBUG, "Server dir         = %s", rope_cstr(s->server_dir));
  server_log(l, LOG_DEBUG, "Logfile            = %s", s->logfile ? s->logfile : "");
  server_log(l, LOG_DEBUG, "PID file           = %s", s->pid_file ? s->pid_file : "");
  server_log(l, LOG_DEBUG, "User               = %s", rope_cstr(s->user));
  server_log(l, LOG_DEBUG, "Group              = %s", rope_cstr(s->group));
  server_log(l, LOG_DEBUG, "Superuser?         = %s", s->needs_superuser ? "Yes" : "No");
  server_log(l, LOG_DEBUG, "Port timeout       = %lu", static_cast<unsigned long>(s->port_timeout));
  server_log(l, LOG_DEBUG, "Timeout ms         = %lu", static_cast<unsigned long>(s->timeout_ms));
  server_log(l, LOG_DEBUG, "Periodic fn?       = %s", s->periodic ? "Yes" : "No");
  server_log(l, LOG_DEBUG, "Setmem   fn?       = %s", s->set_memory ? "Yes" : "No");
}

void server_log_stopped(server* s) {
  server_check(s);
  server_log(s->log, LOG_NOTICE, "==========(%s Master %s Stopped)==========", s->name,
             capitalised(server_program_word()).c_str());
}

// Prints to a stream what server_log_parameters writes to the log, plus the hard timeout. A new
// setting should be added to both.
void server_print_parameters(o_stream* out, server* s) {
  server_check(s);
  char size[64];
  os_printf(out, "Server Parameters\n");
  os_printf(out, "-----------------\n");
  os_printf(out, "Server name   = %s\n", s->name);
  os_printf(out, "Background?   = %s\n", s->background ? "Yes" : "No");
  os_printf(out, "Listen IP     = %s\n", text_or(s->listen_ip, "*"));
  os_printf(out, "Server IP     = %s\n", rope_cstr(s->server_ip));
  os_printf(out, "Client IP     = %s\n", rope_cstr(s->client_ip));
  os_printf(out, "Port          = %lu\n", static_cast<unsigned long>(s->port));
  os_printf(out, "Max clients   = %u\n", s->max_clients);
  os_printf(out, "Max memory    = ");
  if (s->max_memory == ~u64{0})
    os_printf(out, "No limit\n");
  else
    os_printf(out, "%s\n", misc_usize_to_text(s->max_memory, size));
  os_printf(out, "Server dir    = %s\n", rope_cstr(s->server_dir));
  os_printf(out, "Logfile       = %s\n", s->logfile ? s->logfile : "");
  os_printf(out, "PID file      = %s\n", s->pid_file ? s->pid_file : "");
  os_printf(out, "User          = %s\n", rope_cstr(s->user));
  os_printf(out, "Group         = %s\n", rope_cstr(s->group));
  os_printf(out, "Superuser?    = %s\n", s->needs_superuser ? "Yes" : "No");
  os_printf(out, "Port timeout  = %lu\n", static_cast<unsigned long>(s->port_timeout));
  os_printf(out, "Timeout ms    = %lu\n", static_cast<unsigned long>(s->timeout_ms));
  os_printf(out, "HardTimeout s = %lu\n", static_cast<unsigned long>(s->hard_timeout_s));
  os_printf(out, "Periodic fn?  = %s\n", s->periodic ? "Yes" : "No");
  os_printf(out, "Setmem   fn?  = %s\n", s->set_memory ? "Yes" : "No");
}

// ------------------------------------------------------------ read line

bool server_read_line(i_stream* in, rope* line) {
  // Returns true only for a line ended by a line feed. At the end of input or past the length cap
  // the rope is emptied and the result is false, so an unfinished last line is dropped.
  rope_clear(line);
  // Bytes gather here and join the rope a block at a time: a rope grows by
  // exact reallocation, which byte by byte made a long line quadratic.
  char block[512];
  u64 held = 0;    // bytes in block
  u64 length = 0;  // the line's bytes so far
  for (;;) {
    // The end is reported as 256, outside the range of a byte, so it cannot be confused with the
    // data byte 255.
    i32 c = is_peek_or_end(in);
    if (c == 256) {
      rope_clear(line);
      return false;
    }
    is_advance(in);
    if (c == '\n') break;
    // Byte 255 introduces a Telnet command, which is skipped. Codes 251 to 254 carry one option
    // byte: 255 253 1 drops three bytes, while 255 241 drops two. If the input ends inside a
    // command, the next round sees the end and returns false.
    if (c == 255) {
      i32 cmd = is_peek_or_end(in);
      if (cmd == 256) continue;
      is_advance(in);
      if (cmd >= 251 && cmd <= 254 && is_peek_or_end(in) != 256) is_advance(in);
      continue;
    }
    // Keeps printable ASCII only. The carriage return of a CR LF pair disappears here, as do tabs
    // and bytes above 126, and dropped bytes do not count towards the cap.
    if (c < 32 || c > 126) continue;
    // A peer that never sends a line feed must not grow the line without
    // bound: past the cap the line is refused and the caller hangs up.
    if (length >= SERVER_LINE_MAX) {
      rope_clear(line);
      return false;
    }
    block[held++] = static_cast<char>(c);
    ++length;
    // A line of 1200 bytes joins the rope as 512 + 512 here and the remaining 176 after the loop.
    if (held == sizeof block) {
      rope_append_bytes(line, block, held);
      held = 0;
    }
  }
  rope_append_bytes(line, block, held);
  // Trimmed at the end, so surrounding blanks still count towards the length cap. A line of blanks
  // comes back empty but with a true result.
  rope_trim_leading(line);
  rope_trim_trailing(line);
  return true;
}

// ------------------------------------------------------------ stop

namespace {

// False for a missing file as well as for one this user may not read. access() judges by the real
// user id, not the effective one.
bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

void problem(o_stream* out, server_stop_status* status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Prints the message and counts it in the status, which is how the caller of server_stop learns of
// a failure.
void problem(o_stream* out, server_stop_status* status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  os_vprintf(out, format, args);
  va_end(args);
  ++status->problems;
}

// Waits until the process has ended, woken by its exit through a process
// descriptor rather than by a look every 250 ms; false without one (an
// older kernel, or the process already gone), and the caller looks. Ended
// is stopped: a master its parent has not reaped yet stops nothing.
bool await_exit(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    // Waits without a time limit; the descriptor becomes readable when the process ends.
    rc = poll(&p, 1, -1);
  } while (rc < 0 && errno == EINTR);
  close(fd);
  return rc > 0;
}

// The pid holding a write lock on the file, 0 when none (or unknown).
pid_t lock_holder(const std::string& path) {
  // Opened separately from the read in server_stop. A symbolic link as the last part of the path
  // is not followed and gives 0, the same as no holder.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  // F_GETLK asks which lock would stand in the way of a write lock on the whole file, without
  // placing one. A process's own locks are not reported, and closing the file would release them,
  // so this must not run inside the server that holds the lock.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  pid_t holder = 0;
  if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) holder = fl.l_pid;
  close(fd);
  return holder;
}

}  // namespace

void server_stop(o_stream* out, server_stop_status* status, const char* const* names,
                 const char* env, const char* env2, const char* display, u32 severity) {
  std::vector<std::string> candidates;
  std::string chosen;
  rope* value = rope_create(nullptr);
  // The first variable that is set decides. If it names an unreadable file the whole stop ends
  // there, instead of falling back to the search and perhaps stopping a different server.
  for (const char* var : {env, env2}) {
    if (!var || !chosen.empty()) continue;
    rope_clear(value);
    if (!ms_getenv(var, value)) continue;
    if (!readable(rope_cstr(value))) {
      problem(out, status,
              "S: The environment variable %s was found\n   and translated to \"%s\".\n   However, "
              "that file does not exist.\n   This suggests that the environment variable\n   does "
              "not point to the PID file.\n",
              var, rope_cstr(value));
      rope_destroy(value);
      return;
    }
    chosen = rope_cstr(value);
  }
  if (chosen.empty() && names) {
    rope* cwd = rope_create(nullptr);
    u64 es = ms_get_cwd(cwd);
    if (es) es_free(es);
    struct passwd* pw = getpwuid(getuid());
    std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
    // names is a list ended by a null pointer. For "hx.pid" the order is the current directory,
    // the home directory and, for the superuser, /var/run; an absolute name is tried as it stands
    // in the first round.
    for (const char* const* n = names; *n; ++n)
      candidates.push_back((*n)[0] == '/' ? std::string(*n)
                                          : std::string(rope_cstr(cwd)) + "/" + *n);
    for (const char* const* n = names; *n; ++n) candidates.push_back(home + "/" + *n);
    if (ms_is_superuser())
      for (const char* const* n = names; *n; ++n)
        candidates.push_back(std::string("/var/run/") + *n);
    HX_ASSERT(candidates.size() <= 50, "Pathname array overflow.");
    rope_destroy(cwd);
    // The first readable candidate wins, so the order in which they were added is the order of
    // preference.
    for (const std::string& c : candidates)
      if (readable(c)) {
        chosen = c;
        break;
      }
  }
  rope_destroy(value);
  if (chosen.empty()) {
    problem(out, status,
            "S: Could not find a PID file to identify the %s process to stop.\n   This suggests "
            "that either the %s did not write a PID file, or\n   that the PID file was written in "
            "a non-obvious (to %s) place.\n   searched the following places for the PID file:\n   "
            "   The environment variable %s (not defined).\n",
            display, display, display, env ? env : "");
    // The places tried are listed so that the user can see where a PID file would have been found.
    for (const std::string& c : candidates) os_printf(out, "      \"%s\"\n", c.c_str());
    os_printf(out,
              "   The name of the %s PID file is determined by the PIDFile field\n   of the master "
              "record in your %s configuration file. To use this\n   STOP command, you should set "
              "the field to be one of the filenames\n   above or set the environment variable "
              "above to the PID filename\n   you have chosen.\n",
              display, display);
    return;
  }
  HX_ASSERT(severity == SERVER_STOP_SOFT || severity == SERVER_STOP_HARD,
            "Severity flag is invalid");
  os_printf(out, "Using PID file \"%s\".\n", chosen.c_str());
  char buf[64];
  int fd = open(chosen.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = -1;
  if (fd >= 0) {
    do {
      // One byte is held back for the NUL written after the read. An empty file gives 0 here,
      // which is not an error but leads to the "not running" message below.
      got = read(fd, buf, sizeof buf - 1);
    } while (got < 0 && errno == EINTR);
  }
  if (got < 0) {
    // The error number is turned into text before close() runs, since that call could change it.
    problem(out, status, "S: %s. Error reading PID file \"%s\".\n", hx_errno_text(errno),
            chosen.c_str());
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
  buf[got] = '\0';
  std::string first(buf, std::strcspn(buf, "\n"));
  first = first.c_str();  // the NUL padding ends the number
  if (first.empty()) {
    problem(out, status, "S: The %s was not running (PID file is empty).\n", display);
    return;
  }
  // The largest accepted value, 0x7FFFFFFF or 2147483647, has ten digits, so longer text is
  // refused before conversion. 4294967295 also has ten digits but fails the range check below.
  // Zero is refused because kill() takes it to mean the caller's own process group.
  bool decimal = first.size() <= 10 && first.find_first_not_of("0123456789") == std::string::npos;
  unsigned long pid = decimal ? std::strtoul(first.c_str(), nullptr, 10) : 0;
  if (!decimal || pid == 0 || pid > 0x7FFFFFFF) {
    problem(out, status,
            "S: An attempt was made to read the PID file \"%s\".\n   However, the PID file's first "
            "line did not consist of a decimal\n   PID number. This suggests that the PID file is "
            "corrupted.\n",
            chosen.c_str());
    return;
  }
  // A stale file may name a process that has nothing to do with the server:
  // only the process that holds the file's lock is signalled.
  if (lock_holder(chosen) != static_cast<pid_t>(pid)) {
    problem(out, status,
            "S: The PID file contained a PID value of %lu.\n   However, that process does not hold "
            "the PID file's lock, so the\n   %s is not running and no process was signalled.\n",
            pid, display);
    return;
  }
  if (!ms_process_exists(static_cast<pid_t>(pid))) {
    problem(
        out, status,
        "S: The PID file contained a PID value of %lu.\n   However, no process could be found "
        "with that PID.\n   Either the %s has already terminated, or the\n   %s wrote its PID to "
        "a different PID file.\n",
        pid, display, display);
    return;
  }
  if (!ms_kill_process(static_cast<pid_t>(pid), severity)) {
    problem(out, status,
            "S: The PID file contained a PID value of %lu.\n   A process was found with that PID. "
            "However, the\n   attempt to terminate the process failed.\n   You should verify that "
            "the process is the %s\n   %s and then attempt to terminate it yourself.\n",
            pid, display, server_program_word());
    return;
  }
  os_printf(out,
            severity == SERVER_STOP_SOFT
                ? "The %s will stop after cancelling any current operations...\n"
                : "The %s will stop immediately...\n",
            display);
  // Flushed so that the message appears before the wait, which can last as long as the server
  // needs to finish.
  os_flush(out);
  // Without a process descriptor it looks four times a second. Neither way has a time limit, so
  // the success message is printed only once the process is gone.
  if (!await_exit(static_cast<pid_t>(pid)))
    while (ms_process_exists(static_cast<pid_t>(pid))) ms_sleep_milliseconds(250);
  os_printf(out, "The %s %s (PID=%lu) was successfully stopped.\n", display, server_program_word(),
            pid);
}
