/*
 * Builds enrolment fixtures. blob_json writes a JSON object from the optional fields that are set.
 * seal_enrolment encrypts a text under a fresh random 32-byte AES-256-GCM key and returns the
 * sealed blob and the key, both as unpadded base64url. mint_enrolment chains the two.
 */
#include "support/enrolment.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace ostrelan::test {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // With n == 0 the call to RAND_bytes is skipped and an empty vector is returned.
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

// The output is laid out as a 12-byte random nonce, then the ciphertext, then the 16-byte tag, so
// its size is 12 + plaintext.size() + 16.
std::vector<std::uint8_t> aes256_gcm_seal(std::span<const std::uint8_t> key, std::string_view plaintext) {
  const auto nonce = random_bytes(12);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(nonce);
  out.resize(12 + plaintext.size() + 16);
  int n = 0;
  int tail = 0;
  // GCM produces ciphertext of the same length as the plaintext, which is why the tag is written
  // at offset 12 + plaintext.size().
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()) != 1) {
    throw std::runtime_error("AES-256-GCM seal failed");
  }
  return out;
}

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  // There are 4 chars per 3-byte group, plus one for the NUL that EVP_EncodeBlock writes. For 32
  // bytes that gives 11 groups, so 44 chars plus one; n is 44, and stripping the single '=' leaves
  // 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string random_key_text(std::size_t n) { return base64url(random_bytes(n)); }

namespace {

// A JSON string literal, written here rather than by the code under test.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

std::string blob_json(const BlobFields& f) {
  std::string text = "{";
  const auto member = [&text](std::string_view key, std::string_view raw_value) {
    // A comma goes before every member but the first, which is detected by text still being just
    // "{".
    if (text.size() > 1) text += ',';
    text += quoted(key) + ":" + std::string(raw_value);
  };
  if (f.agent_id) member("agent_id", quoted(*f.agent_id));
  if (f.l2) member("l2", quoted(*f.l2));
  if (f.vault_id) member("vault_id", quoted(*f.vault_id));
  if (f.pop) member("pop", quoted(*f.pop));
  // pop_pub_null wins over pop_pub when both are set.
  if (f.pop_pub_null) {
    member("pop_pub", "null");
  } else if (f.pop_pub) {
    member("pop_pub", quoted(*f.pop_pub));
  }
  if (f.replica_host) member("replica_host", quoted(*f.replica_host));
  if (f.replica_pub) member("replica_pub", quoted(*f.replica_pub));
  // extra_members is appended as raw text, so it must already be comma-joined JSON members.
  if (!f.extra_members.empty()) {
    if (text.size() > 1) text += ',';
    text += f.extra_members;
  }
  return text + "}";
}

Enrolment seal_enrolment(std::string_view plaintext) {
  Enrolment e;
  e.key_bytes = random_bytes(32);
  e.blob = base64url(aes256_gcm_seal(e.key_bytes, plaintext));
  e.key = base64url(e.key_bytes);
  return e;
}

Enrolment mint_enrolment(const BlobFields& fields) { return seal_enrolment(blob_json(fields)); }

}  // namespace ostrelan::test
