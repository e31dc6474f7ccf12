// The file source: a file read through an input stream, end of file as end.
#include "halvex/disk/hx_istream_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"

namespace {

// Writes a scratch file with plain system calls, then reads it back through file object and
// stream.
TEST(IStreamFile, ReadsTheFileToItsEnd) {
  char path[] = "/var/tmp/hx_istream_file_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one\ntwo", 7), 7);
  close(fd);
  file_object* f = nullptr;
  ASSERT_EQ(file_open(&f, path, FILE_RDONLY | FILE_BINARY | FILE_BUFFERED), 0u);
  i_stream* is = is_create();
  is_attach_file(is, f);
  std::string got;
  while (!is_at_end(is)) got += static_cast<char>(is_read(is));
  EXPECT_EQ(got, "one\ntwo");
  // The one newline in the text moves the line number from 1 to 2.
  EXPECT_EQ(is_line_number(is), 2u);
  // At the end a peek gives 256, which no byte value can equal.
  EXPECT_EQ(is_peek_or_end(is), 256);
  is_destroy(is);
  EXPECT_EQ(file_close(f), 0u);
  unlink(path);
}

}  // namespace
