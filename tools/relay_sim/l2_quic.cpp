// The "orvane-l2" service: the client's control stream (auth, then subscriptions), and its feed carried as
// datagrams when a message fits, otherwise as one-message unidirectional streams with a 4-byte big-endian length.
#include "log/log.hpp"
#include "relay_sim/control.hpp"
#include "relay_sim/shared.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace lv::relay_sim::detail {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

auto logger() { return lv::log::get("ladderview::relay_sim"); }

std::string remote_text(const quic::Connection& c) {
  auto ep = c.remote_endpoint();
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

quic::Bytes to_bytes(std::string_view s) { return quic::Bytes(s.begin(), s.end()); }

// Marks the record disconnected however the connection task ends, cancellation included, and sums it up.
struct Farewell {
  ClientRecord* record;
  quic::Connection* conn;
  ~Farewell() {
    ClientCounters c;
    {
      std::lock_guard l(record->mutex);
      record->connected = false;
      c = record->counters;
    }
    auto stats = conn->stats();
    logger()->info(
        "client {} done: {} messages ({} datagrams, {} dropped on purpose, {} streams), {} datagrams lost in the "
        "transport",
        record->id, c.messages, c.datagrams, c.dropped_datagrams, c.streams, stats.datagrams_dropped_tx);
  }
};

struct AbortOnExit {
  rt::TaskHandle task;
  ~AbortOnExit() { task.abort(); }
};

// The first line of the control stream; nullopt when the stream or connection ends first, or the line is too long
// (lines->overflowed() tells which).
awaitable<std::optional<std::string>> read_first_line(quic::Stream* control, LineBuffer* lines) {
  quic::Bytes buf(512);
  for (;;) {
    if (auto line = lines->next_line()) co_return line;
    if (lines->overflowed()) co_return std::nullopt;
    auto n = co_await control->read_some(buf);
    if (!n) co_return std::nullopt;
    lines->append(std::span(buf.data(), *n));
  }
}

// Reads command lines after the auth line and hands them over in order. Ends with the control stream.
awaitable<void> read_commands(quic::Stream control, LineBuffer lines, rt::Sender<relay::Command> commands,
                              std::uint64_t id) {
  quic::Bytes buf(1024);
  for (;;) {
    while (auto line = lines.next_line()) {
      auto command = parse_command(*line);
      if (!command) {
        // The line itself is not logged: a client might have put a key in it.
        logger()->debug("client {}: ignoring a control line that is not a command", id);
        continue;
      }
      if (!co_await commands.send(std::move(*command))) co_return;
    }
    if (lines.overflowed()) {
      logger()->warn("client {}: control line longer than {} bytes; no more commands are read", id, max_line_bytes);
      co_return;
    }
    auto n = co_await control.read_some(buf);
    if (!n) co_return;
    lines.append(std::span(buf.data(), *n));
  }
}

// Applies one command to the client's feed; returns whether the feed now runs.
bool apply_command(ClientRecord& client, const relay::Command& command) {
  std::lock_guard l(client.mutex);
  switch (command.action) {
    case relay::Action::subscribe:
      subscribe_client(client, command.argument);
      break;
    case relay::Action::subscribe_luld:
      if (!client.luld) logger()->info("client {} subscribed to LULD bands", client.id);
      client.luld = true;
      client.feed.subscribe_luld();
      break;
    case relay::Action::auth:
    case relay::Action::pong:
      logger()->debug("client {}: ignoring a command with no meaning here", client.id);
      break;
  }
  return client.feed.subscribed();
}

class L2QuicService final : public QuicService {
 public:
  explicit L2QuicService(Shared* shared) : shared_(shared) {}
  awaitable<void> serve(quic::Connection conn, std::uint64_t id) override;

 private:
  // Carries one item; false when the connection is gone.
  awaitable<bool> carry(quic::Connection* conn, Outgoing* out, ClientRecord* client);
  // Takes what the client sent meanwhile: false when the connection is gone.
  bool drain_datagrams(quic::Connection& conn, std::uint64_t id);

  Shared* shared_;
};

bool L2QuicService::drain_datagrams(quic::Connection& conn, std::uint64_t id) {
  while (auto d = conn.datagrams().try_take()) {
    if (!*d) {
      logger()->info("client {} disconnected: {}", id, d->error().text);
      return false;
    }
  }
  return true;
}

awaitable<bool> L2QuicService::carry(quic::Connection* conn, Outgoing* out, ClientRecord* client) {
  const auto& cfg = shared_->config;
  auto limit = std::min(cfg.max_datagram, conn->max_datagram_payload());
  if (!out->reliable && out->bytes.size() <= limit) {
    if (out->kind == Outgoing::Kind::message) {
      bool drop;
      {
        std::lock_guard l(client->mutex);
        drop = client->feed.drop_datagram();
        if (drop) ++client->counters.dropped_datagrams;
      }
      if (drop) {
        logger()->debug("client {}: datagram with seq {} dropped on purpose", client->id, out->seq);
        co_return true;
      }
    }
    auto sent = co_await conn->send_datagram(out->bytes);
    if (sent) {
      std::lock_guard l(client->mutex);
      ++client->counters.datagrams;
      co_return true;
    }
    if (sent.error().kind != quic::ErrorKind::too_large) co_return false;
    // The path's limit shrank below the message: a stream carries it instead.
  }
  auto stream = co_await conn->open_uni();
  if (!stream) co_return false;
  quic::Bytes frame;
  if (out->kind == Outgoing::Kind::oversized_frame) {
    frame = std::move(out->bytes);  // the announced length is all there is
  } else {
    auto n = static_cast<std::uint32_t>(out->bytes.size());
    frame.resize(4 + out->bytes.size());
    for (int k = 0; k < 4; ++k) frame[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
    std::copy(out->bytes.begin(), out->bytes.end(), frame.begin() + 4);
  }
  auto written = co_await stream->write_all(frame);
  // A client may stop reading an oversized frame at once; only a dead connection matters here.
  if (!written && conn->is_closed()) co_return false;
  (void)stream->finish();
  {
    std::lock_guard l(client->mutex);
    ++client->counters.streams;
  }
  if (cfg.settle.count() > 0) co_await rt::sleep_for(cfg.settle);
  co_return true;
}

awaitable<void> L2QuicService::serve(quic::Connection conn, std::uint64_t id) {
  const auto& cfg = shared_->config;
  auto client = shared_->clients.add(id, "quic", remote_text(conn), cfg.feed);
  Farewell farewell{client.get(), &conn};
  logger()->info("client {} connected from {} (QUIC, {})", id, client->remote, conn.alpn());

  auto control_r = co_await conn.incoming_bidi().receive();
  if (!control_r) {
    logger()->info("client {} left before opening its control stream: {}", id, control_r.error().text);
    co_return;
  }
  quic::Stream control = std::move(*control_r);
  LineBuffer lines;
  auto first = co_await read_first_line(&control, &lines);
  if (!first) {
    if (lines.overflowed()) {
      auto reply = to_bytes("{\"status\":\"error\",\"message\":\"line too long\"}\n");
      (void)co_await control.write_all(reply);
      co_await rt::sleep_for(cfg.close_delay);
      conn.close(1, "line too long");
    }
    logger()->info("client {} sent no auth line", id);
    co_return;
  }
  auto verdict = check_auth(*first, cfg.api_keys, cfg.feed.faults.refuse_auth);
  auto reply = to_bytes(verdict.reply);
  if (!co_await control.write_all(reply)) {
    logger()->info("client {} left before the auth reply", id);
    co_return;
  }
  if (!verdict.accepted) {
    logger()->warn("client {} refused: {}", id, verdict.reason);
    // Long enough for the reply to arrive before the close overtakes it.
    co_await rt::sleep_for(cfg.close_delay);
    conn.close(1, "auth failed");
    co_return;
  }
  {
    std::lock_guard l(client->mutex);
    client->authenticated = true;
  }
  logger()->info("client {} authenticated", id);

  auto [command_tx, commands] = rt::make_channel<relay::Command>(16);
  // This copy keeps the queue open when the control stream ends, so commands.ready() means a command.
  rt::Sender<relay::Command> keep_open = command_tx;
  AbortOnExit reader{shared_->tasks.spawn(
      shared_->executor, read_commands(std::move(control), std::move(lines), std::move(command_tx), id),
      fmt::format("relay-sim control {}", id))};

  // Nothing flows before the first subscribe.
  for (bool running = false; !running;) {
    auto which = co_await rt::first_ready(conn.datagrams(), commands);
    if (which == 0) {
      if (!drain_datagrams(conn, id)) co_return;
    } else if (auto command = commands.try_receive_optional()) {
      running = apply_command(*client, *command);
    }
  }

  // Paced: a grid timer releases the messages due since the start; after a stall (the connection pushing back)
  // the backlog beyond a tenth of a second's worth is skipped instead of sent in one burst.
  auto ex = co_await asio::this_coro::executor;
  Pace pace(cfg);
  rt::GridTimer ticker(ex, pace.period());
  const auto start = std::chrono::steady_clock::now();

  for (;;) {
    std::uint64_t budget = 0;
    if (cfg.blast) {
      if (conn.datagrams().ready()) {
        if (!drain_datagrams(conn, id)) co_return;
      }
      if (auto command = commands.try_receive_optional()) apply_command(*client, *command);
      budget = 64;
      co_await asio::post(ex, asio::use_awaitable);  // lets cancellation and other work in between batches
    } else {
      auto which = co_await rt::first_ready(conn.datagrams(), commands, ticker);
      if (which == 0) {
        if (!drain_datagrams(conn, id)) co_return;
        continue;
      }
      if (which == 1) {
        if (auto command = commands.try_receive_optional()) apply_command(*client, *command);
        continue;
      }
      ticker.consume();
      budget = pace.due(*client, std::chrono::steady_clock::now() - start);
    }

    for (std::uint64_t i = 0; i < budget; ++i) {
      Outgoing out;
      std::optional<ClientView> dump;
      {
        std::lock_guard l(client->mutex);
        out = client->feed.next();
        if (out.kind == Outgoing::Kind::message) ++client->counters.messages;
        if (out.kind == Outgoing::Kind::malformed) ++client->counters.malformed;
        if (out.kind == Outgoing::Kind::oversized_frame) ++client->counters.oversized;
      }
      if (out.dump_book) shared_->dump_book(client->view());
      if (out.kind == Outgoing::Kind::close) {
        logger()->info("client {}: closing the connection after message {}", id, client->feed.last_seq());
        co_await rt::sleep_for(cfg.close_delay);
        conn.close(0, "closed by the simulator");
        co_return;
      }
      if (out.kind == Outgoing::Kind::idle) {
        logger()->info("client {}: nothing more to send after message {}", id, client->feed.last_seq());
        // Silent from now on: only a close by the client (or stop) ends the task. Commands are read and ignored.
        for (;;) {
          auto which = co_await rt::first_ready(conn.datagrams(), commands);
          if (which == 0 && !drain_datagrams(conn, id)) co_return;
          if (which == 1) (void)commands.try_receive_optional();
        }
      }
      if (!co_await carry(&conn, &out, client.get())) {
        logger()->info("client {} disconnected: {}", id,
                       conn.close_error() ? conn.close_error()->text : std::string("connection closed"));
        co_return;
      }
    }
  }
}

}  // namespace

std::shared_ptr<QuicService> make_l2_quic_service(Shared* shared) {
  return std::make_shared<L2QuicService>(shared);
}

}  // namespace lv::relay_sim::detail
