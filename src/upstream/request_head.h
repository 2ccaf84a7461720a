// The request head as it goes upstream: whether it can be written at all,
// how its body is framed, and its bytes. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>

#include "http/body_stream.h"
#include "upstream/upstream_client.h"

namespace ostrelan {

enum class Framing { None, Length, Chunked };

struct BodyPlan {
  Framing framing = Framing::None;
  std::uint64_t length = 0;
};

// A head that cannot be written as it stands. The message names the field,
// never its value, which may be a credential.
std::optional<std::string> invalid_head(const boost::beast::http::request_header<>& head);

// The body's own length first: an agent's body knows the one its parser
// framed it by. The head's declaration serves only a body that does not.
BodyPlan plan_body(const boost::beast::http::request_header<>& head, const BodyStream* body);

std::string serialize_head(const UpstreamRequest& req, const BodyPlan& plan);

}  // namespace ostrelan
