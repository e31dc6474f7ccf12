// Key/value parameter store: files as a table of fixtures, integer reads,
// subscribers, documentation order, and bytes that are not INI at all.
#include "halvex/containers/hx_kvparam.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "testsupport/scratch_dir.h"

namespace {

using Values = std::map<std::string, std::string>;

// Gives each test its own temporary directory and a fresh store. Each write replaces the same
// params.ini, so the path inside expected error texts stays constant within a test.
class KvparamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = test_scratch::path("kvparam_test_XXXXXX");
    // mkdtemp replaces the X's in the string itself, so the pattern holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    hx::kvparam::initialise();
  }
  void TearDown() override {
    hx::kvparam::finalise();
    // The file has to go first, because rmdir removes only empty directories. The result is
    // ignored, as some tests never write the file.
    std::remove(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/params.ini"; }
  std::string write(const std::string& text) const {
    FILE* f = std::fopen(path().c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path();
  }
  // Loads the text; the error's first message, "" on success.
  std::string load(const std::string& text) const {
    const u64 es = hx_kvparam_load_file(write(text).c_str());
    if (es == 0) return "";
    // Copied before es_free releases the stack that holds the message.
    std::string message = es_message(es, 0);
    es_free(es);
    return message;
  }

 private:
  std::string dir_;
};

// The stored value, or "<none>".
std::string value(const char* name) {
  rope* r = hx_kvparam_get_string(name);
  if (r == nullptr) return "<none>";
  // The text is copied out by length before the rope is destroyed.
  std::string v(rope_cstr(r), rope_length(r));
  rope_destroy(r);
  return v;
}

// A plain int is enough here, because notify() runs on the thread that subscribes or loads, which
// is the test's own.
class Counter : public hx::kvparam::INotify {
 public:
  void notify() override { count++; }
  int count = 0;
};

TEST_F(KvparamTest, FilesAsFixtures) {
  // The lengths sit on either side of the limits: 48 is the longest name kept, 49 the first
  // refused, and 250 lies well past the 199-character line. In the full-length case "long = "
  // takes 7 characters, which leaves 192 for the value.
  const std::string key48(48, 'k'), key49(49, 'k'), section49(49, 's'), long_value(250, 'v');
  struct Case {
    const char* what;
    std::string text;
    int error_line;   // 0: loads
    Values expected;  // "<none>" for an absent name
  } cases[] = {
      {"pairs before a section, then a section",
       "x = 1\n[a]\nx = 2\n",
       0,
       {{"x", "1"}, {"a.x", "2"}}},
      {"byte-order mark, comments, ':' and inline comment",
       "\xEF\xBB\xBF[s]\n; comment\n# comment\nk : v ; note\nj=w;not a comment\n",
       0,
       {{"s.k", "v"}, {"s.j", "w;not a comment"}}},
      {"continuation: the last line wins", "[s]\nk = first\n  second\n", 0, {{"s.k", "second"}}},
      {"last occurrence wins", "[s]\nk = 1\nk = 2\n", 0, {{"s.k", "2"}}},
      {"error on line 3, the rest stored",
       "[s]\na = 1\nno separator\nb = 2\n",
       3,
       {{"s.a", "1"}, {"s.b", "2"}}},
      {"a 250-character line is one bad line",
       "[s]\nlong = " + long_value + "\nafter = 1\n",
       2,
       {{"s.long", "<none>"}, {"s.after", "1"}}},
      {"a 199-character line is read whole",
       "[s]\nlong = " + std::string(199 - 7, 'w') + "\nafter = 1\n",
       0,
       {{"s.long", std::string(192, 'w')}, {"s.after", "1"}}},
      {"a 48-character key is kept", "[s]\n" + key48 + " = 1\n", 0, {{"s." + key48, "1"}}},
      {"a 49-character key is refused",
       "[s]\n" + key49 + " = 1\nb = 2\n",
       2,
       {{"s." + key49, "<none>"}, {"s." + key49.substr(0, 48), "<none>"}, {"s.b", "2"}}},
      {"a 49-character section is refused",
       "[" + section49 + "]\nb = 2\n",
       1,
       {{section49 + ".b", "<none>"}, {section49.substr(0, 49) + ".b", "<none>"}}},
      {"no newline at the end", "[s]\nk = v", 0, {{"s.k", "v"}}},
      {"empty file", "", 0, {{"s.k", "<none>"}}},
  };
  for (const Case& c : cases) {
    const std::string error = load(c.text);
    if (c.error_line == 0)
      EXPECT_EQ(error, "") << c.what;
    else
      EXPECT_EQ(error, "Error parsing " + path() + ":" + std::to_string(c.error_line) + ".")
          << c.what;
    // Checked after failed loads too, since good pairs around a bad line must be stored.
    for (const auto& [name, v] : c.expected)
      EXPECT_EQ(value(name.c_str()), v) << c.what << ": " << name;
  }
}

// Follows one counter through its whole life: 1 on subscribing, 2 and 3 after two loads, still 3
// after a bad file, 4 on subscribing again, 5 after the next load, and 5 for good once
// unsubscribed.
TEST_F(KvparamTest, SecondLoadReplacesAndNotifies) {
  Counter counter;
  hx::kvparam::subscribe(&counter);
  EXPECT_EQ(counter.count, 1);
  EXPECT_EQ(load("[a]\nx = 1\ny = 2\n"), "");
  EXPECT_EQ(counter.count, 2);
  EXPECT_EQ(load("[a]\nx = 3\n"), "");
  EXPECT_EQ(counter.count, 3);
  EXPECT_EQ(value("a.x"), "3");
  try {
    // Only the first file had a.y, so finding it would mean the second load had merged instead of
    // replaced.
    hx::kvparam::get("a.y");
    FAIL() << "a.y survived the second load";
  } catch (hx::ErrorStack& e) {
    EXPECT_EQ(e.code(), ES_NOT_FOUND);
    EXPECT_STREQ(es_message(e.es(), 0), "No value found for \"a.y\".");
  }
  // A bad file tells nobody.
  EXPECT_NE(load("bad\n"), "");
  EXPECT_EQ(counter.count, 3);
  // Subscribing twice notifies again and adds once.
  hx::kvparam::subscribe(&counter);
  EXPECT_EQ(counter.count, 4);
  EXPECT_EQ(load("x = 1\n"), "");
  // A second entry in the set would have made this 6.
  EXPECT_EQ(counter.count, 5);
  // One call is enough after two subscriptions, because the set holds the pointer once.
  hx::kvparam::unsubscribe(&counter);
  EXPECT_EQ(load("x = 1\n"), "");
  EXPECT_EQ(counter.count, 5);
}

// The failed open yields two messages: the system's at index 0 and the one naming the path at
// index 1. The code is the same as for a parameter without a value.
TEST_F(KvparamTest, MissingFile) {
  const std::string missing = path() + ".absent";
  const u64 es = hx_kvparam_load_file(missing.c_str());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  ASSERT_EQ(es_count(es), 2u);
  EXPECT_EQ(std::string(es_message(es, 1)), "Unable to open \"" + missing + "\".");
  es_free(es);
}

// Covers the three ways a read can fail: out of range, not a number, and absent. The first two
// carry a second message naming the parameter; the absent one comes straight from get with its own
// text.
TEST_F(KvparamTest, GetInteger) {
  ASSERT_EQ(load("[n]\nseven = 7\nbad = 12abc\nneg = -3\n"), "");
  EXPECT_EQ(hx::kvparam::get_integer("n.seven", 1, 10), 7);
  EXPECT_EQ(hx::kvparam::get_integer("n.neg", -5, 0), -3);
  struct Case {
    const char* name;
    i64 min, max;
    u32 code;
    std::string first, second;
  } cases[] = {
      {"n.seven", 1, 5, ES_INVALID_ARGUMENT, "Value must be between 1 and 5, not 7.",
       "Error parsing an integer value for n.seven. String value is \"7\"."},
      {"n.bad", 0, 100, ES_INVALID_ARGUMENT, "",
       "Error parsing an integer value for n.bad. String value is \"12abc\"."},
      {"n.absent", 0, 1, ES_NOT_FOUND, "No value found for \"n.absent\".", ""},
  };
  for (const Case& c : cases) {
    try {
      hx::kvparam::get_integer(c.name, c.min, c.max);
      // Reached only when nothing was thrown. Unlike a fatal failure it lets the remaining cases
      // run.
      ADD_FAILURE() << c.name;
    } catch (hx::ErrorStack& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      if (!c.first.empty()) {
        EXPECT_EQ(es_message(e.es(), 0), c.first) << c.name;
      }
      if (!c.second.empty()) {
        ASSERT_EQ(es_count(e.es()), 2u) << c.name;
        EXPECT_EQ(es_message(e.es(), 1), c.second) << c.name;
      }
    }
  }
  // The limits are compared before the lookup, so this asserts although n.seven exists.
  EXPECT_EQ(hx::assertion_message([] { hx::kvparam::get_integer("n.seven", 2, 1); }),
            "min (2) must be <= max (1).");
}

// The fixed seed makes a failing run repeatable. Texts of 0 to 599 bytes take about a quarter of
// their bytes from the full range and the rest from INI punctuation and a few letters and digits,
// so that many lines come close to real syntax.
TEST_F(KvparamTest, RandomBytesNeverCrash) {
  std::mt19937 rng(18);
  const char alphabet[] =
      "[]=:;# \t\n\r\xEF\xBB\xBF"
      "abcxyz0123456789\\\"";
  for (int round = 0; round < 300; round++) {
    std::string text;
    const int n = static_cast<int>(rng() % 600);
    for (int i = 0; i < n; i++)
      text.push_back(rng() % 4 == 0 ? static_cast<char>(rng() % 256)
                                    : alphabet[rng() % (sizeof alphabet - 1)]);
    // The outcome is not compared: a parse error is as good as a success, and the test asks only
    // that load and lookup return.
    load(text);
    value("a.b");
  }
}

std::string documentation() {
  rope* text = rope_create("");
  o_stream* s = os_create();
  os_attach_rope(s, text);
  hx::kvparam::print_documentation(s);
  // Flushed before the stream is destroyed and the rope is read, so buffered text has reached the
  // rope.
  os_flush(s);
  os_destroy(s);
  std::string out = rope_cstr(text);
  rope_destroy(text);
  return out;
}

// Needs no fixture, since the documentation list does not depend on the store. The first check
// holds only while no other record is registered in the process, and the removals at the end
// restore that state.
TEST(KvparamDocumentation, LaterRecordFirst) {
  EXPECT_EQ(documentation(), "This build of  does not have any kvparams documented.\n");
  static hx::kvparam::Documentation first, second;
  hx::kvparam::add_documentation(&first, [](o_stream* out) { os_put_string(out, "First"); });
  hx::kvparam::add_documentation(&second, [](o_stream* out) { os_put_string(out, "Second"); });
  EXPECT_EQ(documentation(), "Second\n\nFirst");
  hx::kvparam::remove_documentation(&second);
  EXPECT_EQ(documentation(), "First");
  hx::kvparam::remove_documentation(&first);
}

// Uses no fixture, so no store exists when get is called. get may throw, which lets the
// assertion's text be caught here.
TEST(KvparamLifecycle, GetWithoutStoreAsserts) {
  EXPECT_EQ(hx::assertion_message([] { hx::kvparam::get("x"); }),
            "Key/value store must be initialised.");
}

// These may not throw: misuse ends the process.
TEST(KvparamDeathTest, MisuseEndsTheProcess) {
  static hx::kvparam::Documentation unknown;
  EXPECT_DEATH(hx::kvparam::remove_documentation(&unknown),
               "Couldn't find this doco struct in central list.");
  hx::kvparam::initialise();
  // The death test's statement runs in a child process, so the store made above survives in this
  // one and still has to be finalised.
  EXPECT_DEATH(hx::kvparam::initialise(), "Must not already be initialised.");
  hx::kvparam::finalise();
}

}  // namespace
