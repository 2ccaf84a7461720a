// One accepted agent connection: the CONNECT front end up to the 200 reply,
// then the tunnel, in a task of its own.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/result.h"
#include "runtime/semaphore.h"
#include "tunnel/server_state.h"

namespace ostrelan {

// Reads and checks the CONNECT head and the proxy authorisation, takes a
// tunnel slot (releasing `pending` at the grant), guards IP literals, answers
// 200 and serves the tunnel. Refusals answered with 407, 503 or 403 print
// their own notice and end with success.
boost::asio::awaitable<ProxyResult<void>> handle_connection(boost::asio::ip::tcp::socket socket,
                                                            std::shared_ptr<const ServerState> state,
                                                            AsyncSemaphore::Permit pending);

// Runs handle_connection and prints its failure as one escaped line. A
// library that throws inside it (a field too large, memory exhausted) ends
// this connection with an OL-5071 line, never the process.
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const ServerState> state,
                                             AsyncSemaphore::Permit pending);

// The OL-5071 line for an exception that ended a connection, wherever it was
// caught: in the connection's task, or escaping a handler on a worker (the
// task that awaited that handler is gone with it).
void report_connection_fault(std::exception_ptr fault);

}  // namespace ostrelan
