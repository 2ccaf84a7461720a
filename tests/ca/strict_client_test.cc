// Clients that verify strictly accept the minted leaves: Python's ssl module
// with VERIFY_X509_STRICT (the default of create_default_context from Python
// 3.13 on; set by hand on older ones) completes a real TLS 1.3 handshake on
// 127.0.0.1 against a server that presents a CertifiedKey through
// SSL_use_cert_and_key, and `openssl verify -x509_strict` accepts each leaf.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "ca/ca_state.h"
#include "openssl_cli.h"
#include "platform/unique_fd.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;

// Connects, verifies strictly against the CA file and prints the protocol.
constexpr const char* kStrictClient = R"(
import socket, ssl, sys
cafile, port, host = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
ctx.verify_flags |= ssl.VERIFY_X509_STRICT
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
try:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        with ctx.wrap_socket(sock, server_hostname=host) as tls:
            print(tls.version())
except ssl.SSLCertVerificationError as e:
    print("verify failed:", e.verify_message)
    sys.exit(1)
)";

// One TLS 1.3 handshake served on 127.0.0.1 with the leaf as the tunnel
// presents it: the parsed chain objects and key, no re-encoding.
class OneShotTlsServer {
 public:
  explicit OneShotTlsServer(const CertifiedKey& leaf) : ctx_(SSL_CTX_new(TLS_server_method())) {
    // A client that hangs up first makes the closing alert a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    if (!ctx_) return;
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (std::size_t i = 1; i < leaf.chain.size(); ++i) sk_X509_push(chain, leaf.chain[i].get());
    loaded_ = SSL_CTX_use_cert_and_key(ctx_.get(), leaf.leaf(), leaf.key.get(), chain, 1) == 1;
    sk_X509_free(chain);  // the context holds its own references

    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotTlsServer() {
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return loaded_ && port_ != 0; }
  int port() const { return port_; }

 private:
  void serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return;
    const UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn) return;
    const timeval timeout{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), conn.get()) != 1) return;
    if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  SslCtxPtr ctx_;
  bool loaded_ = false;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

struct StrictCase {
  const char* name;
  const char* host;
  friend void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }
};

class StrictClientTest : public ::testing::TestWithParam<StrictCase> {
 protected:
  void SetUp() override {
    auto ca = load_or_create_ca(dir_.path());
    ASSERT_TRUE(ca) << ca.error().display();
    ca_ = *ca;
  }

  fs::path ca_file() const { return dir_ / "ca-cert.pem"; }

  test::TempDir dir_;
  CaHandle ca_;
};

// Debian's interpreter, and Python 3.13 (strict by default) where installed.
TEST_P(StrictClientTest, PythonCompletesATls13HandshakeVerifyingStrictly) {
  auto leaf = mint_leaf_cert(*ca_, GetParam().host);
  ASSERT_TRUE(leaf) << leaf.error().display();
  for (const char* python : {test::kPython, "/usr/bin/python3.13"}) {
    if (::access(python, X_OK) != 0) continue;
    OneShotTlsServer server(**leaf);
    ASSERT_TRUE(server.ready());
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    const test::ProcessResult r = test::run_process(
        {python, "-c", kStrictClient, ca_file().string(), std::to_string(server.port()), GetParam().host}, options);
    EXPECT_EQ(r.exit_code, 0) << python << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "TLSv1.3\n") << python;
  }
}

TEST_P(StrictClientTest, OpensslVerifiesTheLeafStrictly) {
  auto leaf = mint_leaf_cert(*ca_, GetParam().host);
  ASSERT_TRUE(leaf) << leaf.error().display();
  const fs::path leaf_file = dir_ / "leaf.pem";
  test::write_file(leaf_file, test::pem_of((*leaf)->leaf()));
  const bool ip = std::string_view(GetParam().host).find_first_not_of("0123456789.:") == std::string_view::npos;
  const std::string out =
      test::openssl_ok({"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", ca_file().string(),
                        ip ? "-verify_ip" : "-verify_hostname", GetParam().host, leaf_file.string()});
  EXPECT_EQ(out, leaf_file.string() + ": OK\n");
}

INSTANTIATE_TEST_SUITE_P(Hosts, StrictClientTest,
                         ::testing::Values(StrictCase{"Localhost", "localhost"}, StrictCase{"Ipv4", "127.0.0.1"},
                                           StrictCase{"Ipv6", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelan
