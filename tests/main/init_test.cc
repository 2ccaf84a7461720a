// `init` through the real binary in a temporary install directory, with the
// blob and key piped in and the vault host confirmed through the environment.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "main/config.h"
#include "main/enrolment.h"
#include "support/enrolment.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using test::BlobFields;
using test::Enrolment;
using test::mint_enrolment;
using test::ProcessOptions;
using test::ProcessResult;
using test::TempDir;

// Confirms the vault host when there is no terminal to ask. The NotConfirmed row shows that a
// nullopt here leaves the run unconfirmed.
constexpr const char* kConfirmEnv = "OSTRELAN_PROXY_CONFIRM_VAULT";

// The debug form of the OL-2001 error that carries a blob refusal.
std::string bad_blob_line(std::string_view detail) {
  // Builds the whole expected stderr line, an OL-5005 prefix and then the debug form of the
  // wrapped error. Only the detail string varies from one refusal to the next.
  return "OL-5005: bad enrollment blob: CliError { err: OstrelanError { code: \"OL-2001\", user_msg: \"Enrollment "
         "token is invalid.\", tech_msg: \"Token base64/AEAD/length rejection\", resolution: \"Copy the token exactly "
         "from the vault UI. Generate a new one if needed.\", severity: Error, component: Cli }, detail: \"" +
         std::string(detail) + "\" }\n";
}

// The single detail for any blob that decodes but does not open. The table uses it for a wrong
// key, a short blob, non-JSON text and bad fields alike, so the message does not say which one it
// was.
const std::string kNotAuthenticated = "enrollment blob did not authenticate \u2014 wrong key or corrupt blob";
// The detail for a blob whose pop_pub is absent, null or blank.
const std::string kNoPopKey =
    "this enrollment blob is from before blobs carried the POP key \u2014 make a new client blob in the vault and "
    "connect again";

// The config is written beside the installed binary in the fixture's TempDir, so entries() can
// show exactly which files a run left behind.
class InitCommand : public ::testing::Test {
 protected:
  // dir_ is declared before binary_, so it is built first and its path is ready for the installer.
  InitCommand() : binary_(test::install_proxy(dir_.path())) {}

  fs::path config() const { return dir_ / "ostrelan.conf"; }

  // By default the confirmation names the test host, so only tests about confirmation pass another
  // value or nullopt.
  ProcessResult run_init(const std::string& input, std::optional<std::string> confirm = test::kTestPop) const {
    ProcessOptions options;
    options.stdin_data = input;
    options.env[kConfirmEnv] = std::move(confirm);
    return test::run_process({binary_.string(), "init"}, options);
  }

  // Sorted so the comparisons do not depend on the order the directory is iterated in.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The expected stdout after a successful init. The replica line appears only when one is given,
  // and the Config line shows the path beside the binary.
  std::string summary(std::string_view vault, std::optional<std::string_view> replica = std::nullopt) const {
    std::string out = "Enrolled against vault " + std::string(vault) + "\n";
    if (replica) out += "Replica " + std::string(*replica) + "\n";
    out += "Vault ID " + std::string(test::kTestVaultId) + "\n";
    out += "Config " + config().string() + "\n";
    out += "Try: ostrelan-proxy ca > ca.pem   then   ostrelan-proxy serve\n";
    return out;
  }

  TempDir dir_;
  fs::path binary_;
};

// The two lines arrive in one write, as from printf '%s\n%s\n' "$BLOB" "$KEY".
TEST_F(InitCommand, EnrolsFromTwoPipedLinesAndWritesAConfigThatLoads) {
  const Enrolment e = mint_enrolment();
  const ProcessResult r = run_init(e.blob + "\n" + e.key + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no terminal attached nothing is prompted, so stderr stays empty.
  EXPECT_EQ(r.err, "");  // no prompt without a terminal
  EXPECT_EQ(r.out, summary("https://vault.example.test"));
  // Only the binary and the config are left, so no temporary file survives a successful run.
  EXPECT_EQ(entries(), (std::vector<std::string>{"ostrelan-proxy", "ostrelan.conf"}));
  EXPECT_EQ(test::file_mode(config()), 0600u);

  auto loaded = load_config(config());
  ASSERT_TRUE(loaded) << loaded.error().display();
  const Config& c = loaded->config;
  EXPECT_EQ(c.vault_url.view(), "https://vault.example.test");
  EXPECT_EQ(c.vault_gate_pub.view(), test::kTestPopPub);
  EXPECT_EQ(c.vault_id.view(), test::kTestVaultId);
  EXPECT_EQ(c.agent_id.view(), test::kTestAgentId);
  EXPECT_EQ(c.l2.view(), test::kTestL2);
  // 32 lower-case hex characters, which DrawsTheDeviceIdFromTheRandomSource shows is the hex of 16
  // random bytes.
  EXPECT_EQ(c.device_id.size(), 32u);
  EXPECT_TRUE(std::all_of(c.device_id.view().begin(), c.device_id.view().end(),
                          [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
  EXPECT_TRUE(c.replica_url.empty());
  EXPECT_TRUE(c.replica_gate_pub.empty());
  // The hex vault id from the blob is also held as a 64-bit number for the keys.
  EXPECT_EQ(loaded->keys.vault_id, 0x0123456789abcdefULL);
}

TEST_F(InitCommand, NormalisesWhatTheBlobCarries) {
  BlobFields f;
  f.agent_id = "00112233445566778899AABBCCDDEEFF";
  f.pop = "  vault.example.test//  ";
  // Upper-cased and padded with blanks; the config must end up holding it trimmed and lower-case.
  f.pop_pub = "  " + [] {
    std::string upper = test::kTestPopPub;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    return upper;
  }() + " ";
  f.replica_host = " replica.example.test/// ";
  f.replica_pub = " ABCDEF0123 ";
  // Members the reader does not know, including nested objects and arrays, are accepted and
  // ignored.
  f.extra_members = R"("issued_by":{"name":"ops"},"note":[1,2])";
  const Enrolment e = mint_enrolment(f);
  // Pasted with padding, blanks and a carriage return.
  const ProcessResult r = run_init("  " + e.blob + "==\r\n\t" + e.key + "=\r\n", "  VAULT.Example.TEST ");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, summary("https://vault.example.test", "https://replica.example.test"));

  auto loaded = load_config(config());
  ASSERT_TRUE(loaded) << loaded.error().display();
  const Config& c = loaded->config;
  EXPECT_EQ(c.vault_gate_pub.view(), test::kTestPopPub);  // lower case
  EXPECT_EQ(c.agent_id.view(), test::kTestAgentId);       // lower case
  EXPECT_EQ(c.replica_url.view(), "https://replica.example.test");
  // Unlike pop_pub, the replica key keeps its case.
  EXPECT_EQ(c.replica_gate_pub.view(), "ABCDEF0123");  // stored as given, trimmed
}

TEST_F(InitCommand, AReplicaHostOfSlashesMeansNoReplica) {
  BlobFields f;
  // " / " trims to "/" and then loses its slash, leaving an empty host. The replica and its key
  // are then both dropped.
  f.replica_host = " / ";
  f.replica_pub = "dropped";
  const Enrolment e = mint_enrolment(f);
  const ProcessResult r = run_init(e.blob + "\n" + e.key + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, summary("https://vault.example.test"));
  auto loaded = load_config(config());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->config.replica_url.empty());
  EXPECT_TRUE(loaded->config.replica_gate_pub.empty());
}

// A pop that already has the scheme keeps it twice; the host to confirm is
// what follows the first "https://".
TEST_F(InitCommand, APopWithASchemeIsNotStripped) {
  BlobFields f;
  f.pop = "https://vault.example.test";
  const Enrolment e = mint_enrolment(f);
  const ProcessResult refused = run_init(e.blob + "\n" + e.key + "\n");
  EXPECT_EQ(refused.exit_code, 1);
  // The default confirmation does not match, because the host to confirm is the whole pop, scheme
  // included.
  EXPECT_THAT(refused.err, ::testing::HasSubstr("the token names vault host 'https://vault.example.test'"));

  const ProcessResult r = run_init(e.blob + "\n" + e.key + "\n", "https://vault.example.test");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, summary("https://https://vault.example.test"));
}

TEST_F(InitCommand, EscapesOutsideTextInTheSummary) {
  BlobFields f;
  // The escape must be matched byte for byte by the confirmation. The summary then shows it as the
  // text \x1b.
  f.pop = "vault.example.test\x1b[2J";
  const Enrolment e = mint_enrolment(f);
  const ProcessResult r = run_init(e.blob + "\n" + e.key + "\n", "vault.example.test\x1b[2J");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, summary("https://vault.example.test\\x1b[2J"));
}

TEST_F(InitCommand, ASecondRunStopsBeforePrompting) {
  const Enrolment e = mint_enrolment();
  ASSERT_EQ(run_init(e.blob + "\n" + e.key + "\n").exit_code, 0);
  const std::string before = test::read_file(config());

  // The existing config is detected before stdin is used, and the first run's file is left
  // unchanged byte for byte.
  const ProcessResult again = run_init(e.blob + "\n" + e.key + "\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "OL-5006: " + config().string() + " already exists; delete it to re-initialize\n");
  EXPECT_EQ(test::read_file(config()), before);
}

// Runs that all pass the first check before any of them writes: exactly one
// enrols, every other one is told the configuration exists, and the file is
// whole and owner-only.
TEST(InitRace, ExactlyOneOfManyConcurrentRunsEnrols) {
  constexpr int kRounds = 4;
  constexpr int kRuns = 16;
  const Enrolment e = mint_enrolment();
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const fs::path binary = test::install_proxy(dir.path());
    const fs::path config = dir / "ostrelan.conf";
    std::vector<ProcessResult> results(kRuns);
    std::vector<std::thread> runs;
    // A countdown barrier: each thread decrements, then spins until every thread has, so the
    // sixteen processes start as close together as possible.
    std::atomic<int> waiting{kRuns};
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        ProcessOptions options;
        options.stdin_data = e.blob + "\n" + e.key + "\n";
        options.env[kConfirmEnv] = test::kTestPop;
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();  // start together
        // Each thread writes only its own slot. The joins below make the results visible without a
        // lock.
        results[i] = test::run_process({binary.string(), "init"}, options);
      });
    }
    for (auto& t : runs) t.join();

    int enrolled = 0;
    for (const ProcessResult& r : results) {
      if (r.exit_code == 0) {
        ++enrolled;
        EXPECT_THAT(r.out, ::testing::StartsWith("Enrolled against vault https://vault.example.test\n"));
      } else {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "OL-5006: " + config.string() + " already exists; delete it to re-initialize\n");
      }
    }
    EXPECT_EQ(enrolled, 1) << "round " << round;
    EXPECT_EQ(test::file_mode(config), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Losing runs leave no temporary files behind either.
    EXPECT_EQ(names, (std::vector<std::string>{"ostrelan-proxy", "ostrelan.conf"}));
    auto loaded = load_config(config);
    EXPECT_TRUE(loaded) << loaded.error().display();
  }
}

TEST_F(InitCommand, RefusesASymlinkAtTheConfigPath) {
  // The target does not exist yet, so the link dangles. init must refuse it and must not create
  // the target through it.
  fs::create_symlink(dir_ / "elsewhere", config());
  const Enrolment e = mint_enrolment();
  const ProcessResult dangling = run_init(e.blob + "\n" + e.key + "\n");
  EXPECT_EQ(dangling.exit_code, 1);
  EXPECT_EQ(dangling.err, "OL-5003: " + config().string() + " is a symlink; refusing to write through it\n");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  // Once the target exists, the existing-file check fires first and gives OL-5006 instead of the
  // symlink refusal.
  test::write_file(dir_ / "elsewhere", "");
  const ProcessResult live = run_init(e.blob + "\n" + e.key + "\n");
  EXPECT_EQ(live.exit_code, 1);
  EXPECT_EQ(live.err, "OL-5006: " + config().string() + " already exists; delete it to re-initialize\n");
}

TEST_F(InitCommand, ReportsAFailedWrite) {
  // A directory under the temporary file's name makes creating that file fail with EEXIST (17),
  // and no config may appear.
  fs::create_directory(dir_ / ".ostrelan.conf.tmp");
  const Enrolment e = mint_enrolment();
  const ProcessResult r = run_init(e.blob + "\n" + e.key + "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "OL-5003: OL-2002: creating temp config: File exists (os error 17)\n");
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(InitCommand, RefusesAGroupWritableInstallDirectory) {
  ::chmod(dir_.path().c_str(), 0775);
  // Empty input, yet the directory refusal comes out rather than "key required", so the directory
  // is checked before stdin is read.
  const ProcessResult r = run_init("");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("OL-5009: " + dir_.path().string() + " is group/other-writable (mode 775)"));
  ::chmod(dir_.path().c_str(), 0700);
}

// ---------------------------------------------------------------------------
// Every refusal of the table: its exact line, exit 1, nothing written.

struct Refusal {
  const char* name;
  // Captureless lambdas convert to this pointer. Each row's input is therefore minted when its
  // test runs, not when the table is built.
  std::string (*input)();
  // nullopt leaves the confirmation unset.
  std::optional<std::string> confirm;
  std::string line;
  // gtest prints a parameter by its name instead of dumping its bytes.
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

// Blob line then key line, each ended by a line feed.
std::string piped(const Enrolment& e) { return e.blob + "\n" + e.key + "\n"; }
std::string piped_fields(BlobFields f) { return piped(mint_enrolment(f)); }

class InitRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(InitRefusal, PrintsItsLineAndWritesNothing) {
  TempDir dir;
  const fs::path binary = test::install_proxy(dir.path());
  ProcessOptions options;
  options.stdin_data = GetParam().input();
  options.env[kConfirmEnv] = GetParam().confirm;
  const ProcessResult r = test::run_process({binary.string(), "init"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().line);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Only the binary may remain: no config and no temporary file. A single entry needs no sorting.
  EXPECT_EQ(names, std::vector<std::string>{"ostrelan-proxy"});
}

const std::optional<std::string> kConfirmed = std::string(test::kTestPop);

// Rows run from unreadable input, through decoding and key length, then opening and field checks,
// then host confirmation. An invalid-UTF-8 confirmation counts as none given. A different host is
// quoted trimmed with its BEL shown as \x07, and a prefix of the real host is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, InitRefusal,
    ::testing::Values(
        Refusal{"NoInputAtAll", [] { return std::string(); }, kConfirmed, "OL-5005: enrollment key is required\n"},
        Refusal{"BlobWithoutKey", [] { return mint_enrolment().blob + "\n"; }, kConfirmed,
                "OL-5005: enrollment key is required\n"},
        Refusal{"BlankKey", [] { return mint_enrolment().blob + "\n \t \r\n"; }, kConfirmed,
                "OL-5005: enrollment key is required\n"},
        Refusal{"InvalidUtf8", [] { return std::string("\xff\xfe\n"); }, kConfirmed,
                "OL-5004: read stdin: stream did not contain valid UTF-8\n"},
        Refusal{"KeyNotBase64url",
                [] {
                  // The blob is valid, so it is the key alone that is rejected here.
                  Enrolment e = mint_enrolment();
                  // '+' is outside the base64url alphabet.
                  e.key[3] = '+';
                  return piped(e);
                },
                kConfirmed, bad_blob_line("enrollment blob or key is not base64url")},
        Refusal{"BlobNotBase64url", [] { return "abc/def\n" + mint_enrolment().key + "\n"; }, kConfirmed,
                bad_blob_line("enrollment blob or key is not base64url")},
        // The key's length is judged before the blob is even decoded.
        Refusal{"ShortKeyBeatsABadBlob", [] { return "***\n" + test::random_key_text(16) + "\n"; }, kConfirmed,
                bad_blob_line("enrollment key must be 32 bytes (base64url of a 256-bit key)")},
        Refusal{"AnotherKey", [] { return mint_enrolment().blob + "\n" + test::random_key_text(32) + "\n"; },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"ShortBlob", [] { return test::random_key_text(20) + "\n" + test::random_key_text(32) + "\n"; },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"PlaintextNotJson", [] { return piped(test::seal_enrolment("not json")); }, kConfirmed,
                bad_blob_line(kNotAuthenticated)},
        Refusal{"TrailingText", [] { return piped(test::seal_enrolment(test::blob_json({}) + " x")); }, kConfirmed,
                bad_blob_line(kNotAuthenticated)},
        Refusal{"TrailingGarbageAfterANul",
                [] { return piped(test::seal_enrolment(test::blob_json({}) + std::string("\0garbage", 8))); },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"NoPop",
                [] {
                  // From here on, each row seals crafted JSON with a matching key. A missing or
                  // duplicated or non-string pop and hex fields of the wrong length or alphabet
                  // all share the not-authenticated detail.
                  BlobFields f;
                  f.pop.reset();
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"DuplicateKey",
                [] {
                  BlobFields f;
                  // A second "pop" member beside the normal one; duplicate members are refused.
                  f.extra_members = R"("pop":"evil.example.test")";
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"PopNotAString",
                [] {
                  BlobFields f;
                  f.pop.reset();
                  f.extra_members = R"("pop":7)";
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"AgentIdOf31Hex",
                [] {
                  BlobFields f;
                  // One character short of the 32 hex characters an agent id needs.
                  f.agent_id = std::string(31, 'a');
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"L2NotHex",
                [] {
                  BlobFields f;
                  // 'g' is not a hex digit, though the length is right.
                  f.l2 = std::string(31, 'a') + "g";
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"PopPubOf63Hex",
                [] {
                  BlobFields f;
                  // One short of 64 hex characters.
                  f.pop_pub = std::string(63, 'a');
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNotAuthenticated)},
        Refusal{"NoPopPub",
                [] {
                  BlobFields f;
                  // Absent, null and blank pop_pub all get the separate old-blob message.
                  f.pop_pub.reset();
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNoPopKey)},
        Refusal{"NullPopPub",
                [] {
                  BlobFields f;
                  f.pop_pub_null = true;
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNoPopKey)},
        Refusal{"BlankPopPub",
                [] {
                  BlobFields f;
                  f.pop_pub = "   ";
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line(kNoPopKey)},
        Refusal{"UpperCaseVaultId",
                [] {
                  BlobFields f;
                  // Upper case is refused for the vault id even though
                  // NormalisesWhatTheBlobCarries accepts it for the agent id.
                  f.vault_id = "0123456789ABCDEF";
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line("enrollment blob carries an old-form vault id \u2014 mint a new blob")},
        Refusal{"BlankPop",
                [] {
                  BlobFields f;
                  // Empty once trimmed.
                  f.pop = "  ";
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line("enrollment blob carried an empty pop/host")},
        Refusal{"PopWithALineFeed",
                [] {
                  BlobFields f;
                  // A line feed inside the host is refused with the same empty-host detail.
                  f.pop = "vault.example.test\nevil.test";
                  return piped_fields(f);
                },
                kConfirmed, bad_blob_line("enrollment blob carried an empty pop/host")},
        Refusal{"NotConfirmed", [] { return piped(mint_enrolment()); }, std::nullopt,
                "OL-5005: refusing to enroll non-interactively without confirming the vault host. This blob would "
                "bind the agent to 'vault.example.test', which the key does not vouch for. If that is your vault, "
                "re-run with OSTRELAN_PROXY_CONFIRM_VAULT='vault.example.test'.\n"},
        Refusal{"ConfirmedInvalidUtf8", [] { return piped(mint_enrolment()); }, std::string("vault\xff"),
                "OL-5005: refusing to enroll non-interactively without confirming the vault host. This blob would "
                "bind the agent to 'vault.example.test', which the key does not vouch for. If that is your vault, "
                "re-run with OSTRELAN_PROXY_CONFIRM_VAULT='vault.example.test'.\n"},
        Refusal{"ConfirmedAnotherHost", [] { return piped(mint_enrolment()); }, std::string(" evil.test\x07 "),
                "OL-5005: refusing to enroll: the token names vault host 'vault.example.test' but "
                "OSTRELAN_PROXY_CONFIRM_VAULT says 'evil.test\\x07'. If 'vault.example.test' is genuinely your "
                "vault, set OSTRELAN_PROXY_CONFIRM_VAULT to it; if it is not, the token is not from your vault "
                "\u2014 do not use it.\n"},
        Refusal{"ConfirmedAPrefixOfTheHost", [] { return piped(mint_enrolment()); }, std::string("vault.example"),
                "OL-5005: refusing to enroll: the token names vault host 'vault.example.test' but "
                "OSTRELAN_PROXY_CONFIRM_VAULT says 'vault.example'. If 'vault.example.test' is genuinely your "
                "vault, set OSTRELAN_PROXY_CONFIRM_VAULT to it; if it is not, the token is not from your vault "
                "\u2014 do not use it.\n"},
        Refusal{"HostShownEscaped",
                [] {
                  BlobFields f;
                  f.pop = "vault.example.test\u202e";
                  return piped_fields(f);
                },
                std::nullopt,
                "OL-5005: refusing to enroll non-interactively without confirming the vault host. This blob would "
                "bind the agent to 'vault.example.test\\u{202e}', which the key does not vouch for. If that is your "
                "vault, re-run with OSTRELAN_PROXY_CONFIRM_VAULT='vault.example.test\\u{202e}'.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The enrolment steps in-process, for what the binary cannot be made to show.

TEST(VaultBaseUrl, TrimsAndDropsTrailingSlashesOnly) {
  // Surrounding whitespace is trimmed first, then trailing slashes are dropped. "host / "
  // therefore keeps its inner blank, case is kept, and an existing scheme is not recognised.
  const std::pair<std::string, std::string> cases[] = {
      {"vault.example.test", "https://vault.example.test"},
      {"  Vault.Example.TEST/ \n", "https://Vault.Example.TEST"},
      {"host///", "https://host"},
      {"///", "https://"},
      {"host / ", "https://host "},
      {"https://host/", "https://https://host"},
      {"host/path/", "https://host/path"},
  };
  for (const auto& [host, url] : cases) EXPECT_EQ(vault_base_url(host), url) << host;
}

TEST(OpenEnrollmentBlob, KeepsWhatTheConfigIsBuiltFrom) {
  BlobFields f;
  f.pop = " vault.example.test/ ";
  f.pop_pub = " " + std::string(64, 'A') + "\t";
  f.replica_host = " replica/ ";
  f.replica_pub = " Ab ";
  const Enrolment e = mint_enrolment(f);
  // The blob and key text may carry blanks and '=' padding. pop, replica_host and replica_pub come
  // back untouched, while pop_pub is trimmed but keeps its case, so the rest of the normalising
  // happens in config_from_blob.
  auto blob = open_enrollment_blob(" " + e.blob + "\n", e.key + "==");
  ASSERT_TRUE(blob) << blob.error().code;
  EXPECT_EQ(blob->pop, " vault.example.test/ ");
  EXPECT_EQ(blob->pop_pub, std::string(64, 'A'));
  EXPECT_EQ(blob->replica_host, " replica/ ");
  EXPECT_EQ(blob->replica_pub, " Ab ");
  // Binary fields are decoded: the vault id to a number, agent_id and l2 to bytes.
  EXPECT_EQ(blob->vault_id, 0x0123456789abcdefULL);
  EXPECT_EQ(blob->agent_id[0], 0x00);
  EXPECT_EQ(blob->agent_id[15], 0xff);
  EXPECT_EQ(blob->l2[0], 0x0f);
}

TEST(OpenEnrollmentBlob, RefusesWithTheCodeThatPicksTheMessage) {
  const Enrolment good = mint_enrolment();
  BlobFields no_pop_pub;
  no_pop_pub.pop_pub.reset();
  BlobFields bad_id;
  bad_id.vault_id = "0x23456789abcdef";
  const struct {
    std::string blob, key;
    std::string_view code;
  } cases[] = {
      {good.blob, good.key + "+", "OL-0011"},
      {"***", test::random_key_text(16), "OL-0001"},
      {"***", test::random_key_text(33), "OL-0001"},
      {good.blob + "=x", good.key, "OL-0011"},
      {good.blob, test::random_key_text(32), "OL-0012"},
      {"", good.key, "OL-0012"},
      {mint_enrolment(no_pop_pub).blob, "", "OL-0001"},
  };
  for (const auto& c : cases) {
    auto r = open_enrollment_blob(c.blob, c.key);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code, c.code);
  }
  const Enrolment old = mint_enrolment(no_pop_pub);
  // With a valid key, a blob without pop_pub gets its own code, and a vault id not in bare
  // lower-case hex gets another.
  EXPECT_EQ(open_enrollment_blob(old.blob, old.key).error().code, "OL-0031");
  const Enrolment old_id = mint_enrolment(bad_id);
  EXPECT_EQ(open_enrollment_blob(old_id.blob, old_id.key).error().code, "OL-0028");
}

TEST(ConfigFromBlob, ReportsAFailingRandomSource) {
  const Enrolment e = mint_enrolment();
  auto blob = open_enrollment_blob(e.blob, e.key);
  ASSERT_TRUE(blob);
  // Every draw fails while broken is alive. config_from_blob must return OL-2001 with the source's
  // message in the detail.
  ScopedRandomSource broken(
      [](std::span<std::uint8_t>) -> RandomResult { return RandomError{"getrandom: out of entropy (os error 11)"}; });
  auto config = config_from_blob(*blob);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().err.code, "OL-2001");
  EXPECT_EQ(config.error().detail, "RNG failure: getrandom: out of entropy (os error 11)");
}

TEST(ConfigFromBlob, DrawsTheDeviceIdFromTheRandomSource) {
  BlobFields f;
  // "///" is not empty after trimming, so it passes the empty-host check before its slashes are
  // dropped.
  f.pop = "///";
  const Enrolment e = mint_enrolment(f);
  auto blob = open_enrollment_blob(e.blob, e.key);
  ASSERT_TRUE(blob);
  ScopedRandomSource fixed([](std::span<std::uint8_t> out) -> RandomResult {
    // Byte i becomes 0xf0+i, so 16 bytes read f0 to ff. The device id is their hex in drawing
    // order.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xf0 + i);
    return {};
  });
  auto config = config_from_blob(*blob);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->device_id.view(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(config->vault_url.view(), "https://");  // slashes only pass the empty-host test
}

}  // namespace
}  // namespace ostrelan
