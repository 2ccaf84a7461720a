// The readers of the CA files: PEM sections, the CA key (PKCS#8 of the key
// types the CA may sign with, Ed25519 in PKCS#8 v2 too) and the CA
// certificate. A first byte chooses how the rest is read.
#include <string>

#include "ca/ca_key.h"
#include "ca/ca_state.h"
#include "ca/pem.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrelan;
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view text = in.rest();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  switch (mode % 4) {
    case 0: {  // PEM text, every section
      PemReader reader(text);
      for (int i = 0; i < 64; ++i) {
        auto section = reader.next();
        if (!section) {
          FUZZ_CHECK(!section.error().message.empty());
          break;
        }
        if (!*section) break;
        // A section read back from its own encoding is the same section.
        const std::string again = pem_encode((*section)->label, (*section)->contents);
        PemReader back(again);
        auto round = back.next();
        FUZZ_CHECK(round && *round && (*round)->label == (*section)->label &&
                   (*round)->contents == (*section)->contents);
      }
      break;
    }
    case 1:  // ca-key.pem
      (void)parse_ca_key(ZeroizingString(text));
      break;
    case 2:  // a DER body as the key reader meets it
      (void)ed25519_from_pkcs8_v2(bytes);
      (void)parse_ca_key(pem_encode_secret("PRIVATE KEY", bytes));
      break;
    default:  // ca-cert.pem
      (void)parse_ca_cert_pem(text);
      (void)parse_ca_cert_pem(pem_encode("CERTIFICATE", bytes));
      break;
  }
  return 0;
}
