// hx::ThreadWrap: runs an hx::IRunnable on a library thread, for the
// class-based modules.
//
// The owner embeds a ThreadWrap, start()s it and join()s it; destroying a
// wrapper whose thread still runs joins it first. run() must not let an
// exception escape (the thread start reports it and ends the process):
// bodies that can fail catch their hx::ErrorStack, keep it, and the owner
// rethrows it after join().
//
// Thread safety: start, join and destruction belong to the owner's thread.
#ifndef HALVEX_FOUNDATION_HX_THREAD_WRAP_H
#define HALVEX_FOUNDATION_HX_THREAD_WRAP_H

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_thread.h"

namespace hx {

// A thread body.
class IRunnable {
 public:
  virtual void run() = 0;
  virtual ~IRunnable() = default;
};

class ThreadWrap {
 public:
  // `runnable` is not owned and must outlive the thread. `name` follows the
  // rules of hx_thread_create (at most 15 of [A-Za-z0-9_] are kept; no '%').
  ThreadWrap(IRunnable* runnable, const char* name, u64 stack_size = HX_THREAD_DEFAULT_STACK)
      : runnable_(runnable), name_(name), stack_size_(stack_size), handle_(nullptr) {}
  ~ThreadWrap() {
    if (handle_ != nullptr) {
      hx_thread* t = handle_;
      handle_ = nullptr;
      hx_thread_join(t);
    }
  }
  ThreadWrap(const ThreadWrap&) = delete;
  ThreadWrap& operator=(const ThreadWrap&) = delete;

  // Starts the thread. A second start asserts "Thread already started.". A
  // refusal of the system throws hx::ErrorStack, code 50010.
  void start() {
    if (handle_ != nullptr) {
      HX_FAIL("Thread already started.");
      return;
    }
    handle_ = hx_thread_create_with_stack(stack_size_, trampoline, this, "%s", name_.c_str());
    if (handle_ == nullptr) {
      hx::ErrorStack e(ES_OUT_OF_RESOURCES, "Internal reference #0CC8BA33.");
      e.add_message("Out of memory or other system resources.");
      e.add_message("Error launching thread.");
      throw e;
    }
  }

  // Waits for the thread. Asserts "Thread already joined." without one.
  void join() {
    if (handle_ == nullptr) {
      HX_FAIL("Thread already joined.");
      return;
    }
    hx_thread* t = handle_;
    handle_ = nullptr;
    hx_thread_join(t);
  }

  bool running() const { return handle_ != nullptr; }

 private:
  static void trampoline(void* arg) {
    static_cast<ThreadWrap*>(arg)->runnable_->run();
    hx_thread_exit();
  }

  IRunnable* runnable_;  // not owned; its run() is the thread's body
  String name_;          // the thread's name
  u64 stack_size_;       // bytes of stack for the thread
  hx_thread* handle_;    // the running thread, NULL when none
};

}  // namespace hx

#endif
