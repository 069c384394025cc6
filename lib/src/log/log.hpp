// Process-wide logging: one line per event with UTC timestamp, level, target and message; one named logger per
// target ("ladderview_gui", "ladderview::quic_client", ...), all writing to the same sink.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace lv::log {

enum class Stream { out, err };

struct Options {
  Stream stream = Stream::out;
  bool color = true;
  spdlog::level::level_enum level = spdlog::level::info;
};

// The options the programs use: colours unless NO_COLOR is set and non-empty; level INFO unless the developer
// variable LADDERVIEW_LOG names another one (trace, debug, info, warn, error).
Options options_from_environment(Stream stream);

// Installs the sink and level for every logger, existing and future. Safe to call again (tests do).
void init(const Options& options);

// Replaces the sink of every logger, existing and future (tests capture lines this way).
void set_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level = spdlog::level::info);

// The logger of a target; created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The formatter every sink uses: "2026-12-15T04:03:51.123456Z  INFO target: message".
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace lv::log
