// A value or a human-readable failure text: how the broker client, the connect operation and the broker session
// report expected failures (refused connections, rejected requests, malformed messages).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lv::tws {

struct Failure {
  std::string text;
  // The broker's own account of the failure, when it gave one: "{code}: {message}" of the error it sent, or
  // "early eof" when the endpoint closed during the API handshake. Empty for failures of our side or the network
  // (refused, timed out, unsupported version), whose texts name our address and must not be read for meaning.
  std::string peer_text;
};

template <class T>
class Result {
 public:
  // An empty result is a failure; co_spawn needs the default constructor.
  Result() : v_(std::in_place_index<1>, Failure{"no result", {}}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }

  // Only when !ok().
  const std::string& error() const { return std::get<1>(v_).text; }
  const std::string& peer_error() const { return std::get<1>(v_).peer_text; }

 private:
  std::variant<T, Failure> v_;
};

inline Failure fail(std::string text, std::string peer_text = {}) {
  return Failure{std::move(text), std::move(peer_text)};
}

}  // namespace lv::tws
