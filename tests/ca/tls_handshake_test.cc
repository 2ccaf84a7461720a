// A minted CertifiedKey goes into an OpenSSL server as it is, and a client
// that trusts only ca-cert.pem completes a TLS 1.3 handshake with it.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <ostream>

#include "ca/ca_state.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;

struct HandshakeCase {
  const char* name;
  const char* minted_for;
  const char* client_expects;
  bool succeeds;
  friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
};

class CertifiedKeyTlsTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(CertifiedKeyTlsTest, ClientTrustingTheCaFileVerifiesTheLeaf) {
  const auto& c = GetParam();
  test::TempDir dir;
  auto ca = load_or_create_ca(dir.path());
  ASSERT_TRUE(ca) << ca.error().display();
  auto leaf = mint_leaf_cert(**ca, c.minted_for);
  ASSERT_TRUE(leaf) << leaf.error().display();

  SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(server_ctx);
  SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate(server_ctx.get(), (*leaf)->leaf()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx.get(), (*leaf)->key.get()), 1);
  ASSERT_EQ(SSL_CTX_add1_chain_cert(server_ctx.get(), (*leaf)->chain.at(1).get()), 1);
  ASSERT_EQ(SSL_CTX_check_private_key(server_ctx.get()), 1);

  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(client_ctx);
  SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(client_ctx.get(), (dir / "ca-cert.pem").c_str(), nullptr), 1);

  SslPtr server(SSL_new(server_ctx.get()));
  SslPtr client(SSL_new(client_ctx.get()));
  ASSERT_TRUE(server && client);
  X509_VERIFY_PARAM* param = SSL_get0_param(client.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, c.client_expects) != 1) {
    ASSERT_EQ(SSL_set1_host(client.get(), c.client_expects), 1);
    SSL_set_tlsext_host_name(client.get(), c.client_expects);
  }
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  bool client_done = false, server_done = false, failed = false;
  for (int round = 0; round < 50 && !(client_done && server_done) && !failed; ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client.get());
      client_done = r == 1;
      failed = r != 1 && SSL_get_error(client.get(), r) != SSL_ERROR_WANT_READ;
    }
    if (!server_done && !failed) {
      const int r = SSL_do_handshake(server.get());
      server_done = r == 1;
      failed = r != 1 && SSL_get_error(server.get(), r) != SSL_ERROR_WANT_READ;
    }
  }

  if (!c.succeeds) {
    EXPECT_FALSE(client_done);
    EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_ERR_HOSTNAME_MISMATCH)
        << X509_verify_cert_error_string(SSL_get_verify_result(client.get()));
    return;
  }
  ASSERT_TRUE(client_done && server_done);
  EXPECT_EQ(SSL_version(client.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
  const STACK_OF(X509)* sent = SSL_get_peer_cert_chain(client.get());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sk_X509_num(sent), 2);  // the leaf and the CA, as the chain holds them
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CertifiedKeyTlsTest,
    ::testing::Values(HandshakeCase{"DnsName", "api.example.test", "api.example.test", true},
                      HandshakeCase{"IpAddress", "127.0.0.1", "127.0.0.1", true},
                      HandshakeCase{"OtherName", "api.example.test", "other.example.test", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelan
