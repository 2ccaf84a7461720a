// Reading a secret file, and loading the CA key from one, frees no block that
// still holds the file's text.
#include <gtest/gtest.h>

#include <string>

#include "ca/ca_state.h"
#include "ca/secret_file.h"
#include "core/secure_memory.h"
#include "support/freed_block_scan.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;

// Files larger than one read, so the buffer grows while it holds the text.
const std::string kPadding(3 * 8192 + 17, '#');

TEST(SecretFileWipe, ReadingFreesNoCopyWhenTheCallerWipesTheResult) {
  test::TempDir tmp;
  const std::string secret = "c0ffee-7a1e-secret-proxy-token-91f3";
  test::write_file(tmp / "proxy-auth", secret + kPadding);
  test::FreedBlockScan scan(secret, secret.size());
  {
    auto read = read_secret_file(tmp / "proxy-auth");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), secret.size() + kPadding.size());
    secure_wipe(read->data(), read->size());
  }
  EXPECT_EQ(scan.found(), 0);
}

TEST(SecretFileWipe, LoadingTheCaFreesNoCopyOfTheKeyText) {
  test::TempDir tmp;
  ASSERT_TRUE(load_or_create_ca(tmp.path()));
  // Text after the PEM block is never looked at, and makes the file span
  // several reads after the key's own.
  const std::string key_text = test::read_file(tmp / "ca-key.pem");
  test::write_file(tmp / "ca-key.pem", key_text + kPadding + "\n");
  const std::size_t body = key_text.find('\n') + 1;
  const std::string piece = key_text.substr(body, 24);  // a piece of the Base64 body
  test::FreedBlockScan scan(piece, piece.size());
  {
    auto ca = load_or_create_ca(tmp.path());
    ASSERT_TRUE(ca) << ca.error().display();
  }
  EXPECT_EQ(scan.found(), 0);
}

}  // namespace
}  // namespace ostrelan
