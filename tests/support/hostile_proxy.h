// A hostile block store for tests: a loopback proxy in front of a healthy
// one (vexa-sim's) that forwards the client's bytes untouched and the
// server's parcels re-encoded, except one, picked by the transaction it
// belongs to, its channel and its rank, to which it does one fault:
// withhold it, cut its data, swap it with the next, send it twice, spoil
// its CRC, declare a huge length, drop its end-of-channel or
// end-of-transaction mark, or stop answering there. Every parcel it
// forwards gets the proxy's own parcel number, so a withheld, swapped or
// repeated parcel is what the client sees, not a broken count.
//
// Parcel layout as the transaction package writes it without encryption
// (the client asks for no encryption): a 4-byte prefix, number, transaction,
// channel, flags, length, header CRC, data, padding to 8, trailer CRC.
// Before the parcels, both sides speak the ZNIP text greeting, which the
// proxy forwards (or withholds, for a fault on the greeting itself).
//
// Header-only, for the tests of this folder.
#ifndef TESTS_SUPPORT_HOSTILE_PROXY_H
#define TESTS_SUPPORT_HOSTILE_PROXY_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostile_proxy {

enum class Fault {
  kNone,
  kWithhold,     // the parcel never goes; the rest do
  kTruncate,     // the parcel goes with half its data
  kCutWire,      // half the parcel's bytes go, then nothing more
  kReorder,      // the next parcel goes first, then this one
  kDuplicate,    // the parcel goes twice
  kBadCrc,       // the trailer CRC is wrong
  kHugeLength,   // the header declares 16 MiB less 16 bytes, then the real data follows
  kHugeMessage,  // the first message's declared length (bytes 4..7) becomes 2^32 - 16
  kDropEoc,      // the end-of-channel mark is cleared
  kDropEot,      // the end-of-transaction mark is cleared (an empty parcel on channel 0)
  kSilent,       // nothing more goes to the client; the connection stays open
  kClose,        // the proxy closes both connections
};

// The parcel a fault hits: the `nth` (from 0) of the server's parcels in
// the first transaction the client named `transaction` that are on
// `channel` (-1: any) and, with `eoc` or `eot`, carry that mark. The
// transaction "ZNIP" is the text greeting before the parcels, where every
// fault but kNone withholds the rest of the greeting.
struct Target {
  std::string transaction;
  int channel = -1;
  int nth = 0;
  bool eoc = false;
  bool eot = false;
};

class Proxy {
 public:
  // Listens on 127.0.0.1, a port picked by the system, for clients of the
  // block store on 127.0.0.1:`server_port`. The first connection gets the
  // fault; later ones are forwarded untouched.
  Proxy(uint16_t server_port, Fault fault, Target target)
      : server_port_(server_port), fault_(fault), target_(std::move(target)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 8) != 0)
      return;
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Proxy() {
    stopping_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : links_) t.join();
    if (listener_ >= 0) close(listener_);
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  uint16_t port() const { return port_; }
  // True once the fault was done (a target never met leaves it false).
  bool fired() const { return fired_; }
  // The transactions the client named, in order, for a test's message.
  std::string transactions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  // One direction's parse state.
  struct Side {
    std::string in;         // bytes received, not yet handled
    bool text = true;       // still in the ZNIP greeting
    size_t carried = 0;     // bytes of `in` already sent on (the greeting's)
    uint32_t numbered = 0;  // parcels forwarded (their new numbers)
  };

  static uint32_t get32(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  }
  static uint16_t get16(const std::string& b, size_t at) {
    return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
  }
  static void put32(std::string* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = char(v >> (24 - 8 * i));
  }
  static uint32_t crc(uint32_t seed, const std::string& b, size_t from, size_t n) {
    return uint32_t(crc32(seed, reinterpret_cast<const Bytef*>(b.data() + from), uInt(n)));
  }

  // One parcel as read: its fields and data.
  struct Parcel {
    uint32_t transaction = 0;
    uint16_t channel = 0;
    uint16_t flags = 0;
    std::string data;
  };
  static constexpr size_t kHeader = 24;  // prefix 4, fields 12, length 4, header CRC 4
  static constexpr uint16_t kEoc = 2;
  static constexpr uint16_t kEot = 4;
  static constexpr uint16_t kNoDataCrc = 8;

  // The whole parcel's size once its header is in `b`.
  static size_t parcel_size(const std::string& b) {
    const size_t length = get32(b, 16);
    return kHeader + length + (8 - (length + 4) % 8) % 8 + 4;
  }
  // Takes the parcel at the front of `b` when it is all there.
  static bool take_parcel(std::string* b, Parcel* p) {
    if (b->size() < kHeader || b->size() < parcel_size(*b)) return false;
    p->transaction = get32(*b, 8);
    p->channel = get16(*b, 12);
    p->flags = get16(*b, 14);
    p->data = b->substr(kHeader, get32(*b, 16));
    b->erase(0, parcel_size(*b));
    return true;
  }
  // The parcel's bytes with `number`, both CRCs computed again, and
  // `declared` as its length field (the data's own length but for a lie).
  static std::string encode(uint32_t number, const Parcel& p, uint32_t declared) {
    std::string out(kHeader, '\0');
    put32(&out, 4, number);
    put32(&out, 8, p.transaction);
    out[12] = char(p.channel >> 8);
    out[13] = char(p.channel);
    out[14] = char(p.flags >> 8);
    out[15] = char(p.flags);
    put32(&out, 16, declared);
    put32(&out, 20, crc(0, out, 0, 20));
    out += p.data;
    out.append((8 - (p.data.size() + 4) % 8) % 8, '\0');
    uint32_t trailer = crc(0, out, 0, kHeader);
    if ((p.flags & kNoDataCrc) == 0) trailer = crc(trailer, out, kHeader, out.size() - kHeader);
    out.append(4, '\0');
    put32(&out, out.size() - 4, trailer);
    return out;
  }

  void accept_loop() {
    bool first = true;
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const bool hostile = first;
      first = false;
      links_.emplace_back([this, client, hostile] { link(client, hostile); });
    }
  }

  static int dial(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  // The client's parcels name their transactions: channel 0 holds the
  // name up to its end mark, or, when the client leaves it open, up to the
  // first parcel of another channel after it or the end of the transaction.
  void learn_names(Side* s, std::string* naming, uint32_t* naming_transaction) {
    if (s->text) {
      const size_t end = s->in.find("ZNTP-V1\r\n");
      if (end == std::string::npos) return;
      s->in.erase(0, end + 9);
      s->text = false;
    }
    Parcel p;
    while (take_parcel(&s->in, &p)) {
      if (names_by_number_.count(p.transaction) != 0) continue;
      if (p.transaction != *naming_transaction) naming->clear();
      *naming_transaction = p.transaction;
      const bool name_part = p.channel == 0 && (p.flags & kEot) == 0;
      if (name_part) *naming += p.data;
      const bool named = (name_part && (p.flags & kEoc) != 0) || (p.flags & kEot) != 0 ||
                         (p.channel != 0 && !naming->empty());
      if (!named) continue;
      names_by_number_[p.transaction] = *naming;
      std::lock_guard<std::mutex> lock(mutex_);
      names_ += (names_.empty() ? "" : " ") + *naming;
    }
  }

  // True when `p`, of transaction `name`, is the target parcel.
  bool is_target(const std::string& name, const Parcel& p) {
    if (name != target_.transaction) return false;
    if (!target_seen_) {
      target_seen_ = true;
      target_number_ = p.transaction;
    }
    if (p.transaction != target_number_) return false;
    if (target_.channel >= 0 && p.channel != target_.channel) return false;
    if (target_.eoc && (p.flags & kEoc) == 0) return false;
    if (target_.eot && (p.flags & kEot) == 0) return false;
    return matched_++ == target_.nth;
  }

  // Handles the server's bytes in `s` on the hostile connection, appending
  // what the client gets to `out`. False once the fault says to close.
  bool serve(Side* s, std::string* out) {
    if (s->text) {
      const size_t end = s->in.find("> OK\r\n");
      if (target_.transaction == "ZNIP" && fault_ != Fault::kNone) {
        fired_ = true;
        silent_ = true;
        if (fault_ == Fault::kClose) return false;
        out->append(s->in, 0, std::min<size_t>(s->in.size(), 10));
        s->in.clear();
        return true;
      }
      // The client waits for the prompt, so the text goes on at once; the
      // last bytes sent stay in front of what comes, for an end mark split
      // between reads.
      if (end == std::string::npos) {
        const size_t sent = s->in.size() - s->carried;
        out->append(s->in, s->carried, sent);
        const size_t keep = std::min<size_t>(s->in.size(), 5);
        s->in.erase(0, s->in.size() - keep);
        s->carried = keep;
        return true;
      }
      out->append(s->in, s->carried, end + 6 - s->carried);
      s->in.erase(0, end + 6);
      s->text = false;
    }
    Parcel p;
    while (take_parcel(&s->in, &p)) {
      if (silent_) continue;
      auto emit = [&](const Parcel& q, uint32_t declared) {
        *out += encode(++s->numbered, q, declared);
      };
      const auto named = names_by_number_.find(p.transaction);
      const std::string name = named == names_by_number_.end() ? "" : named->second;
      const uint32_t length = uint32_t(p.data.size());
      if (fired_ || !is_target(name, p)) {
        emit(p, length);
        if (holding_) {
          holding_ = false;
          emit(held_, uint32_t(held_.data.size()));
        }
        continue;
      }
      fired_ = true;
      switch (fault_) {
        case Fault::kNone:
          emit(p, length);
          break;
        case Fault::kWithhold:
          break;
        case Fault::kTruncate:
          p.data.resize(p.data.size() / 2);
          emit(p, uint32_t(p.data.size()));
          break;
        case Fault::kCutWire: {
          const std::string whole = encode(++s->numbered, p, length);
          out->append(whole, 0, whole.size() / 2);
          silent_ = true;
          break;
        }
        case Fault::kReorder:
          held_ = p;
          holding_ = true;
          break;
        case Fault::kDuplicate:
          emit(p, length);
          emit(p, length);
          break;
        case Fault::kBadCrc: {
          std::string bytes = encode(++s->numbered, p, length);
          bytes.back() = char(bytes.back() ^ 0x5a);
          *out += bytes;
          break;
        }
        case Fault::kHugeLength:
          emit(p, 0xfffff0);
          break;
        case Fault::kHugeMessage:
          if (p.data.size() >= 8) put32(&p.data, 4, 0xfffffff0u);
          emit(p, length);
          break;
        case Fault::kDropEoc:
          p.flags = uint16_t(p.flags & ~kEoc);
          emit(p, length);
          break;
        case Fault::kDropEot:
          p.flags = uint16_t(p.flags & ~kEot);
          emit(p, length);
          break;
        case Fault::kSilent:
          silent_ = true;
          break;
        case Fault::kClose:
          return false;
      }
    }
    return true;
  }

  // Writes what it can of `out` to `fd` without blocking. False on a
  // failed write.
  static bool flush(int fd, std::string* out) {
    while (!out->empty()) {
      const ssize_t n = send(fd, out->data(), out->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      out->erase(0, size_t(n));
    }
    return true;
  }

  // Carries one connection until either side ends it, the fault closes it
  // or the proxy stops. Output waits in queues, so neither peer's full
  // window holds up the other direction.
  void link(int client, bool hostile) {
    const int server = dial(server_port_);
    Side from_client, from_server;
    std::string to_client, to_server, naming;
    uint32_t naming_transaction = UINT32_MAX;
    bool server_open = server >= 0;
    constexpr size_t kQueueLimit = 8u << 20;
    while (server >= 0 && !stopping_) {
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {client, 0, 0}, {server, 0, 0}};
      if (to_server.size() < kQueueLimit) fds[1].events |= POLLIN;
      if (!to_client.empty()) fds[1].events |= POLLOUT;
      if (server_open && to_client.size() < kQueueLimit) fds[2].events |= POLLIN;
      if (!to_server.empty()) fds[2].events |= POLLOUT;
      if (!server_open) fds[2].fd = -1;
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      char buffer[65536];
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) {
          to_server.append(buffer, size_t(n));
          if (hostile) {
            from_client.in.append(buffer, size_t(n));
            learn_names(&from_client, &naming, &naming_transaction);
          }
        }
      }
      if (server_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          // A silent proxy keeps the client waiting even when the server
          // has gone; otherwise the client learns of the end.
          server_open = false;
          if (!(hostile && silent_)) {
            flush(client, &to_client);
            break;
          }
        }
        if (n > 0 && !hostile) to_client.append(buffer, size_t(n));
        if (n > 0 && hostile) {
          from_server.in.append(buffer, size_t(n));
          if (!serve(&from_server, &to_client)) break;
        }
      }
      if (!flush(client, &to_client)) break;
      if (server_open && !flush(server, &to_server)) server_open = false;
    }
    if (server >= 0) close(server);
    close(client);
  }

  uint16_t server_port_;
  Fault fault_;
  Target target_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;              // accepts
  std::vector<std::thread> links_;  // one per connection, joined at the end
  std::atomic<bool> stopping_{false};
  std::atomic<bool> fired_{false};
  // Used by the hostile connection's thread only (the others forward raw).
  std::map<uint32_t, std::string> names_by_number_;  // transaction number -> name
  bool target_seen_ = false;
  uint32_t target_number_ = 0;  // the target transaction's number
  int matched_ = 0;             // parcels that matched the target so far
  bool silent_ = false;
  bool holding_ = false;
  Parcel held_;  // the parcel a reorder holds back
  std::mutex mutex_;
  std::string names_;  // the transactions' names, for messages
};

}  // namespace hostile_proxy

#endif  // TESTS_SUPPORT_HOSTILE_PROXY_H
