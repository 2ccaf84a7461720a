/*
 * Decrypts one stored field value: the text is decoded as strict base64, a 32-byte key is derived
 * by HKDF-SHA256 from l2 with the info string prefix plus label, and the blob is opened by AEAD
 * and checked as UTF-8. decrypt_field copies its borrowed inputs into an owned job, runs that job
 * on the blocking pool, and turns a failure to run it into an OL-5036 error.
 */
#include "vault/field_decrypt.h"

#include <optional>
#include <utility>

#include "core/base64.h"
#include "core/primitives.h"
#include "runtime/runtime.h"
#include "platform/text.h"

namespace ostrelan {

namespace {

ProxyError decrypt_failure(std::string_view label, const OstrelanError& e) {
  std::string detail = "decrypt ";
  detail += label;  // unescaped: escaping is the printer's task
  detail += ": ";
  detail += e.debug();
  return ProxyError{kDecryptCode, std::move(detail)};
}

}  // namespace

ProxyResult<ZeroizingString> decrypt_field_task(DecryptJob job) {
  auto blob = base64_decode_strict(job.ciphertext);
  if (!blob) return decrypt_failure(job.label, errors::OL_0002);

  std::string info(kFieldKeyInfoPrefix);
  info += job.label;
  // The job's l2 is wiped as soon as it is copied, so only this local copy is still held while the
  // key is derived.
  const SecretArray<16> l2 = job.l2;
  job.l2.wipe();
  // No salt is given; the label alone separates keys, e.g. label "pin" gives info
  // "ostrelan-field-pin".
  const SecretBytes key = hkdf_sha256(l2.span(), std::nullopt, as_bytes(info), 32);

  auto plain = aead_decrypt(key, *blob);
  if (!plain) return decrypt_failure(job.label, plain.error());
  if (!is_valid_utf8(as_text(*plain))) return decrypt_failure(job.label, errors::OL_0006);
  return ZeroizingString(std::span<const std::uint8_t>(*plain));
}

namespace {

// The pool's job as a named callable built outside any coroutine: GCC 12
// miscompiles closures and braced temporaries created inside co_await
// expressions (strings moved out of them keep pointing into the frame).
struct DecryptTask {
  DecryptJob job;
  ProxyResult<ZeroizingString> operator()() { return decrypt_field_task(std::move(job)); }
};

DecryptTask make_decrypt_task(std::string_view label, std::string_view ciphertext,
                              std::span<const std::uint8_t, 16> l2) {
  // The job owns its copies of label, ciphertext and l2, because the views passed to decrypt_field
  // need not outlive the pool's run of the task.
  DecryptTask task;
  task.job.label.assign(label);
  task.job.ciphertext.assign(ciphertext);
  task.job.l2 = SecretArray<16>(l2);
  return task;
}

}  // namespace

boost::asio::awaitable<ProxyResult<ZeroizingString>> decrypt_field(BlockingPool& pool, std::string_view label,
                                                                   std::string_view ciphertext,
                                                                   std::span<const std::uint8_t, 16> l2) {
  DecryptTask task = make_decrypt_task(label, ciphertext, l2);
  auto joined = co_await run_blocking(pool, std::move(task));
  if (!joined) co_return ProxyError{kDecryptCode, "decrypt task: " + joined.error().text};
  co_return std::move(*joined);
}

}  // namespace ostrelan
