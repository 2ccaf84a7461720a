#include "vault/gate_exchange.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/json_record.h"
#include "core/random.h"
#include "core/secure_memory.h"
#include "noise/symmetric_state.h"
#include "platform/text.h"
#include "vault/gate_methods.h"
#include "vault/reply_models.h"

namespace ostrelan {

ProxyError cli_error_into_proxy_error(CliError e) { return proxy_error_from_cli(kGateCallCode, e); }

namespace {

ProxyError direct(std::string detail) { return ProxyError{kGateCallCode, std::move(detail)}; }

ProxyError via_cli(std::string detail) {
  return cli_error_into_proxy_error(CliError{errors::OL_2047, std::move(detail)});
}

ProxyError via_cli(std::string_view prefix, const OstrelanError& e) {
  std::string detail(prefix);
  detail += e.debug();
  return via_cli(std::move(detail));
}

// Step 2: params written compactly with object members in ascending byte order
// of their keys, and read back under the nesting limit. What reads back is
// this very text, so the text itself becomes the content.
CliResult<std::string> encode_content(const JsonValue& params) {
  auto written = write_json_sorted(params);
  if (!written) return CliError{errors::OL_2047, "encode args: " + written.error().message};
  std::string text = std::move(*written);
  if (!parse_json_strict(text, StrictJsonOptions{kGateJsonDepth, {}})) {
    return CliError{errors::OL_2047, "encode request: " + errors::OL_0004.debug()};
  }
  return CliResult<std::string>(boost::system::in_place_value, std::move(text));
}

// Step 5: {"action":...,"cred":...[,"content":...]} in that member order,
// behind the frame byte. The buffer holds the token, so it wipes itself. A
// method or token that is not UTF-8 cannot be written as a JSON string.
CoreResult<SecretBytes> encode_request_frame(std::string_view method, std::string_view token,
                                             const std::optional<std::string>& content) {
  if (!is_valid_utf8(method) || !is_valid_utf8(token)) return errors::OL_0005;
  ZeroizingString text;
  text.reserve(128);
  text.append("{\"action\":");
  append_json_string(text, method);
  text.append(",\"cred\":");
  append_json_string(text, token);
  if (content) {
    text.append(",\"content\":");
    text.append(*content);
  }
  text.push_back('}');
  SecretBytes frame(text.size() + 1);  // allocated once at its final size
  frame[0] = kPayloadFrameByte;
  std::copy(text.bytes().begin(), text.bytes().end(), frame.begin() + 1);
  return frame;
}

}  // namespace

// ---------------------------------------------------------------------------
// The call.

ProxyResult<JsonValue> vault_call(std::string_view method, std::string_view token, const JsonValue& params,
                                  std::string_view gate_url,
                                       std::span<const std::uint8_t, 32> gate_key,
                                       const GateExchangeOptions& options) {
  // 1. The initiator's static key, new for every call.
  X25519Key s;
  if (auto r = fill_random(s.span()); !r) return via_cli("rng: " + r.error().text);

  // 2. The content, read back under the nesting limit.
  std::optional<std::string> content;
  if (!params.is_null()) {
    auto c = encode_content(params);
    if (!c) return cli_error_into_proxy_error(std::move(c.error()));
    content = std::move(*c);
  }
  // 3, 4. Method, then token.
  if (!is_allowed_method(method)) return via_cli("encode request: ", errors::OL_0004);
  if (token.empty() || !token.starts_with("olt_")) return via_cli("encode request: ", errors::OL_0004);
  // 5. The request payload frame.
  auto frame = encode_request_frame(method, token, content);
  if (!frame) return via_cli("encode request: ", frame.error());
  content.reset();

  // 6. The ephemeral key.
  X25519Key e;
  if (auto r = fill_random(e.span()); !r) return via_cli("rng: " + r.error().text);

  // 7. Message 1: e, es, s, ss, payload.
  SymmetricState st = noise_initialize_symmetric(kNoiseProtocolName);
  noise_mix_hash(st, as_bytes(kNoisePrologue));
  noise_mix_hash(st, gate_key);
  // Each key is imported once: a private key's import yields its public key,
  // and both of its DHs reuse the object (six scalar multiplications per
  // call); the gate's key and `re` are each imported once for their two DHs.
  X25519PrivateKey e_key(e.span());
  X25519PrivateKey s_key(s.span());
  e.wipe();
  s.wipe();
  noise_mix_hash(st, e_key.public_key());
  auto gate_peer = X25519PeerKey::import(gate_key);
  if (!gate_peer) return via_cli("handshake msg1: ", gate_peer.error());
  std::vector<std::uint8_t> msg1;
  {
    auto es = e_key.dh(*gate_peer);
    if (!es) return via_cli("handshake msg1: ", es.error());
    noise_mix_key(st, es->span());
  }  // each shared secret is wiped as soon as MixKey has taken it
  auto s_ct = noise_encrypt_and_hash(st, s_key.public_key());
  if (!s_ct) return via_cli("handshake msg1: ", s_ct.error());
  {
    auto ss = s_key.dh(*gate_peer);
    if (!ss) return via_cli("handshake msg1: ", ss.error());
    noise_mix_key(st, ss->span());
  }
  auto p_ct = noise_encrypt_and_hash(st, *frame);
  if (!p_ct) return via_cli("handshake msg1: ", p_ct.error());
  msg1.reserve(frame->size() + 96);
  msg1.insert(msg1.end(), e_key.public_key().begin(), e_key.public_key().end());
  msg1.insert(msg1.end(), s_ct->begin(), s_ct->end());
  msg1.insert(msg1.end(), p_ct->begin(), p_ct->end());
  frame->clear();
  frame->shrink_to_fit();

  // 8-10. The HTTP exchange.
  auto body = gate_http_post(gate_url, base64_encode(msg1), options);
  if (!body) return body.error();
  if (auto fault = find_utf8_error(*body)) return direct("reply not UTF-8: " + utf8_error_text(*fault));

  // 11. Message 2 in strict standard base64, white space allowed around it.
  auto msg2 = base64_decode_strict(trim_unicode_white_space(*body));
  if (!msg2) return via_cli("msg2 not base64: " + msg2.error().message);

  // 12. Open message 2: re, ee, se, payload.
  if (msg2->size() < 48) return via_cli("open msg2: ", errors::OL_0010);
  std::span<const std::uint8_t, 32> re(msg2->data(), 32);
  noise_mix_hash(st, re);
  auto re_peer = X25519PeerKey::import(re);
  if (!re_peer) return via_cli("open msg2: ", re_peer.error());
  {
    auto ee = e_key.dh(*re_peer);
    if (!ee) return via_cli("open msg2: ", ee.error());
    noise_mix_key(st, ee->span());
  }
  {
    auto se = s_key.dh(*re_peer);
    if (!se) return via_cli("open msg2: ", se.error());
    noise_mix_key(st, se->span());
  }
  auto payload = noise_decrypt_and_hash(st, std::span<const std::uint8_t>(*msg2).subspan(32));
  if (!payload) return via_cli("open msg2: ", payload.error());

  // 13. The reply frame.
  if (payload->size() > kMaxReplyFrame) return via_cli("decode reply: ", errors::OL_0004);
  if (payload->empty()) return via_cli("decode reply: ", errors::OL_0010);
  if ((*payload)[0] != kPayloadFrameByte) return via_cli("decode reply: ", errors::OL_0004);

  // 14. The reply record; the JSON layer's own message is not shown.
  auto reply = parse_reply(as_text(std::span<const std::uint8_t>(*payload).subspan(1)));
  if (!reply) return via_cli("decode reply: ", errors::OL_0004);

  // 15. The outcome. (16: the key objects wipe s and e, and the state ck and
  // k, on every return.)
  if (reply->ok) return std::move(reply->result);
  if (reply->error) return via_cli("gate error " + reply->error->code + ": " + reply->error->message);
  return via_cli("gate error UNKNOWN: no detail");
}

}  // namespace ostrelan
