// Where the upstream client's root certificates come from, and how they load.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <vector>
#include <optional>
#include <string>

#include "ca/ca_state.h"
#include "core/unique_handle.h"
#include "support/temp_dir.h"
#include "upstream/upstream_tls.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct EnvCase {
  const char* name;
  const char* cert_file;
  const char* cert_dir;
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  friend void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }
};

class RootSourcesFromEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(RootSourcesFromEnv, UsesOnlyWhatTheVariablesName) {
  const auto& p = GetParam();
  ScopedEnv file("SSL_CERT_FILE", p.cert_file);
  ScopedEnv dir("SSL_CERT_DIR", p.cert_dir);
  const auto sources = root_sources_from_env();
  EXPECT_EQ(sources.files, p.files);
  EXPECT_EQ(sources.dirs, p.dirs);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, RootSourcesFromEnv,
    ::testing::Values(EnvCase{"FileOnly", "/x/roots.pem", nullptr, {"/x/roots.pem"}, {}},
                      EnvCase{"EmptyFileStillCounts", "", nullptr, {""}, {}},
                      EnvCase{"DirListSkipsEmptyParts", nullptr, ":/a::/b:", {}, {"/a", "/b"}},
                      EnvCase{"Both", "/f.pem", "/d", {"/f.pem"}, {"/d"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootSources, WithoutTheVariablesTheUsualPlacesThatExist) {
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", "::");  // names no directory
  std::vector<fs::path> files, dirs;
  if (fs::exists("/usr/local/etc/ssl/cert.pem")) files.emplace_back("/usr/local/etc/ssl/cert.pem");
  for (const char* d : {"/etc/ssl/certs", "/usr/local/share/certs"}) {
    if (fs::exists(d)) dirs.emplace_back(d);
  }
  const auto sources = root_sources_from_env();
  EXPECT_EQ(sources.files, files);
  EXPECT_EQ(sources.dirs, dirs);
}

class RootLoading : public ::testing::Test {
 protected:
  // The PEM of a fresh CA certificate.
  std::string fresh_ca_pem() {
    auto& dir = ca_dirs_.emplace_back();
    auto ca = load_or_create_ca(dir.path());
    if (!ca) std::abort();
    return (*ca)->cert_pem;
  }

  std::size_t load(const RootSources& sources) {
    X509StorePtr store(X509_STORE_new());
    const std::size_t added = load_root_certificates(store.get(), sources);
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()))), added);
    return added;
  }

  std::list<test::TempDir> ca_dirs_;
  test::TempDir dir_;
};

TEST_F(RootLoading, ReadsEveryCertificateAndSkipsWhatDoesNotParse) {
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcI\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgcI\n-----END PRIVATE KEY-----\n";
  test::write_file(dir_ / "bundle.pem",
                   "comment line\n" + fresh_ca_pem() + "between\n" + key + bad_der + fresh_ca_pem(), 0644);
  EXPECT_EQ(load(RootSources{{dir_ / "bundle.pem"}, {}}), 2u);
}

TEST_F(RootLoading, ReadsEveryRegularFileOfADirectoryFollowingLinks) {
  fs::create_directories(dir_ / "certs" / "nested");
  test::write_file(dir_ / "certs" / "a.pem", fresh_ca_pem(), 0644);
  test::write_file(dir_ / "outside.pem", fresh_ca_pem(), 0644);
  fs::create_symlink(dir_ / "outside.pem", dir_ / "certs" / "b.0");
  fs::create_symlink(dir_ / "missing.pem", dir_ / "certs" / "dangling.0");
  test::write_file(dir_ / "certs" / "nested" / "c.pem", fresh_ca_pem(), 0644);  // not read: no recursion
  test::write_file(dir_ / "certs" / "notes.txt", "not a certificate\n", 0644);
  EXPECT_EQ(load(RootSources{{}, {dir_ / "certs"}}), 2u);
}

TEST_F(RootLoading, MissingPlacesAddNothingAndFailNothing) {
  EXPECT_EQ(load(RootSources{{dir_ / "none.pem", ""}, {dir_ / "no-dir", dir_.path()}}), 0u);
}

TEST(UpstreamTlsContext, IsTls13OnlyAndVerifiesThePeer) {
  auto ctx = make_upstream_tls_context(RootSources{});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->get()))), 0);
}

}  // namespace
}  // namespace ostrelan
