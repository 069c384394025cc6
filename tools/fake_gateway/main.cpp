// ladderview-fake-gateway: the fake broker gateway as a program. Prints {"listen":"ip:port"} once listening,
// writes one JSON line per client event (connections, requests, cancels) on standard error, and runs until
// SIGTERM or SIGINT.
#include "fake_gateway/fake_gateway.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

int main(int argc, char** argv) {
  CLI::App app{"Fake broker gateway for tests and demos (loopback only)"};
  std::string listen = "127.0.0.1:0";
  std::string scenario_file;
  std::optional<int> max_version;
  std::vector<std::int32_t> ids_in_use;
  bool quiet = false;
  app.add_option("--listen", listen, "ip:port to listen on (loopback; port 0 picks one)");
  app.add_option("--scenario", scenario_file, "JSON scenario file (scripted streams, refusals, ids in use)");
  app.add_option("--max-version", max_version, "highest server version to negotiate (default 200)");
  app.add_option("--id-in-use", ids_in_use, "client id answered with error 326 (repeatable)");
  app.add_flag("--quiet", quiet, "no live market: only what the scenario scripts");
  CLI11_PARSE(app, argc, argv);

  lv::fake_gateway::Scenario scenario;
  if (!scenario_file.empty()) {
    std::ifstream in(scenario_file);
    if (!in) {
      std::cerr << "cannot read scenario file " << scenario_file << "\n";
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = lv::fake_gateway::parse_scenario(text.str());
    if (!parsed) {
      std::cerr << "bad scenario: " << parsed.error() << "\n";
      return 2;
    }
    scenario = std::move(parsed).value();
  }
  if (max_version) scenario.max_version = *max_version;
  for (auto id : ids_in_use) scenario.ids_in_use.insert(id);
  if (quiet) scenario.live = false;

  // Signals are taken synchronously by the main thread; the runtime's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto log_options = lv::log::options_from_environment(lv::log::Stream::err);
  lv::log::init(log_options);

  lv::rt::Runtime rt(2);
  std::mutex err_mutex;
  {
    lv::fake_gateway::FakeGateway gateway(rt.executor(), scenario);
    gateway.on_event([&err_mutex](const lv::fake_gateway::Event& e) {
      std::lock_guard l(err_mutex);
      std::fprintf(stderr, "%s\n", e.to_json().c_str());
      std::fflush(stderr);
    });
    auto bound = gateway.listen(listen);
    if (!bound) {
      std::cerr << bound.error() << "\n";
      return 1;
    }
    std::printf("%s\n", nlohmann::json{{"listen", bound.value()}}.dump().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    gateway.stop();
  }
  rt.stop();
  return 0;
}
