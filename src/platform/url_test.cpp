#include "platform/url.h"

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::platform {

// Readable failure output: every field by name.
void PrintTo(const URL& u, std::ostream* os) {
  std::string user = "none";
  if (u.User) {
    user =
        fmt::format("{{{:?}, {:?}, {}}}", u.User->Username, u.User->Password, u.User->HasPassword);
  }
  *os << fmt::format(
      "URL{{Scheme={:?} Opaque={:?} User={} Host={:?} Path={:?} RawPath={:?} OmitHost={} "
      "ForceQuery={} RawQuery={:?} Fragment={:?} RawFragment={:?}}}",
      u.Scheme, u.Opaque, user, u.Host, u.Path, u.RawPath, u.OmitHost, u.ForceQuery, u.RawQuery,
      u.Fragment, u.RawFragment);
}

namespace {

Userinfo User(std::string name) {
  return Userinfo{std::move(name), "", false};
}
Userinfo UserPassword(std::string name, std::string password) {
  return Userinfo{std::move(name), std::move(password), true};
}

struct ParseCase {
  std::string text;
  URL want;
  std::string written;  // String() of the result
};

TEST(UrlTest, ParseURLSplitsIntoParts) {
  const ParseCase cases[] = {
      {"http://www.example.com",
       {.Scheme = "http", .Host = "www.example.com"},
       "http://www.example.com"},
      {"http://www.example.com/",
       {.Scheme = "http", .Host = "www.example.com", .Path = "/"},
       "http://www.example.com/"},
      {"https://api.example/v1/observability",
       {.Scheme = "https", .Host = "api.example", .Path = "/v1/observability"},
       "https://api.example/v1/observability"},
      {"HTTP://Example.COM/Path",
       {.Scheme = "http", .Host = "Example.COM", .Path = "/Path"},
       "http://Example.COM/Path"},
      // Escapes are decoded; the written form is kept when plain escaping would differ.
      {"http://www.example.com/file%20one%26two",
       {.Scheme = "http",
        .Host = "www.example.com",
        .Path = "/file one&two",
        .RawPath = "/file%20one%26two"},
       "http://www.example.com/file%20one%26two"},
      {"http://h/a%20b", {.Scheme = "http", .Host = "h", .Path = "/a b"}, "http://h/a%20b"},
      {"http://rest.example/foo%2fbar/baz%2Fquux?alt=media",
       {.Scheme = "http",
        .Host = "rest.example",
        .Path = "/foo/bar/baz/quux",
        .RawPath = "/foo%2fbar/baz%2Fquux",
        .RawQuery = "alt=media"},
       "http://rest.example/foo%2fbar/baz%2Fquux?alt=media"},
      {"http://example.com/oid/[order_id]",
       {.Scheme = "http",
        .Host = "example.com",
        .Path = "/oid/[order_id]",
        .RawPath = "/oid/[order_id]"},
       "http://example.com/oid/[order_id]"},
      // A space typed into a path is accepted and escaped when written.
      {"http://h/a b",
       {.Scheme = "http", .Host = "h", .Path = "/a b", .RawPath = "/a b"},
       "http://h/a%20b"},
      // Userinfo: the last "@" ends it, ":" splits off the password.
      {"http://user:password@example.com",
       {.Scheme = "http", .User = UserPassword("user", "password"), .Host = "example.com"},
       "http://user:password@example.com"},
      {"http://user@example.com",
       {.Scheme = "http", .User = User("user"), .Host = "example.com"},
       "http://user@example.com"},
      {"http://user:@example.com",
       {.Scheme = "http", .User = UserPassword("user", ""), .Host = "example.com"},
       "http://user:@example.com"},
      {"http://j@ne:password@example.com/p@th?q=@go",
       {.Scheme = "http",
        .User = UserPassword("j@ne", "password"),
        .Host = "example.com",
        .Path = "/p@th",
        .RawQuery = "q=@go"},
       "http://j%40ne:password@example.com/p@th?q=@go"},
      {"http://jane:p@ssword@example.com",
       {.Scheme = "http", .User = UserPassword("jane", "p@ssword"), .Host = "example.com"},
       "http://jane:p%40ssword@example.com"},
      {"http://%3Fam:pa%3Fsword@example.com",
       {.Scheme = "http", .User = UserPassword("?am", "pa?sword"), .Host = "example.com"},
       "http://%3Fam:pa%3Fsword@example.com"},
      {"https://ops%40corp:s%3Acr%2Ft@proxy:3128",
       {.Scheme = "https", .User = UserPassword("ops@corp", "s:cr/t"), .Host = "proxy:3128"},
       "https://ops%40corp:s%3Acr%2Ft@proxy:3128"},
      // Hosts with ports and IP literals.
      {"http://192.168.0.1:8080/",
       {.Scheme = "http", .Host = "192.168.0.1:8080", .Path = "/"},
       "http://192.168.0.1:8080/"},
      {"http://[::1]:8080", {.Scheme = "http", .Host = "[::1]:8080"}, "http://[::1]:8080"},
      {"http://[fe80::1]/",
       {.Scheme = "http", .Host = "[fe80::1]", .Path = "/"},
       "http://[fe80::1]/"},
      {"http://[fe80::1%25en0]:8080/",
       {.Scheme = "http", .Host = "[fe80::1%en0]:8080", .Path = "/"},
       "http://[fe80::1%25en0]:8080/"},
      {"http://[fe80::1%25%65%6e%301-._~]/",
       {.Scheme = "http", .Host = "[fe80::1%en01-._~]", .Path = "/"},
       "http://[fe80::1%25en01-._~]/"},
      {"mysql://a,b,c/bar",
       {.Scheme = "mysql", .Host = "a,b,c", .Path = "/bar"},
       "mysql://a,b,c/bar"},
      {"http://host:/x", {.Scheme = "http", .Host = "host:", .Path = "/x"}, "http://host:/x"},
      // Query and fragment.
      {"http://www.example.com/?q=go+language#foo",
       {.Scheme = "http",
        .Host = "www.example.com",
        .Path = "/",
        .RawQuery = "q=go+language",
        .Fragment = "foo"},
       "http://www.example.com/?q=go+language#foo"},
      {"http://h/?q=go#foo%26bar",
       {.Scheme = "http",
        .Host = "h",
        .Path = "/",
        .RawQuery = "q=go",
        .Fragment = "foo&bar",
        .RawFragment = "foo%26bar"},
       "http://h/?q=go#foo%26bar"},
      {"http://h/#a b",
       {.Scheme = "http", .Host = "h", .Path = "/", .Fragment = "a b", .RawFragment = "a b"},
       "http://h/#a%20b"},
      {"http://h/#", {.Scheme = "http", .Host = "h", .Path = "/"}, "http://h/"},
      {"http://h/?",
       {.Scheme = "http", .Host = "h", .Path = "/", .ForceQuery = true},
       "http://h/?"},
      {"http://h/?a=1?",
       {.Scheme = "http", .Host = "h", .Path = "/", .RawQuery = "a=1?"},
       "http://h/?a=1?"},
      {"http://h/?q=a b",
       {.Scheme = "http", .Host = "h", .Path = "/", .RawQuery = "q=a b"},
       "http://h/?q=a b"},
      // Opaque URLs: whatever follows "scheme:" without a slash.
      {"MaIlTo:webmaster@example.org",
       {.Scheme = "mailto", .Opaque = "webmaster@example.org"},
       "mailto:webmaster@example.org"},
      {"localhost:9090/metrics",
       {.Scheme = "localhost", .Opaque = "9090/metrics"},
       "localhost:9090/metrics"},
      {"mailto:?subject=hi", {.Scheme = "mailto", .RawQuery = "subject=hi"}, "mailto:?subject=hi"},
      {"http:", {.Scheme = "http"}, "http:"},
      // Paths without an authority.
      {"file:///home/ops/agent.yml",
       {.Scheme = "file", .Path = "/home/ops/agent.yml"},
       "file:///home/ops/agent.yml"},
      {"http:/path", {.Scheme = "http", .Path = "/path", .OmitHost = true}, "http:/path"},
      // Relative references.
      {"", {}, ""},
      {"a/b/c", {.Path = "a/b/c"}, "a/b/c"},
      {"/metrics", {.Path = "/metrics"}, "/metrics"},
      {"cache_object/:foo/bar", {.Path = "cache_object/:foo/bar"}, "cache_object/:foo/bar"},
      {"//example.com/x", {.Host = "example.com", .Path = "/x"}, "//example.com/x"},
      {"//user@example.com/path?a=b",
       {.User = User("user"), .Host = "example.com", .Path = "/path", .RawQuery = "a=b"},
       "//user@example.com/path?a=b"},
      {"///three", {.Path = "///three"}, "///three"},
      {"*", {.Path = "*"}, "*"},
      {"?q=1", {.RawQuery = "q=1"}, "?q=1"},
      {"#top", {.Fragment = "top"}, "#top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseURL(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.written);
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(UrlTest, ParseURLRefusesMalformedText) {
  const ErrorCase cases[] = {
      {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
      {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
      {"%", R"(parse "%": invalid URL escape "%")"},
      {"http://h/%zz?x=%zz", R"(parse "http://h/%zz?x=%zz": invalid URL escape "%zz")"},
      {"http://%zz/", R"(parse "http://%zz/": invalid URL escape "%zz")"},
      // Hosts may escape only non-ASCII bytes.
      {"http://192.168.0.%31/", R"(parse "http://192.168.0.%31/": invalid URL escape "%31")"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://[fe80::1%25%0a]/", R"(parse "http://[fe80::1%25%0a]/": invalid URL escape "%0a")"},
      // The fragment's errors name the whole text, the others the text before "#".
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"/%zz#frag", R"(parse "/%zz": invalid URL escape "%zz")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"://h/", R"(parse "://h/": missing protocol scheme)"},
      {"127.0.0.1:9090/metrics",
       R"(parse "127.0.0.1:9090/metrics": first path segment in URL cannot contain colon)"},
      {"cache_object:foo/bar",
       R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://a{b}/", R"(parse "http://a{b}/": invalid character "{" in host name)"},
      {"http://host:abc/", R"(parse "http://host:abc/": invalid port ":abc" after host)"},
      {"http://host:80x", R"(parse "http://host:80x": invalid port ":80x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:8a/", R"(parse "http://[::1]:8a/": invalid port ":8a" after host)"},
      {"http://::1]/", R"(parse "http://::1]/": invalid port ":1]" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"a\nb", R"(parse "a\nb": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {" http://h/\t", R"(parse " http://h/\t": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseURL(c.text);
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(UrlTest, ParseURLTakesTheTextAsItIs) {
  // No trimming: spaces around a path are part of it.
  auto got = ParseURL(" /metrics ");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (URL{.Path = " /metrics ", .RawPath = " /metrics "}));
  EXPECT_EQ(got->String(), "%20/metrics%20");

  // A leading space means there is no scheme, and "http:" becomes a path segment with ":".
  got = ParseURL(" http://h/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            R"(parse " http://h/": first path segment in URL cannot contain colon)");

  // Control characters are only looked for before the fragment.
  got = ParseURL("http://h/#a\tb");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Fragment, "a\tb");
  EXPECT_EQ(got->String(), "http://h/#a%09b");
}

TEST(UrlTest, ParseRequestURLAcceptsAbsoluteURLsAndPaths) {
  const ParseCase cases[] = {
      {"http://localhost:9090/metrics",
       {.Scheme = "http", .Host = "localhost:9090", .Path = "/metrics"},
       "http://localhost:9090/metrics"},
      {"/metrics", {.Path = "/metrics"}, "/metrics"},
      {"/", {.Path = "/"}, "/"},
      {"http://h", {.Scheme = "http", .Host = "h"}, "http://h"},
      {"http://[fe80::1%25en0]:8080/",
       {.Scheme = "http", .Host = "[fe80::1%en0]:8080", .Path = "/"},
       "http://[fe80::1%25en0]:8080/"},
      {"file:/etc/x", {.Scheme = "file", .Path = "/etc/x", .OmitHost = true}, "file:/etc/x"},
      // No fragment: "#" belongs to the path or the query.
      {"/a#b", {.Path = "/a#b", .RawPath = "/a#b"}, "/a%23b"},
      {"http://h/x?q#frag",
       {.Scheme = "http", .Host = "h", .Path = "/x", .RawQuery = "q#frag"},
       "http://h/x?q#frag"},
      // Without a scheme, "//" starts a path, not an authority.
      {"//not.a.user@%66%6f%6f.example/just/a/path",
       {.Path = "//not.a.user@foo.example/just/a/path",
        .RawPath = "//not.a.user@%66%6f%6f.example/just/a/path"},
       "//not.a.user@%66%6f%6f.example/just/a/path"},
      {"*", {.Path = "*"}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRequestURL(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.written);
  }
}

TEST(UrlTest, ParseRequestURLRefusesWhatCannotBeRequested) {
  const ErrorCase cases[] = {
      {"", R"(parse "": empty url)"},
      {"localhost:9090/metrics", R"(parse "localhost:9090/metrics": invalid URI for request)"},
      {"mailto:ops@example.com", R"(parse "mailto:ops@example.com": invalid URI for request)"},
      {"http:", R"(parse "http:": invalid URI for request)"},
      {"metrics", R"(parse "metrics": invalid URI for request)"},
      {"../dir/", R"(parse "../dir/": invalid URI for request)"},
      {"127.0.0.1:9090/metrics", R"(parse "127.0.0.1:9090/metrics": invalid URI for request)"},
      {" http://h/", R"(parse " http://h/": invalid URI for request)"},
      {"http://h/ \n", R"(parse "http://h/ \n": net/url: invalid control character in URL)"},
      {":9090/metrics", R"(parse ":9090/metrics": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://192.168.0.%31:8080/",
       R"(parse "http://192.168.0.%31:8080/": invalid URL escape "%31")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRequestURL(c.text);
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(UrlTest, HostnameAndPort) {
  struct Case {
    std::string text;
    std::string hostname;
    std::string port;
  };
  const Case cases[] = {
      {"http://example.com", "example.com", ""},
      {"http://example.com:8080/x", "example.com", "8080"},
      {"http://user:pw@example.com:80", "example.com", "80"},
      {"http://example.com:", "example.com", ""},
      {"http://[::1]:8080/", "::1", "8080"},
      {"http://[::1]", "::1", ""},
      {"http://[fe80::1%25en0]:9100/", "fe80::1%en0", "9100"},
      {"/metrics", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseURL(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Hostname(), c.hostname);
    EXPECT_EQ(got->Port(), c.port);
  }
}

TEST(UrlTest, StringOfBuiltURLs) {
  struct Case {
    URL url;
    std::string written;
  };
  const Case cases[] = {
      // A first segment with ":" gets "./" so it does not read back as a scheme.
      {{.Path = "a:b/c"}, "./a:b/c"},
      {{.Path = "a/b:c"}, "a/b:c"},
      // A path without "/" after a host gets one.
      {{.Scheme = "http", .Host = "h", .Path = "v1/ping"}, "http://h/v1/ping"},
      {{.Scheme = "http", .Host = "h", .Path = "/a?b"}, "http://h/a%3Fb"},
      {{.Scheme = "http", .Host = "h", .Path = "/é"}, "http://h/%C3%A9"},
      // A RawPath that does not decode to Path is not used.
      {{.Scheme = "http", .Host = "h", .Path = "/a/b", .RawPath = "/x%2Fy"}, "http://h/a/b"},
      {{.Scheme = "http", .Host = "h", .Path = "/a/b", .RawPath = "/a%2Fb"}, "http://h/a%2Fb"},
      {{.Scheme = "http", .Host = "h", .Fragment = "a#b"}, "http://h#a%23b"},
      {{.Scheme = "http", .User = UserPassword("a b", "c:d@e/f?"), .Host = "h"},
       "http://a%20b:c%3Ad%40e%2Ff%3F@h"},
      {{.Scheme = "http", .Host = "münchen.example"}, "http://m%C3%BCnchen.example"},
      {{.Scheme = "http", .Host = "h", .RawQuery = "a=1", .Fragment = "f"}, "http://h?a=1#f"},
      {{.Scheme = "http", .Path = "/x", .OmitHost = true, .ForceQuery = true}, "http:/x?"},
      {{.Scheme = "http", .Path = "/x"}, "http:///x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.url.String(), c.written);
  }
}

TEST(UrlTest, SetPathKeepsTheWrittenFormOnlyWhenNeeded) {
  URL u = *ParseURL("https://api.example/v1/observability?x=1");
  ASSERT_TRUE(u.SetPath("/v1/ping").has_value());
  EXPECT_EQ(u.Path, "/v1/ping");
  EXPECT_EQ(u.RawPath, "");
  EXPECT_EQ(u.String(), "https://api.example/v1/ping?x=1");

  ASSERT_TRUE(u.SetPath("/a%2Fb").has_value());
  EXPECT_EQ(u.Path, "/a/b");
  EXPECT_EQ(u.RawPath, "/a%2Fb");
  EXPECT_EQ(u.String(), "https://api.example/a%2Fb?x=1");

  auto failed = u.SetPath("/x%zz");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, R"(invalid URL escape "%zz")");
  EXPECT_EQ(u.Path, "/a/b");  // unchanged
}

TEST(UrlTest, JoinPathAppendsAndCleans) {
  struct Case {
    std::string base;
    std::vector<std::string_view> elements;
    std::string written;
  };
  const Case cases[] = {
      {"https://api.example/v1/observability", {"../ping"}, "https://api.example/v1/ping"},
      {"https://git.example", {"go"}, "https://git.example/go"},
      {"https://git.example/a/b/c", {"../../../go"}, "https://git.example/go"},
      {"https://git.example/", {"../go"}, "https://git.example/go"},
      {"https://git.example", {"../go", "../../go", "../../../go"}, "https://git.example/go"},
      {"https://git.example/../go", {}, "https://git.example/go"},
      {"https://git.example/", {"./go"}, "https://git.example/go"},
      {"https://git.example//", {"/go"}, "https://git.example/go"},
      {"https://git.example//", {"/go", "a", "b", "c"}, "https://git.example/go/a/b/c"},
      {"https://git.example", {"go/"}, "https://git.example/go/"},
      {"https://git.example", {"go//"}, "https://git.example/go/"},
      {"https://git.example", {}, "https://git.example/"},
      {"https://git.example/", {}, "https://git.example/"},
      {"https://git.example/a%2fb", {"c"}, "https://git.example/a%2fb/c"},
      {"https://git.example/a%2fb", {"c%2fd"}, "https://git.example/a%2fb/c%2fd"},
      {"https://git.example/a/b", {"/go"}, "https://git.example/a/b/go"},
      {"https://git.example/a?q=1#f", {"b"}, "https://git.example/a/b?q=1#f"},
      {"/", {}, "/"},
      {"a", {}, "a"},
      {"a", {"b"}, "a/b"},
      {"a", {"../b"}, "b"},
      {"a", {"../../b"}, "b"},
      {"", {"a"}, "a"},
      {"", {"../a"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto base = ParseURL(c.base);
    ASSERT_TRUE(base.has_value()) << base.error().message;
    auto joined = base->JoinPath(c.elements);
    ASSERT_TRUE(joined.has_value()) << joined.error().message;
    EXPECT_EQ(joined->String(), c.written);
  }

  auto bad = ParseURL("http://h/a")->JoinPath({"%zz"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, R"(invalid URL escape "%zz")");
}

TEST(UrlTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b/./c", "a/b/c"},
      {"/../a", "/a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"/etc/ostrel-agent/../ostrel-agent/./conf.d/", "/etc/ostrel-agent/conf.d"},
      {"a/..", "."},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(CleanPath(path), want) << path;
  }
}

}  // namespace
}  // namespace ostrel::platform
