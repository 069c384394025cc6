/*
 * Turns a scenario JSON document into a Scenario one top-level key at a time, starting from the
 * struct's defaults so absent keys keep them. Any type mismatch the JSON library throws is caught
 * and reported with the key being read, and an unknown key fails the whole parse.
 */
#include "fake_gateway/scenario.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lv::fake_gateway {

namespace {

// A step's arguments may be written as JSON numbers; they are sent as the text they were written as.
std::string field_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

tws::Result<Scenario> parse_scenario(const std::string& json_text) {
  // Parses without exceptions: invalid JSON comes back as a discarded value, checked on the next
  // line.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return tws::fail("scenario is not a JSON object");
  Scenario s;
  std::string key;
  try {
    for (auto& [k, v] : j.items()) {
      // Kept outside the try so the catch below can name the key whose value failed to convert.
      key = k;
      if (k == "max_version")
        s.max_version = v.get<int>();
      else if (k == "min_version")
        s.min_version = v.get<int>();
      else if (k == "ids_in_use")
        s.ids_in_use = v.get<std::set<std::int32_t>>();
      else if (k == "close_on_handshake")
        s.close_on_handshake = v.get<bool>();
      else if (k == "live")
        s.live = v.get<bool>();
      else if (k == "refuse")
        s.refuse = v.get<std::map<std::string, std::int32_t>>();
      else if (k == "blast_depth")
        s.blast_depth = v.get<std::uint64_t>();
      else if (k == "depth" || k == "trades" || k == "market_data") {
        // The three stream scripts share one reader; the key picks which list the steps go to.
        auto& steps = k == "depth" ? s.depth : k == "trades" ? s.trades : s.market_data;
        for (const auto& step : v) {
          // A step is an object with exactly one member, for example {"depth": [0, 0, 1, "99.5",
          // 300]} gives kind "depth" and fields "0", "0", "1", "99.5", "300".
          if (!step.is_object() || step.size() != 1)
            return tws::fail(fmt::format("{}: each step is {{kind: [...]}}", k));
          Step st;
          st.kind = step.begin().key();
          const auto& args = step.begin().value();
          // A lone value that is not an array becomes a single field, so {"sleep_ms": 50} works as
          // well as {"sleep_ms": [50]}.
          if (args.is_array())
            for (const auto& a : args) st.fields.push_back(field_text(a));
          else
            st.fields.push_back(field_text(args));
          steps.push_back(std::move(st));
        }
      } else if (k == "contracts") {
        for (auto& [sym, list] : v.items()) {
          // Records for a symbol are appended in order; a missing long_name, industry or category
          // reads as empty text.
          auto& records = s.contracts[sym];
          for (const auto& r : list)
            records.push_back({r.value("long_name", ""), r.value("industry", ""), r.value("category", "")});
        }
      } else {
        return tws::fail(fmt::format("unknown scenario key '{}'", k));
      }
    }
  } catch (const std::exception& e) {
    return tws::fail(fmt::format("scenario key '{}': {}", key, e.what()));
  }
  return s;
}

}  // namespace lv::fake_gateway
