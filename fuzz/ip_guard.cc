// The IP-literal parser and the network guard's address test. The deny list
// is modelled here on its own, from the published ranges as byte prefixes, so
// a disagreement shows a fault in one or the other.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "http/connect_preamble.h"
#include "upstream/network_guard.h"

namespace {

using namespace ostrelan;
using Bytes16 = std::array<std::uint8_t, 16>;

// One deny-list entry. text is parsed with inet_pton during each check, and prefix counts the
// leading bits that must agree.
struct ModelRange {
  bool v6;
  const char* text;  // the network in its usual notation
  unsigned prefix;
};

// model_listed stops at the first hit, so order does not matter. Overlapping entries, such as "::"
// at 128 and at 96, are harmless.
constexpr ModelRange kRanges[] = {
    {false, "169.254.169.254", 32}, {true, "fd00:ec2::254", 128}, {false, "127.0.0.0", 8},
    {true, "::1", 128},             {false, "10.0.0.0", 8},       {false, "172.16.0.0", 12},
    {false, "192.168.0.0", 16},     {false, "169.254.0.0", 16},   {true, "fe80::", 10},
    {false, "100.64.0.0", 10},      {true, "fc00::", 7},          {false, "0.0.0.0", 8},
    {true, "::", 128},              {false, "255.255.255.255", 32}, {false, "224.0.0.0", 4},
    {true, "ff00::", 8},            {false, "240.0.0.0", 4},      {false, "192.0.2.0", 24},
    {false, "198.51.100.0", 24},    {false, "203.0.113.0", 24},   {true, "2001:db8::", 32},
    {false, "192.0.0.0", 24},       {false, "198.18.0.0", 15},    {true, "2002::", 16},
    {true, "64:ff9b::", 96},        {true, "64:ff9b:1::", 48},    {true, "2001::", 32},
    {true, "::", 96},
};
// Pins the entry count, so adding or removing a range means updating this number too.
static_assert(std::size(kRanges) == 28);

// The first `prefix` bits of a and b agree.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

bool model_listed(bool v6, const std::uint8_t* addr) {
  for (const ModelRange& r : kRanges) {
    if (r.v6 != v6) continue;
    // Zeroed 16 bytes, so an IPv4 network fills the first four, and a text that fails to parse
    // aborts the run.
    std::uint8_t net[16] = {};
    FUZZ_CHECK(::inet_pton(v6 ? AF_INET6 : AF_INET, r.text, net) == 1);
    if (same_prefix(net, addr, r.prefix)) return true;
  }
  return false;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool model_blocked_v6(const Bytes16& b) {
  // An IPv4-mapped address is judged only as its IPv4 part, and returns before the IPv6 list is
  // consulted.
  if (all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return model_listed(false, b.data() + 12);
  const std::uint8_t* embedded = nullptr;
  if (b[0] == 0x20 && b[1] == 0x02) {
    embedded = b.data() + 2;
  } else if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b.data() + 4, 8)) {
    embedded = b.data() + 12;
  } else if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1 &&
             all_zero(b.data() + 6, 6)) {
    embedded = b.data() + 12;
  } else if (all_zero(b.data(), 12)) {
    embedded = b.data() + 12;
  }
  // An embedded IPv4 address that is listed blocks the whole address. Otherwise the address is
  // judged by the IPv6 ranges alone.
  if (embedded != nullptr && model_listed(false, embedded)) return true;
  return model_listed(true, b.data());
}

bool model_blocked(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return model_listed(false, b.data());
  }
  const auto b = ip.to_v6().to_bytes();
  Bytes16 bytes;
  std::memcpy(bytes.data(), b.data(), 16);
  return model_blocked_v6(bytes);
}

void check_address(const boost::asio::ip::address& ip) {
  FUZZ_CHECK(is_blocked_ip(ip) == model_blocked(ip));
  // The literal's own text form parses back to the same address.
  const auto again = parse_ip_literal(ip.to_string());
  // The address's text form must parse back to an equal address.
  FUZZ_CHECK(again && *again == ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // A missing byte reads as 0, so empty input takes the text path with empty text.
  switch (in.byte() % 3) {
    case 0: {  // text, as a CONNECT host
      const std::string_view text = in.rest();
      const auto ip = parse_ip_literal(text);
      if (ip) {
        FUZZ_CHECK(text.find('%') == std::string_view::npos && text.find('\0') == std::string_view::npos);
        check_address(*ip);
      }
      break;
    }
    case 1: {  // IPv4 bytes
      const std::string_view raw = in.take(4);
      // take may return fewer than four bytes, and the zeroed array pads a short input with zeros.
      boost::asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), raw.data(), raw.size());
      check_address(boost::asio::ip::address_v4(b));
      break;
    }
    default: {  // IPv6 bytes, the ones that embed an IPv4 address made likely
      const std::uint8_t shape = in.byte();
      const std::string_view raw = in.take(16);
      boost::asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), raw.data(), raw.size());
      // Overwrites the leading bytes so the address takes one of the embedding shapes that
      // model_blocked_v6 recognises. Cases 2 and 3 keep only the last four input bytes, and case 5
      // leaves the raw bytes alone.
      switch (shape % 6) {
        case 0: std::memset(b.data(), 0, 10); b[10] = b[11] = 0xff; break;   // ::ffff:a.b.c.d
        case 1: b[0] = 0x20; b[1] = 0x02; break;                            // 6to4
        case 2: b = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, b[12], b[13], b[14], b[15]}; break;
        case 3: b = {0x00, 0x64, 0xff, 0x9b, 0, 1, 0, 0, 0, 0, 0, 0, b[12], b[13], b[14], b[15]}; break;
        case 4: std::memset(b.data(), 0, 12); break;                         // ::a.b.c.d
        default: break;
      }
      check_address(boost::asio::ip::address_v6(b));
      break;
    }
  }
  return 0;
}
