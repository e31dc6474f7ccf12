// Standard arguments: the memory limits, the node syntax as a table, the
// combined first argument, the value parsers, and no credential in any
// message.
#include "halvex/runtime/hx_arg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/runtime/hx_comline.h"

namespace {

// An output stream into a rope, a diagnostics record and a comline.
class ArgTest : public ::testing::Test {
 protected:
  // The stream is attached to the rope before any test runs, so everything the functions print can
  // be read back through printed(). The record starts at zero, which tests that never clear it
  // again rely on when they check totals.
  void SetUp() override {
    text_ = rope_create("");
    out_ = os_create();
    os_attach_rope(out_, text_);
    dg_clear(&record_);
    cl_ = cl_create();
  }
  void TearDown() override {
    // The stream still refers to the rope it was attached to, so it goes before the rope.
    cl_destroy(cl_);
    os_destroy(out_);
    rope_destroy(text_);
  }
  // Takes a line without a program name; tests that need a first argument call cl_par themselves
  // with a last argument of true. A failed ASSERT in here ends only this helper, not the calling
  // test, which goes on and reports its own failures.
  void parse(const char* line) {
    rope* report = cl_par(cl_, line, 0, 0, false);
    ASSERT_EQ(report, nullptr) << line;
  }
  // Returns what was printed since the last call. The flush pushes buffered text into the rope,
  // and the copy is taken before the rope is cleared, so the result stays valid and the next call
  // starts from nothing.
  std::string printed() {
    os_flush(out_);
    std::string s = rope_cstr(text_);
    rope_clear(text_);
    return s;
  }

  rope* text_ = nullptr;
  o_stream* out_ = nullptr;
  dg_record record_{};
  comline* cl_ = nullptr;
};

TEST_F(ArgTest, MemoryLimit) {
  // The rows share one comline. The empty line comes right after -M and expects the default 4096,
  // so it also shows that parsing a new line drops the parameters of the previous one. +M100M is
  // 100 * 2^20 = 104857600 bytes.
  struct Case {
    const char* line;
    bool ok;
    u64 limit;
    u64 fatal;
    const char* first_line;
  } cases[] = {
      {"-M", true, ~u64{0}, 0, ""},
      {"", true, 4096, 0, ""},
      {"+M100M", true, 100u << 20, 0, ""},
      {"+M5000", true, 5000, 0, ""},
      {"+M", false, 0, 1, "F: The memory limit argument (M) requires a memory limit amount."},
      {"+Mlots", false, 0, 1, "F: The memory limit argument (M) requires a memory limit amount."},
      {"-M5G", false, 0, 1, "F: Arguments to (-M) are not permitted (use (+M) instead)."},
      {"+M10", false, 10, 0,
       "F: The memory limit argument (M) is too low. The minimum memory limit   is 1024 bytes."},
  };
  for (const Case& c : cases) {
    parse(c.line);
    // Cleared for each row, so the fatal count below belongs to that row alone.
    dg_clear(&record_);
    u64 limit = 0;
    EXPECT_EQ(hx_arg_process_memory_limit(out_, cl_, &record_, 1024, 4096, &limit), c.ok) << c.line;
    // A refused limit is not compared, so the limit column has meaning only for accepted rows.
    if (c.ok) {
      EXPECT_EQ(limit, c.limit) << c.line;
    }
    EXPECT_EQ(record_.fatal, c.fatal) << c.line;
    const std::string text = printed();
    // When nothing was printed, find gives npos and substr returns the whole empty text, so
    // accepted rows match the empty first_line.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.line;
  }
}

TEST_F(ArgTest, HugePageLimit) {
  // 7 is none of the expected results, so reading 0 after -H proves that the function wrote it.
  u64 limit = 7;
  parse("-H");
  EXPECT_TRUE(hx_arg_process_huge_page_limit(out_, cl_, &record_, 5, &limit));
  EXPECT_EQ(limit, 0u);
  parse("+H2G");
  EXPECT_TRUE(hx_arg_process_huge_page_limit(out_, cl_, &record_, 5, &limit));
  // 2 * 2^30 = 2147483648, which does not fit a signed 32-bit int, hence the ull.
  EXPECT_EQ(limit, 2ull << 30);
  parse("+Hxyz");
  EXPECT_FALSE(hx_arg_process_huge_page_limit(out_, cl_, &record_, 5, &limit));
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix ends
  // in the three blanks of a continuation line; the text after them is left open.
  EXPECT_EQ(printed().rfind("F: Failed to parse the huge page memory limit argument (+H).\n   ", 0),
            0u);
  parse("+H");
  EXPECT_FALSE(hx_arg_process_huge_page_limit(out_, cl_, &record_, 5, &limit));
  // The record is not cleared between the steps: +Hxyz and +H add one each, and the accepted lines
  // add none.
  EXPECT_EQ(record_.fatal, 2u);
}

// The result of one parse. The table fills it by position, so the order of the members matters:
// five strings, then port and prompt, which differs from the parameter order of hx_arg_parse_node.
struct Node {
  std::string id, method, domain, credential, path;
  u16 port;
  bool prompt;
};

TEST_F(ArgTest, NodesAsATable) {
  // In the accepted rows the first colon left of the @ starts the credential, so later slashes and
  // colons stay in it: "pw/x:y". For paths, one slash after the host is a mere separator ("host/b"
  // gives "b", "host//b" gives "/b"), but it is kept when the path has a further slash ("host/a/b"
  // gives "/a/b") or nothing follows it ("/").
  struct Case {
    const char* node;
    u32 mode;
    bool ok;
    Node expected;      // when ok
    const char* error;  // first line when not ok
  } cases[] = {
      {"host", 0, true, {"", "", "host", "", "", 1062, false}, ""},
      {"id@host", 0, true, {"id", "", "host", "", "", 1062, false}, ""},
      {"id/tls-sha256-aes256:pw/x:y@host:7000",
       0,
       true,
       {"id", "tls-sha256-aes256", "host", "pw/x:y", "", 7000, false},
       ""},
      {"id:@host", 0, true, {"id", "", "host", "", "", 1062, true}, ""},
      {"id@[fe80::1]:7000", 0, true, {"id", "", "fe80::1", "", "", 7000, false}, ""},
      {"id@host/a/b", 1, true, {"id", "", "host", "", "/a/b", 1062, false}, ""},
      {"id@host/b", 1, true, {"id", "", "host", "", "b", 1062, false}, ""},
      {"id@host//b", 1, true, {"id", "", "host", "", "/b", 1062, false}, ""},
      {"id@host:9/", 2, true, {"id", "", "host", "", "/", 9, false}, ""},
      {"a@b@c", 0, false, {}, "S: Network (N) argument contains more than one @ character."},
      {"id@[fe80::1",
       0,
       false,
       {},
       "S: Network (N) argument has a missing ']' for a literal IPv6 address."},
      {"id@[1]", 0, false, {}, "S: Network (N) argument contains an invalid literal IPv6 address."},
      {"id@[::1]7000",
       0,
       false,
       {},
       "S: Network (N) argument has a domain component that contains an invalid character."},
      {"id@host:12:34",
       0,
       false,
       {},
       "S: Network (N) argument has two colons to the right of the @ character."},
      {"id@host:99999",
       0,
       false,
       {},
       "S: Network (N) argument has an error in its port component."},
      {"id@", 0, false, {}, "S: Network (N) argument has a domain name component that is empty."},
      {"id@ho_st",
       0,
       false,
       {},
       "S: Network (N) argument has a domain component that contains an invalid character."},
      {"i!d@host",
       0,
       false,
       {},
       "S: Network (N) argument's serverid field contains an invalid character."},
      {"id/@host",
       0,
       false,
       {},
       "S: Network (N) argument has an empty protocol field following \"/\"."},
      {"id/rot13:secret@host",
       0,
       false,
       {},
       "S: Network (N) argument contains an unknown security method of \"rot13\"."},
      {"id@host/a",
       0,
       false,
       {},
       "S: You cannot specify a file or a directory in the Network (N) argument."},
  };
  for (const Case& c : cases) {
    // Fresh ropes for each row, because the parser asserts that its outputs are empty.
    rope *id = rope_create(""), *method = rope_create(""), *domain = rope_create("");
    rope *credential = rope_create(""), *path = rope_create("");
    // The preset must survive a node without a port, which is why rows such as "id@host" expect
    // 1062.
    u16 port = 1062;
    bool prompt = false;
    dg_clear(&record_);
    const bool ok = hx_arg_parse_node(out_, &record_, "Network (N) argument", id, method, domain,
                                      &port, credential, path, &prompt, c.mode, 'N', c.node);
    // Read for accepted rows too, so that no text spills into the next row.
    const std::string text = printed();
    EXPECT_EQ(ok, c.ok) << c.node << "\n" << text;
    // The outputs are compared only when the parse was both expected to succeed and did; after a
    // refusal their contents are not checked.
    if (ok && c.ok) {
      const Node got{rope_cstr(id),
                     rope_cstr(method),
                     rope_cstr(domain),
                     rope_cstr(credential),
                     rope_cstr(path),
                     port,
                     prompt};
      EXPECT_EQ(got.id, c.expected.id) << c.node;
      EXPECT_EQ(got.method, c.expected.method) << c.node;
      EXPECT_EQ(got.domain, c.expected.domain) << c.node;
      EXPECT_EQ(got.credential, c.expected.credential) << c.node;
      EXPECT_EQ(got.path, c.expected.path) << c.node;
      EXPECT_EQ(got.port, c.expected.port) << c.node;
      EXPECT_EQ(got.prompt, c.expected.prompt) << c.node;
    }
    if (!c.ok) {
      EXPECT_EQ(text.substr(0, text.find('\n')), c.error) << c.node;
      // Exactly one: parsing stops counting at the first error, even though the syntax help is
      // printed after it.
      EXPECT_EQ(record_.severe, 1u) << c.node;
      EXPECT_NE(text.find("   Syntax:\n"), std::string::npos) << c.node;
      // Matters for the rot13 row, whose message quotes the unknown method while the credential
      // beside it is "secret". The printed syntax help must not contain that word either.
      EXPECT_EQ(text.find("secret"), std::string::npos) << c.node;
    }
    for (rope* r : {id, method, domain, credential, path}) rope_destroy(r);
  }
}

TEST_F(ArgTest, NetworkSignsAndCombo) {
  rope *id = rope_create(""), *method = rope_create(""), *domain = rope_create("");
  rope *credential = rope_create(""), *path = rope_create("");
  // Needed between parses because the outputs must be empty on entry. Only the ropes are reset;
  // port, prompt and on keep their values.
  auto clear = [&] {
    for (rope* r : {id, method, domain, credential, path}) rope_clear(r);
  };
  u16 port = 1062;
  bool prompt = false, on = false;
  parse("+N");
  EXPECT_FALSE(hx_arg_process_network(out_, cl_, &record_, id, method, domain, &port, credential,
                                      path, &prompt, 0, 'N'));
  EXPECT_EQ(
      printed().rfind(
          "S: If you turn on the Network (N) argument, you must specify\n   a network node.\n", 0),
      0u);
  parse("=Nhost");
  EXPECT_FALSE(hx_arg_process_network(out_, cl_, &record_, id, method, domain, &port, credential,
                                      path, &prompt, 0, 'N'));
  EXPECT_EQ(printed().rfind(
                "S: You can only provide a value for the network (N) argument if you have\n", 0),
            0u);
  // Off without a value is accepted and parses nothing, so the severe count stays at the two from
  // +N and =Nhost, and the ropes are still empty for the combined calls below.
  parse("-N");
  EXPECT_TRUE(hx_arg_process_network(out_, cl_, &record_, id, method, domain, &port, credential,
                                     path, &prompt, 0, 'N'));
  EXPECT_EQ(record_.severe, 2u);

  // The first argument is parameter 1: the program's name takes 0.
  rope* report = cl_par(cl_, "prog id:pw@host/f", 0, 0, true);
  ASSERT_EQ(report, nullptr);
  EXPECT_TRUE(hx_arg_process_network_combo(out_, cl_, &record_, id, method, domain, &port,
                                           credential, path, &on, &prompt, 1));
  EXPECT_TRUE(on);
  EXPECT_STREQ(rope_cstr(domain), "host");
  EXPECT_STREQ(rope_cstr(credential), "pw");
  EXPECT_STREQ(rope_cstr(path), "f");
  clear();
  // With mode 2 the refusal adds an explanation that mentions a dir path. It is a later line of
  // the output, so it is searched for anywhere rather than as a prefix.
  report = cl_par(cl_, "prog a@b@c", 0, 0, true);
  ASSERT_EQ(report, nullptr);
  EXPECT_FALSE(hx_arg_process_network_combo(out_, cl_, &record_, id, method, domain, &port,
                                            credential, path, &on, &prompt, 2));
  EXPECT_NE(
      printed().find("   a virtual server (as well as a dir path), so there may only be one @.\n"),
      std::string::npos);
  clear();
  // A node in the first argument and another in N are refused together, although each is valid
  // alone.
  report = cl_par(cl_, "prog id@host +Nother", 0, 0, true);
  ASSERT_EQ(report, nullptr);
  EXPECT_FALSE(hx_arg_process_network_combo(out_, cl_, &record_, id, method, domain, &port,
                                            credential, path, &on, &prompt, 1));
  clear();
  // Without an @ the first argument is no node: it becomes the path as it stands, and N supplies
  // the host.
  report = cl_par(cl_, "prog plainfile +Nhost", 0, 0, true);
  ASSERT_EQ(report, nullptr);
  EXPECT_TRUE(hx_arg_process_network_combo(out_, cl_, &record_, id, method, domain, &port,
                                           credential, path, &on, &prompt, 1));
  EXPECT_TRUE(on);
  EXPECT_STREQ(rope_cstr(path), "plainfile");
  for (rope* r : {id, method, domain, credential, path}) rope_destroy(r);
  // Discards the remaining output, which this test does not check.
  printed();
}

TEST_F(ArgTest, ValueParsers) {
  // Both parameters stay parsed for the whole test, so 70 can be tried against two ranges: above
  // 64 it is refused, within 1 to 100 it is accepted.
  parse("+T70 +Dx");
  u32 v = 0;
  u64 es = hx_arg_parse_u32(cl_, "Threads", 'T', 1, 64, &v);
  // An ASSERT, since the lines below read the stack and 0 means there is none.
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_INVALID_ARGUMENT);
  // Entry 0 holds the detail and entry 1 the context naming the parameter. The caller frees the
  // stack.
  EXPECT_STREQ(es_message(es, 0),
               "Parsed value must be at least 1, but no greater than 64, not (70).");
  EXPECT_STREQ(es_message(es, 1), "Error parsing Threads argument (+T).");
  es_free(es);
  EXPECT_EQ(hx_arg_parse_u32(cl_, "Threads", 'T', 1, 100, &v), 0u);
  EXPECT_EQ(v, 70u);
  double d = 0;
  es = hx_arg_parse_double(cl_, "Ratio", 'D', &d, 0, 1);
  ASSERT_NE(es, 0u);
  // "x" is not a number, so the failure comes from the converter; only the context entry is
  // compared, not the converter's own wording.
  EXPECT_STREQ(es_message(es, 1), "Error parsing Ratio argument (+D).");
  es_free(es);
}

TEST_F(ArgTest, CredentialFromTheEnvironment) {
  setenv("HX_ARG_TEST_CREDENTIAL", "from-env", 1);
  rope* c = rope_create("");
  // With prompt false the terminal is never asked, so the test can run unattended.
  EXPECT_TRUE(hx_arg_get_credential(c, false, "Label", "HX_ARG_TEST_CREDENTIAL"));
  EXPECT_STREQ(rope_cstr(c), "from-env");
  // A credential that is already filled wins over the environment variable, which is still set
  // here.
  rope_set_cstr(c, "given");
  EXPECT_TRUE(hx_arg_get_credential(c, false, "Label", "HX_ARG_TEST_CREDENTIAL"));
  EXPECT_STREQ(rope_cstr(c), "given");
  rope_destroy(c);
  // The environment belongs to the whole process, so the variable would otherwise be visible to
  // later tests.
  unsetenv("HX_ARG_TEST_CREDENTIAL");
}

TEST_F(ArgTest, RandomNodesNeverBreakItNorShowTheCredential) {
  // A fixed seed, with plain remainders instead of library distributions, gives the same nodes on
  // each run, so a failure can be repeated.
  std::mt19937 rng(1163);
  // Mostly the separators of the node syntax, so that edits move the boundaries between the
  // fields. The terminating NUL is left out by the sizeof - 1 below.
  const char alphabet[] = "@:/[]a9.-_ fF";
  for (int round = 0; round < 3000; round++) {
    std::string node = "id/None:SECRET@[fe80::1]:7000/a/b";
    // Zero to four edits, each replacing or erasing one character; with zero the full node is
    // parsed as written.
    for (int k = static_cast<int>(rng() % 5); k > 0; k--) {
      const size_t at = rng() % node.size();
      if (rng() % 2)
        node[at] = alphabet[rng() % (sizeof alphabet - 1)];
      else
        node.erase(at, 1);
      if (node.empty()) node = "x";
    }
    rope *id = rope_create(""), *method = rope_create(""), *domain = rope_create("");
    rope *credential = rope_create(""), *path = rope_create("");
    u16 port = 1;
    bool prompt = false;
    // The result is ignored, as both outcomes are fine; what counts is that no assert fires. The
    // remainder keeps the mode within 0 to 3, the range the parser takes.
    hx_arg_parse_node(out_, &record_, "L", id, method, domain, &port, credential, path, &prompt,
                      rng() % 4, 'N', node.c_str());
    // Whatever the node's credential turned out to be, no message shows it.
    const std::string text = printed();
    // A credential of one to three characters, such as "a", could turn up in the help text by
    // chance, so only longer ones are searched for.
    if (rope_length(credential) >= 4) {
      EXPECT_EQ(text.find(rope_cstr(credential)), std::string::npos) << node;
    }
    for (rope* r : {id, method, domain, credential, path}) rope_destroy(r);
  }
}

}  // namespace
