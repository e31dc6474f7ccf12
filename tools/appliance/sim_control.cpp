// vexa-sim's control port. See sim_control.h.
#include "tools/appliance/sim_control.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tools/appliance/sim_help.h"
#include "tools/appliance/sim_image_store.h"
#include "tools/appliance/sim_engine.h"
#include "tools/appliance/vexa_sim.h"
#include "zarnel/engine/zn_engine_parsed.h"

namespace vexa {

namespace {

constexpr size_t kMaxClients = 32;      // connections served at once; more are closed
constexpr int kWriteTimeoutMs = 10000;  // a client that reads nothing for this long is dropped

// Five digits at most keeps std::stoi within int (99999 at worst) and digits alone keep it from
// throwing, so the upper bound can be checked afterwards: "65535" passes, "65536" and "-1" do not,
// "00080" gives 80. *port is left untouched on failure.
bool parse_port(const std::string& t, int* port) {
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int v = std::stoi(t);
  if (v > 65535) return false;
  *port = v;
  return true;
}

// Splits at whitespace, so leading blanks, runs of blanks and a trailing '\r' vanish: "  stats\r"
// gives the one word "stats". There is no quoting, so an argument cannot contain a blank.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Tag bytes from hexadecimal text; false for anything else.
bool tag_from_hex(const std::string& text, std::string* out) {
  // Two digits make a byte, so an odd length is refused, and 64 digits cap a tag at 32 bytes.
  if (text.empty() || text.size() % 2 != 0 || text.size() > 64) return false;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = i; k < i + 2; k++) {
      const char c = text[k];
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      // High digit first: "a7" gives 10, then 10 * 16 + 7 = 167.
      v = v * 16 + d;
    }
    bytes += static_cast<char>(v);
  }
  *out = bytes;
  return true;
}

// Writes all of `text`, waiting for room at most kWriteTimeoutMs each
// time. False when the client cannot take it.
bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole program. send may take just part of the text, hence the loop over
    // `done`.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // This runs on the serving thread, so while it waits no other connection is answered; the
      // timeout bounds each such wait. A poll that fails, even by a signal, also counts as the
      // client being gone.
      if (poll(&p, 1, kWriteTimeoutMs) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// ---- Keys.

bool apply_control_setting(const std::string& key, const std::string& value, ControlConfig* c,
                           std::string* error) {
  if (key == "control_port") {
    if (!parse_port(value, &c->port)) {
      *error = "bad value for " + key + ": " + value + " (0..65535)";
      return false;
    }
    // Port 0 is a valid request for any free port, so the port number alone cannot tell "off" from
    // "on"; this flag does. It is set after the value has parsed.
    c->enabled = true;
  } else if (key == "control_port_file") {
    c->port_file = value;
  } else if (key == "test_hooks") {
    if (!parse_bool(value, &c->test_hooks)) {
      *error = "bad value for " + key + ": " + value + " (want yes or no, true or false, 1 or 0)";
      return false;
    }
  } else {
    *error = "unknown setting: " + key;
    return false;
  }
  return true;
}

std::string control_settings_help() {
  // A default-constructed config supplies the default shown for test_hooks, so that row follows
  // the struct's initializer.
  const ControlConfig d;
  const HelpRow rows[] = {
      {"control_port", "(off)",
       "read-only control port on a loopback address, one request line each (\"stats\", \"image "
       "LSU BASENAME DATE\"); 0: any "
       "free port, printed as \"control port listening on HOST:PORT\""},
      {"control_port_file", "(none)", "file the control port is written to once it listens"},
      {"test_hooks", d.test_hooks ? "yes" : "no",
       "answer the control port's test hooks (\"corrupt TAG\" marks a BLOB corrupt, \"flip TAG\" "
       "changes one of its stored bytes); no: "
       "refused with an error line"},
  };
  return render_help(rows);
}

std::string control_host(const std::string& bind_host) {
  in_addr a;
  if (inet_pton(AF_INET, bind_host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127)
    return bind_host;
  return "127.0.0.1";
}

// ---- The server.

struct ControlServer::Impl {
  struct Request {
    bool test_hook = false;
    Handler handler;
  };
  struct Client {
    int fd = -1;
    std::string input;  // bytes read, not yet a whole line
  };

  // A std::thread destroyed while still joinable terminates the program, so the thread must be
  // joined before the members go.
  ~Impl() { stop(); }
  void serve();
  void stop();
  // Answers the whole lines `c` has sent. False when the connection is to
  // be closed.
  bool answer_lines(Client* c);
  std::string answer(const std::string& line) const;

  // answer() reads this map without a lock, which is why verbs must be added before start()
  // launches the thread.
  std::map<std::string, Request> requests;  // by verb; fixed once serving
  bool test_hooks = false;
  int listener = -1;
  int wake[2] = {-1, -1};  // a byte on wake[1] ends serve()
  // Set by start() from the bound socket; stop() leaves it as it was.
  uint16_t port = 0;
  std::thread thread;
  std::mutex mu;  // guards stopping between threads calling stop()
};

// One thread serves all connections with poll. Each round rebuilds the descriptor list: slot 0 is
// the wake pipe, slot 1 the listener, and slot i + 2 belongs to clients[i]. `clients` must
// therefore not change between building the list and reading its results.
void ControlServer::Impl::serve() {
  std::vector<Client> clients;
  char buf[4096];
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({listener, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before any client is read, so a stop request does not wait behind further requests.
    if (fds[0].revents != 0) break;
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); i++) {
      Client& c = clients[i];
      bool keep = true;
      // A hangup or socket error also sets revents; the recv below then returns 0 or fails, and
      // the client is dropped there. One recv is done per round, and poll reports any bytes left
      // over again in the next.
      if (fds[i + 2].revents != 0) {
        ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n > 0) {
          c.input.append(buf, static_cast<size_t>(n));
          keep = answer_lines(&c);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // End of stream or a real error closes the connection; EINTR and EAGAIN just mean there
          // is nothing to read yet.
          keep = false;
        }
      }
      if (keep) {
        kept.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    clients.swap(kept);
    // Accepting comes after the client loop because a new client has no slot in this round's
    // `fds`. It also lets connections closed in this round free their places before the limit is
    // checked.
    if (fds[1].revents != 0) {
      // The listener is non-blocking, so a connection that vanished after poll cannot block the
      // thread here. The accepted socket is made non-blocking too, which send_all needs for its
      // timeout to apply.
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0 && clients.size() >= kMaxClients) {
        send_all(fd, "error: too many control connections\n");
        close(fd);
      } else if (fd >= 0) {
        clients.push_back(Client{fd, ""});
      }
    }
  }
  // The listener and the pipe are left to stop(), which closes them after joining this thread.
  for (Client& c : clients) close(c.fd);
}

// One read may bring several lines, or a piece of one. Complete lines are answered in order and
// removed; an unfinished tail stays in `input` for the next read.
bool ControlServer::Impl::answer_lines(Client* c) {
  for (;;) {
    size_t nl = c->input.find('\n');
    if (nl == std::string::npos) {
      // An unfinished line of exactly kControlMaxLine bytes may still be valid if the newline
      // comes next. One byte more cannot be, and refusing it now keeps a client that never sends a
      // newline from growing the buffer.
      if (c->input.size() <= kControlMaxLine) return true;
      send_all(c->fd,
               "error: request line longer than " + std::to_string(kControlMaxLine) + " bytes\n");
      return false;
    }
    std::string line = c->input.substr(0, nl);
    c->input.erase(0, nl + 1);
    // A single read can hold up to 4096 bytes, so an overlong line may arrive already complete and
    // miss the check above. A trailing '\r' counts towards the limit, as it is removed after this
    // test.
    if (line.size() > kControlMaxLine) {
      send_all(c->fd,
               "error: request line longer than " + std::to_string(kControlMaxLine) + " bytes\n");
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string reply = answer(line);
    if (!send_all(c->fd, reply + "\n")) return false;
  }
}

// Shared by the socket path and ControlServer::answer(), so both give the same text. It runs on
// the caller's thread.
std::string ControlServer::Impl::answer(const std::string& line) const {
  std::vector<std::string> words = words_of(line);
  if (words.empty()) return "error: empty request";
  auto it = requests.find(words[0]);
  if (it == requests.end()) return "error: unknown request \"" + words[0] + "\"";
  // Tested before the handler sees its arguments, so with hooks off even a malformed "corrupt"
  // gets this refusal and not a usage error.
  if (it->second.test_hook && !test_hooks)
    return "error: " + words[0] + " is a test hook; start vexa-sim with --test-hooks yes to use it";
  return it->second.handler(std::vector<std::string>(words.begin() + 1, words.end()));
}

// The order matters: wake serve(), join it, then close the descriptors, since serve() polls them
// until it returns. The lock makes a second caller wait until the first has finished. It must not
// be called from a handler, which runs on the very thread being joined.
void ControlServer::Impl::stop() {
  std::lock_guard<std::mutex> g(mu);
  if (thread.joinable()) {
    char b = 1;
    ssize_t n = write(wake[1], &b, 1);
    (void)n;
    // serve() notices the byte when it is back in poll, so this waits for a running handler and
    // its reply to finish.
    thread.join();
  }
  // Resetting to -1 keeps a repeated stop() from closing a number the system has since given to
  // another file. It also copes with a start() that failed halfway, where some descriptors were
  // never opened.
  for (int* fd : {&listener, &wake[0], &wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

ControlServer::ControlServer() : impl_(new Impl) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it; ~Impl
// does the stopping.
ControlServer::~ControlServer() = default;

// A later registration of the same verb overwrites the earlier one; add_image_requests relies on
// this to replace "stats".
void ControlServer::add_request(const std::string& verb, bool test_hook, Handler handler) {
  impl_->requests[verb] = Impl::Request{test_hook, std::move(handler)};
}

void ControlServer::set_test_hooks(bool on) { impl_->test_hooks = on; }

// `port` must lie in 0..65535, as parse_port ensures, because the cast to uint16_t keeps just the
// low 16 bits.
bool ControlServer::start(const std::string& host, int port, std::string* error) {
  Impl* s = impl_.get();
  const std::string h = control_host(host);
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, h.c_str(), &sa.sin_addr);
  s->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  // Allows the same port to be bound again soon after a restart, while old connections linger in
  // TIME_WAIT.
  if (s->listener >= 0) setsockopt(s->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  socklen_t len = sizeof(sa);
  // The chain ends at the first failing call, so errno still describes that call when the message
  // is built, before stop() closes anything. getsockname overwrites `sa` with the bound address,
  // which is how a port of 0 becomes the real number.
  if (s->listener < 0 || bind(s->listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(s->listener, 16) != 0 ||
      getsockname(s->listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      pipe2(s->wake, O_CLOEXEC) != 0) {
    *error = "control port " + h + ":" + std::to_string(port) + ": " + strerror(errno);
    s->stop();
    return false;
  }
  s->port = ntohs(sa.sin_port);
  // Started last, once the descriptors and port are set. The thread holds a bare pointer to Impl,
  // valid because ~Impl joins before the object goes.
  s->thread = std::thread([s] { s->serve(); });
  return true;
}

void ControlServer::stop() { impl_->stop(); }

uint16_t ControlServer::port() const { return impl_->port; }

std::string ControlServer::answer(const std::string& line) const { return impl_->answer(line); }

// ---- The engine's requests.

namespace {

// A decimal count of at most 9 digits.
bool parse_count(const std::string& text, uint64_t* out) {
  // Nine digits give at most 999999999, far from overflowing. "0" is accepted, and "lose 0" uses
  // it to switch its hook off.
  if (text.empty() || text.size() > 9) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The engine's part of "stats".
// The disk figure follows the leading four, which parsers read in order;
// the unclean stops follow it.
std::string engine_stats(const SimEngine* engine) {
  // Without an engine the default-constructed totals are printed, so the line keeps its full set
  // of fields for parsers.
  EngineTotals t;
  if (engine != nullptr) t = engine->totals();
  return std::string("engine=") + (engine != nullptr ? engine->name() : "none") +
         " stores=" + std::to_string(t.stores) + " blobs=" + std::to_string(t.blobs) +
         " blocklets=" + std::to_string(t.blocklets) +
         " unique_bytes=" + std::to_string(t.unique_bytes) +
         " disk_bytes=" + std::to_string(t.disk_bytes) +
         " unclean_stops=" + std::to_string(t.unclean_stops);
}

}  // namespace

// The handlers keep copies of the shared pointers, so the image store and counters live as long as
// the server's table does; `engine` is a bare pointer and gets no such protection.
void add_image_requests(ControlServer* server, SimEngine* engine,
                        std::shared_ptr<ImageStore> images,
                        std::shared_ptr<MessageCounters> counters) {
  server->add_request(
      "stats", false, [engine, images, counters](const std::vector<std::string>& args) {
        // The explicit std::string is needed: all returns of a lambda without a declared return
        // type must have the same type, and a bare literal would not match.
        if (!args.empty()) return std::string("error: stats takes no arguments");
        const ImageStore::Totals t = images->totals();
        // New fields go at the end, leaving the engine's leading ones in the order parsers expect.
        std::string line = engine_stats(engine) + " images=" + std::to_string(t.images) +
                           " image_bytes=" + std::to_string(t.image_bytes) +
                           " extents=" + std::to_string(t.extents) +
                           " holds=" + std::to_string(t.holds) + t.figures.text();
        // Optimised duplication: the messages' own cost.
        if (counters != nullptr) {
          line += " requests=" + std::to_string(counters->requests.load()) +
                  " request_bytes=" + std::to_string(counters->request_bytes.load());
        }
        return line;
      });
  server->add_request("image", false, [images](const std::vector<std::string>& args) {
    if (args.size() != 3) return std::string("error: image takes LSU BASENAME DATE");
    ImageSummary s;
    if (!images->summary(args[0], args[1], args[2], &s))
      return "error: no image " + args[1] + " of " + args[2] + " on LSU " + args[0];
    return "size=" + std::to_string(s.size) + " extents=" + std::to_string(s.extents) +
           " holds=" + std::to_string(s.holds) +
           " kept=" + (s.kept_as_extents ? "extents" : "file") + s.figures.text();
  });
}

// The verbs are registered even when `engine` is null, so a client gets a meaningful error or zero
// totals instead of "unknown request".
void add_engine_requests(ControlServer* server, SimEngine* engine) {
  server->add_request("stats", false, [engine](const std::vector<std::string>& args) {
    if (!args.empty()) return std::string("error: stats takes no arguments");
    return engine_stats(engine);
  });
  server->add_request("blob", false, [engine](const std::vector<std::string>& args) {
    std::string tag;
    // The count is tested first, so args[0] is read only when it exists.
    if (args.size() != 1 || !tag_from_hex(args[0], &tag))
      return std::string("error: blob takes one tag in hexadecimal");
    EngineBlobInfo b;
    if (engine == nullptr || !engine->find_blob_anywhere(tag, &b))
      return "error: BLOB " + args[0] + " is not in any store";
    // A 32-bit value needs at most 11 bytes here: "0x", eight digits and the terminator.
    char flags[16];
    snprintf(flags, sizeof(flags), "0x%x", b.flags);
    return "references=" + std::to_string(b.references) + " length=" + std::to_string(b.length) +
           " flags=" + flags;
  });
  server->add_request("corrupt", true, [engine](const std::vector<std::string>& args) {
    std::string tag;
    if (args.size() != 1 || !tag_from_hex(args[0], &tag))
      return std::string("error: corrupt takes one tag in hexadecimal");
    // Arguments are checked before the engine, so a malformed tag gets the usage error whether or
    // not there is an engine.
    if (engine == nullptr) return std::string("error: the block store keeps no BLOBs");
    const size_t n = engine->mark_corrupt_everywhere(tag);
    if (n == 0) return "error: BLOB " + args[0] + " is not in any store";
    return "ok corrupt " + std::to_string(n);
  });
  // The ZNP4 retry path's hooks, over every store.
  server->add_request("match", true, [engine](const std::vector<std::string>& args) {
    static const char usage[] = "error: match takes flagged COUNT, unchecked COUNT or present";
    uint64_t count = 0;
    zn::match_answer answer = zn::match_answer::present;
    // "present" takes no count and passes 0; "match present 5" has two words and ends in the usage
    // error.
    if (args.size() == 1 && args[0] == "present") {
      count = 0;
    } else if (args.size() == 2 && (args[0] == "flagged" || args[0] == "unchecked") &&
               parse_count(args[1], &count)) {
      // "match flagged 3" arrives here with count 3 and is answered "ok match flagged 3".
      answer = args[0] == "flagged" ? zn::match_answer::flagged : zn::match_answer::unchecked;
    } else {
      return std::string(usage);
    }
    if (engine == nullptr) return std::string("error: the block store keeps no BLOBs");
    std::string why;
    if (!engine->hook_matches(answer, count, &why)) return "error: " + why;
    // A count of 0 is left out of the reply, so "match flagged 0" is answered "ok match flagged".
    return "ok match " + args[0] + (count > 0 ? " " + std::to_string(count) : std::string());
  });
  server->add_request("lose", true, [engine](const std::vector<std::string>& args) {
    uint64_t count = 0;
    if (args.size() != 1 || !parse_count(args[0], &count))
      return std::string("error: lose takes a count");
    if (engine == nullptr) return std::string("error: the block store keeps no BLOBs");
    std::string why;
    if (!engine->hook_lost_blocklets(count, &why)) return "error: " + why;
    return "ok lose " + std::to_string(count);
  });
  server->add_request("flip", true, [engine](const std::vector<std::string>& args) {
    std::string tag;
    if (args.size() != 1 || !tag_from_hex(args[0], &tag))
      return std::string("error: flip takes one tag in hexadecimal");
    if (engine == nullptr) return std::string("error: the block store keeps no BLOBs");
    // The result is the number of stores changed, echoed in the reply; 0 becomes an error so that
    // a test cannot mistake a hook without effect for success.
    const size_t n = engine->flip_everywhere(tag);
    if (n == 0) return "error: BLOB " + args[0] + " has no stored byte to flip";
    return "ok flip " + std::to_string(n);
  });
}

}  // namespace vexa
