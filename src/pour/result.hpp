#pragma once
// Every failure a caller can meet is a value: either the thing asked for, or
// the one error text that travels unchanged to the page.
#include <string>
#include <utility>
#include <variant>

namespace pour {

struct ErrorText {
  std::string text;
  friend bool operator==(const ErrorText&, const ErrorText&) = default;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}                  // NOLINT: implicit on purpose
  Result(ErrorText error) : v_(std::move(error)) {}          // NOLINT
  static Result fail(std::string text) { return Result(ErrorText{std::move(text)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, ErrorText> v_;
};

}  // namespace pour
