/*
 * Turns jobs and folder runs into JSON and back, and supplies their ids, duplicate keys, status
 * names and timestamps. Writing builds the payload for each kind and wraps it in the fields both
 * kinds share; reading checks the payload first, then the shared fields, and returns the first
 * problem as a serialization error. The writers and readers must agree on key names, on null for
 * an absent optional and on the status names. Timestamps are written in UTC, while the parser also
 * takes other offsets and converts them.
 */
#include "background/job.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <sys/random.h>
#include <vector>

namespace veldana::background {

namespace {

// The order must be that of the JobStatus enumerators: status_name indexes by the enum value and
// parse_status casts the index back. The names are also what the JSON holds, so renaming one makes
// jobs written earlier unreadable.
constexpr std::array<std::string_view, 7> kStatusNames = {"pending", "running",   "paused",      "completed",
                                                          "failed",  "cancelled", "deadlettered"};

AppError bad(std::string text) { return AppError::serialization(LowerError{text, text}); }

// Field readers: an error text for the first problem, nothing when fine.
struct Reader {
    // Only a reference, so the JSON value must outlive the reader.
    const Json& obj;
    // The type name put into error texts.
    std::string what;

    // Null means that the key is absent; a key holding a JSON null gives a pointer to that null,
    // and the callers treat the two cases separately.
    const Json* field(const char* key) const {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    AppError missing(const char* key) const { return bad("missing field `" + std::string(key) + "` in " + what); }
    AppError wrong(const char* key, const char* expected) const {
        return bad("invalid type for `" + std::string(key) + "` in " + what + ", expected " + expected);
    }

    // The key must be present and hold a string; a JSON null is refused as a wrong type.
    template <typename S>
    Status text(const char* key, S& out) const {
        const Json* v = field(key);
        if (!v) return missing(key);
        if (!v->is_string()) return wrong(key, "a string");
        out = S(v->get_ref<const std::string&>());
        return ok_status();
    }
    // An absent key and a null both leave out untouched, so the caller should pass an empty
    // optional.
    template <typename S>
    Status opt_text(const char* key, std::optional<S>& out) const {
        const Json* v = field(key);
        if (!v || v->is_null()) return ok_status();
        if (!v->is_string()) return wrong(key, "a string or null");
        out = S(v->get_ref<const std::string&>());
        return ok_status();
    }
    // Reads as 64 bits first and then checks the range of U, so that nothing is cut off silently:
    // for an eight-bit U, 255 is taken and 256 is an error. Fractions and strings are refused as a
    // wrong type. With required false, an absent key leaves out as it was.
    template <typename U>
    Status whole(const char* key, U& out, bool required) const {
        const Json* v = field(key);
        if (!v) return required ? missing(key) : ok_status();
        if (!v->is_number_unsigned()) {
            // The JSON parser stores whole numbers without a minus sign as unsigned, so a parsed
            // integer that gets here is negative and deserves a clearer message than a wrong type.
            if (v->is_number_integer())
                return bad("invalid value for `" + std::string(key) + "` in " + what + ": negative");
            return wrong(key, "an unsigned integer");
        }
        const auto n = v->get<std::uint64_t>();
        if (n > std::numeric_limits<U>::max())
            return bad("invalid value for `" + std::string(key) + "` in " + what + ": out of range");
        out = static_cast<U>(n);
        return ok_status();
    }
};

// Reads back what common_json writes, for both job kinds. The fields are filled one by one, so
// after an error some are set and the job must be dropped, as both callers do by returning.
Status read_common(const Reader& r, Text& id, std::uint32_t& attempts, JobStatus& status,
                   std::optional<Text>& last_error, UtcTime& created_at, std::optional<Text>& batch_id) {
    VELDANA_TRY(r.text("id", id));
    VELDANA_TRY(r.whole("attempts", attempts, true));
    std::string s;
    VELDANA_TRY(r.text("status", s));
    auto st = parse_status(s);
    if (!st) return bad("unknown status `" + s + "` in " + r.what);
    status = *st;
    VELDANA_TRY(r.opt_text("last_error", last_error));
    std::string when;
    VELDANA_TRY(r.text("created_at", when));
    // The text is parsed at once, so a bad time is refused while loading and not when it is first
    // used.
    auto t = parse_rfc3339(when);
    if (!t) return bad("invalid RFC 3339 date-time `" + when + "` in " + r.what);
    created_at = *t;
    return r.opt_text("batch_id", batch_id);
}

const Json* object_field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// An empty optional becomes null instead of a missing key; opt_text reads both back as empty.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<Text>& v) { return v ? Json(v->str()) : Json(nullptr); }

// A key added or renamed here needs the same change in read_common.
template <typename P>
Json common_json(const Job<P>& job, Json payload) {
    Json out = Json::object();
    out["id"] = job.id.str();
    out["payload"] = std::move(payload);
    out["attempts"] = job.attempts;
    out["status"] = status_name(job.status);
    out["last_error"] = opt(job.last_error);
    out["created_at"] = format_rfc3339(job.created_at);
    out["batch_id"] = opt(job.batch_id);
    return out;
}

// Reads exactly n ASCII digits from position at, so signs and spaces are refused: "07" gives 0,
// then 0 * 10 + 7 = 7. The length is checked first, so a caller may pass a position past the end.
// After a failure, out may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

// The index is not checked, so the value must be a named enumerator.
std::string_view status_name(JobStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// An exact, case-sensitive match; unknown text gives nothing, which read_common turns into an
// error.
std::optional<JobStatus> parse_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
        if (kStatusNames[i] == text) return static_cast<JobStatus>(i);
    return std::nullopt;
}

// Failed is not final here, in contrast to Deadlettered, and neither is Paused.
bool is_final(JobStatus status) {
    return status == JobStatus::Completed || status == JobStatus::Cancelled || status == JobStatus::Deadlettered;
}

std::string_view kind_name(JobKind kind) { return kind == JobKind::Upload ? "upload" : "face"; }
std::string_view kind_debug(JobKind kind) { return kind == JobKind::Upload ? "Upload" : "Face"; }
std::optional<JobKind> parse_kind(std::string_view text) {
    if (text == "upload") return JobKind::Upload;
    if (text == "face") return JobKind::Face;
    return std::nullopt;
}

// The content hash takes the place of the path when there is one, so the same content under two
// paths in one event shares a key. The key of a job therefore changes once its hash is filled in.
// The user is not part of it.
std::string dedup_key(const UploadPayload& p) {
    const std::string_view second = p.file_hash ? p.file_hash->view() : p.file_path.view();
    std::string key;
    // 10 is the length of "upload::" plus the second "::", so the appends need no further
    // allocation.
    key.reserve(10 + p.event_id.size() + second.size());
    key.append("upload::").append(p.event_id.view()).append("::").append(second);
    return key;
}

// One key per event and photo, whichever user asked. The 8 reserved are "face::" plus "::".
std::string dedup_key(const FacePayload& p) {
    std::string key;
    key.reserve(8 + p.event_id.size() + p.photo_id.size());
    key.append("face::").append(p.event_id.view()).append("::").append(p.photo_id.view());
    return key;
}

// Builds a random version 4 UUID in its 36-character lower-case form.
std::string new_job_id() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may return fewer bytes than asked for, so the loop goes on from where it
        // stopped.
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        // The kernel's generator does not fail once seeded; EINTR is the only retry.
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // The high four bits become the version, 4: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become binary 10, the standard variant: 0xFF turns into 0xBF, so this
    // byte's first hex digit is 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

// The cast fixes the unit at nanoseconds, as the tick of system_clock differs between standard
// libraries.
UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(UtcTime t) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is not negative before 1970 either: one
    // second before the epoch gives the previous day and 23:59:59.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const auto since = t - day;
    const hh_mm_ss<nanoseconds> hms{since};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    std::string out = buf;
    // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 500,000,000 ns gives
    // ".500", 250,000 ns gives ".000250", 1 ns gives ".000000001", and a whole second gives no
    // fraction.
    const long long ns = hms.subseconds().count();
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
        else
            std::snprintf(buf, sizeof buf, ".%09lld", ns);
        out += buf;
    }
    out += 'Z';
    return out;
}

// Reads the date and time at fixed positions, then an optional fraction, then a zone that must be
// there. Anything that does not fit gives nothing.
std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    // The size test comes before the first direct index, so the separators can be read without
    // going past the end.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // ok() refuses days the month does not have, such as 30 February, with leap years taken into
    // account.
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // A leap second (60) is accepted as RFC 3339 allows and folds into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t at = 19;
    long long ns = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first digit is worth 100,000,000 ns, the next a tenth of that: ".25" gives
        // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
        // accepted but add nothing.
        long long scale = 100'000'000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            ns += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A dot needs at least one digit after it.
        if (at == start) return std::nullopt;
    }
    if (at >= s.size()) return std::nullopt;
    minutes offset{0};
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        int oh, om;
        // The bounds test before s[at + 3] matters, because the string may end right after the
        // hour.
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (s[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    // Text after the zone makes the whole value invalid.
    if (at != s.size()) return std::nullopt;
    const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{ns};
    // The offset says how far local time is ahead of UTC, so it is subtracted: 01:30 at +02:00
    // becomes 23:30 UTC of the day before.
    return UtcTime{local - offset};
}

Json to_json(const UploadJob& job) {
    const auto& p = job.payload;
    Json payload = Json::object();
    payload["event_id"] = p.event_id.str();
    payload["user_id"] = p.user_id.str();
    payload["file_path"] = p.file_path.str();
    payload["file_hash"] = opt(p.file_hash);
    payload["folder_name"] = opt(p.folder_name);
    payload["compression_quality"] = p.compression_quality ? Json(*p.compression_quality) : Json(nullptr);
    payload["resize_root"] = opt(p.resize_root);
    return common_json(job, std::move(payload));
}

Json to_json(const FaceJob& job) {
    Json payload = Json::object();
    payload["event_id"] = job.payload.event_id.str();
    payload["user_id"] = job.payload.user_id.str();
    payload["photo_id"] = job.payload.photo_id.str();
    return common_json(job, std::move(payload));
}

// Keys that are not asked for are ignored, and a job is returned only when every check has passed.
Result<UploadJob> upload_job_from_json(const Json& value) {
    if (!value.is_object()) return bad("invalid type: expected struct UploadJob");
    Reader r{value, "UploadJob"};
    UploadJob job;
    const Json* payload = object_field(value, "payload");
    if (!payload) return r.missing("payload");
    if (!payload->is_object()) return r.wrong("payload", "struct UploadPayload");
    Reader p{*payload, "UploadPayload"};
    VELDANA_TRY(p.text("event_id", job.payload.event_id));
    VELDANA_TRY(p.text("user_id", job.payload.user_id));
    VELDANA_TRY(p.text("file_path", job.payload.file_path));
    VELDANA_TRY(p.opt_text("file_hash", job.payload.file_hash));
    VELDANA_TRY(p.opt_text("folder_name", job.payload.folder_name));
    // Absent and null both mean that no quality was set. Any other value has to fit eight bits, so
    // 85 is kept while 300 or -1 fails the whole job.
    if (const Json* q = p.field("compression_quality"); q && !q->is_null()) {
        std::uint8_t quality = 0;
        VELDANA_TRY(p.whole("compression_quality", quality, true));
        job.payload.compression_quality = quality;
    }
    VELDANA_TRY(p.opt_text("resize_root", job.payload.resize_root));
    VELDANA_TRY(read_common(r, job.id, job.attempts, job.status, job.last_error, job.created_at, job.batch_id));
    return job;
}

// Follows the same steps as the upload reader, but all three payload fields are required.
Result<FaceJob> face_job_from_json(const Json& value) {
    if (!value.is_object()) return bad("invalid type: expected struct FaceJob");
    Reader r{value, "FaceJob"};
    FaceJob job;
    const Json* payload = object_field(value, "payload");
    if (!payload) return r.missing("payload");
    if (!payload->is_object()) return r.wrong("payload", "struct FacePayload");
    Reader p{*payload, "FacePayload"};
    VELDANA_TRY(p.text("event_id", job.payload.event_id));
    VELDANA_TRY(p.text("user_id", job.payload.user_id));
    VELDANA_TRY(p.text("photo_id", job.payload.photo_id));
    VELDANA_TRY(read_common(r, job.id, job.attempts, job.status, job.last_error, job.created_at, job.batch_id));
    return job;
}

// Written flat, without a payload object or the shared job fields, so folder_run_from_json reads
// it without read_common.
Json to_json(const FolderRun& run) {
    Json out = Json::object();
    out["batch_id"] = run.batch_id;
    out["event_id"] = run.event_id;
    out["user_id"] = run.user_id;
    out["folder_path"] = run.folder_path;
    out["batch_folder_name"] = opt(run.batch_folder_name);
    out["name_given"] = run.name_given;
    out["compression_quality"] = run.compression_quality ? Json(*run.compression_quality) : Json(nullptr);
    out["recursive"] = run.recursive;
    return out;
}

Result<FolderRun> folder_run_from_json(const Json& value) {
    if (!value.is_object()) return bad("invalid type: expected struct FolderRun");
    Reader r{value, "FolderRun"};
    FolderRun run;
    VELDANA_TRY(r.text("batch_id", run.batch_id));
    VELDANA_TRY(r.text("event_id", run.event_id));
    VELDANA_TRY(r.text("user_id", run.user_id));
    VELDANA_TRY(r.text("folder_path", run.folder_path));
    VELDANA_TRY(r.opt_text("batch_folder_name", run.batch_folder_name));
    // Each pair holds a pointer into run, so writing through the copied flag still sets the
    // member. Both keys are required and must be real booleans; 0 and 1 are refused.
    for (auto [key, flag] : {std::pair{"name_given", &run.name_given}, std::pair{"recursive", &run.recursive}}) {
        const Json* v = r.field(key);
        if (!v) return r.missing(key);
        if (!v->is_boolean()) return r.wrong(key, "a boolean");
        *flag = v->get<bool>();
    }
    if (const Json* q = r.field("compression_quality"); q && !q->is_null()) {
        std::uint8_t quality = 0;
        VELDANA_TRY(r.whole("compression_quality", quality, true));
        run.compression_quality = quality;
    }
    return run;
}

} // namespace veldana::background
