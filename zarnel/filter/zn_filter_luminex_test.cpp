// The luminex filter: the first header is taken whatever its previous
// length says, later ones only when it repeats the last block length.
#include "zarnel/filter/zn_filter_luminex.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_luminex_test {

using namespace zn_testing;

std::string block(u32 previous, u32 length) {
  std::string h(24, '\0');
  std::memcpy(&h[0], "1XENIMUL", 8);
  std::memcpy(&h[12], "LUMINEX1", 8);
  for (int i = 0; i < 4; ++i) {
    h[8 + i] = static_cast<char>(previous >> (24 - 8 * i));
    h[20 + i] = static_cast<char>(length >> (24 - 8 * i));
  }
  return h + std::string(length, 'p');
}

void luminex_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_luminex_register(&r);
  reg(&r);
}

TEST(Luminex, ChainOfPreviousLengths) {
  FilterRegistrar registrar(luminex_only);
  std::string good = block(777, 100) + block(100, 50) + block(50, 10);
  EXPECT_EQ(of_kind(run_filter(good, ZN_FILTER_TYPE_UNKNOWN, good.size()), 1).size(), 3u);
  // The second header names the wrong previous length: it and what follows
  // are not taken (the chain is broken).
  std::string broken = block(0, 100) + block(99, 50);
  std::vector<zn_filter_location> got = run_filter(broken, ZN_FILTER_TYPE_UNKNOWN, broken.size());
  ASSERT_EQ(of_kind(got, 1).size(), 1u);
  EXPECT_EQ(of_kind(got, 1)[0].offset, 0);
  EXPECT_EQ(examine_once(mivo_filter_luminex_register, block(5, 0x40001)).result.type,
            MIVO_FILTER_NONE);
}

TEST(Luminex, HostileHeaders) { examine_mutations(mivo_filter_luminex_register, block(1, 8), 800); }

}  // namespace zn_filter_luminex_test
}  // namespace
