#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Sort orders and projections of find and of the aggregation stages.
namespace veldana::db::store {

// {field: 1 | -1, …}: BSON order; an array sorts by its smallest element
// ascending and its largest descending; missing sorts as null.
class SortSpec {
public:
    static Result<SortSpec> compile(const bson::Document& spec);
    // Stable: documents with equal keys keep their order.
    void sort(std::vector<bson::Document>& docs) const;
    // The positions of `docs` in sorted order (stable, as `sort`).
    std::vector<std::size_t> order(std::span<const bson::Document* const> docs) const;
    bool empty() const { return fields_.empty(); }
    // The top-level fields the order reads.
    std::vector<std::string> top_level_fields() const;

private:
    struct Field {
        std::vector<std::string> path;
        bool descending = false;
    };
    std::vector<Field> fields_;
};

// Inclusion ({a: 1, "b.c": 1}, `_id` kept unless `_id: 0`) or exclusion ({a: 0}).
class Projection {
public:
    struct Tree;
    static Result<Projection> compile(const bson::Document& spec);
    bson::Document apply(const bson::Document& doc) const;
    // The same, moving what it keeps out of `doc`.
    bson::Document apply(bson::Document&& doc) const;

    // What a result can hold at the top level: only `fields` (inclusion), or
    // anything but `fields`, which it drops whole (exclusion). What a reader
    // needs not decode.
    struct TopLevel {
        bool inclusion = false;
        std::vector<std::string> fields;
    };
    TopLevel top_level() const;
    // An exclusion of whole top-level fields that keeps `_id`: a row decoded
    // without those fields is its result already.
    bool drops_only_top_level_fields() const;

    Projection();
    ~Projection();
    Projection(Projection&&) noexcept;
    Projection& operator=(Projection&&) noexcept;

private:
    std::shared_ptr<const Tree> tree_;
    bool inclusion_ = true;
    bool keep_id_ = true;
};

} // namespace veldana::db::store
