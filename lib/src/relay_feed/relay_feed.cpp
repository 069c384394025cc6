/*
 * Pulls api_key values out of a URL's query for redaction, and runs each received relay message
 * through decode, the sequence check, the row tracker and dispatch. A Pipeline is kept per feed.
 * new_connection resets the last sequence number and starts a new row-tracker connection at each
 * reconnect, and deliver is called once per message in arrival order.
 */
#include "relay_feed/relay_feed.hpp"

#include "relay/redact.hpp"

#include <fmt/format.h>

namespace lv::relay_feed {

std::vector<std::string> keys_in_url(std::string_view url) {
  std::vector<std::string> keys;
  auto q = url.find('?');
  if (q == std::string_view::npos) return keys;
  auto hash = url.find('#', q);
  // The query runs from after '?' up to '#' or the end, so in "h?api_key=k#f" it is "api_key=k".
  auto query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Only the exact name api_key with a non-empty value counts. "api_key=" and "API_KEY=x" are
    // skipped.
    if (eq == std::string_view::npos || pair.substr(0, eq) != "api_key" || eq + 1 == pair.size()) continue;
    keys.emplace_back(pair.substr(eq + 1));
    // The percent-decoded value is kept too when it differs, so "a%2Bb" gives both "a%2Bb" and
    // "a+b".
    if (auto decoded = relay::percent_decode(keys.back()); decoded != keys.back() && !decoded.empty())
      keys.push_back(std::move(decoded));
  }
  return keys;
}

Pipeline::Pipeline(Transport transport, feed::FeedOutputs out, std::shared_ptr<feed::Health> health,
                   std::shared_ptr<spdlog::logger> log, std::vector<std::string> keys)
    : transport_(transport),
      out_(std::move(out)),
      health_(std::move(health)),
      log_(std::move(log)),
      keys_(std::move(keys)) {}

void Pipeline::new_connection() {
  last_ = 0;
  rows_.new_connection();
}

std::string Pipeline::scrub(std::string text) const {
  if (keys_.empty()) return text;
  return relay::redact(std::move(text), keys_);
}

boost::asio::awaitable<bool> Pipeline::deliver(std::span<const std::uint8_t> bytes, std::string_view carrier) {
  auto decoded = relay::decode(bytes);
  if (!decoded.ok()) {
    if (transport_ == Transport::ws)
      log_->debug("Failed to decode msgpack L2 message: {}", scrub(decoded.error()));
    else
      log_->debug("Failed to decode QUIC {}: {}", carrier, scrub(decoded.error()));
    // A message that fails to decode is logged and skipped, and the connection stays open.
    co_return true;
  }
  // The arrival time is taken after decoding and is passed both to health and to the book updates.
  const auto arrival = feed::steady_now_ns();
  auto* health = health_.get();
  if (health) health->message(arrival);
  auto& envelope = decoded.value();
  auto step = relay::check_sequence(last_, envelope.seq);
  if (step.gap) {
    log_->warn("{} seq gap: {} messages missed (last={}, got={})", transport_ == Transport::ws ? "L2" : "L2 QUIC",
               step.gap->missed, step.gap->last, step.gap->got);
    if (health) health->gap(step.gap->missed);
  }
  last_ = step.last;
  if (health && std::holds_alternative<relay::Snapshot>(envelope.message)) health->snapshot();
  // After a reconnect, the first snapshot also clears rows the earlier connections left standing.
  auto deletes = rows_.record(envelope.message);
  auto result = co_await relay::dispatch(std::move(envelope.message), out_, arrival);
  // The Deletes go after the snapshot's own Inserts, and are skipped once dispatch has returned
  // stop.
  if (result != relay::DispatchResult::stop && !deletes.empty())
    result = co_await relay::send_deletes(std::move(deletes), out_.book);
  // Only stop ends the connection; dropped keeps it open.
  co_return result != relay::DispatchResult::stop;
}

}  // namespace lv::relay_feed
