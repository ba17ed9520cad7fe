#pragma once

#include "bson/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Dotted field paths ("metadata.camera", "faces.0.box") resolved as MongoDB
// resolves them in queries: through embedded documents, across the elements of
// arrays, and by position when a component is a number.
namespace veldana::db::store {

std::vector<std::string> split_path(std::string_view path);

// Every value the path reaches; nullptr marks a branch where the path ends in
// a missing field. An empty result never happens: a wholly missing path is {nullptr}.
std::vector<const bson::Value*> resolve(const bson::Document& doc, const std::vector<std::string>& path);

// The values a leaf stands for in comparisons: the value itself and, for an
// array, each element. Missing becomes nullptr.
std::vector<const bson::Value*> expand_leaves(const std::vector<const bson::Value*>& values);

// The value at the path without traversing arrays (numeric components index them);
// nullptr when missing. The form `$project`, `$group` and index keys of single values use.
const bson::Value* lookup(const bson::Document& doc, std::string_view path);

// Digits only: an array position.
std::optional<std::size_t> array_index(std::string_view component);

} // namespace veldana::db::store
