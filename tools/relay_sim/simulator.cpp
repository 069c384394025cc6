/*
 * Runs the relay simulator in-process. A loopback QUIC listener's accept loop routes each
 * connection by its negotiated ALPN to a registered QuicService, and each serve() runs as a task
 * in the shared TaskGroup. Per-client records sit in a registry that copies them out as ClientView
 * snapshots, and book_json renders one snapshot as a line. Services must be added before
 * start_quic, which binds the listener and spawns the accept loop. stop() closes the listener and
 * then aborts and waits for every task; this matters because the accept loop holds a raw pointer
 * into State.
 */
#include "relay_sim/simulator.hpp"

#include "log/log.hpp"
#include "quic/certs.hpp"
#include "relay_sim/shared.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

namespace lv::relay_sim {

namespace {

auto logger() { return lv::log::get("ladderview::relay_sim"); }

std::string endpoint_text(const quic::udp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

// ---- client records ----

namespace detail {

// The record's mutex is held for the whole copy, so the feed fields and the counters come from the
// same moment. The book is left default-constructed when the feed has none.
ClientView ClientRecord::view() const {
  std::lock_guard l(mutex);
  ClientView v;
  v.id = id;
  v.transport = transport;
  v.remote = remote;
  v.authenticated = authenticated;
  v.connected = connected;
  v.luld = luld;
  v.last_seq = feed.last_seq();
  v.counters = counters;
  v.symbol = feed.symbol();
  if (auto book = feed.book()) v.book = std::move(*book);
  v.trades = feed.trades_sent();
  v.volume = feed.last_volume();
  return v;
}

void subscribe_client(ClientRecord& client, const std::string& symbol) {
  auto log = logger();
  if (symbol.empty()) {
    log->warn("client {}: subscribe without a symbol ignored", client.id);
    return;
  }
  // A replaying feed plays its recording whatever symbol is asked for. It only logs the first
  // subscription and warns when the requested symbol differs from the recorded one.
  if (client.feed.replaying()) {
    bool first = !client.feed.subscribed();
    client.feed.subscribe(symbol);
    auto playing = client.feed.symbol();
    if (first) log->info("client {} subscribed to {}: replaying the recording of {}", client.id, symbol, playing);
    if (!playing.empty() && symbol != playing)
      log->warn("client {} asked for {}, but the recording is of {}", client.id, symbol, playing);
    return;
  }
  // A repeated subscribe to the current symbol returns here, skipping both subscribe() and the log
  // line.
  if (client.feed.symbol() == symbol) return;
  client.feed.subscribe(symbol);
  log->info("client {} subscribed to {}", client.id, symbol);
}

// In replay, timing comes from the recording, so a fixed 5 ms tick is used instead of the pacer's
// period.
std::chrono::steady_clock::duration Pace::period() const {
  return replay_ ? std::chrono::milliseconds(5) : pacer_.period();
}

// Returns how many messages may go out after elapsed seconds. In the replay path the feed is asked
// under the client's mutex because view() reads the same feed. The pacer path touches only this
// object.
std::uint64_t Pace::due(ClientRecord& client, std::chrono::duration<double> elapsed) {
  if (!replay_) return pacer_.release(elapsed);
  std::lock_guard l(client.mutex);
  return client.feed.due(elapsed.count());
}

// The record is built before the registry lock is taken. The counting pass and the erasing pass
// each lock every record separately, because connected can change between them.
std::shared_ptr<ClientRecord> ClientRegistry::add(std::uint64_t id, std::string transport, std::string remote,
                                                  const FeedOptions& options) {
  auto record = std::make_shared<ClientRecord>(id, std::move(transport), std::move(remote), options);
  std::lock_guard l(mutex_);
  std::size_t finished = 0;
  for (const auto& r : records_) {
    std::lock_guard rl(r->mutex);
    finished += r->connected ? 0 : 1;
  }
  // Let the oldest finished records go; live ones stay whatever their number.
  for (auto it = records_.begin(); finished >= kept_finished && it != records_.end();) {
    bool done;
    {
      std::lock_guard rl((*it)->mutex);
      done = !(*it)->connected;
    }
    if (done) {
      it = records_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
  records_.push_back(record);
  return record;
}

// Only the pointers are copied under the registry lock. Each view() then locks its own record
// outside it, and the shared_ptrs keep a record alive even if add() erases it meanwhile.
std::vector<ClientView> ClientRegistry::views() const {
  std::vector<std::shared_ptr<ClientRecord>> records;
  {
    std::lock_guard l(mutex_);
    records.assign(records_.begin(), records_.end());
  }
  std::vector<ClientView> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r->view());
  return out;
}

// The loop does not break, so if several records share an id, the last one in list order is
// returned.
std::optional<ClientView> ClientRegistry::find(std::uint64_t id) const {
  std::shared_ptr<ClientRecord> record;
  {
    std::lock_guard l(mutex_);
    for (const auto& r : records_)
      if (r->id == id) record = r;
  }
  if (!record) return std::nullopt;
  return record->view();
}

// Finished handles are pruned on every spawn so the list does not grow with completed tasks. A
// task spawned after stop_all() has set stopping_ is aborted at once, outside the lock, so it
// cannot outlive the stop.
rt::TaskHandle TaskGroup::spawn(rt::Executor ex, boost::asio::awaitable<void> body, std::string name) {
  auto handle = rt::spawn(std::move(ex), std::move(body), std::move(name));
  bool stopping;
  {
    std::lock_guard l(mutex_);
    std::erase_if(tasks_, [](const rt::TaskHandle& t) { return t.finished(); });
    tasks_.push_back(handle);
    stopping = stopping_;
  }
  if (stopping) handle.abort();
  return handle;
}

// Tasks being aborted may spawn further tasks; these land in tasks_ already aborted. The loop
// therefore repeats until a swap yields nothing. Waiting happens outside the lock because spawn()
// takes the same mutex.
void TaskGroup::stop_all() {
  for (;;) {
    std::vector<rt::TaskHandle> tasks;
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (const auto& t : tasks) t.abort();
    for (const auto& t : tasks) t.wait_blocking();
  }
}

void Shared::set_book_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard l(sink_mutex_);
  book_sink_ = std::move(sink);
}

// The JSON is rendered before the sink lock is taken. The sink is called under that lock so
// set_book_sink cannot replace it mid-call. Without a sink the line is dropped.
void Shared::dump_book(const ClientView& client) {
  auto line = book_json(client);
  std::lock_guard l(sink_mutex_);
  if (book_sink_) book_sink_(line);
}

}  // namespace detail

std::string book_json(const ClientView& client) {
  // The std::map iterates positions in ascending order, so rows come out sorted by position.
  auto rows = [](const std::map<std::int32_t, BookRow>& side) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& [position, row] : side) {
      nlohmann::ordered_json r;
      r["position"] = position;
      r["exchange"] = row.exchange;
      r["price"] = row.price;
      r["size"] = row.size;
      r["seq"] = row.seq;
      out.push_back(std::move(r));
    }
    return out;
  };
  // ordered_json keeps keys in insertion order, which gives the layout documented in the header.
  nlohmann::ordered_json j;
  j["client"] = client.id;
  j["symbol"] = client.symbol;
  j["seq"] = client.last_seq;
  j["bids"] = rows(client.book.bids);
  j["asks"] = rows(client.book.asks);
  j["trades"] = client.trades;
  if (client.volume)
    j["volume"] = {{"total", client.volume->first}, {"vwap", client.volume->second}};
  else
    j["volume"] = nullptr;
  // The dump is compact (-1) and leaves non-ASCII unescaped. Invalid UTF-8 in a string such as a
  // symbol is replaced rather than throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- certificates ----

quic::Result<GeneratedTls> GeneratedTls::create() {
  // mkdtemp overwrites the trailing XXXXXX in templ's own buffer, so templ holds the created path
  // afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "ladderview-relay-sim-XXXXXX").string();
  if (!::mkdtemp(templ.data()))  // mode 0700: the key stays private
    return quic::Error{quic::ErrorKind::config, "cannot create a temporary directory for the certificates"};
  GeneratedTls tls;
  tls.dir_ = templ;
  // The server certificate names localhost and both loopback addresses, matching the only
  // addresses start_quic accepts.
  auto files = quic::generate_certificates(tls.dir_, {"localhost"}, {"127.0.0.1", "::1"});
  if (!files) return files.error();
  tls.files_ = TlsFiles{files->cert.string(), files->key.string(), files->ca.string()};
  return quic::Result<GeneratedTls>(std::move(tls));
}

// The source's dir_ is cleared explicitly so the moved-from destructor cannot delete the directory
// now owned by this object.
GeneratedTls::GeneratedTls(GeneratedTls&& o) noexcept : dir_(std::move(o.dir_)), files_(std::move(o.files_)) {
  o.dir_.clear();
}

GeneratedTls::~GeneratedTls() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(dir_, ec);
}

// ---- the simulator ----

struct Simulator::State {
  State(rt::Executor ex, SimConfig cfg) : shared(std::move(ex), std::move(cfg)) {}
  detail::Shared shared;
  std::mutex mutex;  // guards what follows
  std::map<std::string, std::shared_ptr<QuicService>> services;
  std::optional<quic::Listener> listener;
  // Pairs keep insertion order for ready_line. A repeated key keeps its first position but takes
  // the later value.
  std::vector<std::pair<std::string, std::string>> ready_members;
  std::string ca;
  bool stopped = false;
};

namespace {

boost::asio::awaitable<void> accept_loop(quic::Listener listener, Simulator::State* s) {
  for (;;) {
    auto c = co_await listener.accept();
    if (!c) co_return;  // the listener closed
    // The id is taken before the service lookup, so refused connections consume ids too.
    auto id = s->shared.next_client_id++;
    auto alpn = c->alpn();
    std::shared_ptr<QuicService> service;
    {
      std::lock_guard l(s->mutex);
      // The service pointer is copied out so serve() runs without the lock and keeps the service
      // alive even if it is replaced.
      if (auto it = s->services.find(alpn); it != s->services.end()) service = it->second;
    }
    if (!service) {
      // The listener offers only registered names, so this is a service removed meanwhile: refuse politely.
      logger()->warn("client {} chose ALPN \"{}\", which no service handles", id, alpn);
      c->close(0x10, "no service for this protocol");
      continue;
    }
    // Spawned into the task group so stop_all() aborts and waits for it.
    s->shared.tasks.spawn(s->shared.executor, service->serve(std::move(*c), id),
                          fmt::format("relay-sim client {}", id));
  }
}

}  // namespace

Simulator::Simulator(rt::Executor ex, SimConfig config)
    : s_(std::make_shared<State>(std::move(ex), std::move(config))) {
  // State lives on the heap, so the &s_->shared handed to the service stays valid for the
  // Simulator's lifetime.
  s_->services.emplace(std::string(l2_alpn), detail::make_l2_quic_service(&s_->shared));
}

Simulator::~Simulator() { stop(); }

void Simulator::add_quic_service(std::string alpn, std::shared_ptr<QuicService> service) {
  std::lock_guard l(s_->mutex);
  s_->services[std::move(alpn)] = std::move(service);
}

quic::Result<quic::udp::endpoint> Simulator::start_quic(quic::udp::endpoint local, const TlsFiles& tls) {
  // Non-loopback addresses are refused before anything is bound.
  if (!local.address().is_loopback())
    return quic::Error{
        quic::ErrorKind::config,
        fmt::format("refusing to listen on {}: only loopback addresses are allowed", endpoint_text(local))};
  quic::ServerConfig config;
  config.cert_file = tls.cert;
  config.key_file = tls.key;
  {
    std::lock_guard l(s_->mutex);
    if (s_->listener) return quic::Error{quic::ErrorKind::config, "the QUIC listener is already running"};
    // The ALPN list is copied once here, so services added after this call are never offered by
    // this listener.
    for (const auto& [alpn, service] : s_->services) config.alpn.push_back(alpn);
  }
  auto listener = quic::Listener::bind(s_->shared.executor, local, std::move(config));
  if (!listener) return listener.error();
  auto bound = listener->local_endpoint();
  {
    std::lock_guard l(s_->mutex);
    // A copy of the listener is kept so stop() can close it; the accept loop gets another copy.
    s_->listener = *listener;
    s_->ready_members.emplace_back("quic", endpoint_text(bound));
    // An empty ca leaves any CA path recorded earlier in place.
    if (!tls.ca.empty()) s_->ca = tls.ca;
  }
  s_->shared.tasks.spawn(s_->shared.executor, accept_loop(*listener, s_.get()), "relay-sim accept");
  logger()->info("QUIC relay listening on {}", endpoint_text(bound));
  return bound;
}

quic::Result<boost::asio::ip::tcp::endpoint> Simulator::start_ws(boost::asio::ip::tcp::endpoint local,
                                                                 const TlsFiles* tls) {
  {
    std::lock_guard l(s_->mutex);
    // A WebSocket listener is not started once the simulator has stopped.
    if (s_->stopped) return quic::Error{quic::ErrorKind::config, "the simulator has stopped"};
  }
  auto bound = detail::start_ws_listener(&s_->shared, local, tls);
  if (!bound) return bound;
  std::lock_guard l(s_->mutex);
  s_->ready_members.emplace_back(tls ? "wss" : "ws", detail::ws_url(tls != nullptr, *bound));
  if (tls && !tls->ca.empty()) s_->ca = tls->ca;
  return bound;
}

void Simulator::add_ready_member(std::string key, std::string value) {
  std::lock_guard l(s_->mutex);
  s_->ready_members.emplace_back(std::move(key), std::move(value));
}

std::string Simulator::ready_line() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::lock_guard l(s_->mutex);
  // Members are written in insertion order; "ca" always comes last.
  for (const auto& [key, value] : s_->ready_members) j[key] = value;
  if (!s_->ca.empty()) j["ca"] = s_->ca;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<ClientView> Simulator::clients() const { return s_->shared.clients.views(); }

std::optional<ClientView> Simulator::client(std::uint64_t id) const { return s_->shared.clients.find(id); }

void Simulator::on_book_dump(std::function<void(const std::string&)> sink) {
  s_->shared.set_book_sink(std::move(sink));
}

void Simulator::stop() {
  std::optional<quic::Listener> listener;
  {
    std::lock_guard l(s_->mutex);
    // The stopped flag makes a second call, such as the destructor's after an explicit stop(),
    // return immediately.
    if (s_->stopped) return;
    s_->stopped = true;
    // The listener is swapped out under the lock so it can be closed outside it. Closing it ends
    // accept_loop, whose accept() then returns empty.
    listener.swap(s_->listener);
  }
  // Ask politely first (CONNECTION_CLOSE to every client), then cancel whatever still runs.
  if (listener) listener->close();
  s_->shared.tasks.stop_all();
}

}  // namespace lv::relay_sim
