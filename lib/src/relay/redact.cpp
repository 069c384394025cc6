/*
 * Percent decoding and encoding give the other spellings a key can take, key_forms gathers them
 * into a list without empties or duplicates, and redact scans a text once from the left, replacing
 * any listed spelling with a marker. redact takes any list of strings, such as the one key_forms
 * builds.
 */
#include "relay/redact.hpp"

#include <algorithm>

namespace lv::relay {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The test i + 2 < size makes sure both hex digits exist. "%41" becomes "A", while "%4" at the
    // end or "%zz" are copied as they are.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one. A space (0x20) becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::vector<std::string> key_forms(std::string_view key) {
  std::vector<std::string> forms;
  // For key "a%2Fb" the forms are "a%2Fb", "a/b" and "a%252Fb". For "abc", decoding and encoding
  // both give "abc" again, so one form is left.
  for (auto form : {std::string(key), percent_decode(key), percent_encode(key)})
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  return forms;
}

std::string redact(std::string text, const std::vector<std::string>& forms) {
  std::vector<const std::string*> longest_first;
  for (const auto& f : forms)
    if (!f.empty()) longest_first.push_back(&f);
  if (longest_first.empty()) return text;
  // The sort is stable and longest first, so at each position the longest matching form wins. With
  // forms "ab" and "abc", "xabcx" becomes "x[redacted]x" and no "c" is left over.
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  // One pass from the left, so the marker itself is never searched again.
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string* hit = nullptr;
    for (const std::string* form : longest_first)
      if (rest.starts_with(*form)) {
        hit = form;
        break;
      }
    if (hit) {
      out += "[redacted]";
      rest.remove_prefix(hit->size());
    } else {
      out.push_back(rest.front());
      rest.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace lv::relay
