// The Config record's JSON form, load_config's checks in order, and
// write_config_file's temporary file and rename.
#include "main/config.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kVaultUrl = "https://vault.example.test";
constexpr const char* kGatePub = "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f";
constexpr const char* kVaultId = "0123456789abcdef";
constexpr const char* kAgentId = "00112233445566778899aabbccddeeff";
constexpr const char* kL2 = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kDeviceId = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

Config sample_config(bool replica = false) {
  Config c;
  c.vault_url = ZeroizingString(kVaultUrl);
  c.vault_gate_pub = ZeroizingString(kGatePub);
  if (replica) {
    c.replica_url = ZeroizingString("https://replica.example.test");
    c.replica_gate_pub = ZeroizingString("ABCDEF");
  }
  c.vault_id = ZeroizingString(kVaultId);
  c.agent_id = ZeroizingString(kAgentId);
  c.l2 = ZeroizingString(kL2);
  c.device_id = ZeroizingString(kDeviceId);
  return c;
}

const std::string kSixKeyJson = std::string(R"({"vault_url":"https://vault.example.test","vault_gate_pub":")") +
                                kGatePub + R"(","vault_id":"0123456789abcdef","agent_id":")" + kAgentId +
                                R"(","l2":")" + kL2 + R"(","device_id":")" + kDeviceId + R"("})";

void expect_same(const Config& a, const Config& b) {
  EXPECT_EQ(a.vault_url.view(), b.vault_url.view());
  EXPECT_EQ(a.vault_gate_pub.view(), b.vault_gate_pub.view());
  EXPECT_EQ(a.replica_url.view(), b.replica_url.view());
  EXPECT_EQ(a.replica_gate_pub.view(), b.replica_gate_pub.view());
  EXPECT_EQ(a.vault_id.view(), b.vault_id.view());
  EXPECT_EQ(a.agent_id.view(), b.agent_id.view());
  EXPECT_EQ(a.l2.view(), b.l2.view());
  EXPECT_EQ(a.device_id.view(), b.device_id.view());
}

// ---------------------------------------------------------------------------
// JSON form

TEST(ConfigJson, WritesSixKeysWithoutAReplica) {
  auto json = encode_config_json(sample_config());
  ASSERT_TRUE(json);
  EXPECT_EQ(json->view(), kSixKeyJson);
}

TEST(ConfigJson, WritesTheReplicaKeysInTheirPlace) {
  auto json = encode_config_json(sample_config(true));
  ASSERT_TRUE(json);
  EXPECT_THAT(std::string(json->view()),
              HasSubstr(std::string(kGatePub) +
                        R"(","replica_url":"https://replica.example.test","replica_gate_pub":"ABCDEF","vault_id":)"));
}

TEST(ConfigJson, WritesAReplicaKeyOnlyWhenItHasText) {
  Config c = sample_config();
  c.replica_gate_pub = ZeroizingString("ab");
  auto json = encode_config_json(c);
  ASSERT_TRUE(json);
  EXPECT_THAT(std::string(json->view()), HasSubstr(R"(,"replica_gate_pub":"ab","vault_id")"));
  EXPECT_THAT(std::string(json->view()), Not(HasSubstr("replica_url")));
}

TEST(ConfigJson, EscapesStringsAsSerdeJsonDoes) {
  Config c = sample_config();
  c.vault_url = ZeroizingString(std::string_view("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xe2\x80\xae/", 18));
  auto json = encode_config_json(c);
  ASSERT_TRUE(json);
  EXPECT_THAT(std::string(json->view()),
              StartsWith("{\"vault_url\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\xae/\","));

  auto back = parse_config_json(json->view());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->vault_url.view(), c.vault_url.view());
}

TEST(ConfigJson, ReadsBackWhatItWrites) {
  for (const bool replica : {false, true}) {
    const Config c = sample_config(replica);
    auto json = encode_config_json(c);
    ASSERT_TRUE(json);
    auto back = parse_config_json(json->view());
    ASSERT_TRUE(back) << back.error();
    expect_same(*back, c);
  }
}

TEST(ConfigJson, ReadsKeysInAnyOrderWithWhiteSpaceAndKeepsValuesAsStored) {
  const std::string text = " \n{ \"device_id\" : \"d\", \"l2\":\" L2 \", \"agent_id\":\"a\",\t\"vault_id\":\"v\","
                           "\"vault_url\":\"u\" }\r\n ";
  auto c = parse_config_json(text);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->l2.view(), " L2 ");
  EXPECT_EQ(c->vault_url.view(), "u");
  EXPECT_TRUE(c->vault_gate_pub.empty());
  EXPECT_TRUE(c->replica_url.empty());
  EXPECT_TRUE(c->replica_gate_pub.empty());
}

struct JsonRefusal {
  const char* name;
  std::string text;
  std::string message_start;
  friend void PrintTo(const JsonRefusal& r, std::ostream* os) { *os << r.name; }
};

class ConfigJsonRefusal : public ::testing::TestWithParam<JsonRefusal> {};

TEST_P(ConfigJsonRefusal, NamesTheProblem) {
  auto c = parse_config_json(GetParam().text);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error(), StartsWith(GetParam().message_start));
  EXPECT_FALSE(c.error().empty());
}

const std::string kAllButDevice =
    R"("vault_url":"u","vault_gate_pub":"g","replica_url":"","replica_gate_pub":"","vault_id":"v","agent_id":"a","l2":"k")";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigJsonRefusal,
    ::testing::Values(
        JsonRefusal{"MissingDeviceId", "{" + kAllButDevice + "}", "missing field `device_id`"},
        JsonRefusal{"EmptyObjectNamesVaultUrlFirst", "{}", "missing field `vault_url`"},
        JsonRefusal{"RequiredKeysInTheirOrder", R"({"vault_url":"u","agent_id":"a","l2":"k"})",
                    "missing field `vault_id`"},
        JsonRefusal{"UnknownKey", "{" + kAllButDevice + R"(,"device_id":"d","x":"y"})",
                    "unknown field `x`, expected one of `vault_url`, `vault_gate_pub`, `replica_url`, "
                    "`replica_gate_pub`, `vault_id`, `agent_id`, `l2`, `device_id`"},
        JsonRefusal{"DuplicateKey", "{" + kAllButDevice + R"(,"device_id":"d","l2":"again"})",
                    "duplicate field `l2`"},
        JsonRefusal{"WrongType", "{" + kAllButDevice + R"(,"device_id":5})",
                    "invalid type: integer `5`, expected a string"},
        JsonRefusal{"NullIsNotAString", "{" + kAllButDevice + R"(,"device_id":null})",
                    "invalid type: null, expected a string"},
        JsonRefusal{"NotAnObject", R"(["u","g","","","v","a","k","d"])", "invalid type: sequence, expected struct Config"},
        JsonRefusal{"TrailingCharacters", "{" + kAllButDevice + R"(,"device_id":"d"} x)", "trailing characters"},
        JsonRefusal{"TrailingAfterANul", "{" + kAllButDevice + R"(,"device_id":"d"})" + std::string("\0{junk", 6),
                    "trailing characters at line 1 column 133"},
        // With several faults the first in the text is named, not the first by name.
        JsonRefusal{"FirstFaultInTheText", R"({"zeta":1,"alpha":2})", "unknown field `zeta`"},
        JsonRefusal{"WrongTypeBeforeUnknownKey", R"({"device_id":5,"aa":1})",
                    "invalid type: integer `5`, expected a string"},
        JsonRefusal{"UnknownKeyBeforeWrongType", R"({"zz":1,"device_id":5})", "unknown field `zz`"},
        JsonRefusal{"MinusZeroIsNoString", "{" + kAllButDevice + R"(,"device_id":-0})",
                    "invalid type: floating point `-0.0`, expected a string"},
        JsonRefusal{"EmptyText", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// hex_field16

TEST(HexField16, DecodesEitherCase) {
  auto lower = hex_field16("00112233445566778899aabbccddeeff", "agent_id");
  auto upper = hex_field16("00112233445566778899AABBCCDDEEFF", "agent_id");
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  EXPECT_EQ(lower->bytes, upper->bytes);
  EXPECT_EQ((*lower)[0], 0x00);
  EXPECT_EQ((*lower)[10], 0xaa);
  EXPECT_EQ((*lower)[15], 0xff);
}

TEST(HexField16, NamesTheFieldInItsRefusal) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(30, 'a'), "l2 expected 16 bytes, got 15"},
      {std::string(34, 'a'), "l2 expected 16 bytes, got 17"},
      {"", "l2 expected 16 bytes, got 0"},
      {std::string(31, 'a'), "l2 is not valid hex"},
      {std::string(31, 'a') + "g", "l2 is not valid hex"},
      {" " + std::string(31, 'a'), "l2 is not valid hex"},
  };
  for (const auto& [value, message] : cases) {
    auto r = hex_field16(value, "l2");
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().err.code, "OL-2004");
    EXPECT_EQ(r.error().detail, message);
  }
}

// ---------------------------------------------------------------------------
// load_config

class LoadConfig : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "ostrelan.conf"; }

  void write_sealed(std::string_view json, unsigned mode = 0600) const {
    auto sealed = seal_config_file(as_bytes(json));
    ASSERT_TRUE(sealed);
    write_file(path(), std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), mode);
  }

  std::string failure_line() const {
    auto r = load_config(path());
    if (r) return "(loaded)";
    return r.error().display();
  }

  TempDir dir_;
};

TEST_F(LoadConfig, ReturnsTheConfigAndItsKeys) {
  auto json = encode_config_json(sample_config(true));
  ASSERT_TRUE(json);
  write_sealed(json->view());
  auto loaded = load_config(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  expect_same(loaded->config, sample_config(true));

  const AgentKeys& k = loaded->keys;
  EXPECT_EQ(k.vault_id, 0x0123456789abcdefULL);
  EXPECT_EQ(k.l2[0], 0x0f);
  EXPECT_EQ(k.l2[15], 0xf0);
  EXPECT_EQ(k.agent_id[1], 0x11);
  EXPECT_EQ(k.device_id[15], 0xaf);
  EXPECT_TRUE(std::equal(k.l2_prefix.bytes.begin(), k.l2_prefix.bytes.end(), k.l2.bytes.begin()));
}

TEST_F(LoadConfig, ASixKeyFileHasNoReplica) {
  write_sealed(kSixKeyJson);
  auto loaded = load_config(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->config.replica_url.empty());
  EXPECT_TRUE(loaded->config.replica_gate_pub.empty());
}

TEST_F(LoadConfig, AMissingFileSendsTheOperatorToInit) {
  EXPECT_EQ(failure_line(), "OL-5001: " + path().string() + " not found. Run: ostrelan-proxy init");
}

TEST_F(LoadConfig, RefusesSymbolicLinksLiveOrDangling) {
  const std::string expected =
      "OL-5009: " + path().string() + " is a symlink \u2014 refuse to follow it (holds the agent key)";
  fs::create_symlink(dir_ / "nowhere", path());
  EXPECT_EQ(failure_line(), expected);

  fs::remove(path());
  write_sealed(kSixKeyJson);
  fs::rename(path(), dir_ / "real.conf");
  fs::create_symlink(dir_ / "real.conf", path());
  EXPECT_EQ(failure_line(), expected);
}

TEST_F(LoadConfig, RefusesGroupOrOtherAccess) {
  for (const unsigned mode : {0640u, 0604u, 0610u, 0660u}) {
    write_sealed(kSixKeyJson, mode);
    ::chmod(path().c_str(), mode);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%o", mode);
    EXPECT_EQ(failure_line(), "OL-5009: " + path().string() + " is group/other-accessible (mode " + shown +
                                  "); it holds the agent key. Fix: chmod 600 " + path().string());
    fs::remove(path());
  }
  write_sealed(kSixKeyJson, 0400);
  ::chmod(path().c_str(), 0400);
  EXPECT_TRUE(load_config(path()));
}

TEST_F(LoadConfig, RefusesADirectory) {
  fs::create_directory(path());
  ::chmod(path().c_str(), 0700);
  EXPECT_EQ(failure_line(), "OL-5002: OL-2003: opening " + path().string() + ": not a regular file (a directory)");
}

// An owner-only FIFO passes the mode check; opening it must neither wait for
// a writer nor read from one.
TEST_F(LoadConfig, RefusesAFifoPromptly) {
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  std::packaged_task<std::string()> task([this] { return failure_line(); });
  auto line = task.get_future();
  std::thread loader(std::move(task));
  const bool finished = line.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) {
    // Lets a blocked open go on, so the thread can be joined.
    const int writer = ::open(path().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  loader.join();
  ASSERT_TRUE(finished) << "load_config blocked on the FIFO";
  EXPECT_EQ(line.get(), "OL-5002: OL-2003: opening " + path().string() + ": not a regular file (a FIFO)");
}

TEST_F(LoadConfig, ReportsAnOpenFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  write_sealed(kSixKeyJson, 0200);
  ::chmod(path().c_str(), 0200);
  EXPECT_EQ(failure_line(), "OL-5002: OL-2003: opening " + path().string() + ": Permission denied (os error 13)");
}

// A socket passes the owner-only check but cannot be opened, even by root.
TEST_F(LoadConfig, ReportsAnOpenFailureOfASocket) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path().string();
  ASSERT_LT(p.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  EXPECT_EQ(failure_line(), "OL-5002: OL-2003: opening " + p + ": No such device or address (os error 6)");
}

TEST_F(LoadConfig, ReportsDamagedFilesWithTheInnerError) {
  write_sealed(kSixKeyJson);
  std::string bytes = read_file(path());
  bytes[bytes.size() / 2] ^= 0x20;
  write_file(path(), bytes);
  EXPECT_EQ(failure_line(),
            "OL-5002: OL-2004: config decrypt failed: OL-0003: Could not decrypt. The data may be corrupt or the "
            "wrong key was used.");

  write_file(path(), bytes.substr(0, 47));
  EXPECT_EQ(failure_line(),
            "OL-5002: OL-2004: config decrypt failed: OL-0008: Config file is corrupt or truncated.");

  bytes[0] = 'X';
  write_file(path(), bytes);
  EXPECT_EQ(failure_line(),
            "OL-5002: OL-2004: config decrypt failed: OL-0009: Config file is not in Ostrelan format.");
}

// A damaged file must not put the key on standard error: the messages name
// places, never the text of a string.
TEST(ConfigJson, RefusalsQuoteNoSecretBytes) {
  const std::string key = "5e1f0c9a7b3d2e4f6a8c0b1d3e5f7a9c";
  const std::string head = R"({"vault_url":"u","vault_id":"v","agent_id":"a","device_id":"d","l2":)";
  const std::string texts[] = {
      head + "\"" + key + "\x01\"}",  // a raw control character inside the string
      head + "\"" + key + "\\q\"}",   // a bad escape
      head + "\"" + key,               // cut short
      head + key + "}",                // quotes lost
      "\"" + key + "\"",                // the whole text one string
      head + "\"" + key + "\"} " + key,  // trailing text
  };
  for (const auto& text : texts) {
    auto c = parse_config_json(text);
    ASSERT_FALSE(c) << text;
    for (std::size_t at = 0; at + 6 <= key.size(); ++at) {
      ASSERT_EQ(c.error().find(key.substr(at, 6)), std::string::npos) << c.error();
    }
  }
}

TEST_F(LoadConfig, ReportsJsonRefusals) {
  write_sealed(R"({"vault_url":"u","vault_id":"v","agent_id":"a","l2":"k","device_id":"d"})" +
               std::string("\0{junk", 6));
  EXPECT_EQ(failure_line(), "OL-5002: OL-2004: config JSON parse: trailing characters at line 1 column 73");

  write_sealed("");
  EXPECT_THAT(failure_line(), StartsWith("OL-5002: OL-2004: config JSON parse: "));

  write_sealed("{" + kAllButDevice + "}");
  EXPECT_THAT(failure_line(), StartsWith("OL-5002: OL-2004: config JSON parse: missing field `device_id`"));

  write_sealed(R"({"vault_url":"u","vault_id":"v","agent_id":"a","l2":"k","device_id":"d","extra":"x"})");
  EXPECT_THAT(failure_line(), StartsWith("OL-5002: OL-2004: config JSON parse: unknown field `extra`"));
}

TEST_F(LoadConfig, ChecksTheVaultIdThenTheHexFieldsInOrder) {
  const auto with = [](std::string vault_id, std::string agent_id, std::string l2, std::string device_id) {
    return R"({"vault_url":"https://v","vault_id":")" + vault_id + R"(","agent_id":")" + agent_id +
           R"(","l2":")" + l2 + R"(","device_id":")" + device_id + R"("})";
  };
  const std::string bad15 = std::string(30, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {with("0123456789ABCDEF", "x", "x", "x"),
       "vault_id is not a 16-hex vault id (uppercase); a config from before the id change: enrol again"},
      {with("0000000000000000", kAgentId, kL2, kDeviceId),
       "vault_id is not a 16-hex vault id (zero); a config from before the id change: enrol again"},
      {with(kVaultId, "x", "x", "x"), "l2 is not valid hex"},
      {with(kVaultId, bad15, kL2, "x"), "agent_id expected 16 bytes, got 15"},
      {with(kVaultId, kAgentId, kL2, bad15 + "zz"), "device_id is not valid hex"},
  };
  for (const auto& [json, detail] : cases) {
    write_sealed(json);
    EXPECT_EQ(failure_line(), "OL-5002: OL-2004: " + detail);
  }
}

// ---------------------------------------------------------------------------
// write_config_file

class WriteConfig : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "ostrelan.conf"; }
  fs::path temp() const { return dir_ / ".ostrelan.conf.tmp"; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string written_json() const {
    const std::string bytes = read_file(path());
    auto opened = open_config_file(as_bytes(bytes));
    return opened ? std::string(as_text(*opened)) : "(unreadable)";
  }

  TempDir dir_;
};

TEST_F(WriteConfig, LeavesExactlyOneOwnerOnlyFileThatLoadsBack) {
  ASSERT_TRUE(write_config_file(path(), sample_config(true)));
  EXPECT_EQ(entries(), std::vector<std::string>{"ostrelan.conf"});
  EXPECT_EQ(file_mode(path()), 0600u);
  auto loaded = load_config(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  expect_same(loaded->config, sample_config(true));
}

TEST_F(WriteConfig, SealsTheSixKeyFormWithoutAReplica) {
  ASSERT_TRUE(write_config_file(path(), sample_config()));
  EXPECT_EQ(written_json(), kSixKeyJson);
}

TEST_F(WriteConfig, ReplacesAStaleTemporaryFile) {
  write_file(temp(), "left over from a crash", 0644);
  ASSERT_TRUE(write_config_file(path(), sample_config()));
  EXPECT_EQ(entries(), std::vector<std::string>{"ostrelan.conf"});
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_EQ(written_json(), kSixKeyJson);
}

TEST_F(WriteConfig, ReplacesAStaleTemporarySymlinkWithoutWritingThroughIt) {
  TempDir elsewhere;
  const fs::path victim = elsewhere / "victim";
  write_file(victim, "untouched", 0644);
  fs::create_symlink(victim, temp());
  ASSERT_TRUE(write_config_file(path(), sample_config()));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(entries(), std::vector<std::string>{"ostrelan.conf"});
  EXPECT_EQ(fs::symlink_status(path()).type(), fs::file_type::regular);
  EXPECT_EQ(written_json(), kSixKeyJson);
}

TEST_F(WriteConfig, CreatesMissingParentDirectories) {
  const fs::path nested = dir_ / "a" / "b" / "ostrelan.conf";
  ASSERT_TRUE(write_config_file(nested, sample_config()));
  EXPECT_TRUE(load_config(nested));
}

struct WriteFailure {
  const char* name;
  // Prepares the directory and returns the path to write.
  fs::path (*prepare)(const fs::path& dir);
  std::string (*expected)(const fs::path& dir);
  friend void PrintTo(const WriteFailure& f, std::ostream* os) { *os << f.name; }
};

class WriteConfigFailure : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(WriteConfigFailure, ReportsTheStep) {
  TempDir dir;
  const fs::path target = GetParam().prepare(dir.path());
  auto r = write_config_file(target, sample_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.code, "OL-2002");
  EXPECT_EQ(r.error().display(), "OL-2002: " + GetParam().expected(dir.path()));
  EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(target)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteConfigFailure,
    ::testing::Values(
        WriteFailure{"ParentIsAFile",
                     [](const fs::path& d) {
                       write_file(d / "file", "");
                       return d / "file" / "ostrelan.conf";
                     },
                     [](const fs::path& d) { return "creating " + (d / "file").string() + " failed: File exists (os error 17)"; }},
        WriteFailure{"AncestorIsAFile",
                     [](const fs::path& d) {
                       write_file(d / "file", "");
                       return d / "file" / "sub" / "ostrelan.conf";
                     },
                     [](const fs::path& d) {
                       return "creating " + (d / "file" / "sub").string() + " failed: Not a directory (os error 20)";
                     }},
        WriteFailure{"ParentIsASymlink",
                     [](const fs::path& d) {
                       fs::create_directory(d / "real");
                       fs::create_directory_symlink(d / "real", d / "link");
                       return d / "link" / "ostrelan.conf";
                     },
                     [](const fs::path& d) {
                       return "config parent " + (d / "link").string() + " is a symlink \u2014 refuse to write through it";
                     }},
        WriteFailure{"TemporaryNameIsADirectory",
                     [](const fs::path& d) {
                       fs::create_directory(d / ".ostrelan.conf.tmp");
                       return d / "ostrelan.conf";
                     },
                     [](const fs::path&) { return std::string("creating temp config: File exists (os error 17)"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever holds the name already (a file, a directory, a dangling link) is
// never replaced, and the write leaves nothing of its own behind.
TEST_F(WriteConfig, NeverReplacesWhatHoldsTheName) {
  const std::vector<std::function<void()>> occupants = {
      [this] { write_file(path(), "the first configuration"); },
      [this] { fs::create_directories(path() / "inside"); },
      [this] { fs::create_symlink(dir_ / "nowhere", path()); },
  };
  for (const auto& occupy : occupants) {
    occupy();
    const auto before = fs::symlink_status(path()).type();
    auto r = write_config_file(path(), sample_config());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().name_taken);
    EXPECT_EQ(r.error().display(),
              "OL-2002: " + path().string() + " already exists; delete it to re-initialize");
    EXPECT_EQ(fs::symlink_status(path()).type(), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"ostrelan.conf"});
    fs::remove_all(path());
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// Many writers at once, each under the one temporary name: exactly one wins,
// and its whole file is what the name holds.
TEST_F(WriteConfig, ConcurrentWritersLeaveOneWholeFile) {
  constexpr int kWriters = 16;
  std::vector<std::thread> threads;
  std::atomic<int> written{0};
  std::atomic<int> taken{0};
  std::atomic<int> other{0};
  std::vector<std::string> device_ids(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    device_ids[i] = id;
    threads.emplace_back([&, i] {
      Config c = sample_config();
      c.device_id = ZeroizingString(device_ids[i]);
      auto r = write_config_file(path(), c);
      (r ? written : r.error().name_taken ? taken : other)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(taken.load(), kWriters - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"ostrelan.conf"});
  auto loaded = load_config(path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_NE(std::find(device_ids.begin(), device_ids.end(), std::string(loaded->config.device_id.view())),
            device_ids.end());
}

}  // namespace
}  // namespace ostrelan
