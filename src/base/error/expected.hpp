#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// The one shape of a fallible operation's answer: a value, or the error that
// defeated it. `Result<T>` (error/result.hpp) is `Expected<T, AppError>`; a
// lower layer with an error type of its own uses `Expected<T, ItsError>`.
namespace veldana {

// An error wrapped so it cannot be taken for a value (needed where E converts to T).
template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
    // Where E could pass for a T, only `unexpected(e)` makes an error.
    static constexpr bool kErrorImplicit = !std::is_convertible_v<E, T>;

public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename F = E, typename = std::enable_if_t<kErrorImplicit && std::is_same_v<F, E>>>
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    // What converts to E and not to T is an error too ("a literal cause text").
    template <typename G, std::enable_if_t<kErrorImplicit && std::is_convertible_v<G, E> &&
                                               !std::is_convertible_v<G, T> && !std::is_same_v<std::decay_t<G>, E>,
                                           int> = 0>
    Expected(G&& error) : v_(std::in_place_index<1>, E(std::forward<G>(error))) {}
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Expected(Unexpected<F> error) : v_(std::in_place_index<1>, E(std::move(error.error))) {}
    template <typename U,
              typename = std::enable_if_t<std::is_convertible_v<U, T> && !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, E>>>
    Expected(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok() && "value() of a failed Expected");
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok() && "value() of a failed Expected");
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok() && "value() of a failed Expected");
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        assert(!ok() && "error() of a successful Expected");
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok() && "error() of a successful Expected");
        return std::get<1>(std::move(v_));
    }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    Expected(E error) : e_(std::move(error)) {}
    template <typename G, std::enable_if_t<std::is_convertible_v<G, E> && !std::is_same_v<std::decay_t<G>, E>, int> = 0>
    Expected(G&& error) : e_(E(std::forward<G>(error))) {}
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Expected(Unexpected<F> error) : e_(E(std::move(error.error))) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& {
        assert(!ok() && "error() of a successful Expected");
        return *e_;
    }
    E&& error() && {
        assert(!ok() && "error() of a successful Expected");
        return std::move(*e_);
    }

private:
    std::optional<E> e_;
};

} // namespace veldana
