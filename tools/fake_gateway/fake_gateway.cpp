#include "fake_gateway/fake_gateway.hpp"

#include "log/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "tws/messages.hpp"
#include "tws/server_frames.hpp"
#include "tws/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <random>

namespace lv::fake_gateway {

namespace asio = boost::asio;
using asio::ip::tcp;
using tws::FieldCursor;
using tws::FrameWriter;
namespace server = tws::server;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
auto logger() { return lv::log::get("ladderview::fake_gateway"); }

const char* const market_makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "BYX", "EDGA", "PSX"};
const char* const trade_venues[] = {"NASDAQ", "ARCA", "BATS", "EDGX", "IEX", "DARK", "NYSE"};

std::string refusal_text(std::int32_t code) {
  switch (code) {
    case 200:
      return "No security definition has been found for the request";
    case 309:
      return "Max number (3) of market depth requests has been reached";
    case 321:
      return "Error validating request.-'bW' : cause - Invalid tick type";
    case 322:
      return "Error processing request.-'bW' : cause - Duplicate ticker id";
    case 354:
      return "Requested market data is not subscribed.";
    case 10092:
      return "Deep market data is not supported for this combination of security type/exchange";
    case 10168:
      return "Requested market data is not subscribed. Delayed market data is not enabled.";
    case 10197:
      return "No market data during competing live session";
    default:
      return "Request refused";
  }
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string connection_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string price_text(double p) { return fmt::format("{:.2f}", p); }

// The made-up market of one connection: a random walk shared by every stream of that connection.
struct Market {
  explicit Market(std::uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  double mid = 100;
  double total_volume = 0;
  double turnover = 0;
  double last_price = 0;
  std::int64_t last_size = 0;
  std::uint64_t generation = 0;  // bumps whenever mid moves
  std::chrono::steady_clock::time_point last_move{};
  int trade_streams = 0;

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  void step() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_move < std::chrono::milliseconds(700)) return;
    last_move = now;
    int move = uniform(-2, 2);
    if (move == 0) return;
    mid = std::max(1.0, std::round((mid + 0.01 * move) * 100) / 100);
    ++generation;
  }
  void trade() {
    last_price = std::round((mid + 0.01 * uniform(-1, 1)) * 100) / 100;
    last_size = uniform(0, 3) == 0 ? uniform(1, 99) : 100 * uniform(1, 5);
    total_volume += static_cast<double>(last_size);
    turnover += last_price * static_cast<double>(last_size);
  }
  double vwap() const { return total_volume > 0 ? turnover / total_volume : 0; }
};

std::uint32_t symbol_seed(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

std::vector<ContractRecord> made_up_contract(const std::string& symbol) {
  if (symbol == "AAPL") return {{"APPLE INC", "Technology", "Computers"}};
  if (symbol == "MSFT") return {{"MICROSOFT CORP", "Technology", "Software"}};
  return {{fmt::format("{} HOLDINGS INC", symbol), "Industrial", "Diversified Manufacturing"}};
}

struct Request {
  std::string what;
  std::int32_t req_id = 0;
  std::string symbol;
  std::int32_t rows = 0;
  bool smart = false;
  std::string tick_type;
  std::string generic_ticks;
};

}  // namespace

std::string Event::to_json() const {
  nlohmann::json j;
  j["event"] = kind;
  if (!what.empty()) j["what"] = what;
  j["client_id"] = client_id;
  if (req_id >= 0) j["req_id"] = req_id;
  if (!symbol.empty()) j["symbol"] = symbol;
  return j.dump();
}

struct Conn;

struct FakeGateway::State : std::enable_shared_from_this<FakeGateway::State> {
  State(rt::Executor e, Scenario sc) : ex(std::move(e)), strand(asio::make_strand(ex)), scenario(std::move(sc)) {}
  rt::Executor ex;
  rt::Executor strand;
  const Scenario scenario;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  rt::TaskHandle accept_task;

  mutable std::mutex mutex;
  std::vector<Event> events;
  std::function<void(const Event&)> listener;
  std::multiset<std::int32_t> connected_ids;
  std::vector<std::weak_ptr<Conn>> conns;
  bool stopped = false;

  void record(Event e) {
    std::function<void(const Event&)> fn;
    {
      std::lock_guard l(mutex);
      events.push_back(e);
      fn = listener;
    }
    if (fn) fn(e);
  }
};

using GatewayState = FakeGateway::State;

// One client connection. Every task of it runs on its strand, so its members need no lock.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<GatewayState> g, rt::Executor s)
      : gw(std::move(g)), strand(std::move(s)), socket(strand), market(std::random_device{}()) {}

  std::shared_ptr<GatewayState> gw;
  rt::Executor strand;
  tcp::socket socket;
  tws::FrameReader frames;
  rt::Sender<std::string> out;
  int version = 0;
  std::int32_t client_id = -1;
  bool registered = false;
  std::map<std::int32_t, rt::TaskHandle> streams;
  rt::TaskHandle reader, writer;
  Market market;

  Event event(std::string kind, std::int32_t req = -1, std::string what = {}, std::string symbol = {}) const {
    return Event{std::move(kind), client_id, req, std::move(what), std::move(symbol)};
  }

  std::string error_frame(std::int64_t id, std::int32_t code, std::string_view text) const {
    return server::error(version, id, code, text, now_ms());
  }

  // Closes at once; used by stop() and by the scripted "close" step.
  void hard_close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    for (auto& [id, h] : streams) h.abort();
    reader.abort();
  }
};

namespace {

asio::awaitable<bool> read_frame(Conn& c, std::string& payload) {
  std::array<char, 8192> buf;
  for (;;) {
    auto st = c.frames.next(payload);
    if (st == tws::FrameReader::Status::frame) co_return true;
    if (st == tws::FrameReader::Status::bad_length) co_return false;
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buf), as_tuple_awaitable);
    if (ec) co_return false;
    c.frames.feed(std::string_view(buf.data(), n));
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<Conn> c, rt::Receiver<std::string> rx) {
  // An empty element asks for the connection to be dropped once everything before it is written.
  std::string batch;
  bool drop = false;
  while (!drop) {
    auto first = co_await rx.receive();
    if (!first) break;
    batch = std::move(*first);
    drop = batch.empty();
    while (!drop && batch.size() < (1 << 16)) {
      auto more = rx.try_receive_optional();
      if (!more) break;
      drop = more->empty();
      batch += *more;
    }
    if (batch.empty()) break;
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(batch), as_tuple_awaitable);
    if (ec) break;
  }
  if (drop) c->hard_close();
  // Every sender is gone (the session ended) or the peer is gone: close after what was queued.
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->socket.close(ignored);
}

// Turns one scripted step into frames; false ends the stream (connection dropped).
asio::awaitable<bool> play_step(std::shared_ptr<Conn> c, rt::Sender<std::string>& out, std::int32_t req,
                                const Step& s) {
  auto f = [&](std::size_t i) -> std::string { return i < s.fields.size() ? s.fields[i] : std::string(); };
  std::string frame;
  if (s.kind == "depth") {
    frame = server::market_depth(req, f(0), f(1), f(2), f(3), f(4));
  } else if (s.kind == "l2") {
    frame = server::market_depth_l2(c->version, req, f(0), f(1), f(2), f(3), f(4), f(5), true);
  } else if (s.kind == "trade") {
    frame = server::trade(req, 2, f(0), f(1), f(2), f(3));
  } else if (s.kind == "tick_price") {
    frame = server::tick_price(req, f(0), f(1), f(2));
  } else if (s.kind == "tick_size") {
    frame = server::tick_size(req, f(0), f(1));
  } else if (s.kind == "tick_string") {
    frame = server::tick_string(req, f(0), f(1));
  } else if (s.kind == "tick_generic") {
    frame = server::tick_generic(req, f(0), f(1));
  } else if (s.kind == "notice" || s.kind == "error") {
    frame = c->error_frame(req, static_cast<std::int32_t>(tws::parse_int(f(0)).value_or(0)), f(1));
  } else if (s.kind == "raw") {
    FrameWriter w;
    for (const auto& field : s.fields) w.add(field == "{req}" ? std::to_string(req) : field);
    frame = std::move(w).finish();
  } else if (s.kind == "sleep_ms") {
    auto pause = std::chrono::milliseconds(tws::parse_int(f(0)).value_or(0));
    co_await rt::sleep_for(pause);
    co_return true;
  } else if (s.kind == "close") {
    co_await out.send(std::string());
    co_return false;
  } else {
    co_return true;
  }
  co_return co_await out.send(std::move(frame));
}

asio::awaitable<bool> play(std::shared_ptr<Conn> c, rt::Sender<std::string>& out, std::int32_t req,
                           const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    bool more = co_await play_step(c, out, req, s);
    if (!more) co_return false;
  }
  co_return true;
}

std::string depth_frame(const Conn& c, const Request& r, int position, int operation, int side, double price,
                        std::int64_t size, const char* mm) {
  if (r.smart)
    return server::market_depth_l2(c.version, r.req_id, position, mm, operation, side, price_text(price), size,
                                   true);
  return server::market_depth(r.req_id, position, operation, side, price_text(price), size);
}

asio::awaitable<void> depth_stream(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string> out) {
  const auto& sc = c->gw->scenario;
  bool more = co_await play(c, out, r.req_id, sc.depth);
  if (!more) co_return;
  if (sc.blast_depth > 0) {
    // Back-to-back updates in chunks of frames, each chunk one queue element.
    std::string chunk;
    for (std::uint64_t i = 0; i < sc.blast_depth; ++i) {
      int pos = static_cast<int>(i % 10);
      int side = static_cast<int>((i / 10) % 2);
      double price = side == 1 ? 100.0 - 0.01 * (pos + 1) : 100.0 + 0.01 * (pos + 1);
      chunk += depth_frame(*c, r, pos, i < 20 ? 0 : 1, side, price, 100 + static_cast<std::int64_t>(i % 50) * 100,
                           market_makers[pos]);
      if (chunk.size() >= 32768 || i + 1 == sc.blast_depth) {
        bool sent = co_await out.send(std::move(chunk));
        if (!sent) co_return;
        chunk.clear();
      }
    }
  }
  if (!sc.live) co_return;
  Market& m = c->market;
  int rows = std::clamp(r.rows, 1, 10);
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(rows) * 2);
  for (auto& s : sizes) s = 100 * m.uniform(1, 30);
  auto price_of = [&](int side, int pos) {
    return side == 1 ? m.mid - 0.01 * (pos + 1) : m.mid + 0.01 * (pos + 1);
  };
  auto row_frame = [&](int op, int side, int pos) {
    return depth_frame(*c, r, pos, op, side, price_of(side, pos),
                       sizes[static_cast<std::size_t>(side * rows + pos)], market_makers[pos % 10]);
  };
  for (int side = 0; side < 2; ++side)
    for (int pos = 0; pos < rows; ++pos) {
      std::string frame = row_frame(0, side, pos);
      bool sent = co_await out.send(std::move(frame));
      if (!sent) co_return;
    }
  std::uint64_t seen = m.generation;
  for (;;) {
    auto pause = std::chrono::milliseconds(m.uniform(40, 120));
    co_await rt::sleep_for(pause);
    m.step();
    if (m.generation != seen) {
      seen = m.generation;
      for (int side = 0; side < 2; ++side)
        for (int pos = 0; pos < rows; ++pos) {
          std::string frame = row_frame(1, side, pos);
          bool sent = co_await out.send(std::move(frame));
          if (!sent) co_return;
        }
      continue;
    }
    int side = m.uniform(0, 1);
    int pos = m.uniform(0, rows - 1);
    sizes[static_cast<std::size_t>(side * rows + pos)] = 100 * m.uniform(1, 30);
    std::string frame = row_frame(1, side, pos);
    bool sent = co_await out.send(std::move(frame));
    if (!sent) co_return;
  }
}

asio::awaitable<void> trades_stream(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string> out) {
  const auto& sc = c->gw->scenario;
  bool more = co_await play(c, out, r.req_id, sc.trades);
  if (!more) co_return;
  if (!sc.live || (r.tick_type != "AllLast" && r.tick_type != "Last")) co_return;
  Market& m = c->market;
  ++m.trade_streams;
  struct Leave {
    Market& m;
    ~Leave() { --m.trade_streams; }
  } leave{m};
  for (;;) {
    auto pause = std::chrono::milliseconds(m.uniform(150, 800));
    co_await rt::sleep_for(pause);
    m.step();
    m.trade();
    std::string bytes =
        server::trade(r.req_id, r.tick_type == "Last" ? 1 : 2, static_cast<std::int64_t>(std::time(nullptr)),
                      price_text(m.last_price), m.last_size, trade_venues[m.uniform(0, 6)]);
    bool sent = co_await out.send(std::move(bytes));
    if (!sent) co_return;
  }
}

asio::awaitable<void> market_data_stream(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string> out) {
  const auto& sc = c->gw->scenario;
  std::string first = server::tick_req_params(r.req_id, 0.01, "9c0001", 3);
  bool sent_params = co_await out.send(std::move(first));
  if (!sent_params) co_return;
  std::string second = server::market_data_type(r.req_id, 1);
  bool sent_type = co_await out.send(std::move(second));
  if (!sent_type) co_return;
  bool more = co_await play(c, out, r.req_id, sc.market_data);
  if (!more) co_return;
  if (!sc.live) co_return;
  Market& m = c->market;
  bool rt_volume = r.generic_ticks.find("233") != std::string::npos;
  auto tick_price = [&](int type, double price, std::int64_t size) {
    return server::tick_price(r.req_id, type, price_text(price), size);
  };
  auto tick_size = [&](int type, std::int64_t size) { return server::tick_size(r.req_id, type, size); };
  auto tick_string = [&](int type, const std::string& text) { return server::tick_string(r.req_id, type, text); };
  for (int round = 0;; ++round) {
    co_await rt::sleep_for(std::chrono::milliseconds(250));
    m.step();
    if (m.trade_streams == 0 && m.uniform(0, 1) == 0) m.trade();
    std::vector<std::string> frames;
    // Quote ticks that this client ignores, as a real feed interleaves them.
    frames.push_back(tick_price(1, m.mid - 0.01, 100 * m.uniform(1, 9)));
    frames.push_back(tick_price(2, m.mid + 0.01, 100 * m.uniform(1, 9)));
    frames.push_back(tick_size(0, 100 * m.uniform(1, 9)));
    if (m.last_size > 0) {
      frames.push_back(tick_price(4, m.last_price, m.last_size));
      frames.push_back(tick_size(5, m.last_size));
      frames.push_back(tick_string(45, std::to_string(std::time(nullptr))));
      if (rt_volume)
        frames.push_back(tick_string(48, fmt::format("{};{};{};{};{:.8f};false", price_text(m.last_price),
                                                     m.last_size, now_ms(), m.total_volume, m.vwap())));
    }
    if (round % 4 == 0) frames.push_back(tick_size(8, static_cast<std::int64_t>(m.total_volume / 100)));
    if (round == 0) {
      frames.push_back(server::tick_generic(r.req_id, 49, 0.0));
    }
    for (auto& f : frames) {
      bool sent = co_await out.send(std::move(f));
      if (!sent) co_return;
    }
  }
}

// A listed common stock routed through the smart router, with the scenario's (or a made-up) company record.
tws::ContractDetails stock_details(const std::string& symbol, const ContractRecord& rec, std::int64_t con_id) {
  tws::ContractDetails d;
  auto& c = d.contract;
  c.con_id = con_id;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.primary_exchange = "NASDAQ";
  c.currency = "USD";
  c.local_symbol = symbol;
  c.trading_class = "NMS";
  d.market_name = "NMS";
  d.min_tick = 0.01;
  d.order_types = "ACTIVETIM,AD,ALERT,ALLOC,LMT,MKT,STP";
  d.valid_exchanges = "SMART,NASDAQ,ARCA,BATS,EDGX,IEX";
  d.long_name = rec.long_name;
  d.industry = rec.industry;
  d.category = rec.category;
  d.time_zone_id = "US/Eastern";
  d.trading_hours = "20250102:0400-20250102:2000";
  d.liquid_hours = "20250102:0930-20250102:1600";
  d.stock_type = "COMMON";
  return d;
}

asio::awaitable<void> answer_contract(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string>& out) {
  const auto& sc = c->gw->scenario;
  std::vector<ContractRecord> records;
  if (auto it = sc.contracts.find(r.symbol); it != sc.contracts.end())
    records = it->second;
  else if (sc.live)
    records = made_up_contract(r.symbol);
  else {
    std::string frame = c->error_frame(r.req_id, 200, refusal_text(200));
    co_await out.send(std::move(frame));
    co_return;
  }
  std::int64_t con_id = 100000 + static_cast<std::int64_t>(symbol_seed(r.symbol) % 900000);
  for (const auto& rec : records) {
    std::string frame = server::contract_data(c->version, r.req_id, stock_details(r.symbol, rec, con_id++));
    bool sent = co_await out.send(std::move(frame));
    if (!sent) co_return;
  }
  std::string end = server::contract_data_end(r.req_id);
  co_await out.send(std::move(end));
}

// Reads one request; nullopt for a message of no interest. Throws nothing; malformed requests are reported.
std::optional<Request> parse_request(Conn& c, std::span<const std::string_view> fields, std::string& cancel_what,
                                     std::int32_t& cancel_id, std::string& problem) {
  auto id = tws::parse_int(fields[0]).value_or(-1);
  FieldCursor f(fields.subspan(1));
  Request r;
  auto contract = [&] {
    f.skip("conId");
    r.symbol = std::string(f.text("symbol"));
    auto sec_type = f.text("secType");
    f.skip("contract", 9);
    return sec_type;
  };
  switch (id) {
    case tws::out::req_mkt_data: {
      f.skip("version");
      r.req_id = f.int32("reqId");
      if (contract() == "BAG") {
        auto legs = f.integer("legCount", 0, 100);
        f.skip("legs", static_cast<std::size_t>(legs) * 4);
      }
      if (f.flag("deltaNeutral")) f.skip("deltaNeutralContract", 3);
      r.generic_ticks = std::string(f.text("genericTickList"));
      f.flag("snapshot");
      r.what = "mkt_data";
      break;
    }
    case tws::out::req_mkt_depth:
      f.skip("version");
      r.req_id = f.int32("reqId");
      contract();
      r.rows = f.int32("numRows");
      r.smart = c.version >= 146 && f.flag("isSmartDepth");
      r.what = "mkt_depth";
      break;
    case tws::out::req_tick_by_tick:
      r.req_id = f.int32("reqId");
      contract();
      r.tick_type = std::string(f.text("tickType"));
      r.what = "tick_by_tick";
      break;
    case tws::out::req_contract_data:
      f.skip("version");
      r.req_id = f.int32("reqId");
      contract();
      r.what = "contract_data";
      break;
    case tws::out::req_current_time:
      r.what = "current_time";
      break;
    case 8:
      r.what = "ids";
      break;
    case tws::out::cancel_mkt_data:
      f.skip("version");
      cancel_id = f.int32("reqId");
      cancel_what = "mkt_data";
      break;
    case tws::out::cancel_mkt_depth:
      f.skip("version");
      cancel_id = f.int32("reqId");
      cancel_what = "mkt_depth";
      break;
    case tws::out::cancel_tick_by_tick:
      cancel_id = f.int32("reqId");
      cancel_what = "tick_by_tick";
      break;
    default:
      return std::nullopt;
  }
  if (!f.ok()) {
    problem = fmt::format("request {}: {}", id, f.error());
    cancel_what.clear();
    return std::nullopt;
  }
  if (r.what.empty()) return std::nullopt;
  return r;
}

asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
  auto& gw = *c->gw;
  const auto& sc = gw.scenario;
  // "API\0" without a length prefix, then the version range as one frame.
  std::string pre;
  std::array<char, 4096> buf;
  while (pre.size() < 4) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), as_tuple_awaitable);
    if (ec) co_return;
    pre.append(buf.data(), n);
  }
  if (pre.compare(0, 4, std::string_view("API\0", 4)) != 0) co_return;
  c->frames.feed(std::string_view(pre).substr(4));
  std::string payload;
  bool got_hello = co_await read_frame(*c, payload);
  if (!got_hello || sc.close_on_handshake) co_return;
  auto range = tws::parse_version_range(payload);
  if (!range) co_return;
  int negotiated = std::min(range->max, sc.max_version);
  if (negotiated < range->min || negotiated < sc.min_version) co_return;
  c->version = negotiated;
  std::string reply = server::handshake_reply(negotiated, connection_time_text());
  co_await c->out.send(std::move(reply));

  std::vector<std::string_view> fields;
  bool got_start = co_await read_frame(*c, payload);
  if (!got_start || !tws::split_fields(payload, fields) || fields[0] != "71") co_return;
  {
    FieldCursor f(std::span<const std::string_view>(fields).subspan(1));
    f.skip("version");
    c->client_id = f.int32("clientId");
    if (!f.ok()) co_return;
  }
  bool in_use = false;
  {
    std::lock_guard l(gw.mutex);
    in_use = sc.ids_in_use.count(c->client_id) > 0 || gw.connected_ids.count(c->client_id) > 0;
    if (!in_use) {
      gw.connected_ids.insert(c->client_id);
      c->registered = true;
    }
  }
  if (in_use) {
    gw.record(c->event("refused"));
    std::string refusal = c->error_frame(
        -1, 326, "Unable to connect as the client id is already in use. Retry with a unique client id.");
    co_await c->out.send(std::move(refusal));
    co_return;
  }
  gw.record(c->event("connected"));
  std::vector<std::string> welcome;
  welcome.push_back(server::managed_accounts("DU1234567"));
  welcome.push_back(server::next_valid_id(1));
  welcome.push_back(c->error_frame(-1, 2104, "Market data farm connection is OK:usfarm"));
  welcome.push_back(c->error_frame(-1, 2106, "HMDS data farm connection is OK:ushmds"));
  welcome.push_back(c->error_frame(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
  for (auto& frame : welcome) co_await c->out.send(std::move(frame));

  for (;;) {
    bool got = co_await read_frame(*c, payload);
    if (!got) co_return;
    if (!tws::split_fields(payload, fields)) continue;
    std::string cancel_what, problem;
    std::int32_t cancel_id = -1;
    auto req = parse_request(*c, fields, cancel_what, cancel_id, problem);
    if (!problem.empty()) {
      logger()->warn("client {}: malformed {}", c->client_id, problem);
      std::string frame = c->error_frame(-1, 320, "Error reading request: " + problem);
      co_await c->out.send(std::move(frame));
      continue;
    }
    if (!cancel_what.empty()) {
      if (auto it = c->streams.find(cancel_id); it != c->streams.end()) {
        it->second.abort();
        c->streams.erase(it);
      }
      gw.record(c->event("cancel", cancel_id, cancel_what));
      continue;
    }
    if (!req) continue;
    gw.record(c->event("request", req->what == "current_time" || req->what == "ids" ? -1 : req->req_id, req->what,
                       req->symbol));
    if (req->what == "current_time") {
      std::string frame = server::current_time(static_cast<std::int64_t>(std::time(nullptr)));
      co_await c->out.send(std::move(frame));
      continue;
    }
    if (req->what == "ids") {
      std::string frame = server::next_valid_id(1);
      co_await c->out.send(std::move(frame));
      continue;
    }
    static const std::map<std::string, std::string> kinds = {{"mkt_depth", "depth"},
                                                             {"tick_by_tick", "trades"},
                                                             {"mkt_data", "market_data"},
                                                             {"contract_data", "contract"}};
    if (auto it = sc.refuse.find(kinds.at(req->what)); it != sc.refuse.end()) {
      std::string frame = c->error_frame(req->req_id, it->second, refusal_text(it->second));
      co_await c->out.send(std::move(frame));
      continue;
    }
    if (req->what == "contract_data") {
      co_await answer_contract(c, *req, c->out);
      continue;
    }
    rt::TaskHandle stream;
    if (req->what == "mkt_depth")
      stream = rt::spawn(c->strand, depth_stream(c, *req, c->out), "fake depth");
    else if (req->what == "tick_by_tick")
      stream = rt::spawn(c->strand, trades_stream(c, *req, c->out), "fake trades");
    else
      stream = rt::spawn(c->strand, market_data_stream(c, *req, c->out), "fake market data");
    c->streams[req->req_id] = std::move(stream);
  }
}

asio::awaitable<void> session(std::shared_ptr<Conn> c) {
  try {
    co_await serve(c);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) logger()->warn("connection ended: {}", e.what());
  }
  auto& gw = *c->gw;
  for (auto& [id, h] : c->streams) h.abort();
  c->streams.clear();
  if (c->registered) {
    {
      std::lock_guard l(gw.mutex);
      if (auto it = gw.connected_ids.find(c->client_id); it != gw.connected_ids.end()) gw.connected_ids.erase(it);
    }
    gw.record(c->event("closed"));
  }
  // The writer flushes what is queued (a 326 answer, say) and closes once the aborted streams let go.
  c->out.reset();
}

asio::awaitable<void> accept_loop(std::shared_ptr<GatewayState> gw) {
  for (;;) {
    auto conn_strand = rt::Executor(asio::make_strand(gw->ex));
    auto c = std::make_shared<Conn>(gw, conn_strand);
    auto [ec] = co_await gw->acceptor->async_accept(c->socket, as_tuple_awaitable);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    boost::system::error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);
    auto [tx, rx] = rt::make_channel<std::string>(1024);
    c->out = std::move(tx);
    {
      std::lock_guard l(gw->mutex);
      if (gw->stopped) co_return;
      std::erase_if(gw->conns, [](const auto& w) { return w.expired(); });
      gw->conns.push_back(c);
    }
    // Started from the connection's strand, so the handles are set before either task can look at them.
    asio::post(c->strand, [c, rx = std::move(rx)]() mutable {
      c->writer = rt::spawn(c->strand, write_loop(c, std::move(rx)), "fake gateway writer");
      c->reader = rt::spawn(c->strand, session(c), "fake gateway session");
    });
  }
}

std::string field_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

tws::Result<Scenario> parse_scenario(const std::string& json_text) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return tws::fail("scenario is not a JSON object");
  Scenario s;
  std::string key;
  try {
    for (auto& [k, v] : j.items()) {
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
        auto& steps = k == "depth" ? s.depth : k == "trades" ? s.trades : s.market_data;
        for (const auto& step : v) {
          if (!step.is_object() || step.size() != 1)
            return tws::fail(fmt::format("{}: each step is {{kind: [...]}}", k));
          Step st;
          st.kind = step.begin().key();
          const auto& args = step.begin().value();
          if (args.is_array())
            for (const auto& a : args) st.fields.push_back(field_text(a));
          else
            st.fields.push_back(field_text(args));
          steps.push_back(std::move(st));
        }
      } else if (k == "contracts") {
        for (auto& [sym, list] : v.items()) {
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

FakeGateway::FakeGateway(rt::Executor ex, Scenario scenario)
    : s_(std::make_shared<State>(std::move(ex), std::move(scenario))) {}

FakeGateway::~FakeGateway() { stop(); }

tws::Result<std::string> FakeGateway::listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return tws::fail("listen address must be ip:port");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  auto port = tws::parse_int(address.substr(colon + 1));
  if (ec || !port || *port < 0 || *port > 65535) return tws::fail(fmt::format("bad listen address '{}'", address));
  if (!ip.is_loopback()) return tws::fail("the fake gateway listens on loopback addresses only");
  try {
    s_->acceptor.emplace(s_->strand, tcp::endpoint(ip, static_cast<std::uint16_t>(*port)));
  } catch (const boost::system::system_error& e) {
    return tws::fail(fmt::format("cannot listen on {}: {}", address, e.code().message()));
  }
  s_->port = s_->acceptor->local_endpoint().port();
  s_->accept_task = rt::spawn(s_->strand, accept_loop(s_), "fake gateway accept");
  return fmt::format("{}:{}", ip.to_string(), s_->port);
}

std::uint16_t FakeGateway::port() const { return s_->port; }

void FakeGateway::on_event(std::function<void(const Event&)> fn) {
  std::lock_guard l(s_->mutex);
  s_->listener = std::move(fn);
}

std::vector<Event> FakeGateway::events() const {
  std::lock_guard l(s_->mutex);
  return s_->events;
}

std::size_t FakeGateway::count(const std::string& kind, const std::string& what) const {
  std::lock_guard l(s_->mutex);
  return static_cast<std::size_t>(std::count_if(s_->events.begin(), s_->events.end(), [&](const Event& e) {
    return e.kind == kind && (what.empty() || e.what == what);
  }));
}

void FakeGateway::stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(s_->mutex);
    if (s_->stopped) return;
    s_->stopped = true;
    for (auto& w : s_->conns)
      if (auto c = w.lock()) conns.push_back(std::move(c));
    s_->listener = nullptr;
  }
  if (s_->acceptor) {
    asio::post(s_->strand, [s = s_] {
      boost::system::error_code ignored;
      s->acceptor->close(ignored);
    });
    s_->accept_task.abort();
    s_->accept_task.wait_blocking();
  }
  for (auto& c : conns) {
    std::promise<std::pair<rt::TaskHandle, rt::TaskHandle>> handles;
    auto got = handles.get_future();
    asio::post(c->strand, [c, &handles] {
      c->hard_close();
      handles.set_value({c->reader, c->writer});
    });
    auto [reader, writer] = got.get();
    reader.wait_blocking();
    writer.wait_blocking();
  }
}

}  // namespace lv::fake_gateway
