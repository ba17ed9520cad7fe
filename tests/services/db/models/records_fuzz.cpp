// Feeds generated BSON values to the record readers: no input may crash them,
// and whatever they accept must survive a write and a second read unchanged.
#include "bson/codec.hpp"
#include "db/models/event.hpp"
#include "db/models/photo.hpp"
#include "db/models/photo_writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace veldana;
using namespace veldana::db::models;

namespace {

// Keys the generator picks from, so that generated documents hit real fields.
const char* const kKeys[] = {
    "_id",
    "user_id",
    "studio_id",
    "name",
    "description",
    "date",
    "location",
    "photos",
    "people",
    "created_at",
    "updated_at",
    "cover_photo",
    "tags",
    "is_live",
    "is_published",
    "expires_at",
    "event_id",
    "filename",
    "file_size",
    "width",
    "height",
    "faces",
    "uploaded_at",
    "processed_at",
    "metadata",
    "face_count",
    "sort_name",
    "camera_make",
    "iso",
    "aperture",
    "date_taken",
    "gps_coordinates",
    "latitude",
    "longitude",
    "altitude",
    "person_id",
    "encoding",
    "confidence",
    "bounding_box",
    "landmarks",
    "quality_score",
    "x",
    "y",
    "$oid",
    "other",
};

struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;

    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    std::string text() {
        std::size_t n = byte() % 32;
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte()));
        return s;
    }
};

bson::Value generate(Source& src, int depth) {
    const std::uint8_t kind = src.byte();
    switch (kind % 16) {
    case 0: return bson::null;
    case 1: return static_cast<std::int32_t>(src.u64());
    case 2: return static_cast<std::int64_t>(src.u64());
    case 3: {
        std::uint64_t bits = src.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    case 4: return src.text();
    case 5: return (src.byte() & 1) != 0;
    case 6: return bson::DateTime{static_cast<std::int64_t>(src.u64())};
    case 7: {
        bson::ObjectId::Bytes b{};
        for (auto& x : b) x = src.byte();
        return bson::ObjectId(b);
    }
    case 8: return bson::ObjectId().to_hex();
    case 9: return bson::Binary{static_cast<std::uint8_t>(src.byte() % 2 ? 0 : 4), {src.byte()}};
    case 10: return bson::Timestamp{1, 2};
    case 11: return bson::Regex{src.text(), "i"};
    case 12:
    case 13:
        if (depth < 6) {
            bson::Document d;
            std::size_t n = src.byte() % 12;
            for (std::size_t i = 0; i < n; ++i)
                d.append(kKeys[src.byte() % std::size(kKeys)], generate(src, depth + 1));
            return d;
        }
        return bson::null;
    default:
        if (depth < 6) {
            bson::Array a;
            std::size_t n = src.byte() % 26;
            for (std::size_t i = 0; i < n; ++i) a.push_back(generate(src, depth + 1));
            return a;
        }
        return bson::null;
    }
}

std::vector<std::uint8_t> bytes_of(const bson::Document& doc) {
    auto r = bson::encode(doc);
    if (!r.ok()) std::abort();
    return *r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Source src{data, size};
    const bson::Value value = generate(src, 0);

    if (auto event = deserialize_event(value); event.ok()) {
        const bson::Document written = serialize_event(*event);
        auto again = deserialize_event(written);
        if (!again.ok() || bytes_of(serialize_event(*again)) != bytes_of(written)) std::abort();
    }
    if (auto photo = deserialize_photo(value); photo.ok()) {
        auto written = serialize_photo(*photo);
        if (written.ok()) {
            auto again = deserialize_photo(*written);
            if (!again.ok() || bytes_of(*serialize_photo(*again)) != bytes_of(*written)) std::abort();
        }
    }
    (void)deserialize_face(value);
    (void)deserialize_photo_metadata(value);
    return 0;
}
