/*
 * Runs the credential and handle entries without a server: no handle here is ever connected, and
 * the calls to mivo2_connect() are ones that must be refused. The tests are mostly tables whose
 * rows hold the arguments, the expected code and the expected message, and a loop makes the call
 * and compares all of them. Where an object is created, the test reads through the internal
 * structs to see what was stored, then destroys the object. The handle table links the tests'
 * steps: creators add to it, destroy removes from it, and mivo2_handle_count() shows that refused
 * calls left nothing behind.
 */
#include "zarnel/api/mivo2_handle.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>

#include "halvex/foundation/hx_rope.h"
#include "testsupport/test_pki.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/session/zn_handle.h"

using mivo2_testing::Message;

namespace {

// The tests compare mivo2_handle_count() with absolute numbers, so a test that creates a handle
// must also destroy it before it ends.
class Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    // A fatal failure here makes gtest skip the test body but still run TearDown(), which is why
    // the tear-down finalises only if the API was initialised.
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  }
  void TearDown() override { mivo2_testing::finalise_if_initialised(); }

  // Creates a handle with a password credential of its own. A function that returns a value cannot
  // use ASSERT_*, so a failed create is recorded and the caller still gets `h`, which may then be
  // NULL. The address is stored in the handle and not contacted.
  static _mivo2_handle_t* remote(const char* password = "pw", uint32_t port = 1062) {
    Message m;
    _mivo2_handle_t* h = nullptr;
    EXPECT_EQ(mivo2_handle_create_remote("127.0.0.1", port, 60, MIVO2_SECURITY_METHOD_SHA_AES,
                                         "store1", password, 0, &h, m.out()),
              MIVO2_SUCCESS)
        << m.str();
    return h;
  }
  // Expects success, which fits handles that were never connected: mivo2_handle_destroy() answers
  // MIVO2_ERROR_STILL_CONNECTED for a connected one.
  static void destroy(_mivo2_handle_t* h) {
    Message m;
    EXPECT_EQ(mivo2_handle_destroy(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  }
};

// ------------------------------------------------------------ credentials

TEST_F(Handles, PasswordCredentials) {
  // The two refusals differ in kind. The TLS word is a known method that takes no password, while
  // 4 is no method word at all, so each has its own message.
  const struct {
    uint32_t method;
    mivo2_error_t code;
    const char* message;  // NULL: none
  } cases[] = {
      {MIVO2_SECURITY_METHOD_NONE, MIVO2_SUCCESS, nullptr},
      {MIVO2_SECURITY_METHOD_SHA_AES, MIVO2_SUCCESS, nullptr},
      {MIVO2_SECURITY_METHOD_SHA_NONE, MIVO2_SUCCESS, nullptr},
      {MIVO2_SECURITY_METHOD_SHA256_AES256, MIVO2_SUCCESS, nullptr},
      {MIVO2_SECURITY_METHOD_SHA256_NONE, MIVO2_SUCCESS, nullptr},
      {MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_credential_create_password() failed: The selected security method cannot contain a "
       "password."},
      {4, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_credential_create_password() failed: The 'security_method' argument does not "
       "contain a valid security method."},
  };
  for (const auto& c : cases) {
    Message m;
    _mivo2_credential_t* credential = nullptr;
    EXPECT_EQ(mivo2_credential_create_password(c.method, "pw", 0, &credential, m.out()), c.code)
        << std::hex << c.method;
    // Message::str() reads "(null)" when the call gave no message, so a NULL in the table is
    // turned into that text before comparing.
    EXPECT_EQ(m.str(), c.message == nullptr ? "(null)" : c.message);
    if (c.code != MIVO2_SUCCESS) {
      // A refused create leaves the out parameter NULL, so there is nothing to destroy and the row
      // ends here.
      EXPECT_EQ(credential, nullptr);
      continue;
    }
    // The credential holds the library's method value, so the API word has to be translated before
    // the two can be compared.
    EXPECT_EQ(zn_credential_get_security_method(credential->credential),
              mivo2_security_method_internal(c.method));
    EXPECT_STREQ(zn_credential_get_password(credential->credential), "pw");
    EXPECT_EQ(mivo2_credential_destroy(credential, 0, m.out()), MIVO2_SUCCESS);
  }
}

TEST_F(Handles, CertificateCredentials) {
  // The three paths below point into strings of this set, and the last row's into `missing`, so
  // these strings must outlive the table.
  const test_pki::LoopbackSet& pki = test_pki::LoopbackSet::get();
  const char* ca = pki.ca.c_str();
  const char* cert = pki.leaf.c_str();
  const char* key = pki.leaf_key.c_str();
  const std::string missing = pki.dir + "/missing.pem";
  // Each refused row departs from the good first row in one thing: the format word, a method of
  // the wrong kind, a word that is no method, or a key file that does not exist. The first three
  // are argument errors. The missing file is reported as MIVO2_ERROR_NETWORK instead.
  const struct {
    uint32_t method;
    uint32_t format;
    const char* key;
    mivo2_error_t code;
    const char* message;  // NULL: none; "": any
  } cases[] = {
      {MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, MIVO2_CERTIFICATE_FORMAT_PEM, key, MIVO2_SUCCESS,
       nullptr},
      {MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, 0xA5B4F12, key, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_credential_create_certificate_files() failed: The 'certificate_format' argument "
       "does not contain a valid format."},
      {MIVO2_SECURITY_METHOD_SHA256_AES256, MIVO2_CERTIFICATE_FORMAT_PEM, key,
       MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_credential_create_certificate_files() failed: The selected security method cannot "
       "contain certificate files."},
      {8, MIVO2_CERTIFICATE_FORMAT_PEM, key, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_credential_create_certificate_files() failed: The 'security_method' argument does "
       "not contain a valid security method."},
      {MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, MIVO2_CERTIFICATE_FORMAT_PEM, missing.c_str(),
       MIVO2_ERROR_NETWORK, ""},
  };
  for (const auto& c : cases) {
    Message m;
    _mivo2_credential_t* credential = nullptr;
    EXPECT_EQ(mivo2_credential_create_certificate_files(c.method, c.format, ca, cert, c.key,
                                                        nullptr, 0, &credential, m.out()),
              c.code)
        << m.str();
    // NULL is checked on the message pointer itself, so even an empty message would fail the row.
    // The "" of the missing-file row skips the comparison, and only its code and the NULL
    // credential are checked.
    if (c.message == nullptr) {
      EXPECT_EQ(m.p, nullptr);
    } else if (c.message[0] != '\0') {
      EXPECT_EQ(m.str(), c.message);
    }
    if (c.code != MIVO2_SUCCESS) {
      EXPECT_EQ(credential, nullptr);
      continue;
    }
    // Compares with the outer `key`, which is also the key of the one row that gets this far.
    EXPECT_STREQ(zn_credential_get_key_file(credential->credential), key);
    EXPECT_EQ(mivo2_credential_destroy(credential, 0, m.out()), MIVO2_SUCCESS);
  }
}

// The rows are lambdas that run later, in the loop, and share `m` and `credential` by reference.
// Both must therefore be declared before the table, and `m` must be read directly after each call,
// before the next row replaces its text.
TEST_F(Handles, CredentialArguments) {
  Message m;
  _mivo2_credential_t* credential = nullptr;
  const struct {
    std::function<mivo2_error_t()> call;
    const char* message;
  } cases[] = {
      {[&] {
         return mivo2_credential_create_password(MIVO2_SECURITY_METHOD_NONE, "", 1, &credential,
                                                 m.out());
       },
       "mivo2_credential_create_password() failed: Invalid flag encountered '0x00000001'."},
      {[&] {
         // Nowhere to put the result: the creator must refuse a NULL out parameter before it has
         // made a credential that nobody could release.
         return mivo2_credential_create_password(MIVO2_SECURITY_METHOD_NONE, "", 0, nullptr,
                                                 m.out());
       },
       "mivo2_credential_create_password() failed: Parameter \"p_credential\" is NULL."},
      {[&] {
         return mivo2_credential_create_password(MIVO2_SECURITY_METHOD_NONE, nullptr, 0,
                                                 &credential, m.out());
       },
       "mivo2_credential_create_password() failed: Parameter \"password\" is NULL."},
      {[&] {
         // "ca" and "key" are placeholder names rather than real files. The expected message names
         // the NULL parameter, so the arguments are checked before the files are looked at.
         return mivo2_credential_create_certificate_files(
             MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, MIVO2_CERTIFICATE_FORMAT_PEM, "ca", nullptr,
             "key", nullptr, 0, &credential, m.out());
       },
       "mivo2_credential_create_certificate_files() failed: Parameter \"cert_file\" is NULL."},
      {[&] { return mivo2_credential_destroy(nullptr, 0, m.out()); },
       "mivo2_credential_destroy() failed: Parameter \"p_credential\" is NULL."},
      {[&] {
         // The initialisers are mag1, credential and mag2 in field order: the first guard word is
         // right and the last is 0, so a check of mag1 alone would let this through. The object is
         // on the stack, so destroy has to refuse it before releasing anything.
         _mivo2_credential_t forged{MIVO2_CREDENTIAL_MAG1, nullptr, 0};
         return mivo2_credential_destroy(&forged, 0, m.out());
       },
       "mivo2_credential_destroy() failed: Parameter \"p_credential\" is not valid."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), MIVO2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(m.str(), c.message);
    // No row may write the out parameter. It is shared by all rows, so a credential created by
    // mistake would show up here at once.
    EXPECT_EQ(credential, nullptr);
  }
}

// ------------------------------------------------------------ creators

TEST_F(Handles, RemoteCreatorRefusals) {
  Message m;
  _mivo2_handle_t* h = nullptr;
  // TLS is a valid method word, but this creator takes a password and no files, so it answers
  // "unsupported" where 7 is answered as no method at all.
  const struct {
    uint32_t port;
    uint32_t method;
    const char* message;
  } cases[] = {
      {1062, MIVO2_SECURITY_METHOD_TLS_SHA256_AES256,
       "mivo2_handle_create_remote() failed: Unsupported security method."},
      {1062, 7,
       "mivo2_handle_create_remote() failed: The 'security_method' argument does not contain a "
       "valid security method."},
      // 65536 + 1062 would have connected to port 1062.
      {65536 + 1062, MIVO2_SECURITY_METHOD_SHA_AES,
       "mivo2_handle_create_remote() failed: The 'port' argument 66598 exceeds 65535."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        mivo2_handle_create_remote("127.0.0.1", c.port, 0, c.method, "s1", "pw", 0, &h, m.out()),
        MIVO2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(m.str(), c.message);
  }
  EXPECT_EQ(mivo2_handle_create_remote(nullptr, 1062, 0, MIVO2_SECURITY_METHOD_NONE, "s1", "", 0,
                                       &h, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_handle_create_remote() failed: Parameter \"servername\" is NULL.");

  // A good credential, so that the port is the only fault in the first call below and the missing
  // credential the only one in the second.
  _mivo2_credential_t* credential = nullptr;
  ASSERT_EQ(
      mivo2_credential_create_password(MIVO2_SECURITY_METHOD_NONE, "", 0, &credential, m.out()),
      MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_handle_create_remote_with_credential("127.0.0.1", 70000, 0, "s1", credential, 0,
                                                       &h, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(),
            "mivo2_handle_create_remote_with_credential() failed: The 'port' argument 70000 "
            "exceeds 65535.");
  EXPECT_EQ(mivo2_handle_create_remote_with_credential("127.0.0.1", 1062, 0, "s1", nullptr, 0, &h,
                                                       m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(),
            "mivo2_handle_create_remote_with_credential() failed: Parameter \"credential\" is "
            "NULL.");
  // `h` was passed to every refused call above. It is still NULL and the table is empty, so a
  // refusal neither hands out a handle nor leaves one registered.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(mivo2_handle_count(), 0u);
  // The creator that was refused has not taken the credential over: it still belongs to the caller
  // and can be destroyed.
  EXPECT_EQ(mivo2_credential_destroy(credential, 0, m.out()), MIVO2_SUCCESS);
}

TEST_F(Handles, CreatorsFillTheConnectInfo) {
  Message m;
  _mivo2_credential_t* credential = nullptr;
  ASSERT_EQ(mivo2_credential_create_password(MIVO2_SECURITY_METHOD_SHA256_NONE, "pw", 0,
                                             &credential, m.out()),
            MIVO2_SUCCESS);
  _mivo2_handle_t* borrowed = nullptr;
  // 65535 is the largest port the creators accept; the refusal message used for 70000 and 66598
  // names the same limit.
  ASSERT_EQ(mivo2_handle_create_remote_with_credential("::1", 65535, 60, "s2", credential, 0,
                                                       &borrowed, m.out()),
            MIVO2_SUCCESS);
  // Unlike `borrowed`, this handle is given a password and not a credential, so it creates one
  // itself and has to release it.
  _mivo2_handle_t* owned = remote(nullptr);
  EXPECT_EQ(mivo2_handle_count(), 2u);

  EXPECT_EQ(borrowed->connect_info->port, 65535);
  EXPECT_STREQ(rope_cstr(borrowed->connect_info->host), "::1");
  EXPECT_STREQ(rope_cstr(borrowed->connect_info->vserver), "s2");
  // The same pointer, not a copy: the handle and the caller's credential object share one library
  // credential. That is why owns_credential is 0 and why destroying the handle must leave the
  // credential alone.
  EXPECT_EQ(borrowed->connect_info->credential, credential->credential);
  EXPECT_EQ(borrowed->connect_info->difference_protocol, 4u);
  EXPECT_EQ(borrowed->owns_credential, 0);
  EXPECT_STREQ(borrowed->identifier, "Unknown");
  // A NULL password is an empty one.
  EXPECT_STREQ(zn_credential_get_password(owned->connect_info->credential), "");
  EXPECT_EQ(owned->owns_credential, 1);

  destroy(owned);
  destroy(borrowed);
  EXPECT_EQ(mivo2_handle_count(), 0u);
  // The borrowed credential outlives the handle.
  EXPECT_EQ(zn_credential_get_security_method(credential->credential),
            ZN_SECURITY_METHOD_SHA256_NONE);
  // Destroyed after the handle that borrowed it, since until then the handle's connect info points
  // at the same library credential.
  EXPECT_EQ(mivo2_credential_destroy(credential, 0, m.out()), MIVO2_SUCCESS);
}

TEST_F(Handles, NodeStrings) {
  const test_pki::LoopbackSet& pki = test_pki::LoopbackSet::get();
  // For a TLS method the part between the method and the "@" is three files, CA, certificate and
  // key, separated by colons. The row with only "ca:cert" is refused for having too few.
  const std::string tls_node =
      "s1/TLS-SHA256-AES256:" + pki.ca + ":" + pki.leaf + ":" + pki.leaf_key + "@127.0.0.1:7000";
  // The form is id/METHOD:credential@host:port. Without a port 1062 is used, an IPv6 host stands
  // in brackets that are not stored, the method name may be in lower case, and id and password may
  // contain spaces. In the last row the password, "Open Sesame" and the byte 0x01, has 12
  // characters and appears as 12 stars, so the error message does not reveal it.
  const struct {
    std::string node;
    mivo2_error_t code;
    const char* message;  // NULL: no message; success cases check the fields
    // The defaults let a refused row stop after its message, and let the TLS row leave out the
    // password.
    const char* host = "";
    u16 port = 0;
    const char* id = "";
    // A library constant (ZN_), not an API method word, because it is compared with what the
    // credential stores.
    u32 method = 0;
    const char* password = "";
  } cases[] = {
      {"s1/SHA-AES:secret@127.0.0.1", MIVO2_SUCCESS, nullptr, "127.0.0.1", 1062, "s1",
       ZN_SECURITY_METHOD_SHA_AES, "secret"},
      {"s 1/sha256-none:open sesame@[::1]:1063", MIVO2_SUCCESS, nullptr, "::1", 1063, "s 1",
       ZN_SECURITY_METHOD_SHA256_NONE, "open sesame"},
      // Nothing prompts: an empty credential is an empty password.
      {"s1/SHA-None:@127.0.0.1", MIVO2_SUCCESS, nullptr, "127.0.0.1", 1062, "s1",
       ZN_SECURITY_METHOD_SHA_NONE, ""},
      {tls_node, MIVO2_SUCCESS, nullptr, "127.0.0.1", 7000, "s1",
       ZN_SECURITY_METHOD_TLS_SHA256_AES256},
      {"s1/SHA-None:pa\"s s@127.0.0.1", MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_create_remote_string() failed: Unable to process node argument."},
      {"s1@127.0.0.1:65536", MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_create_remote_string() failed: Unable to process node argument."},
      {"s1:secret@127.0.0.1", MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_create_remote_string() failed: The 'security_method' argument does not "
       "contain a valid security method.\n"},
      {"s1/TLS-SHA256-AES256:ca:cert@127.0.0.1", MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_create_remote_string() failed: Not enough files in the credential string.\n"},
      {"s1/SHA-None:Open Sesame\x01@127.0.0.1", MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_create_remote_string() failed: \"+Ns1/SHA-None:************@127.0.0.1\"\n"
       "                          ^\n"
       "Non-printable character in command line.\n"},
  };
  for (const auto& c : cases) {
    Message m;
    _mivo2_handle_t* h = nullptr;
    EXPECT_EQ(mivo2_handle_create_remote_string(c.node.c_str(), 0, 0, &h, m.out()), c.code)
        << c.node << ": " << m.str();
    // Some refusals end in a newline and some do not. The comparison is exact, so the table has to
    // keep that difference.
    EXPECT_EQ(m.str(), c.message == nullptr ? "(null)" : c.message) << c.node;
    if (c.code != MIVO2_SUCCESS) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // Points into the handle, so it must not be used after the destroy() at the end of the row.
    const zn_connect_info* info = h->connect_info;
    EXPECT_STREQ(rope_cstr(info->host), c.host) << c.node;
    EXPECT_EQ(info->port, c.port) << c.node;
    EXPECT_STREQ(rope_cstr(info->vserver), c.id) << c.node;
    EXPECT_EQ(zn_credential_get_security_method(info->credential), c.method) << c.node;
    // A TLS credential is made from files and has no password to compare.
    if (c.method != ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
      EXPECT_STREQ(zn_credential_get_password(info->credential), c.password) << c.node;
    }
    // The caller never sees the credential parsed from the string, so the handle has to own it,
    // for passwords and TLS files alike.
    EXPECT_EQ(h->owns_credential, 1);
    destroy(h);
  }
  EXPECT_EQ(mivo2_handle_count(), 0u);
}

TEST_F(Handles, LocalPoolsAreNotOffered) {
  Message m;
  // Two NULL pointers and every flag bit set, yet the answer is "unsupported": this entry does not
  // examine its arguments first. mivo2_create() below does, which is why its bad flag and NULL
  // rows get argument errors.
  EXPECT_EQ(mivo2_handle_create_local(nullptr, ~0ull, nullptr, m.out()), MIVO2_ERROR_UNSUPPORTED);
  EXPECT_EQ(m.str(), "mivo2_handle_create_local() failed: Zarnel feature is not supported.");

  // "" and "_default" pass the argument checks and reach the "unsupported" answer. A leading
  // underscore marks a predefined settings name, and the message quotes the name without it:
  // "_nonesuch" is reported as "nonesuch".
  const struct {
    const char* settings_file;
    uint64_t flags;
    mivo2_error_t code;
    const char* message;  // a prefix
  } cases[] = {
      {"", 0, MIVO2_ERROR_UNSUPPORTED, "mivo2_create() failed: Zarnel feature is not supported."},
      {"_default", 0, MIVO2_ERROR_UNSUPPORTED,
       "mivo2_create() failed: Zarnel feature is not supported."},
      {"_nonesuch", 0, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_create() failed: The predefined settings name \"nonesuch\" is not recognized."},
      {"", 1, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_create() failed: Invalid flag encountered '0x00000001'."},
      {nullptr, 0, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_create() failed: Parameter \"settings_file\" is NULL."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mivo2_create("/nonexistent/pool", c.settings_file, c.flags, m.out()), c.code)
        << m.str();
    // rfind(text, 0) can match only at position 0, so this tests that the message starts with the
    // expected text and allows more to follow.
    EXPECT_EQ(m.str().rfind(c.message, 0), 0u) << m.str();
  }
  // "_" alone names a settings file, which is not there.
  EXPECT_NE(mivo2_create("/nonexistent/pool", "_", 0, m.out()), MIVO2_ERROR_UNSUPPORTED);
}

// ------------------------------------------------------------ handle checks and destroy

TEST_F(Handles, DestroyedHandleIsRefusedEverywhere) {
  _mivo2_handle_t* h = remote();
  // From here `h` dangles and serves only as an address that is no longer in the handle table. No
  // handle may be created before the loop ends: it could be given the same address, and `h` would
  // then pass the check again.
  destroy(h);
  Message m;
  uint32_t value = 0;
  const char* text = nullptr;
  // The other arguments are valid, so the handle is the only thing to refuse, and the message must
  // carry the name of the entry that was called. An entry that takes a handle and skips the check
  // would read freed memory here.
  const struct {
    const char* entry;
    std::function<mivo2_error_t()> call;
  } cases[] = {
      {"mivo2_handle_destroy", [&] { return mivo2_handle_destroy(h, 0, m.out()); }},
      {"mivo2_connect", [&] { return mivo2_connect(h, 0, m.out()); }},
      {"mivo2_disconnect", [&] { return mivo2_disconnect(h, 0, m.out()); }},
      {"mivo2_open", [&] { return mivo2_open(h, 0, m.out()); }},
      {"mivo2_close", [&] { return mivo2_close(h, 0, m.out()); }},
      {"mivo2_handle_is_valid", [&] { return mivo2_handle_is_valid(h, 0, m.out()); }},
      {"mivo2_get_tag_length", [&] { return mivo2_get_tag_length(h, &value, m.out()); }},
      {"mivo2_handle_get_state", [&] { return mivo2_handle_get_state(h, &value, 0, m.out()); }},
      {"mivo2_handle_set_socket_option",
       [&] {
         return mivo2_handle_set_socket_option(h, MIVO2_SOCKET_OPTION_KEEPALIVE_IDLE, 1, 0,
                                               m.out());
       }},
      {"mivo2_handle_get_remote_identifier",
       [&] { return mivo2_handle_get_remote_identifier(h, 0, &text, m.out()); }},
      {"mivo2_handle_get_reported_address",
       [&] { return mivo2_handle_get_reported_address(h, 0, &text, m.out()); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), MIVO2_ERROR_INVALID_HANDLE) << c.entry;
    EXPECT_EQ(m.str(), std::string(c.entry) + "() failed: Invalid handle.");
  }
  // NULL has the same code as a destroyed handle but a message of its own.
  EXPECT_EQ(mivo2_connect(nullptr, 0, m.out()), MIVO2_ERROR_INVALID_HANDLE);
  EXPECT_EQ(m.str(), "mivo2_connect() failed: Invalid NULL handle.");
}

TEST_F(Handles, CorruptedHandle) {
  _mivo2_handle_t* h = remote();
  // The handle is still in the table, so the lookup succeeds and it is the guard word that fails.
  // This gives a different message from that of a destroyed handle.
  h->mag2 = 0;
  Message m;
  uint32_t state = 9;
  EXPECT_EQ(mivo2_handle_get_state(h, &state, 0, m.out()), MIVO2_ERROR_INVALID_HANDLE);
  EXPECT_EQ(m.str(), "mivo2_handle_get_state() failed: Corrupted MIVO handle.");
  // The guard word must be put back first, or destroy would refuse the handle too and leave it in
  // the table.
  h->mag2 = MIVO2_HANDLE_MAG2;
  destroy(h);
}

// Two threads destroy one handle at once, many times over: every time one
// wins and the other is told the handle is gone (the two-section destroy
// let both pass the check and the loser hit the table's assertion).
TEST_F(Handles, TwoThreadsDestroyingOneHandle) {
  // The outcome depends on how the threads interleave, so one round proves little; many rounds
  // give the bad order a chance to occur.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; round++) {
    _mivo2_handle_t* h = remote();
    // Holds both threads until the second arrives, so that the two destroy calls start as close
    // together as possible.
    std::barrier start(2);
    mivo2_error_t codes[2] = {};
    std::string messages[2];
    // Each thread has its own Message and writes only its own slot of the arrays. The slots are
    // read after both joins, so the test itself needs no lock.
    auto racer = [&](int i) {
      Message m;
      start.arrive_and_wait();
      codes[i] = mivo2_handle_destroy(h, 0, m.out());
      messages[i] = m.str();
    };
    std::thread a(racer, 0);
    std::thread b(racer, 1);
    a.join();
    b.join();
    // Works for every outcome. If both calls succeeded, winner is 0 and the check on codes[1]
    // fails; if both were refused, winner is 1 and the check on codes[1] fails as well.
    const int winner = codes[0] == MIVO2_SUCCESS ? 0 : 1;
    ASSERT_EQ(codes[winner], MIVO2_SUCCESS) << round;
    ASSERT_EQ(codes[1 - winner], MIVO2_ERROR_INVALID_HANDLE) << round;
    ASSERT_EQ(messages[1 - winner], "mivo2_handle_destroy() failed: Invalid handle.");
  }
  EXPECT_EQ(mivo2_handle_count(), 0u);
}

// ------------------------------------------------------------ unconnected handles

TEST_F(Handles, UnconnectedHandle) {
  _mivo2_handle_t* h = remote();
  Message m;
  // Starts at a value other than the expected state, so the check below shows that the entry
  // really wrote it.
  uint32_t value = 7;
  const char* identifier = nullptr;
  EXPECT_EQ(mivo2_handle_get_state(h, &value, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, MIVO2_HANDLE_STATE_NOT_CONNECTED);
  EXPECT_EQ(mivo2_get_tag_length(h, &value, m.out()), MIVO2_ERROR_NOT_CONNECTED);
  EXPECT_EQ(m.str(), "mivo2_get_tag_length() failed: The handle is not connected.");
  // The handle is unconnected as well, but the NULL parameter is reported: arguments are checked
  // before the state.
  EXPECT_EQ(mivo2_get_tag_length(h, nullptr, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_get_tag_length() failed: Parameter \"tag_length\" is NULL.");
  // Fails and still sets the out parameter: the caller gets the handle's "Unknown" text along with
  // the error, so the pointer can be printed without looking at the code.
  EXPECT_EQ(mivo2_handle_get_remote_identifier(h, 0, &identifier, m.out()),
            MIVO2_ERROR_NOT_CONNECTED);
  EXPECT_EQ(m.str(), "mivo2_handle_get_remote_identifier() failed: This handle must be connected.");
  EXPECT_STREQ(identifier, "Unknown");
  EXPECT_EQ(mivo2_handle_get_reported_address(h, 0, &identifier, m.out()),
            MIVO2_ERROR_NOT_CONNECTED);
  // With no connection there is nothing to ping, so an intact unconnected handle counts as valid
  // and no message is set.
  EXPECT_EQ(mivo2_handle_is_valid(h, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(m.p, nullptr);
  destroy(h);
}

TEST_F(Handles, SocketOptions) {
  // One handle serves all rows, so a refused value must not stop the next option from being set.
  // It has to stay unconnected, since a connected handle refuses socket options with
  // MIVO2_ERROR_STILL_CONNECTED.
  _mivo2_handle_t* h = remote();
  // The value comes in as 64 bits, but the keepalive options take the signed 32-bit range:
  // 2147483647 passes and 2147483648, one more, is refused, and likewise at the negative end. The
  // stall limit starts at 1 and the compress workers run from -1 to 64, each tested at its edges.
  // An unknown option is MIVO2_ERROR_BAD_SETTINGS, not an argument error.
  const struct {
    uint32_t option;
    int64_t value;
    mivo2_error_t code;
    const char* message;  // NULL: none
  } cases[] = {
      {MIVO2_SOCKET_OPTION_KEEPALIVE_IDLE, 600, MIVO2_SUCCESS, nullptr},
      {MIVO2_SOCKET_OPTION_KEEPALIVE_INTERVAL, 2147483647, MIVO2_SUCCESS, nullptr},
      {MIVO2_SOCKET_OPTION_KEEPALIVE_COUNT, -2147483648LL, MIVO2_SUCCESS, nullptr},
      {MIVO2_SOCKET_OPTION_KEEPALIVE_IDLE, 2147483648LL, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_set_socket_option() failed: Option value exceeds bounds. Value must be "
       "between -2147483648 and 2147483647"},
      {MIVO2_SOCKET_OPTION_KEEPALIVE_IDLE, -2147483649LL, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_set_socket_option() failed: Option value exceeds bounds. Value must be "
       "between -2147483648 and 2147483647"},
      {0x1234, 1, MIVO2_ERROR_BAD_SETTINGS,
       "mivo2_handle_set_socket_option() failed: Invalid socket option."},
      {MIVO2_SOCKET_OPTION_STALL_LIMIT_MS, 1000, MIVO2_SUCCESS, nullptr},
      {MIVO2_SOCKET_OPTION_STALL_LIMIT_MS, 0, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_set_socket_option() failed: The stall limit must be at least 1 ms."},
      {MIVO2_SOCKET_OPTION_COMPRESS_WORKERS, 0, MIVO2_SUCCESS, nullptr},
      {MIVO2_SOCKET_OPTION_COMPRESS_WORKERS, 64, MIVO2_SUCCESS, nullptr},
      {MIVO2_SOCKET_OPTION_COMPRESS_WORKERS, 65, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_set_socket_option() failed: The compress workers must be -1 to 64."},
      {MIVO2_SOCKET_OPTION_COMPRESS_WORKERS, -1, MIVO2_SUCCESS, nullptr},
      {MIVO2_SOCKET_OPTION_COMPRESS_WORKERS, -2, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_handle_set_socket_option() failed: The compress workers must be -1 to 64."},
  };
  for (const auto& c : cases) {
    Message m;
    // std::hex stays set on the stream, so std::dec is needed before the value; otherwise -2 would
    // be printed as a long two's complement number.
    EXPECT_EQ(mivo2_handle_set_socket_option(h, c.option, c.value, 0, m.out()), c.code)
        << std::hex << c.option << std::dec << " " << c.value;
    EXPECT_EQ(m.str(), c.message == nullptr ? "(null)" : c.message);
  }
  destroy(h);
}

}  // namespace
