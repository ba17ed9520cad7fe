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

    Matcher();
    ~Matcher();
    Matcher(Matcher&&) noexcept;
    Matcher& operator=(Matcher&&) noexcept;

private:
    std::shared_ptr<const Node> root_;
};

} // namespace veldana::db::store
