#include "background/quick_read.hpp"

#include <simdjson.h>

#include <limits>

namespace veldana::background::quick {

namespace {

namespace od = simdjson::ondemand;

// simdjson's own reading of every value asked for: a number is whole only in
// digits ("-0", "1.0" and "1e2" are not), a key is checked once unescaped.
bool text(od::value v, Text& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out = Text(s);
    return true;
}

bool opt_text(od::value v, std::optional<Text>& out) {
    bool null = false;
    if (v.is_null().get(null)) return false;
    if (null) return true;
    Text t;
    if (!text(v, t)) return false;
    out = std::move(t);
    return true;
}

template <typename U>
bool whole(od::value v, U& out) {
    std::uint64_t n = 0;
    if (v.get_uint64().get(n) || n > std::numeric_limits<U>::max()) return false;
    out = static_cast<U>(n);
    return true;
}

// Reads each key of `v` once through `field(key, value)`, which answers the
// key's bit (0 for a key it does not know, or a value it refuses); false at a
// repeat, an unknown key or a missing one of `required`.
template <typename V, typename F>
bool fields(V&& v, unsigned required, F&& field) {
    od::object obj;
    if (v.get_object().get(obj)) return false;
    unsigned seen = 0;
    for (auto item : obj) {
        od::field f;
        std::string_view key;
        if (std::move(item).get(f) || f.unescaped_key().get(key)) return false;
        const unsigned bit = field(key, f.value());
        if (bit == 0 || (seen & bit) != 0) return false;
        seen |= bit;
    }
    return (seen & required) == required;
}

bool date(od::value v, UtcTime& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    auto when = parse_rfc3339(s);
    if (!when) return false;
    out = *when;
    return true;
}

bool payload(od::value v, UploadPayload& p) {
    return fields(v, 7, [&](std::string_view k, od::value x) -> unsigned {
        if (k == "event_id") return text(x, p.event_id) ? 1 : 0;
        if (k == "user_id") return text(x, p.user_id) ? 2 : 0;
        if (k == "file_path") return text(x, p.file_path) ? 4 : 0;
        if (k == "file_hash") return opt_text(x, p.file_hash) ? 8 : 0;
        if (k == "folder_name") return opt_text(x, p.folder_name) ? 16 : 0;
        if (k == "resize_root") return opt_text(x, p.resize_root) ? 32 : 0;
        if (k == "compression_quality") {
            bool null = false;
            if (x.is_null().get(null)) return 0;
            if (null) return 64;
            std::uint8_t q = 0;
            if (!whole(x, q)) return 0;
            p.compression_quality = q;
            return 64;
        }
        return 0;
    });
}

bool payload(od::value v, FacePayload& p) {
    return fields(v, 7, [&](std::string_view k, od::value x) -> unsigned {
        if (k == "event_id") return text(x, p.event_id) ? 1 : 0;
        if (k == "user_id") return text(x, p.user_id) ? 2 : 0;
        if (k == "photo_id") return text(x, p.photo_id) ? 4 : 0;
        return 0;
    });
}

template <typename V, typename P>
bool job(V&& v, Job<P>& j) {
    constexpr unsigned kRequired = 1 | 2 | 4 | 8 | 32;
    return fields(v, kRequired, [&](std::string_view k, od::value x) -> unsigned {
        if (k == "id") return text(x, j.id) ? 1 : 0;
        if (k == "payload") return payload(x, j.payload) ? 2 : 0;
        if (k == "attempts") return whole(x, j.attempts) ? 4 : 0;
        if (k == "status") {
            std::string_view s;
            if (x.get_string().get(s)) return 0;
            auto status = parse_status(s);
            if (!status) return 0;
            j.status = *status;
            return 8;
        }
        if (k == "last_error") return opt_text(x, j.last_error) ? 16 : 0;
        if (k == "created_at") return date(x, j.created_at) ? 32 : 0;
        if (k == "batch_id") return opt_text(x, j.batch_id) ? 64 : 0;
        return 0;
    });
}

template <typename J>
bool jobs(od::value v, std::vector<J>& out) {
    od::array list;
    if (v.get_array().get(list)) return false;
    for (auto item : list) {
        od::value e;
        J j;
        if (std::move(item).get(e) || !job(e, j)) return false;
        out.push_back(std::move(j));
    }
    return true;
}

// Nothing after the document's one value.
bool at_end(od::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

} // namespace

static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

std::optional<QueueSnapshot> snapshot(std::string_view text, std::size_t readable) {
    std::optional<simdjson::padded_string> copy;
    if (readable < text.size() + kPadding) copy.emplace(text);
    const simdjson::padded_string_view in =
        copy ? simdjson::padded_string_view(*copy) : simdjson::padded_string_view(text.data(), text.size(), readable);
    od::parser parser;
    od::document doc;
    if (parser.iterate(in).get(doc)) return std::nullopt;
    QueueSnapshot s;
    constexpr unsigned kRequired = 1 | 2 | 4 | 8;
    const bool read = fields(doc, kRequired, [&](std::string_view k, od::value x) -> unsigned {
        if (k == "version") return whole(x, s.version) ? 1 : 0;
        if (k == "upload_queue") return jobs(x, s.upload_queue) ? 2 : 0;
        if (k == "face_queue") return jobs(x, s.face_queue) ? 4 : 0;
        if (k == "snapshot_at") return date(x, s.snapshot_at) ? 8 : 0;
        if (k == "journal") {
            std::uint64_t n = 0;
            if (!whole(x, n)) return 0;
            s.journal = n;
            return 16;
        }
        if (k == "held")
            return fields(x, 0,
                          [&](std::string_view hk, od::value list) -> unsigned {
                              if (hk == "upload") return jobs(list, s.held.uploads) ? 1 : 0;
                              if (hk == "face") return jobs(list, s.held.faces) ? 2 : 0;
                              return 0;
                          })
                       ? 32
                       : 0;
        return 0;
    });
    if (!read || !at_end(doc)) return std::nullopt;
    return s;
}

struct LineReader::Parser {
    od::parser parser;
    std::string buffer; // the line and simdjson's padding after it
};

LineReader::LineReader() : parser_(std::make_unique<Parser>()) {}
LineReader::~LineReader() = default;

std::optional<Entry> LineReader::read(std::string_view line) {
    auto& buffer = parser_->buffer;
    buffer.assign(line);
    buffer.append(simdjson::SIMDJSON_PADDING, ' ');
    od::document doc;
    if (parser_->parser.iterate(simdjson::padded_string_view(buffer.data(), line.size(), buffer.size())).get(doc))
        return std::nullopt;
    std::optional<Entry> entry;
    const bool read = fields(doc, 0, [&](std::string_view k, od::value x) -> unsigned {
        if (entry) return 0; // one entry a line
        if (k == "upload" || k == "face") {
            if (k == "upload") {
                UploadJob j;
                if (job(x, j)) entry = std::move(j);
            } else {
                FaceJob j;
                if (job(x, j)) entry = std::move(j);
            }
            return entry ? 1 : 0;
        }
        std::string_view id;
        if (k != "drop" || x.get_string().get(id)) return 0;
        entry = Drop{std::string(id)};
        return 1;
    });
    if (!read || !entry || !at_end(doc)) return std::nullopt;
    return entry;
}

} // namespace veldana::background::quick
