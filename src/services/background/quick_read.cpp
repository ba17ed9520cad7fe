#include "background/quick_read.hpp"

#include "rt/side_by_side.hpp"

#include <simdjson.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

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

namespace {

std::optional<QueueSnapshot> read_whole(const simdjson::padded_string_view& in) {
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

// A big queue's jobs are read on several threads, each job on its own. The
// writer puts a top-level list's jobs on lines of their own, four spaces in:
// "[\n    {" opens the list, "\n    },\n    {" parts two jobs and
// "\n    }\n  ]" closes it. A JSON text holds no raw line break, so these
// are never inside a string; each piece must then read as one whole job, with
// exactly these marks between, or the file is read in one piece as before.
// What is left once the lists are cut out, the rest of the document, is read
// by the whole reading, which takes each list's key at the top level only.
constexpr std::string_view kJobsOpen = ": [\n    {";
constexpr std::string_view kJobsPart = "\n    },\n    {";
constexpr std::string_view kJobEnd = "\n    }";
constexpr std::string_view kJobsClose = "\n    }\n  ]";
// Less than this per thread is read where it stands.
constexpr std::size_t kPieceFloor = 256 * 1024;

struct Span {
    std::size_t begin = 0, end = 0; // the first job's "{" to just after the last one's "}"
};

// The first `pattern` in text[from, end), npos for none; a long stretch is
// searched on several threads: the first reading of a mapped file's pages is
// most of the cost.
std::size_t find_first(std::string_view text, std::string_view pattern, std::size_t from, unsigned threads) {
    constexpr std::size_t kStretch = 1 << 20;
    const std::size_t length = text.size() - std::min(from, text.size());
    const std::size_t parts = std::clamp<std::size_t>(length / kStretch, 1, threads);
    if (parts == 1) return text.find(pattern, from);
    // Part k searches from its start up to where a match would cross into the next part's.
    std::vector<std::size_t> found(parts, std::string_view::npos);
    rt::side_by_side(parts, [&](std::size_t k) {
        const std::size_t begin = from + length / parts * k;
        const std::size_t end = k + 1 == parts ? text.size() : from + length / parts * (k + 1) + pattern.size() - 1;
        found[k] = text.substr(0, end).find(pattern, begin);
    });
    return *std::min_element(found.begin(), found.end());
}

std::optional<Span> jobs_span(std::string_view text, std::string_view key, unsigned threads) {
    std::string head = "\n  \"";
    head.append(key).append("\"").append(kJobsOpen);
    const auto at = text.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    Span s;
    s.begin = at + head.size() - 1;
    const auto close = find_first(text, kJobsClose, s.begin, threads);
    if (close == std::string_view::npos) return std::nullopt;
    s.end = close + kJobEnd.size();
    return s;
}

// The jobs of [from, to), which starts at a job's "{" and ends after one's "}".
template <typename J>
bool read_piece(const simdjson::padded_string_view& in, std::size_t from, std::size_t to, std::vector<J>& out) {
    const std::string_view text = in;
    od::parser parser;
    std::size_t at = from;
    for (;;) {
        const auto close = text.find(kJobEnd, at);
        if (close == std::string_view::npos || close + kJobEnd.size() > to) return false;
        const std::size_t end = close + kJobEnd.size();
        od::document doc;
        J j;
        if (parser.iterate(simdjson::padded_string_view(text.data() + at, end - at, in.capacity() - at)).get(doc) ||
            !job(doc, j) || !at_end(doc))
            return false;
        // The rest of the piece in jobs of about this one's length.
        if (out.empty()) out.reserve((to - from) / (end - at) * 5 / 4 + 16);
        out.push_back(std::move(j));
        if (end == to) return true;
        if (text.compare(close, kJobsPart.size(), kJobsPart) != 0) return false;
        at = close + kJobsPart.size() - 1;
    }
}

// The list's jobs, its pieces read side by side.
template <typename J>
bool read_list(const simdjson::padded_string_view& in, const Span& span, unsigned threads, std::vector<J>& out) {
    const std::string_view text = in;
    const std::size_t length = span.end - span.begin;
    const std::size_t pieces = std::clamp<std::size_t>(length / kPieceFloor, 1, threads);
    // Piece k: [starts[k], ends[k]), cut where two jobs part.
    std::vector<std::size_t> starts{span.begin}, ends;
    for (std::size_t k = 1; k < pieces; ++k) {
        const auto part = text.find(kJobsPart, std::max(starts.back(), span.begin + length / pieces * k));
        if (part == std::string_view::npos || part >= span.end) break;
        ends.push_back(part + kJobEnd.size());
        starts.push_back(part + kJobsPart.size() - 1);
    }
    ends.push_back(span.end);
    std::vector<std::vector<J>> read(starts.size());
    std::vector<char> ok(starts.size(), 0);
    rt::side_by_side(starts.size(), [&](std::size_t k) { ok[k] = read_piece(in, starts[k], ends[k], read[k]); });
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return false;
    if (read.size() == 1) {
        out = std::move(read[0]);
        return true;
    }
    std::size_t total = 0;
    for (const auto& r : read) total += r.size();
    out.reserve(total);
    for (auto& r : read) {
        std::move(r.begin(), r.end(), std::back_inserter(out));
        std::vector<J>().swap(r);
    }
    return true;
}

// The snapshot read with its top-level job lists cut out and read apart;
// nothing when they are not laid out as save_snapshot lays them.
std::optional<QueueSnapshot> split(const simdjson::padded_string_view& in) {
    const std::string_view text = in;
    const unsigned threads = rt::spare_threads();
    const auto uploads = jobs_span(text, "upload_queue", threads);
    const auto faces = jobs_span(text, "face_queue", threads);
    if (!uploads && !faces) return std::nullopt;
    if (uploads && faces && !(uploads->end <= faces->begin || faces->end <= uploads->begin)) return std::nullopt;
    std::vector<Span> cut;
    for (const auto& s : {uploads, faces})
        if (s) cut.push_back(*s);
    std::sort(cut.begin(), cut.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t cut_out = 0;
    for (const auto& s : cut) cut_out += s.end - s.begin;
    std::string rest;
    rest.reserve(text.size() - cut_out + kPadding);
    std::size_t at = 0;
    for (const auto& s : cut) {
        rest.append(text.substr(at, s.begin - at));
        at = s.end;
    }
    rest.append(text.substr(at));
    const std::size_t length = rest.size();
    rest.append(kPadding, ' ');
    auto s = read_whole(simdjson::padded_string_view(rest.data(), length, rest.size()));
    if (!s) return std::nullopt;
    if (uploads && !read_list(in, *uploads, threads, s->upload_queue)) return std::nullopt;
    if (faces && !read_list(in, *faces, threads, s->face_queue)) return std::nullopt;
    return s;
}

} // namespace

std::optional<QueueSnapshot> snapshot(std::string_view text, std::size_t readable) {
    std::optional<simdjson::padded_string> copy;
    if (readable < text.size() + kPadding) copy.emplace(text);
    const simdjson::padded_string_view in =
        copy ? simdjson::padded_string_view(*copy) : simdjson::padded_string_view(text.data(), text.size(), readable);
    if (auto s = split(in)) return s;
    return read_whole(in);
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
