#pragma once

#include "error/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace veldana::db::store {

// A `$regex` compiled with ICU: option "i" folds case across all of Unicode,
// "m", "s" and "x" as in MongoDB.
class CompiledRegex {
public:
    static Result<CompiledRegex> compile(std::string_view pattern, std::string_view options);
    // Whether the pattern occurs somewhere in the UTF-8 text.
    bool search(std::string_view text) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

} // namespace veldana::db::store
