/*
 * Encodes, decodes, loads and writes the sealed configuration file. Loading refuses a symlink or a
 * group/other-accessible file, reads a regular file without blocking, unseals it with
 * open_config_file, parses the JSON strictly, and decodes vault_id, l2, agent_id and device_id
 * into AgentKeys. Writing encodes and seals first. Then, under an exclusive flock on the parent
 * directory, it creates a private temp file, writes and syncs it, and hard-links it to the final
 * name, so an existing file is never replaced. Unseal-path errors are wrapped as OL-5002, and
 * write failures carry OL-2002.
 */
#include "main/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/config_file.h"
#include "core/json_record.h"
#include "ids/vault_id.h"
#include "main/install_dir.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

CliError config_error(std::string detail) { return CliError{errors::OL_2004, std::move(detail)}; }
ConfigWriteError write_error(std::string detail) { return {{errors::OL_2002, std::move(detail)}}; }

// Called only for a non-regular file, so there is no case for regular files; a symlink already
// fails at open because of O_NOFOLLOW.
const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

// Writers of one configuration take turns on its directory: each removes a
// stale temporary file and creates its own under the one fixed name, so two
// at once would write through each other's file.
class DirectoryLock {
 public:
  // An empty path means the current directory. The lock lasts as long as fd_, because flock locks
  // belong to the open file description and closing it releases them.
  explicit DirectoryLock(const std::filesystem::path& dir)
      : fd_(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) {
      error_ = errno;
      return;
    }
    // Retries only when a signal interrupts the wait; any other errno is kept in error_, and then
    // the lock is not held.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  }
  int error() const { return error_; }  // 0 once held; released with the descriptor

 private:
  UniqueFd fd_;
  int error_ = 0;
};

// mkdir -p with 0777 (the umask applies); an existing directory is fine.
int create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  // Only ENOENT means a missing parent. The recursion stops at a path with no parent, or at a root
  // whose parent_path equals itself. For example, a/b/c with none of them existing creates a, then
  // a/b, then a/b/c.
  if (err == ENOENT && dir.has_relative_path() && dir.has_parent_path() && dir.parent_path() != dir) {
    if (const int parent = create_dir_all(dir.parent_path()); parent != 0) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat st {};
  // A failing mkdir still counts as success when a directory is already there, as with EEXIST or
  // another creator winning a race. An existing non-directory returns the mkdir error.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Writes everything, repeating after short and interrupted writes. 0 or an errno;
// -1 for a write that accepted nothing.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that accepts zero bytes would otherwise loop forever. Returning -1 keeps this case
    // apart from every errno, which is always positive.
    if (n == 0) return -1;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The rename is durable only once the directory entry is on disk. Some file
// systems cannot sync a directory; the file itself is already complete, so a
// failure here does not undo a finished write.
void sync_directory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)fsync_retrying(fd.get());
}

std::string temp_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // Falls back to a fixed name when the file name is empty, a dot entry or not UTF-8; otherwise
  // "ostrelan.conf" gives ".ostrelan.conf.tmp".
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return ".config.tmp";
  return "." + name + ".tmp";
}

}  // namespace

boost::system::result<ZeroizingString, std::string> encode_config_json(const Config& config) {
  // Members are listed in kConfigKeys order, and pointers avoid copying the secret texts.
  const std::pair<std::string_view, const ZeroizingString*> members[] = {
      {"vault_url", &config.vault_url}, {"vault_gate_pub", &config.vault_gate_pub},
      {"replica_url", &config.replica_url}, {"replica_gate_pub", &config.replica_gate_pub},
      {"vault_id", &config.vault_id}, {"agent_id", &config.agent_id},
      {"l2", &config.l2}, {"device_id", &config.device_id}};
  ZeroizingString out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    // Only the two replica members may be omitted, and only when empty. Every other member is
    // written even if empty, so the output holds every key parse_config_json requires.
    if ((key == "replica_url" || key == "replica_gate_pub") && value->empty()) continue;
    // The error names the key but never its value, since the value may be the secret key.
    if (!is_valid_utf8(value->view())) {
      std::string why = "`";
      why.append(key).append("` is not valid UTF-8");
      return {boost::system::in_place_error, std::move(why)};
    }
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value->view());
  }
  out.push_back('}');
  return out;
}

CliResult<SecretArray<16>> hex_field16(std::string_view value, std::string_view name) {
  // An odd length cannot form hex pairs. The size check after decoding catches the rest; for
  // example, 30 hex digits yield "expected 16 bytes, got 15".
  if (value.size() % 2 != 0) return config_error(std::string(name) + " is not valid hex");
  SecretBytes decoded;
  decoded.reserve(value.size() / 2);
  for (std::size_t i = 0; i < value.size(); i += 2) {
    auto hi = hex_digit_value(static_cast<std::uint8_t>(value[i]));
    auto lo = hex_digit_value(static_cast<std::uint8_t>(value[i + 1]));
    if (!hi || !lo) return config_error(std::string(name) + " is not valid hex");
    // The high nibble comes first, so "a3" gives 0xa3.
    decoded.push_back(static_cast<std::uint8_t>((*hi << 4) | *lo));
  }
  if (decoded.size() != 16) {
    return config_error(std::string(name) + " expected 16 bytes, got " + std::to_string(decoded.size()));
  }
  SecretArray<16> out;
  std::copy(decoded.begin(), decoded.end(), out.bytes.begin());
  return out;
}

ProxyResult<LoadedConfig> load_config(const std::filesystem::path& path) {
  const std::string shown = path_text(path);
  struct stat st {};
  // This lstat catches a symlink before stat would follow it. The stat then separates a missing
  // file (OL-5001), and the second lstat fills st with the entry's own mode for the permission
  // check.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return ProxyError{"OL-5009", shown + " is a symlink \u2014 refuse to follow it (holds the agent key)"};
  }
  if (::stat(path.c_str(), &st) != 0) return ProxyError{"OL-5001", shown + " not found. Run: ostrelan-proxy init"};
  if (::lstat(path.c_str(), &st) != 0) return ProxyError{"OL-5009", "stat " + shown + ": " + os_error_text(errno)};
  if (S_ISLNK(st.st_mode)) return ProxyError{"OL-5009", shown + " is a symlink \u2014 refuse"};
  // Any group or other permission bit, for example mode 0640, refuses the file.
  if ((st.st_mode & 0077) != 0) {
    return ProxyError{"OL-5009", shown + " is group/other-accessible (mode " + mode_text(st.st_mode) +
                                     "); it holds the agent key. Fix: chmod 600 " + shown};
  }

  // Errors inside the lambda come back as CliError and are wrapped once as OL-5002 below.
  auto unsealed = [&]() -> CliResult<LoadedConfig> {
    std::vector<std::uint8_t> data;
    {
      // Without blocking, and only a regular file: a FIFO in its place would
      // otherwise hold the open until some writer came along.
      const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!fd) return CliError{errors::OL_2003, "opening " + shown + ": " + os_error_text(errno)};
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0) {
        return CliError{errors::OL_2003, "opening " + shown + ": " + os_error_text(errno)};
      }
      // O_NONBLOCK lets a FIFO open return at once; this check then refuses it, and every other
      // non-regular type, before any read.
      if (!S_ISREG(opened.st_mode)) {
        return CliError{errors::OL_2003, "opening " + shown + ": not a regular file (" +
                                             file_type_name(opened.st_mode) + ")"};
      }
      std::uint8_t chunk[8192];
      for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          return CliError{errors::OL_2003, "reading " + shown + ": " + os_error_text(errno)};
        }
        // Only a zero-byte read ends the loop; a short read just appends what came and reads
        // again.
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
      }
    }
    auto plaintext = open_config_file(data);
    if (!plaintext) return config_error("config decrypt failed: " + plaintext.error().display());
    auto parsed = parse_config_json(as_text(*plaintext));
    // The decrypted text is cleared right after parsing, whether the parse succeeded or not.
    plaintext->clear();
    if (!parsed) return config_error("config JSON parse: " + parsed.error());

    LoadedConfig loaded{std::move(*parsed), AgentKeys{}};
    const Config& c = loaded.config;
    // vault_id has its own parser. A failure points at a config written before the id change and
    // asks for a new enrolment.
    auto vault_id = parse_vault_id(c.vault_id.view());
    if (!vault_id) {
      return config_error("vault_id is not a 16-hex vault id (" + std::string(vault_id_error_name(vault_id.error())) +
                          "); a config from before the id change: enrol again");
    }
    auto l2 = hex_field16(c.l2.view(), "l2");
    if (!l2) return l2.error();
    auto agent_id = hex_field16(c.agent_id.view(), "agent_id");
    if (!agent_id) return agent_id.error();
    auto device_id = hex_field16(c.device_id.view(), "device_id");
    if (!device_id) return device_id.error();

    AgentKeys& keys = loaded.keys;
    keys.l2 = *l2;
    keys.agent_id = *agent_id;
    keys.device_id = *device_id;
    keys.vault_id = *vault_id;
    // l2_prefix holds the first 8 of l2's 16 bytes.
    std::copy_n(keys.l2.bytes.begin(), 8, keys.l2_prefix.bytes.begin());
    return loaded;
  }();
  if (!unsealed) return proxy_error_from_cli("OL-5002", unsealed.error());
  return std::move(*unsealed);
}

ConfigWriteResult write_config_file(const std::filesystem::path& path, const Config& config) {
  // A bare name like "ostrelan.conf" has an empty parent, which the lock and the directory sync
  // treat as the current directory. A path with no relative part, such as "/", is refused below.
  const bool has_parent = path.has_relative_path();
  const std::filesystem::path parent = has_parent ? path.parent_path() : std::filesystem::path();
  if (!parent.empty()) {
    if (const int err = create_dir_all(parent); err != 0) {
      return write_error("creating " + path_text(parent) + " failed: " + os_error_text(err));
    }
    struct stat st {};
    // Refuses a parent that is itself a symlink; otherwise the temp file and the final link would
    // land in its target.
    if (::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return write_error("config parent " + path_text(parent) + " is a symlink \u2014 refuse to write through it");
    }
  }

  // Encoding and sealing happen before the lock, so the locked section covers only file-system
  // steps.
  std::vector<std::uint8_t> sealed;
  {
    auto json = encode_config_json(config);
    if (!json) return write_error("encoding config JSON: " + json.error());
    auto file = seal_config_file(json->bytes());
    if (!file) return write_error("OSR1 pack failed");
    sealed = std::move(*file);
  }  // the JSON text is wiped here

  if (!has_parent) return write_error("config path has no parent");
  const std::filesystem::path temp = parent / temp_file_name(path);

  // The lock is held until return, which keeps two writers from unlinking or writing through each
  // other's temp file.
  const DirectoryLock lock(parent);
  if (lock.error() != 0) {
    return write_error("locking " + path_text(parent.empty() ? "." : parent) + ": " + os_error_text(lock.error()));
  }

  auto created = create_new_private_file(temp);
  // A leftover temp file is removed once and creation is tried again. Any other failure, or a
  // second EEXIST, ends the write.
  if (!created && created.error() == std::errc::file_exists) {
    (void)::unlink(temp.c_str());  // a stale file (or link) from an interrupted write
    created = create_new_private_file(temp);
  }
  if (!created) return write_error("creating temp config: " + os_error_text(created.error().value()));

  {
    UniqueFd fd = std::move(*created);
    // A negative err means a write that accepted nothing.
    if (const int err = write_all(fd.get(), sealed); err != 0) {
      return write_error(err < 0 ? std::string("writing temp config: failed to write whole buffer")
                                 : "writing temp config: " + os_error_text(err));
    }
    // The bytes reach the disk before the name points at them.
    if (const int err = fsync_retrying(fd.get()); err != 0) {
      return write_error("syncing temp config: " + os_error_text(err));
    }
  }  // closed; a failing close is ignored

  // A new name that never replaces an existing one: whoever created the
  // configuration first keeps it, and a later writer learns that it lost.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    // link fails with EEXIST when the final name exists, where rename would replace it. The temp
    // name is then removed, so the losing write leaves nothing behind.
    const int err = errno;
    if (err == EEXIST) {
      (void)::unlink(temp.c_str());
      ConfigWriteError taken = write_error(path_text(path) + " already exists; delete it to re-initialize");
      taken.name_taken = true;
      return taken;
    }
    return write_error("renaming temp config to " + path_text(path) + ": " + os_error_text(err));
  }
  (void)::unlink(temp.c_str());  // a leftover second name is removed by the next write
  sync_directory(parent);
  return {};
}

boost::system::result<Config, std::string> parse_config_json(std::string_view text) {
  // The required flags allow only vault_gate_pub and the two replica members to be absent.
  static constexpr JsonFieldSpec kFields[] = {
      {"vault_url", true}, {"vault_gate_pub", false}, {"replica_url", false}, {"replica_gate_pub", false},
      {"vault_id", true},  {"agent_id", true},        {"l2", true},           {"device_id", true}};
  // Keeps the field table the same length as kConfigKeys, the list that unknown-field messages
  // print.
  static_assert(std::size(kFields) == kConfigKeys.size());
  static constexpr JsonRecordShape kShape{"struct Config", kFields, UnknownKeys::refuse, RecordForms::object_only};

  auto value = parse_json_strict(text, StrictJsonOptions::secret_record());
  if (!value) return std::move(value.error().message);

  // A value of the wrong kind is named without its text: a damaged file may
  // hold the key there.
  if (value->is_string()) return std::string("invalid type: string, expected struct Config");

  Config config;
  // slots is indexed by the field number that read_json_record passes, so its order must match
  // kFields.
  ZeroizingString* const slots[] = {&config.vault_url, &config.vault_gate_pub, &config.replica_url,
                                    &config.replica_gate_pub, &config.vault_id, &config.agent_id,
                                    &config.l2, &config.device_id};
  const JsonStatus read = read_json_record(*value, kShape, [&](std::size_t field, const JsonValue& member) {
    auto text_value = read_json_string_view(member);
    if (!text_value) return JsonStatus(text_value.error());
    *slots[field] = ZeroizingString(*text_value);
    return JsonStatus();
  });
  if (!read) return read.error().message;
  return config;
}

}  // namespace ostrelan
