#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/standin/zn_standin.h"

namespace {

struct Call {
  const char* name;
  std::function<u64()> run;
};

// A service that answers with an error stack, made the way a header
// would make one.
u64 probe_error_service() { return ZN_STANDIN_ERROR(); }

TEST(ZnStandin, ErrorStackServicesAnswerNotSupportedNamingThemselves) {
  const std::vector<Call> calls = {
      {"probe_error_service", [] { return probe_error_service(); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    u64 es = c.run();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(es_count(es), 3u);
    EXPECT_STREQ(es_message(es, 0), "Internal reference #5741D1E0.");
    EXPECT_STREQ(es_message(es, 1), c.name);
    EXPECT_STREQ(es_message(es, 2), "This operation is not supported.");
    es_free(es);
  }
}

// A service with nothing to answer with; no such stand-in is left, so the
// test makes one the way a header would.
void probe_service() { ZN_STANDIN_ASSERT(void); }

TEST(ZnStandin, OtherServicesAreAssertions) {
  EXPECT_EQ(hx::assertion_message(probe_service), "probe_service is not supported.");
}

// The registration every fake interface uses: one fake per interface, for
// one scope.
struct ProbeFake {
  virtual ~ProbeFake() = default;
};

TEST(ZnStandin, ARegisteredFakeIsFoundForOneScope) {
  EXPECT_EQ(zn::standin_fake<ProbeFake>(), nullptr);
  {
    ProbeFake fake;
    zn::scoped_standin_fake<ProbeFake> registered(&fake);
    EXPECT_EQ(zn::standin_fake<ProbeFake>(), &fake);
    ProbeFake second;
    EXPECT_EQ(hx::assertion_message([&] { zn::scoped_standin_fake<ProbeFake> again(&second); }),
              "A stand-in fake is already registered.");
    EXPECT_EQ(zn::standin_fake<ProbeFake>(), &fake);
  }
  EXPECT_EQ(zn::standin_fake<ProbeFake>(), nullptr);
}

}  // namespace
