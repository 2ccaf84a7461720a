// Finding and parsing "ostrelan://" credential references inside header values.
//
// A reference is the scheme (any letter case), then a body that runs to the
// first space, tab, CR, LF, ',' or ';'. The body is "entry/field": the field is
// everything after the first '/'; the title is the entry part after its last
// '@' unless that '@' is the entry part's first byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrelan {

inline constexpr std::string_view kRefScheme = "ostrelan://";

// Offset of the first scheme in `text`, compared with A-Z folded.
std::optional<std::size_t> find_ref_scheme(std::string_view text);
inline bool contains_ref_scheme(std::string_view text) { return find_ref_scheme(text).has_value(); }

// Views into the text that was parsed.
struct CredentialRef {
  std::string_view title;  // exactly as written: no case folding, no decoding
  std::string_view field;  // may itself hold '/' and '@'
  std::string_view text;   // the scheme's first byte to the end of the body
};

// `rest` starts with the scheme. None when the body has no '/', or the title
// or the field is empty.
std::optional<CredentialRef> parse_reference(std::string_view rest);

}  // namespace ostrelan
