/*
 * Checks a command's arguments against their declared specs, then hands them out by key.
 * decode_args runs check_value over the arguments up front and stops at the first cause. The Args
 * it returns holds only a pointer into the payload's JSON, so the payload must outlive it. The
 * typed getters go through value, which treats an absent key and a null alike, and they fall back
 * to an empty or zero value instead of failing. Date-times are parsed twice by parse_rfc3339, once
 * as a check and once when read.
 */
#include "commands/args.hpp"

#include <cmath>
#include <limits>

namespace veldana::commands {

using shell::Json;

std::string unexpected(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // Invalid UTF-8 is replaced here, since the library's strict default would throw while the
    // error text is being built.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

std::string mismatch(const Json& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

namespace {

// The name follows from the range alone: 0 to 255 gives u8, another range starting at 0, such as 0
// to 100, gives u64, and the rest give i64.
std::string_view whole_name(const ArgSpec& a) {
    if (a.min == 0 && a.max == 255) return "u8";
    if (a.min == 0) return "u64";
    return "i64";
}

// Cause text for a value that is not a whole number within [min, max].
std::optional<std::string> check_whole(const Json& v, const ArgSpec& a) {
    const std::string_view name = whole_name(a);
    // Unsigned must be tested first, because is_number_integer is true for unsigned values as
    // well. A number above the int64 maximum would otherwise be read as int64 and come out
    // negative.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(a.max))
            return "invalid value: integer `" + v.dump() + "`, expected " + std::string(name);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < a.min || n > a.max) return "invalid value: integer `" + v.dump() + "`, expected " + std::string(name);
        return std::nullopt;
    }
    // Floating-point values end here too: 3.0 is refused although it is whole, because the JSON
    // type decides and not the value.
    return mismatch(v, name);
}

std::optional<std::string> check_value(const Json& v, const ArgSpec& a) {
    switch (a.kind) {
    case ArgKind::Text:
        if (!v.is_string()) return mismatch(v, "a string");
        return std::nullopt;
    case ArgKind::Number:
        if (!v.is_number()) return mismatch(v, "f64");
        return std::nullopt;
    case ArgKind::Whole: return check_whole(v, a);
    case ArgKind::Flag:
        if (!v.is_boolean()) return mismatch(v, "a boolean");
        return std::nullopt;
    case ArgKind::Texts:
        if (!v.is_array()) return mismatch(v, "a sequence");
        for (const auto& e : v) {
            if (!e.is_string()) return mismatch(e, "a string");
        }
        return std::nullopt;
    case ArgKind::Bytes: {
        if (!v.is_array()) return mismatch(v, "a sequence");
        // Each element goes through the whole-number check with the range 0 to 255, so 256 and -1
        // are refused. The cast in Args::bytes relies on this, as it would turn 256 into 0.
        const ArgSpec byte{a.key, ArgKind::Whole, false, 0, 255};
        for (const auto& e : v) {
            if (auto cause = check_whole(e, byte)) return cause;
        }
        return std::nullopt;
    }
    case ArgKind::Object:
        // A required record sent as null is a mismatch, not an empty record.
        if (v.is_null()) return mismatch(v, "a map");
        // Request records read as a map or as a sequence of their fields; the
        // command's own reader checks the value and names the record it expected.
        return std::nullopt;
    case ArgKind::DateTime: {
        if (!v.is_string()) return mismatch(v, "a formatted date and time string or a unix timestamp");
        // Only the cause text matters here; the parsed instant is dropped, and opt_datetime parses
        // the text again when the command asks for it.
        DateTimeArg dt;
        return parse_rfc3339(v.get_ref<const std::string&>(), dt);
    }
    }
    return std::nullopt;
}

// Reads exactly n ASCII digits from pos. It fails when the text is too short or holds anything
// else, a sign included, and writes out only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
    // 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 falls in era -1, where
    // plain division would give 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::optional<std::string> parse_rfc3339(std::string_view s, DateTimeArg& out) {
    int y, mo, d, h, mi, sec;
    const std::string invalid = "input contains invalid characters";
    const std::string short_input = "premature end of input";
    if (!digits(s, 0, 4, y)) return s.size() < 4 ? short_input : invalid;
    // From here on there are at least 19 characters, the length of the date and time without
    // fraction or offset, so the fixed indexes below stay in bounds.
    if (s.size() < 19) return short_input;
    if (s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d)) return invalid;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return invalid;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
        return invalid;
    }
    std::size_t i = 19;
    std::int64_t ms = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        // The scale runs 100, 10, 1 and then 0, so digits after the third are accepted but add
        // nothing: ".5" gives 500 ms and ".1239" gives 123 ms.
        int scale = 100;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ms += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return invalid;
    }
    // The offset is mandatory: a text that ends after the seconds or the fraction counts as cut
    // short.
    if (i >= s.size()) return short_input;
    int offset_min = 0;
    auto is_utc = [&] {
        // "UTC" in any letter case is accepted as well as Z; setting bit 0x20 turns an ASCII
        // capital into its small letter.
        if (s.size() - i < 3) return false;
        const std::string_view o = s.substr(i, 3);
        return (o[0] | 0x20) == 'u' && (o[1] | 0x20) == 't' && (o[2] | 0x20) == 'c';
    };
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (is_utc()) {
        i += 3;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        // The length tests tell a text that stops inside the offset, such as "+0", from one with a
        // wrong character in it, such as "+0x:00".
        if (!digits(s, i + 1, 2, oh)) return i + 3 > s.size() ? short_input : invalid;
        if (i + 3 >= s.size()) return short_input;
        if (s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return i + 6 > s.size() ? short_input : invalid;
        if (oh > 23 || om > 59) return std::string("input is out of range");
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return invalid;
    }
    if (i != s.size()) return std::string("trailing input");
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The table gives February 29 days, and the leap test takes the 29th away in common years. The
    // month is tested before kDays is indexed, which keeps the index between 0 and 11.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
        sec > 60) {
        return std::string("input is out of range");
    }
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // A leap second, 60, passes the range check but counts as 59. Subtracting the offset turns
    // local time into UTC: 1970-01-01T01:00:00+01:00 is 3600 - 60 * 60, which is 0.
    const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + std::min(sec, 59) - offset_min * 60;
    // out is first written here, after the last check, so a failed parse leaves the caller's value
    // untouched.
    out.text = std::string(s);
    out.epoch_ms = secs * 1000 + ms;
    return std::nullopt;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += cause;
    return out;
}

Expected<Args, std::string> decode_args(const CommandSpec& spec, const shell::Payload& payload) {
    if (spec.args.empty()) return Args();
    const Json* obj = std::get_if<Json>(&payload);
    for (const auto& a : spec.args) {
        if (!obj) {
            return invalid_args_text(a.key, spec.name,
                                     "command " + std::string(spec.name) + " expected a value for key " +
                                         std::string(a.key) + " but the IPC call used a bytes payload");
        }
        // A JSON payload that is not an object leaves v null, so a required argument is then
        // reported as missing.
        const Json* v = nullptr;
        if (obj->is_object()) {
            auto it = obj->find(std::string(a.key));
            if (it != obj->end()) v = &*it;
        }
        if (!v) {
            if (a.optional) continue;
            return invalid_args_text(
                a.key, spec.name, "command " + std::string(spec.name) + " missing required key " + std::string(a.key));
        }
        // For an optional argument null means the same as absent. A required one sent as null goes
        // on to check_value and fails there.
        if (v->is_null() && a.optional) continue;
        if (auto cause = check_value(*v, a)) return invalid_args_text(a.key, spec.name, *cause);
    }
    return Args(obj);
}

const Json* Args::value(std::string_view key) const {
    if (!object_ || !object_->is_object()) return nullptr;
    auto it = object_->find(std::string(key));
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

bool Args::given(std::string_view key) const { return value(key) != nullptr; }

bool Args::sent(std::string_view key) const {
    // Asks the object directly, because value returns a null pointer for an explicit null and for
    // an absent key alike.
    return object_ && object_->is_object() && object_->contains(std::string(key));
}

std::string Args::text(std::string_view key) const { return opt_text(key).value_or(std::string()); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
    const Json* v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

double Args::number(std::string_view key) const { return opt_number(key).value_or(0.0); }

std::optional<double> Args::opt_number(std::string_view key) const {
    const Json* v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::int64_t Args::whole(std::string_view key) const { return opt_whole(key).value_or(0); }

std::optional<std::int64_t> Args::opt_whole(std::string_view key) const {
    const Json* v = value(key);
    if (!v || !(v->is_number_integer() || v->is_number_unsigned())) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        // A number above the int64 maximum gives nothing here instead of wrapping to a negative
        // one.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    return v->get<std::int64_t>();
}

bool Args::flag(std::string_view key) const { return opt_flag(key).value_or(false); }

std::optional<bool> Args::opt_flag(std::string_view key) const {
    const Json* v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::vector<std::string> Args::texts(std::string_view key) const {
    std::vector<std::string> out;
    if (const Json* v = value(key); v && v->is_array()) {
        for (const auto& e : *v) {
            if (e.is_string()) out.push_back(e.get<std::string>());
        }
    }
    return out;
}

std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
    std::vector<std::uint8_t> out;
    if (const Json* v = value(key); v && v->is_array()) {
        out.reserve(v->size());
        for (const auto& e : *v) {
            if (e.is_number_unsigned() || e.is_number_integer())
                out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        }
    }
    return out;
}

const Json& Args::object(std::string_view key) const {
    // Static, so that the returned reference stays valid after the call when the key is absent or
    // null. Otherwise the reference points into the payload itself.
    static const Json kEmpty = Json::object();
    const Json* v = value(key);
    return v ? *v : kEmpty;
}

std::optional<DateTimeArg> Args::opt_datetime(std::string_view key) const {
    const Json* v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    DateTimeArg dt;
    // parse_rfc3339 returns the cause of a failure, so a result that holds a value means the text
    // was refused.
    if (parse_rfc3339(v->get_ref<const std::string&>(), dt)) return std::nullopt;
    return dt;
}

DateTimeArg Args::datetime(std::string_view key) const { return opt_datetime(key).value_or(DateTimeArg{}); }

} // namespace veldana::commands
