// Agents that talk to a running proxy the way real ones do: CONNECT with the
// proxy authorisation, TLS towards the proxy's leaf (verified against its CA),
// then keep-alive requests on the one tunnel. Many run at once on a small
// thread pool; the whole run is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace ostrelan::test {

using AgentRequestMsg = boost::beast::http::request<boost::beast::http::string_body>;
using AgentResponseMsg = boost::beast::http::response<boost::beast::http::string_body>;

struct AgentPlan {
  std::uint16_t proxy_port = 0;
  std::string proxy_authorization;  // the whole header value; empty sends none
  std::string ca_file;              // the proxy's CA certificate
  std::string target_host = "127.0.0.1";
  std::uint16_t target_port = 0;
  int agents = 1;
  int requests = 1;  // per agent, one after another on its tunnel
  // Request `r` of agent `a` (Host and framing are added), and whether its
  // answer is the right one. Both run on the pool's threads.
  std::function<AgentRequestMsg(int a, int r)> make;
  std::function<bool(int a, int r, const AgentResponseMsg&)> check;
  std::chrono::seconds limit{60};
  int threads = 4;
};

struct AgentOutcome {
  int correct = 0;                       // answers that passed `check`
  std::vector<std::string> failures;     // one line per agent that stopped early or got a wrong answer
  std::vector<std::string> error_bodies; // bodies of every 502 and 504 answer
  bool finished = false;                 // every agent ended within the limit
};

AgentOutcome run_agents(const AgentPlan& plan);

}  // namespace ostrelan::test
