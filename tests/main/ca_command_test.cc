// The `ca` command through the real binary in a temporary install directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ca/ca_state.h"
#include "ca/pem.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_process;

class CaCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { binary_ = test::install_proxy(install_.path()); }

  test::ProcessResult run(std::vector<std::string> args = {"ca"}) {
    args.insert(args.begin(), binary_.string());
    return run_process(args);
  }

  fs::path cert_path() const { return install_ / "ca-cert.pem"; }
  fs::path key_path() const { return install_ / "ca-key.pem"; }

  test::TempDir install_;
  fs::path binary_;
};

TEST_F(CaCommandTest, FirstRunCreatesAndPrintsSecondRunPrintsTheSameBytes) {
  ASSERT_FALSE(fs::exists(install_ / "ostrelan.conf"));

  const auto first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.out.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(first.out, read_file(cert_path()));
  EXPECT_EQ(test::file_mode(cert_path()), 0600u);
  EXPECT_EQ(test::file_mode(key_path()), 0600u);
  const std::string key = read_file(key_path());

  const auto second = run();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(read_file(key_path()), key);
  EXPECT_FALSE(fs::exists(install_ / "ostrelan.conf"));

  // The output is a certificate openssl reads.
  test::ProcessOptions options;
  options.stdin_data = first.out;
  const auto x509 = run_process({"/usr/bin/openssl", "x509", "-noout", "-subject"}, options);
  EXPECT_EQ(x509.out, "subject=O = Ostrelan Proxy CA, CN = Ostrelan Proxy MITM CA\n") << x509.err;
}

// What `ca` prints is all an agent trusts: the printed certificate passes a
// strict verify, and so do leaves the same CA mints.
TEST_F(CaCommandTest, PrintedCertificateVerifiesItselfAndLeavesStrictly) {
  const auto printed = run();
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  test::TempDir agent;
  const fs::path ca_pem = agent / "ca.pem";
  test::write_file(ca_pem, printed.out);

  auto ca = load_or_create_ca(install_.path());
  ASSERT_TRUE(ca) << ca.error().display();
  auto leaf = mint_leaf_cert(**ca, "localhost");
  ASSERT_TRUE(leaf) << leaf.error().display();
  auto leaf_der = certificate_der((*leaf)->leaf());
  ASSERT_TRUE(leaf_der);
  const fs::path leaf_pem = agent / "leaf.pem";
  test::write_file(leaf_pem, pem_encode("CERTIFICATE", *leaf_der));

  const std::vector<std::string> checks[] = {
      {"/usr/bin/openssl", "verify", "-x509_strict", "-CAfile", ca_pem.string(), ca_pem.string()},
      {"/usr/bin/openssl", "verify", "-x509_strict", "-CAfile", ca_pem.string(), "-purpose", "sslserver",
       "-verify_hostname", "localhost", leaf_pem.string()}};
  for (const auto& check : checks) {
    const auto verified = run_process(check);
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out, check.back() + ": OK\n");
  }
}

TEST_F(CaCommandTest, AKeyOfAnotherCaIsRefused) {
  ASSERT_EQ(run().exit_code, 0);
  test::TempDir other;
  const fs::path other_binary = test::install_proxy(other.path());
  ASSERT_EQ(run_process({other_binary.string(), "ca"}).exit_code, 0);
  fs::copy_file(other / "ca-key.pem", key_path(), fs::copy_options::overwrite_existing);

  const auto refused = run();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "OL-5008: ca-key.pem does not belong to the certificate in ca-cert.pem (their public keys differ); "
            "restore the matching pair, or remove both files to create a new CA\n");
}

TEST_F(CaCommandTest, FurtherArgumentsAreIgnored) {
  const auto r = run({"ca", "serve", "--out", "x.pem"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, read_file(cert_path()));
  EXPECT_FALSE(fs::exists(install_ / "x.pem"));
}

TEST_F(CaCommandTest, PrintsAnExistingCertificateFileByteForByte) {
  ASSERT_EQ(run().exit_code, 0);
  // Extra text and sections around the certificate, CRLF, no final newline.
  const std::string text = "Local CA for the agent\r\n-----BEGIN SOMETHING ELSE-----\r\nZm9v\r\n"
                           "-----END SOMETHING ELSE-----\r\n" + read_file(cert_path()) + "trailing words";
  test::write_file(cert_path(), text, 0600);

  const auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text);
}

TEST_F(CaCommandTest, WritableInstallDirectoryFailsAndCreatesNothing) {
  for (const unsigned mode : {0775u, 0757u}) {
    ASSERT_EQ(::chmod(install_.path().c_str(), mode), 0);
    const auto r = run();
    char shown[8];
    std::snprintf(shown, sizeof shown, "%o", mode);
    const std::string dir = install_.path().string();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "OL-5009: " + dir + " is group/other-writable (mode " + shown +
                         ") \u2014 refuse to load secrets from a plantable install dir. Fix: chmod go-w " + dir + "\n");
    EXPECT_FALSE(fs::exists(cert_path()));
    EXPECT_FALSE(fs::exists(key_path()));
  }
}

TEST_F(CaCommandTest, CaErrorsEndWithStatusOneAndNothingOnStdout) {
  ASSERT_EQ(run().exit_code, 0);
  ASSERT_EQ(::chmod(key_path().c_str(), 0640), 0);
  const auto refused = run();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  const std::string p = key_path().string();
  EXPECT_EQ(refused.err, "OL-5009: " + p + " is group/other-accessible (mode 640); it holds secret key material. "
                         "Fix: chmod 600 " + p + "\n");

  ASSERT_EQ(::chmod(key_path().c_str(), 0600), 0);
  test::write_file(key_path(), "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n", 0600);
  const auto bad_key = run();
  EXPECT_EQ(bad_key.exit_code, 1);
  EXPECT_EQ(bad_key.out, "");
  EXPECT_TRUE(bad_key.err.starts_with("OL-5008: parse ca key: ")) << bad_key.err;
}

}  // namespace
}  // namespace ostrelan
