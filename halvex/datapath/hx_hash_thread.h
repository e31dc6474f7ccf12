// Hash threads: one running signature (hx_signature.h) computed on a thread
// of its own over data handed over piece by piece, so that the owner can
// prepare the next piece while the previous one is hashed. The signature is
// never reset: the answer covers every piece submitted since creation.
//
// A submitted piece must stay valid until the next submit, wait, answer or
// destroy returns. Destroy lets a submitted piece be hashed first.
//
// Thread safety: one owner per hash thread; the owner and the thread meet
// only through the awake variable and the atomic stop flag.
#ifndef HALVEX_DATAPATH_HX_HASH_THREAD_H
#define HALVEX_DATAPATH_HX_HASH_THREAD_H

#include "halvex/foundation/hx_types.h"

struct hash_thread;
struct log_object;

// Starts the "hash_thread" thread at the lowest priority of its policy with
// a signature of `signature_id`. On failure everything made is freed and
// the error stack (code 50010) returned.
u64 hash_thread_create(hash_thread** out, log_object* log, u32 signature_id);
// "hash_thread_check: Thread is NULL.", "...: Mag1.", "...: Mag2.".
void hash_thread_check(const hash_thread* ht);
// Waits for the previous piece, then hands this one over.
void hash_thread_submit(hash_thread* ht, const void* data, u64 length);
void hash_thread_wait(hash_thread* ht);
// Waits, then the signature's answer (its width in bytes) into `answer`.
void hash_thread_get_answer(hash_thread* ht, void* answer);
void hash_thread_destroy(hash_thread* ht);

#endif
