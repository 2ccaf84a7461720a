// The gate's HTTP reply reading through the real transport (our client and its
// status, header and body rules, redirects included) over socket pairs: each
// hop's connection answers with one part of the input. Parts are separated by
// "\n--hop--\n". Inside a part, the five bytes "\0R", a 24-bit big-endian
// count and a byte expand to that byte repeated, so the 64 KiB header and
// 1 MiB body limits are in reach of small inputs.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "vault/gate_http.h"

namespace {

using namespace ostrelan;

constexpr std::size_t kMaxExpanded = 1200000;  // just past the body limit

std::string expand(std::string_view part, std::size_t& budget) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '\0' && i + 4 < part.size() && part[i + 1] == 'R') {
      const std::size_t count = (static_cast<std::size_t>(static_cast<unsigned char>(part[i + 2])) << 16) |
                                (static_cast<std::size_t>(static_cast<unsigned char>(part[i + 3])) << 8) |
                                static_cast<unsigned char>(part[i + 4]);
      const std::size_t n = std::min(count, budget);
      out.append(n, i + 5 < part.size() ? part[i + 5] : 'a');
      budget -= n;
      i += 5;
      continue;
    }
    out.push_back(part[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto roots = GateRoots::load("", "");
  fuzz::Input in(data, size);
  std::vector<std::string> hops;
  std::size_t budget = kMaxExpanded;
  while (!in.empty() && hops.size() < 8) hops.push_back(expand(in.part("\n--hop--\n"), budget));

  std::vector<std::thread> writers;
  std::vector<int> peers;
  std::size_t next = 0;
  GateExchangeOptions options;
  options.roots = roots;
  options.connected_socket = [&]() -> int {
    if (next >= hops.size()) return -1;
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    peers.push_back(fds[1]);
    // The gate's side: the reply, then the end of its stream; the request
    // that the transport writes waits unread in the socket buffer.
    writers.emplace_back([fd = fds[1], reply = &hops[next]] {
      std::size_t sent = 0;
      while (sent < reply->size()) {
        const ssize_t n = ::send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    ++next;
    return fds[0];
  };

  const auto reply = gate_http_post("http://127.0.0.1:9/gate", "AAAA", options);
  for (auto& w : writers) w.join();
  for (const int fd : peers) ::close(fd);

  if (reply) {
    FUZZ_CHECK(reply->size() <= kGateBodyLimit);
  } else {
    FUZZ_CHECK(reply.error().code == kGateCallCode);
  }
  return 0;
}
