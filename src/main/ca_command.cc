#include "ca/ca_state.h"
#include "main/commands.h"
#include "main/install_dir.h"
#include "platform/stdio.h"

namespace ostrelan {

// Prints the local CA certificate, creating the CA on first use. Needs no
// configuration: ostrelan.conf is never read.
ProxyResult<void> run_ca() {
  auto dir = own_binary_dir();
  if (!dir) return dir.error();
  if (auto checked = check_install_dir(*dir); !checked) return checked.error();
  auto ca = load_or_create_ca(*dir);
  if (!ca) return ca.error();
  write_stdout((*ca)->cert_pem);
  return {};
}

}  // namespace ostrelan
