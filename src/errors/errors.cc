/*
 * Builds the text forms of the three error types, plus the hooks that boost::system::result calls
 * when value() is taken from an error. display gives one "code: message" line. debug gives a
 * struct-like form, with each text quoted through append_debug_quoted. Every hook prints to stderr
 * and aborts.
 */
#include <cstdio>
#include <cstdlib>

#include "errors/debug_format.h"
#include "errors/result.h"

namespace ostrelan {

std::string_view severity_name(Severity s) { return s == Severity::Bug ? "Bug" : "Error"; }

std::string_view component_name(Component c) {
  switch (c) {
    case Component::Crypto: return "Crypto";
    case Component::Vault: return "Vault";
    case Component::Cli: return "Cli";
    case Component::Browser: return "Browser";
    case Component::Mobile: return "Mobile";
    case Component::Proxy: return "Proxy";
    case Component::Admin: return "Admin";
    case Component::Sync: return "Sync";
  }
  // Reached only for a byte outside the eight enumerators.
  return "Crypto";
}

std::string OstrelanError::display() const {
  std::string out;
  // The 2 covers ": ", so the appends never reallocate; for OL-0010 that is 7 + 2 + 28 bytes.
  out.reserve(code.size() + 2 + user_msg.size());
  out.append(code).append(": ").append(user_msg);
  return out;
}

std::string OstrelanError::debug() const {
  std::string out = "OstrelanError { code: ";
  append_debug_quoted(out, code);
  out += ", user_msg: ";
  append_debug_quoted(out, user_msg);
  out += ", tech_msg: ";
  append_debug_quoted(out, tech_msg);
  out += ", resolution: ";
  append_debug_quoted(out, resolution);
  out.append(", severity: ").append(severity_name(severity));
  out.append(", component: ").append(component_name(component));
  out += " }";
  return out;
}

std::string CliError::display() const {
  std::string out(err.code);
  out += ": ";
  // An empty detail falls back to the catalogue's user text, so display never ends in a bare ": ".
  if (detail.empty()) {
    out += err.user_msg;
  } else {
    out += detail;
  }
  return out;
}

std::string CliError::debug() const {
  std::string out = "CliError { err: ";
  out += err.debug();
  out += ", detail: ";
  append_debug_quoted(out, detail);
  out += " }";
  return out;
}

ProxyError ProxyError::make(std::string_view code, std::string_view detail) {
  // The detail is copied into owned storage, but code stays a view and must outlive the error.
  return ProxyError{code, std::string(detail)};
}

std::string ProxyError::display() const {
  std::string out;
  out.reserve(code.size() + 2 + detail.size());
  out.append(code).append(": ").append(detail);
  return out;
}

std::string ProxyError::debug() const {
  std::string out = "ProxyError { code: ";
  append_debug_quoted(out, code);
  out += ", detail: ";
  append_debug_quoted(out, detail);
  out += " }";
  return out;
}

// The CLI error is flattened into its display text under the proxy's code, so its own catalogue
// code survives only inside the detail.
ProxyError proxy_error_from_cli(std::string_view code, const CliError& e) { return ProxyError{code, e.display()}; }

namespace {
[[noreturn]] void fault(std::string_view what, const boost::source_location& loc) {
  // A string_view need not be null-terminated, so its length is passed with %.*s.
  std::fprintf(stderr, "fatal: unchecked error result at %s:%u: %.*s\n", loc.file_name(), loc.line(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}
}  // namespace

void throw_exception_from_error(const ProxyError& e, const boost::source_location& loc) { fault(e.display(), loc); }
void throw_exception_from_error(const CliError& e, const boost::source_location& loc) { fault(e.display(), loc); }
void throw_exception_from_error(const OstrelanError& e, const boost::source_location& loc) {
  fault(e.display(), loc);
}

}  // namespace ostrelan
