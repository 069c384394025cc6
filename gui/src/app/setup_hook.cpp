#include "app/setup_hook.hpp"

#include "startup/startup.hpp"
#include "app/session.hpp"
#include "log/log.hpp"

namespace lv::gui {

namespace {
boost::asio::awaitable<void> auto_connect(App& app, std::string symbol) {
  // The depth is the one the state was created with; unlike connect, nothing clamps it here.
  auto r = co_await start_session(app, std::move(symbol));
  if (!r) log::get("ladderview_gui")->error("Auto-connect failed: {}", r.error());
}
}  // namespace

rt::TaskHandle run_setup_hook(App& app, const std::optional<std::string>& startup_symbol) {
  if (!startup_symbol) return {};
  auto symbol = normalize_symbol(*startup_symbol);
  if (!symbol) return {};
  return rt::spawn(app.executor, auto_connect(app, std::move(*symbol)), "auto-connect");
}

}  // namespace lv::gui
