#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace veldana::db {

// What a store implementation yields documents from. Each document is decoded
// only when it is asked for.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The next document, nullopt at the end.
    virtual Result<std::optional<bson::Document>> next() = 0;
};

// A forward-only sequence of query results. A failure ends it: after an error
// `next()` yields nullopt.
class Cursor {
public:
    explicit Cursor(std::unique_ptr<CursorSource> source) : source_(std::move(source)) {}
    Cursor(Cursor&&) noexcept = default;
    Cursor& operator=(Cursor&&) noexcept = default;

    Result<std::optional<bson::Document>> next();
    // Every remaining document.
    Result<std::vector<bson::Document>> to_vector();

private:
    std::unique_ptr<CursorSource> source_;
};

} // namespace veldana::db
