// The tunnel target's upstream: a TLS 1.3 server on 127.0.0.1 that answers
// the k-th request of an input with the k-th reply of the input's script (the
// last one again when the script runs out). Its connections are coroutines
// on the proxy's own worker, OpenSSL on non-blocking sockets.
//
// In a reply, "@@" becomes the tag the request carries in kRequestTagField,
// marked (so that a reply can say which request it answers; see
// response_stream.h); "@PAD<k>K<d>@" becomes filler up to k KiB + d bytes
// from the reply's start (d may be negative), and "@HEAD<k>K<d>@" filler that
// makes the head it stands in end there: replies that end on a buffer's edge
// are easy to write. Flags, anywhere in a reply: "!late\n" sends it after the
// request body has been read, not right after the head; "!close\n" closes the
// connection after it; "!notify\n" sends the closing alert after it but keeps
// reading (a half close, as TLS 1.3 allows): a request that comes after that
// alert could never be answered, so its arrival is the proxy's fault
// (violation()). "!pause\n" makes it wait 50 ms before it reads the request
// body.
//
// After a reply whose end is certain (a whole response) the connection stays
// open for the next request; after any other the upstream closes it, so no
// wait of the proxy's on a half reply outlives the input. end() closes all.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "strict_http.h"

namespace ostrelan::fuzz {

// The request header that carries a request's tag up to the upstream.
inline constexpr std::string_view kRequestTagField = "x-fuzz-req";

// One request as it reached the upstream, read with the strict reader.
struct SeenRequest {
  std::string tag;     // its kRequestTagField value, kUntagged when it has none
  std::string method;
  std::string target;
  std::string head;    // the whole head
  std::string host;    // its one Host value
  std::string data;    // its body's data so far
  std::uint64_t declared = 0;  // the body bytes its framing promises so far
  bool complete = false;       // its body ended as framed
};

// "@@", "@PAD...@" and "@HEAD...@" expanded; no flags.
std::string expand_reply(std::string_view script, std::string_view tag);

class ScriptedUpstream {
 public:
  // Takes a reference on ctx; listens on `address` at once, serving on `ex`.
  // `host`: the name the proxy's tunnels to it connect to.
  ScriptedUpstream(boost::asio::any_io_executor ex, SSL_CTX* ctx, std::string host, const char* address);
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }

  // The replies for the next input. Called from outside the executor.
  void begin(std::vector<std::string> replies);
  // Closes every connection and waits until each has ended. Called from outside the executor.
  void end();
  // What the proxy did wrong towards the upstream during the input, if anything; read after end().
  std::string violation() const;
  // Every request that reached it during the input, in the order their heads arrived; read after end().
  std::vector<SeenRequest> seen() const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<bool> read_body(boost::asio::ip::tcp::socket& socket, SSL* ssl, std::string& in,
                                         const ForwardedFraming& framing, const std::string& tag, std::size_t index);
  void found(std::string what);
  std::string reply_for(std::size_t k) const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  SSL_CTX* ctx_;
  std::uint16_t port_ = 0;
  std::vector<std::string> replies_;  // read on the strand only while an input runs
  std::size_t next_request_ = 0;      // on the strand
  std::map<std::uint64_t, int> live_;  // the descriptors of open connections, on the strand
  std::uint64_t next_id_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::string violation_;  // under mutex_
  std::vector<SeenRequest> seen_;  // under mutex_
  std::string host_;
  std::size_t open_ = 0;  // under mutex_
};

}  // namespace ostrelan::fuzz
