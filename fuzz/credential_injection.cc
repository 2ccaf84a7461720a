// Reference scanning and credential injection over a request head that the
// agent could send, with a vault double whose answers come from the input.
// Layout: the request head (parsed as the tunnel parses it), then after a NUL
// the CONNECT host, then after a NUL the vault's entry:
//   line 1: what a search finds: 'L' one entry, 'M' two, 'C' a count of 1,
//           'Z' nothing, 'E' an error; the URL match gives the same entries
//   line 2: the entry's URLs, separated by spaces
//   more lines: fields as "<tier digit><label>=<value>"
// Tier-2 values open to "open:" + value unless they start with 'x'.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "inject/credential_injection.h"
#include "inject/destination_binding.h"
#include "inject/reference_scan.h"
#include "vault/vault_client.h"

namespace {

using namespace ostrelan;
namespace http = boost::beast::http;

class InputVault final : public VaultClient {
 public:
  char mode = 'L';
  Entry entry;

  boost::asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view) const override {
    if (mode == 'E') co_return ProxyError{"OL-5031", "search failed"};
    if (mode == 'C') co_return SearchResponse(SearchCount{1, {}, {}, {}, {}});
    co_return SearchResponse(SearchList{entries()});
  }
  boost::asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view) const override {
    if (mode == 'E') co_return ProxyError{"OL-5050", "match failed"};
    co_return entries();
  }
  boost::asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view,
                                                               std::string_view ciphertext) const override {
    if (ciphertext.starts_with('x')) co_return ProxyError{"OL-5036", "decrypt failed"};
    co_return ZeroizingString("open:" + std::string(ciphertext));
  }

 private:
  std::vector<Entry> entries() const {
    switch (mode) {
      case 'Z': return {};
      case 'M': return {entry, entry};
      default: return {entry};
    }
  }
};

// A case-insensitive search for the scheme, written the obvious way.
std::optional<std::size_t> model_find(std::string_view text) {
  for (std::size_t at = 0; at + kRefScheme.size() <= text.size(); ++at) {
    if (ascii_iequals(text.substr(at, kRefScheme.size()), kRefScheme)) return at;
  }
  return std::nullopt;
}

void check_scan(std::string_view text) {
  const auto at = find_ref_scheme(text);
  FUZZ_CHECK(at == model_find(text));
  if (!at) return;
  const auto ref = parse_reference(text.substr(*at));
  if (!ref) return;
  FUZZ_CHECK(!ref->title.empty() && !ref->field.empty());
  FUZZ_CHECK(ref->text.data() == text.data() + *at);
  FUZZ_CHECK(ref->text.find_first_of(" \t\r\n,;") == std::string_view::npos);
  FUZZ_CHECK(ref->title.find('/') == std::string_view::npos);
  // Title and field are views inside the reference text.
  FUZZ_CHECK(ref->title.data() >= ref->text.data() && ref->field.data() + ref->field.size() == ref->text.data() + ref->text.size());
}

// A named coroutine: GCC 12 emits a coroutine lambda's symbol twice.
boost::asio::awaitable<void> run_injection(std::optional<ProxyResult<void>>& outcome, http::request_header<>& request,
                                           const VaultClient& vault, std::string_view connect_host,
                                           std::string_view match_url) {
  outcome = co_await inject_credentials(request, vault, connect_host, match_url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view head = in.part(std::string_view("\0", 1));
  const std::string connect_host(in.part(std::string_view("\0", 1)));
  const std::string_view vault_text = in.rest();
  check_scan(head);

  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  http::request_header<> request = parser.get().base();

  InputVault vault;
  fuzz::Input v(reinterpret_cast<const std::uint8_t*>(vault_text.data()), vault_text.size());
  const std::string_view mode = v.part("\n");
  vault.mode = mode.empty() ? 'L' : mode.front();
  vault.entry.entry_id = "e1";
  EntryData entry_data;
  std::string_view urls = v.part("\n");
  while (!urls.empty()) {
    entry_data.urls.emplace_back(urls.substr(0, urls.find(' ')));
    urls.remove_prefix(std::min(urls.size(), entry_data.urls.back().size() + 1));
  }
  while (!v.empty()) {
    const std::string_view line = v.part("\n");
    if (line.empty()) continue;
    const std::string_view spec = line.substr(1);
    Field field;
    field.tier = static_cast<std::uint8_t>(line.front() - '0');
    field.label = std::string(spec.substr(0, spec.find('=')));
    field.value = spec.find('=') == std::string_view::npos ? "" : std::string(spec.substr(spec.find('=') + 1));
    entry_data.fields.push_back(std::move(field));
  }
  vault.entry.data = std::move(entry_data);

  bool had_reference = false;
  for (const auto& f : request) {
    check_scan(f.value());
    had_reference = had_reference || find_ref_scheme(f.value()).has_value();
  }

  const std::string match_url = "https://" + connect_host + "/path";
  std::optional<ProxyResult<void>> outcome;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, run_injection(outcome, request, vault, connect_host, match_url), boost::asio::detached);
  ctx.run();
  FUZZ_CHECK(outcome.has_value());

  if (!*outcome) {
    FUZZ_CHECK(outcome->error().code.starts_with("OL-50"));
    return 0;
  }
  // A request that may go out holds no reference (unless a vault value itself
  // holds the scheme's text: values are written as they are, never scanned)
  // and only sendable values, and a reference was only ever resolved for a
  // host its entry lists.
  bool vault_holds_scheme = false;
  for (const Field& field : vault.entry.data->fields) vault_holds_scheme |= find_ref_scheme(field.value).has_value();
  for (const auto& f : request) {
    FUZZ_CHECK(vault_holds_scheme || !find_ref_scheme(f.value()));
    for (const char c : f.value()) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b == '\t' || (b >= 0x20 && b != 0x7f));
    }
  }
  if (had_reference) FUZZ_CHECK(host_matches_entry_urls(vault.entry, connect_host) || vault.mode == 'Z');
  return 0;
}
