// Log lines kept for a test to look through. LogSink keeps every line it is given (level, target, text);
// LogCapture sends the whole process's logging to a fresh LogSink for its lifetime. Thread-safe: the code under
// test logs from its own threads.
#pragma once

#include "log/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lv::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;

  // "WARN target: text", as the console shows it after the time.
  std::string str() const {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
    return std::string(names[level]) + ' ' + target + ": " + text;
  }
};

class LogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogSink() = default;
  // A runtime thread may have written the last line just before the test let go of the sink (a connection that
  // closes after the test's end still logs); taking the lock orders that write before the lines are freed.
  ~LogSink() override { std::lock_guard l(mutex_); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  std::vector<LogLine> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }

  void clear() {
    std::lock_guard l(mutex_);
    lines_.clear();
  }

  // Every line as str() gives it.
  std::vector<std::string> strings() {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.str());
    return out;
  }

  // Lines whose str() contains part: a piece of the text, or "WARN target: text" to pin level and target too.
  std::size_t count(std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : strings()) n += line.find(part) != std::string::npos;
    return n;
  }
  bool has(std::string_view part) { return count(part) > 0; }

  // A line of this target with exactly this text.
  bool has_line(std::string_view target, std::string_view text) {
    std::lock_guard l(mutex_);
    for (const auto& line : lines_)
      if (line.target == target && line.text == text) return true;
    return false;
  }

  // Every line as str() gives it, each ending in a newline.
  std::string text() {
    std::string all;
    for (const auto& line : strings()) all.append(line).push_back('\n');
    return all;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines_.push_back({m.level, std::string(m.logger_name.begin(), m.logger_name.end()),
                      std::string(m.payload.begin(), m.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Every logger of the process writes to a fresh LogSink from construction, at `level` and above; afterwards
// logging goes back to the console as the environment asks.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info) : sink_(std::make_shared<LogSink>()) {
    lv::log::set_sink(sink_, level);
  }
  ~LogCapture() { lv::log::init(lv::log::options_from_environment(lv::log::Stream::out)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  LogSink& sink() { return *sink_; }
  std::string text() { return sink_->text(); }

 private:
  std::shared_ptr<LogSink> sink_;
};

}  // namespace lv::test
