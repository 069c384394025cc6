// Collects the process's log lines for a test's lifetime (plain text, no colours).
#pragma once

#include "log/log.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace lv::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    lv::log::set_sink(sink_, spdlog::level::info);
  }
  ~LogCapture() { lv::log::init(lv::log::options_from_environment(lv::log::Stream::out)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    sink_->flush();
    return stream_.str();
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace lv::test
