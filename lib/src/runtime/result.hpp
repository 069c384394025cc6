// A value or a human-readable error text: the shape of every expected failure in the program.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lv {

// Error wraps the text in its own type, so the two constructors of Result stay distinct even when
// T is std::string.
struct Error {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get throws std::bad_variant_access when this Result holds an Error; check ok() before
  // calling value(), operator-> or operator*.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  // Likewise throws when the Result holds a value.
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  // A default-constructed Result<void> is success, and its error() is empty.
  Result(Error e) : error_(std::move(e.text)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace lv
