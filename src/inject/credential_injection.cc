#include "inject/credential_injection.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base64.h"
#include "core/secure_memory.h"
#include "http/field_limits.h"
#include "inject/destination_binding.h"
#include "inject/reference_scan.h"
#include "platform/ascii.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Request = http::request_header<>;

// Bounds the vault lookups that one header value can cause.
constexpr std::size_t kMaxReferencesPerValue = 16;

constexpr std::string_view kHeaderValueError = "failed to parse header value";

constexpr std::array<std::string_view, 7> kBearerLabels = {"key",    "apikey", "api_key",     "token",
                                                           "secret", "bearer", "access_token"};
constexpr std::array<std::string_view, 2> kApiKeyLabels = {"x-api-key", "api-key"};

// What may be sent as a header value: no control byte but tab, no DEL, and
// no longer than a header field can be.
bool is_valid_header_value(std::string_view value) {
  if (value.size() > kMaxFieldBytes) return false;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7f)) return false;
  }
  return true;
}

// Built in place: GCC 12 at -O3 reports a false -Wrestrict on the operator+ chain.
std::string single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

ProxyError ambiguous_title_error(std::string_view title, std::size_t count) {
  return ProxyError{"OL-5033",
                    single_quoted(title) + " matched " + std::to_string(count) + " entries; use an exact title"};
}

ProxyError unresolved_reference_error() {
  return ProxyError{"OL-5030", "an unresolvable ostrelan:// reference remained; refusing to forward it upstream"};
}

bool any_value_holds_scheme(const Request& request) {
  for (const auto& f : request) {
    if (contains_ref_scheme(f.value())) return true;
  }
  return false;
}

constexpr bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string_view without_fragment(std::string_view path_and_query) {
  path_and_query = path_and_query.substr(0, path_and_query.find('#'));
  return path_and_query.empty() ? std::string_view("/") : path_and_query;
}

// The part of the request target that is forwarded: the path and query of the
// origin or absolute form, any fragment dropped, "/" when empty; "*" is
// itself; the authority form has none. A target of no known form is taken
// whole, so nothing in it escapes the reference check.
std::optional<std::string_view> target_path_and_query(std::string_view target) {
  if (target.empty()) return std::string_view("/");
  if (target.front() == '/') return without_fragment(target);
  if (target == "*") return target;

  std::size_t scheme_len = 0;
  while (scheme_len < target.size() && is_scheme_char(target[scheme_len])) ++scheme_len;
  if (scheme_len > 0 && target.substr(scheme_len).starts_with("://")) {
    const std::string_view rest = target.substr(scheme_len + 3);
    const std::size_t path = rest.find_first_of("/?#");
    if (path == 0) return target;  // the absolute form needs an authority
    return without_fragment(path == std::string_view::npos ? std::string_view() : rest.substr(path));
  }
  if (target.find_first_of("/?#") == std::string_view::npos) return std::nullopt;
  return target;
}

bool target_holds_scheme(const Request& request) {
  const std::optional<std::string_view> path_and_query = target_path_and_query(request.target());
  return path_and_query && contains_ref_scheme(*path_and_query);
}

// The field's plaintext: tier 1 is stored in clear, tier 2 is opened locally,
// tier 3 needs a hardware key the proxy does not have.
asio::awaitable<ProxyResult<ZeroizingString>> poll_field_value(const VaultClient& vault, const Field& field) {
  switch (field.tier) {
    case 1:
      co_return ZeroizingString(field.value);
    case 2:
      co_return co_await vault.decrypt(field.label, field.value);
    case 3:
      co_return ProxyError{"OL-5035", "field " + single_quoted(field.label) + " is tier-3 (hardware key only)"};
    default:
      co_return ProxyError{"OL-5035", "field " + single_quoted(field.label) + " has unsupported tier " +
                                          std::to_string(field.tier) + " \u2014 refuse to inject"};
  }
}

// The one entry a search found for the title, or why there is none to use.
ProxyResult<const Entry*> single_entry(const SearchResponse& found, std::string_view title) {
  if (const auto* count = std::get_if<SearchCount>(&found)) {
    if (count->count == 0) return ProxyError{"OL-5032", single_quoted(title) + " not found"};
    if (count->count == 1) {
      return ProxyError{"OL-5038", "the vault returned a count-only reply for " + single_quoted(title) +
                                       " with no entry; cannot verify the destination binding or decrypt. "
                                       "Retry, and report this if it persists"};
    }
    return ambiguous_title_error(title, count->count);
  }
  const std::vector<Entry>& entries = std::holds_alternative<SearchList>(found)
                                          ? std::get<SearchList>(found).entries
                                          : std::get<SearchWrapped>(found).entries;
  if (entries.empty()) return ProxyError{"OL-5032", single_quoted(title) + " not found"};
  if (entries.size() > 1) return ambiguous_title_error(title, entries.size());
  return &entries.front();
}

// The plaintext one reference names. The entry's own title is not compared
// with the reference: the vault's exact search already chose it.
asio::awaitable<ProxyResult<ZeroizingString>> resolve_reference(const VaultClient& vault, const CredentialRef& ref,
                                                                std::string_view binding_host) {
  const ProxyResult<SearchResponse> found = co_await vault.search(ref.title);
  if (!found) co_return found.error();
  const ProxyResult<const Entry*> entry = single_entry(*found, ref.title);
  if (!entry) co_return entry.error();

  if (!host_matches_entry_urls(**entry, binding_host)) {
    co_return ProxyError{"OL-5037", "credential " + single_quoted(ref.title) + " is not bound to destination " +
                                        single_quoted(binding_host) + "; refusing to inject"};
  }
  if ((*entry)->data) {
    for (const Field& field : (*entry)->data->fields) {
      if (ascii_iequals(field.label, ref.field)) co_return co_await poll_field_value(vault, field);
    }
  }
  co_return ProxyError{"OL-5034", "field " + single_quoted(ref.field) + " not found in entry"};
}

// One header value with up to 16 references replaced, left to right. The
// plaintexts are not scanned again, and nothing after an invalid reference is
// rewritten (the final check then refuses the request).
asio::awaitable<ProxyResult<ZeroizingString>> substitute_references(const VaultClient& vault, std::string_view value,
                                                                    std::string_view binding_host) {
  ZeroizingString out;
  out.reserve(value.size());
  std::string_view rest = value;
  for (std::size_t count = 0; !rest.empty(); ++count) {
    const std::optional<std::size_t> at = count < kMaxReferencesPerValue ? find_ref_scheme(rest) : std::nullopt;
    if (!at) break;
    out.append(rest.substr(0, *at));
    rest.remove_prefix(*at);
    const std::optional<CredentialRef> ref = parse_reference(rest);
    if (!ref) break;
    ProxyResult<ZeroizingString> plaintext = co_await resolve_reference(vault, *ref, binding_host);
    if (!plaintext) co_return plaintext.error();
    out.append(plaintext->view());
    rest.remove_prefix(ref->text.size());
  }
  out.append(rest);
  co_return out;
}

// The names that hold a reference in a text value, first spelling kept, in
// the map's order (the map keeps the values of one name together).
std::vector<std::string> names_with_references(const Request& request) {
  std::vector<std::string> names;
  for (const auto& f : request) {
    if (!is_header_text(f.value()) || !contains_ref_scheme(f.value())) continue;
    const std::string_view name = f.name_string();
    bool seen = false;
    for (const std::string& n : names) seen = seen || ascii_iequals(n, name);
    if (!seen) names.emplace_back(name);
  }
  return names;
}

// The text values of one name, in order.
std::vector<std::string> text_values(const Request& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& f : request) {
    if (ascii_iequals(f.name_string(), name) && is_header_text(f.value())) values.emplace_back(f.value());
  }
  return values;
}

// Rewrites every header name that holds a reference in a text value. Such a
// name is rebuilt from its rewritten text values alone: values that are not
// text are not forwarded. Anything still holding the scheme is refused.
asio::awaitable<ProxyResult<void>> inject_references(Request& request, const VaultClient& vault,
                                                     std::string_view binding_host) {
  for (const std::string& name : names_with_references(request)) {
    const std::vector<std::string> values = text_values(request, name);
    std::vector<ZeroizingString> rewritten;
    rewritten.reserve(values.size());
    for (const std::string& value : values) {
      ProxyResult<ZeroizingString> text = co_await substitute_references(vault, value, binding_host);
      if (!text) co_return text.error();
      rewritten.push_back(std::move(*text));
    }

    request.erase(name);
    for (const ZeroizingString& text : rewritten) {
      if (!is_valid_header_value(text.view())) {
        co_return ProxyError{"OL-5036", "injected value not a valid header: " + std::string(kHeaderValueError)};
      }
      request.insert(name, text.view());
    }
  }

  if (any_value_holds_scheme(request) || target_holds_scheme(request)) co_return unresolved_reference_error();
  co_return ProxyResult<void>{};
}

// Replaces every value of `name` with `value`, which must be a valid header value.
ProxyResult<void> set_header_checked(Request& request, std::string_view name, const ZeroizingString& value) {
  if (!is_valid_header_value(value.view())) {
    return ProxyError{"OL-5053", "bad header value: " + std::string(kHeaderValueError)};
  }
  request.set(name, value.view());
  return {};
}

// Labels keyed in lower case. Unicode lower-casing folds one letter outside
// ASCII into it: the Kelvin sign U+212A becomes 'k'.
std::string label_key(std::string_view label) {
  constexpr std::string_view kKelvin = "\xe2\x84\xaa";
  std::string key;
  key.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label.substr(i, kKelvin.size()) == kKelvin) {
      key.push_back('k');
      i += kKelvin.size() - 1;
    } else {
      key.push_back(ascii_lower(label[i]));
    }
  }
  return key;
}

// The entry's fields by lower-case label; of two that fold alike the later wins.
class FieldsByLabel {
 public:
  explicit FieldsByLabel(const Entry& entry) {
    if (!entry.data) return;
    for (const Field& field : entry.data->fields) {
      std::string key = label_key(field.label);
      bool replaced = false;
      for (auto& [k, f] : fields_) {
        if (k == key) {
          f = &field;
          replaced = true;
        }
      }
      if (!replaced) fields_.emplace_back(std::move(key), &field);
    }
  }

  const Field* find(std::string_view key) const {
    for (const auto& [k, f] : fields_) {
      if (k == key) return f;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, const Field*>> fields_;
};

asio::awaitable<ProxyResult<void>> write_header(Request& request, std::string_view name, std::string_view prefix,
                                                const VaultClient& vault, const Field& field) {
  const ProxyResult<ZeroizingString> secret = co_await poll_field_value(vault, field);
  if (!secret) co_return secret.error();
  ZeroizingString value;
  value.reserve(prefix.size() + secret->size());
  value.append(prefix);
  value.append(secret->view());
  co_return set_header_checked(request, name, value);
}

asio::awaitable<ProxyResult<void>> write_basic(Request& request, const VaultClient& vault, const Field& username,
                                               const Field& password) {
  const ProxyResult<ZeroizingString> user = co_await poll_field_value(vault, username);
  if (!user) co_return user.error();
  const ProxyResult<ZeroizingString> pass = co_await poll_field_value(vault, password);
  if (!pass) co_return pass.error();

  ZeroizingString pair;
  pair.reserve(user->size() + 1 + pass->size());
  pair.append(user->view());
  pair.push_back(':');
  pair.append(pass->view());
  std::string encoded = base64_encode(pair.bytes());
  ZeroizingString value;
  value.reserve(6 + encoded.size());
  value.append("Basic ");
  value.append(encoded);
  secure_wipe(encoded.data(), encoded.size());
  co_return set_header_checked(request, "authorization", value);
}

// No reference anywhere: the vault names the entry for the request URL, and a
// recognised field shape becomes the request's credential header.
asio::awaitable<ProxyResult<void>> inject_by_url_match(Request& request, const VaultClient& vault,
                                                       std::string_view match_url) {
  const ProxyResult<std::vector<Entry>> matched = co_await vault.match_url(match_url);
  if (!matched) co_return matched.error();
  if (matched->empty()) co_return ProxyResult<void>{};
  if (matched->size() > 1) co_return ProxyError{"OL-5051", "ambiguous match; use ostrelan:// to disambiguate"};
  const Entry& entry = matched->front();

  const std::optional<std::string> binding_host = url_host(match_url);
  if (!binding_host) co_return ProxyError{"OL-5054", "upstream URL has no host to bind to"};
  if (!host_matches_entry_urls(entry, *binding_host)) {
    co_return ProxyError{"OL-5054",
                         "matched entry does not list the upstream host in its urls \u2014 refusing to inject"};
  }

  const FieldsByLabel fields(entry);
  for (const std::string_view label : kBearerLabels) {
    if (const Field* f = fields.find(label)) {
      co_return co_await write_header(request, "authorization", "Bearer ", vault, *f);
    }
  }
  for (const std::string_view label : kApiKeyLabels) {
    if (const Field* f = fields.find(label)) co_return co_await write_header(request, "x-api-key", "", vault, *f);
  }
  const Field* username = fields.find("username");
  const Field* password = fields.find("password");
  if (username && password) co_return co_await write_basic(request, vault, *username, *password);
  co_return ProxyError{"OL-5052", "no recognised field shape for URL-match injection"};
}

}  // namespace

asio::awaitable<ProxyResult<void>> inject_credentials(Request& request, const VaultClient& vault,
                                                      std::string_view connect_host, std::string_view match_url) {
  // A reference only in the path or query also takes the reference path: the
  // target is never rewritten, so that ends in a refusal.
  if (any_value_holds_scheme(request) || target_holds_scheme(request)) {
    co_return co_await inject_references(request, vault, connect_host);
  }
  co_return co_await inject_by_url_match(request, vault, match_url);
}

}  // namespace ostrelan
