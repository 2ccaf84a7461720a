// The catalogue of coded errors: 19 constant records, never built at run time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelan {

// Bug marks only OL-0005, the internal invariant failure; every other record below is Error.
// severity_name prints "Bug" only for Bug, so any other byte prints as "Error", including one cast
// from an out-of-range number.
enum class Severity : std::uint8_t { Error = 0, Bug = 1 };

// The values 0 to 7 are given explicitly in a uint8_t, so reordering the enumerators in the source
// does not renumber them. component_name names each of the eight and falls back to "Crypto" for
// any other byte. The records below use only Crypto and Cli.
enum class Component : std::uint8_t {
  Crypto = 0,
  Vault = 1,
  Cli = 2,
  Browser = 3,
  Mobile = 4,
  Proxy = 5,
  Admin = 6,
  Sync = 7,
};

// Both return string literals, so the views they give stay valid for the whole run.
std::string_view severity_name(Severity s);
std::string_view component_name(Component c);

// A catalogue error. Every value the system handles is one of the constants
// below, copied whole.
struct OstrelanError {
  // The identity of a record: operator== and the prefix of display both use it. In every record
  // below it views a string literal, so a copied OstrelanError is cheap and its views never
  // dangle.
  std::string_view code;
  // The short text that display shows; tech_msg and resolution appear only in debug.
  std::string_view user_msg;
  std::string_view tech_msg;
  std::string_view resolution;
  // Severity and component are printed by name in debug, never as numbers.
  Severity severity;
  Component component;

  // "OL-0003: Could not decrypt. ..."
  std::string display() const;
  // OstrelanError { code: "OL-0003", user_msg: "...", ... }
  std::string debug() const;

  // Only the codes are compared, so two records with the same code but different texts count as
  // equal. The nineteen codes in kCatalogue are all distinct, so inside the catalogue this gives
  // the same answer as comparing whole records.
  friend bool operator==(const OstrelanError& a, const OstrelanError& b) { return a.code == b.code; }
};

namespace errors {

// sev is pasted after Severity::, so it must be the bare name Error or Bug. Each use defines an
// inline constexpr variable: one object shared by every translation unit that includes the header,
// initialised at compile time.
#define OSTRELAN_CRYPTO_ERROR(name, code, user, tech, fix, sev) \
  inline constexpr OstrelanError name{code, user, tech, fix, Severity::sev, Component::Crypto};
// Severity is fixed at Error and component at Cli, so a CLI record takes only its name, code and
// three texts. Both macros are undefined after the list, so no other header can use them.
#define OSTRELAN_CLI_ERROR(name, code, user, tech, fix) \
  inline constexpr OstrelanError name{code, user, tech, fix, Severity::Error, Component::Cli};

// The key-length rejection for the AEAD calls, which take 16- or 32-byte keys. Every record keeps
// the same argument order: name, code, user message, technical message, resolution, and for crypto
// records a severity last.
OSTRELAN_CRYPTO_ERROR(OL_0001, "OL-0001", "Encryption key has an invalid length.",
                      "Key must be 16 or 32 bytes (use the _l1 API for 8-byte keys)",
                      "This usually means a corrupt config file. Re-initialize with a fresh enrollment token.", Error)
OSTRELAN_CRYPTO_ERROR(OL_0002, "OL-0002", "Could not read the encrypted data.",
                      "Base64 decoding failed on field ciphertext",
                      "The encrypted entry may be corrupt. Re-save the entry from the vault UI.", Error)
OSTRELAN_CRYPTO_ERROR(OL_0003, "OL-0003", "Could not decrypt. The data may be corrupt or the wrong key was used.",
                      "AES-GCM authentication tag did not verify",
                      "Verify you are using the correct vault and agent token. If the problem persists, the entry may "
                      "need to be re-saved by the vault owner.",
                      Error)
OSTRELAN_CRYPTO_ERROR(OL_0004, "OL-0004", "The token is invalid or corrupt.",
                      "Token structure does not match expected OLT format",
                      "Re-issue the agent token from the vault UI (Agents page).", Error)
OSTRELAN_CRYPTO_ERROR(OL_0005, "OL-0005", "An unexpected internal error occurred.",
                      "Internal invariant violated \u2014 this is a bug in Ostrelan",
                      "Report this error code to security@ostrelan.dev.", Bug)
OSTRELAN_CRYPTO_ERROR(OL_0006, "OL-0006", "Decrypted data is not valid text.",
                      "UTF-8 validation failed on decrypted plaintext",
                      "The entry may have been corrupted. Re-save the entry from the vault UI.", Error)
OSTRELAN_CRYPTO_ERROR(OL_0008, "OL-0008", "Config file is corrupt or truncated.",
                      "OSR1 file shorter than minimum header size (4 + 16 + 12 + 16 = 48 bytes)",
                      "Re-initialize: run 'ostrelan-proxy init' or 'ostrelan-cli init' with a fresh enrollment token.",
                      Error)
OSTRELAN_CRYPTO_ERROR(OL_0009, "OL-0009", "Config file is not in Ostrelan format.",
                      "OSR1 magic bytes do not match \u2014 expected 'OSR1' header",
                      "The config file may have been overwritten. Re-initialize with a fresh enrollment token.", Error)
OSTRELAN_CRYPTO_ERROR(OL_0010, "OL-0010", "Encrypted data is truncated.",
                      "AES-GCM ciphertext shorter than nonce(12) + tag(16) = 28 bytes",
                      "The encrypted data was corrupted in transit or storage. Re-save the entry.", Error)
OSTRELAN_CRYPTO_ERROR(OL_0011, "OL-0011", "Enrollment token contains invalid characters.",
                      "Enrollment token is not valid base64url",
                      "Copy the enrollment token exactly as shown in the vault UI. Do not modify it.", Error)
OSTRELAN_CRYPTO_ERROR(OL_0012, "OL-0012", "Enrollment token is corrupt or expired.",
                      "Enrollment token decryption or parsing failed",
                      "Generate a new enrollment token from the vault UI (Agents page).", Error)
OSTRELAN_CRYPTO_ERROR(OL_0018, "OL-0018", "Secure randomness is not available.",
                      "The CSPRNG (OS / host_random_bytes) failed to supply bytes",
                      "This is a platform fault. Restart the browser or app; report it if it persists.", Error)
OSTRELAN_CRYPTO_ERROR(OL_0027, "OL-0027", "The server's key is not valid. Nothing was sent.",
                      "X25519 gave the all-zero shared secret (low-order public key, RFC 7748 \u00a76.1)",
                      "Check the configured gate/POP Noise public key; an all-zero or low-order key is never valid.",
                      Error)
OSTRELAN_CRYPTO_ERROR(
    OL_0031, "OL-0031",
    "This client was set up with an older enrolment blob. Make a new one in your vault and connect again.",
    "enrolment blob without pop_pub (the home POP's Noise static key); blobs minted before 2026-10-04 are refused",
    "Since 2026-10-04 the enrolment blob carries the home POP's Noise public key (pop_pub) and every client (CLI, "
    "proxy, extension) seals to it; there is no compiled-in key. Make a new client blob in the vault (Clients, Issue "
    "enrollment) and connect again.",
    Error)
OSTRELAN_CLI_ERROR(OL_2001, "OL-2001", "Enrollment token is invalid.", "Token base64/AEAD/length rejection",
                   "Copy the token exactly from the vault UI. Generate a new one if needed.")
OSTRELAN_CLI_ERROR(OL_2002, "OL-2002", "Could not write the config file.", "Sidecar config write failed",
                   "Check filesystem permissions on the binary's directory.")
OSTRELAN_CLI_ERROR(OL_2003, "OL-2003", "Config file not found.", "Sidecar config file missing or unreadable",
                   "Run 'ostrelan-cli init <token>' to initialize.")
OSTRELAN_CLI_ERROR(OL_2004, "OL-2004", "Config file is corrupt.", "Sidecar config HMAC/AEAD verification failed",
                   "Delete the config file and re-initialize with 'ostrelan-cli init <token>'.")
OSTRELAN_CLI_ERROR(OL_2047, "OL-2047", "The vault returned an error.", "Vault returned non-2xx status",
                   "Check the vault logs or contact the vault operator.")

#undef OSTRELAN_CRYPTO_ERROR
#undef OSTRELAN_CLI_ERROR

// Every record, in code order.
inline constexpr OstrelanError kCatalogue[] = {
    OL_0001, OL_0002, OL_0003, OL_0004, OL_0005, OL_0006, OL_0008, OL_0009, OL_0010, OL_0011,
    OL_0012, OL_0018, OL_0027, OL_0031, OL_2001, OL_2002, OL_2003, OL_2004, OL_2047,
};

}  // namespace errors
}  // namespace ostrelan
