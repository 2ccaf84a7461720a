// The test gate mints enrolment material the way the vault does; the real
// binary's `init` must accept it and name the gate.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"

namespace ostrelan {
namespace {

TEST(TestGateEnrolment, InitEnrolsAgainstTheGate) {
  test::TestGate gate;
  test::TempDir dir;
  const auto proxy = test::install_proxy(dir.path());
  const auto enrolment = test::mint_gate_enrolment(gate.host(), gate.public_key_hex(), gate.identity());

  test::ProcessOptions o;
  o.stdin_data = enrolment.blob + "\n" + enrolment.key + "\n";
  o.env["OSTRELAN_PROXY_CONFIRM_VAULT"] = gate.host();
  auto r = test::run_process({proxy.string(), "init"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Enrolled against vault " + gate.base_url() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Vault ID " + gate.identity().vault_id_hex + "\n"), std::string::npos) << r.out;
}

TEST(TestGateEnrolment, AReplicaIsCarriedWhenGiven) {
  test::TestGate gate;
  test::TestGate replica;
  test::TempDir dir;
  const auto proxy = test::install_proxy(dir.path());
  const auto enrolment = test::mint_gate_enrolment(gate.host(), gate.public_key_hex(), gate.identity(),
                                                   replica.host(), replica.public_key_hex());
  test::ProcessOptions o;
  o.stdin_data = enrolment.blob + "\n" + enrolment.key + "\n";
  o.env["OSTRELAN_PROXY_CONFIRM_VAULT"] = gate.host();
  auto r = test::run_process({proxy.string(), "init"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Replica " + replica.base_url() + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ostrelan
