// What every crash campaign checks of a pool after it came back (test
// support, header-only): a workload's ledger of the BLOBs it stored and
// deleted, kept where a crash of the workload cannot take it, and one call
// that opens the pool with recovery and holds it to the store's promises.
//
//   campaign::LedgerFile ledger(scratch + "ledger");  // outside the crashed root
//   // in the workload (a forked child or another process):
//   ledger.stored(i, tag);        // finish gave the tag; not yet acknowledged
//   ledger.acknowledged(i);       // the session ended with success
//   ledger.deleting(i); ledger.deleted(i);
//   // in the parent, once the workload is gone:
//   const campaign::Ledger l = ledger.read(datas);  // datas[i]: BLOB i's bytes
//   const std::string broken = campaign::check_pool(root, l);  // "" when sound
//
// The invariants (check_pool), in this order:
//   1. the pool opens with recovery (recovery mode as asked);
//   2. every acknowledged BLOB reads back byte for byte; a BLOB in flight
//      (stored and not acknowledged, or being deleted) reads back exactly or
//      fails with 5 (not found) or 6 (corrupt), never with other bytes; a
//      BLOB whose deletion was acknowledged is not found (5);
//   3. the pool closes cleanly (saving) and opens again;
//   4. a repository verify of depth Full (127), then one of the statistics
//      (0x800), each in a local transaction of its own: status OK, or
//      Corrupt only where every BLOB flagged "Possibly Corrupt" is one in
//      flight;
//   5. the same pair again repairs nothing: no "Fixed." line in the log
//      since 4 (no statistic corrected; the reference recount of Full found
//      its counters zero, for it logs each cluster it corrected) and no
//      "NOT fixed." line (no referenced blocklet missing);
//   6. the unclean-shutdown state (1) is 0 and the master journal holds no
//      leftover slot and is complete; the pool closes cleanly.
// The first broken one ends the check; its text names it, then the tail of
// the pool's log (the whole log is appended to the file ZN_CAMPAIGN_LOG
// names, when set).
//
// The ledger is written with plain write(2) on a descriptor opened with
// O_APPEND, outside the file layer: the crash seam neither counts those
// writes as operations nor cuts them, and a killed writer's lines are in
// the page cache, which the parent reads. A line cut short at the end is
// dropped. Under an armed crash seam each event carries the operations
// numbered when it was noted, so one recorded run of a workload gives the
// ledger of a cut at any of its operations (read's `operations`).
//
// Thread safety: a ledger is written by one thread; check_pool runs on the
// caller's thread with no other user of the pool's root, and needs Halvex
// started (zn_pool_testing::start_halvex).
#ifndef TESTS_SUPPORT_CAMPAIGN_POOL_CHECK_H
#define TESTS_SUPPORT_CAMPAIGN_POOL_CHECK_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"

namespace campaign {

using Bytes = std::vector<u8>;

// A BLOB as its workload knows it.
struct Blob {
  Bytes tag;
  Bytes data;
};

// What a workload leaves for the check: every BLOB it stored or deleted,
// by what the pool had told it when it stopped.
struct Ledger {
  std::vector<Blob> acknowledged;  // stored, the session ended with success
  std::vector<Blob> in_flight;     // stored and not acknowledged, or being deleted
  std::vector<Bytes> gone;         // a deletion acknowledged: no longer stored
};

// ------------------------------------------------------------ the ledger file

// The events of a workload by BLOB number (the workload's own numbering of
// the data it stores), appended to a file.
class LedgerFile {
 public:
  enum Event : u8 { kStored = 1, kAcknowledged = 2, kDeleting = 3, kDeleted = 4 };

  explicit LedgerFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // Empties the file (before a run).
  void reset() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  // Store of BLOB `blob` finished with `tag`; not acknowledged yet.
  void stored(u32 blob, const Bytes& tag) const { append(kStored, blob, tag); }
  // Its session ended with success: the store is acknowledged.
  void acknowledged(u32 blob) const { append(kAcknowledged, blob, {}); }
  // A deletion of BLOB `blob` (its last reference) begins, and was acknowledged.
  void deleting(u32 blob) const { append(kDeleting, blob, {}); }
  void deleted(u32 blob) const { append(kDeleted, blob, {}); }

  // The ledger the events say, with BLOB i's bytes datas[i], as it stood
  // once `operations` file operations were done: an event noted under an
  // armed crash seam counts only when the seam had numbered at most that
  // many (one noted without the seam always counts).
  Ledger read(const std::vector<Bytes>& datas, u64 operations = ~u64{0}) const {
    enum State { kNone, kFlight, kAcked, kGone };
    std::map<u32, std::pair<State, Bytes>> blobs;
    const Bytes all = zn_pool_testing::file_bytes(path_);
    for (u64 at = 0; at + kHeader <= all.size();) {
      const u8 event = all[at];
      u32 blob = 0;
      u64 counted = 0;
      u16 width = 0;
      std::memcpy(&blob, &all[at + 1], 4);
      std::memcpy(&counted, &all[at + 5], 8);
      std::memcpy(&width, &all[at + 13], 2);
      if (at + kHeader + width > all.size()) break;
      Bytes tag(all.begin() + static_cast<long>(at + kHeader),
                all.begin() + static_cast<long>(at + kHeader + width));
      at += kHeader + width;
      if (counted > operations) continue;
      auto& b = blobs[blob];
      switch (event) {
        case kStored:
          b = {kFlight, tag};
          break;
        case kAcknowledged:
          if (b.first == kFlight) b.first = kAcked;
          break;
        case kDeleting:
          if (b.first == kAcked) b.first = kFlight;
          break;
        case kDeleted:
          if (b.first == kFlight) b.first = kGone;
          break;
        default:
          break;
      }
    }
    Ledger out;
    for (const auto& [blob, b] : blobs) {
      const Bytes data = blob < datas.size() ? datas[blob] : Bytes();
      if (b.first == kAcked) out.acknowledged.push_back({b.second, data});
      if (b.first == kFlight) out.in_flight.push_back({b.second, data});
      if (b.first == kGone) out.gone.push_back(b.second);
    }
    return out;
  }

 private:
  // An event: its kind (u8), the BLOB (u32), the operations the crash
  // seam had numbered (u64, 0 when disarmed), the tag's width (u16), the
  // tag; host byte order (the reader is the same program).
  static constexpr u64 kHeader = 15;

  void append(u8 event, u32 blob, const Bytes& tag) const {
    Bytes line(kHeader + tag.size());
    const u64 counted = hx_crash_seam_armed() ? hx_crash_seam_count() : 0;
    const u16 width = static_cast<u16>(tag.size());
    line[0] = event;
    std::memcpy(&line[1], &blob, 4);
    std::memcpy(&line[5], &counted, 8);
    std::memcpy(&line[13], &width, 2);
    std::copy(tag.begin(), tag.end(), line.begin() + kHeader);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write: a line is whole or, at a kill, cut short and dropped.
    const ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  }

  std::string path_;
};

// ------------------------------------------------------------ the check

namespace detail {

inline std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u8 c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline bool contains(const std::vector<Blob>& blobs, const Bytes& tag) {
  return std::any_of(blobs.begin(), blobs.end(), [&](const Blob& b) { return b.tag == tag; });
}

// The tags of the BLOBs flagged "Possibly Corrupt".
inline u64 flagged_tags(zn_zarnel* pool, log_object* log, std::set<Bytes>* out) {
  zn_blob_iterator* it = zn_blob_iterator_create_flagged(zn_zarnel_get_blob_tree(pool), nullptr, 0,
                                                         ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 1);
  u64 es = 0;
  for (;;) {
    zn_blob_header* h = nullptr;
    es = zn_blob_iterator_next_header(it, log, &h, nullptr);
    if (es != 0 || h == nullptr) break;
    const u8* t = zn_blob_header_get_tag(h);
    out->insert(Bytes(t, t + zn_blob_header_get_tag_width(h)));
    zn_blob_header_destroy(h);
  }
  zn_blob_iterator_destroy(it);
  return es;
}

// One repository verify of `actions` in a transaction of its own: "" when
// its status is OK, or Corrupt only through BLOBs in flight.
inline std::string verify(zn_zarnel* pool, log_object* log, u32 actions, const Ledger& ledger) {
  const std::string name = "verify " + std::to_string(actions) + ": ";
  zn_transaction* t = nullptr;
  std::string failed = zn_pool_testing::text_of(zn_transaction_create(pool, log, &t));
  if (!failed.empty()) return name + "transaction: " + failed;
  u32 status = ZN_VERIFY_STATUS_ERROR;
  failed = zn_pool_testing::text_of(zn_verify_repository(t, log, actions, false, nullptr, &status));
  const std::string ended = zn_pool_testing::text_of(zn_transaction_destroy(t, log));
  if (!failed.empty()) return name + failed + " (status " + std::to_string(status) + ")";
  if (!ended.empty()) return name + "transaction end: " + ended;
  if (status == ZN_VERIFY_STATUS_OK) return "";
  if (status != ZN_VERIFY_STATUS_CORRUPT) return name + "status " + std::to_string(status);
  std::set<Bytes> flagged;
  failed = zn_pool_testing::text_of(flagged_tags(pool, log, &flagged));
  if (!failed.empty()) return name + "listing flagged BLOBs: " + failed;
  if (flagged.empty()) return name + "Corrupt, and no BLOB flagged \"Possibly Corrupt\"";
  for (const Bytes& tag : flagged)
    if (!contains(ledger.in_flight, tag))
      return name + "BLOB " + hex(tag) + " not in flight is flagged \"Possibly Corrupt\"";
  return "";
}

// The checks of one open pool, 2 to 6 but the closes.
inline std::string read_back(zn_zarnel* pool, log_object* log, const Ledger& ledger) {
  for (const Blob& b : ledger.acknowledged) {
    Bytes back;
    const std::string failed =
        zn_pool_testing::text_of(zn_pool_testing::retrieve_blob(pool, b.tag, &back, log));
    if (!failed.empty()) return "acknowledged BLOB " + hex(b.tag) + " lost: " + failed;
    if (back != b.data) return "acknowledged BLOB " + hex(b.tag) + " reads other bytes";
  }
  for (const Blob& b : ledger.in_flight) {
    Bytes back;
    const u32 code =
        zn_pool_testing::code_of(zn_pool_testing::retrieve_blob(pool, b.tag, &back, log));
    if (code == 0 && back != b.data) return "BLOB in flight " + hex(b.tag) + " reads other bytes";
    if (code != 0 && code != 5 && code != 6)
      return "BLOB in flight " + hex(b.tag) + " fails with " + std::to_string(code);
  }
  for (const Bytes& tag : ledger.gone) {
    Bytes back;
    const u32 code =
        zn_pool_testing::code_of(zn_pool_testing::retrieve_blob(pool, tag, &back, log));
    if (code != 5) return "deleted BLOB " + hex(tag) + " answers " + std::to_string(code);
  }
  return "";
}

inline std::string verify_twice(zn_zarnel* pool, zn_pool_testing::Log& log, const Ledger& ledger) {
  for (u32 actions : {u32{ZN_VERIFY_DEPTH_FULL}, u32{ZN_VERIFY_STATISTICS}})
    if (std::string failed = verify(pool, log.get(), actions, ledger); !failed.empty())
      return failed;
  const size_t first_pair = log.text().size();
  for (u32 actions : {u32{ZN_VERIFY_DEPTH_FULL}, u32{ZN_VERIFY_STATISTICS}})
    if (std::string failed = verify(pool, log.get(), actions, ledger); !failed.empty())
      return "again: " + failed;
  // A recount logs what it corrected ("... Fixed.") and what it could not
  // ("... NOT fixed."), the statistics fix each statistic it corrected.
  const std::string again = log.text().substr(first_pair);
  for (const char* mark : {"Fixed.", "NOT fixed."}) {
    const size_t at = again.find(mark);
    if (at == std::string::npos) continue;
    const size_t from = again.rfind('\n', at);
    const size_t begin = from == std::string::npos ? 0 : from + 1;
    return "the second verify repaired: " + again.substr(begin, at + strlen(mark) - begin);
  }
  if (zn_states_get(zn_zarnel_get_states(pool), ZN_STATES_UNCLEAN_SHUTDOWN) != 0)
    return "the unclean-shutdown state stays set";
  zn_master_journal* journal = zn_zarnel_get_master_journal(pool);
  if (!zn_master_journal_is_empty(journal)) return "the master journal holds leftover slots";
  if (zn_master_journal_is_incomplete(journal)) return "the master journal is incomplete";
  return "";
}

// The last lines of a log, for a failure's text.
inline std::string tail(const std::string& text, size_t chars = 1500) {
  if (text.size() <= chars) return text;
  const size_t from = text.find('\n', text.size() - chars);
  return text.substr(from == std::string::npos ? text.size() - chars : from + 1);
}

}  // namespace detail

// Opens the pool at `root` with `recovery_mode` and checks the invariants
// above: "" when all hold, else the first broken one and the tail of the
// pool's log. The pool is closed whatever the answer.
inline std::string check_pool(const std::string& root, const Ledger& ledger,
                              u32 recovery_mode = 0) {
  zn_pool_testing::Log log;
  std::string broken;
  {
    zn_pool_testing::Pool pool(root);
    broken = zn_pool_testing::text_of(pool.open(log.get(), false, recovery_mode));
    if (!broken.empty()) return "open with recovery: " + broken + "\n" + detail::tail(log.text());
    broken = detail::read_back(pool.get(), log.get(), ledger);
    const std::string closed = zn_pool_testing::text_of(pool.close(true, log.get()));
    if (broken.empty() && !closed.empty()) broken = "close after recovery: " + closed;
  }
  if (broken.empty()) {
    zn_pool_testing::Pool pool(root);
    broken = zn_pool_testing::text_of(pool.open(log.get()));
    if (!broken.empty()) {
      broken = "open after a clean close: " + broken;
    } else {
      broken = detail::verify_twice(pool.get(), log, ledger);
      const std::string closed = zn_pool_testing::text_of(pool.close(true, log.get()));
      if (broken.empty() && !closed.empty()) broken = "close after verify: " + closed;
    }
  }
  if (broken.empty()) return "";
  if (const char* path = getenv("ZN_CAMPAIGN_LOG"); path != nullptr && *path != '\0') {
    std::ofstream out(path, std::ios::app);
    out << "==== " << root << ": " << broken << "\n" << log.text() << "\n";
  }
  return broken + "\n" + detail::tail(log.text());
}

}  // namespace campaign

#endif
