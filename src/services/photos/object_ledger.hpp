#pragma once

#include "bson/object_id.hpp"
#include "error/result.hpp"
#include "storage/r2_simple.hpp"

#include <functional>
#include <string>
#include <string_view>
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
    // An unfinished multipart upload of a claimed key, recorded before its first
    // part: an abandoned claim's clean-up aborts it (a completed one it leaves).
    std::function<Status(const bson::ObjectId& claim, std::string_view key, std::string_view upload_id)> own_upload;

    // A record names these keys now, whichever claim holds them: those claims go.
    // For writes whose record comes from a later call (a logo, then the settings that name it).
    std::function<Status(const std::vector<std::string>& keys)> settle_keys;

    explicit operator bool() const { return claim && settle && abandon && own_upload && settle_keys; }

    // The owner the object store tells the ids of the uploads written under `claim`.
    storage::r2_simple::UploadOpened uploads_of(const bson::ObjectId& claim) const {
        return [record = own_upload, claim](std::string_view key, std::string_view upload_id) {
            return record(claim, key, upload_id);
        };
    }
};

} // namespace veldana::photos
