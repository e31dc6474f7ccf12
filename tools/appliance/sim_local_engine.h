// vexa-sim's view of the local store engine (zarnel/local/zn_local_engine.h):
// the pools on disk its block store serves, as the control port and the
// data mover read them (sim_engine.h).
//
// The simulator holds each of its pools open for its whole run, one pool
// object per root (the engine counts it beside the server's own), so that
// the server's opens and closes only count and the pools' caches live as
// long as the program. `hold` makes a root a pool when it is none yet (the
// engine's template: the defaults or the small profile, with zn_setting
// values) and puts the zn_setting values to an existing pool through the
// local update, which refuses a create-time value that differs with the
// rule's text; then it opens the pool. `close_all`, at a clean stop,
// closes every held pool with save and says what each holds.
//
// Reads go through the seam, as a client's do: a session of the pool
// (kept for the next read), a retrieve stream. A reader (open_reader)
// keeps its session and stream from one read to the next while they name
// the same BLOB, so a restore read in windows loads the BLOB's blocklet
// list once rather than once a window; a window that does not follow on
// seeks, another BLOB's moves the reader to it. From its second window in
// a row a reader reads ahead: two threads of its own fetch the BLOB in
// larger windows (16 MiB, three at most mapped, given back when the
// reader lets go or goes), two at once, each through a
// stream of its own (the second opened when the pipe's second window lies
// inside the BLOB), while the holder copies out the current one, so that
// the retrieve queue's threads always have a pass to work on and fetch
// while a reply goes out. A held stream holds the pool's shared access
// grant, a reference on the BLOB's tag (no lock: a store of the same BLOB
// goes on beside it) and its buffers. A delete of the BLOB waits for those
// references: the reader lets go of its streams before its next window
// when one waits, and its holder releases them when no window comes
// (sim_engine.h). Every held stream is let go before a hook changes a
// BLOB and before the pools close, so that a reader never serves bytes
// from before a hook, and nothing of a reader keeps a pool from closing;
// the reader opens a fresh one at its next read. The hooks reach below
// the seam:
// `corrupt` sets the BLOB's header flag ZN_BLOB_FLAG_CORRUPT and rewrites
// the header; `flip` changes one byte of the BLOB's first data blocklet in
// its cluster (checked out complete, marked modified, checked in and
// written back), so that a verified read finds the damage by the data's
// hash. The ZNP4 retry hooks belong to the in-memory engine: here they are
// an error.
//
// Ownership: the view borrows the engine and the pools' log, both of which
// must outlive it (the log is the pools' from their first open on).
//
// Thread safety: every call may run on any thread; the held pools and the
// idle sessions are under one mutex, which no read or hook holds while it
// works (a session belongs to one call at a time). Each reader has a mutex
// of its own, held while it reads or lets go; the list of readers has
// another. Lock order: the readers' list, a reader, the pools.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_LOCAL_ENGINE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_LOCAL_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/appliance/sim_engine.h"

struct log_object;

namespace zn {
class local_store_engine;
class pool_port;
class session_port;
}  // namespace zn

namespace vexa {

class SimLocalEngine final : public SimEngine {
 public:
  SimLocalEngine(zn::local_store_engine* engine, log_object* log);
  ~SimLocalEngine() override;  // closes (with save) whatever is still held

  SimLocalEngine(const SimLocalEngine&) = delete;
  SimLocalEngine& operator=(const SimLocalEngine&) = delete;

  // Makes `root` (ending with '/') a pool unless it is one (*created says
  // which), applies `settings` ("Name=Value" each) to an existing pool
  // through the local update, and opens the pool for the run. False with
  // *error set (the update's or the open's messages); nothing held then.
  // A root already held is only reported.
  bool hold(const std::string& root, const std::vector<std::string>& settings, bool* created,
            std::string* error);

  // What one pool holds, as the clean stop reports it: ZN_STAT_DATA_BLOBS,
  // ZN_STAT_INPUT_BYTES, ZN_STAT_DATA_BYTES and ZN_STAT_DISK.
  struct PoolSummary {
    std::string root;
    uint64_t blobs = 0;
    uint64_t input_bytes = 0;
    uint64_t stored_bytes = 0;
    uint64_t disk_bytes = 0;
  };
  // Ends the idle sessions and closes every held pool with save (the last
  // holder's close closes it); the summaries, taken just before, in root
  // order. False with *error set when a close failed (the others still
  // close). Readers let go of their streams first (they stay usable: their
  // reads fail once no pool is held). REQUIRES: no read or hook running.
  bool close_all(std::vector<PoolSummary>* summaries, std::string* error);

  // Readers holding a retrieve stream now (for tests: 0 once every reader
  // was closed or let go).
  size_t streams_held() const;

  // The read-ahead window of readers opened from now on (tests take small
  // ones to cross windows on small BLOBs; 0 is refused and keeps the last).
  void set_read_ahead_window(uint64_t bytes);
  // Test hook: a reader's stream reads of bytes at or past `offset` fail as
  // a damaged BLOB's would (what lies before is still read); UINT64_MAX,
  // the default, turns it off.
  void fail_reads_from(uint64_t offset);

  // ---- SimEngine
  const char* name() const override { return "local"; }
  EngineTotals totals() const override;
  bool find_blob_anywhere(const std::string& tag, EngineBlobInfo* out) const override;
  bool read_blob_anywhere(const std::string& tag, uint64_t offset, uint64_t length,
                          unsigned char* out, uint64_t* got) const override;
  // A reader that keeps its session and retrieve stream between reads of
  // one BLOB. It must go before the view does.
  std::unique_ptr<SimBlobReader> open_reader() override;
  // Both hooks let every reader's stream go first.
  size_t mark_corrupt_everywhere(const std::string& tag) override;
  size_t flip_everywhere(const std::string& tag) override;
  bool hook_matches(zn::match_answer answer, uint64_t count, std::string* error) override;
  bool hook_lost_blocklets(uint64_t count, std::string* error) override;

 private:
  class Reader;
  friend class Reader;

  // Every reader lets go of its stream (waiting for a read in progress).
  void release_readers();
  // A session of a held pool: an idle one or a new one. NULL when none
  // could begin.
  zn::session_port* take_session(const std::string& root) const;
  // Back to the idle list, or ended when `keep` is false: false when that
  // end failed (logged), so the session's work may not be on disk.
  bool give_session(const std::string& root, zn::session_port* session, bool keep) const;
  // The held roots whose pools take tags of `tag`'s width, in root order.
  std::vector<std::string> roots_for(const std::string& tag) const;

  zn::local_store_engine* engine_;                                      // borrowed
  log_object* log_;                                                     // the pools' log; borrowed
  mutable std::mutex mu_;                                               // guards the two maps
  std::map<std::string, zn::pool_port*> held_;                          // by root; open, owned
  mutable std::map<std::string, std::vector<zn::session_port*>> idle_;  // by root
  mutable std::mutex readers_mu_;                                       // guards readers_
  mutable std::set<Reader*> readers_;        // live readers, which register themselves
  std::atomic<uint64_t> read_ahead_window_;  // for readers opened from now on
  std::atomic<uint64_t> fail_reads_from_;    // test hook; UINT64_MAX: off
};

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_LOCAL_ENGINE_H_
