#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "photos/object_ledger.hpp"
#include "photos/same_content.hpp"
#include "rt/cancellation.hpp"
#include "storage/r2_simple.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one way a photo comes in, for the direct uploads and the upload queue
// alike: the bytes read are hashed, checked against what the event holds,
// decoded (the thumbnail made from the very bytes sent), claimed in the object
// ledger, stored as the photo and its thumbnail, recorded, added to the event,
// and the claim settled, or abandoned on any failure. The callers bring only
// what is theirs: how the file is read, pacing and progress, and what a failure
// means to them (an answer, a retry, a wait for an outage).
namespace veldana::photos::intake {

// "studios/{user}/events/{event}/photos/{photo id}/{name}": the event's owner
// and the record's own id, chosen before the write, so that no two writes
// (files of one name, attempts for one file, an upload again after a removal)
// ever share an object, and no clean-up of one can delete another's.
std::string photo_key(const bson::ObjectId& user, const bson::ObjectId& event, std::string_view photo_id,
                      std::string_view file_name);

// Whether the event is there and the user's: a photo of a deleted or another's
// event would be an orphan no clean-up names.
Result<bool> event_of_user(const db::Database& db, const bson::ObjectId& event, const bson::ObjectId& user);

// Whether a photo of the event has that file name.
Result<bool> name_taken(const db::Database& db, const bson::ObjectId& event, std::string_view file_name);

// Adds the photo to the user's event's list, once however often it is called;
// false when the event is not (or no longer) the user's.
Result<bool> join_event(const db::Database& db, const bson::ObjectId& event, const bson::ObjectId& user,
                        const bson::ObjectId& photo);

struct Photo {
    bson::ObjectId event;
    bson::ObjectId user; // the event's owner, checked, and the studio of the key and the record
    std::string file_path;
    std::string file_name;
    std::optional<std::string> folder_name;
    std::vector<std::uint8_t> bytes; // read once: what is hashed, decoded and sent
    // A photo of this name in the event refuses it, checked in the name's turn.
    bool unique_name = false;
    // The record keeps the MD5 digest rather than the SHA-256 one.
    bool md5_hash = false;
    // The size as stored, before the EXIF turn, where the headers tell it.
    bool stored_sides = false;
};

// What the caller does as the photo comes in.
struct Steps {
    // Turns the bytes read into those sent and names their type; runs after
    // the checks, before the decode. Its error refuses the photo (`Unfit`).
    std::function<Result<std::string>(std::vector<std::uint8_t>& bytes, const same_content::Digests& digests)> prepare;
    std::function<void()> alive;                   // work moved on
    std::function<void(bool)> waiting;             // a turn is waited for (true) or was got (false)
    storage::r2_simple::ProgressCallback progress; // the photo object's bytes as they go, from 0
    // The photo object is stored, its bytes sent in that time, at that URL.
    std::function<void(std::uint64_t bytes, std::chrono::steady_clock::duration took, const std::string& url)> sent;
};

enum class Step {
    Cancelled,
    NoDigest,
    NameLookup,
    NameTaken,
    EventLookup,
    EventGone,
    ContentLookup,
    SameContent,
    Unfit,
    Undecodable,
    Claim,
    Send,
    Thumbnail,
    Record,
    Join,
};

// Where the photo stopped and why. Whatever was written of it is left to the
// clean-up through its abandoned claim.
struct Refusal {
    Step step = Step::Cancelled;
    AppError error = AppError::cancelled();
    std::optional<bson::ObjectId> existing; // `SameContent`: the event's photo of these bytes
    std::string existing_name;              // and its file name
    std::string key;                        // the photo object's key, once chosen
    // The claim that could not be handed to the clean-up yet (the database
    // could not write): the caller may try again.
    std::optional<bson::ObjectId> left_claim;
    std::optional<AppError> abandon_error;
};

struct Stores {
    const db::Database& db;
    const storage::R2Storage& storage;
    same_content::UploadLocks& locks;
    const ObjectLedger& ledger;
};

// The new photo's id, or where it stopped.
Expected<bson::ObjectId, Refusal> take(const Stores& stores, Photo photo, const Steps& steps,
                                       const rt::CancellationToken& token);

} // namespace veldana::photos::intake
