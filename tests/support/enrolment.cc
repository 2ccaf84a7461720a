#include "support/enrolment.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace ostrelan::test {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

std::vector<std::uint8_t> aes256_gcm_seal(std::span<const std::uint8_t> key, std::string_view plaintext) {
  const auto nonce = random_bytes(12);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(nonce);
  out.resize(12 + plaintext.size() + 16);
  int n = 0;
  int tail = 0;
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

std::string blob_json(const BlobFields& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (f.agent_id) j["agent_id"] = *f.agent_id;
  if (f.l2) j["l2"] = *f.l2;
  if (f.vault_id) j["vault_id"] = *f.vault_id;
  if (f.pop) j["pop"] = *f.pop;
  if (f.pop_pub_null) {
    j["pop_pub"] = nullptr;
  } else if (f.pop_pub) {
    j["pop_pub"] = *f.pop_pub;
  }
  if (f.replica_host) j["replica_host"] = *f.replica_host;
  if (f.replica_pub) j["replica_pub"] = *f.replica_pub;
  std::string text = j.dump();
  if (!f.extra_members.empty()) {
    text.pop_back();
    text += (j.empty() ? "" : ",") + f.extra_members + "}";
  }
  return text;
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
