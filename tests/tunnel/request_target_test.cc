/*
 * Checks the request-target helpers against tables of cases. One table per helper covers how a
 * tunnel authority is built from host and port, and which URLs are derived from a target. Others
 * cover whether a Host header or target host differs from the CONNECT host, which Host values name
 * one host, and which upstream authority and path pairs are refused. Each table feeds a
 * TestWithParam fixture through INSTANTIATE_TEST_SUITE_P, one test per row, with no state shared
 * between rows.
 */
#include "tunnel/request_target.h"

#include <gtest/gtest.h>

namespace ostrelan {
namespace {

namespace http = boost::beast::http;

// The rows show port 443 left out and any other port appended, even 0. They also show an IPv6
// literal bracketed and the host's letter case kept as given.
struct AuthorityCase {
  std::string_view host;
  std::uint16_t port;
  std::string_view authority;
};
constexpr AuthorityCase kAuthorityCases[] = {
    {"api.example", 443, "api.example"},   {"api.example", 8443, "api.example:8443"},
    {"API.Example", 443, "API.Example"},   {"::1", 443, "[::1]"},
    {"2001:db8::5", 8443, "[2001:db8::5]:8443"}, {"api.example", 0, "api.example:0"},
};
class TunnelAuthority : public testing::TestWithParam<AuthorityCase> {};
TEST_P(TunnelAuthority, IsBuiltFromHostAndPort) {
  EXPECT_EQ(tunnel_authority(GetParam().host, GetParam().port), GetParam().authority);
}
INSTANTIATE_TEST_SUITE_P(Targets, TunnelAuthority, testing::ValuesIn(kAuthorityCases));

struct NamesCase {
  std::string_view authority, target, path_and_query, upstream_url, match_url;
};
constexpr NamesCase kNamesCases[] = {
    {"h.example", "/chat/items?x=1", "/chat/items?x=1", "https://h.example/chat/items?x=1", "https://h.example/chat/items"},
    {"h.example", "/", "/", "https://h.example/", "https://h.example/"},
    {"h.example", "/?q", "/?q", "https://h.example/?q", "https://h.example/"},
    {"h.example:8443", "/a", "/a", "https://h.example:8443/a", "https://h.example:8443/a"},
    {"[::1]", "/a?b#frag", "/a?b", "https://[::1]/a?b", "https://[::1]/a"},
    // Absolute form: its own path and query; the authority is the tunnel's.
    {"h.example", "https://other.example/p?q=1", "/p?q=1", "https://h.example/p?q=1", "https://h.example/p"},
    {"h.example", "https://other.example", "/", "https://h.example/", "https://h.example/"},
    {"h.example", "https://other.example?q", "?q", "https://h.example?q", "https://h.example/"},
    // Authority form: no path at all.
    {"h.example", "h.example:443", "/", "https://h.example/", "https://h.example"},
    {"h.example", "*", "*", "https://h.example*", "https://h.example*"},
};
class RequestNamesTest : public testing::TestWithParam<NamesCase> {};
TEST_P(RequestNamesTest, DerivesTheUrls) {
  const auto& c = GetParam();
  const auto n = request_names(c.authority, c.target);
  EXPECT_EQ(n.path_and_query, c.path_and_query);
  EXPECT_EQ(n.upstream_url, c.upstream_url);
  EXPECT_EQ(n.match_url, c.match_url);
  // Every row here is printable, so the log name is expected to equal the match URL exactly.
  EXPECT_EQ(n.log_name, c.match_url);
}
INSTANTIATE_TEST_SUITE_P(Targets, RequestNamesTest, testing::ValuesIn(kNamesCases));

TEST(RequestNames, LogNameIsEscaped) {
  // The ESC byte is expected as the four characters backslash, x, 1, b, and the query is dropped
  // as in the match URL.
  EXPECT_EQ(request_names("h.example", "/a\x1b[2J?x").log_name, "https://h.example/a\\x1b[2J");
}

struct BindingCase {
  const char* host_header;  // null: none
  std::string_view target;
  std::string_view connect_host;
  // When the Host value parses, the expected mismatch is its host without the port
  // ("other.example:443" gives "other.example"). Otherwise it is the raw value whole.
  const char* mismatch;  // null: passes
};
// Only the host is compared, case-insensitively. "H.Example:8443" passes against "h.example", and
// "[::1]:8443" matches "::1" once its brackets and port are set aside.
const BindingCase kBindingCases[] = {
    {nullptr, "/x", "h.example", nullptr},
    {"h.example", "/x", "h.example", nullptr},
    {"H.Example:8443", "/x", "h.example", nullptr},
    {":443", "/x", "h.example", nullptr},
    // A field value keeps no surrounding spaces or tabs: a Host of only those
    // is an empty host, which passes, and still stands in for the target's.
    {" \t ", "/x", "h.example", nullptr},
    {"\t", "https://other.example/x", "h.example", nullptr},
    {"other.example", "/x", "h.example", "other.example"},
    {"other.example:443", "/x", "h.example", "other.example"},
    {"h.example.evil", "/x", "h.example", "h.example.evil"},
    {"[::1]:8443", "/x", "::1", nullptr},
    {"[::2]", "/x", "::1", "::2"},
    // A Host value that cannot name a host never passes, nor lets the
    // target's host stand in for it.
    {"h.example\x80", "/x", "h.example", "h.example\x80"},
    {"h.example\x80", "https://h.example/x", "h.example", "h.example\x80"},
    {"h.example:443, evil.example", "/x", "h.example", "h.example:443, evil.example"},
    {"evil.example@h.example", "/x", "h.example", "evil.example@h.example"},
    {nullptr, "https://user@H.EXAMPLE:9/x", "h.example", nullptr},
    {nullptr, "https://other.example/x", "h.example", "other.example"},
    // The Host header wins over the target's host.
    {"h.example", "https://other.example/x", "h.example", nullptr},
    // An authority-form target has no scheme: nothing to compare.
    {nullptr, "other.example:443", "h.example", nullptr},
};
class HostBinding : public testing::TestWithParam<BindingCase> {};
TEST_P(HostBinding, ComparesTheHostOnly) {
  const auto& c = GetParam();
  http::fields f;
  // With no Host field set, the target's host is the one compared, if the target has a scheme.
  if (c.host_header) f.set(http::field::host, c.host_header);
  const auto got = host_binding_mismatch(f, c.target, c.connect_host);
  if (c.mismatch) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.mismatch);
  } else {
    // Google Test evaluates the streamed message only on failure, which here means got holds a
    // value.
    EXPECT_FALSE(got.has_value()) << *got;
  }
}
INSTANTIATE_TEST_SUITE_P(Requests, HostBinding, testing::ValuesIn(kBindingCases));

// Two Host lines name no one host, even when ours comes first or both agree.
TEST(HostBinding, TwoHostLinesNeverPass) {
  // Both a differing and an identical second value must fail, so duplicate Host lines are refused
  // whatever they say.
  for (const char* second : {"other.example", "h.example"}) {
    http::fields f;
    // Insert appends a second field where set would replace the first. The expected mismatch joins
    // both values with ", ".
    f.insert(http::field::host, "h.example");
    f.insert(http::field::host, second);
    const auto got = host_binding_mismatch(f, "/", "h.example");
    ASSERT_TRUE(got.has_value()) << second;
    EXPECT_EQ(*got, "h.example, " + std::string(second));
  }
}

struct HostValueCase {
  std::string_view value;
  bool ok;
};
// Per these rows, an empty value and a bare ":443" are accepted, as is a trailing colon with no
// digits. A port must be digits only, and an IPv6 literal needs brackets. A percent escape needs
// two hex digits. Commas, blanks, user information, path, query and fragment characters are
// refused, as are bytes above 0x7e and NUL.
constexpr HostValueCase kHostValueCases[] = {
    {"", true},
    {":443", true},
    {"h.example", true},
    {"H.Example:8443", true},
    {"h.example:", true},
    {"127.0.0.1:8443", true},
    {"[::1]", true},
    {"[2001:db8::5]:8443", true},
    {"[::ffff:192.0.2.1]:1", true},
    {"xn--bcher-kva.example", true},
    {"a_b-c~d.example", true},
    {"h%41.example", true},
    {"h.example, evil.example", false},
    {"h.example,", false},
    {"h.example evil.example", false},
    {"h.example\tx", false},
    {"evil@h.example", false},
    {"h.example/x", false},
    {"h.example?x", false},
    {"h.example#x", false},
    {"h.example\\x", false},
    {"h.exam\xc3\xa9ple", false},
    {"h.example\x7f", false},
    {std::string_view("h\0x", 3), false},
    {"h.example:44a", false},
    {"h.example:8443:1", false},
    {"h.example:-1", false},
    {"::1", false},
    {"[::1", false},
    {"[::1]x", false},
    {"[]", false},
    {"[h.example]", false},
    {"[::1]]", false},
    {"h%4.example", false},
    {"h%zz.example", false},
    {"\"h.example\"", false},
    {"<h.example>", false},
};
class HostValue : public testing::TestWithParam<HostValueCase> {};
TEST_P(HostValue, IsOneHostAndPort) { EXPECT_EQ(is_host_value(GetParam().value), GetParam().ok); }
INSTANTIATE_TEST_SUITE_P(Values, HostValue, testing::ValuesIn(kHostValueCases));

struct UriCase {
  std::string_view authority, path_and_query;
  // A null error means the pair is expected to pass. Otherwise it is the exact message returned.
  const char* error;  // null: valid
  // GET by default, so only the OPTIONS and CONNECT rows set a method.
  http::verb method = http::verb::get;
};
// "*" is refused even under OPTIONS, and CONNECT gets "authority-form target". A bracketed literal
// followed by stray text is reported as an invalid port.
const UriCase kUriCases[] = {
    {"h.example", "/a/b?c=d&e", nullptr},
    {"h.example", "*", "invalid uri character", http::verb::options},
    {"h.example", "/", "authority-form target", http::verb::connect},
    {"h.example:8443", "/", nullptr},
    {"[2001:db8::5]:8443", "/", nullptr},
    {"h.example", "/{\"json\"}?q={}", nullptr},
    {"", "/", "empty host"},
    {"a/b", "/", "invalid uri character"},
    {"user@h.example", "/", "invalid uri character"},
    {"h.example", "/a<b", "invalid uri character"},
    {"h.example", "/a?b\"c", "invalid uri character"},
    {"h.example", "/caf\xc3\xa9", "invalid uri character"},
    {"[::1", "/", "invalid authority"},
    {"[::1]x", "/", "invalid port"},
};
class UpstreamUri : public testing::TestWithParam<UriCase> {};
TEST_P(UpstreamUri, IsCheckedBeforeForwarding) {
  const auto& c = GetParam();
  const auto got = upstream_uri_error(c.method, c.authority, c.path_and_query);
  if (c.error) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.error);
  } else {
    EXPECT_FALSE(got.has_value()) << *got;
  }
}
INSTANTIATE_TEST_SUITE_P(Urls, UpstreamUri, testing::ValuesIn(kUriCases));

}  // namespace
}  // namespace ostrelan
