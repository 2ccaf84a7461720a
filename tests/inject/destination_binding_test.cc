#include "inject/destination_binding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_vault.h"

namespace ostrelan {
namespace {

struct UrlHostCase {
  const char* name;
  std::string text;
  std::optional<std::string> host;
};

class UrlHost : public testing::TestWithParam<UrlHostCase> {};

TEST_P(UrlHost, ExtractsTheLowerCaseHost) { EXPECT_EQ(url_host(GetParam().text), GetParam().host); }

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlHost,
    testing::Values(UrlHostCase{"full_url", "https://API.Example.com:8443/p?q#f", "api.example.com"},
                    UrlHostCase{"bare_host", "api.s", "api.s"},
                    UrlHostCase{"host_and_port", "api.s:443", "api.s"},
                    UrlHostCase{"user_info", "https://user:pw@api.s/", "api.s"},
                    UrlHostCase{"last_at_before_the_path", "a@b@api.s/x@y", "api.s"},
                    UrlHostCase{"at_only_in_query", "https://api.s?u=a@evil.s", "api.s"},
                    UrlHostCase{"at_only_in_fragment", "https://api.s#a@evil.s", "api.s"},
                    UrlHostCase{"first_scheme_separator", "x://y://z", "y"},
                    UrlHostCase{"ipv6_with_port", "https://[::1]:8443/", "::1"},
                    UrlHostCase{"ipv6_unclosed", "[FE80::1", "fe80::1"},
                    UrlHostCase{"ipv6_empty", "[]:443", std::nullopt},
                    UrlHostCase{"wildcard_kept", "*.S", "*.s"},
                    UrlHostCase{"white_space_trimmed", " \t https://Api.s/ \n", "api.s"},
                    UrlHostCase{"unicode_white_space_trimmed", "\u00a0api.s\u2003", "api.s"},
                    UrlHostCase{"only_non_ascii_letters_kept", "\u00c9T\u00c9.s", "\u00c9t\u00c9.s"},
                    UrlHostCase{"scheme_only", "https://", std::nullopt},
                    UrlHostCase{"empty", "", std::nullopt},
                    UrlHostCase{"port_only", ":443", std::nullopt},
                    UrlHostCase{"path_only", "/just/a/path", std::nullopt},
                    UrlHostCase{"user_only", "https://user@", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct BindingCase {
  const char* name;
  std::vector<std::string> urls;
  std::string host;
  bool admitted;
};

class HostMatchesEntryUrls : public testing::TestWithParam<BindingCase> {};

TEST_P(HostMatchesEntryUrls, AdmitsOnlyListedHosts) {
  const Entry e = test::entry(GetParam().urls, {});
  EXPECT_EQ(host_matches_entry_urls(e, GetParam().host), GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostMatchesEntryUrls,
    testing::Values(BindingCase{"exact", {"api.s"}, "api.s", true},
                    BindingCase{"exact_is_not_a_suffix", {"api.s"}, "x.api.s", false},
                    BindingCase{"other_host", {"api.s"}, "evil.s", false},
                    BindingCase{"host_letter_case", {"api.s"}, "API.S", true},
                    BindingCase{"url_letter_case_scheme_port_path", {"https://API.S:443/path"}, "api.s", true},
                    BindingCase{"wildcard_admits_the_suffix", {"*.s"}, "s", true},
                    BindingCase{"wildcard_admits_a_sub_domain", {"*.s"}, "a.b.s", true},
                    BindingCase{"wildcard_needs_the_dot", {"*.s"}, "as", false},
                    BindingCase{"dot_admits_the_suffix", {".s"}, "s", true},
                    BindingCase{"dot_admits_a_sub_domain", {".s"}, "api.s", true},
                    BindingCase{"dot_needs_the_dot", {".api.s"}, "evil-api.s", false},
                    BindingCase{"wildcard_in_a_full_url", {"https://*.Api.S/v1"}, "eu.api.s", true},
                    BindingCase{"empty_pattern_never_matches", {"*.."}, "x", false},
                    BindingCase{"host_trailing_dot", {"api.s"}, "api.s.", true},
                    BindingCase{"url_trailing_dot", {"api.s."}, "api.s", true},
                    BindingCase{"only_one_trailing_dot_dropped", {"api.s"}, "api.s..", false},
                    BindingCase{"bracketed_host", {"https://[::1]:8443/"}, "[::1]", true},
                    BindingCase{"unbracketed_host", {"[::1]"}, "::1", true},
                    BindingCase{"ipv6_letter_case", {"[FE80::1]"}, "fe80::1", true},
                    BindingCase{"empty_host", {"api.s"}, "", false},
                    BindingCase{"brackets_only", {"api.s"}, "[]", false},
                    BindingCase{"no_urls", {}, "api.s", false},
                    BindingCase{"later_url_matches", {"https://", "other.s", "api.s"}, "api.s", true},
                    BindingCase{"user_info_is_not_the_host", {"https://api.s@evil.s/"}, "api.s", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostMatchesEntryUrls, AnEntryWithoutDataAdmitsNothing) {
  Entry e;
  e.entry_id = "e1";
  EXPECT_FALSE(host_matches_entry_urls(e, "api.s"));
}

}  // namespace
}  // namespace ostrelan
