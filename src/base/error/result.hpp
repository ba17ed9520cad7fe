#pragma once

#include "error/app_error.hpp"

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace veldana {

// The value of a fallible operation, or the AppError that defeated it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T> && !std::is_same_v<std::decay_t<U>, T> &&
                                                      !std::is_same_v<std::decay_t<U>, AppError>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok() && "value() of a failed Result"); return std::get<0>(v_); }
    const T& value() const& { assert(ok() && "value() of a failed Result"); return std::get<0>(v_); }
    T&& value() && { assert(ok() && "value() of a failed Result"); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const AppError& error() const& { assert(!ok() && "error() of a successful Result"); return std::get<1>(v_); }
    AppError&& error() && { assert(!ok() && "error() of a successful Result"); return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AppError error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const AppError& error() const& { assert(!ok() && "error() of a successful Result"); return *e_; }
    AppError&& error() && { assert(!ok() && "error() of a successful Result"); return std::move(*e_); }

private:
    std::optional<AppError> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

} // namespace veldana

#define VELDANA_CONCAT_INNER(a, b) a##b
#define VELDANA_CONCAT(a, b) VELDANA_CONCAT_INNER(a, b)

// Propagates the error of a Status-returning expression.
#define VELDANA_TRY(expr)                                                                                      \
    do {                                                                                                       \
        auto&& veldana_try_r_ = (expr);                                                                        \
        if (!veldana_try_r_) return std::move(veldana_try_r_).error();                                         \
    } while (0)

// `VELDANA_TRY_ASSIGN(auto x, expr);` binds the value of a Result or returns its error.
#define VELDANA_TRY_ASSIGN(lhs, expr) VELDANA_TRY_ASSIGN_IMPL(VELDANA_CONCAT(veldana_try_, __LINE__), lhs, expr)
#define VELDANA_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                                                \
    auto tmp = (expr);                                                                                         \
    if (!tmp) return std::move(tmp).error();                                                                   \
    lhs = std::move(tmp).value()
