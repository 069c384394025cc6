// The window program on a private X server, driven through WebKitWebDriver as a user would drive it: type a
// symbol, connect, watch the ladder, the tape and the company line fill; the bridge's answers, the page's content
// security policy, closing, the inspector port and the missing display.
//
// Data path: LV_WINDOW_FEED=relay-sim runs the real program against the relay simulator over QUIC;
// LV_WINDOW_FEED=synthetic runs the same window program with a made-up market (bin/ladderview-synthetic). Without
// the variable, the build's default (LV_WINDOW_DEFAULT_FEED, set in CMakeLists.txt) applies.
#include "shell/gtk_shell.hpp"

#include "run_async.hpp"
#include "startup/version.hpp"
#include "window_harness.hpp"
#include "quic/certs.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using lv::test::ChildProcess;
using lv::test::eventually;
using lv::test::Json;
using lv::test::WebDriverServer;
using lv::test::WebDriverSession;
using namespace std::chrono_literals;

const std::string api_key = "window-test-key";

// What the tests run and how it reaches its market data.
struct Target {
  std::string feed;  // "relay-sim" or "synthetic"
  std::string program;
  std::vector<std::string> args;  // the symbol goes after these
  std::map<std::string, std::string> env;
};

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/WebKitWebDriver")) return;
    display_ = new lv::test::VirtualDisplay();
    home_ = new lv::test::TempDir();
    const char* build = std::getenv("LV_BUILD_DIR");
    artifacts_ = std::string(build ? build : ".") + "/artifacts";
    fs::create_directories(artifacts_);

    const char* forced = std::getenv("LV_WINDOW_FEED");
    const std::string feed = forced && *forced ? forced : LV_WINDOW_DEFAULT_FEED;
    std::string relay_sim = lv::test::program_path("ladderview-relay-sim");
    if (feed == "relay-sim") {
      if (!fs::exists(relay_sim)) throw std::runtime_error(relay_sim + " is not built");
      ChildProcess::Options o;
      o.args = {relay_sim, "--quic", "127.0.0.1:0", "--api-key", api_key};
      relay_ = new ChildProcess(o);
      auto line = relay_->read_line(30s);
      Json bound = Json::parse(line.value_or(""), nullptr, false);
      if (!bound.is_object() || !bound.contains("quic") || !bound.contains("ca"))
        throw std::runtime_error("relay simulator did not report its address: " + line.value_or("") + " " +
                                 relay_->stderr_text());
      target_ = {"relay-sim",
                 lv::test::program_path("ladderview"),
                 {"--quic-url", "quic://" + bound["quic"].get<std::string>(), "--api-key", api_key},
                 {{"LADDERVIEW_EXTRA_CA", bound["ca"].get<std::string>()}}};
    } else {
      target_ = {"synthetic", lv::test::program_path("ladderview-synthetic"), {}, {}};
    }
    std::printf("window tests stream from: %s\n", target_.feed.c_str());
  }

  static void TearDownTestSuite() {
    if (relay_) relay_->stop(SIGTERM, 10s);
    delete relay_;
    delete home_;
    delete display_;
    relay_ = nullptr;
    home_ = nullptr;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "Xvfb or WebKitWebDriver is not installed";
  }

  // The window program's environment: our X server, automation on, private settings, no Secret Service.
  static std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> env;
    env["DISPLAY"] = display_->name();
    env["HOME"] = home_->path();
    env["XDG_CONFIG_HOME"] = home_->path() + "/config";
    env["XDG_RUNTIME_DIR"] = home_->path();
    // A bus address that fails at once: no keyring, and no session bus started for our X server.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    env["NO_COLOR"] = "1";
    env["LADDERVIEW_AUTOMATION"] = "1";
    for (const auto& [k, v] : target_.env) env[k] = v;
    return env;
  }
  static std::vector<std::string> unset_environment() {
    return {"WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER", "LADDERVIEW_LOG"};
  }

  // The program started by the test itself (not by the driver), so its output and exit status are ours.
  static ChildProcess::Options program(std::vector<std::string> extra_args,
                                       std::map<std::string, std::string> extra_env = {}) {
    ChildProcess::Options o;
    o.args = {target_.program};
    for (const auto& a : target_.args) o.args.push_back(a);
    for (auto& a : extra_args) o.args.push_back(std::move(a));
    o.env = environment();
    for (auto& [k, v] : extra_env) o.env[k] = v;
    o.unset_env = unset_environment();
    return o;
  }

  std::string driver_log(const std::string& name) { return artifacts_ + "/" + name + "-driver.log"; }

  // The page's visible state in one round trip.
  static Json page_state(WebDriverSession& s) {
    return s.execute(R"js(
      return {
        dot: document.getElementById('status-dot').className,
        status: document.getElementById('status-text').textContent,
        ladder_rows: document.querySelectorAll('#book-body tr').length,
        tape_rows: document.querySelectorAll('#tas-body tr').length,
        company: document.getElementById('company-info').textContent,
        updates: document.getElementById('update-count').textContent,
      };)js");
  }

  // What the user cannot read or reach (tests/ui/cut_off.js, which the page tests run in Chromium too): empty
  // when every ladder and tape figure is whole and every toolbar control lies inside the view.
  static Json cut_off(WebDriverSession& s) { return s.execute(read_text(LV_UI_TESTS_DIR "/cut_off.js")); }

  static bool streaming(const Json& state) {
    return state["ladder_rows"].get<int>() >= 10 && state["tape_rows"].get<int>() > 0 &&
           !state["company"].get<std::string>().empty();
  }

  // The shown window whose title starts so (not GTK's hidden client leader, which bears the application name).
  static std::optional<lv::test::XWindow> window_titled(const std::string& prefix) {
    for (auto& w : lv::test::x_windows(display_->name()))
      if (w.title.starts_with(prefix) && lv::test::x_window_mapped(display_->name(), w.id)) return w;
    return std::nullopt;
  }

  static inline lv::test::VirtualDisplay* display_ = nullptr;
  static inline lv::test::TempDir* home_ = nullptr;
  static inline ChildProcess* relay_ = nullptr;
  static inline Target target_;
  static inline std::string artifacts_;
};

TEST_F(WindowTest, StreamsASymbolTypedIntoTheWindow) {
  WebDriverServer driver(environment(), unset_environment(), driver_log("stream"));
  // The browser name must match the program's own application name, or the driver refuses the session.
  Json caps = {{"alwaysMatch",
                {{"browserName", "ladderview-gui"},
                 {"webkitgtk:browserOptions", {{"binary", target_.program}, {"args", target_.args}}}}}};
  WebDriverSession s(driver.port(), caps);
  // The application version 0.9.0, as WebKit prints it (a zero micro version is left out).
  EXPECT_EQ(s.capabilities().value("browserVersion", ""), "0.9");

  // The window as it opens: title, role, icons, size, and the page from the compiled-in files.
  std::optional<lv::test::XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = window_titled("Ladderview")).has_value(); }, 30s));
  EXPECT_EQ(window->title, "Ladderview");
  EXPECT_NE(lv::test::x_property(display_->name(), window->id, "WM_WINDOW_ROLE").find("\"main\""),
            std::string::npos);
  EXPECT_NE(lv::test::x_property(display_->name(), window->id, "_NET_WM_ICON").find("Icon (128 x 128)"),
            std::string::npos);
  Json rect = s.window_rect();
  EXPECT_EQ(rect["width"], 760);
  EXPECT_EQ(rect["height"], 450);
  EXPECT_EQ(s.call("GET", "/url"), lv::gui::app_page_uri);

  std::string symbol_box = s.element("#symbol-input");
  s.type(symbol_box, "abat");
  s.click(s.element("#connect-btn"));

  Json state;
  bool filled = eventually([&] { return streaming(state = page_state(s)); }, 30s);
  EXPECT_TRUE(filled) << state.dump() << "\n" << read_text(driver_log("stream"));
  EXPECT_EQ(state["status"], "QUIC");
  // The title set from the runtime through the shell.
  const std::string live_title = "ABAT \u2014 Ladderview v" + std::string(lv::gui::program_version);
  EXPECT_TRUE(eventually([&] { return window_titled(live_title).has_value(); }, 30s));

  std::string png = s.screenshot_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const std::string shot = artifacts_ + "/window.png";
  std::ofstream(shot, std::ios::binary) << png;
  // A drawn ladder has many colours; a blank or half-painted view has a handful.
  std::string colours = lv::test::command_output("identify -format %k '" + shot + "' 2>&1");
  EXPECT_GT(std::atoi(colours.c_str()), 50) << colours;

  // At a large, the default and the minimum size the window streaming: a screenshot of each
  // (window-WxH.png), and no figure of the ladder or the tape cut short, no control out of reach.
  for (auto [width, height] : {std::pair{1280, 800}, std::pair{760, 450}, std::pair{500, 300}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Json sized = s.set_window_size(width, height);
    EXPECT_EQ(sized["width"], width);
    Json cut;
    // A resize lays out on the page's next frame; the check runs until it passes or time is up.
    bool whole = eventually([&] { return (cut = cut_off(s)).empty(); }, 10s);
    EXPECT_TRUE(whole) << cut.dump();
    std::ofstream(artifacts_ + "/window-" + std::to_string(width) + "x" + std::to_string(height) + ".png",
                  std::ios::binary)
        << s.screenshot_png();
  }

  // The minimum size holds even with no window manager to enforce it.
  Json shrunk = s.set_window_size(300, 200);
  EXPECT_EQ(shrunk["width"], 500);
  EXPECT_EQ(shrunk["height"], 300);

  // Ending the session closes the view, which destroys the window and ends the program.
  std::vector<int> programs = lv::test::child_pids(driver.pid());
  ASSERT_FALSE(programs.empty());
  s.end();
  EXPECT_TRUE(eventually([&] { return std::none_of(programs.begin(), programs.end(), process_alive); }, 30s));
}

// The window in each state the feed can be in, against simulators that make it so, with a screenshot of each
// in the build's artifacts folder (feed-<state>.png). Stale data is marked unless the feed is live or quiet.
TEST_F(WindowTest, ShowsEveryFeedStateAndMarksStaleData) {
  if (target_.feed != "relay-sim") GTEST_SKIP() << "the feed states come from the relay simulator";
  lv::test::TempDir certs;
  auto made = lv::quic::generate_certificates(certs.path(), {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(made) << made.error().text;
  auto simulator = [&](std::vector<std::string> faults) {
    ChildProcess::Options o;
    o.args = {lv::test::program_path("ladderview-relay-sim"),
              "--quic",
              "127.0.0.1:0",
              "--api-key",
              api_key,
              "--cert",
              made->cert.string(),
              "--key",
              made->key.string(),
              "--ca",
              made->ca.string()};
    for (auto& f : faults) o.args.push_back(std::move(f));
    auto sim = std::make_unique<ChildProcess>(o);
    auto line = sim->read_line(30s);
    Json bound = Json::parse(line.value_or(""), nullptr, false);
    if (!bound.is_object() || !bound.contains("quic")) throw std::runtime_error("simulator: " + sim->stderr_text());
    return std::pair{std::move(sim), "quic://" + bound["quic"].get<std::string>()};
  };

  // Its own settings: the simulators it saves into them are gone when it ends.
  lv::test::TempDir home;
  auto env = environment();
  env["HOME"] = home.path();
  env["XDG_CONFIG_HOME"] = home.path() + "/config";
  env["XDG_RUNTIME_DIR"] = home.path();
  env["LADDERVIEW_EXTRA_CA"] = made->ca.string();
  WebDriverServer driver(env, unset_environment(), driver_log("feed-states"));
  Json caps = {
      {"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", target_.program}, {"args", target_.args}}}}}};
  WebDriverSession s(driver.port(), caps);
  auto post = [&](Json message) {
    return s.execute_async(R"js(
      const [message, done] = arguments;
      window.webkit.messageHandlers.bridge.postMessage(message).then(
          (value) => done({ok: value === undefined ? null : value}), (err) => done({error: String(err)}));)js",
                           Json::array({message}));
  };
  // Points the window at a simulator (Save restarts nothing while disconnected) and connects to it.
  auto connect_to = [&](const std::string& url) {
    Json saved = post({{"cmd", "save_settings"},
                       {"args",
                        {{"remote", "ws://127.0.0.1:1/api/ws/l2"},
                         {"apiKey", api_key},
                         {"protocol", "quic"},
                         {"quicUrl", url},
                         {"tunnelQuicUrl", url},
                         {"tunnelIbkrHost", ""}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    s.execute("document.getElementById('symbol-input').value = ''; return true;");
    s.type(s.element("#symbol-input"), "abat");
    s.click(s.element("#connect-btn"));
  };
  auto look = [&] {
    return s.execute(R"js(
      return {
        badge: document.getElementById('feed-health-text').textContent,
        badge_shown: !document.getElementById('feed-health').hidden,
        stale: document.body.classList.contains('stale'),
        stale_line: document.getElementById('stale-line').textContent,
        ladder_rows: document.querySelectorAll('#book-body tr').length,
      };)js");
  };
  // Waits for the badge to start with badge_start (and, when asked, for a filled ladder), then saves a screenshot.
  auto shows = [&](const std::string& name, const std::string& badge_start, bool stale, int min_rows = 0) {
    Json seen;
    bool ok = eventually(
        [&] {
          seen = look();
          return seen["badge_shown"] == true && seen["badge"].get<std::string>().starts_with(badge_start) &&
                 seen["stale"] == stale && seen["ladder_rows"].get<int>() >= min_rows;
        },
        30s);
    EXPECT_TRUE(ok) << name << ": " << seen.dump() << "\n" << read_text(driver_log("feed-states"));
    // Taken from the X server, as the user sees it: a WebDriver screenshot requested just after the page
    // changed can wait for a paint that never comes.
    const std::string shot = artifacts_ + "/feed-" + name + ".png";
    std::optional<lv::test::XWindow> window;
    for (auto& w : lv::test::x_windows(display_->name()))
      if (w.title.find("Ladderview") != std::string::npos && lv::test::x_window_mapped(display_->name(), w.id))
        window = w;
    EXPECT_TRUE(window) << name;
    if (!window) return seen;
    const auto out = lv::test::command_output("import -display " + display_->name() + " -window " + window->id +
                                              " '" + shot + "' 2>&1");
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(shot, ec), 0u) << name << ": " << out;
    return seen;
  };
  auto disconnect = [&] { ASSERT_TRUE(post({{"cmd", "disconnect"}}).contains("ok")); };

  {
    auto [sim, url] = simulator({"--rate", "100"});
    connect_to(url);
    shows("live", "live", false, 10);
    // The relay goes away under a live session.
    ASSERT_EQ(sim->stop(SIGTERM), 0);
    auto lost = shows("reconnecting", "reconnecting", true);
    EXPECT_NE(lost["stale_line"].get<std::string>().find("reconnecting"), std::string::npos) << lost.dump();
    disconnect();
    shows("ended", "ended", true);
  }
  {
    auto [sim, url] = simulator({"--rate", "200", "--drop-datagram-every", "3"});
    connect_to(url);
    shows("gappy", "gaps:", true);
    disconnect();
  }
  {
    auto [sim, url] = simulator({"--rate", "100", "--silent-after", "30"});
    connect_to(url);
    shows("quiet", "quiet", false, 10);
    disconnect();
  }
  {
    auto [sim, url] = simulator({"--refuse-auth"});
    connect_to(url);
    shows("refused", "refused: invalid api key", true);
    disconnect();
  }
}

TEST_F(WindowTest, BridgeAnswersCommandsAndTheDocumentCarriesItsPolicy) {
  WebDriverServer driver(environment(), unset_environment(), driver_log("bridge"));
  Json caps = {
      {"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", target_.program}, {"args", target_.args}}}}}};
  WebDriverSession s(driver.port(), caps);

  const std::string post = R"js(
    const [message, done] = arguments;
    window.webkit.messageHandlers.bridge.postMessage(message).then(
        (value) => done({ok: value === undefined ? '(undefined)' : value}),
        (err) => done({error: err instanceof Error ? err.message : 'not an Error: ' + String(err)}));)js";
  struct Case {
    const char* name;
    Json message;
    Json expected;  // {"ok": value} or {"error": text}
  };
  const Case cases[] = {
      {"answered at once", {{"cmd", "get_version"}}, {{"ok", std::string(lv::gui::program_version)}}},
      {"answered from the runtime",
       {{"cmd", "set_stats_visible"}, {"args", {{"visible", true}}}},
       {{"ok", nullptr}}},
      {"unknown command", {{"cmd", "nope"}, {"args", Json::object()}}, {{"error", "unknown command: nope"}}},
      {"argument of the wrong type",
       {{"cmd", "set_stats_visible"}, {"args", {{"visible", "yes"}}}},
       {{"error", "invalid args `visible` for command `set_stats_visible`: expected a boolean, found \"yes\""}}},
      {"no command name", {{"args", Json::object()}}, {{"error", "request has no \"cmd\" string"}}},
      {"not an object", 42, {{"error", "request is not a JSON object"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.execute_async(post, Json::array({c.message})), c.expected);
  }
  Json state = s.execute_async(post, Json::array({{{"cmd", "get_state"}}}));
  EXPECT_EQ(state["ok"]["depth"], 10) << state.dump();

  // The policy arrives as a response header and is enforced: no eval in the page.
  Json header = s.execute_async(R"js(
    const done = arguments[0];
    fetch('index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done('failed: ' + e));)js");
  EXPECT_EQ(header, lv::gui::content_security_policy);
  Json eval_result = s.execute("try { eval('1'); return 'evaluated'; } catch (e) { return e.name; }");
  EXPECT_EQ(eval_result, "EvalError");
}

TEST_F(WindowTest, AutoConnectsAndClosingTheWindowEndsTheProgramWhileStreaming) {
  // The program starts the session before its page exists: those first events must wait for the page.
  const int inspector_port = lv::test::free_loopback_port();
  ChildProcess app(program({"abat"}, {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector_port)}}));
  ASSERT_TRUE(eventually([&] { return lv::test::loopback_port_accepts(inspector_port); }, 30s))
      << app.stderr_text();
  WebDriverServer driver(environment(), unset_environment(), driver_log("close"),
                         {"--target=127.0.0.1:" + std::to_string(inspector_port)});
  WebDriverSession s(driver.port(), Json::object());

  Json state;
  bool filled = eventually([&] { return streaming(state = page_state(s)); }, 30s);
  EXPECT_TRUE(filled) << state.dump();
  // The page's first get_state and the session's connection-status race: the line names the transport or the
  // symbol, depending on which lands last.
  EXPECT_EQ(state["dot"], "connected");
  EXPECT_TRUE(state["status"] == "QUIC" || state["status"] == "ABAT") << state.dump();

  // Ctrl+W's command. Neither its answer nor the driver's reply to this script need come: the window may be
  // gone first. The program's exit is what counts.
  try {
    s.execute("window.webkit.messageHandlers.bridge.postMessage({cmd: 'close_window', args: {}}); return true;");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(app.wait(30s), std::optional<int>(0)) << app.stderr_text();
  auto started = app.read_until(
      [](const std::string& l) {
        return l.find("INFO ladderview_gui: Starting Ladderview GUI (webkit2gtk)") != std::string::npos;
      },
      1s);
  EXPECT_TRUE(started.has_value());
}

TEST_F(WindowTest, InspectorPortOpensOnlyForLoopbackUnderAutomation) {
  struct Case {
    const char* name;
    bool automation;
    const char* host;
    bool opens;
  };
  const Case cases[] = {
      {"automation off", false, "127.0.0.1", false},
      {"automation on, loopback", true, "127.0.0.1", true},
      {"automation on, every interface", true, "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = lv::test::free_loopback_port();
    auto options = program({}, {{"WEBKIT_INSPECTOR_SERVER", std::string(c.host) + ":" + std::to_string(port)},
                                {"LADDERVIEW_LOG", "debug"}});
    if (!c.automation) options.env.erase("LADDERVIEW_AUTOMATION");
    ChildProcess app(options);
    // Once the page has loaded, WebKit has long set up its inspector server, if it was going to.
    auto loaded =
        app.read_until([](const std::string& l) { return l.find("Page loaded: ") != std::string::npos; }, 30s);
    ASSERT_TRUE(loaded.has_value()) << app.stderr_text();
    if (c.opens) {
      EXPECT_TRUE(eventually([&] { return lv::test::loopback_port_accepts(port); }, 30s));
    } else {
      EXPECT_FALSE(lv::test::loopback_port_accepts(port));
      bool warned = std::any_of(app.stdout_lines().begin(), app.stdout_lines().end(), [](const std::string& l) {
        return l.find("WARN ladderview_gui: WEBKIT_INSPECTOR_SERVER ignored") != std::string::npos;
      });
      EXPECT_TRUE(warned);
    }
    app.stop(SIGTERM, 10s);
  }
}

TEST_F(WindowTest, WindowCarriesTheApplicationIdentity) {
  // Desktop files and task bars group windows by their class: both parts of WM_CLASS name the application, on
  // the window and on GTK's hidden client leader alike.
  ChildProcess app(program({}));
  std::optional<lv::test::XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = window_titled("Ladderview")).has_value(); }, 30s))
      << app.stderr_text();
  const std::string expected = "WM_CLASS(STRING) = \"com.orvane.ladderview\", \"com.orvane.ladderview\"\n";
  int checked = 0;
  for (const auto& w : lv::test::x_windows(display_->name())) {
    if (!w.title.starts_with("Ladderview")) continue;
    EXPECT_EQ(lv::test::x_property(display_->name(), w.id, "WM_CLASS"), expected) << w.id;
    ++checked;
  }
  EXPECT_GE(checked, 2) << "the window and the client leader";
  app.stop(SIGTERM, 10s);
}

TEST_F(WindowTest, WithoutADisplayItSaysSoAndExits101) {
  auto options = program({"abat"});
  options.env.erase("DISPLAY");
  options.unset_env.push_back("DISPLAY");
  ChildProcess app(options);
  EXPECT_EQ(app.wait(30s), std::optional<int>(101));
  EXPECT_NE(app.stderr_text().find("ladderview: cannot start the window: no display"), std::string::npos)
      << app.stderr_text();
}

}  // namespace
