/*
 * Resolves a gate's host and port to TCP endpoints and keeps each answer for a minute. A cache hit
 * returns at once. Otherwise getaddrinfo runs on a separate thread, which writes into a shared
 * Resolution, while the caller waits on its condition variable until the deadline. Only a lookup
 * that finishes in time with at least one address is stored. A lookup that times out finishes on
 * its own thread, and its result is dropped.
 */
#include "vault/gate_resolve.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace ostrelan {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// An expired entry counts as absent but is not removed here. It stays until the same key is kept
// again or the store is cleared.
std::optional<std::vector<tcp::endpoint>> GateNameCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(key);
  if (it == names_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.endpoints;
}

void GateNameCache::keep(const std::string& key, std::vector<tcp::endpoint> endpoints) {
  std::lock_guard lock(mutex_);
  // When 64 different keys are held and a new one arrives, the whole map is emptied first.
  // Replacing an existing key never clears anything.
  if (names_.size() >= kMaxKept && !names_.contains(key)) names_.clear();
  // Each keep restarts the 60-second lifetime of that key.
  names_[key] = Resolved{std::move(endpoints), Clock::now() + kTtl};
}

namespace {

// Shared by the waiting call and the lookup's thread, which may outlive it.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done_cv;
  // This is the wait's predicate. Because it is set under the mutex, a notify sent before the
  // caller starts waiting is not lost.
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  // Empty means success; look_up fills it from gai_strerror, or with "no address" when no IPv4 or
  // IPv6 result came back.
  std::string error;
};

void look_up(Resolution& job, const std::string& host, const std::string& port) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6. The endpoints keep the order getaddrinfo returned them
  // in.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  std::vector<tcp::endpoint> endpoints;
  std::string error;
  if (rc != 0) {
    error = ::gai_strerror(rc);
  } else {
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      // Copies the raw sockaddr, then sets the endpoint's length to match, so a v4 and a v6
      // address are both sized right.
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      endpoints.push_back(ep);
    }
    ::freeaddrinfo(list);
    if (endpoints.empty()) error = "no address";
  }
  // The results are built without the lock and published in one step, so the waiter never sees a
  // partial list.
  std::lock_guard lock(job.mutex);
  job.endpoints = std::move(endpoints);
  job.error = std::move(error);
  job.done = true;
  job.done_cv.notify_all();
}

}  // namespace

GateLookup resolve_gate_name(const std::string& host, const std::string& port, GateNameCache& cache,
                             Clock::time_point deadline, const StartLookup& start) {
  const std::string key = host + ":" + port;
  if (auto kept = cache.find(key)) return GateLookup{std::move(*kept), std::nullopt, false};
  // The job is shared with the lambda, so a caller that gives up at the deadline can return while
  // the thread still writes into it.
  auto job = std::make_shared<Resolution>();
  // host and port are copied into the lambda because the caller's strings may be gone before the
  // thread runs.
  std::function<void()> lookup = [job, host, port] { look_up(*job, host, port); };
  try {
    if (start) {
      start(std::move(lookup));
    } else {
      std::thread(std::move(lookup)).detach();
    }
  } catch (const std::system_error& e) {  // out of threads: this call fails, the process goes on
    return GateLookup{{}, "could not start the lookup of " + host + ": " + e.code().message(), false};
  }
  std::unique_lock lock(job->mutex);
  // Returns false only if the deadline passes while done is still false. In that case nothing is
  // cached.
  if (!job->done_cv.wait_until(lock, deadline, [&] { return job->done; })) return GateLookup{{}, std::nullopt, true};
  if (!job->error.empty()) return GateLookup{{}, "could not resolve host " + host + ": " + job->error, false};
  // The cache gets a copy; the caller's copy is moved out afterwards.
  cache.keep(key, job->endpoints);
  return GateLookup{std::move(job->endpoints), std::nullopt, false};
}

}  // namespace ostrelan
