// One hop of a gate call: one request and its response on a fresh
// connection, ended by the call's deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vault/gate_http.h"
#include "vault/gate_roots_impl.h"
#include "vault/gate_url.h"

namespace ostrelan {

struct GateHop {
  std::optional<std::string> failure;  // the whole detail, its prefix included
  int status = 0;
  std::optional<std::string> location;  // of a status outside 2xx
  std::string body;                     // of a 2xx
};

// POST `body` (or GET) to `target`. The response head of any status is read;
// only a 2xx's body is. `budget` is the whole call's deadline, for the text
// of a time-out.
GateHop run_gate_hop(const GateTarget& target, bool post, std::string_view body, const GateRoots::Impl& roots,
                     std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds budget,
                     const GateExchangeOptions& options);

}  // namespace ostrelan
