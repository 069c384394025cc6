// Outcomes of the QUIC layer: a value or an Error whose text is fit to show a person, with a kind so callers
// can tell end-of-stream, reset, closed connections and TLS failures apart without parsing text.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace lv::quic {

enum class ErrorKind {
  config,             // bad configuration (certificate files, ALPN, address)
  io,                 // the UDP socket failed
  handshake_timeout,  // no completed handshake within the configured time
  idle_timeout,       // nothing received for the idle timeout
  tls,                // certificate not trusted, wrong host name, or a TLS alert
  alpn,               // the peer accepted none of our application protocols
  peer_closed,        // the peer closed the connection; code holds its error code
  local_closed,       // this side closed the connection
  transport,          // protocol violation or internal library failure
  stream_end,         // the peer finished the stream before the requested bytes arrived
  stream_reset,       // the peer reset (or stopped) the stream; code holds its application code
  too_large,          // a datagram larger than the peer or the path accepts
  busy,               // a bounded queue is full and the caller asked not to wait
};

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string text;
  std::uint64_t code = 0;
  bool application = false;  // with peer_closed: code is an application code, not a transport code
};

template <class T>
using Result = boost::system::result<T, Error>;

// Makes Result::value() throw a std::runtime_error carrying the text when it holds an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace lv::quic
