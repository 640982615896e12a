// Go-style printf formatting: Sprintf and Errorf with the verbs %s %d %v %q %x %X %c %t %f %e
// %g %w %%, widths, precisions and the flags - + 0 space #, with Go's meaning for each type
// (also %b %o %U %E %G %T %p). %v prints durations as Go does, booleans as true/false, errors as
// their text and a null as <nil>; %q on a string quotes it like Quote, on an integer as a rune
// ('a'); %x on a string is the hex of its bytes. %w prints like %v. Mistakes print Go's markers
// instead of failing: "%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)",
// "%!(BADWIDTH)", "%!(BADPREC)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace penlark::base {

// Duration is how penlark passes spans of time; %v and %s print it as Go does ("1.5s", "2m0s").
using Duration = std::chrono::nanoseconds;

// One formatting argument, type-erased.
struct FmtArg {
  struct Nil {};
  struct Pointer {
    const void* P;
  };
  using Value = std::variant<Nil, bool, int64_t, uint64_t, double, std::string_view, std::string, Error,
                             Duration, Pointer, char32_t>;
  Value V;
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// Converts a C++ value into a formatting argument. Strings are viewed, not copied, so the
// argument must outlive the call (true for Sprintf's own parameters).
template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return {v};
  } else if constexpr (std::is_same_v<D, char32_t>) {
    return {v};
  } else if constexpr (std::is_same_v<D, char>) {
    return {static_cast<int64_t>(static_cast<unsigned char>(v))};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return {static_cast<int64_t>(v)};
  } else if constexpr (std::is_integral_v<D>) {
    return {static_cast<uint64_t>(v)};
  } else if constexpr (std::is_enum_v<D>) {
    return {static_cast<int64_t>(v)};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {static_cast<double>(v)};
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return {std::string_view(v)};
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return {std::string_view(v)};
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return {v == nullptr ? std::string_view("<nil>") : std::string_view(v)};
  } else if constexpr (std::is_same_v<D, Error>) {
    return {v};
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return {FmtArg::Nil{}};
  } else if constexpr (requires { std::chrono::duration_cast<Duration>(v); }) {
    return {std::chrono::duration_cast<Duration>(v)};
  } else if constexpr (HasStringMethod<D>) {
    return {std::string(v.String())};
  } else if constexpr (std::is_pointer_v<D>) {
    return {FmtArg::Pointer{static_cast<const void*>(v)}};
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted by base::Sprintf");
  }
}

// Formats with already-converted arguments. When `wrapped` is not null, the first argument
// consumed by %w is stored there (if it is an Error).
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args,
                        const Error** wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

// Errorf formats like Sprintf; an argument consumed by %w becomes the new error's cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const Error* cause = nullptr;
  if constexpr (sizeof...(A) == 0) {
    return Error(SprintfArgs(format, {}, &cause));
  } else {
    // cause points into list, so both stay in this scope until the error is built.
    const FmtArg list[] = {MakeFmtArg(args)...};
    std::string text = SprintfArgs(format, list, &cause);
    if (cause != nullptr) return Error::Wrap(std::move(text), *cause);
    return Error(std::move(text));
  }
}

// Go's strconv.Quote, byte for byte.
std::string Quote(std::string_view s);

// Go's strconv.FormatFloat(v, fmt, prec, 64) for fmt one of 'e', 'E', 'f', 'g', 'G'; prec < 0
// gives the shortest text that reads back as v. Infinities are "+Inf" and "-Inf", NaN is "NaN".
std::string FormatFloat(double v, char fmt, int prec);

// Go's time.Duration.String(): "1.5s", "2m0s", "1h0m0s", "150ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace penlark::base
