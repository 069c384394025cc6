/*
 * Produces what the gateway sends for each request: scripted steps from the scenario turned into
 * frames, then, when the scenario is live, made-up depth, trades and market-data ticks driven by
 * the connection's shared Market, plus contract details answers. Every producer pushes frames into
 * the connection's queue and stops as soon as a send returns false; a scripted close step queues
 * the empty drop marker instead. Streams run on the connection's strand, which is why they read
 * and advance the Market without a lock.
 */
#include "fake_gateway/streams.hpp"

#include "fake_gateway/connection.hpp"
#include "runtime/runtime.hpp"
#include "tws/messages.hpp"
#include "tws/server_frames.hpp"
#include "tws/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace lv::fake_gateway {

namespace asio = boost::asio;
using tws::FrameWriter;
namespace server = tws::server;

namespace {

const char* const market_makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "BYX", "EDGA", "PSX"};
const char* const trade_venues[] = {"NASDAQ", "ARCA", "BATS", "EDGX", "IEX", "DARK", "NYSE"};

// Always two decimals, for example 99.999 becomes "100.00".
std::string price_text(double p) { return fmt::format("{:.2f}", p); }

// FNV-1a of the symbol: a symbol's contract id is the same on every connection and every run.
std::uint32_t symbol_seed(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Two symbols get fixed records; any other, for example "XYZ", gets "XYZ HOLDINGS INC".
std::vector<ContractRecord> made_up_contract(const std::string& symbol) {
  if (symbol == "AAPL") return {{"APPLE INC", "Technology", "Computers"}};
  if (symbol == "MSFT") return {{"MICROSOFT CORP", "Technology", "Software"}};
  return {{fmt::format("{} HOLDINGS INC", symbol), "Industrial", "Diversified Manufacturing"}};
}

// Turns one scripted step into frames; false ends the stream (connection dropped).
asio::awaitable<bool> play_step(std::shared_ptr<Conn> c, rt::Sender<std::string>& out, std::int32_t req,
                                const Step& s) {
  // A field the step does not have reads as empty text, so a short step still builds a frame with
  // empty values.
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
    // A code that does not parse becomes 0.
    frame = c->error_frame(req, static_cast<std::int32_t>(tws::parse_int(f(0)).value_or(0)), f(1));
  } else if (s.kind == "raw") {
    FrameWriter w;
    // Only a field that is exactly "{req}" is replaced; the text inside a longer field stays as
    // written.
    for (const auto& field : s.fields) w.add(field == "{req}" ? std::to_string(req) : field);
    frame = std::move(w).finish();
  } else if (s.kind == "sleep_ms") {
    // A missing or unparsable count sleeps zero; the pause holds only this stream.
    auto pause = std::chrono::milliseconds(tws::parse_int(f(0)).value_or(0));
    co_await rt::sleep_for(pause);
    co_return true;
  } else if (s.kind == "close") {
    // Queues the drop marker and returns false so neither later steps nor the live phase run.
    co_await out.send(std::string());
    co_return false;
  } else {
    // Unknown kinds are skipped and the script goes on.
    co_return true;
  }
  // The send's result doubles as whether the stream continues.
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
  // Smart depth requests get level-two frames that name a market maker; the others get plain depth
  // frames.
  if (r.smart)
    return server::market_depth_l2(c.version, r.req_id, position, mm, operation, side, price_text(price), size,
                                   true);
  return server::market_depth(r.req_id, position, operation, side, price_text(price), size);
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

}  // namespace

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
    // Any other code gets this generic text.
    default:
      return "Request refused";
  }
}

asio::awaitable<void> depth_stream(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string> out) {
  const auto& sc = c->gw->scenario;
  bool more = co_await play(c, out, r.req_id, sc.depth);
  if (!more) co_return;
  if (sc.blast_depth > 0) {
    // Back-to-back updates in chunks of frames, each chunk one queue element.
    std::string chunk;
    // Worked values: i 0..9 fill side 0 at 100.01..100.10, i 10..19 fill side 1 at 99.99..99.90, i
    // under 20 insert (operation 0) and later ones update; size is 100 + (i % 50) * 100, so i = 7
    // gives 800.
    for (std::uint64_t i = 0; i < sc.blast_depth; ++i) {
      int pos = static_cast<int>(i % 10);
      int side = static_cast<int>((i / 10) % 2);
      double price = side == 1 ? 100.0 - 0.01 * (pos + 1) : 100.0 + 0.01 * (pos + 1);
      chunk += depth_frame(*c, r, pos, i < 20 ? 0 : 1, side, price, 100 + static_cast<std::int64_t>(i % 50) * 100,
                           market_makers[pos]);
      // A chunk is sent once it reaches 32 KiB, and the last, smaller chunk is sent at the final
      // index.
      if (chunk.size() >= 32768 || i + 1 == sc.blast_depth) {
        bool sent = co_await out.send(std::move(chunk));
        if (!sent) co_return;
        chunk.clear();
      }
    }
  }
  if (!sc.live) co_return;
  Market& m = c->market;
  // For example a request for 20 rows gives 10 and one for 0 gives 1.
  int rows = std::clamp(r.rows, 1, 10);
  // Side-major layout, index side * rows + pos: with 5 rows, side 1 position 2 is index 7.
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(rows) * 2);
  for (auto& s : sizes) s = 100 * m.uniform(1, 30);
  auto price_of = [&](int side, int pos) {
    // Side 1 sits below the mid and side 0 above, so with a mid of 100 position 0 is 99.99 and
    // 100.01.
    return side == 1 ? m.mid - 0.01 * (pos + 1) : m.mid + 0.01 * (pos + 1);
  };
  auto row_frame = [&](int op, int side, int pos) {
    return depth_frame(*c, r, pos, op, side, price_of(side, pos),
                       sizes[static_cast<std::size_t>(side * rows + pos)], market_makers[pos % 10]);
  };
  // The initial book inserts every row (operation 0), all of side 0 first.
  for (int side = 0; side < 2; ++side)
    for (int pos = 0; pos < rows; ++pos) {
      std::string frame = row_frame(0, side, pos);
      bool sent = co_await out.send(std::move(frame));
      if (!sent) co_return;
    }
  std::uint64_t seen = m.generation;
  for (;;) {
    // Short pauses, but step itself throttles, so the mid still moves at most once per 700 ms
    // across every stream of this connection.
    auto pause = std::chrono::milliseconds(m.uniform(40, 120));
    co_await rt::sleep_for(pause);
    m.step();
    // A new generation means the mid moved: every row is re-sent as an update at the new prices
    // with its current size.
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
    // Otherwise one random row gets a fresh size and only that row is sent.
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
  // Live trades run only for the tick types "AllLast" and "Last"; any other type gets its script
  // and nothing more.
  if (!sc.live || (r.tick_type != "AllLast" && r.tick_type != "Last")) co_return;
  Market& m = c->market;
  // The count tells the market-data stream that trades are being made here; Leave undoes it on any
  // way out of this scope.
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
  // These two frames always come before the script, even when the scenario is not live.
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
  // Any generic tick list containing "233", for example "100,233", adds the tick 48 string below.
  bool rt_volume = r.generic_ticks.find("233") != std::string::npos;
  auto tick_price = [&](int type, double price, std::int64_t size) {
    return server::tick_price(r.req_id, type, price_text(price), size);
  };
  auto tick_size = [&](int type, std::int64_t size) { return server::tick_size(r.req_id, type, size); };
  auto tick_string = [&](int type, const std::string& text) { return server::tick_string(r.req_id, type, text); };
  for (int round = 0;; ++round) {
    co_await rt::sleep_for(std::chrono::milliseconds(250));
    m.step();
    // When a live trades stream exists it makes the trades; otherwise this stream trades on about
    // half its rounds so last price and volume still move.
    if (m.trade_streams == 0 && m.uniform(0, 1) == 0) m.trade();
    std::vector<std::string> frames;
    // Quote ticks that this client ignores, as a real feed interleaves them.
    frames.push_back(tick_price(1, m.mid - 0.01, 100 * m.uniform(1, 9)));
    frames.push_back(tick_price(2, m.mid + 0.01, 100 * m.uniform(1, 9)));
    frames.push_back(tick_size(0, 100 * m.uniform(1, 9)));
    // last_size starts at 0, so last-trade ticks appear only after the first trade.
    if (m.last_size > 0) {
      frames.push_back(tick_price(4, m.last_price, m.last_size));
      frames.push_back(tick_size(5, m.last_size));
      frames.push_back(tick_string(45, std::to_string(std::time(nullptr))));
      if (rt_volume)
        frames.push_back(tick_string(48, fmt::format("{};{};{};{};{:.8f};false", price_text(m.last_price),
                                                     m.last_size, now_ms(), m.total_volume, m.vwap())));
    }
    // Every fourth round (0, 4, 8, ...) reports volume in hundreds, so 1500 shares give 15.
    if (round % 4 == 0) frames.push_back(tick_size(8, static_cast<std::int64_t>(m.total_volume / 100)));
    if (round == 0) {
      // Sent on the first round only.
      frames.push_back(server::tick_generic(r.req_id, 49, 0.0));
    }
    for (auto& f : frames) {
      bool sent = co_await out.send(std::move(f));
      if (!sent) co_return;
    }
  }
}

asio::awaitable<void> answer_contract(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string>& out) {
  const auto& sc = c->gw->scenario;
  std::vector<ContractRecord> records;
  // Scenario records win; a live scenario makes one up; otherwise error 200 is sent and no end
  // frame follows.
  if (auto it = sc.contracts.find(r.symbol); it != sc.contracts.end())
    records = it->second;
  else if (sc.live)
    records = made_up_contract(r.symbol);
  else {
    std::string frame = c->error_frame(r.req_id, 200, refusal_text(200));
    co_await out.send(std::move(frame));
    co_return;
  }
  // A symbol's id is always in 100000..999999 and repeats across runs; several records get
  // consecutive ids.
  std::int64_t con_id = 100000 + static_cast<std::int64_t>(symbol_seed(r.symbol) % 900000);
  for (const auto& rec : records) {
    std::string frame = server::contract_data(c->version, r.req_id, stock_details(r.symbol, rec, con_id++));
    bool sent = co_await out.send(std::move(frame));
    if (!sent) co_return;
  }
  std::string end = server::contract_data_end(r.req_id);
  // The end frame follows the last record; a failed send above skips it.
  co_await out.send(std::move(end));
}

}  // namespace lv::fake_gateway
