/*
 * Checks the relay client in two layers: table-driven cases for the pure helpers parse_relay_url
 * and utf8_error, then the started client task run against a FakeRelay on loopback inside a
 * two-thread runtime. Each fixture test scripts what the relay sends, starts the client with a
 * fresh shutdown watch and the fixture's feed queues, then reads those queues, the captured log
 * lines and the relay's recorded control lines and closes. TearDown stops the client before the
 * relay goes away and fails the test if any captured line holds the key. Tests keep a one-hour
 * reconnect delay, so a second attempt only comes where a test shortens it.
 */
#include "quic_client/quic_client.hpp"

#include "book/order_book.hpp"
#include "fake_relay.hpp"
#include "log/log.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace lv::quic_client::test {
namespace {

using lv::test::eventually;
using lv::test::run_with_deadline;
using spdlog::level::level_enum;
// Short names for the spdlog levels that CaptureSink queries take; error stands for spdlog's err
// level.
constexpr auto debug = spdlog::level::debug;
constexpr auto info = spdlog::level::info;
constexpr auto warn = spdlog::level::warn;
constexpr auto error = spdlog::level::err;
using udp = boost::asio::ip::udp;

// Sent in every auth line; TearDown scans each captured log line for it, so any path that logs the
// key fails the test that took it.
constexpr const char* kKey = "sekret-key-0451";

// ---- pure parts ----

struct UrlCase {
  const char* name;
  const char* url;
  std::optional<RelayTarget> target;  // nullopt: the error below
  const char* error = "";
};

// Each case expects either an exact RelayTarget or the exact error text. The third RelayTarget
// field holds a socket address only for an IP literal followed by an unsigned port; with a signed
// port or an unbracketed IPv6 host it stays nullopt and the host text is left for resolve.
TEST(RelayUrl, FollowsTheAddressRules) {
  // Builds a UDP endpoint from IP text and a port; make_address takes IPv6 text too, so it serves
  // the IPv6 cases as well.
  auto v4 = [](const char* ip, std::uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); };
  const UrlCase cases[] = {
      {"empty", "", std::nullopt, "QUIC URL must start with quic://"},
      {"other scheme", "https://relay:4433", std::nullopt, "QUIC URL must start with quic://"},
      {"single slash", "quic:/relay:4433", std::nullopt, "QUIC URL must start with quic://"},
      {"scheme in capitals", "QUIC://relay:4433", std::nullopt, "QUIC URL must start with quic://"},
      {"no colon", "quic://relay", std::nullopt, "QUIC URL must include port: relay"},
      {"empty port", "quic://relay:", std::nullopt, "Invalid port '': cannot parse integer from empty string"},
      {"port too large", "quic://relay:99999", std::nullopt,
       "Invalid port '99999': number too large to fit in target type"},
      {"letter in port", "quic://relay:44a3", std::nullopt, "Invalid port '44a3': invalid digit found in string"},
      {"overflow met before a bad digit", "quic://relay:70000x", std::nullopt,
       "Invalid port '70000x': number too large to fit in target type"},
      {"bad digit met before overflow", "quic://relay:7000x0", std::nullopt,
       "Invalid port '7000x0': invalid digit found in string"},
      {"sign only", "quic://relay:+", std::nullopt, "Invalid port '+': invalid digit found in string"},
      {"two plus signs", "quic://relay:++1", std::nullopt, "Invalid port '++1': invalid digit found in string"},
      {"minus sign", "quic://relay:-1", std::nullopt, "Invalid port '-1': invalid digit found in string"},
      {"bracketed address without port", "quic://[::1]", std::nullopt,
       "Invalid port '1]': invalid digit found in string"},
      {"host name", "quic://relay.example:4433", RelayTarget{"relay.example", 4433, std::nullopt}},
      {"plus sign before the port", "quic://relay:+4433", RelayTarget{"relay", 4433, std::nullopt}},
      {"largest port", "quic://relay:65535", RelayTarget{"relay", 65535, std::nullopt}},
      {"IPv4 literal", "quic://127.0.0.1:4433", RelayTarget{"127.0.0.1", 4433, v4("127.0.0.1", 4433)}},
      {"IPv6 literal", "quic://[::1]:4433", RelayTarget{"::1", 4433, v4("::1", 4433)}},
      {"long IPv6 literal", "quic://[2001:db8:0:0:0:0:0:1]:443",
       RelayTarget{"2001:db8::1", 443, v4("2001:db8::1", 443)}},
      // Not a socket address (signed port, bare IPv6): the host text goes to the resolver, which reads IP text.
      {"IPv4 with a signed port", "quic://127.0.0.1:+4433", RelayTarget{"127.0.0.1", 4433, std::nullopt}},
      {"IPv6 without brackets", "quic://::1:4433", RelayTarget{"::1", 4433, std::nullopt}},
      {"empty host", "quic://:4433", RelayTarget{"", 4433, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share one test body.
    SCOPED_TRACE(c.name);
    auto r = parse_relay_url(c.url);
    if (c.target) {
      // ASSERT returns from the whole test function, so a failure here also skips the remaining
      // cases.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.target);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The expected index is where the bytes first break UTF-8 rules: C0 can never lead a sequence, so
// index 0; after E0 the next byte must be at least A0, so 80 fails at index 1; a truncated E2 82
// at the end is reported at its lead byte, index 2.
TEST(ReplyText, Utf8CheckFindsTheFirstBadByte) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    const char* where = "";
  };
  const Case cases[] = {
      {"ASCII", "{\"status\":\"ok\"}", true},
      {"two, three and four byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation byte", "ok\x80", false, "index 2"},
      {"overlong two-byte form", "\xc0\xaf", false, "index 0"},
      {"overlong three-byte form", "\xe0\x80\xaf", false, "index 1"},
      {"surrogate", "a\xed\xa0\x80", false, "index 2"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, "index 1"},
      {"byte 0xff", "\xff", false, "index 0"},
      {"cut short at the end", "ab\xe2\x82", false, "index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = utf8_error(c.bytes);
    // A null result means valid; any message means invalid.
    EXPECT_EQ(!e.has_value(), c.valid);
    if (e) {
      // Only invalid cases reach this check; the expected where text must appear somewhere in the
      // message.
      EXPECT_NE(e->find(c.where), std::string::npos) << *e;
    }
  }
}

// ---- the task against an in-process relay ----

class QuicClientTest : public ::testing::Test {
 protected:
  // Captures at debug so the decode-failure lines, logged at debug, are visible to the assertions.
  void SetUp() override { log::set_sink(sink, debug); }
  void TearDown() override {
    // Printed before teardown so a failure shows the client's whole log beside the assertion
    // output.
    if (HasFailure())
      for (const auto& l : sink->lines()) std::fprintf(stderr, "  log %s: %s\n", l.target.c_str(), l.text.c_str());
    // The client stops before the relay is destroyed, so its shutdown lines are captured and
    // included in the key check below.
    end_client();
    relay.reset();
    // Runs after both have ended, so lines logged during shutdown are checked for the key too.
    for (const auto& l : sink->lines()) EXPECT_EQ(l.text.find(kKey), std::string::npos) << l.text;
    // Puts the process logger back on its normal output so later tests do not write into this
    // fixture's sink.
    log::init(log::options_from_environment(log::Stream::out));
  }

  // Replaces any earlier relay, destroying it; a reference returned earlier is then no longer
  // valid, which is why tests that serve in a loop take a new reference each time.
  FakeRelay& serve(std::vector<Script> scripts, const std::string& ip = "127.0.0.1") {
    relay = std::make_unique<FakeRelay>(rt, std::move(scripts), ip);
    return *relay;
  }

  // One attempt per test unless a test shortens the delay: a second one would come only after an hour, so no
  // test's count of lines or connections depends on how quickly it ran.
  static Options trusting() {
    // The extra CA file makes the client trust the test relay's certificate;
    // AnUntrustedCertificateFailsTheHandshake leaves it out.
    Options o;
    o.extra_ca_file = certs().ca.string();
    o.reconnect_delay = 1h;
    return o;
  }

  // Each call makes a new watch and moves q.outputs into the task, so tests that start another
  // client first put fresh Queues in q. Storing the new sender drops any earlier one, which the
  // client reads as shutdown, as AGoneShutdownSenderCountsAsShutdown shows.
  void start_client(const std::string& url, std::optional<std::string> key = std::string(kKey), bool luld = false,
                    Options options = trusting()) {
    auto [tx, rx] = rt::make_watch(false);
    stop = std::move(tx);
    task = start(rt.executor(), "ABAT", url, std::move(key), std::move(rx), std::move(q.outputs), luld,
                 std::move(options));
  }

  bool ended(std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return task.finished(); }, limit);
  }

  void end_client() {
    // Nothing to do without a task or after it ended; stop is checked because a test may have
    // reset it, and dropping it already asked the task to end.
    if (!task || task.finished()) return;
    if (stop) stop.send(true);
    EXPECT_TRUE(ended());
  }

  template <class T>
  std::vector<T> take_n(rt::Receiver<T>& rx, std::size_t n, std::chrono::milliseconds limit = 30s) {
    // Runs take on the runtime and waits for n items from rx, bounded by limit.
    return run_with_deadline(rt, take(rx, n), limit);
  }

  // Declared first so it is destroyed last: every member after it goes while the runtime still
  // exists.
  rt::Runtime rt{2};
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::unique_ptr<FakeRelay> relay;
  Queues q;
  rt::ShutdownSender stop;
  rt::TaskHandle task;
};

// The default market-maker text is the one depth() puts in each Depth message, so expected rows
// match relayed depth rows.
book::BookUpdate row(std::int32_t position, book::Side side, double price, std::int64_t size,
                     book::BookOperation op = book::BookOperation::Insert, std::string mm = "NSDQ") {
  return {position, std::move(mm), side, op, price, size};
}

// Orders updates so that sets of them compare equal whatever the arrival order of datagrams and streams.
std::vector<book::BookUpdate> sorted(std::vector<book::BookUpdate> v) {
  // The key leaves out market maker and operation, which suffices here because the compared rows
  // already differ in side, position, price or size.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return std::tie(a.side, a.position, a.price, a.size) < std::tie(b.side, b.position, b.price, b.size);
  });
  return v;
}

TEST_F(QuicClientTest, AuthenticatesSubscribesAndDeliversEveryKind) {
  Script s;
  // With LULD on, the client sends subscribe and subscribe_luld, and the relay reads both before
  // its sends.
  s.lines_after_reply = 2;
  s.sends = {stream(snapshot(1, 2, 1)),
             dgram(depth(2, 5, "bid", 99.5, 10)),
             dgram(encode(3, relay::Trade{"ABAT", "09:30:00", 100.0, 50, "ARCA"})),
             dgram(encode(4, relay::RtVolume{"ABAT", 12345, 99.9})),
             dgram(encode(5, relay::ContractInfo{"ABAT", "Abat Inc", "Tech", "Batteries"})),
             dgram(encode(6, relay::DepthStatus{"ABAT", "depth ok"})),
             dgram(encode(7, relay::Luld{"ABAT", 110, 90, std::nullopt}))};
  auto& relay = serve({s});
  start_client(relay.url(), std::string(kKey), true);

  // Stream and datagrams may arrive in either order, so the four rows are compared sorted.
  auto book = take_n(q.book, 4);
  EXPECT_EQ(sorted(book), sorted({row(0, book::Side::Bid, 100.0, 100, book::BookOperation::Insert, "ARCA"),
                                  row(1, book::Side::Bid, 99.99, 101, book::BookOperation::Insert, "ARCA"),
                                  row(0, book::Side::Ask, 100.01, 200, book::BookOperation::Insert, "EDGX"),
                                  row(5, book::Side::Bid, 99.5, 10)}));
  EXPECT_EQ(take_n(q.trades, 1), (std::vector<book::TradeTick>{{"09:30:00", "ARCA", 100.0, 50}}));
  EXPECT_EQ(take_n(q.volume, 1), (std::vector<book::VolumeUpdate>{{12345, 99.9}}));
  EXPECT_EQ(take_n(q.company, 1),
            (std::vector<book::CompanyInfoMessage>{book::CompanyInfo{"Abat Inc", "Tech", "Batteries"}}));
  EXPECT_EQ(take_n(q.depth_status, 1), (std::vector<std::string>{"depth ok"}));
  EXPECT_EQ(take_n(q.luld, 1), (std::vector<book::LuldBand>{{110, 90}}));

  // The key goes out verbatim on the wire; only the log must never show it.
  EXPECT_EQ(relay.lines(),
            (std::vector<std::string>{std::string("{\"action\":\"auth\",\"api_key\":\"") + kKey + "\"}\n",
                                      "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n",
                                      "{\"action\":\"subscribe_luld\",\"symbol\":\"ABAT\"}\n"}));
  // The connected line names the relay's numeric address and the port it listens on.
  EXPECT_TRUE(sink->has(info, "L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port())));
  EXPECT_TRUE(sink->has(info, "L2 QUIC: authenticated and subscribed to ABAT (with LULD)"));
  // Datagrams may overtake each other, which the gap line rightly reports; nothing else may warn.
  for (const auto& t : sink->texts(warn)) EXPECT_NE(t.find("L2 QUIC seq gap: "), std::string::npos) << t;
}

TEST_F(QuicClientTest, NoKeyAndAnEmptyKeySendTheSame31ByteAuthLine) {
  // Both iterations must send the same bytes: the api_key field is empty either way, 31 bytes
  // counting the line feed.
  for (auto key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(key ? "empty key" : "no key");
    // Each iteration gets its own relay, so its lines hold only this client's auth and subscribe.
    auto& relay = serve({Script{}});
    Queues fresh;
    // start_client moves q.outputs away, so each iteration needs fresh queues.
    q = std::move(fresh);
    start_client(relay.url(), key);
    // The default Script reads one line after the reply, so two lines mean auth and subscribe both
    // arrived.
    ASSERT_TRUE(eventually([&] { return relay.lines().size() >= 2; }));
    auto lines = relay.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_EQ(lines[0].size(), 31u);
    // Ends this client before the next iteration replaces the relay.
    end_client();
  }
}

TEST_F(QuicClientTest, MessagesSentBeforeTheReplyWaitForTheLoop) {
  Script s;
  // These go out after the auth line but before the reply; both must still reach the book.
  s.before_reply = {dgram(depth(7, 1, "bid", 99.0, 1)), stream(depth(9, 2, "ask", 101.0, 2))};
  // The relay reads no line after the reply before moving on.
  s.lines_after_reply = 0;
  auto& relay = serve({s});
  start_client(relay.url());
  EXPECT_EQ(sorted(take_n(q.book, 2)),
            sorted({row(1, book::Side::Bid, 99.0, 1), row(2, book::Side::Ask, 101.0, 2)}));
  // The reference starts at 0 when the loop starts: whichever of 7 and 9 comes first reports no gap.
  EXPECT_TRUE(sink->texts(warn).empty() ||
              sink->texts(warn) == std::vector<std::string>{"L2 QUIC seq gap: 1 messages missed (last=7, got=9)"});
}

// Book updates up to and including the one whose size is `last_size`.
asio::awaitable<std::vector<book::BookUpdate>> take_through(rt::Receiver<book::BookUpdate>& rx,
                                                            std::int64_t last_size) {
  std::vector<book::BookUpdate> got;
  for (;;) {
    auto v = co_await rx.receive();
    // An ended channel also stops the loop, so the result can fall short of last_size.
    if (!v) break;
    got.push_back(*v);
    if (v->size == last_size) break;
  }
  co_return got;
}

// A slow consumer behind a two-place queue: the loop waits for room instead of growing anything. Datagrams the
// QUIC layer could not hold meanwhile are lost for good, but every one of them shows in a gap line, what does
// arrive keeps its order, and the stream message at the end always arrives.
TEST_F(QuicClientTest, FullQueuesHoldTheLoopBackAndEveryLossIsReported) {
  // Two places per queue make the client's loop wait on nearly every book update while the relay
  // keeps sending.
  Queues small(2);
  q = std::move(small);
  constexpr int datagrams = 300;
  Script s;
  for (int i = 1; i <= datagrams; ++i)
    s.sends.push_back(dgram(depth(static_cast<std::uint64_t>(i), 0, "bid", 100, i)));
  // The closing message goes by stream, so it cannot be given up like a datagram and reliably ends
  // take_through.
  s.sends.push_back(stream(depth(datagrams + 1, 0, "bid", 100, datagrams + 1)));
  auto& relay = serve({s});
  start_client(relay.url());
  auto got = run_with_deadline(rt, take_through(q.book, datagrams + 1));
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().size, datagrams + 1);
  // Sizes equal sequence numbers here, so strictly rising sizes show delivered messages kept their
  // order.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].size, got[i].size);
  // The gap lines up to the stream's message. (The stream may overtake the last datagrams; those come after
  // it, are not taken above, and any gap among them is logged later.)
  std::uint64_t missed = 0;
  // The gap line ending in got=301 is the one reported at the stream message; summing stops there.
  const std::string stream_gap = ", got=" + std::to_string(datagrams + 1) + ")";
  for (const auto& line : sink->texts(warn)) {
    ASSERT_EQ(line.rfind("L2 QUIC seq gap: ", 0), 0u) << line;
    // stoull reads the leading count and stops at the following space.
    missed += std::stoull(line.substr(std::string_view("L2 QUIC seq gap: ").size()));
    if (line.find(stream_gap) != std::string::npos) break;
  }
  // Losses before the first received message are not reported, since the gap reference starts at
  // 0, so every seq from the first received to 301 is either taken or counted: if the first taken
  // has size 3, the 299 seqs 3..301 must equal got.size() plus missed.
  EXPECT_EQ(got.size() + missed, static_cast<std::size_t>(datagrams + 1 - (got.front().size - 1)));
  // Full queues slow the loop but never end the connection.
  EXPECT_EQ(relay.connections().size(), 1u);
}

TEST_F(QuicClientTest, RefusedAuthIsLoggedWithoutTheKeyAndRetriedAfterTheDelay) {
  Script s;
  // The refusal quotes the key, so the WARN line must show it replaced by [redacted].
  s.reply = std::string("{\"error\":\"unknown key ") + kKey + "\"}\n";
  auto& relay = serve({s});
  auto options = trusting();
  // Short enough that the second attempt comes within the wait below.
  options.reconnect_delay = 300ms;
  start_client(relay.url(), std::string(kKey), false, options);
  ASSERT_TRUE(relay.wait_connections(2));
  // The relay accepted the first connection before the attempt failed, so the delay lies wholly between.
  auto at = relay.connections();
  // Times are taken when the relay accepts, and the first attempt fails after its accept, so the
  // whole delay lies between the two.
  EXPECT_GE(at[1] - at[0], 300ms);
  EXPECT_TRUE(sink->has(warn,
                        "L2 QUIC connection error for ABAT: QUIC auth failed: {\"error\":\"unknown key "
                        "[redacted]\"}"));
  // The 300 ms delay is shown in seconds, as 0.3s.
  EXPECT_TRUE(sink->has(info, "L2 QUIC disconnected for ABAT, reconnecting in 0.3s..."));
  EXPECT_TRUE(sink->texts(info, "authenticated").empty());
}

// The first two cases bracket the length limit: 4 bytes of quoted ok plus 4092 filler bytes make
// 4096 before the line feed and pass, one more filler byte is refused. The rest show quoted
// lower-case ok accepted but bare ok and OK refused, invalid UTF-8 refused, and a missing line
// feed failing the read.
TEST_F(QuicClientTest, ReplyLineRules) {
  struct Case {
    const char* name;
    std::string reply;
    bool finish = false;
    const char* outcome;  // the INFO line on success, else the error in the WARN line
  };
  const Case cases[] = {
      {"4096 bytes before the line feed", "\"ok\"" + std::string(4092, 'x') + "\n", false,
       "L2 QUIC: authenticated and subscribed to ABAT"},
      {"4097 bytes", "\"ok\"" + std::string(4093, 'x') + "\n", false, "Response too large"},
      {"upper-case OK", "{\"status\":\"OK\"}\n", false, "QUIC auth failed: {\"status\":\"OK\"}"},
      {"ok without quotes", "ok\n", false, "QUIC auth failed: ok"},
      {"not UTF-8", "{\"status\":\"ok\",\"x\":\"\xff\"}\n", false, "Reply is not valid UTF-8"},
      {"stream ends before the line feed", "{\"status\":\"ok\"}", true,
       "read_line failed: Stream finished by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.reply = c.reply;
    // FIN right after a reply without a line feed makes the client's line read end at the stream's
    // end.
    s.finish_after_reply = c.finish;
    auto& relay = serve({s});
    start_client(relay.url());
    std::string outcome = c.outcome;
    // Success outcomes are whole INFO lines starting with L2 QUIC; failure outcomes are matched as
    // part of the WARN line.
    if (outcome.rfind("L2 QUIC", 0) == 0)
      EXPECT_TRUE(sink->wait(info, outcome));
    else
      EXPECT_TRUE(sink->wait_part(warn, "L2 QUIC connection error for ABAT: " + outcome));
    end_client();
    // Waits for this connection's close to be recorded before the next case replaces the relay;
    // its result is not checked.
    relay.wait_closes(1);
  }
  // One connection per case, no lines from the other cases' failures beyond theirs.
  EXPECT_EQ(sink->texts(warn).size(), std::size(cases) - 1);
}

TEST_F(QuicClientTest, StreamFramingAndUndecodableMessages) {
  Bytes full = depth(1, 3, "bid", 98.0, 30);
  // Padding to exactly max_stream_payload shows the largest allowed payload is still accepted.
  full.resize(max_stream_payload, 0);  // bytes after the MessagePack value are ignored
  // A prefix announcing 50 bytes followed by only 10 zero bytes; the stream is then reset, so the
  // payload never completes.
  Bytes cut = length_prefix(50);
  cut.resize(14, 0);
  Script s;
  // An oversized prefix (max_stream_payload + 1, shown as 1000001 in the WARN line), an empty
  // payload, the reset stream and a datagram that is not MessagePack precede the two valid depth
  // messages, which alone may reach the book.
  s.sends = {raw_stream(length_prefix(max_stream_payload + 1)),
             raw_stream(length_prefix(0)),
             reset_stream(cut),
             dgram(text_bytes("not msgpack")),
             stream(full),
             stream(depth(2, 4, "ask", 102.0, 40))};
  auto& relay = serve({s});
  start_client(relay.url());
  EXPECT_EQ(sorted(take_n(q.book, 2)),
            sorted({row(3, book::Side::Bid, 98.0, 30), row(4, book::Side::Ask, 102.0, 40)}));
  EXPECT_TRUE(sink->wait(warn, "QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_TRUE(sink->wait_part(debug, "Failed to decode QUIC stream payload: "));
  EXPECT_TRUE(sink->wait_part(debug, "Failed to decode QUIC datagram: "));
  // Only the oversized prefix warns; the undecodable payloads log at debug.
  EXPECT_EQ(sink->texts(warn).size(), 1u);
  EXPECT_TRUE(sink->texts(error).empty());
  // Nothing beyond the two valid rows reached the queue.
  EXPECT_EQ(q.book.size(), 0u);
  // None of the bad inputs ended the connection.
  EXPECT_EQ(relay.connections().size(), 1u);
}

TEST_F(QuicClientTest, SequenceGapsAcrossDatagramsAndStreams) {
  Script s;
  // Traced through the gap reference, where 0 means none yet: 5 sets it silently; 9 reports 6 to 8
  // missed; 4 goes backwards and 5 follows on, reporting nothing; 0 leaves no reference, so 3
  // reports nothing; the stream's 6 then reports 4 and 5 missed.
  for (std::uint64_t seq : {5, 9, 4, 5, 0, 3}) s.sends.push_back(dgram(depth(seq, 0, "bid", 100, 1)));
  s.sends.push_back(stream(depth(6, 0, "bid", 100, 1)));
  auto& relay = serve({s});
  start_client(relay.url());
  // Repeated and lower sequence numbers are still delivered: all seven reach the book.
  ASSERT_EQ(take_n(q.book, 7).size(), 7u);
  EXPECT_EQ(sink->texts(warn), (std::vector<std::string>{"L2 QUIC seq gap: 3 messages missed (last=5, got=9)",
                                                         "L2 QUIC seq gap: 2 messages missed (last=3, got=6)"}));
}

// The production delay is 3 s; the line names whatever delay is configured, in seconds.
TEST_F(QuicClientTest, TheReconnectLineNamesTheDelay) {
  EXPECT_EQ(Options{}.reconnect_delay, 3s);
  struct Case {
    std::chrono::milliseconds delay;
    const char* shown;
  };
  // Seconds are shown without trailing zeros: 250 ms as 0.25s, an hour as 3600s.
  const Case cases[] = {{Options{}.reconnect_delay, "3s"}, {250ms, "0.25s"}, {1h, "3600s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto options = trusting();
    options.reconnect_delay = c.delay;
    // The single slash makes parsing fail at once, so each attempt ends before any network use and
    // logs the reconnect line.
    start_client("quic:/127.0.0.1:9", std::string(kKey), false, options);
    EXPECT_TRUE(sink->wait(info, std::string("L2 QUIC disconnected for ABAT, reconnecting in ") + c.shown + "..."));
    // Ends the client during its wait, before the next case starts another.
    end_client();
  }
}

TEST_F(QuicClientTest, ShutdownClosesWithCodeZeroAndEndsTheTask) {
  Script s;
  s.sends = {dgram(depth(1, 0, "bid", 100, 1))};
  auto& relay = serve({s});
  start_client(relay.url());
  ASSERT_EQ(take_n(q.book, 1).size(), 1u);
  // The client closes with application code 0 and reason shutdown, which the relay records as a
  // peer close.
  stop.send(true);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(relay.wait_closes(1));
  // Recorded by FakeRelay when its datagram receive fails, so it holds the close as the relay saw
  // it.
  auto close = relay.closes()[0];
  EXPECT_EQ(close.kind, quic::ErrorKind::peer_closed);
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_NE(close.text.find("reason \"shutdown\""), std::string::npos) << close.text;
  EXPECT_TRUE(sink->has(info, "L2 QUIC: shutdown signal for ABAT"));
  EXPECT_TRUE(sink->has(info, "L2 QUIC: clean disconnect for ABAT"));
  // No reconnect follows a requested shutdown.
  EXPECT_TRUE(sink->texts(info, "reconnecting").empty());
}

TEST_F(QuicClientTest, AGoneShutdownSenderCountsAsShutdown) {
  auto& relay = serve({Script{}});
  start_client(relay.url());
  ASSERT_TRUE(sink->wait(info, "L2 QUIC: authenticated and subscribed to ABAT"));
  // Dropping the only sender has the same effect as sending true.
  stop.reset();
  ASSERT_TRUE(ended());
  ASSERT_TRUE(relay.wait_closes(1));
  EXPECT_NE(relay.closes()[0].text.find("reason \"shutdown\""), std::string::npos);
  EXPECT_TRUE(sink->texts(info, "reconnecting").empty());
}

TEST_F(QuicClientTest, ShutdownAlreadySetEndsTheTaskBeforeConnecting) {
  auto& relay = serve({Script{}});
  // Built here instead of through start_client, which always begins with a false watch.
  auto [tx, rx] = rt::make_watch(false);
  tx.send(true);
  stop = std::move(tx);
  task = start(rt.executor(), "ABAT", relay.url(), std::string(kKey), std::move(rx), std::move(q.outputs), false,
               trusting());
  ASSERT_TRUE(ended());
  EXPECT_TRUE(sink->has(info, "L2 QUIC task: shutdown before connect for ABAT"));
  // The task ends before opening any connection.
  EXPECT_TRUE(relay.connections().empty());
}

// The wait is an hour long: the task ending within ended()'s bound proves the signal cut it short.
TEST_F(QuicClientTest, ShutdownDuringTheWaitEndsWithoutAnotherAttempt) {
  // An unparseable URL, so the attempt fails at once and the task enters its one-hour wait.
  start_client("quic:/127.0.0.1:9");
  ASSERT_TRUE(sink->wait(info, "L2 QUIC disconnected for ABAT, reconnecting in 3600s..."));
  stop.send(true);
  ASSERT_TRUE(ended());
  // A single WARN shows exactly one attempt was made.
  EXPECT_EQ(sink->texts(warn), (std::vector<std::string>{"L2 QUIC connection error for ABAT: QUIC URL must start "
                                                         "with quic://"}));
  // That line belongs to a signal seen before the first attempt, not during the wait.
  EXPECT_TRUE(sink->texts(info, "shutdown before connect").empty());
}

TEST_F(QuicClientTest, ShutdownDuringTheHandshakeEndsTheAttemptCleanly) {
  // A UDP socket that never answers keeps the handshake waiting.
  // With an hour's handshake timeout only the signal can end the attempt within ended()'s bound.
  udp::socket silent(rt.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto options = trusting();
  options.transport.handshake_timeout = 1h;
  start_client("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), std::string(kKey), false,
               options);
  // A byte waiting on the silent socket shows the client's first handshake packet went out, so the
  // signal lands mid-handshake.
  ASSERT_TRUE(eventually([&] { return silent.available() > 0; }));
  stop.send(true);
  ASSERT_TRUE(ended());
  // Ending mid-handshake counts as a clean disconnect and warns nothing.
  EXPECT_TRUE(sink->has(info, "L2 QUIC: clean disconnect for ABAT"));
  EXPECT_TRUE(sink->texts(warn).empty());
}

TEST_F(QuicClientTest, AGoneBookReceiverEndsTheAttemptCleanly) {
  Script s;
  s.sends = {dgram(depth(1, 0, "bid", 100, 1))};
  auto& relay = serve({s});
  // Drops the book queue's receiving end before start; the first depth message then has nowhere to
  // go, which ends the attempt cleanly.
  q.book = {};
  start_client(relay.url());
  // With the one-hour delay the reconnect line appears but no second attempt follows.
  ASSERT_TRUE(sink->wait_part(info, "L2 QUIC disconnected for ABAT, reconnecting in "));
  EXPECT_TRUE(sink->has(info, "L2 QUIC: clean disconnect for ABAT"));
  EXPECT_TRUE(sink->texts(warn).empty());
  ASSERT_TRUE(relay.wait_closes(1));
  // The client closed the connection itself, so the relay sees a peer close.
  EXPECT_EQ(relay.closes()[0].kind, quic::ErrorKind::peer_closed);
}

TEST_F(QuicClientTest, AGoneCompanyReceiverIsIgnored) {
  Script s;
  s.sends = {dgram(encode(1, relay::ContractInfo{"ABAT", "Abat Inc", "Tech", "Batteries"})),
             dgram(encode(2, relay::DepthStatus{"ABAT", "ok"})), dgram(depth(3, 0, "bid", 100, 1))};
  auto& relay = serve({s});
  // Company and depth-status messages are discarded while the book keeps flowing on the same
  // connection.
  q.company = {};
  q.depth_status = {};
  start_client(relay.url());
  EXPECT_EQ(take_n(q.book, 1).size(), 1u);
  EXPECT_TRUE(sink->texts(info, "clean disconnect").empty());
  EXPECT_EQ(relay.connections().size(), 1u);
}

TEST_F(QuicClientTest, RowsLeftByAnEarlierConnectionAreDeletedAfterTheNextSnapshot) {
  Script first;
  // Five Inserts from 3 bids and 2 asks; close_on_request keeps the connection open until
  // close_connections.
  first.sends = {stream(snapshot(1, 3, 2))};
  first.close_on_request = true;
  Script second;
  second.sends = {stream(snapshot(1, 1, 1))};
  // The second connection uses script index 1, as would any later one.
  auto& relay = serve({first, second});
  auto options = trusting();
  // Short so the second attempt follows the relay's close quickly.
  options.reconnect_delay = 100ms;
  start_client(relay.url(), std::string(kKey), false, options);

  auto before = take_n(q.book, 5);
  ASSERT_EQ(before.size(), 5u);
  // Called only after all five rows arrived, since closing earlier could lose stream data still in
  // flight.
  relay.close_connections();
  // The relay's close with code 1 shows first as an ERROR from the datagram read, then as the WARN
  // for the attempt.
  ASSERT_TRUE(
      sink->wait(error, "QUIC datagram read error: Connection closed by peer (code 1, reason \"restart\")"));
  EXPECT_TRUE(sink->wait(warn,
                         "L2 QUIC connection error for ABAT: QUIC datagram read error: Connection closed by "
                         "peer (code 1, reason \"restart\")"));
  // The second snapshot has 1 bid and 1 ask; bid rows 1 and 2 and ask row 1 from the first
  // connection are absent from it, so 2 Inserts plus 3 Deletes make five updates.
  auto after = take_n(q.book, 5);
  ASSERT_EQ(after.size(), 5u);
  // The new snapshot's two rows, then Deletes for bid rows 1 and 2 and ask row 1.
  EXPECT_EQ(after[0].operation, book::BookOperation::Insert);
  EXPECT_EQ(after[1].operation, book::BookOperation::Insert);
  std::vector<book::BookUpdate> deletes(after.begin() + 2, after.end());
  EXPECT_EQ(sorted(deletes), sorted({row(1, book::Side::Bid, 0, 0, book::BookOperation::Delete, ""),
                                     row(2, book::Side::Bid, 0, 0, book::BookOperation::Delete, ""),
                                     row(1, book::Side::Ask, 0, 0, book::BookOperation::Delete, "")}));
  // Replaying everything on a real book shows the Deletes leave exactly the new snapshot's rows.
  book::OrderBook ob("ABAT");
  for (const auto& u : before) ob.apply(u);
  for (const auto& u : after) ob.apply(u);
  EXPECT_EQ(ob.row_count(book::Side::Bid), 1u);
  EXPECT_EQ(ob.row_count(book::Side::Ask), 1u);
}

TEST_F(QuicClientTest, ReachesTheRelayByEveryAddressForm) {
  struct Case {
    const char* name;
    const char* listen;
    std::string (*url)(std::uint16_t);
    const char* shown;  // the address in the connected line, before the port
  };
  // IPv6 is shown bracketed; the host-name case resolves localhost and expects the IPv4 loopback.
  const Case cases[] = {
      {"IPv4 literal", "127.0.0.1", [](std::uint16_t p) { return "quic://127.0.0.1:" + std::to_string(p); },
       "127.0.0.1:"},
      {"IPv6 literal", "::1", [](std::uint16_t p) { return "quic://[::1]:" + std::to_string(p); }, "[::1]:"},
      {"host name, signed port", "127.0.0.1",
       [](std::uint16_t p) { return "quic://localhost:+" + std::to_string(p); }, "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.sends = {dgram(depth(1, 0, "bid", 100, 1))};
    // Listening may fail where the address is unavailable, such as a host without IPv6; that case
    // is reported as a failure and skipped.
    try {
      serve({s}, c.listen);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot listen on " << c.listen << ": " << e.what();
      continue;
    }
    Queues fresh;
    q = std::move(fresh);
    // Uses relay directly, since serve's returned reference was not kept past the try block.
    start_client(c.url(relay->port()));
    EXPECT_EQ(take_n(q.book, 1).size(), 1u);
    EXPECT_TRUE(sink->has(info, "L2 QUIC: connected to " + std::string(c.shown) + std::to_string(relay->port())));
    end_client();
  }
}

TEST_F(QuicClientTest, AnUntrustedCertificateFailsTheHandshake) {
  auto& relay = serve({Script{}});
  Options o;
  // Without the extra CA the test certificate is not trusted, so the handshake fails before any
  // control line is sent.
  o.extra_ca_file = std::nullopt;
  start_client(relay.url(), std::string(kKey), false, o);
  ASSERT_TRUE(sink->wait_part(warn, "L2 QUIC connection error for ABAT: "));
  EXPECT_TRUE(sink->texts(info, "connected to").empty());
  EXPECT_TRUE(relay.lines().empty());
}

// The resolved address as text, or the error text (run_with_deadline needs a default-constructible result).
asio::awaitable<std::string> resolved(std::string host) {
  // The port is fixed at 4433 so the expected text below is known.
  RelayTarget target{std::move(host), 4433, std::nullopt};
  auto r = co_await resolve(std::move(target));
  // Errors come back as text so a failed resolve still yields a string for run_with_deadline.
  co_return r ? endpoint_text(r.value()) : r.error();
}

TEST_F(QuicClientTest, ResolvesHostNamesAndRejectsAnEmptyHost) {
  // IPv6 addresses print in brackets, IPv4 ones without.
  EXPECT_EQ(run_with_deadline(rt, resolved("localhost")), "127.0.0.1:4433");
  EXPECT_EQ(run_with_deadline(rt, resolved("::1")), "[::1]:4433");
  auto empty = run_with_deadline(rt, resolved(""));
  // Only the message's start is fixed, since the resolver's own error text follows it.
  EXPECT_EQ(empty.rfind("DNS resolution failed for '': ", 0), 0u) << empty;
}

}  // namespace
}  // namespace lv::quic_client::test
