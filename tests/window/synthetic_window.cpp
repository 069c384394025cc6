// The window program with a made-up market in place of the relay: whatever the symbol, a ten-level book with one
// to three market makers per level, a trade and a volume figure every 100 ms, and a company line. The window
// tests stream from it when the relay simulator is not built (or when LV_WINDOW_FEED=synthetic).
#include "shell/window_program.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <ctime>

namespace {

using namespace lv;
using namespace std::chrono_literals;

std::string utc_time_of_day() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

boost::asio::awaitable<void> synthetic_market(gui::RelayFeedStart start) {
  feed::FeedOutputs& out = start.outputs;
  book::CompanyInfoMessage company =
      book::CompanyInfo{"Synthetic " + start.symbol + " Holdings", "Testing", "Demo"};
  if (!co_await out.company.send(std::move(company))) co_return;
  if (start.luld_enabled) {
    book::LuldBand band{10.50, 9.50};
    co_await out.luld.send(std::move(band));
  }

  const char* const makers[] = {"NSDQ", "ARCA", ""};
  std::int32_t rows = 0;
  for (int level = 0; level < 10; ++level) {
    for (int m = 0; m <= level % 3; ++m, ++rows) {
      book::BookUpdate bid{rows,
                           makers[m],
                           book::Side::Bid,
                           book::BookOperation::Insert,
                           9.99 - 0.01 * level,
                           100 * (m + 1) + level};
      book::BookUpdate ask{rows,
                           makers[m],
                           book::Side::Ask,
                           book::BookOperation::Insert,
                           10.01 + 0.01 * level,
                           100 * (m + 1) + 2 * level};
      if (!co_await out.book.send(std::move(bid)) || !co_await out.book.send(std::move(ask))) co_return;
    }
  }

  double volume = 0;
  for (std::int64_t tick = 0; !start.shutdown.borrow(); ++tick) {
    book::TradeTick trade{utc_time_of_day(), tick % 3 ? "ARCA" : "NSDQ", tick % 2 ? 10.01 : 9.99, 100 + tick % 7};
    volume += static_cast<double>(trade.size);
    if (!co_await out.trades.send(std::move(trade))) co_return;
    book::VolumeUpdate day{volume, 10.00};
    if (!co_await out.volume.send(std::move(day))) co_return;
    // The best row of one side changes size, so the ladder moves.
    bool bid_side = tick % 2 == 0;
    book::BookUpdate change{0,
                            makers[0],
                            bid_side ? book::Side::Bid : book::Side::Ask,
                            book::BookOperation::Update,
                            bid_side ? 9.99 : 10.01,
                            200 + tick % 50};
    if (!co_await out.book.send(std::move(change))) co_return;
    co_await rt::sleep_for(100ms);
  }
}

class SyntheticFeeds final : public gui::FeedFactory {
 public:
  rt::TaskHandle start_ws(rt::Executor ex, gui::RelayFeedStart start) override {
    return begin(ex, std::move(start));
  }
  rt::TaskHandle start_quic(rt::Executor ex, gui::RelayFeedStart start) override {
    return begin(ex, std::move(start));
  }
  boost::asio::awaitable<Result<gui::TunnelStart>> start_tunnel(rt::Executor, std::string, std::string, std::string,
                                                                rt::ShutdownReceiver) override {
    co_return Error{"the synthetic build has no tunnel"};
  }
  boost::asio::awaitable<Result<gui::BrokerFeeds>> start_broker_session(
      rt::Executor, ibkr::Endpoint, std::string, rt::ShutdownReceiver, std::shared_ptr<lv::feed::Health>) override {
    co_return Error{"the synthetic build has no broker"};
  }

 private:
  // Like a relay feed, the market runs until the session's shutdown signal or its queues close.
  static rt::TaskHandle begin(rt::Executor ex, gui::RelayFeedStart start) {
    return rt::spawn(ex, synthetic_market(std::move(start)), "synthetic market");
  }
};

}  // namespace

int main(int argc, char** argv) {
  SyntheticFeeds feeds;
  return lv::gui::run_window_program(argc, argv, feeds);
}
