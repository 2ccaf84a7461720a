/*
 * Runs a Python test gate as a child process and steers it through files in a private state
 * directory. The constructor spawns "serve" with a pipe on its standard input as a lifeline, then
 * reads one line from its standard output giving the port, CA path and 32-byte public key.
 * Construction throws if that line does not arrive within 60 seconds or does not parse. Tests
 * change the gate's behaviour by rewriting control.json through set_entries, set_route and
 * clear_routes, and read what it received from requests.jsonl. One process-wide CA, made once by
 * "make-ca", is installed as SSL_CERT_FILE.
 */
#include "support/test_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/hex.h"
#include "support/process.h"

// Passed unchanged to posix_spawn, so the gate inherits the SSL_CERT_FILE that trusted_ca_file
// sets.
extern char** environ;

namespace ostrelan::test {

namespace fs = std::filesystem;

// stoull parses base 16 and throws on text with no hex digits or on a value wider than 64 bits.
// agent_id and l2 require exactly 32 hex digits.
std::uint64_t GateIdentity::vault_id() const { return std::stoull(vault_id_hex, nullptr, 16); }
std::array<std::uint8_t, 16> GateIdentity::agent_id() const { return from_hex_array<16>(agent_id_hex); }
std::array<std::uint8_t, 16> GateIdentity::l2() const { return from_hex_array<16>(l2_hex); }

// From the build system, not __FILE__: a compiler cache may compile with relative paths.
fs::path TestGate::script_path() { return fs::path(OSTRELAN_TEST_SUPPORT_DIR) / "test_gate.py"; }

// The function-local statics make the CA once per process, on the first call. If make-ca fails,
// the exception leaves file uninitialised, so a later call tries again. setenv points this
// process's TLS at the CA file, and unsetting SSL_CERT_DIR leaves that file as its only
// certificate source.
const fs::path& TestGate::trusted_ca_file() {
  static TempDir dir;
  static const fs::path file = [] {
    auto r = run_process({kPython, script_path().string(), "make-ca", dir.path().string()});
    if (r.exit_code != 0) throw std::runtime_error("test gate make-ca failed: " + r.err);
    fs::path f = dir / "ca-cert.pem";
    ::setenv("SSL_CERT_FILE", f.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return f;
  }();
  return file;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
std::uint16_t TestGate::closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);  // bound, never listened: connections to it are refused
  return ntohs(a.sin_port);
}

TestGate::TestGate() : TestGate(TestGateOptions{}) {}

// With untrusted_ca, trusted_ca_file still runs so the environment is set, but the gate gets a
// fresh CA directory whose certificate the process does not trust. write_control runs before the
// spawn so control.json exists when the gate starts.
TestGate::TestGate(TestGateOptions options) : options_(std::move(options)) {
  fs::path ca_dir;
  if (options_.untrusted_ca) {
    trusted_ca_file();  // the process still trusts its usual CA, just not this one
    own_ca_.emplace();
    ca_dir = own_ca_->path();
  } else {
    ca_dir = trusted_ca_file().parent_path();
  }
  write_control();

  std::vector<std::string> args = {kPython,
                                   script_path().string(),
                                   "serve",
                                   "--lifeline",
                                   "--state",
                                   state_.path().string(),
                                   "--ca",
                                   ca_dir.string(),
                                   "--vault-id",
                                   options_.identity.vault_id_hex,
                                   "--agent-id",
                                   options_.identity.agent_id_hex,
                                   "--l2",
                                   options_.identity.l2_hex};
  if (options_.static_key_hex) {
    args.push_back("--static-key");
    args.push_back(*options_.static_key_hex);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], lifeline[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
  // The pipe ends are close-on-exec. The dup2 actions clear that flag only on the copies at
  // descriptors 0 and 1. Standard error is inherited unchanged.
  int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(lifeline[0]);
  lifeline_ = lifeline[1];  // closed by our destructor or by the kernel when this process dies
  if (rc != 0) {
    ::close(out[0]);
    ::close(lifeline_);  // a throwing constructor runs no destructor
    lifeline_ = -1;
    throw std::runtime_error("cannot start the test gate");
  }

  // The first line: "PORT CA_PATH PUBHEX".
  std::string line;
  // Reads until a newline arrives, end of file, a poll failure, or 60 seconds pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::istringstream in(line);
  std::string ca, pub;
  int port = 0;
  // The key must be 64 hex digits, that is 32 bytes. On failure the gate is killed and reaped and
  // the lifeline closed here, since no destructor runs after a throwing constructor.
  if (!(in >> port >> ca >> pub) || pub.size() != 64) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(lifeline_);
    lifeline_ = -1;
    throw std::runtime_error("the test gate did not start: '" + line + "'");
  }
  port_ = static_cast<std::uint16_t>(port);
  ca_file_ = ca;
  public_key_ = from_hex_array<32>(pub);
}

// The lifeline is closed first, then the gate gets SIGTERM and is reaped, with waitpid retried
// after EINTR.
TestGate::~TestGate() {
  if (lifeline_ >= 0) ::close(lifeline_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TestGate::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TestGate::base_url() const { return "https://" + host(); }
std::string TestGate::gate_url() const { return base_url() + "/gate"; }
std::string TestGate::public_key_hex() const { return to_hex(public_key_); }

// Writes a temporary file and renames it over control.json in the same directory. rename replaces
// the file in one step, so the gate reads either the old content or the new.
void TestGate::write_control() {
  const fs::path tmp = state_ / "control.json.tmp";
  write_file(tmp, control_.dump());
  fs::rename(tmp, state_ / "control.json");  // the gate never sees half a file
}

// control_ accumulates every setting, and each setter rewrites the whole file. Setting entries
// keeps any routes, and clear_routes drops only the routes key.
void TestGate::set_entries(const nlohmann::json& entries) {
  control_["entries"] = entries;
  write_control();
}

void TestGate::set_route(const std::string& path, const nlohmann::json& action) {
  control_["routes"][path] = action;
  write_control();
}

void TestGate::clear_routes() {
  control_.erase("routes");
  write_control();
}

// Rereads the whole file on each call. A final line without its newline makes getline set eofbit,
// so that line is skipped; a line that ends in a newline does not set it. A complete line that is
// not valid JSON makes parse throw.
std::vector<nlohmann::json> TestGate::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(state_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A line still being written has no end yet; it is read next time.
    if (in.eof()) break;
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Polls every 20 ms and returns true as soon as at least n requests are logged, or false once the
// limit passes.
bool TestGate::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (requests().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the script's mint-enrolment command and adds the replica options only when they are given.
// The output must hold two whitespace-separated tokens, blob then key. key_bytes is left empty.
Enrolment mint_enrolment(const std::string& host, const std::string& pub_hex, const GateIdentity& identity,
                         const std::optional<std::string>& replica_host,
                         const std::optional<std::string>& replica_pub) {
  std::vector<std::string> args = {kPython,    TestGate::script_path().string(),
                                   "mint-enrolment", "--host",
                                   host,       "--pub",
                                   pub_hex,    "--vault-id",
                                   identity.vault_id_hex, "--agent-id",
                                   identity.agent_id_hex, "--l2",
                                   identity.l2_hex};
  if (replica_host) {
    args.push_back("--replica-host");
    args.push_back(*replica_host);
  }
  if (replica_pub) {
    args.push_back("--replica-pub");
    args.push_back(*replica_pub);
  }
  auto r = run_process(args);
  if (r.exit_code != 0) throw std::runtime_error("mint-enrolment failed: " + r.err);
  std::istringstream in(r.out);
  Enrolment e;
  in >> e.blob >> e.key;
  return e;
}

}  // namespace ostrelan::test
