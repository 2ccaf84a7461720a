/*
 * Tests strip_hop_by_hop on http::fields. The call should remove every name in kHopByHopHeaders
 * with all its values, and every name listed in a Connection value. It should skip list pieces
 * that are no header names, and Connection values that are not text. names() reports what
 * survived, in order.
 */
#include "tunnel/hop_by_hop.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrelan {
namespace {

namespace http = boost::beast::http;

// One entry per field line, in stored order, so a duplicate left behind would show up twice.
std::vector<std::string> names(const http::fields& f) {
  std::vector<std::string> out;
  for (const auto& field : f) out.emplace_back(field.name_string());
  return out;
}

TEST(StripHopByHop, RemovesTheNineNamesWithAllTheirValues) {
  http::fields f;
  f.insert("Accept", "*/*");
  // Each listed name gets two values, so the call must remove every value of a name, not just the
  // first.
  for (auto name : kHopByHopHeaders) {
    f.insert(name, "x");
    f.insert(name, "y");
  }
  f.insert("X-After", "1");
  strip_hop_by_hop(f);
  EXPECT_EQ(names(f), (std::vector<std::string>{"Accept", "X-After"}));
}

TEST(StripHopByHop, RemovesNamesListedInConnection) {
  http::fields f;
  f.insert("Connection", "X-Custom, keep-alive");
  f.insert("Connection", " x-other ,, CLOSE ");
  f.insert("X-Custom", "1");
  f.insert("x-custom", "2");
  f.insert("X-Other", "3");
  f.insert("Keep-Alive", "timeout=5");
  // CLOSE is listed in Connection, yet the field named Close must stay.
  f.insert("Close", "kept: close is never a name");
  f.insert("X-Kept", "4");
  strip_hop_by_hop(f);
  EXPECT_EQ(names(f), (std::vector<std::string>{"Close", "X-Kept"}));
}

TEST(StripHopByHop, SkipsPiecesThatAreNoHeaderNames) {
  http::fields f;
  // "bad name" and "x(y)" are skipped, while X-Gone from the same list is still removed.
  f.insert("Connection", "bad name, x(y), X-Gone");
  f.insert("X-Gone", "1");
  f.insert("X-Kept", "2");
  strip_hop_by_hop(f);
  EXPECT_EQ(names(f), (std::vector<std::string>{"X-Kept"}));
}

TEST(StripHopByHop, IgnoresConnectionValuesThatAreNotText) {
  http::fields f;
  // This value is ignored as a whole, so X-Kept stays. The second Connection line still removes
  // X-Gone.
  f.insert("Connection", "X-Kept, caf\xc3\xa9");
  f.insert("Connection", "X-Gone");
  f.insert("X-Kept", "1");
  f.insert("X-Gone", "2");
  strip_hop_by_hop(f);
  EXPECT_EQ(names(f), (std::vector<std::string>{"X-Kept"}));
}

}  // namespace
}  // namespace ostrelan
