#pragma once

#include "bson/object_id.hpp"
#include "error/result.hpp"

#include <functional>
#include <string>
#include <vector>

// Who owns an object before it is written: a durable entry naming its exact
// key, written before the first byte goes. A write that ends with a record
// naming its keys settles the entry; one that fails, is cancelled or is cut
// short by a crash leaves it to the clean-up, which deletes whatever no record
// names. The deletion queue keeps the entries (see background/deletion_queue).
namespace veldana::photos {

struct ObjectLedger {
    // The entry naming `keys`, written before any of them is.
    std::function<Result<bson::ObjectId>(const bson::ObjectId& event, const bson::ObjectId& user,
                                         const std::vector<std::string>& keys)>
        claim;
    // A record names the keys now: the entry goes.
    std::function<Status(const bson::ObjectId& claim)> settle;
    // Nothing will name them: the clean-up deletes what no record names.
    std::function<Status(const bson::ObjectId& claim)> abandon;

    explicit operator bool() const { return claim && settle && abandon; }
};

} // namespace veldana::photos
