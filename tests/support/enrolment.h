// Enrolment material minted the way a vault mints it: a random 32-byte key
// and the BlobJson sealed under it with AES-256-GCM, both as base64url text.
// Built on OpenSSL directly, so it shares no code with what it tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelan::test {

inline constexpr const char* kTestAgentId = "00112233445566778899aabbccddeeff";
inline constexpr const char* kTestL2 = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr const char* kTestVaultId = "0123456789abcdef";
inline constexpr const char* kTestPop = "vault.example.test";
inline constexpr const char* kTestPopPub = "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f";

// The members of a blob; nullopt leaves a key out. Defaults make a good blob.
struct BlobFields {
  std::optional<std::string> agent_id = kTestAgentId;
  std::optional<std::string> l2 = kTestL2;
  std::optional<std::string> vault_id = kTestVaultId;
  std::optional<std::string> pop = kTestPop;
  std::optional<std::string> pop_pub = kTestPopPub;
  bool pop_pub_null = false;  // write "pop_pub": null instead
  std::optional<std::string> replica_host;
  std::optional<std::string> replica_pub;
  std::string extra_members;  // raw members added at the end, e.g. "\"pop\":\"again\""
};

// The BlobJson text for `fields`.
std::string blob_json(const BlobFields& fields);

struct Enrolment {
  std::string blob;  // base64url without padding
  std::string key;   // base64url without padding
  std::vector<std::uint8_t> key_bytes;
};

// Seals any plaintext under a fresh 32-byte key, nonce || ciphertext || tag.
Enrolment seal_enrolment(std::string_view plaintext);
Enrolment mint_enrolment(const BlobFields& fields = {});

std::string base64url(std::span<const std::uint8_t> bytes);
// base64url of `n` fresh random bytes: a key of the wrong length, or a stranger's key.
std::string random_key_text(std::size_t n);

}  // namespace ostrelan::test
