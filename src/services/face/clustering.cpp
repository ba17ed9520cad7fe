/*
 * Groups the faces of an event's processed photos and describes each group as JSON. One pass over
 * the photos flattens their faces into a single list and keeps each photo's URL and size under its
 * hex id. The matching code groups that list, and each group is then turned into an object by
 * looking its representative up in the list and that face's photo up in the map. Sorting by size
 * comes last.
 */
#include "face/clustering.hpp"

#include "db/collections.hpp"
#include "face/matching.hpp"
#include "logging/log.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace veldana::face::clustering {

namespace {

using bson::Document;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "veldana_lib::commands::faces";

struct PhotoInfo {
    std::optional<std::string> s3_url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A 32-bit float as the number it prints as (0.6, not 0.6000000238418579).
Json f32(float v) {
    // JSON has no NaN or infinity, so those become null.
    if (!std::isfinite(v)) return Json(nullptr);
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return Json(std::strtod(std::string(buf, end).c_str(), nullptr));
}

Json box_json(const db::models::BoundingBox& b) {
    Json out = Json::object();
    out["x"] = f32(b.x);
    out["y"] = f32(b.y);
    out["width"] = f32(b.width);
    out["height"] = f32(b.height);
    return out;
}

} // namespace

Result<Json> cluster_event_faces(const db::Database& db, const bson::ObjectId& event, float threshold) {
    const Document filter{{"event_id", event}, {"is_processed", true}, {"face_count", Document{{"$gt", 0}}}};
    VELDANA_TRY_ASSIGN(auto cursor, db::photos_collection(db).find(filter));
    std::vector<matching::FaceEntry> entries;
    std::unordered_map<std::string, PhotoInfo> photos;
    for (;;) {
        VELDANA_TRY_ASSIGN(auto photo, cursor.next());
        if (!photo) break;
        const std::string id = photo->id ? photo->id->to_hex() : std::string();
        photos[id] = PhotoInfo{photo->s3_url, photo->width, photo->height};
        // Each entry carries its photo's id, as a face alone could not be traced back to its photo
        // once the lists are merged.
        for (auto& face : photo->faces) entries.push_back({id, photo->filename, std::move(face)});
    }
    if (entries.empty()) return Json::array();

    const auto clusters = matching::cluster_faces(entries, threshold);
    struct Built {
        std::size_t size;
        Json value;
    };
    std::vector<Built> built;
    for (std::size_t n = 0; n < clusters.size(); ++n) {
        const auto& cluster = clusters[n];
        // The representative is an index into entries, so that list must keep its order and
        // contents after clustering.
        const auto& rep = entries[matching::representative(cluster, entries)];
        const auto ids = matching::cluster_photo_ids(cluster, entries);
        const PhotoInfo& info = photos[rep.photo_id];
        Json face = Json::object();
        face["photo_id"] = rep.photo_id;
        face["photo_filename"] = rep.photo_filename;
        face["bounding_box"] = box_json(rep.face.bounding_box);
        face["confidence"] = f32(rep.face.confidence);
        face["photo_url"] = info.s3_url ? Json(*info.s3_url) : Json(nullptr);
        face["photo_width"] = info.width;
        face["photo_height"] = info.height;
        Json c = Json::object();
        // Numbered before the sort, so the id does not tell the rank: groups of 2 and 5 faces come
        // out as cluster_1, then cluster_0.
        c["cluster_id"] = "cluster_" + std::to_string(n);
        c["representative_face"] = std::move(face);
        c["face_count"] = cluster.size();
        c["photo_count"] = ids.size();
        c["similarity_threshold"] = f32(threshold);
        c["photo_ids"] = ids;
        built.push_back({cluster.size(), std::move(c)});
    }
    // Stable, so groups of equal size keep the order the matching gave them.
    std::stable_sort(built.begin(), built.end(), [](const Built& a, const Built& b) { return a.size > b.size; });
    Json out = Json::array();
    for (auto& b : built) out.push_back(std::move(b.value));
    log::info(kTarget, "Found " + std::to_string(out.size()) + " face clusters");
    return out;
}

} // namespace veldana::face::clustering
