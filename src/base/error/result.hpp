#pragma once

#include "error/app_error.hpp"
#include "error/expected.hpp"

#include <utility>

namespace veldana {

// The value of a fallible operation, or the AppError that defeated it.
template <typename T>
using Result = Expected<T, AppError>;

using Status = Result<void>;

inline Status ok_status() { return {}; }

} // namespace veldana

#define VELDANA_CONCAT_INNER(a, b) a##b
#define VELDANA_CONCAT(a, b) VELDANA_CONCAT_INNER(a, b)

// Propagates the error of a Status-returning expression.
#define VELDANA_TRY(expr)                                                                                              \
    do {                                                                                                               \
        auto&& veldana_try_r_ = (expr);                                                                                \
        if (!veldana_try_r_) return std::move(veldana_try_r_).error();                                                 \
    } while (0)

// `VELDANA_TRY_ASSIGN(auto x, expr);` binds the value of a Result or returns its error.
#define VELDANA_TRY_ASSIGN(lhs, expr) VELDANA_TRY_ASSIGN_IMPL(VELDANA_CONCAT(veldana_try_, __LINE__), lhs, expr)
#define VELDANA_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                                                        \
    auto tmp = (expr);                                                                                                 \
    if (!tmp) return std::move(tmp).error();                                                                           \
    lhs = std::move(tmp).value()
