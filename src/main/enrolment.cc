/*
 * Turns an enrolment blob and its key into a Config. open_enrollment_blob decodes both base64url
 * tokens, decrypts the blob with the 32-byte key, parses its JSON and checks each member. It
 * returns a short refusal code that blob_refusal_detail turns into text. config_from_blob then
 * builds the Config: the host becomes an https URL, hex is lower-cased and a fresh random device
 * id is drawn. confirm_vault_host checks the named host with the operator, because the key
 * authenticates the blob but not that host.
 */
#include "main/enrolment.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/json_record.h"
#include "core/primitives.h"
#include "core/random.h"
#include "ids/vault_id.h"
#include "platform/ascii.h"
#include "platform/display_escape.h"
#include "platform/os_error.h"
#include "platform/stdio.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

// The blob's plaintext. Unknown keys are ignored; `l2` is the agent's secret.
struct BlobJson {
  ZeroizingString agent_id;
  ZeroizingString l2;
  std::string vault_id;
  std::string pop;
  // Optional so that a blob without pop_pub can be told apart and refused with OL-0031.
  std::optional<std::string> pop_pub;
  std::string replica_host;
  std::string replica_pub;
};

std::optional<BlobJson> parse_blob_json(std::string_view text) {
  static constexpr JsonFieldSpec kFields[] = {{"agent_id", true},      {"l2", true},  {"vault_id", true},
                                              {"pop", true},           {"pop_pub"},   {"replica_host"},
                                              {"replica_pub"}};
  static constexpr JsonRecordShape kShape{"struct BlobJson", kFields, UnknownKeys::ignore, RecordForms::object_only};

  auto value = parse_json_strict(text, StrictJsonOptions::secret_record());
  if (!value) return std::nullopt;
  BlobJson blob;
  const JsonStatus read = read_json_record(*value, kShape, [&](std::size_t field, const JsonValue& member) {
    // Field numbers follow kFields order. Field 4 is pop_pub, read as an optional string, and
    // every other member must be a string.
    if (field == 4) {
      auto v = read_json_optional_string(member);
      if (!v) return JsonStatus(v.error());
      blob.pop_pub = std::move(*v);
      return JsonStatus();
    }
    auto v = read_json_string_view(member);
    if (!v) return JsonStatus(v.error());
    switch (field) {
      case 0: blob.agent_id = ZeroizingString(*v); break;
      case 1: blob.l2 = ZeroizingString(*v); break;
      case 2: blob.vault_id = *v; break;
      case 3: blob.pop = *v; break;
      case 5: blob.replica_host = *v; break;
      // The only field left is 6, replica_pub.
      default: blob.replica_pub = *v; break;
    }
    return JsonStatus();
  });
  if (!read) return std::nullopt;
  return blob;
}

bool is_hex_text(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Gives two lower-case digits per byte, high nibble first, so 0xa3 gives "a3".
ZeroizingString lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  ZeroizingString out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

CliError enrol_error(std::string detail) { return CliError{errors::OL_2001, std::move(detail)}; }

}  // namespace

// boost::system::result calls this when value() is taken from a refusal; the process prints the
// code and aborts instead of throwing.
void throw_exception_from_error(const BlobRefusal& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked enrolment blob refusal %.*s\n", static_cast<int>(e.code.size()),
               e.code.data());
  std::abort();
}

boost::system::result<DecodedBlob, BlobRefusal> open_enrollment_blob(std::string_view blob_text,
                                                                     std::string_view key_text) {
  auto key = decode_enrollment_token(trim_unicode_white_space(key_text));
  if (!key) return BlobRefusal{key.error().code};
  // Any key length other than 32 bytes is refused with OL-0001 before the blob is decoded.
  if (key->size() != 32) return BlobRefusal{errors::OL_0001.code};
  auto blob = decode_enrollment_token(trim_unicode_white_space(blob_text));
  if (!blob) return BlobRefusal{blob.error().code};

  // From here on every failure reads as "did not authenticate", whatever its cause.
  constexpr BlobRefusal kCorrupt{errors::OL_0012.code};
  auto plaintext = aead_decrypt(*key, *blob);
  if (!plaintext) return kCorrupt;
  auto json = parse_blob_json(as_text(*plaintext));
  if (!json) return kCorrupt;

  // A missing or blank pop_pub gets OL-0031, which blob_refusal_detail explains as a blob from
  // before the POP key. A present pop_pub must be exactly 64 hex digits after trimming.
  if (!json->pop_pub || trim_unicode_white_space(*json->pop_pub).empty()) return BlobRefusal{errors::OL_0031.code};
  const std::string_view pop_pub = trim_unicode_white_space(*json->pop_pub);
  if (pop_pub.size() != 64 || !is_hex_text(pop_pub)) return kCorrupt;

  auto agent_id = parse_hex16(json->agent_id.view());
  if (!agent_id) return kCorrupt;
  auto l2 = parse_hex16(json->l2.view());
  if (!l2) return kCorrupt;
  auto vault_id = parse_vault_id(json->vault_id);
  // A vault id the parser refuses gets OL-0028, an old-form id, rather than the authentication
  // code.
  if (!vault_id) return BlobRefusal{"OL-0028"};

  DecodedBlob decoded;
  decoded.pop = std::move(json->pop);
  decoded.pop_pub = std::string(pop_pub);
  decoded.replica_host = std::move(json->replica_host);
  decoded.replica_pub = std::move(json->replica_pub);
  decoded.agent_id = *agent_id;
  decoded.l2 = *l2;
  decoded.vault_id = *vault_id;
  return decoded;
}

std::string blob_refusal_detail(std::string_view code) {
  if (code == errors::OL_0011.code) return "enrollment blob or key is not base64url";
  if (code == errors::OL_0001.code) return "enrollment key must be 32 bytes (base64url of a 256-bit key)";
  if (code == "OL-0028") return "enrollment blob carries an old-form vault id \u2014 mint a new blob";
  if (code == errors::OL_0031.code) {
    return "this enrollment blob is from before blobs carried the POP key \u2014 make a new client blob in the vault "
           "and connect again";
  }
  // Any code not listed above, OL-0012 included, reads as an authentication failure.
  return "enrollment blob did not authenticate \u2014 wrong key or corrupt blob";
}

std::string vault_base_url(std::string_view host) {
  return "https://" + std::string(strip_trailing_slashes(trim_unicode_white_space(host)));
}

CliResult<Config> config_from_blob(const DecodedBlob& blob) {
  const std::string_view pop = trim_unicode_white_space(blob.pop);
  // A newline inside the host is refused as well as an empty host.
  if (pop.empty() || pop.find('\n') != std::string_view::npos) {
    return enrol_error("enrollment blob carried an empty pop/host");
  }
  Config config;
  config.vault_url = ZeroizingString(vault_base_url(pop));
  config.vault_gate_pub = ZeroizingString(blob.pop_pub);
  // Lower-cases the gate key in place; open_enrollment_blob has already checked it is 64 hex
  // digits.
  for (std::size_t i = 0; i < config.vault_gate_pub.size(); ++i) {
    config.vault_gate_pub.data()[i] = ascii_lower(config.vault_gate_pub.data()[i]);
  }

  SecretArray<16> device_id;
  // The device id is drawn here rather than taken from the blob, so each enrolment gets a new one.
  if (auto drawn = fill_random(device_id.span()); !drawn) return enrol_error("RNG failure: " + drawn.error().text);

  config.vault_id = ZeroizingString(vault_id_text(blob.vault_id));
  config.agent_id = lower_hex(blob.agent_id.span());
  config.l2 = lower_hex(blob.l2.span());
  config.device_id = lower_hex(device_id.span());

  // The replica's key is stored as given; serve decides whether it is usable.
  const std::string_view replica = strip_trailing_slashes(trim_unicode_white_space(blob.replica_host));
  // With no replica host, both replica members stay empty, and encode_config_json leaves them out.
  if (!replica.empty()) {
    config.replica_url = ZeroizingString(vault_base_url(replica));
    config.replica_gate_pub = ZeroizingString(trim_unicode_white_space(blob.replica_pub));
  }
  return config;
}

ProxyResult<void> confirm_vault_host(std::string_view vault_url, LineReader& input) {
  std::string_view host = vault_url;
  if (host.starts_with("https://")) host.remove_prefix(8);
  const std::string shown = escape_for_display(host);

  // On a terminal the operator is asked; "yes" or "y" in any letter case accepts, and anything
  // else declines.
  if (::isatty(input.fd()) == 1) {
    write_stderr("\n  This token enrolls the agent against vault:\n\n      " + shown +
                 "\n\n"
                 "  Your key authenticated the blob \u2014 NOT this host. If you did not get\n"
                 "  this blob from your own vault operator, answering yes hands your\n"
                 "  agent's credential resolution to whoever did.\n"
                 "  Enroll against " +
                 shown + "? [yes/no] ");
    auto line = input.read_line();
    if (!line) return ProxyError{"OL-5004", "read stdin: " + line.error().text};
    const std::string_view answer = trim_unicode_white_space(line->view());
    if (ascii_iequals(answer, "yes") || ascii_iequals(answer, "y")) return {};
    return ProxyError{"OL-5005", "enrollment declined; nothing was written. Vault '" + shown + "' was not trusted."};
  }

  // Without a terminal, the environment variable must name the same host, compared ASCII
  // case-insensitively after trimming. An unset or non-UTF-8 value is refused.
  const char* confirmed = std::getenv(kConfirmVaultEnv);
  if (confirmed == nullptr || !is_valid_utf8(confirmed)) {
    return ProxyError{"OL-5005",
                      "refusing to enroll non-interactively without confirming the vault host. This blob would bind "
                      "the agent to '" +
                          shown + "', which the key does not vouch for. If that is your vault, re-run with " +
                          kConfirmVaultEnv + "='" + shown + "'."};
  }
  const std::string_view named = trim_unicode_white_space(confirmed);
  if (ascii_iequals(named, host)) return {};
  return ProxyError{"OL-5005", "refusing to enroll: the token names vault host '" + shown + "' but " +
                                   kConfirmVaultEnv + " says '" + escape_for_display(named) + "'. If '" + shown +
                                   "' is genuinely your vault, set " + kConfirmVaultEnv +
                                   " to it; if it is not, the token is not from your vault \u2014 do not use it."};
}

}  // namespace ostrelan
