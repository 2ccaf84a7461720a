// `init`: enrol against a vault once and write the sealed configuration.
#include <sys/stat.h>

#include <string>

#include "main/commands.h"
#include "main/config.h"
#include "main/enrolment.h"
#include "main/install_dir.h"
#include "main/prompt.h"
#include "platform/display_escape.h"
#include "platform/os_error.h"
#include "platform/stdio.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

// Every enrolment failure reaches the operator as OL-5005, with the CliError's debug text after
// the prefix.
ProxyError bad_blob(const CliError& e) { return ProxyError{"OL-5005", "bad enrollment blob: " + e.debug()}; }

}  // namespace

ProxyResult<void> run_init() {
  {
    // The install directory is vetted before any secret is read, so a group- or other-writable
    // directory stops init early.
    auto dir = own_binary_dir();
    if (!dir) return dir.error();
    if (auto checked = check_install_dir(*dir); !checked) return checked.error();
  }
  auto path = config_path();
  if (!path) return path.error();
  const std::string shown = path_text(*path);

  struct stat st {};
  // stat follows symlinks, so an existing file or a symlink to one counts as already present.
  if (::stat(path->c_str(), &st) == 0) {
    return ProxyError{"OL-5006", shown + " already exists; delete it to re-initialize"};
  }
  // A dangling symlink fails stat but is still seen by lstat and refused, rather than being
  // created through.
  if (::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return ProxyError{"OL-5003", shown + " is a symlink; refusing to write through it"};
  }

  // One reader for every answer, so a blob and key piped together both arrive.
  LineReader input(0);
  auto blob_text = prompt_secret("Paste enrollment blob, then press Enter:", input);
  if (!blob_text) return blob_text.error();
  auto key_text = prompt_secret("Enrollment key:", input);
  if (!key_text) return key_text.error();
  // An empty key is refused here; an empty or malformed blob is left to open_enrollment_blob.
  if (trim_unicode_white_space(key_text->view()).empty()) return ProxyError{"OL-5005", "enrollment key is required"};

  Config config;
  {
    auto blob = open_enrollment_blob(blob_text->view(), key_text->view());
    // The refusal carries only a code, which blob_refusal_detail turns into the text shown.
    if (!blob) return bad_blob(CliError{errors::OL_2001, blob_refusal_detail(blob.error().code)});
    auto built = config_from_blob(*blob);
    if (!built) return bad_blob(built.error());
    config = std::move(*built);
  }  // the decoded blob is wiped here

  // The same reader is passed, so a third piped line can answer the host confirmation.
  if (auto confirmed = confirm_vault_host(config.vault_url.view(), input); !confirmed) return confirmed.error();

  // name_taken distinguishes a lost race (OL-5006) from any other write failure (OL-5003).
  if (auto written = write_config_file(*path, config); !written) {
    // Another init finished between the check above and this write.
    if (written.error().name_taken) return ProxyError{"OL-5006", written.error().detail};
    return proxy_error_from_cli("OL-5003", written.error());
  }

  // The host and ids come from the blob, so they are escaped before printing.
  std::string summary = "Enrolled against vault " + escape_for_display(config.vault_url.view()) + "\n";
  if (!config.replica_url.empty()) summary += "Replica " + escape_for_display(config.replica_url.view()) + "\n";
  summary += "Vault ID " + escape_for_display(config.vault_id.view()) + "\n";
  summary += "Config " + shown + "\n";
  summary += "Try: ostrelan-proxy ca > ca.pem   then   ostrelan-proxy serve\n";
  write_stdout(summary);
  return {};
}

}  // namespace ostrelan
