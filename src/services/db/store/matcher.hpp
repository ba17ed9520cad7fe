#pragma once

#include "bson/value.hpp"
#include "db/store/regex.hpp"
#include "error/result.hpp"

#include <memory>
#include <string>
#include <vector>

// MongoDB query filters evaluated in memory: equality on any type (an array
// field matches any element), null matching missing, comparison within a type
// bracket, $in/$nin, $exists, $regex, $not, $size, $all, $elemMatch, and the
// logical $and/$or/$nor. Anything else is refused when the filter is compiled.
namespace veldana::db::store {

class Matcher {
public:
    struct Node;

    static Result<Matcher> compile(const bson::Document& filter);
    bool matches(const bson::Document& doc) const;
    // The top-level fields the filter reads (a document lacking the others matches alike).
    std::vector<std::string> top_level_fields() const;

    Matcher();
    ~Matcher();
    Matcher(Matcher&&) noexcept;
    Matcher& operator=(Matcher&&) noexcept;

private:
    std::shared_ptr<const Node> root_;
};

} // namespace veldana::db::store
