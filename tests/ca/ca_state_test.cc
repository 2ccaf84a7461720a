// Loading and creating the CA files.
#include "ca/ca_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <string>
#include <vector>

#include "ca/pem.h"
#include "openssl_cli.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using test::openssl_ok;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kCaSubjectArg = "/O=Ostrelan Proxy CA/CN=Ostrelan Proxy MITM CA";

// A CA certificate for the key in `key_file`, as openssl makes one (a SHA-1
// based subject key identifier, an authority key identifier).
std::string ca_certificate_for(const fs::path& key_file) {
  return openssl_ok({"req", "-x509", "-new", "-key", key_file.string(), "-subj", kCaSubjectArg, "-days", "2",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

std::string leaf_pem(const CertifiedKey& leaf) { return test::pem_of(leaf.leaf()); }

class CaFilesTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  fs::path cert_path() const { return tmp_ / "ca-cert.pem"; }
  fs::path key_path() const { return tmp_ / "ca-key.pem"; }

  CaHandle load_ok() {
    auto ca = load_or_create_ca(dir());
    EXPECT_TRUE(ca) << (ca ? "" : ca.error().display());
    return ca ? *ca : nullptr;
  }

  // Runs the load expecting `code` and a detail starting with `prefix`; the
  // files must be left exactly as they were.
  std::string load_fails(std::string_view code, std::string_view prefix) {
    const std::string cert_before = fs::exists(cert_path()) ? read_file(cert_path()) : "";
    const std::string key_before = fs::exists(key_path()) ? read_file(key_path()) : "";
    auto ca = load_or_create_ca(dir());
    if (ca) {
      ADD_FAILURE() << "loaded, expected " << code << " " << prefix;
      return {};
    }
    EXPECT_EQ(ca.error().code, code) << ca.error().display();
    EXPECT_TRUE(ca.error().detail.starts_with(prefix)) << ca.error().detail;
    if (fs::exists(cert_path())) {
      EXPECT_EQ(read_file(cert_path()), cert_before);
    }
    if (fs::exists(key_path())) {
      EXPECT_EQ(read_file(key_path()), key_before);
    }
    return ca.error().detail;
  }

  // Checks a leaf of `ca` for `host` against the CA file with a strict
  // openssl verify.
  void expect_leaf_verifies(const CaHandle& ca, const std::string& host) {
    auto leaf = mint_leaf_cert(*ca, host);
    ASSERT_TRUE(leaf) << leaf.error().display();
    const fs::path leaf_file = tmp_ / "leaf.pem";
    write_file(leaf_file, leaf_pem(**leaf));
    const std::string out = openssl_ok({"verify", "-x509_strict", "-CAfile", cert_path().string(), "-purpose",
                                        "sslserver", "-verify_hostname", host, leaf_file.string()});
    EXPECT_EQ(out, leaf_file.string() + ": OK\n");
  }

  TempDir tmp_;
};

// ---- create path ----------------------------------------------------------

TEST_F(CaFilesTest, CreatesBothOwnerOnlyFilesEndingInLineFeed) {
  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);

  for (const auto& p : {cert_path(), key_path()}) {
    EXPECT_EQ(test::file_mode(p), 0600u) << p;
    const std::string text = read_file(p);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n\n"));
  }
  const std::string cert_text = read_file(cert_path());
  EXPECT_EQ(ca->cert_pem, cert_text);
  EXPECT_TRUE(cert_text.starts_with("-----BEGIN CERTIFICATE-----\n"));
  const std::string key_text = read_file(key_path());
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(key_text.ends_with("\n-----END PRIVATE KEY-----\n"));

  // An ECDSA P-256 key in PKCS#8, matching the certificate.
  const std::string key_info = openssl_ok({"pkey", "-in", key_path().string(), "-noout", "-text"});
  EXPECT_NE(key_info.find("NIST CURVE: P-256"), std::string::npos) << key_info;
  EXPECT_EQ(openssl_ok({"x509", "-noout", "-pubkey"}, cert_text), openssl_ok({"pkey", "-in", key_path().string(), "-pubout"}));

  // The certificate object is the one in the file.
  const std::string der = openssl_ok({"x509", "-outform", "DER"}, cert_text);
  EXPECT_EQ(test::der_of(ca->cert.get()), std::vector<std::uint8_t>(der.begin(), der.end()));
}

// The key is written first: when its write fails, the certificate on disk is
// still the one that belongs to the key beside it, however often it is retried.
TEST_F(CaFilesTest, FailedKeyWriteLeavesTheCertificateAlone) {
  ASSERT_TRUE(load_ok());
  const std::string cert_before = read_file(cert_path());
  fs::remove(key_path());
  fs::create_symlink(dir() / "nowhere", key_path());  // dangling: absent, and not writable through
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto ca = load_or_create_ca(dir());
    ASSERT_FALSE(ca);
    EXPECT_EQ(ca.error().code, "OL-5007");
    EXPECT_EQ(ca.error().detail, "open " + key_path().string() + ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_file(cert_path()), cert_before);
  }
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
}

TEST_F(CaFilesTest, CreatedCaPassesAStrictVerify) {
  ASSERT_TRUE(load_ok());
  EXPECT_EQ(openssl_ok({"verify", "-x509_strict", "-CAfile", cert_path().string(), cert_path().string()}),
            cert_path().string() + ": OK\n");
}

TEST_F(CaFilesTest, CreatesMissingDirectoriesOwnerOnly) {
  const fs::path nested = dir() / "a" / "b";
  auto ca = load_or_create_ca(nested);
  ASSERT_TRUE(ca) << ca.error().display();
  EXPECT_EQ(test::file_mode(dir() / "a"), 0700u);
  EXPECT_EQ(test::file_mode(nested), 0700u);
  EXPECT_TRUE(fs::exists(nested / "ca-cert.pem"));
  EXPECT_TRUE(fs::exists(nested / "ca-key.pem"));
}

TEST_F(CaFilesTest, DirectoryThatCannotBeCreatedFailsWithItsPath) {
  write_file(dir() / "plain", "not a directory\n");
  const fs::path target = dir() / "plain" / "sub";
  auto ca = load_or_create_ca(target);
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().code, "OL-5007");
  EXPECT_EQ(ca.error().detail, "create " + target.string() + ": Not a directory (os error 20)");
}

TEST_F(CaFilesTest, SecondRunLoadsTheSameCa) {
  const CaHandle first = load_ok();
  ASSERT_TRUE(first);
  const std::string key_text = read_file(key_path());

  const CaHandle second = load_ok();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(test::der_of(second->cert.get()), test::der_of(first->cert.get()));
  EXPECT_EQ(read_file(key_path()), key_text);
  EXPECT_EQ(EVP_PKEY_eq(first->key.get(), second->key.get()), 1);
  expect_leaf_verifies(second, "api.example.test");
}

enum class Which { Cert, Key };

class CaOneFileTest : public CaFilesTest, public ::testing::WithParamInterface<Which> {
 protected:
  fs::path chosen() const { return GetParam() == Which::Cert ? cert_path() : key_path(); }
  fs::path other() const { return GetParam() == Which::Cert ? key_path() : cert_path(); }
};

TEST_P(CaOneFileTest, OnlyOneFilePresentGivesANewCaOverwritingIt) {
  write_file(chosen(), "stale content\n");
  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);
  EXPECT_NE(read_file(chosen()), "stale content\n");
  EXPECT_EQ(test::file_mode(chosen()), 0600u);
  EXPECT_EQ(read_file(cert_path()), ca->cert_pem);
  EXPECT_TRUE(read_file(key_path()).starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST_P(CaOneFileTest, GroupOrOtherAccessibleFileIsRefused) {
  ASSERT_TRUE(load_ok());
  for (const unsigned mode : {0640u, 0644u, 0604u}) {
    ASSERT_EQ(::chmod(chosen().c_str(), mode), 0);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%o", mode);
    const std::string p = chosen().string();
    const std::string detail = load_fails("OL-5009", "");
    EXPECT_EQ(detail, p + " is group/other-accessible (mode " + shown +
                          "); it holds secret key material. Fix: chmod 600 " + p);
  }
}

TEST_P(CaOneFileTest, SymlinkCountsAsPresentAndFailsAtTheNoFollowOpen) {
  ASSERT_TRUE(load_ok());
  const fs::path real = dir() / "real.pem";
  fs::rename(chosen(), real);
  fs::create_symlink(real, chosen());
  const std::string detail = load_fails("OL-5008", "open " + chosen().string() + ": ");
  EXPECT_TRUE(detail.ends_with("(os error 40)")) << detail;
}

INSTANTIATE_TEST_SUITE_P(Files, CaOneFileTest, ::testing::Values(Which::Cert, Which::Key),
                         [](const auto& info) { return info.param == Which::Cert ? "Cert" : "Key"; });

// ---- load path: keys ------------------------------------------------------

struct KeyCase {
  const char* name;
  std::vector<std::string> generate;  // openssl arguments writing a PEM key to stdout
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<std::string> kEd25519 = {"genpkey", "-algorithm", "ED25519"};
const std::vector<std::string> kP256 = {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
const std::vector<std::string> kP384 = {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"};
const std::vector<std::string> kRsa = {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};

class CaLoadedKeyTest : public CaFilesTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(CaLoadedKeyTest, Pkcs8KeyLoadsAndSignsLeaves) {
  const std::string key_pem = openssl_ok(GetParam().generate);
  ASSERT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_pem;
  write_file(key_path(), key_pem);
  // The key's own certificate, as openssl makes it: its subject key
  // identifier is SHA-1 based, and leaves must name that one.
  const std::string cert_pem =
      ca_certificate_for(key_path());
  write_file(cert_path(), cert_pem);

  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->cert_pem, cert_pem);
  expect_leaf_verifies(ca, "example.test");
}

INSTANTIATE_TEST_SUITE_P(Types, CaLoadedKeyTest,
                         ::testing::Values(KeyCase{"Ed25519", kEd25519}, KeyCase{"P256", kP256},
                                           KeyCase{"P384", kP384}, KeyCase{"Rsa", kRsa}),
                         [](const auto& info) { return std::string(info.param.name); });

// A CA certificate without a subject key identifier of its own: leaves then
// name the identifier this run's issuer computes from the same key, and a
// (non-strict) verifier still chains them to the file.
TEST_F(CaFilesTest, CertificateWithoutKeyIdentifierStillSignsVerifiableLeaves) {
  write_file(key_path(), openssl_ok(kP256));
  write_file(cert_path(), openssl_ok({"req", "-x509", "-new", "-key", key_path().string(), "-subj", kCaSubjectArg,
                                      "-days", "2", "-addext", "subjectKeyIdentifier=none", "-addext",
                                      "authorityKeyIdentifier=none", "-addext",
                                      "keyUsage=critical,keyCertSign,cRLSign"}));
  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);
  auto leaf = mint_leaf_cert(*ca, "no-ski.example");
  ASSERT_TRUE(leaf) << leaf.error().display();
  const fs::path leaf_file = tmp_ / "leaf.pem";
  write_file(leaf_file, leaf_pem(**leaf));

  auto key_id = test::sha256(test::certificate_spki(read_file(cert_path())));
  key_id.resize(20);
  const std::string text = openssl_ok({"x509", "-noout", "-text", "-in", leaf_file.string()});
  EXPECT_EQ(test::extension_value(text, "X509v3 Authority Key Identifier"), test::hex(key_id, true));
  EXPECT_EQ(openssl_ok({"verify", "-CAfile", cert_path().string(), "-purpose", "sslserver", "-verify_hostname",
                        "no-ski.example", leaf_file.string()}),
            leaf_file.string() + ": OK\n");
}

// The label of the key's PEM block is not examined, and header lines are allowed.
TEST_F(CaFilesTest, KeyBlockLabelIsNotExamined) {
  ASSERT_TRUE(load_ok());
  std::string key_text = read_file(key_path());
  const std::string body = key_text.substr(key_text.find('\n') + 1, key_text.find("-----END") - key_text.find('\n') - 1);
  write_file(key_path(), "leading text\n-----BEGIN EC PRIVATE KEY-----\nComment: relabelled\n\n" + body +
                             "-----END EC PRIVATE KEY-----\n");
  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);
  expect_leaf_verifies(ca, "relabelled.example");
}

// RFC 8032's first test key as PKCS#8 version 2 in ring's layout (public key
// as [1] { BIT STRING }), which OpenSSL 3.0 cannot read; its certificate is
// made by openssl from the version-1 form of the same seed.
TEST_F(CaFilesTest, Ed25519KeyInPkcs8Version2Loads) {
  constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const auto v1 = test::from_hex(std::string("302e020100300506032b657004220420") + kSeed);
  const auto v2 = test::from_hex(std::string("3053020101300506032b657004220420") + kSeed + "a123032100" + kPublic);

  const fs::path v1_file = tmp_ / "v1.pem";
  write_file(v1_file, pem_encode("PRIVATE KEY", v1));
  write_file(key_path(), pem_encode("PRIVATE KEY", v2));
  ASSERT_NE(test::openssl({"pkey", "-in", key_path().string(), "-noout"}).exit_code, 0);  // OpenSSL refuses v2
  write_file(cert_path(),
             ca_certificate_for(v1_file));

  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);
  EXPECT_TRUE(EVP_PKEY_is_a(ca->key.get(), "ED25519"));
  expect_leaf_verifies(ca, "ed25519.example");

  // Without its public key a version-2 document is refused.
  const auto v2_without_public_key =
      test::from_hex(std::string("3030020101300506032b657004220420") + kSeed);
  write_file(key_path(), pem_encode("PRIVATE KEY", v2_without_public_key));
  load_fails("OL-5008", "parse ca key: not a PKCS#8 private key: ");
}

// ---- load path: a key and a certificate that are not a pair ---------------

struct MismatchCase {
  const char* name;
  std::vector<std::string> generate;  // the key in ca-key.pem; the certificate is of another such key
  friend void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }
};

class CaMismatchTest : public CaFilesTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(CaMismatchTest, PairWithDifferentPublicKeysIsRefused) {
  const fs::path other_key = tmp_ / "other-key.pem";
  write_file(other_key, openssl_ok(GetParam().generate));
  write_file(cert_path(),
             ca_certificate_for(other_key));
  write_file(key_path(), openssl_ok(GetParam().generate));
  EXPECT_EQ(load_fails("OL-5008", ""),
            "ca-key.pem does not belong to the certificate in ca-cert.pem (their public keys differ); restore the "
            "matching pair, or remove both files to create a new CA");
}

INSTANTIATE_TEST_SUITE_P(Types, CaMismatchTest,
                         ::testing::Values(MismatchCase{"P256", kP256}, MismatchCase{"P384", kP384},
                                           MismatchCase{"Ed25519", kEd25519}, MismatchCase{"Rsa", kRsa}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaFilesTest, KeyOfAnotherCreatedCaIsRefused) {
  TempDir other;
  ASSERT_TRUE(load_or_create_ca(other.path()));
  ASSERT_TRUE(load_ok());
  fs::copy_file(other / "ca-key.pem", key_path(), fs::copy_options::overwrite_existing);
  load_fails("OL-5008", "ca-key.pem does not belong to the certificate in ca-cert.pem");
}

// A version-2 Ed25519 document carries a public key of its own; what counts is
// the key its seed gives, and that must be the certificate's.
TEST_F(CaFilesTest, Ed25519Version2KeyOfAnotherCertificateIsRefused) {
  constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  write_file(key_path(), pem_encode("PRIVATE KEY", test::from_hex(std::string("3053020101300506032b657004220420") +
                                                                  kSeed + "a123032100" + kPublic)));
  const fs::path other_key = tmp_ / "other-key.pem";
  write_file(other_key, openssl_ok(kEd25519));
  write_file(cert_path(),
             ca_certificate_for(other_key));
  load_fails("OL-5008", "ca-key.pem does not belong to the certificate in ca-cert.pem");
}

struct RefusedKeyCase {
  const char* name;
  std::vector<std::string> generate;  // empty: use `text`
  std::string text;
  std::string detail_prefix;
  friend void PrintTo(const RefusedKeyCase& c, std::ostream* os) { *os << c.name; }
};

class CaRefusedKeyTest : public CaFilesTest, public ::testing::WithParamInterface<RefusedKeyCase> {};

TEST_P(CaRefusedKeyTest, IsRefusedAsParseCaKey) {
  ASSERT_TRUE(load_ok());
  const auto& c = GetParam();
  std::string key_text = c.generate.empty() ? c.text : openssl_ok(c.generate);
  // A PKCS#1 or SEC1 body is refused whatever its label says.
  if (c.text == "relabel") {
    key_text = openssl_ok({"genrsa", "-traditional", "2048"});
    const auto replace = [&](const std::string& from, const std::string& to) {
      key_text.replace(key_text.find(from), from.size(), to);
    };
    replace("BEGIN RSA PRIVATE KEY", "BEGIN PRIVATE KEY");
    replace("END RSA PRIVATE KEY", "END PRIVATE KEY");
  }
  write_file(key_path(), key_text);
  load_fails("OL-5008", c.detail_prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaRefusedKeyTest,
    ::testing::Values(
        RefusedKeyCase{"Pkcs1Rsa", {"genrsa", "-traditional", "2048"}, "", "parse ca key: not a PKCS#8 private key: "},
        RefusedKeyCase{"Sec1Ec", {"ecparam", "-name", "prime256v1", "-genkey", "-noout"}, "",
                       "parse ca key: not a PKCS#8 private key: "},
        RefusedKeyCase{"Pkcs1UnderPkcs8Label", {}, "relabel", "parse ca key: not a PKCS#8 private key: "},
        RefusedKeyCase{"P521", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, "",
                       "parse ca key: unsupported EC curve secp521r1"},
        RefusedKeyCase{"Ed448", {"genpkey", "-algorithm", "ED448"}, "", "parse ca key: unsupported key type ED448"},
        RefusedKeyCase{"NoPem", {}, "just text\n", "parse ca key: no PEM section found"},
        RefusedKeyCase{"BadBase64", {}, "-----BEGIN PRIVATE KEY-----\nMIG*\n-----END PRIVATE KEY-----\n",
                       "parse ca key: invalid base64: symbol 0x2a at offset 3"},
        RefusedKeyCase{"NotUtf8", {}, "-----BEGIN PRIVATE KEY-----\n\xff\n", "ca key not UTF-8: invalid utf-8 sequence of 1 bytes from index 28"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- load path: certificate file ------------------------------------------

TEST_F(CaFilesTest, FirstCertificateSectionAfterOtherSectionsLoads) {
  const CaHandle created = load_ok();
  ASSERT_TRUE(created);
  const std::string original = read_file(cert_path());
  const std::string pubkey = openssl_ok({"pkey", "-in", key_path().string(), "-pubout"});
  // Text and other sections first; after the certificate even a broken
  // section is never looked at.
  const std::string text = "Subject: the local CA\n" + pubkey + original +
                           "-----BEGIN CERTIFICATE-----\nbroken*\n";
  write_file(cert_path(), text);

  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->cert_pem, text);
  EXPECT_EQ(test::der_of(ca->cert.get()), test::der_of(created->cert.get()));
  auto leaf = mint_leaf_cert(*ca, "example.test");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(test::der_of((*leaf)->chain.at(1).get()), test::der_of(created->cert.get()));
}

// The section must hold the certificate and nothing after it: the file and
// the object presented in every handshake never say different things.
TEST_F(CaFilesTest, CertificateSectionWithTrailingBytesIsRefused) {
  const CaHandle created = load_ok();
  ASSERT_TRUE(created);
  const std::vector<std::uint8_t> der = test::der_of(created->cert.get());
  struct Tail {
    std::vector<std::uint8_t> bytes;
    const char* shown;
  };
  for (const Tail& tail : {Tail{{0x00}, "1"}, Tail{{0x05, 0x00}, "2"}, Tail{der, nullptr}}) {
    std::vector<std::uint8_t> padded = der;
    padded.insert(padded.end(), tail.bytes.begin(), tail.bytes.end());
    write_file(cert_path(), pem_encode("CERTIFICATE", padded));
    const std::string count = tail.shown != nullptr ? tail.shown : std::to_string(der.size());
    EXPECT_EQ(load_fails("OL-5008", ""), "parse ca cert: " + count + " trailing bytes after the certificate");
  }
}

TEST_F(CaFilesTest, ExpiredCertificateIsStillLoadedAndUsed) {
  const CaHandle created = load_ok();
  ASSERT_TRUE(created);
  auto params = ca_params();
  ASSERT_TRUE(params);
  params->not_before = 978307200;  // 2001-01-01
  params->not_after = 1009843200;  // 2002-01-01
  auto old = sign_certificate(*params, created->key.get(), nullptr, created->key.get());
  ASSERT_TRUE(old);
  auto der = certificate_der(old->get());
  ASSERT_TRUE(der);
  write_file(cert_path(), pem_encode("CERTIFICATE", *der));

  const CaHandle ca = load_ok();
  ASSERT_TRUE(ca);
  EXPECT_EQ(test::der_of(ca->cert.get()), *der);
  auto leaf = mint_leaf_cert(*ca, "example.test");
  ASSERT_TRUE(leaf) << leaf.error().display();
}

struct BadCertCase {
  const char* name;
  std::string text;
  std::string detail;  // a prefix of the expected detail
  friend void PrintTo(const BadCertCase& c, std::ostream* os) { *os << c.name; }
};

class CaBadCertTest : public CaFilesTest, public ::testing::WithParamInterface<BadCertCase> {};

TEST_P(CaBadCertTest, IsRefusedWithoutCreatingANewCa) {
  ASSERT_TRUE(load_ok());
  write_file(cert_path(), GetParam().text);
  load_fails("OL-5008", GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaBadCertTest,
    ::testing::Values(
        BadCertCase{"Empty", "", "no certificate in ca-cert.pem"},
        BadCertCase{"OnlyOtherSections", "-----BEGIN PUBLIC KEY-----\nZm9v\n-----END PUBLIC KEY-----\n",
                    "no certificate in ca-cert.pem"},
        BadCertCase{"MalformedSectionFirst",
                    "-----BEGIN X509 CRL-----\nZm9\n-----END X509 CRL-----\n-----BEGIN CERTIFICATE-----\nZm9v\n"
                    "-----END CERTIFICATE-----\n",
                    "parse ca cert: invalid base64: length 3 is not a multiple of 4"},
        BadCertCase{"MissingEnd", "-----BEGIN CERTIFICATE-----\nZm9v\n",
                    "parse ca cert: missing \"-----END CERTIFICATE-----\""},
        BadCertCase{"NotADerCertificate", "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n",
                    "parse ca cert: error:"},
        BadCertCase{"NotUtf8", "abc\xe2\x82", "ca cert not UTF-8: incomplete utf-8 byte sequence from index 3"},
        BadCertCase{"NotUtf8Overlong", "ab\xe0\x80\x80", "ca cert not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
        BadCertCase{"NotUtf8Truncated", "\xf0\x9f\x98z", "ca cert not UTF-8: invalid utf-8 sequence of 3 bytes from index 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathExistsTest, FollowsSymlinks) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  fs::create_symlink(tmp / "file", tmp / "live");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  EXPECT_TRUE(path_exists(tmp / "file"));
  EXPECT_TRUE(path_exists(tmp / "live"));
  EXPECT_TRUE(path_exists(tmp.path()));
  EXPECT_FALSE(path_exists(tmp / "dangling"));
  EXPECT_FALSE(path_exists(tmp / "missing"));
}

}  // namespace
}  // namespace ostrelan
