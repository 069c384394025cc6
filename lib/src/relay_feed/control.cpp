#include "relay_feed/control.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <netdb.h>

#include <array>
#include <span>

namespace lv::relay_feed {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// ---- URL ----

// Unsigned 16-bit decimal with at most one leading plus sign, read left to right: the first fault met decides
// the reason, so "70000x" is too large and "7000x" has an invalid digit.
std::optional<std::string> parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after each digit, so value never exceeds 65535 * 10 + 9 and cannot wrap.
    // Leading zeros are accepted: "0443" gives 443.
    if (value > 0xffff) return "number too large to fit in target type";
  }
  port = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

// The strict port of a socket address: digits only, no sign.
std::optional<std::uint16_t> socket_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::uint16_t port = 0;
  if (parse_port(text, port)) return std::nullopt;
  return port;
}

// "1.2.3.4:port" or "[v6]:port", as a whole; anything else is left to the host:port rule.
std::optional<udp::endpoint> socket_address(std::string_view rest) {
  boost::system::error_code ec;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // A "]:" must come right after the address, so "[::1]" and "[::1]443" are not socket
    // addresses.
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    auto port = socket_port(rest.substr(close + 2));
    auto ip = asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), ec);
    if (!port || ec) return std::nullopt;
    return udp::endpoint(ip, *port);
  }
  // rfind takes the last colon. "example.com:443" fails make_address_v4 and is left to the
  // host:port rule, as is an unbracketed IPv6 text.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = socket_port(rest.substr(colon + 1));
  auto ip = asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return udp::endpoint(ip, *port);
}

// ---- resolution ----

// Filled by the resolver's completion; lives in the awaiting coroutine's frame.
struct Lookup {
  std::string host;
  std::string service;
  boost::system::error_code ec;
  udp::resolver::results_type results;
};

// The initiation captures raw pointers only (see runtime/channel.hpp for why); the resolver completes through the
// awaiting coroutine's executor.
asio::awaitable<void> run_lookup(udp::resolver* resolver, Lookup* lookup) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [resolver, lookup](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        resolver->async_resolve(
            lookup->host, lookup->service,
            asio::bind_executor(ex, [lookup, h = std::move(handler)](boost::system::error_code ec,
                                                                     udp::resolver::results_type results) mutable {
              lookup->ec = ec;
              lookup->results = std::move(results);
              // The handler is always resumed with success, so a failed lookup does not throw out
              // of co_await. resolve reads lookup->ec instead.
              std::move(h)(boost::system::error_code{});
            }));
      },
      asio::use_awaitable);
}

}  // namespace

Result<RelayTarget> parse_relay_url(std::string_view url) {
  static constexpr std::string_view scheme = "quic://";
  if (url.substr(0, scheme.size()) != scheme) return Error{"QUIC URL must start with quic://"};
  std::string_view rest = url.substr(scheme.size());
  if (auto literal = socket_address(rest))
    return RelayTarget{literal->address().to_string(), literal->port(), literal};
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Error{fmt::format("QUIC URL must include port: {}", rest)};
  std::string_view port_text = rest.substr(colon + 1);
  std::uint16_t port = 0;
  if (auto reason = parse_port(port_text, port))
    return Error{fmt::format("Invalid port '{}': {}", port_text, *reason)};
  return RelayTarget{std::string(rest.substr(0, colon)), port, std::nullopt};
}

asio::awaitable<Result<udp::endpoint>> resolve(RelayTarget target) {
  if (target.address) co_return *target.address;
  // An empty host would make getaddrinfo answer with the loopback address; it names no relay.
  if (target.host.empty())
    co_return Error{fmt::format("DNS resolution failed for '': {}", ::gai_strerror(EAI_NONAME))};
  // resolver and lookup live in this coroutine's frame. The frame stays suspended in run_lookup
  // until the completion has written lookup, so the raw pointers passed there stay valid.
  udp::resolver resolver(co_await asio::this_coro::executor);
  Lookup lookup{target.host, std::to_string(target.port), {}, {}};
  co_await run_lookup(&resolver, &lookup);
  if (lookup.ec)
    co_return Error{fmt::format("DNS resolution failed for '{}': {}", target.host, lookup.ec.message())};
  if (lookup.results.empty()) co_return Error{fmt::format("No addresses found for '{}'", target.host)};
  // Only the first result is used, and no later addresses are tried.
  co_return lookup.results.begin()->endpoint();
}

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<Result<std::string>> read_line(quic::Stream& stream) {
  std::string line;
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    auto got = co_await stream.read_some(std::span<std::uint8_t>(byte));
    if (!got) co_return Error{"read_line failed: " + got.error().text};
    if (byte[0] == '\n') break;
    line.push_back(static_cast<char>(byte[0]));
    // The check runs after each byte: a line of exactly 4096 bytes passes, and a 4097th byte
    // before the line feed fails.
    if (line.size() > max_reply_bytes) co_return Error{"Response too large"};
  }
  // The UTF-8 check runs once on the whole line, so a bad byte is only reported after the line
  // feed arrives.
  if (auto bad = utf8_error(line)) co_return Error{std::move(*bad)};
  co_return line;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Sequence length, and the range the second byte must fall in (excludes overlong forms, surrogates and
    // code points above U+10FFFF).
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // E0 80 80 is refused at index i+1 because E0 needs a second byte of at least A0. ED A0 80,
      // a surrogate, is refused in the same way by the 9F ceiling.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return fmt::format("Reply is not valid UTF-8: byte 0x{:02x} at index {} cannot start a character", c, i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      // A character that runs past the end is reported at its lead byte's index. A bad
      // continuation byte is reported at its own index.
      if (i + k >= n) return fmt::format("Reply is not valid UTF-8: character cut short at index {}", i);
      unsigned b = p[i + k];
      bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
      if (!fits) return fmt::format("Reply is not valid UTF-8: bad continuation byte at index {}", i + k);
    }
    i += len;
  }
  return std::nullopt;
}

// This is a plain substring search, so a quoted "ok" anywhere in the line counts, as a value or a
// member name, as in {"status":"ok"}.
bool login_accepted(std::string_view reply) { return reply.find("\"ok\"") != std::string_view::npos; }

}  // namespace lv::relay_feed
