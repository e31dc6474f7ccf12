// The kind of file system a benchmark's directory lies on, for the line
// that states where its figures were taken (header-only).
#ifndef BENCH_SUPPORT_FILE_SYSTEM_H
#define BENCH_SUPPORT_FILE_SYSTEM_H

#include <sys/vfs.h>

#include <cstdio>
#include <string>

namespace bench_support {

// "ext4", "tmpfs", "xfs", "btrfs", "overlay", the magic number in hex for
// any other, or "unknown" when `path` cannot be asked.
inline std::string file_system(const std::string& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlay";
    default: {
      char text[32];
      snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(s.f_type));
      return text;
    }
  }
}

}  // namespace bench_support

#endif
