// Enrolment material sealed outside this code (Python's cryptography and json,
// the test gate's minter): the real binary's `init` opens it and keeps the
// gate, the vault id and the replica. `init` never contacts a gate, so none runs.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"

namespace ostrelan {
namespace {

TEST(IndependentlySealedEnrolment, InitOpensItAndKeepsTheReplica) {
  const std::string host = "127.0.0.1:4443";
  const std::string replica = "127.0.0.1:4444";
  const std::string pub(64, 'a');
  const test::GateIdentity identity;
  test::TempDir dir;
  const auto proxy = test::install_proxy(dir.path());
  const auto enrolment = test::mint_gate_enrolment(host, pub, identity, replica, std::string(64, 'b'));

  test::ProcessOptions o;
  o.stdin_data = enrolment.blob + "\n" + enrolment.key + "\n";
  o.env["OSTRELAN_PROXY_CONFIRM_VAULT"] = host;
  auto r = test::run_process({proxy.string(), "init"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Enrolled against vault https://" + host + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Vault ID " + identity.vault_id_hex + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Replica https://" + replica + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ostrelan
