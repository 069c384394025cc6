// ladderview-relay-sim: the relay simulator as a program. Prints one JSON line naming its listeners once they
// listen, logs on standard error (never an API key), and runs until SIGTERM or SIGINT. SIGUSR1 prints every
// client's book as one JSON line on standard output. With --replay it serves a recording instead of its market.
#include "log/log.hpp"
#include "relay_sim/simulator.hpp"
#include "relay_sim/tunnel.hpp"
#include "runtime/runtime.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace {

// "ip:port" or "[ipv6]:port".
std::optional<lv::quic::udp::endpoint> parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  // A missing colon, or nothing after it, is rejected.
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(text.substr(colon + 1), &used);
    // Trailing characters, as in "80x", and ports above 65535 are rejected. Text that stoul cannot
    // read at all throws and is caught below.
    if (used != text.size() - colon - 1 || port > 65535) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return lv::quic::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Relay simulator for tests, benchmarks and demos: the relay's QUIC and WebSocket sides on loopback"};
  lv::relay_sim::SimConfig config;
  auto& feed = config.feed;
  auto& faults = feed.faults;
  std::string quic_address;
  std::string cert, key, ca;
  std::string malformed_carrier = "datagram";
  std::string ws_address, wss_address;
  // Milliseconds; converted into config.ws.notice_interval once parsing is done.
  int notice_ms = 5000;

  app.add_option("--quic", quic_address, "QUIC listening address, ip:port on loopback (port 0 picks one)")
      ->required();
  app.add_option("--ws", ws_address, "WebSocket listening address (ws, path /api/ws/l2), ip:port on loopback");
  app.add_option("--wss", wss_address, "WebSocket-over-TLS listening address (wss), ip:port on loopback");
  app.add_option("--ws-notice-ms", notice_ms, "WebSocket: interval of the Ping notices and ping frames, in ms")
      ->check(CLI::Range(1, 3600000));
  app.add_flag("--ws-lowercase-ping", config.ws.lowercase_ping, "WebSocket: also send {\"type\":\"ping\"} once");
  app.add_flag("--ws-non-json", config.ws.non_json_text, "WebSocket: also send a text frame that is not JSON once");
  app.add_option("--api-key", config.api_keys, "an accepted API key (repeatable; with none every auth is refused)");
  app.add_option("--cert", cert, "server certificate chain (PEM); default: a fresh one made at start");
  app.add_option("--key", key, "server private key (PEM), with --cert");
  app.add_option("--ca", ca, "CA file named in the ready line, with --cert");
  app.add_option("--rate", config.rate, "messages per second per client (default 50)")->check(CLI::PositiveNumber);
  app.add_flag("--blast", config.blast, "send as fast as each connection takes messages (benchmarks)");
  app.add_option("--count", feed.count, "stop sending after this many messages per client; the connection stays");
  app.add_option("--seed", feed.market.seed, "seed of the simulated market (default 1; same seed, same messages)");
  app.add_option("--rows", feed.market.rows, "book rows per side at the start, 1 to 500 (default 15)")
      ->check(CLI::Range(1, 500));
  app.add_option("--settle-ms", config.settle, "pause after a message sent on a stream, in ms (default 50)");
  app.add_option("--max-datagram", config.max_datagram,
                 "largest message sent as a datagram, in bytes (default 1100)");
  app.add_option("--drop-datagram-every", faults.drop_datagram_every, "skip every n-th datagram (a sequence gap)");
  app.add_option("--malformed-every", faults.malformed_every,
                 "send an undecodable message after every n-th message");
  app.add_option("--malformed-on", malformed_carrier, "carrier of the undecodable messages: datagram or stream")
      ->check(CLI::IsMember({"datagram", "stream"}));
  app.add_option("--oversized-every", faults.oversized_every,
                 "open a stream announcing 1000001 bytes after every n-th message");
  app.add_option("--close-after", faults.close_after, "close each connection after its n-th message");
  app.add_option("--silent-after", faults.silent_after, "send nothing more after the n-th message, stay connected");
  app.add_flag("--refuse-auth", faults.refuse_auth, "refuse every auth line");
  app.add_option("--dump-book-after", feed.dump_book_after,
                 "print each client's book as it stands after its n-th message (one JSON line on stdout)");
  lv::relay_sim::TunnelConfig tunnel;
  std::vector<std::string> services;
  std::optional<int> tunnel_close_ms;
  app.add_option("--service", services,
                 "tunnel: NAME=HOST:PORT, the loopback TCP backend of a service (repeatable)");
  app.add_option("--refuse-service", tunnel.refused_services,
                 "tunnel: answer requests for this service with an error");
  app.add_option("--tunnel-close-after-ms", tunnel_close_ms,
                 "tunnel: close each connection this long after its auth");
  std::string replay_path, speed_text = "1";
  bool loop = false;
  app.add_option("--replay", replay_path, "serve this recording (.lvrec) instead of the simulated market");
  app.add_option("--speed", speed_text, "replay at the recorded pace times this, or as fast as possible: max");
  app.add_flag("--loop", loop, "replay: start again from the beginning at the end of the recording");
  // Returns from main on a parse error or on --help.
  CLI11_PARSE(app, argc, argv);
  std::optional<lv::recording::Header> replayed;
  if (!replay_path.empty()) {
    // 0 stands for "max"; a valid number replaces it.
    double speed = 0;
    if (speed_text != "max") {
      try {
        std::size_t used = 0;
        speed = std::stod(speed_text, &used);
        // Trailing text, zero, negative values, NaN (through !(speed > 0)) and values above 1e6
        // all become -1. Example: "0.5x" uses 3 of its 4 characters and is refused.
        if (used != speed_text.size() || !(speed > 0) || speed > 1e6) speed = -1;
      } catch (const std::exception&) {
        speed = -1;
      }
      if (speed < 0) {
        std::cerr << "--speed: not a positive number or max: " << speed_text << "\n";
        return 2;
      }
    }
    auto checked = lv::relay_sim::check_recording(replay_path);
    if (auto* error = std::get_if<std::string>(&checked)) {
      std::cerr << "--replay: " << *error << "\n";
      return 2;
    }
    replayed = std::get<lv::recording::Header>(checked);
    feed.replay = lv::relay_sim::ReplayOptions{replay_path, speed, loop};
    // Replaying at max speed switches on blast, so connections send without pacing.
    if (speed == 0) config.blast = true;
  } else if (loop || speed_text != "1") {
    std::cerr << "--speed and --loop go with --replay\n";
    return 2;
  }
  for (const auto& text : services) {
    auto parsed = lv::relay_sim::parse_service(text);
    if (!parsed) {
      std::cerr << "--service: " << parsed.error() << "\n";
      return 2;
    }
    tunnel.services.insert(std::move(*parsed));
  }
  if (tunnel_close_ms) tunnel.close_after = std::chrono::milliseconds(*tunnel_close_ms);
  // The tunnel uses the same accepted keys and the same refuse-auth fault as the relay.
  tunnel.api_keys = config.api_keys;
  tunnel.refuse_auth = faults.refuse_auth;
  faults.malformed_on_stream = malformed_carrier == "stream";
  config.ws.notice_interval = std::chrono::milliseconds(notice_ms);

  auto local = parse_endpoint(quic_address);
  if (!local) {
    std::cerr << "--quic: not an ip:port address: " << quic_address << "\n";
    return 2;
  }
  if (!local->address().is_loopback()) {
    std::cerr << "--quic: refusing " << quic_address << ": only loopback addresses are allowed\n";
    return 2;
  }
  // --cert and --key must both be given or both be left out.
  if (cert.empty() != key.empty()) {
    std::cerr << "--cert and --key go together\n";
    return 2;
  }

  // Signals are taken synchronously by the main thread; the runtime's threads never see them.
  sigset_t signals;
  // The mask is set before the Runtime's threads exist; new threads inherit it, so these signals
  // reach only the sigwait below.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  lv::log::init(lv::log::options_from_environment(lv::log::Stream::err));
  auto log = lv::log::get("ladderview::relay_sim");
  if (config.api_keys.empty()) log->warn("no --api-key given: every auth will be refused");

  std::optional<lv::relay_sim::GeneratedTls> generated;
  lv::relay_sim::TlsFiles tls{cert, key, ca};
  // Without --cert a fresh certificate is made. generated lives until main returns, because tls is
  // taken from it.
  if (cert.empty()) {
    auto made = lv::relay_sim::GeneratedTls::create();
    if (!made) {
      std::cerr << "cannot make certificates: " << made.error().text << "\n";
      return 1;
    }
    generated.emplace(std::move(*made));
    tls = generated->files();
  }

  std::mutex out_mutex;
  // The mutex keeps lines whole when the simulator's book-dump callback and main print at the same
  // time. The flush after each line makes it visible to a reader of stdout at once.
  auto print_line = [&out_mutex](const std::string& line) {
    std::lock_guard l(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  int status = 0;
  lv::rt::Runtime rt(2);
  {
    lv::relay_sim::Simulator sim(rt.executor(), config);
    sim.on_book_dump(print_line);
    // More services plug in here, before the listener starts.
    sim.add_quic_service(std::string(lv::relay_sim::tunnel_alpn),
                         std::make_shared<lv::relay_sim::TunnelService>(rt.executor(), tunnel));
    // QUIC starts first; the ws and wss listeners are started only once it listens.
    auto bound = sim.start_quic(*local, tls);
    if (!bound) {
      std::cerr << "cannot listen on " << quic_address << ": " << bound.error().text << "\n";
      status = 1;
    } else {
      // ws is tried before wss. After the first failure the rest are skipped, and status 2
      // suppresses the ready line.
      for (auto [text, secure] : {std::pair{&ws_address, false}, std::pair{&wss_address, true}}) {
        if (text->empty() || status != 0) continue;
        auto ep = parse_endpoint(*text);
        auto ws =
            ep ? sim.start_ws(boost::asio::ip::tcp::endpoint(ep->address(), ep->port()), secure ? &tls : nullptr)
               : lv::quic::Result<boost::asio::ip::tcp::endpoint>(
                     lv::quic::Error{lv::quic::ErrorKind::config, "not an ip:port address"});
        if (!ws) {
          std::cerr << (secure ? "--wss " : "--ws ") << *text << ": " << ws.error().text << "\n";
          status = 2;
        }
      }
      // Other listeners start here and name themselves with sim.add_ready_member().
      if (replayed) sim.add_ready_member("symbol", replayed->symbol);
      // The ready line is printed only when every requested listener is up.
      if (status == 0) print_line(sim.ready_line());
      for (; status == 0;) {
        int sig = 0;
        // SIGUSR1 dumps the books and keeps waiting; SIGINT or SIGTERM ends the loop.
        sigwait(&signals, &sig);
        if (sig != SIGUSR1) break;
        auto books = nlohmann::json::array();
        // Each book's JSON text is parsed back so it nests as an object, not a string, in the one
        // output line.
        for (const auto& c : sim.clients()) books.push_back(nlohmann::json::parse(lv::relay_sim::book_json(c)));
        print_line(nlohmann::json{{"books", books}}.dump());
      }
      log->info("stopping");
    }
    // The simulator is stopped and destroyed before the runtime it runs on is stopped.
    sim.stop();
  }
  rt.stop();
  return status;
}
