/*
 * Probes for a process with signal 0, which delivers nothing; termination is never reported.
 */
#include "halvex/disk/hx_process_seam.h"

#include <signal.h>

#include <cerrno>

u64 hx_disk_check_termination() { return 0; }

bool hx_disk_process_exists(u32 pid) {
  // 4294967295 would cast to -1, which kill takes as every process we may signal.
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
