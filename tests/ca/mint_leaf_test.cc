// Minting leaves: what openssl sees in them, and the cache in front of them.
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "ca/ca_state.h"
#include "ca/pem.h"
#include "openssl_cli.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::openssl_ok;
using test::TempDir;
using test::write_file;

std::string upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127. openssl prints serials in
  // upper-case hex.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class MintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CA clock reads now_ at each call, so tests move time forward by adding seconds to now_.
    // Each test gets a fresh temporary directory and therefore a newly created CA.
    auto ca = load_or_create_ca(tmp_.path(), [this] { return MonotonicInstant{} + seconds(now_.load()); });
    ASSERT_TRUE(ca) << ca.error().display();
    ca_ = *ca;
  }

  CertifiedKeyHandle mint(std::string_view host) {
    auto leaf = mint_leaf_cert(*ca_, host);
    EXPECT_TRUE(leaf) << leaf.error().display();
    // A failed mint is recorded as a test failure and comes back as null, so the callers'
    // ASSERT_TRUE stops the test there.
    return leaf ? *leaf : nullptr;
  }

  // The test relies on load_or_create_ca writing the CA certificate under this name in the
  // directory.
  fs::path ca_file() const { return tmp_ / "ca-cert.pem"; }
  fs::path write_leaf(const CertifiedKey& leaf) const {
    const fs::path p = tmp_ / "leaf.pem";
    write_file(p, test::pem_of(leaf.leaf()));
    return p;
  }

  TempDir tmp_;
  CaHandle ca_;
  // The counter is atomic because the concurrent test may read the clock from several threads at
  // once. It starts at 1,000,000 seconds after the default instant.
  std::atomic<long> now_{1'000'000};
};

// ---- what openssl sees -----------------------------------------------------

struct VerifyCase {
  const char* name;
  const char* host;
  const char* check;  // the openssl verify option that checks the name
  friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }
};

class MintVerifyTest : public MintTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(MintVerifyTest, OpensslVerifiesTheLeafForItsHostOnly) {
  const auto leaf = mint(GetParam().host);
  ASSERT_TRUE(leaf);
  const fs::path file = write_leaf(*leaf);
  // -purpose sslserver also makes openssl check the key usages. The expected output is exactly
  // "<path>: OK" followed by a newline.
  const std::string out = openssl_ok({"verify", "-CAfile", ca_file().string(), "-purpose", "sslserver",
                                      GetParam().check, GetParam().host, file.string()});
  EXPECT_EQ(out, file.string() + ": OK\n");

  // The refused name is checked with the same option as the accepted one, so the refusal can only
  // come from the name not matching.
  const std::string other = std::string(GetParam().check) == "-verify_ip" ? "10.9.8.7" : "other.example";
  // The plain openssl helper is used here because a non-zero exit is the expected result.
  const auto refused = test::openssl({"verify", "-CAfile", ca_file().string(), GetParam().check, other, file.string()});
  EXPECT_NE(refused.exit_code, 0) << refused.out;
}

INSTANTIATE_TEST_SUITE_P(Hosts, MintVerifyTest,
                         ::testing::Values(VerifyCase{"Dns", "api.example.test", "-verify_hostname"},
                                           VerifyCase{"Ipv4", "127.0.0.1", "-verify_ip"},
                                           VerifyCase{"Ipv6", "::1", "-verify_ip"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MintTest, LeafCarriesExactlyItsExtensions) {
  const auto leaf = mint("api.example.test");
  ASSERT_TRUE(leaf);
  const std::string pem = test::pem_of(leaf->leaf());
  const std::string text = openssl_ok({"x509", "-noout", "-text"}, pem);

  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Issuer: O = Ostrelan Proxy CA, CN = Ostrelan Proxy MITM CA\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = api.example.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);

  using Ext = std::pair<std::string, bool>;
  // Each pair holds an extension header and whether openssl marks it critical, in printed order.
  // The comparison is exact, so an extra extension or a different criticality fails the test.
  EXPECT_EQ(test::extension_headers(text), (std::vector<Ext>{{"X509v3 Subject Alternative Name", false},
                                                             {"X509v3 Key Usage", true},
                                                             {"X509v3 Extended Key Usage", false},
                                                             {"X509v3 Authority Key Identifier", false}}));
  EXPECT_EQ(test::extension_value(text, "X509v3 Subject Alternative Name"), "DNS:api.example.test");
  // The CA's subject key identifier, alone (no issuer name or serial).
  const std::string ca_text = openssl_ok({"x509", "-noout", "-text"}, ca_->cert_pem);
  const std::string ca_key_id = test::extension_value(ca_text, "X509v3 Subject Key Identifier");
  // 20 bytes print as 40 hex digits joined by 19 colons, which makes 59 characters.
  ASSERT_EQ(ca_key_id.size(), 59u);  // 20 bytes as "AB:CD:..."
  EXPECT_EQ(test::extension_value(text, "X509v3 Authority Key Identifier"), ca_key_id);
  EXPECT_EQ(test::extension_value(text, "X509v3 Key Usage"), "Digital Signature");
  EXPECT_EQ(test::extension_value(text, "X509v3 Extended Key Usage"), "TLS Web Server Authentication");

  const auto [from, to] = test::certificate_dates(pem);
  // The leaf is valid from 60 s before now to 86,400 s after, measured against wall time and not
  // the injected clock. The 5 s tolerance allows for slow test runs.
  EXPECT_EQ(to - from, 60 + 86'400);
  EXPECT_NEAR(static_cast<double>(from), static_cast<double>(std::time(nullptr) - 60), 5.0);
}

TEST_F(MintTest, CaCertificateCarriesExactlyItsExtensions) {
  const std::string text = openssl_ok({"x509", "-noout", "-text"}, ca_->cert_pem);

  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Subject: O = Ostrelan Proxy CA, CN = Ostrelan Proxy MITM CA\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = Ostrelan Proxy CA, CN = Ostrelan Proxy MITM CA\n"), std::string::npos) << text;

  using Ext = std::pair<std::string, bool>;
  EXPECT_EQ(test::extension_headers(text), (std::vector<Ext>{{"X509v3 Key Usage", true},
                                                             {"X509v3 Subject Key Identifier", false},
                                                             {"X509v3 Basic Constraints", true}}));
  EXPECT_EQ(test::extension_value(text, "X509v3 Key Usage"), "Certificate Sign, CRL Sign");
  EXPECT_EQ(test::extension_value(text, "X509v3 Basic Constraints"), "CA:TRUE, pathlen:0");

  // SHA-256 over the DER SubjectPublicKeyInfo, first 20 bytes.
  auto ski = test::sha256(test::certificate_spki(ca_->cert_pem));
  ski.resize(20);
  EXPECT_EQ(test::extension_value(text, "X509v3 Subject Key Identifier"), test::hex(ski, true));

  const auto [from, to] = test::certificate_dates(ca_->cert_pem);
  // The CA runs from 3,600 s before now to 34,300,800 s (397 days) after.
  EXPECT_EQ(to - from, 3'600 + 34'300'800);
  EXPECT_NEAR(static_cast<double>(from), static_cast<double>(std::time(nullptr) - 3'600), 5.0);
}

// Serial: SHA-256 of the uncompressed point, first 20 bytes, top bit cleared.
TEST_F(MintTest, SerialNumbersFollowThePublicKey) {
  const auto leaf = mint("serial.example");
  ASSERT_TRUE(leaf);
  for (const std::string& pem : {ca_->cert_pem, test::pem_of(leaf->leaf())}) {
    const auto spki = test::certificate_spki(pem);
    ASSERT_EQ(spki.size(), 91u);  // P-256: a 26-byte header, then 04 || X || Y
    // The last 65 bytes of the SPKI are the uncompressed point, 0x04 followed by 32-byte X and Y.
    const std::vector<std::uint8_t> point(spki.end() - 65, spki.end());
    ASSERT_EQ(point[0], 0x04);
    auto expected = test::sha256(point);
    expected.resize(20);
    // Clearing the top bit keeps the DER integer positive. openssl prints the minimal integer, so
    // leading zero bytes are stripped, for example leaving 19 bytes when the first byte is zero
    // after masking.
    expected[0] &= 0x7f;
    while (expected.size() > 1 && expected[0] == 0) expected.erase(expected.begin());

    EXPECT_EQ(openssl_ok({"x509", "-noout", "-serial"}, pem), "serial=" + upper(test::hex(expected)) + "\n");
  }
}

TEST_F(MintTest, ChainIsLeafThenCaWithTheLeafsKey) {
  const auto leaf = mint("chain.example");
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->chain.size(), 2u);
  // The pointers are compared, so the chain's second entry must be the CA's own X509 object.
  EXPECT_EQ(leaf->chain[1].get(), ca_->cert.get());
  EXPECT_EQ(X509_check_private_key(leaf->leaf(), leaf->key.get()), 1);
  // These two calls check that the leaf's private key matches its certificate and that the CA's
  // certificate issued the leaf.
  EXPECT_EQ(X509_check_issued(leaf->chain[1].get(), leaf->leaf()), X509_V_OK);
}

// ---- subject alternative names ---------------------------------------------

struct SanCase {
  const char* name;
  std::string host;
  int type;                      // GEN_DNS or GEN_IPADD
  std::vector<std::uint8_t> ip;  // for GEN_IPADD
  friend void PrintTo(const SanCase& c, std::ostream* os) { *os << c.name; }
};

class MintSanTest : public MintTest, public ::testing::WithParamInterface<SanCase> {};

TEST_P(MintSanTest, HostBecomesTheOneAltName) {
  const auto& c = GetParam();
  const auto leaf = mint(c.host);
  ASSERT_TRUE(leaf);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf->leaf(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = -1;
  // For an IP name the raw bytes are the address in network order, 4 or 16 of them. For a DNS name
  // they are the host's characters, with case kept.
  auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, c.type);
  const std::vector<std::uint8_t> got(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
  if (c.type == GEN_IPADD) {
    EXPECT_EQ(got, c.ip);
  } else {
    EXPECT_EQ(std::string(got.begin(), got.end()), c.host);
  }
  GENERAL_NAMES_free(names);

  // The subject is the host too.
  char cn[512] = {};
  // The 208-character case must come back whole as the common name, and the 512-byte buffer holds
  // it with its terminator.
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf->leaf()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, MintSanTest,
    ::testing::Values(SanCase{"Ipv6Loopback", "::1", GEN_IPADD, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                      SanCase{"Ipv4", "192.0.2.7", GEN_IPADD, {192, 0, 2, 7}},
                      SanCase{"Localhost", "localhost", GEN_DNS, {}},
                      SanCase{"CaseKept", "API.Example.COM", GEN_DNS, {}},
                      SanCase{"LeadingZeroIsNotAnAddress", "010.0.0.1", GEN_DNS, {}},
                      SanCase{"LongerThanCommonNameBound", std::string(200, 'a') + ".example", GEN_DNS, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MintTest, NonAsciiHostFailsAndLeavesTheCacheAlone) {
  ASSERT_TRUE(mint("first.example"));
  // The host contains a non-ASCII UTF-8 byte pair. The mint must fail with OL-5007 and add nothing
  // to the cache.
  auto leaf = mint_leaf_cert(*ca_, "b\xc3\xbc" "cher.example");
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().code, "OL-5007");
  EXPECT_TRUE(leaf.error().detail.starts_with("leaf params: ")) << leaf.error().detail;
  EXPECT_EQ(ca_->cached_hosts(), std::vector<std::string>{"first.example"});
}

// ---- the cache ---------------------------------------------------------------

TEST_F(MintTest, LeafIsReusedBelowItsReuseAgeAndReplacedInPlaceAtIt) {
  const auto a = mint("a.example");
  const auto b = mint("b.example");
  ASSERT_TRUE(a && b);

  // The reuse age is 82,800 s: a leaf that is 82,799 s old is returned as it is, and at 82,800 s a
  // new one is minted.
  now_ += 82'799;
  EXPECT_EQ(mint("a.example"), a);

  now_ += 1;  // 82,800 s: minted again
  const auto a2 = mint("a.example");
  ASSERT_TRUE(a2);
  EXPECT_NE(a2, a);
  // The DER differs as well as the pointer, so a new certificate was really minted, not just a new
  // handle to the old one.
  EXPECT_NE(test::der_of(a2->leaf()), test::der_of(a->leaf()));
  // The reminted host keeps its old place ahead of b.example.
  EXPECT_EQ(ca_->cached_hosts(), (std::vector<std::string>{"a.example", "b.example"}));
  // The new entry is dated now, so it is reused from here.
  now_ += 82'799;
  // Age is now counted from a2's mint time, so a2 is still reused 82,799 s later.
  EXPECT_EQ(mint("a.example"), a2);
}

TEST_F(MintTest, HostsDifferingInCaseAreTwoEntries) {
  const auto lower = mint("example.com");
  const auto mixed = mint("Example.com");
  ASSERT_TRUE(lower && mixed);
  EXPECT_NE(lower, mixed);
  EXPECT_EQ(ca_->cached_hosts(), (std::vector<std::string>{"example.com", "Example.com"}));
  EXPECT_EQ(mint("example.com"), lower);
  EXPECT_EQ(mint("Example.com"), mixed);
}

TEST_F(MintTest, ThousandAndFirstHostEvictsTheFirstEvenIfJustReminted) {
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(mint("h" + std::to_string(i) + ".example"));
  // All 1,000 entries are now at the reuse age, so reminting h0 replaces it in place and it stays
  // first in insertion order.
  now_ += 82'800;
  const auto reminted = mint("h0.example");
  ASSERT_TRUE(reminted);

  // The 1,001st distinct host evicts the earliest inserted one, which is h0 even though it was
  // just reminted.
  ASSERT_TRUE(mint("new.example"));
  const auto hosts = ca_->cached_hosts();
  ASSERT_EQ(hosts.size(), 1000u);
  EXPECT_EQ(hosts.front(), "h1.example");
  EXPECT_EQ(hosts.back(), "new.example");
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "h0.example"), 0);
  // The evicted leaf is still whole for whoever holds it.
  EXPECT_EQ(X509_check_private_key(reminted->leaf(), reminted->key.get()), 1);
}

TEST_F(MintTest, ConcurrentMintsForOneHostAllGetValidLeaves) {
  constexpr int kThreads = 8;
  std::vector<CertifiedKeyHandle> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Even-numbered threads all ask for one shared host, and each odd-numbered thread asks for
      // its own host. Each thread writes only its own slot of got, so no locking is needed.
      auto leaf = mint_leaf_cert(*ca_, i % 2 == 0 ? "same.example" : "other" + std::to_string(i) + ".example");
      if (leaf) got[i] = *leaf;
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& leaf : got) {
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_check_issued(ca_->cert.get(), leaf->leaf()), X509_V_OK);
  }
  const auto hosts = ca_->cached_hosts();
  // The expected size is four distinct odd hosts plus one entry for the shared host, 5 in all. The
  // leaves returned for the shared host are not required to be the same object.
  EXPECT_EQ(hosts.size(), 1u + kThreads / 2);
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "same.example"), 1);
}

}  // namespace
}  // namespace ostrelan
