// One accepted agent connection: the CONNECT front end up to the 200 reply,
// then the tunnel, in a task of its own.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/result.h"
#include "runtime/semaphore.h"
#include "server/server_state.h"

namespace ostrelan {

// Reads and checks the CONNECT head and the proxy authorisation, takes a
// tunnel slot (releasing `pending` at the grant), guards IP literals, answers
// 200 and serves the tunnel. Refusals answered with 407, 503 or 403 print
// their own notice and end with success.
boost::asio::awaitable<ProxyResult<void>> handle_connection(boost::asio::ip::tcp::socket socket,
                                                            std::shared_ptr<const ServerState> state,
                                                            AsyncSemaphore::Permit pending);

// Runs handle_connection and prints its failure as one escaped line.
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const ServerState> state,
                                             AsyncSemaphore::Permit pending);

}  // namespace ostrelan
