// Our initiator against an independent IK responder (dissononce, run by
// Debian's python3): it must open our message 1, and we must open its message 2.
#include <gtest/gtest.h>

#include <sstream>

#include "core/random.h"
#include "noise/symmetric_state.h"
#include "support/hex.h"
#include "support/process.h"

namespace ostrelan {
namespace {

using test::from_hex;
using test::from_hex_array;
using test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Must match the prologue the responder script mixes in; otherwise the hashes differ and message 1
// will not open.
constexpr std::string_view kPrologue = "ostrelan-noise-v1";

// A fresh 32-byte key from the random source; a failing source is recorded as a test failure, but
// the key is still returned.
X25519Key random_key() {
  X25519Key k;
  EXPECT_TRUE(fill_random(k.span()));
  return k;
}

// Mixes the X25519 shared secret of the pair into the state; the order of these calls fixes the
// key each later encryption uses.
void mix_dh(SymmetricState& st, std::span<const std::uint8_t, 32> priv, std::span<const std::uint8_t, 32> pub) {
  auto shared = noise_dh(priv, pub);
  ASSERT_TRUE(shared) << shared.error().code;
  noise_mix_key(st, shared->span());
}

// The initiator's state, which must last from message 1 to message 2: s is the static key, e the
// ephemeral, and gate_pub the responder's static key, known in advance.
struct Initiator {
  SymmetricState st;
  X25519Key s = random_key();
  X25519Key e = random_key();
  X25519Public gate_pub{};
};

// Builds IK message 1. After the protocol name, the prologue and the gate key are hashed as the
// pre-message. The message is e in clear (32 bytes), then s encrypted after the es mix (48 bytes
// with its tag), then the payload encrypted after the ss mix. in.st is left ready for reading
// message 2.
Bytes write_message1(Initiator& in, std::span<const std::uint8_t> payload) {
  Bytes msg;
  in.st = noise_initialize_symmetric(kNoiseProtocolName);
  noise_mix_hash(in.st, as_bytes(kPrologue));
  noise_mix_hash(in.st, in.gate_pub);
  const auto e_pub = x25519_public_key(in.e.span());
  msg.insert(msg.end(), e_pub.begin(), e_pub.end());
  noise_mix_hash(in.st, e_pub);
  mix_dh(in.st, in.e.span(), in.gate_pub);
  auto enc_s = noise_encrypt_and_hash(in.st, x25519_public_key(in.s.span()));
  EXPECT_TRUE(enc_s);
  if (enc_s) msg.insert(msg.end(), enc_s->begin(), enc_s->end());
  mix_dh(in.st, in.s.span(), in.gate_pub);
  auto enc_p = noise_encrypt_and_hash(in.st, payload);
  EXPECT_TRUE(enc_p);
  if (enc_p) msg.insert(msg.end(), enc_p->begin(), enc_p->end());
  return msg;
}

struct Reply {
  Bytes message2;
  std::string handshake_hash;
  std::string initiator_static;
};

// Runs the responder script with the gate's private key and both payloads as hex arguments, and
// message 1 as a hex line on stdin. On exit 0, stdout holds three whitespace-separated hex fields:
// message 2, the handshake hash and the initiator static key it saw. Any other exit gives nullopt,
// with stderr in *err.
std::optional<Reply> run_responder(const X25519Key& gate_priv, std::string_view expected_payload,
                                   std::string_view reply_payload, const Bytes& message1, std::string* err) {
  test::ProcessOptions options;
  options.stdin_data = to_hex(message1) + "\n";
  const auto r = test::run_process({test::kPython, std::string(OSTRELAN_TEST_SOURCE_DIR) + "/ik_responder.py",
                                    to_hex(gate_priv.span()), to_hex(as_bytes(expected_payload)),
                                    to_hex(as_bytes(reply_payload))},
                                   options);
  *err = r.err;
  if (r.exit_code != 0) return std::nullopt;
  std::istringstream lines(r.out);
  Reply reply;
  std::string msg2;
  lines >> msg2 >> reply.handshake_hash >> reply.initiator_static;
  reply.message2 = from_hex(msg2);
  return reply;
}

TEST(IkInterop, DissononceResponderAndOurInitiatorAgreeBothWays) {
  const X25519Key gate_priv = random_key();
  Initiator in;
  in.gate_pub = x25519_public_key(gate_priv.span());
  const std::string request = "\x10{\"action\":\"search.query\",\"content\":{\"q\":\"example\"},\"cred\":\"olt_x\"}";
  const std::string answer = "\x10{\"ok\":true,\"result\":[]}";

  const Bytes msg1 = write_message1(in, as_bytes(request));
  std::string err;
  const auto reply = run_responder(gate_priv, request, answer, msg1, &err);
  ASSERT_TRUE(reply) << err;
  EXPECT_EQ(reply->initiator_static, to_hex(x25519_public_key(in.s.span())));

  // <- e, ee, se, payload
  ASSERT_GE(reply->message2.size(), 32u + 16u);
  const auto re = std::span<const std::uint8_t>(reply->message2).first<32>();
  noise_mix_hash(in.st, re);
  // ee and then se: the initiator pairs its ephemeral key and then its static key with the
  // responder's ephemeral, in the order the responder mixed them.
  mix_dh(in.st, in.e.span(), re);
  mix_dh(in.st, in.s.span(), re);
  auto payload = noise_decrypt_and_hash(in.st, std::span<const std::uint8_t>(reply->message2).subspan(32));
  ASSERT_TRUE(payload) << payload.error().code;
  EXPECT_EQ(as_text(*payload), answer);
  // Equal handshake hashes show that both sides hashed the same transcript.
  EXPECT_EQ(to_hex(in.st.h), reply->handshake_hash);
}

TEST(IkInterop, ResponderRefusesOurMessageUnderAnotherGateKey) {
  const X25519Key gate_priv = random_key();
  const X25519Key other_priv = random_key();
  Initiator in;
  // Message 1 is built for another key, so the responder's es secret differs and it cannot decrypt
  // s.
  in.gate_pub = x25519_public_key(other_priv.span());
  const Bytes msg1 = write_message1(in, as_bytes("payload"));
  std::string err;
  EXPECT_FALSE(run_responder(gate_priv, "payload", "x", msg1, &err));
  EXPECT_NE(err.find("does not open"), std::string::npos) << err;
}

TEST(IkInterop, ResponderRefusesATamperedPayload) {
  const X25519Key gate_priv = random_key();
  Initiator in;
  in.gate_pub = x25519_public_key(gate_priv.span());
  Bytes msg1 = write_message1(in, as_bytes("payload"));
  // Flipping a bit in the last byte corrupts the payload's tag.
  msg1.back() ^= 1;
  std::string err;
  EXPECT_FALSE(run_responder(gate_priv, "payload", "x", msg1, &err));
  EXPECT_NE(err.find("does not open"), std::string::npos) << err;
}

}  // namespace
}  // namespace ostrelan
