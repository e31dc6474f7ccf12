// The registrar: registration checks (each a named assertion), the magic
// prefix rule, the reference list, masks and the DisabledFilters text form.
#include "zarnel/filter/zn_filter_registrar.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/filter/zn_filter_tar.h"
#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_registrar_test {

using namespace zn_testing;

// Takes the callbacks from the tar registration, so the result passes the function checks; the
// fill then puts in the caller's name, type and magic.
zn_filter_registration valid(const char* name, u8 type, const char* magic) {
  zn_filter_registration r = {};
  mivo_filter_tar_register(&r);
  zn_filter_fill_registration(&r, name, type, "1", 1, magic, static_cast<u8>(strlen(magic)), 16);
  return r;
}

// gtest builds a new fixture for each test, so each one starts with an empty catalogue and leaves
// nothing registered for the next.
class Registrar : public ::testing::Test {
 protected:
  Registrar() { zn_filter_initialise(); }
  ~Registrar() override { zn_filter_finalise(); }
};

// Each row breaks one property of an otherwise acceptable registration and names the assertion
// that must stop it. A row that broke two things would depend on the order in which the checks
// run.
TEST_F(Registrar, RegistrationChecks) {
  // Registered first so that the rows for a taken name, type 10 and magic "ustar" have something
  // to collide with.
  zn_filter_registration taken = valid("tar", 10, "ustar");
  zn_filter_register(&taken);
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(zn_filter_registration*);
    const char* message;
  } cases[] = {
      {"long name", [](zn_filter_registration* r) { memset(r->name, 'n', 256); },
       "Filter registration name exceeds allocated size."},
      {"empty name", [](zn_filter_registration* r) { r->name[0] = 0; },
       "Filter registration name must have at least 1 character."},
      {"long version", [](zn_filter_registration* r) { memset(r->version, 'v', 256); },
       "Filter registration version information exceeds allocated size."},
      {"no create", [](zn_filter_registration* r) { r->create = nullptr; },
       "Filter registration create function is NULL."},
      {"no destroy", [](zn_filter_registration* r) { r->destroy = nullptr; },
       "Filter registration destroy function is NULL."},
      {"no examine", [](zn_filter_registration* r) { r->process_header = nullptr; },
       "Filter registration process header function is NULL."},
      {"no information", [](zn_filter_registration* r) { r->additional_information = nullptr; },
       "Filter registration additional information function is NULL."},
      {"no advance", [](zn_filter_registration* r) { r->advance_offsets = nullptr; },
       "Filter registration advance offsets function is NULL."},
      {"no magic offset", [](zn_filter_registration* r) { r->get_magic_offset = nullptr; },
       "Filter registration get magic offset function is NULL."},
      {"name taken", [](zn_filter_registration* r) { strcpy(r->name, "tar"); },
       "Filter registration name already registered. Filter registration names must be unique."},
      {"type taken", [](zn_filter_registration* r) { r->type = 10; },
       "Filter registration magic already registered. Filter registration magics must be "
       "unique."},
      {"magic prefix of a taken one",
       [](zn_filter_registration* r) {
         // "ust" is a prefix of the registered "ustar", and a prefix counts as a taken magic. Name
         // and type stay free, so the magic alone is what collides. The length must shrink with
         // the bytes, or the old tail of "NEWBIE" would still belong to the magic.
         memcpy(r->magic, "ust", 3);
         r->magic_length = 3;
       },
       "Filter registration magic already registered. Filter registration magics must be "
       "unique."},
      {"known name, other type", [](zn_filter_registration* r) { strcpy(r->name, "mtf"); },
       "Filter mtf has registered with incorrect type 50. The known type for this filter is 22"},
      {"reserved type", [](zn_filter_registration* r) { r->type = 3; },
       "Filter newbie has registered with incorrect type 3. This type is reserved for the "
       "unknown filter"},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so the damage done by one row does not carry over to the next.
    zn_filter_registration r = valid("newbie", 50, "NEWBIE");
    c.spoil(&r);
    EXPECT_EQ(hx::assertion_message([&] { zn_filter_register(&r); }), c.message) << c.what;
  }
  EXPECT_EQ(hx::assertion_message([] { zn_filter_register(nullptr); }),
            "Filter registration is NULL.");
  // Still only tar: none of the refused registrations was added on the way to its assertion.
  EXPECT_EQ(zn_filter_registrar_count(), 1u);
  // An unknown name with a free type is taken.
  zn_filter_registration fresh = valid("newbie", 50, "NEWBIE");
  // The same values that every row started from are accepted when left alone, which shows that the
  // rows failed through their own damage.
  zn_filter_register(&fresh);
  EXPECT_EQ(zn_filter_registrar_count(), 2u);
}

TEST_F(Registrar, LookUps) {
  zn_filter_registration tar = valid("tar", 10, "ustar");
  zn_filter_register(&tar);
  // Finding by name ignores case, while the has_name check below compares exactly.
  EXPECT_NE(zn_filter_registrar_find_name("TAR"), nullptr);
  EXPECT_FALSE(zn_filter_registrar_has_name("TAR"));
  EXPECT_TRUE(zn_filter_registrar_has_name("tar"));
  // Starts at a value other than the expected 0, so the test notices if the call leaves the index
  // unwritten.
  u64 index = 9;
  EXPECT_TRUE(zn_filter_registrar_index_of_type(10, &index));
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(zn_filter_registrar_find_type(11), nullptr);
  // A magic is taken when either one is a prefix of the other: "us" is shorter than "ustar",
  // "ustarX" longer, and both match. The empty magic is the exception and matches nothing.
  struct {
    const char* magic;
    bool taken;
  } magics[] = {{"ustar", true}, {"us", true}, {"ustarX", true}, {"xstar", false}, {"", false}};
  for (auto m : magics) {
    EXPECT_EQ(zn_filter_registrar_has_magic(reinterpret_cast<const u8*>(m.magic), strlen(m.magic)),
              m.taken)
        << m.magic;
  }
}

// Pseudo names are compared exactly, so "None" with a capital counts as a real name here, although
// the option parser below reads it as its keyword in any case.
TEST(FilterReference, IsRealName) {
  for (const char* n : {"playback", "random", "unknown", "null", "none"}) {
    EXPECT_FALSE(zn_filter_is_real_name(n)) << n;
  }
  EXPECT_TRUE(zn_filter_is_real_name("tar"));
  EXPECT_TRUE(zn_filter_is_real_name("None"));
  u64 n = 0;
  // The empty name ends the list and is not counted. The expected total has to change along with
  // the reference table.
  for (const zn_filter_reference* r = zn_filter_reference_list(); r->name[0]; ++r) ++n;
  EXPECT_EQ(n, 19u);
}

// The helper object has already built the scanners, so the direct call is the second one and must
// assert.
TEST(FilterScanner, SecondInitialiseAsserts) {
  FilterRegistrar registrar;
  EXPECT_EQ(hx::assertion_message([] { zn_filter_scanner_initialise(); }),
            "Filter scanner non-NULL.");
}

// A type owns the bit at its number modulo 64: type 3 is the value 8, and type 74 shares bit 10
// with type 10 because 74 - 64 = 10.
TEST(FilterMask, Bits) {
  EXPECT_EQ(zn_filter_mask_disable(~0ull, 10), ~(1ull << 10));
  EXPECT_EQ(zn_filter_mask_disable(~0ull, 74), ~(1ull << 10));  // modulo 64
  EXPECT_EQ(zn_filter_mask_enable(0, 3), 8u);
  EXPECT_TRUE(zn_filter_mask_test(8, 3));
  EXPECT_FALSE(zn_filter_mask_test(8, 4));
  EXPECT_EQ(zn_filter_mask_enable_all(0), ~0ull);
}

// Enumeration for the option tests. Tar goes in before the probe, which fixes the registrar order.
void tar_and_probe(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_tar_register(&r);
  reg(&r);
  probe_register(&r);
  reg(&r);
}

// The option list over two real filters, tar and the probe (type 40).
class IsvOption : public ::testing::Test {
 protected:
  IsvOption() : registrar_(tar_and_probe) {}
  FilterRegistrar registrar_;
};

// Rows with an error check the mask too: bits cleared before the error stay cleared. "tar,None"
// therefore leaves tar off, while "ta" fails first and leaves all bits set.
TEST_F(IsvOption, Parse) {
  u64 tar_off = zn_filter_mask_disable(~0ull, 10);
  struct Case {
    const char* text;
    u64 mask;
    const char* error;  // NULL: success
  } cases[] = {
      {"", ~0ull, nullptr},
      {"None", ~0ull, nullptr},
      {"  nOnE ", ~0ull, nullptr},
      {"All", zn_filter_mask_disable_all(~0ull), nullptr},
      {"tar", tar_off, nullptr},
      {"probe,tar", zn_filter_mask_disable(tar_off, 40), nullptr},
      {" TAR , ", tar_off, nullptr},
      {"tar,None", tar_off, "\"None\" can only be used as a single option."},
      {"tar, all", tar_off, "\"All\" can only be used as a single option."},
      {"tar tar", tar_off, "Missing ',' delimiter."},
      {"tar,", tar_off, "Missing ISV Filter option after ','."},
      {"tar,tar", tar_off, "Filter \"tar\" exists more than once in the options list."},
      {"tar,,", tar_off, "Unknown ISV Filter option \"\"."},
      {"ta", ~0ull, "Unknown ISV Filter option \"ta\"."},
      {"tarx", ~0ull, "Unknown ISV Filter option \"tarx\"."},
      {"unknown", ~0ull, "Unknown ISV Filter option \"unknown\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at 0 although the rows expect set bits, so the parser has to fill in the whole mask
    // itself and cannot build on what it was given.
    u64 mask = 0;
    u64 es = zn_filter_parse_isv_option(&mask, c.text);
    EXPECT_EQ(mask, c.mask);
    if (c.error == nullptr) {
      EXPECT_EQ(es, 0u);
    } else {
      // ASSERT ends the test here, so the calls below do not run on a zero stack.
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), ES_NO_CODE);
      EXPECT_STREQ(es_message(es, 0), c.error);
      // The error stack belongs to the caller, who frees it after reading the message.
      es_free(es);
    }
  }
}

// Only registered real filters count. Clearing bit 41 gives "None" since nothing has that type,
// and clearing bits 40 and 10 gives "All" since those are the only two filters.
TEST_F(IsvOption, Format) {
  struct Case {
    u64 mask;
    const char* text;
  } cases[] = {
      {~0ull, "None"},
      {zn_filter_mask_disable(~0ull, 10), "tar"},
      {zn_filter_mask_disable_all(~0ull), "All"},
      {zn_filter_mask_disable(~0ull, 41), "None"},  // not a registered type
      {zn_filter_mask_disable(zn_filter_mask_disable(~0ull, 40), 10), "All"},
  };
  for (const Case& c : cases) {
    rope* r = zn_filter_format_isv_option(c.mask);
    EXPECT_STREQ(rope_cstr(r), c.text);
    rope_destroy(r);
  }
}

// With no real filter registered, "All" wins over "None" even for a full mask.
TEST(IsvOptionEmpty, NoRealFilterFormatsAsAll) {
  FilterRegistrar registrar([](zn_filter_register_fn) {});
  rope* r = zn_filter_format_isv_option(~0ull);
  EXPECT_STREQ(rope_cstr(r), "All");
  rope_destroy(r);
}

}  // namespace zn_filter_registrar_test
}  // namespace
