// Keeping the API key out of the log: texts that come from a peer (replies, close reasons, decoder messages) can
// echo the key back, so every such text passes through redact() before it reaches a log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lv::relay {

// The forms in which a key can come back: as given, percent-decoded and percent-encoded (each only when it
// differs from the others and is not empty). An empty key has no forms.
std::vector<std::string> key_forms(std::string_view key);

// text with every occurrence of every form replaced by "[redacted]"; longer forms are replaced first, so a form
// that contains another is not left half visible.
std::string redact(std::string text, const std::vector<std::string>& forms);

// "%XX" sequences decoded; a '%' not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);
// Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace lv::relay
