#include "app/json_lines_shell.hpp"

#include "app/commands.hpp"
#include "app/request_line.hpp"

#include <string>

namespace lv::gui {

namespace {

Json event_line(std::string_view event, const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  return line;
}

// Invalid UTF-8 from a peer must not break the stream: replace it.
std::string text_of(const Json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void JsonLinesShell::write_line(const Json& line) {
  auto text = text_of(line);
  std::lock_guard l(mutex_);
  out_ << text << '\n';
  out_.flush();
}

void JsonLinesShell::emit(std::string_view event, const Json& payload) { write_line(event_line(event, payload)); }

void JsonLinesShell::emit_all(std::string_view event, const std::vector<Json>& payloads) {
  std::string text;
  for (const auto& payload : payloads) {
    text += text_of(event_line(event, payload));
    text += '\n';
  }
  std::lock_guard l(mutex_);
  out_ << text;
  out_.flush();
}

std::optional<std::string> JsonLinesShell::set_main_title(std::string_view title) {
  Json line = Json::object();
  line["window"] = "main";
  line["title"] = std::string(title);
  write_line(line);
  return std::nullopt;
}

std::optional<std::string> JsonLinesShell::set_always_on_top(bool) { return std::nullopt; }

std::optional<std::string> JsonLinesShell::close_window() {
  closed_.store(true);
  return std::nullopt;
}

void run_command_loop(App& app, JsonLinesShell& shell, std::istream& in, std::function<void()> window_closed) {
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0;

  // An input stream tied to an output stream (std::cin is tied to std::cout) flushes it before every read, here
  // on the reading thread and outside the shell's lock, while runtime threads write answers and events through
  // the same stream buffer: that race wrote lines twice. Only the shell writes, so nothing needs the tie.
  in.tie(nullptr);

  std::string text;
  while (std::getline(in, text)) {
    auto parsed = parse_request_line(text);
    if (!parsed) continue;
    if (auto* error = std::get_if<RequestError>(&*parsed)) {
      shell.write_line(error_line(*error));
      continue;
    }
    auto& request = std::get<CommandRequest>(*parsed);
    Json id = std::move(request.id);
    {
      std::lock_guard l(m);
      ++running;
    }
    invoke_command(app, request.cmd, request.args, [&, id](CommandOutcome outcome) {
      Json line = Json::object();
      line["id"] = id;
      if (outcome.ok)
        line["ok"] = std::move(outcome.result);
      else
        line["error"] = std::move(outcome.error);
      shell.write_line(line);
      if (shell.closed() && window_closed) window_closed();
      std::lock_guard l(m);
      --running;
      cv.notify_all();
    });
  }
  std::unique_lock l(m);
  cv.wait(l, [&] { return running == 0; });
}

}  // namespace lv::gui
