/*
 * Turns a stored photo record into the answer for the front end in two steps: to_photo_response
 * fills a PhotoResponse, and to_json writes that struct out. The record is taken by value, so its
 * strings are moved into the response. Counts and dimensions pass through clamp_i32 on the way,
 * and the upload time becomes text in format_upload_time, which relies on put_number for its zero
 * padding.
 */
#include "photos/response.hpp"

#include "db/models/civil_time.hpp"

#include <algorithm>
#include <charconv>

namespace veldana::photos {

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Saturates instead of wrapping: 3,000,000,000 gives 2,147,483,647, where a plain cast would give
// a negative number.
std::int32_t clamp_i32(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(v);
}

} // namespace

namespace {

// `v` (not negative) in decimal, zeros before it up to `width` digits.
void put_number(std::string& out, long long v, int width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    // The maximum keeps the count from going below zero, which would turn into a huge size_t:
    // 12025 at width 4 gives -1, so no zeros are added.
    out.append(static_cast<std::size_t>(std::max<long long>(width - (end - digits), 0)), '0');
    out.append(digits, end);
}

} // namespace

// Formatted by hand: a gallery formats one for every photo.
std::string format_upload_time(std::int64_t millis) {
    const db::models::UtcInstant t = db::models::utc_instant(millis);
    if (t.date.year < -999999 || t.date.year > 999999) return std::to_string(millis);
    std::string out;
    out.reserve(40);
    const long long year = t.date.year;
    // The sign is written here and the digits come from the absolute value: year 12025 gives
    // "+12025", year -5 gives "-0005", and 2025 has no sign.
    if (year < 0 || year > 9999) out += year < 0 ? '-' : '+';
    put_number(out, year < 0 ? -year : year, 4);
    out += '-';
    put_number(out, t.date.month, 2);
    out += '-';
    put_number(out, t.date.day, 2);
    out += ' ';
    put_number(out, t.hour, 1);
    out += ':';
    put_number(out, t.minute, 2);
    out += ':';
    put_number(out, t.second, 2);
    out += '.';
    // The milliseconds in three digits, without their trailing zeros but the first.
    const std::size_t at = out.size();
    // 5 ms gives "005" and stays so, 120 ms becomes "12", and 0 ms is cut from "000" to "0".
    put_number(out, t.millisecond, 3);
    while (out.size() > at + 1 && out.back() == '0') out.pop_back();
    out += " +00:00:00";
    return out;
}

Json PhotoResponse::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["event_id"] = event_id;
    out["file_name"] = file_name;
    out["file_path"] = file_path;
    out["file_size"] = file_size;
    out["file_hash"] = file_hash;
    out["s3_url"] = opt(s3_url);
    out["thumbnail_s3_url"] = opt(thumbnail_s3_url);
    out["width"] = opt(width);
    out["height"] = opt(height);
    out["uploaded_at"] = uploaded_at;
    out["processing_status"] = processing_status;
    out["face_count"] = opt(face_count);
    out["folder_name"] = opt(folder_name);
    return out;
}

PhotoResponse to_photo_response(db::models::Photo photo, std::string_view event_id) {
    PhotoResponse r;
    r.id = photo.id ? photo.id->to_hex() : std::string();
    r.event_id = std::string(event_id);
    r.file_name = std::move(photo.filename);
    r.file_path = std::move(photo.file_path);
    r.file_size = static_cast<std::int64_t>(photo.file_size);
    r.file_hash = std::move(photo.hash);
    // A present s3_url wins even when it is an empty string; only an absent one lets r2_key take
    // its place.
    if (photo.s3_url)
        r.s3_url = std::move(photo.s3_url);
    else if (!photo.r2_key.empty())
        r.s3_url = std::move(photo.r2_key);
    r.thumbnail_s3_url = std::move(photo.thumbnail_s3_url);
    // Both dimensions are set on each conversion, so a stored 0 is answered as 0, not as null.
    r.width = clamp_i32(photo.width);
    r.height = clamp_i32(photo.height);
    r.uploaded_at = format_upload_time(photo.uploaded_at);
    r.processing_status = photo.is_processed == true ? "completed" : "pending";
    // A stored count wins, even a zero; the list of faces is counted only when there is none.
    r.face_count = photo.face_count ? *photo.face_count : clamp_i32(photo.faces.size());
    r.folder_name = std::move(photo.folder_name);
    return r;
}

} // namespace veldana::photos
