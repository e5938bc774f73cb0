// Addresses parsed and written as browsers do, and the form encoding.
#include "platform/url.h"

#include <gtest/gtest.h>

namespace kelvory::platform {
namespace {

TEST(ParseUrl, NormalisesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* serialized;
  };
  const Case cases[] = {
      {"https://graph.microsoft.com/v1.0/me/todo/lists", "https://graph.microsoft.com/v1.0/me/todo/lists"},
      {"HTTPS://Graph.Microsoft.COM:443/v1.0/a/./b/../c", "https://graph.microsoft.com/v1.0/a/c"},
      {"https://graph.microsoft.com", "https://graph.microsoft.com/"},
      {"http://localhost:80/x", "http://localhost/x"},
      {"https://graph.microsoft.com:8443/x", "https://graph.microsoft.com:8443/x"},
      {"https://x/lists?", "https://x/lists?"},
      {"https://x/lists#", "https://x/lists#"},
      {"https://x/a?b#c?d", "https://x/a?b#c?d"},
      {"https://x/a#b?c", "https://x/a#b?c"},
      {"https://x/a b/{c}", "https://x/a%20b/%7Bc%7D"},
      {"https://x/?q=a b&s=\"<>'{}`", "https://x/?q=a%20b&s=%22%3C%3E%27{}`"},
      {"https://x/\xC3\xA9?\xC3\xA9#\xC3\xA9 `", "https://x/%C3%A9?%C3%A9#%C3%A9%20%60"},
      {" \t https://x/a\tb\nc \x01", "https://x/abc"},
      {"https:\\\\x\\a\\b?c\\d", "https://x/a/b?c\\d"},
      {"https:x/y", "https://x/y"},
      {"https://x/v1.0/me/%2e%2E/me/todo/lists", "https://x/v1.0/me/todo/lists"},
      {"https://x/a/%2e/b/.%2e/c/%2E./d", "https://x/a/d"},
      {"https://x/a/%2e%2e%2e/b?%2e%2e#%2e", "https://x/a/%2e%2e%2e/b?%2e%2e#%2e"},
      {"https://u:p@x/", "https://u:p@x/"},
      {"https://@x/", "https://x/"},
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://[::1]:443/", "https://[::1]/"},
      {"ftp://x/y", "ftp://x/y"},
      {"mailto:Someone@Example.test?subject=a b#c", "mailto:Someone@Example.test?subject=a%20b#c"},
      {"urn:x:\xC3\xA9", "urn:x:%C3%A9"},
      {"https://x/v1.0/me/todo/lists?$skip=10&$top=5", "https://x/v1.0/me/todo/lists?$skip=10&$top=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->serialize(), c.serialized);
  }
  for (const char* bad : {"", "/v1.0/me", "graph.microsoft.com/v1.0", ":x", "https://", "https://x:99999/",
                          "https://a b/", "https://a%20b/", "1https://x/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(ParseUrl, GivesThePartsTheAddressChecksLookAt) {
  auto url = parse_url("https://User:Secret@Graph.example:443/v1.0/me?$skip=5#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Secret");
  EXPECT_EQ(url->host, "graph.example");
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->effective_port(), 443);
  EXPECT_EQ(url->path, "/v1.0/me");
  EXPECT_EQ(url->query, "$skip=5");
  EXPECT_EQ(url->fragment, "top");

  auto plain = parse_url("http://localhost:49152");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 49152);
  EXPECT_EQ(plain->path, "/");
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_EQ(plain->fragment, std::nullopt);
  EXPECT_EQ(parse_url("https://u@x/")->password, std::nullopt);
}

TEST(FormEncoding, EncodesEveryByteButTheUnreservedFewAndDecodesBack) {
  FormPairs pairs = {{"redirect_uri", "http://localhost:1234"},
                     {"scope", "https://graph.microsoft.com/Tasks.Read"},
                     {"a b", "x+y&z=1*-._~"},
                     {"empty", ""},
                     {"\xC3\xA9", "%"}};
  std::string encoded = form_encode(pairs);
  EXPECT_EQ(encoded,
            "redirect_uri=http%3A%2F%2Flocalhost%3A1234&scope=https%3A%2F%2Fgraph.microsoft.com%2FTasks.Read"
            "&a+b=x%2By%26z%3D1*-._%7E&empty=&%C3%A9=%25");
  EXPECT_EQ(form_decode(encoded), pairs);
}

TEST(FormEncoding, DecodesAsBrowsersDo) {
  struct Case {
    const char* input;
    FormPairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a=b+c%20d", {{"a", "b c d"}}},
      {"a=%zz%4", {{"a", "%zz%4"}}},
      {"a=%41%2b%2B", {{"a", "A++"}}},
      {"a=%FF%C3", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"state=1&state=2", {{"state", "1"}, {"state", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(form_decode(c.input), c.pairs);
  }
}

}  // namespace
}  // namespace kelvory::platform
