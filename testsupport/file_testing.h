// Reading a whole file in tests. Header-only, the standard library only, so
// a test of any floor may include it.
#ifndef TESTSUPPORT_FILE_TESTING_H
#define TESTSUPPORT_FILE_TESTING_H

#include <fstream>
#include <string>

namespace korvane_test {

// The file's bytes, "" when it cannot be opened. Sized first and read in
// one call: test code is built unoptimised, and a copy per byte or per
// buffer growth is slow under the sanitizers.
inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  std::string all(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  in.seekg(0);
  in.read(all.data(), static_cast<std::streamsize>(all.size()));
  return all;
}

}  // namespace korvane_test

#endif  // TESTSUPPORT_FILE_TESTING_H
