/*
 * Tests how the connect command starts a session. It checks the transport chosen from the protocol
 * setting, the URL and key handed to the feed, the quic-tunnel start-up checks, the status events
 * and window titles, and the forwarders that turn feed queues into events and state. AppFixture is
 * built from default_init with overridden settings, and its fake feed factory records every start,
 * tunnel call and broker endpoint. Most tests use a fresh fixture per case, so counts start from
 * zero.
 */
#include "app/session.hpp"

#include "app_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using lv::book::Side;
using lv::test::AppFixture;
using lv::test::Json;

// Only the exact lowercase text "quic" picks QUIC. "QUIC", an empty string and "quic " with a
// trailing space all fall back to "ws". The status event still reports the protocol text exactly
// as configured.
TEST(Session, TransportIsChosenByTheExactProtocolText) {
  struct Case {
    const char* protocol;
    const char* transport;
  } cases[] = {{"quic", "quic"}, {"QUIC", "ws"}, {"ws", "ws"}, {"direct", "ws"}, {"", "ws"}, {"quic ", "ws"}};
  for (auto& c : cases) {
    auto init = AppFixture::default_init();
    init.settings.protocol = c.protocol;
    AppFixture f(init);
    ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok) << c.protocol;
    ASSERT_EQ(f.feeds.started_count(), 1u) << c.protocol;
    EXPECT_EQ(f.feeds.started()[0].transport, c.transport) << "protocol '" << c.protocol << "'";
    auto status = f.shell.events_named("connection-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload["protocol"], c.protocol) << "the protocol text is reported as configured";
  }
}

// url_with_api_key adds "&api_key=" when the URL already contains '?' anywhere, and "?api_key="
// otherwise; with no key the URL is left unchanged. Reserved characters are percent-encoded, for
// example '&' to %26, ' ' to %20 and '+' to %2B, while unreserved ones such as '-', '_', '.' and
// '~' stay as they are.
TEST(Session, WebSocketUrlCarriesTheKeyAsAQueryParameter) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> key;
    const char* expect;
  } cases[] = {
      {"no query", "wss://r/api/ws/l2", "abc", "wss://r/api/ws/l2?api_key=abc"},
      {"existing query", "wss://r/api/ws/l2?region=us", "abc", "wss://r/api/ws/l2?region=us&api_key=abc"},
      {"question mark anywhere", "wss://r/p?", "abc", "wss://r/p?&api_key=abc"},
      {"no key", "wss://r/api/ws/l2", std::nullopt, "wss://r/api/ws/l2"},
      {"unreserved characters unchanged", "ws://r/x", "A-z_0.9~", "ws://r/x?api_key=A-z_0.9~"},
      {"reserved characters encoded", "ws://r/x", "a&b#c d%e+f=", "ws://r/x?api_key=a%26b%23c%20d%25e%2Bf%3D"},
  };
  for (auto& c : cases) EXPECT_EQ(lv::gui::url_with_api_key(c.url, c.key), c.expect) << c.name;

  auto init = AppFixture::default_init();
  init.settings.protocol = "ws";
  init.settings.api_key = "k";
  AppFixture f(init);
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  auto started = f.feeds.started();
  // Over WebSocket the relay URL from default_init gains the key as a query parameter.
  EXPECT_EQ(started[0].start.url, "wss://relay.test/api/ws/l2?api_key=k");
  EXPECT_FALSE(started[0].start.api_key.has_value()) << "over WebSocket the key travels only in the URL";
}

// Under the default settings the feed gets the QUIC URL without a query, and the key travels in
// its own field.
TEST(Session, QuicGetsTheUrlAndKeyUnchanged) {
  auto init = AppFixture::default_init();
  init.settings.api_key = "secret";
  AppFixture f(init);
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  auto s = f.feeds.started()[0].start;
  EXPECT_EQ(s.url, "quic://relay.test:4433");
  EXPECT_EQ(s.api_key, "secret");
}

// In quic-tunnel mode, a missing or empty key is reported before a missing host. After those
// checks the tunnel is started, then the broker is connected through it, and each stage's error
// gets its own prefix. Every failure leaves the session disconnected and emits no status event,
// yet records the symbol in upper case.
TEST(Session, TunnelStartChecksAndFailuresInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    const char* host;
    std::optional<std::string> tunnel_error;
    std::optional<std::string> broker_error;
    const char* expect;  // nullptr: success
  } cases[] = {
      {"neither key nor host", std::nullopt, "", {}, {}, "API key is required for quic-tunnel mode"},
      {"empty key", std::string(""), "gw:4001", {}, {}, "API key is required for quic-tunnel mode"},
      {"key but no host", "k", "", {}, {}, "Tunnel IBKR Host is required for quic-tunnel mode"},
      {"tunnel fails",
       "k",
       "gw:4001",
       "Failed to bind tunnel listener",
       {},
       "Failed to start tunnel: Failed to bind tunnel listener"},
      {"broker fails", "k", "gw:4001", {}, "early eof", "IBKR connect via tunnel failed: early eof"},
      {"all well", "k", "gw:4001", {}, {}, nullptr},
  };
  for (auto& c : cases) {
    auto init = AppFixture::default_init();
    init.settings.protocol = "quic-tunnel";
    init.settings.api_key = c.key;
    init.settings.tunnel_ibkr_host = c.host;
    AppFixture f(init);
    f.feeds.tunnel_error = c.tunnel_error;
    f.feeds.broker_error = c.broker_error;
    auto out = f.call("connect", {{"symbol", "abat"}, {"depth", 10}});
    if (!c.expect) {
      EXPECT_TRUE(out.ok) << c.name << ": " << out.error;
      ASSERT_EQ(f.feeds.broker_endpoints.size(), 1u);
      EXPECT_EQ(f.feeds.broker_endpoints[0].host, "127.0.0.1");
      EXPECT_EQ(f.feeds.broker_endpoints[0].port, 40123);
      EXPECT_EQ(f.feeds.broker_endpoints[0].client_id, 1100) << "only host and port are set";
      EXPECT_EQ(f.feeds.broker_endpoints[0].rows, 10) << "only host and port are set";
      // The fake records each tunnel call as its QUIC URL followed by "ibkr".
      EXPECT_EQ(f.feeds.tunnel_calls[0], "quic://relay.test:4433 ibkr");
      continue;
    }
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.error, c.expect) << c.name;
    auto state = f.call("get_state").result;
    EXPECT_EQ(state["connected"], false) << c.name;
    EXPECT_EQ(state["symbol"], "ABAT") << c.name << ": a failed start records the new symbol";
    EXPECT_EQ(f.shell.count("connection-status"), 0u) << c.name;
  }
}

// Connecting emits connected:true and sets a title that includes the symbol. Disconnecting emits
// connected:false with a null protocol and returns the title to the bare version, but keeps the
// symbol.
TEST(Session, GoingLiveEmitsStatusAndTitleAndDisconnectResets) {
  AppFixture f;
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  auto status = f.shell.events_named("connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload.dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic"})");
  ASSERT_TRUE(f.call("disconnect").ok);
  status = f.shell.events_named("connection-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].payload.dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(f.shell.titles(), (std::vector<std::string>{"ABAT \u2014 Ladderview v0.9.153 (0123abcd)",
                                                        "Ladderview v0.9.153 (0123abcd)"}));
  EXPECT_EQ(f.call("get_state").result["symbol"], "ABAT");
  // The feed's shutdown signal fired.
  EXPECT_TRUE(f.feeds.started()[0].start.shutdown.borrow());
}

// With LULD enabled, one message goes into each feed queue, and each must come out as its event or
// as state. Of the two volume updates, the first sets the total to 1000 and the second sets the
// VWAP to 12.5. Disconnecting resets total, VWAP and the LULD connection flag.
TEST(Session, ForwardersTurnFeedOutputIntoEventsAndState) {
  auto init = AppFixture::default_init();
  init.luld_enabled = true;
  AppFixture f(init);
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  auto& out = f.feeds.outputs(0);
  // block_on returns once every message is queued. The forwarders run on runtime threads, hence
  // the waits that follow.
  f.rt.block_on([](lv::feed::FeedOutputs& o) -> boost::asio::awaitable<void> {
    // Named locals: g++ 12 destroys aggregate temporaries inside a co_await expression twice.
    lv::book::TradeTick trade{"14:05:09", "NSDQ", 187.5, 300};
    co_await o.trades.send(std::move(trade));
    co_await o.volume.send({1000, 0});
    co_await o.volume.send({0, 12.5});
    lv::book::CompanyInfoMessage company = lv::book::CompanyInfo{"Acme <b>Corp</b>", "Tech", "Software"};
    co_await o.company.send(std::move(company));
    std::string status = "Depth unavailable";
    co_await o.depth_status.send(std::move(status));
    co_await o.luld.send({110.5, 90.25});
  }(out));
  ASSERT_TRUE(f.shell.wait_count("luld-update", 1));
  ASSERT_TRUE(f.shell.wait_count("depth-status", 1));
  ASSERT_TRUE(f.shell.wait_count("company-info", 1));
  ASSERT_TRUE(f.shell.wait_count("trade-update", 1));
  EXPECT_EQ(f.shell.events_named("trade-update")[0].payload.dump(),
            R"({"time":"14:05:09","price":187.5,"size":300,"exchange":"NSDQ"})");
  EXPECT_EQ(f.shell.events_named("company-info")[0].payload.dump(),
            R"({"long_name":"Acme <b>Corp</b>","industry":"Tech","category":"Software"})");
  EXPECT_EQ(f.shell.events_named("depth-status")[0].payload, "Depth unavailable");
  EXPECT_EQ(f.shell.events_named("luld-update")[0].payload.dump(),
            R"({"symbol":"ABAT","limit_up":110.5,"limit_down":90.25,"indicator":null})");
  auto lcs = f.shell.events_named("luld-connection-status");
  ASSERT_FALSE(lcs.empty());
  EXPECT_EQ(lcs[0].payload["connected"], true);
  // The VWAP is applied asynchronously, so the test polls until it reaches 12.5.
  ASSERT_TRUE(lv::test::eventually([&] { return f.state.vwap.get() == 12.5; }));
  EXPECT_EQ(f.state.total_volume.get(), 1000) << "a VolumeUpdate of (0, 12.5) keeps the total";
  EXPECT_EQ(f.call("get_state").result["company_info"]["long_name"], "Acme <b>Corp</b>");
  ASSERT_TRUE(f.call("disconnect").ok);
  EXPECT_EQ(f.state.total_volume.get(), 0);
  EXPECT_EQ(f.state.vwap.get(), 0);
  EXPECT_FALSE(f.state.luld_connected.get());
}

// A nullopt on the company queue ends the company forwarder without emitting "company-info". The
// trades forwarder keeps running and still delivers its trade.
TEST(Session, AnAbsentCompanyRecordEndsOnlyItsForwarder) {
  AppFixture f;
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  auto& out = f.feeds.outputs(0);
  f.rt.block_on([](lv::feed::FeedOutputs& o) -> boost::asio::awaitable<void> {
    co_await o.company.send(std::nullopt);
    lv::book::TradeTick trade{"t", "X", 1, 1};
    co_await o.trades.send(std::move(trade));
  }(out));
  ASSERT_TRUE(f.shell.wait_count("trade-update", 1));
  EXPECT_EQ(f.shell.count("company-info"), 0u);
  ASSERT_TRUE(lv::test::eventually([&] { return f.state.session_tasks.company.lock()->value().finished(); }));
  EXPECT_FALSE(f.state.session_tasks.trades.lock()->value().finished());
}

// In a tunnel session the depth-status and LULD tasks finish once the session is live. The LULD
// status goes true and then false. Book rows then come from the broker's queues, and an empty
// exchange name is published unchanged.
TEST(Session, ATunnelSessionsStatusAndLuldQueuesCloseOnceLive) {
  auto init = AppFixture::default_init();
  init.settings.protocol = "quic-tunnel";
  init.settings.api_key = "k";
  init.settings.tunnel_ibkr_host = "gw:4001";
  init.luld_enabled = true;
  AppFixture f(init);
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  ASSERT_TRUE(lv::test::eventually([&] {
    return f.state.session_tasks.depth_status.lock()->value().finished() &&
           f.state.luld_task.lock()->value().finished();
  }));
  auto lcs = f.shell.events_named("luld-connection-status");
  ASSERT_EQ(lcs.size(), 2u);
  EXPECT_EQ(lcs[0].payload["connected"], true);
  EXPECT_EQ(lcs[1].payload["connected"], false);
  // The broker's book queue feeds the publisher like any other.
  f.rt.block_on([](lv::feed::FeedOutputs& o) -> boost::asio::awaitable<void> {
    auto r = lv::test::row(Side::Bid, 0, 10.5, 300, "");
    co_await o.book.send(std::move(r));
  }(f.feeds.broker_outputs[0]));
  f.tick();
  ASSERT_TRUE(f.shell.wait_count("depth-update", 1));
  EXPECT_EQ(f.shell.events_named("depth-update")[0].payload["bids"][0]["exchanges"][0][0], "");
}

}  // namespace
