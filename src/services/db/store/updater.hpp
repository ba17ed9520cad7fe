#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <memory>

// MongoDB update documents applied in memory: $set, $unset, $inc, $push and
// $addToSet (with $each), $pull (a value or a condition), $setOnInsert, or a
// whole replacement document. Other operators are refused at compile time.
namespace veldana::db::store {

class Updater {
public:
    struct Plan;

    static Result<Updater> compile(const bson::Document& update);

    bool is_replacement() const;
    // Changes `doc` in place; `inserting` applies $setOnInsert (an upsert's new document).
    // On failure `doc` is left partly changed and must be discarded.
    Status apply(bson::Document& doc, bool inserting) const;

    Updater();
    ~Updater();
    Updater(Updater&&) noexcept;
    Updater& operator=(Updater&&) noexcept;

private:
    std::shared_ptr<const Plan> plan_;
};

// A document given for insert or replacement: `_id` first (generated when absent),
// and no array as `_id`.
Status prepare_for_storage(bson::Document& doc);

} // namespace veldana::db::store
