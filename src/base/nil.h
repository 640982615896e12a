// IsNil answers "is this absent?" for the kinds of value that can be: raw pointers, smart
// pointers, std::function and nullptr itself. Every other value (numbers, strings, records,
// containers, even empty ones) is present by construction and never nil.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace penlark::base {

template <class T>
constexpr bool IsNil(const T& v) noexcept {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_null_pointer_v<D>) {
    return true;
  } else if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
    return v == nullptr;
  } else if constexpr (requires {
                         typename D::element_type;
                         v.expired();
                       }) {
    // A weak pointer counts as absent once nothing keeps its object alive.
    return v.expired();
  } else if constexpr (requires {
                         typename D::element_type;
                         v.get();
                       }) {
    // shared_ptr, unique_ptr and alikes.
    return v.get() == nullptr;
  } else if constexpr (requires {
                         typename D::result_type;
                         static_cast<bool>(v);
                       }) {
    // std::function and std::move_only_function: empty means absent.
    return !static_cast<bool>(v);
  } else {
    return false;
  }
}

}  // namespace penlark::base
