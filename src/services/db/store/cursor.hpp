#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace veldana::db {

// One document as a source holds it: decoded, or still in its BSON bytes for a
// caller that reads its own record straight from them.
using Fetched = std::variant<bson::Document, std::vector<std::uint8_t>>;

// What a store implementation yields documents from. Each document is decoded
// only when it is asked for.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The next document, nullopt at the end. An error in place of one document
    // (one that does not decode) leaves the rest readable; a source whose own
    // stream failed reports that once and yields nullopt from then on.
    virtual Result<std::optional<bson::Document>> next() = 0;
    // The same, in the bytes when the source keeps them (left undecoded: the
    // caller decodes them); decoded otherwise.
    virtual Result<std::optional<Fetched>> next_fetched();
    // How many documents are left at most, when the source knows.
    virtual std::size_t left() const { return 0; }
};

// A forward-only sequence of query results. An error stands in for one
// document: readers that skip it go on with the next one.
class Cursor {
public:
    explicit Cursor(std::unique_ptr<CursorSource> source) : source_(std::move(source)) {}
    Cursor(Cursor&&) noexcept = default;
    Cursor& operator=(Cursor&&) noexcept = default;

    Result<std::optional<bson::Document>> next();
    // The next document as the source holds it (see CursorSource::next_fetched).
    Result<std::optional<Fetched>> next_fetched();
    // How many documents are left at most, 0 when not known: room for a
    // caller to make before it reads them.
    std::size_t left() const { return source_ ? source_->left() : 0; }
    // Every remaining document; the first error fails the whole read.
    Result<std::vector<bson::Document>> to_vector();

private:
    std::unique_ptr<CursorSource> source_;
};

} // namespace veldana::db
