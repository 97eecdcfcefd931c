// The exporter's web configuration file as the runner reads it, and basic
// authentication against bcrypt hashes made by libcrypt.
#include <crypt.h>

#include <gtest/gtest.h>

#include <string>

#include "basic_auth.h"
#include "metrics.h"
#include "web_config.h"

namespace {

using smdhost::metrics::BasicAuth;
using smdhost::metrics::MetricsError;
using smdhost::metrics::parse_web_config;
using smdhost::metrics::WebConfig;

TEST(WebConfigFile, TheExportersFormIsReadAndAnythingElseIsRefusedWithItsLine) {
  {
    SCOPED_TRACE("both sections, comments, quotes, paths from the file's folder");
    // The second argument is the configuration file's own path. The relative server.crt is
    // resolved against its folder, giving /etc/smdhost/server.crt, while the absolute key path
    // stays as written.
    const WebConfig c = parse_web_config(
        "# the exporter's web settings\n"
        "---\n"
        "tls_server_config:\n"
        "  cert_file: server.crt   # PEM\n"
        "  key_file: '/etc/keys/it''s.key'\n"
        "\n"
        "basic_auth_users:\n"
        "  alice: $2y$10$abcdefghijklmnopqrstuv\n"
        "  \"bob smith\": \"$2b$05$x#y\"\n",
        "/etc/smdhost/web.yml");
    ASSERT_TRUE(c.tls);
    EXPECT_EQ(c.tls->cert_file, "/etc/smdhost/server.crt");
    // Inside single quotes YAML writes one quote as two, so it''s is read as it's.
    EXPECT_EQ(c.tls->key_file, "/etc/keys/it's.key");
    // An assertion rather than an expectation, because the lines below index both entries.
    ASSERT_EQ(c.users.size(), 2u);
    EXPECT_EQ(c.users[0].first, "alice");
    EXPECT_EQ(c.users[0].second, "$2y$10$abcdefghijklmnopqrstuv");
    EXPECT_EQ(c.users[1].first, "bob smith");
    // Here the # is part of the quoted text, unlike the one after server.crt, which starts a
    // comment and is dropped.
    EXPECT_EQ(c.users[1].second, "$2b$05$x#y");
  }
  {
    SCOPED_TRACE("an empty file: plain HTTP, no authentication");
    const WebConfig c = parse_web_config("# nothing yet\n", "web.yml");
    EXPECT_FALSE(c.tls);
    EXPECT_TRUE(c.users.empty());
  }
  struct Case {
    const char* name;
    const char* text;
    // Compared whole, so a change of wording, file name or line number fails the case.
    const char* message;  // what() in full
  };
  const Case cases[] = {
      {"an unknown key", "tls_config:\n  cert_file: a\n",
       "web.yml: line 1: unknown key \"tls_config\" (this runner takes tls_server_config and "
       "basic_auth_users)"},
      {"a key of the form this runner does not take",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n",
       "web.yml: line 4: tls_server_config: client_ca_file is not supported by this runner"},
      {"a certificate without its key", "tls_server_config:\n  cert_file: a\n",
       "web.yml: line 1: tls_server_config needs both cert_file and key_file"},
      {"a password in clear", "basic_auth_users:\n  alice: secret\n",
       "web.yml: line 2: basic_auth_users: alice: not a bcrypt hash ($2y$...)"},
      {"a tab", "basic_auth_users:\n\talice: $2y$x\n",
       "web.yml: line 2: a tab (YAML indents with spaces)"},
      {"a flow mapping", "tls_server_config: {cert_file: a, key_file: b}\n",
       "web.yml: line 1: only plain or quoted texts are taken here, not \"{cert_file: a, "
       "key_file: b}\""},
      {"a list", "basic_auth_users:\n  - alice\n",
       "web.yml: line 2: a list, which this file has no place for"},
      {"a key twice", "basic_auth_users:\n  a: $2y$x\n  a: $2y$y\n",
       "web.yml: line 3: \"a\" given twice"},
      {"uneven indentation", "basic_auth_users:\n  a: $2y$x\n    b: $2y$y\n",
       "web.yml: line 3: indented unlike the lines before it"},
      {"an unclosed quote", "basic_auth_users:\n  a: '$2y$x\n",
       "web.yml: line 2: a quoted text without its closing quote"},
      {"no colon", "basic_auth_users\n", "web.yml: line 1: not a \"key: value\" line"},
      {"an entry without a section", "  a: b\n",
       "web.yml: line 1: an indented line outside any key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)parse_web_config(c.text, "web.yml");
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test through GoogleTest.
      ADD_FAILURE() << "taken";
    } catch (const MetricsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A bcrypt hash of password with libcrypt's own salt ("$2b$" or "$2y$").
std::string bcrypt(const std::string& password, const char* prefix) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest bcrypt takes and keeps the test quick. With no random bytes passed,
  // libcrypt draws its own, so the hash differs from run to run.
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt), nullptr);
  // Zeroed because crypt_r expects a cleared structure on first use. The hash it returns points
  // into this local, so it has to be copied into a string before the function ends.
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  EXPECT_NE(hash, nullptr);
  // The expectation above records a failure but does not stop, and building a string from a null
  // pointer is undefined.
  return hash != nullptr ? hash : "";
}

// "Basic " and base64 of text.
std::string basic(const std::string& text) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  // Each three bytes become 24 bits and then four digits, with missing bytes counted as zero. For
  // the single byte "b" (0x62), n is 1 and v is 0x620000; digits 24 and 32 give "Yg", and
  // positions past n become "==".
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    unsigned v = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // The cast matters for the bytes of "ö", which are above 0x7F: where char is signed they
      // would sign-extend and overwrite the bits already gathered.
      v = (v << 8) | (j < n ? static_cast<unsigned char>(text[i + j]) : 0);
    }
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? digits[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

TEST(BasicAuthentication, OnlyAUsersOwnPasswordPassesAndAPassRemembersItsHeader) {
  const BasicAuth auth({{"alice", bcrypt("pa:ss wörd", "$2y$")}, {"bob", bcrypt("b0b", "$2b$")}});
  ASSERT_TRUE(auth.enabled());
  struct Case {
    const char* name;
    // Holds no value when the request carries no such header at all.
    std::optional<std::string> header;
    bool allowed;
  };
  // The name ends at the first colon, so "alice:pa:ss wörd" is user alice with password "pa:ss
  // wörd". Where substr(6) appears, it drops the six characters of "Basic " to put another scheme
  // before the same base64.
  const Case cases[] = {
      {"alice, $2y$, a colon in the password", basic("alice:pa:ss wörd"), true},
      {"bob, $2b$", basic("bob:b0b"), true},
      {"the scheme in other case", "bAsIc " + basic("bob:b0b").substr(6), true},
      {"a wrong password", basic("alice:pa:ss word"), false},
      {"another user's password", basic("bob:pa:ss wörd"), false},
      {"an unknown user", basic("carol:b0b"), false},
      {"an empty password", basic("bob:"), false},
      {"no colon", basic("bob"), false},
      {"not base64", std::string("Basic b*b"), false},
      {"another scheme", "Bearer " + basic("bob:b0b").substr(6), false},
      {"no header", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth.allows(c.header), c.allowed);
    // Asked after allows() on the same header: one that passed must now be remembered, and one
    // that was refused must not be.
    EXPECT_EQ(auth.known(c.header), c.allowed);
  }
  EXPECT_TRUE(BasicAuth({}).allows(std::nullopt)) << "no users: no authentication";
}

}  // namespace
