// Keeping the page cache out of a read benchmark: the benches that compare
// reads from disk with a raw peer drop what both wrote before each round.
#ifndef BENCH_SUPPORT_PAGE_CACHE_H
#define BENCH_SUPPORT_PAGE_CACHE_H

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench_page_cache {

// Drops the pages of every file below `path` (written back first: dirty
// pages are not dropped). Needs no privileges, unlike drop_caches.
inline void drop_tree(const std::string& path) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const int fd = open(it->path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

}  // namespace bench_page_cache

#endif
