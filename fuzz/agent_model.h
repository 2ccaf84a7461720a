// What the tunnel must make of an agent's bytes, worked out from the bytes
// alone with the strict reader (strict_http.h), not the proxy's parser: where
// each request starts and ends, its body, and what the proxy must do with it
// by the refusals it documents. A request whose reading is not certain (a
// shape the strict reader refuses but a lenient one might take, say) ends the
// model: what the proxy does from there on is not predicted. No I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelan::fuzz {

enum class Outcome {
  Forward,       // handled and forwarded, or answered 502/504 when the upstream fails
  Reference,     // names a credential: forwarded with it, or refused with 502
  HostMismatch,  // handled, answered 502, never forwarded
  BadBody,       // its head is handled; its chunked body breaks the framing: never forwarded whole, 400, closes
  Refuse400,     // its head is refused with 400 and the tunnel closes; it reaches neither handler nor upstream
  Refuse501,     // likewise with 501
};

struct ModelRequest {
  Outcome outcome = Outcome::Forward;
  bool last = false;          // nothing after it may be handled
  bool body_complete = true;  // the agent's bytes hold its whole body
  std::string method;
  std::string target;
  std::string body;                 // its data (chunks joined), as far as the bytes hold it
  std::string text;                 // its head, for what it names
  std::vector<std::string> titles;  // the credential titles its references name
  bool chunked = false;
};

struct AgentModel {
  std::vector<ModelRequest> requests;
  // True when the model reaches the end of what the proxy may serve: the
  // end of the bytes, a request after which nothing is served, or a refusal.
  // False when an uncertain request cut it short.
  bool complete = true;
  std::string stopped_at;  // why it was cut short

  // The k-th request that reaches the tunnel's handler, if the model knows it.
  const ModelRequest* handled(std::size_t k) const;
  // How many requests may reach the handler, when the model is complete.
  std::size_t handled_count() const;
};

inline bool reaches_handler(Outcome o) { return o != Outcome::Refuse400 && o != Outcome::Refuse501; }

// `connect_host`: the tunnel's CONNECT host.
AgentModel model_agent(std::string_view bytes, std::string_view connect_host);

}  // namespace ostrelan::fuzz
