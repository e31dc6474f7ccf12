// The read pipe. See pgn_read_pipe.h.
#include "plugin/bridge/pgn_read_pipe.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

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
  uint64_t offset = 0;      // image offset of data[0]
  uint64_t got = 0;         // bytes the fill placed
  int rc = 0;               // the fill's code
  WindowState state = WindowState::kFree;
};

}  // namespace

struct pgn_read_pipe {
  uint64_t window;            // bytes per window
  pgn_read_pipe_fill_t fill;  // the owner's fill
  void* context;              // passed to every fill
  // The windows form a ring: the producer fills them in ring order and the
  // consumer takes them in the same order, so each is given back before the
  // producer comes round to it again.
  std::vector<Window> ring;         // ahead + 1 windows
  std::mutex mu;                    // guards everything below
  std::condition_variable changed;  // a window changed state, or stop asked
  std::thread producer;             // joinable from start to stop
  bool running = false;             // started and not stopped
  bool stopping = false;            // the producer is to end
  bool producer_ended = false;      // it ended after a failure or the end
  size_t fill_at = 0;               // ring index the producer fills next
  size_t take_at = 0;               // ring index the consumer takes next
  int held = -1;                    // ring index the consumer holds, or -1
  uint64_t fill_offset = 0;         // where the producer's next fill starts
  uint64_t take_offset = 0;         // where the next taken window starts
};

namespace {

void produce(pgn_read_pipe* p) {
  std::unique_lock<std::mutex> lock(p->mu);
  for (;;) {
    p->changed.wait(lock,
                    [p] { return p->stopping || p->ring[p->fill_at].state == WindowState::kFree; });
    if (p->stopping) return;
    Window& w = p->ring[p->fill_at];
    w.state = WindowState::kFilling;
    const uint64_t offset = p->fill_offset;
    lock.unlock();
    uint64_t got = 0;
    const int rc = p->fill(w.data, offset, p->window, p->context, &got);
    lock.lock();
    w.offset = offset;
    w.got = rc == 0 ? got : 0;
    w.rc = rc;
    w.state = WindowState::kReady;
    p->fill_at = (p->fill_at + 1) % p->ring.size();
    p->fill_offset = offset + w.got;
    // A failure or the end of the image is the last window: nothing past
    // it is known to exist, and the consumer decides what comes next.
    if (rc != 0 || w.got == 0) p->producer_ended = true;
    p->changed.notify_all();
    if (p->producer_ended) return;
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

}  // namespace

pgn_read_pipe* pgn_read_pipe_create(uint64_t window, int ahead, pgn_read_pipe_fill_t fill,
                                    void* context) {
  if (window == 0 || window > SIZE_MAX || ahead < 1 || ahead > PGN_READ_PIPE_MAX_AHEAD ||
      fill == nullptr) {
    return nullptr;
  }
  auto* p = new (std::nothrow) pgn_read_pipe;
  if (p == nullptr) return nullptr;
  p->window = window;
  p->fill = fill;
  p->context = context;
  p->ring.resize(static_cast<size_t>(ahead) + 1);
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
  std::lock_guard<std::mutex> lock(pipe->mu);
  give_back_held(pipe);
  if (!allocate_windows(pipe)) return ENOMEM;
  for (Window& w : pipe->ring) w.state = WindowState::kFree;
  pipe->fill_at = pipe->take_at = 0;
  pipe->fill_offset = pipe->take_offset = offset;
  pipe->stopping = false;
  pipe->producer_ended = false;
  // The thread starts with every signal blocked, so that the host's
  // handlers never run on it; this thread's mask is put back at once.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = 0;
  try {
    pipe->producer = std::thread(produce, pipe);
  } catch (const std::system_error&) {
    rc = EAGAIN;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return rc;
  // Named, so that a profile or /proc/<pid>/task tells its time apart.
  pthread_setname_np(pipe->producer.native_handle(), "read-ahead");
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
  pipe->producer.join();
  std::lock_guard<std::mutex> lock(pipe->mu);
  for (size_t i = 0; i < pipe->ring.size(); i++) {
    if (static_cast<int>(i) != pipe->held) pipe->ring[i].state = WindowState::kFree;
  }
  pipe->running = false;
  pipe->stopping = false;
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
      return w.state == WindowState::kReady ||
             (pipe->producer_ended && w.state == WindowState::kFree);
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
