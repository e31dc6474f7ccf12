// The read pipe. See pgn_read_pipe.h.
#include "plugin/bridge/pgn_read_pipe.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

enum class WindowState { kFree, kFilling, kReady, kHeld };

struct Window {
  uint8_t* data = nullptr;  // `window` bytes, from the first start to destroy
  uint64_t offset = 0;      // image offset of data[0], set when it is asked for
  uint64_t got = 0;         // bytes the fill placed
  int rc = 0;               // the fill's code
  WindowState state = WindowState::kFree;
  bool dropped = false;  // filling, but asked for past a window that came back short
};

}  // namespace

struct pgn_read_pipe {
  uint64_t window;              // bytes per window
  pgn_read_pipe_fill_t fill;    // the owner's fill
  std::vector<void*> contexts;  // one per producer, passed to its fills
  // The windows form a ring: the producers are asked for them in ring order
  // and the consumer takes them in the same order, so each is given back
  // before a producer comes round to it again.
  std::vector<Window> ring;            // ahead + 1 windows
  std::mutex mu;                       // guards everything below
  std::condition_variable changed;     // a window changed state, or stop asked
  std::vector<std::thread> producers;  // joinable from start to stop
  bool running = false;                // started and not stopped
  bool stopping = false;               // the producers are to end
  bool ended = false;                  // a window failed or ended the image
  size_t ask_at = 0;                   // ring index a producer fills next
  size_t take_at = 0;                  // ring index the consumer takes next
  int held = -1;                       // ring index the consumer holds, or -1
  uint64_t ask_offset = 0;             // where the next window asked for starts
  uint64_t take_offset = 0;            // where the next taken window starts
};

namespace {

// Window `i` came back short, failed or empty: the windows asked for after
// it took it for whole, and none of them has been taken (the consumer takes
// in order). Those ready go back; those still filling are dropped when
// their fill returns. The next is asked for where `i` ended.
void ask_again_after(pgn_read_pipe* p, size_t i) {
  const size_t n = p->ring.size();
  for (size_t j = (i + 1) % n; j != p->ask_at; j = (j + 1) % n) {
    Window& later = p->ring[j];
    if (later.state == WindowState::kFilling) later.dropped = true;
    if (later.state == WindowState::kReady) later.state = WindowState::kFree;
  }
  p->ask_at = (i + 1) % n;
  p->ask_offset = p->ring[i].offset + p->ring[i].got;
}

void produce(pgn_read_pipe* p, void* context) {
  std::unique_lock<std::mutex> lock(p->mu);
  for (;;) {
    // After a failure or the end of the image nothing past it is known to
    // exist: the producers idle until the consumer stops or restarts them.
    p->changed.wait(lock, [p] {
      return p->stopping || (!p->ended && p->ring[p->ask_at].state == WindowState::kFree);
    });
    if (p->stopping) return;
    const size_t i = p->ask_at;
    Window& w = p->ring[i];
    w.state = WindowState::kFilling;
    w.dropped = false;
    w.offset = p->ask_offset;
    p->ask_at = (i + 1) % p->ring.size();
    p->ask_offset += p->window;
    lock.unlock();
    uint64_t got = 0;
    const int rc = p->fill(w.data, w.offset, p->window, context, &got);
    lock.lock();
    if (w.dropped) {
      w.dropped = false;
      w.state = WindowState::kFree;
      p->changed.notify_all();
      continue;
    }
    w.got = rc == 0 ? std::min(got, p->window) : 0;
    w.rc = rc;
    w.state = WindowState::kReady;
    if (rc != 0 || w.got < p->window) {
      // An end met by a window asked for after this one is void with it.
      ask_again_after(p, i);
      p->ended = rc != 0 || w.got == 0;
    }
    p->changed.notify_all();
  }
}

// The windows are mapped, not taken from the allocator: windows of several
// MiB freed to malloc stay in the process (its threshold for mapping rises
// after the first such free), and a reader that stopped would hold its
// largest restore's memory for good. Unmapped, they go back at destroy.
uint8_t* map_window(uint64_t size) {
  void* m = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

void unmap_windows(pgn_read_pipe* p) {
  for (Window& w : p->ring) {
    if (w.data != nullptr) munmap(w.data, static_cast<size_t>(p->window));
    w.data = nullptr;
  }
}

// Maps the windows once; false when memory runs out (nothing kept).
bool allocate_windows(pgn_read_pipe* p) {
  if (p->ring.front().data != nullptr) return true;
  for (Window& w : p->ring) {
    w.data = map_window(p->window);
    if (w.data == nullptr) {
      unmap_windows(p);
      return false;
    }
  }
  return true;
}

void give_back_held(pgn_read_pipe* p) {
  if (p->held < 0) return;
  p->ring[static_cast<size_t>(p->held)].state = WindowState::kFree;
  p->held = -1;
  p->changed.notify_all();
}

// Joins the producers told to stop and frees every window but the held one.
// REQUIRES: stopping set, the mutex not held.
void end_producers(pgn_read_pipe* p) {
  for (std::thread& t : p->producers) t.join();
  std::lock_guard<std::mutex> lock(p->mu);
  p->producers.clear();
  for (size_t i = 0; i < p->ring.size(); i++) {
    if (static_cast<int>(i) != p->held) p->ring[i].state = WindowState::kFree;
  }
  p->running = false;
  p->stopping = false;
}

}  // namespace

pgn_read_pipe* pgn_read_pipe_create(uint64_t window, int ahead, pgn_read_pipe_fill_t fill,
                                    void* context) {
  return pgn_read_pipe_create_parallel(window, ahead, fill, &context, 1);
}

pgn_read_pipe* pgn_read_pipe_create_parallel(uint64_t window, int ahead, pgn_read_pipe_fill_t fill,
                                             void* const* contexts, int producers) {
  if (window == 0 || window > SIZE_MAX || ahead < 1 || ahead > PGN_READ_PIPE_MAX_AHEAD ||
      fill == nullptr || contexts == nullptr || producers < 1 || producers > ahead) {
    return nullptr;
  }
  auto* p = new (std::nothrow) pgn_read_pipe;
  if (p == nullptr) return nullptr;
  try {
    p->contexts.assign(contexts, contexts + producers);
    p->ring.resize(static_cast<size_t>(ahead) + 1);
    p->producers.reserve(static_cast<size_t>(producers));
  } catch (const std::bad_alloc&) {
    delete p;
    return nullptr;
  }
  p->window = window;
  p->fill = fill;
  return p;
}

void pgn_read_pipe_destroy(pgn_read_pipe* pipe) {
  if (pipe == nullptr) return;
  pgn_read_pipe_stop(pipe);
  unmap_windows(pipe);
  delete pipe;
}

int pgn_read_pipe_start(pgn_read_pipe* pipe, uint64_t offset) {
  pgn_read_pipe_stop(pipe);
  std::unique_lock<std::mutex> lock(pipe->mu);
  give_back_held(pipe);
  if (!allocate_windows(pipe)) return ENOMEM;
  for (Window& w : pipe->ring) {
    w.state = WindowState::kFree;
    w.dropped = false;
  }
  pipe->ask_at = pipe->take_at = 0;
  pipe->ask_offset = pipe->take_offset = offset;
  pipe->stopping = false;
  pipe->ended = false;
  // The threads start with every signal blocked, so that the host's
  // handlers never run on them; this thread's mask is put back at once.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = 0;
  for (void* context : pipe->contexts) {
    try {
      pipe->producers.emplace_back(produce, pipe, context);
    } catch (const std::system_error&) {
      rc = EAGAIN;
      break;
    }
    // Named, so that a profile or /proc/<pid>/task tells its time apart.
    pthread_setname_np(pipe->producers.back().native_handle(), "read-ahead");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    // Those started end before they are asked for anything a caller
    // filling serially would read.
    pipe->stopping = true;
    pipe->changed.notify_all();
    lock.unlock();
    end_producers(pipe);
    return rc;
  }
  pipe->running = true;
  return 0;
}

void pgn_read_pipe_stop(pgn_read_pipe* pipe) {
  {
    std::lock_guard<std::mutex> lock(pipe->mu);
    if (!pipe->running) return;
    pipe->stopping = true;
    pipe->changed.notify_all();
  }
  end_producers(pipe);
}

bool pgn_read_pipe_running(const pgn_read_pipe* pipe) {
  // Only the consumer changes `running`, and only the consumer asks.
  return pipe->running;
}

uint64_t pgn_read_pipe_next_offset(const pgn_read_pipe* pipe) { return pipe->take_offset; }

int pgn_read_pipe_take(pgn_read_pipe* pipe, const uint8_t** data, uint64_t* got) {
  *data = nullptr;
  *got = 0;
  int rc = 0;
  {
    std::unique_lock<std::mutex> lock(pipe->mu);
    give_back_held(pipe);
    Window& w = pipe->ring[pipe->take_at];
    // Past the last window there is nothing more to wait for: the end of
    // the image again (a failure has stopped the pipe before this).
    pipe->changed.wait(lock, [&] {
      return w.state == WindowState::kReady || (pipe->ended && w.state == WindowState::kFree);
    });
    if (w.state != WindowState::kReady) return 0;
    w.state = WindowState::kHeld;
    pipe->held = static_cast<int>(pipe->take_at);
    pipe->take_at = (pipe->take_at + 1) % pipe->ring.size();
    pipe->take_offset = w.offset + w.got;
    *data = w.data;
    *got = w.got;
    rc = w.rc;
  }
  if (rc != 0) {
    pgn_read_pipe_release(pipe);
    *data = nullptr;
    pgn_read_pipe_stop(pipe);
  }
  return rc;
}

void pgn_read_pipe_release(pgn_read_pipe* pipe) {
  std::lock_guard<std::mutex> lock(pipe->mu);
  give_back_held(pipe);
}
