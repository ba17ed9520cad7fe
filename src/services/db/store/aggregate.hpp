#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Aggregation pipelines evaluated in memory: $match, $group (with $sum, $avg,
// $first, $last, $push, $addToSet, $min, $max), $sort, $limit, $skip, $project
// and $count, with the expressions "$field", $ifNull and $literal.
namespace veldana::db::store {

class Pipeline {
public:
    struct Stage;
    static Result<Pipeline> compile(const std::vector<bson::Document>& stages);

    // The filter of a first $match stage, which the store runs through its indexes.
    const bson::Document* leading_match() const;
    // The top-level input fields the stages after the leading $match read, when
    // a $group or $count makes new documents of them; none when the output may
    // hold whole input documents. The store need decode no other field.
    std::optional<std::vector<std::string>> fields_read() const;
    // Runs the stages after the leading $match on documents that already satisfy it.
    Result<std::vector<bson::Document>> run(std::vector<bson::Document> input) const;

    Pipeline();
    ~Pipeline();
    Pipeline(Pipeline&&) noexcept;
    Pipeline& operator=(Pipeline&&) noexcept;

private:
    std::vector<std::shared_ptr<const Stage>> stages_;
    std::optional<bson::Document> leading_match_;
};

} // namespace veldana::db::store
