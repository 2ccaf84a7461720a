/*
 * Serves one request that came through the tunnel. It checks the Host against the CONNECT target,
 * injects credentials, strips hop-by-hop headers and sets the target to its path and query. It
 * then forwards the request upstream, cleans the response head and wraps the response body. A
 * failure before the upstream answers becomes a plain-text 502 or 504, logged in every case but a
 * bad URI. StateServices maps RequestServices onto a ServerState.
 */
#include "tunnel/request_handler.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connect_preamble.h"
#include "inject/credential_injection.h"
#include "platform/display_escape.h"
#include "platform/stdio.h"
#include "runtime/deadline.h"
#include "tunnel/deadline_body.h"
#include "tunnel/hop_by_hop.h"
#include "tunnel/request_target.h"

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its
// sized operator delete and warns; the frame is in fact freed by the matching
// aligned free inside Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrelan {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kForwardCode = "OL-5070";

// Keeps only a reference, so the ServerState must outlive it.
class StateServices final : public RequestServices {
 public:
  explicit StateServices(const ServerState& state) : state_(state) {}
  asio::awaitable<ProxyResult<void>> inject(http::request_header<>& request, std::string_view connect_host,
                                            std::string_view match_url) const override {
    return inject_credentials(request, *state_.vault, connect_host, match_url);
  }
  asio::awaitable<UpstreamResult> forward(UpstreamRequest request) const override {
    return state_.upstream_client->request(std::move(request));
  }
  const ServerLimits& limits() const override { return state_.limits; }
  void log(std::string_view line) const override { write_stderr(line); }

 private:
  const ServerState& state_;
};

AgentResponse error_response(http::status status, std::string_view message) {
  return static_error_response(status, message);
}

std::string code_text(std::string_view code, std::string_view rest) {
  std::string s;
  s.reserve(code.size() + rest.size());
  s.append(code).append(rest);
  return s;
}

// The upstream's response body, its failures named by the request's log name:
// once the head has gone out, the tunnel's own line is all that tells of them.
class NamedUpstreamBody final : public WrappingBody {
 public:
  NamedUpstreamBody(BodyStreamPtr inner, std::string log_name)
      : WrappingBody(std::move(inner)), log_name_(std::move(log_name)) {}

  // Frames and the end pass through untouched; an error keeps its code and gets the log name put
  // before its detail.
  asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() override {
    auto frame = co_await inner_->next_frame();
    if (frame) co_return frame;
    const ProxyError failure = frame.error();
    co_return ProxyError{failure.code, "upstream " + log_name_ + ": " + failure.detail};
  }

 private:
  std::string log_name_;
};

// The upstream call within the response-head limit, from now. The limit is
// the exchange's own (the client tears the exchange down when it passes,
// connecting included); its timeout comes back as none.
asio::awaitable<std::optional<UpstreamResult>> forward_within(const RequestServices& services,
                                                              UpstreamRequest request) {
  request.head_deadline = saturating_after(Clock::now(), services.limits().upstream_response_head);
  auto result = co_await services.forward(std::move(request));
  // Only the timeout kind becomes none, which the caller answers with 504; any other error stays a
  // failed result and becomes 502.
  if (!result.has_value() && result.error().kind == kTimeoutKind) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace

asio::awaitable<AgentResponse> handle_request(AgentRequest request, const RequestServices& services,
                                              std::string_view authority) {
  // The authority's host without its port; injection and the upstream connection are both bound to
  // it.
  const std::string connect_host = split_host_port(authority).host;
  const std::string_view target(request.head.target().data(), request.head.target().size());

  // Returns before inject runs, so a request whose Host differs from the CONNECT target gets no
  // credentials. The log carries both names escaped; the agent's body carries neither.
  if (auto other = host_binding_mismatch(request.head, target, connect_host)) {
    services.log(code_text(kForwardCode, ": request Host " + escape_for_display(*other) +
                                             " does not match CONNECT target " + escape_for_display(authority) +
                                             "\n"));
    co_return error_response(http::status::bad_gateway,
                             code_text(kForwardCode, ": request Host does not match CONNECT target"));
  }

  // Supplies the URL matched for injection, the path and query sent upstream and the name used in
  // log lines.
  auto names = request_names(authority, target);

  auto injected = co_await services.inject(request.head, connect_host, names.match_url);
  // The escaped error text goes both to the log and, as the 502 body, back to the agent.
  if (!injected) {
    const auto text = escape_for_display(injected.error().display());
    services.log(text + ": injection failed for " + names.log_name + "\n");
    co_return error_response(http::status::bad_gateway, text);
  }

  // Runs after injection, so hop-by-hop headers are removed whatever injection added.
  strip_hop_by_hop(request.head);

  if (auto bad = upstream_uri_error(request.head.method(), authority, names.path_and_query))
    co_return error_response(http::status::bad_gateway, "bad upstream uri: " + *bad);
  request.head.target(names.path_and_query);

  auto ex = co_await asio::this_coro::executor;
  const auto& limits = services.limits();
  UpstreamRequest upstream{std::move(request.head), connect_host, split_host_port(authority).port, nullptr};
  // A request body already at its end goes upstream as null, unwrapped.
  if (!request.body->is_end_stream())
    upstream.body = new_deadline_body(std::move(request.body), ex, limits.body_idle, limits.body_absolute);

  auto outcome = co_await forward_within(services, std::move(upstream));
  if (!outcome) {
    services.log(code_text(kForwardCode, ": upstream " + names.log_name + ": response header timeout\n"));
    co_return error_response(http::status::gateway_timeout, code_text(kForwardCode, ": upstream timed out"));
  }
  if (!*outcome) {
    services.log(code_text(kForwardCode, ": upstream " + names.log_name + ": " +
                                             escape_for_display(outcome->error().display()) + "\n"));
    co_return error_response(http::status::bad_gateway, code_text(kForwardCode, ": upstream connection failed"));
  }

  auto& upstream_response = outcome->value();
  AgentResponse response{std::move(upstream_response.head), std::move(upstream_response.body)};
  strip_hop_by_hop(response.head);
  response.head.erase(http::field::set_cookie);
  // An upstream response without a body gets an empty memory body, so the response body is never
  // null.
  if (!response.body)
    response.body = std::make_unique<MemoryBody>(std::string());
  else
    response.body = std::make_unique<NamedUpstreamBody>(std::move(response.body), std::move(names.log_name));
  // Wrapped outermost, so a deadline error is not renamed by NamedUpstreamBody, and both deadlines
  // start only now that the head has arrived.
  response.body = new_deadline_body(std::move(response.body), ex, limits.body_idle, limits.body_absolute);
  co_return response;
}

asio::awaitable<AgentResponse> handle_request(AgentRequest request, const ServerState& state,
                                              std::string_view authority) {
  // The services object lives on this coroutine's frame for the whole awaited inner call.
  const StateServices services(state);
  co_return co_await handle_request(std::move(request), services, authority);
}

}  // namespace ostrelan
