// Small utilities of the transport and data-mover modules: bounded string
// copy, 64-bit atomic counters, a prime search, system-call wrappers, errno
// texts, two process-wide switches and intrusive doubly linked lists.
//
// Thread safety: every function is reentrant; the switches are atomics; a
// list is guarded by its owner.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

// Copies at most size - 1 characters of src and always terminates dst at or
// before index size - 1; with size 0 nothing is written. Returns the length
// of src plus one (not the length itself), so a result above size means the
// copy was cut.
size_t ost_strlcpy(char* dst, const char* src, size_t size);

// Atomic compare-and-swap of a 64-bit word: returns the value found (equal to
// `expected` when the swap happened).
uint64_t ost_atomic_cas(uint64_t* p, uint64_t expected, uint64_t desired);
// Add or subtract one atomically; return the new value.
uint64_t ost_atomic_inc(uint64_t* p);
uint64_t ost_atomic_dec(uint64_t* p);

// The largest odd m <= n that is a prime (1 for n of 1 or 2). REQUIRES n >= 1.
unsigned ost_prime_below(unsigned n);

// The text of errnum (of the current errno when errnum is 0) copied into buf,
// cut to size - 1 characters and always terminated; returns the errno used.
// With a NULL buf (or size 0) only the errno is returned.
int ost_errstr(int errnum, char* buf, size_t size);

// System-call wrappers used by the transport, the file layer and the path
// optimisation.
int ost_errno();
int ost_close(int fd);
int ost_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
// Adds O_NONBLOCK to the descriptor's status flags; 0 or -1 with errno.
int ost_set_nonblocking(int fd);

// Digest checking of data read (COMP_DATA_CHECKSUMS): 0 (default) or 1.
void ost_set_digest_check(uint32_t on);
uint32_t ost_digest_check();

// The data mover's read-ahead in MiB (DMC_READ_AHEAD_SIZE_MB), default 16.
void ost_set_read_ahead_size(int32_t mib);
int32_t ost_read_ahead_size();

// Intrusive doubly linked lists held by their owner as a first and a last
// pointer, linked through the members `Next` and `Prev` of T (so that one
// object may sit on several lists, each through its own pair). An object on
// no list has both links NULL. Nothing allocates; the owner locks.
template <typename T, T* T::*Next, T* T::*Prev>
struct ost_dlist {
  static void append(T** first, T** last, T* e) {
    e->*Next = nullptr;
    e->*Prev = *last;
    if (*last)
      (*last)->*Next = e;
    else
      *first = e;
    *last = e;
  }
  static void prepend(T** first, T** last, T* e) {
    e->*Prev = nullptr;
    e->*Next = *first;
    if (*first)
      (*first)->*Prev = e;
    else
      *last = e;
    *first = e;
  }
  static void unlink(T** first, T** last, T* e) {
    if (e->*Prev)
      (e->*Prev)->*Next = e->*Next;
    else
      *first = e->*Next;
    if (e->*Next)
      (e->*Next)->*Prev = e->*Prev;
    else
      *last = e->*Prev;
    e->*Next = e->*Prev = nullptr;
  }
};
