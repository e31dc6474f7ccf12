// The comline: parsing as a table of command lines, the report's carets and
// texts, credentials kept out of reports, writing back, and a bounded
// random-mutation run.
#include "halvex/runtime/hx_comline.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// name -> "<sign char><value>" for every non-neutral or valued parameter.
std::map<char, std::string> contents(const comline* cl) {
  std::map<char, std::string> out;
  for (u64 i = 0; i < CL_PARAMETERS; i++) {
    // Names come from cl_itc and go back through cl_cti inside the getters, so each call also
    // exercises both conversions over the whole table.
    const char name = cl_itc(i);
    if (cl_g_b(cl, name) != CL_NEUTRAL || !cl_value_is_empty(cl, name))
      out[name] = std::string(1, cl_sign_char(cl_g_b(cl, name))) + cl_g_s(cl, name);
  }
  return out;
}

// The report, or "" for a good command line.
std::string parse(comline* cl, const std::string& text, bool os_mode = false) {
  // 7 and 9 are arbitrary marks that GoodCommandLines reads back, showing that the parse kept the
  // caller's pair.
  rope* report = cl_par(cl, text.c_str(), 7, 9, os_mode);
  if (report == nullptr) return "";
  std::string out = rope_cstr(report);
  rope_destroy(report);
  return out;
}

// Each case gives the full expected table, so a value landing in a wrong parameter fails as well
// as a missing one. The pair of "+3x" cases differs only in os mode, which moves the value from 3
// to 4.
TEST(Comline, GoodCommandLines) {
  struct Case {
    const char* text;
    bool os_mode;
    std::map<char, std::string> expected;
  } cases[] = {
      {"+A +B", false, {{'A', "+"}, {'B', "+"}}},
      {"+A-B", false, {{'A', "+-B"}}},
      {"+Xa\"b", false, {{'X', "+a\"b"}}},
      {"\"+Ytwo words\"", false, {{'Y', "+two words"}}},
      {"-m5G =nfoo", false, {{'M', "-5G"}, {'N', "=foo"}}},
      {"a b", false, {{'0', "=a"}, {'1', "=b"}}},
      {"+3x", true, {{'4', "+x"}}},
      {"+3x", false, {{'3', "+x"}}},
      {"--verbose +-x +Q", false, {{'Q', "+"}}},
      {"+Mfirst +M", false, {{'M', "+first"}}},  // an empty value leaves it
      {"   ", false, {}},
  };
  for (const Case& c : cases) {
    // A fresh comline per case keeps values of one line out of the next comparison.
    comline* cl = cl_create();
    EXPECT_EQ(parse(cl, c.text, c.os_mode), "") << c.text;
    EXPECT_EQ(contents(cl), c.expected) << c.text;
    EXPECT_EQ(cl_get_caller_word(cl), 7u);
    EXPECT_EQ(cl_get_caller_value(cl), 9u);
    cl_destroy(cl);
  }
}

// The expected reports are compared whole, so a caret one column off fails. In the first case the
// eleventh word is at offset 20, hence twenty blanks before the caret.
TEST(Comline, ReportsWithCarets) {
  struct Case {
    std::string text;
    std::string report;
  } cases[] = {
      {"a b c d e f g h i j k",
       "a b c d e f g h i j k\n"
       "                    ^\n"
       "Too many unnamed arguments (max is 10).\n"},
      {"+A\t", "+A?\n  ^\nNon-printable character in command line.\n"},
      {"\x01+A\x02", "?+A?\n^  ^\nNon-printable characters in command line.\n"},
      {"+9", "+9\n ^\nArguments -9 and +9 can't be specified on the OS command line.\n"},
      {"+%x", "+%x\n ^\nArgument name character expected.\n"},
      {"\"+Aopen", "\"+Aopen\n^\nMissing closing double quote.\n"},
      {"\"+Aa\"+B", "\"+Aa\"+B\n     ^\nArguments must be separated by one or more spaces.\n"},
  };
  for (const Case& c : cases) {
    comline* cl = cl_create();
    // Os mode is on for the whole table because "+9" is refused only there; the other cases use no
    // digit as a name.
    EXPECT_EQ(parse(cl, c.text, true), c.report) << c.text;
    EXPECT_TRUE(contents(cl).empty()) << c.text;  // reset after a failure
    cl_destroy(cl);
  }
}

// The closing "+%" is a bad argument put there to force a report, as a good line would return
// none.
TEST(Comline, ReportNeverShowsACredential) {
  comline* cl = cl_create();
  // The credential part (between the first ':' and the last '@') is masked
  // in every argument holding '@'; a port after the '@' is not.
  const std::string report = parse(cl, "+Nid:s3cr:et@host:70 \"x:pass word@h\" +%");
  EXPECT_EQ(report.find("s3cr"), std::string::npos) << report;
  EXPECT_EQ(report.find("pass"), std::string::npos) << report;
  // rfind with position 0 tests for a prefix. The seven stars cover s3cr:et, inner colon included,
  // and the nine cover the blank in the quoted text.
  EXPECT_EQ(report.rfind("+Nid:*******@host:70 \"x:*********@h\" +%\n", 0), 0u) << report;
  // The '%' is at offset 38, so 38 blanks precede the caret; masking that changed the length would
  // move it.
  EXPECT_NE(report.find("\n                                      ^\n"), std::string::npos)
      << report;
  // Non-printable reports are masked too.
  const std::string np = parse(cl, "+Nid:secret@h\x01");
  EXPECT_EQ(np.find("secret"), std::string::npos) << np;
  cl_destroy(cl);
}

TEST(Comline, WritesBackDumpsAndSwitches) {
  comline* cl = cl_create();
  ASSERT_EQ(parse(cl, "in \"+Atwo words\" -b +Cx"), "");
  rope* r = rope_create("");
  cl_unp(cl, r);
  // The text comes back in normal form: the positional word gains its name as "=0in", and the
  // lower-case name is written as 'B'.
  EXPECT_STREQ(rope_cstr(r), "=0in \"+Atwo words\" -B +Cx");
  comline* again = cl_create();
  EXPECT_EQ(parse(again, rope_cstr(r)), "");
  // Parsing the written text again must rebuild the same table, so cl_unp and cl_par are held to
  // each other.
  EXPECT_EQ(contents(again), contents(cl));
  rope_destroy(r);
  cl_destroy(again);

  rope* s = cl_switches(cl);
  // '0' appears for its value although its sign is neutral; the lower-case b stands for off.
  EXPECT_STREQ(rope_cstr(s), "0AbC");
  rope_destroy(s);
  rope* d = cl_dump(cl);
  EXPECT_STREQ(rope_cstr(d),
               "--<Start of command line parameters dump>--\n"
               "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n"
               "   =0: \"in\"\n   +A: \"two words\"\n   -B: \"\"\n   +C: \"x\"\n"
               "--<End of command line parameters dump>--\n");
  rope_destroy(d);

  EXPECT_TRUE(cl_is(cl, 'A'));
  EXPECT_FALSE(cl_is(cl, 'B'));
  // 'Z' was never given, so the default comes back, while 'B' is off and ignores it.
  EXPECT_EQ(cl_ihb(cl, 'Z', 5), 5);
  EXPECT_EQ(cl_ihb(cl, 'B', 5), 0);
  cl_set_default(cl, 'A', CL_OFF, "other");  // both set: unchanged
  cl_set_default(cl, 'D', CL_OFF, "dv");
  EXPECT_EQ(contents(cl)['A'], "+two words");
  EXPECT_EQ(contents(cl)['D'], "-dv");
  comline* copy = cl_copy(cl);
  EXPECT_EQ(contents(copy), contents(cl));
  cl_destroy(copy);

  // Only a setter can produce this value: a parsed argument holds blanks only when quoted, and
  // then it cannot hold a quote.
  cl_s_s(cl, 'E', "a \"b");
  rope* bad = rope_create("");
  EXPECT_EQ(hx::assertion_message([&] { cl_unp(cl, bad); }),
            "cl_unp: Parameter string contains both ' ' and '\"'.");
  rope_destroy(bad);
  EXPECT_EQ(hx::assertion_message([&] { cl_is(cl, 'Z'); }),
            "cl_is: Parameter has unspecified value.");
  EXPECT_EQ(hx::assertion_message([&] { cl_s_b(cl, 'A', 'x'); }),
            "cl_s_b: Sign argument has bad value.");
  EXPECT_EQ(hx::assertion_message([] { cl_cti('a'); }),
            "comline.cl_cti: Bad parameter name argument!");
  EXPECT_EQ(hx::assertion_message([] { cl_itc(36); }), "Argument is out of range.");
  rope* e = rope_create("");
  EXPECT_EQ(hx::assertion_message([&] { errmess(e, 0, "x"); }),
            "errmess: Position argument is zero.");
  rope_destroy(e);
  cl_destroy(cl);
}

TEST(Comline, RandomMutationsNeverBreakIt) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(163);
  const std::string seeds[] = {"+Nid/TLS-SHA256-AES256:pw@[fe80::1]:7000/a/b",
                               "\"+Atwo words\" -b c", "a b c d e f g h i j", "+M5G -H =Nx"};
  const char alphabet[] = "+-=\" @:/[]aZ09\t\x7f";
  // One comline serves all rounds, relying on the reset at the start of cl_par.
  comline* cl = cl_create();
  for (int round = 0; round < 3000; round++) {
    std::string text = seeds[rng() % 4];
    for (int k = static_cast<int>(rng() % 6); k > 0; k--) {
      // The test for an empty text avoids a remainder by zero; inserting at 0 is still valid then.
      const size_t at = text.empty() ? 0 : rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // The size less one leaves out the terminating zero, which would cut the text short when
          // passed as a C string.
          text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        case 1:
          if (!text.empty()) text.erase(at, 1);
          break;
        default:
          if (!text.empty()) text[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
      }
    }
    const std::string report = parse(cl, text);
    if (report.empty()) continue;
    // The first line keeps every column; in each argument (unquoted texts
    // only) holding a ':' before its last '@', what lies between is masked.
    ASSERT_GT(report.size(), text.size()) << text;
    EXPECT_EQ(report[text.size()], '\n') << text;
    // The loop below splits at blanks alone, which agrees with next_argument only while no quotes
    // are present.
    if (text.find('"') != std::string::npos) continue;
    for (size_t begin = 0; begin < text.size();) {
      size_t end = text.find(' ', begin);
      if (end == std::string::npos) end = text.size();
      const std::string arg = text.substr(begin, end - begin);
      // First colon and last '@', the same choice mask_credentials makes, but worked out
      // independently from the original text.
      const size_t colon = arg.find(':'), at = arg.rfind('@');
      if (colon != std::string::npos && at != std::string::npos && colon < at) {
        // Masked: '*', or the '?' that marks a non-printable character.
        std::string masked;
        for (size_t k = colon + 1; k < at; k++) {
          const unsigned char c = static_cast<unsigned char>(arg[k]);
          // Non-printable bytes are marked after masking, so the '?' replaces the star.
          masked.push_back(c < 0x20 || c > 0x7E ? '?' : '*');
        }
        EXPECT_EQ(report.substr(begin + colon + 1, at - colon - 1), masked) << text;
      }
      begin = end + 1;
    }
  }
  cl_destroy(cl);
}

}  // namespace
