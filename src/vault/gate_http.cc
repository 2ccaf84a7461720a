// The redirect loop: the rules (which statuses, 303 to GET, loops, the
// count) and the one deadline over all hops are kept here, each hop on a
// fresh connection of its own.
#include "vault/gate_http.h"

#include <exception>
#include <set>
#include <utility>

#include "runtime/runtime.h"
#include "vault/gate_hop.h"
#include "vault/gate_url.h"

namespace ostrelan {

namespace {

using Clock = std::chrono::steady_clock;

// Wraps a detail in kGateCallCode, so every failure this loop returns carries the same code
// whatever its wording.
ProxyError direct(std::string detail) { return ProxyError{kGateCallCode, std::move(detail)}; }

ProxyResult<std::string> post_following_redirects(std::string url, std::string_view body,
                                                  const GateExchangeOptions& options) {
  // The deadline is fixed once, before any hop, and the same instant goes to each hop. Redirects
  // therefore share one budget: with 15000 ms and a first hop that takes 9 s, the next hop has
  // about 6 s left.
  const auto deadline = Clock::now() + options.deadline;
  std::shared_ptr<const GateRoots> roots = options.roots ? options.roots : GateRoots::from_environment();
  bool post = true;
  // Seeded with the start URL in the form resolve_gate_url gives it (the raw text when that
  // fails), so a redirect straight back to the start counts as a loop.
  std::set<std::string> visited;
  visited.insert(resolve_gate_url(url, nullptr).value_or(url));
  std::size_t redirects = 0;

  for (;;) {
    auto target = parse_gate_target(url);
    if (!target) return direct("POST /gate: unsupported or malformed URL (only http and https)");
    // Checked before each hop, so no new connection starts once the shared deadline has passed.
    if (Clock::now() >= deadline) {
      return direct("POST /gate: timed out after " + std::to_string(options.deadline.count()) + " ms");
    }
    // options.deadline is passed only for the text of a time-out; the hop is bounded by
    // `deadline`.
    GateHop hop = run_gate_hop(*target, post, body, roots->impl(), deadline, options.deadline, options);
    if (hop.failure) return direct(std::move(*hop.failure));
    if (hop.status >= 200 && hop.status <= 299) {
      return ProxyResult<std::string>(boost::system::in_place_value, std::move(hop.body));
    }
    // Any status that is neither 2xx nor a followed redirect ends the call with its number in the
    // detail.
    if (!is_followed_redirect(hop.status)) {
      return direct("gate refused handshake (HTTP " + std::to_string(hop.status) + ")");
    }
    if (!hop.location) return direct("POST /gate: redirect without a Location header");
    auto next = resolve_gate_url(url, &*hop.location);
    if (!next) return direct("POST /gate: redirect to an invalid URL");
    // The count is checked before the loop test: with kGateMaxRedirects at 100, the 101st redirect
    // fails even if its URL is new.
    if (++redirects > kGateMaxRedirects) {
      return direct("POST /gate: too many redirects (more than " + std::to_string(kGateMaxRedirects) + ")");
    }
    if (!visited.insert(*next).second) return direct("POST /gate: redirect loop at " + *next);
    // After a 303, every later hop is a GET, because nothing sets `post` back to true.
    if (hop.status == 303) post = false;
    url = std::move(*next);
  }
}

}  // namespace

ProxyResult<std::string> gate_http_post(std::string_view url, std::string_view body,
                                        const GateExchangeOptions& options) {
  try {
    return post_following_redirects(std::string(url), body, options);
  } catch (...) {  // a library throwing (no memory, no thread): this call fails, as an unreachable gate does
    return direct("POST /gate: " + exception_text(std::current_exception(), "unexpected failure"));
  }
}

}  // namespace ostrelan
