// result.h
//
// The failure value that every fallible routine hands back beside its result.
// A failure carries its own text: the platform's wording of the cause together
// with the path or address involved, shown to the user unchanged.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

struct Error {
  std::string message;
};

// Either a value or an Error; shaped like std::expected so it can become an
// alias once every tool on the machine reads that header.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// A result with no value: success, or a failure.
struct Ok {};
using Status = Result<Ok>;

inline Error fail(std::string message) { return Error{std::move(message)}; }

}  // namespace quorvel
