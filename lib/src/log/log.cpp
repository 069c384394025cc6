/*
 * Keeps a process-wide registry of named spdlog loggers that share one sink and one level, all
 * guarded by a single mutex. get creates a logger on first use. If no sink has been installed yet,
 * it builds a console sink from the environment. set_sink and init replace the sink and level and
 * push them onto every existing logger; loggers created later pick them up from the registry.
 * Every sink is given the same UTC formatter, which includes a custom five-character level column.
 */
#include "log/log.hpp"

#include <spdlog/details/fmt_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace lv::log {

namespace {

// Upper-case level names, right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Critical also prints ERROR, and any other level prints five spaces, so the column keeps its
  // width.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      case spdlog::level::err:
        text = "ERROR";
        break;
      case spdlog::level::critical:
        text = "ERROR";
        break;
      default:
        text = "     ";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // The flag holds no state, so a fresh instance is a full copy when the pattern formatter clones
  // its flags.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink;
  spdlog::level::level_enum level = spdlog::level::info;
  // The transparent comparator lets get look up a string_view target without first building a
  // std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

spdlog::sink_ptr make_console_sink(const Options& o) {
  spdlog::sink_ptr sink;
  auto mode = o.color ? spdlog::color_mode::always : spdlog::color_mode::never;
  if (o.stream == Stream::out)
    sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  else
    sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  sink->set_formatter(make_formatter());
  return sink;
}

// The caller must hold r.mutex. Each logger's sink list is replaced by the registry's single sink
// rather than added to.
void apply_locked(Registry& r) {
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().clear();
    logger->sinks().push_back(r.sink);
    logger->set_level(r.level);
  }
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  // %^ and %$ bound the coloured range around the custom level flag '*'. %f gives microseconds,
  // and %n is the logger's target name.
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

Options options_from_environment(Stream stream) {
  Options o;
  o.stream = stream;
  const char* no_color = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty still leaves colour on.
  o.color = !(no_color && *no_color);
  if (const char* lvl = std::getenv("LADDERVIEW_LOG"); lvl && *lvl) {
    auto parsed = spdlog::level::from_str(lvl);
    // from_str returns off for a name it doesn't know, so both unknown text and "off" itself leave
    // the level at INFO.
    if (parsed != spdlog::level::off) o.level = parsed;
  }
  return o;
}

void init(const Options& options) { set_sink(make_console_sink(options), options.level); }

void set_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  // A caller's sink gets the shared formatter too, so captured lines look the same as console
  // lines.
  if (sink) sink->set_formatter(make_formatter());
  r.sink = std::move(sink);
  r.level = level;
  apply_locked(r);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  // Logging before init still works: a stdout sink is built from the environment and kept, so
  // later loggers share it.
  if (!r.sink) r.sink = make_console_sink(options_from_environment(Stream::out));
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.level);
  // Flushing at trace means every line is flushed as soon as it is written.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace lv::log
