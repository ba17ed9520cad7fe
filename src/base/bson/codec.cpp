/*
 * Converts between the in-memory Document tree and BSON bytes, with libbson handling the wire
 * format. Encoding walks the tree recursively and appends to a bson_t; decoding steps a libbson
 * iterator and copies values out, so a decoded Document does not point into its input. The
 * recursive helpers return false and leave a message in a shared `err` string, which the public
 * functions turn into an AppError. Whole documents go through read_document, while the partial
 * readers start from top_level_iter and call read_value for the elements they want. An iterator
 * must have been advanced by bson_iter_next before its key or value is read.
 */
#include "bson/codec.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace veldana::bson {

namespace {

AppError encode_error(std::string message) {
    // The debug text has to be built before `message` is moved into the error, or it would quote a
    // moved-from string.
    std::string debug = "BsonEncodeError { message: " + debug_quote(message) + " }";
    return AppError::bson(LowerError{std::move(message), std::move(debug)});
}

AppError decode_error(std::string message) {
    std::string debug = "BsonDecodeError { message: " + debug_quote(message) + " }";
    return AppError::bson_deserialize(LowerError{std::move(message), std::move(debug)});
}

// Declared ahead because documents, arrays and values encode one another recursively.
bool append_value(bson_t* out, const char* key, int key_len, const Value& v, std::string& err);

// Appends the elements in document order, repeated keys included, and stops at the first failure.
// What was appended before the failure stays in `out`.
bool append_document(bson_t* out, const Document& doc, std::string& err) {
    for (const auto& e : doc) {
        // A key is a NUL-ended string on the wire, so an embedded NUL would cut it short and shift
        // everything after it.
        if (e.key.find('\0') != std::string::npos) {
            err = "document key contains a NUL byte";
            return false;
        }
        if (!append_value(out, e.key.data(), static_cast<int>(e.key.size()), e.value, err)) return false;
    }
    return true;
}

// BSON stores an array as a document whose keys are the decimal indexes, so a three-element array
// gets the keys "0", "1" and "2".
bool append_array(bson_t* out, const Array& arr, std::string& err) {
    char buf[16];
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const char* key;
        // libbson may point `key` at its own static digits instead of `buf`, so only `key` may be
        // used afterwards.
        std::size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
        if (!append_value(out, key, static_cast<int>(len), arr[i], err)) return false;
    }
    return true;
}

// Dispatches on the value's type; containers recurse through append_document and append_array. The
// get_if results are used without a null check because the case label has already settled the
// type.
bool append_value(bson_t* out, const char* key, int key_len, const Value& v, std::string& err) {
    bool ok = true;
    switch (v.type()) {
    case Type::Double: ok = bson_append_double(out, key, key_len, v.as_double()); break;
    case Type::String: {
        const auto& s = v.as_string();
        // The length is passed explicitly, so a string value, unlike a key, may contain NUL bytes.
        ok = bson_append_utf8(out, key, key_len, s.data(), static_cast<int>(s.size()));
        break;
    }
    case Type::Document: {
        bson_t child;
        if (!bson_append_document_begin(out, key, key_len, &child)) {
            ok = false;
            break;
        }
        // The child writes into the parent's buffer, so it is closed even when its contents
        // failed; only then does the failure return, with the inner message still in `err`.
        bool inner = append_document(&child, v.as_document(), err);
        ok = bson_append_document_end(out, &child) && inner;
        if (!inner) return false;
        break;
    }
    case Type::Array: {
        bson_t child;
        if (!bson_append_array_begin(out, key, key_len, &child)) {
            ok = false;
            break;
        }
        bool inner = append_array(&child, v.as_array(), err);
        ok = bson_append_array_end(out, &child) && inner;
        if (!inner) return false;
        break;
    }
    case Type::Binary: {
        const auto* b = v.get_if<Binary>();
        ok = bson_append_binary(out, key, key_len, static_cast<bson_subtype_t>(b->subtype), b->bytes.data(),
                                static_cast<uint32_t>(b->bytes.size()));
        break;
    }
    case Type::ObjectId: {
        bson_oid_t oid;
        std::memcpy(oid.bytes, v.as_object_id().bytes().data(), 12);
        ok = bson_append_oid(out, key, key_len, &oid);
        break;
    }
    case Type::Bool: ok = bson_append_bool(out, key, key_len, v.as_bool()); break;
    case Type::DateTime: ok = bson_append_date_time(out, key, key_len, v.as_datetime().millis); break;
    case Type::Null: ok = bson_append_null(out, key, key_len); break;
    case Type::Regex: {
        const auto* r = v.get_if<Regex>();
        // Pattern and options are both stored as NUL-ended strings, so neither can carry a NUL of
        // its own.
        if (r->pattern.find('\0') != std::string::npos || r->options.find('\0') != std::string::npos) {
            err = "regular expression contains a NUL byte";
            return false;
        }
        ok = bson_append_regex_w_len(out, key, key_len, r->pattern.c_str(), static_cast<int>(r->pattern.size()),
                                     r->options.c_str());
        break;
    }
    case Type::Int32: ok = bson_append_int32(out, key, key_len, v.as_int32()); break;
    case Type::Int64: ok = bson_append_int64(out, key, key_len, v.as_int64()); break;
    case Type::Timestamp: {
        const auto* t = v.get_if<Timestamp>();
        ok = bson_append_timestamp(out, key, key_len, t->seconds, t->increment);
        break;
    }
    case Type::Decimal128: {
        const auto* d = v.get_if<Decimal128>();
        bson_decimal128_t dec;
        // The two 64-bit halves pass through unchanged here and in read_value, so a decimal is
        // never rounded by a conversion.
        dec.high = d->high;
        dec.low = d->low;
        ok = bson_append_decimal128(out, key, key_len, &dec);
        break;
    }
    case Type::Undefined: ok = bson_append_undefined(out, key, key_len); break;
    case Type::DbPointer: {
        const auto* p = v.get_if<DbPointer>();
        if (p->collection.find('\0') != std::string::npos) {
            err = "DB pointer collection contains a NUL byte";
            return false;
        }
        bson_oid_t oid;
        std::memcpy(oid.bytes, p->id.bytes().data(), 12);
        ok = bson_append_dbpointer(out, key, key_len, p->collection.c_str(), &oid);
        break;
    }
    case Type::JavaScript: {
        const auto& code = v.get_if<JavaScript>()->code;
        // bson_append_code takes a C string without a length, so text after a NUL would be lost
        // silently.
        if (code.find('\0') != std::string::npos) {
            err = "JavaScript code contains a NUL byte";
            return false;
        }
        ok = bson_append_code(out, key, key_len, code.c_str());
        break;
    }
    case Type::Symbol: {
        const auto& text = v.get_if<Symbol>()->text;
        ok = bson_append_symbol(out, key, key_len, text.data(), static_cast<int>(text.size()));
        break;
    }
    case Type::JavaScriptWithScope: {
        const auto* j = v.get_if<JavaScriptWithScope>();
        if (j->code.find('\0') != std::string::npos) {
            err = "JavaScript code contains a NUL byte";
            return false;
        }
        // The scope is encoded into a separate bson_t because libbson wants it as a finished
        // document. It may own heap memory, so it is destroyed before either outcome returns.
        bson_t scope = BSON_INITIALIZER;
        bool inner = append_document(&scope, j->scope, err);
        if (inner) ok = bson_append_code_with_scope(out, key, key_len, j->code.c_str(), &scope);
        bson_destroy(&scope);
        if (!inner) return false;
        break;
    }
    case Type::MinKey: ok = bson_append_minkey(out, key, key_len); break;
    case Type::MaxKey: ok = bson_append_maxkey(out, key, key_len); break;
    }
    // A more specific message from a nested call or a NUL check wins; a libbson append that merely
    // returned false is reported as a size overflow.
    if (!ok && err.empty()) err = "document exceeds the maximum BSON size";
    return ok;
}

bool read_value(const bson_iter_t* it, Value& out, int depth, std::string& err);

// Elements left to read, counted on a copy of the iterator: one allocation per
// document instead of one per doubling.
std::size_t element_count(bson_iter_t it) {
    // The count also ends at a corrupt element. That is harmless for a reserve, since the caller's
    // own loop reaches the same element and reports it.
    std::size_t n = 0;
    while (bson_iter_next(&it)) ++n;
    return n;
}

// Reads the remaining elements at nesting level `depth`, where the top document is level 1. With
// max_depth at 200, level 200 is still read and level 201 is refused, which bounds the recursion
// on hostile or damaged input.
bool read_document(bson_iter_t* it, Document& out, int depth, std::string& err) {
    if (depth > max_depth) {
        err = "document nested deeper than " + std::to_string(max_depth) + " levels";
        return false;
    }
    out.reserve(element_count(*it));
    while (bson_iter_next(it)) {
        uint32_t key_len = bson_iter_key_len(it);
        // The key is copied with its known length, since the iterator's pointer refers to the
        // input buffer.
        std::string key(bson_iter_key(it), key_len);
        Value v;
        if (!read_value(it, v, depth, err)) return false;
        out.append(std::move(key), std::move(v));
    }
    // bson_iter_next returns false both at the end and at a damaged element; only a non-zero
    // err_off tells them apart. Without this check a truncated document would pass as a shorter
    // one.
    if (it->err_off != 0) {
        err = "corrupt BSON element at offset " + std::to_string(it->err_off);
        return false;
    }
    return true;
}

// Works like read_document but ignores the stored keys: items take their positions from their
// order in the bytes, even if the keys are not "0", "1", "2".
bool read_array(bson_iter_t* it, Array& out, int depth, std::string& err) {
    if (depth > max_depth) {
        err = "document nested deeper than " + std::to_string(max_depth) + " levels";
        return false;
    }
    out.reserve(element_count(*it));
    while (bson_iter_next(it)) {
        Value v;
        if (!read_value(it, v, depth, err)) return false;
        out.push_back(std::move(v));
    }
    if (it->err_off != 0) {
        err = "corrupt BSON element at offset " + std::to_string(it->err_off);
        return false;
    }
    return true;
}

// Decodes the element the iterator stands on, without advancing it. `depth` is the level of the
// enclosing document, so each embedded document, array or scope is read at depth + 1.
bool read_value(const bson_iter_t* it, Value& out, int depth, std::string& err) {
    switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: out = bson_iter_double(it); return true;
    case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(it, &len);
        // Built from pointer and length so that NUL bytes inside the string survive.
        out = std::string(s, len);
        return true;
    }
    case BSON_TYPE_DOCUMENT: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child)) {
            err = "corrupt embedded document";
            return false;
        }
        // Read into a local first, so `out` is left untouched when the nested document fails.
        Document d;
        if (!read_document(&child, d, depth + 1, err)) return false;
        out = std::move(d);
        return true;
    }
    case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child)) {
            err = "corrupt embedded array";
            return false;
        }
        Array a;
        if (!read_array(&child, a, depth + 1, err)) return false;
        out = std::move(a);
        return true;
    }
    case BSON_TYPE_BINARY: {
        bson_subtype_t subtype;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(it, &subtype, &len, &data);
        Binary b;
        b.subtype = static_cast<std::uint8_t>(subtype);
        // An empty binary leaves `bytes` empty and avoids arithmetic on a pointer that may be
        // null.
        if (data && len) b.bytes.assign(data, data + len);
        out = std::move(b);
        return true;
    }
    case BSON_TYPE_OID: {
        ObjectId::Bytes bytes;
        std::memcpy(bytes.data(), bson_iter_oid(it)->bytes, 12);
        out = ObjectId(bytes);
        return true;
    }
    case BSON_TYPE_BOOL: out = bson_iter_bool(it); return true;
    case BSON_TYPE_DATE_TIME: out = DateTime{bson_iter_date_time(it)}; return true;
    case BSON_TYPE_NULL: out = Null{}; return true;
    case BSON_TYPE_REGEX: {
        const char* options = nullptr;
        const char* pattern = bson_iter_regex(it, &options);
        out = Regex{pattern ? pattern : "", options ? options : ""};
        return true;
    }
    case BSON_TYPE_INT32: out = bson_iter_int32(it); return true;
    case BSON_TYPE_INT64: out = static_cast<std::int64_t>(bson_iter_int64(it)); return true;
    case BSON_TYPE_TIMESTAMP: {
        uint32_t t = 0, i = 0;
        bson_iter_timestamp(it, &t, &i);
        out = Timestamp{t, i};
        return true;
    }
    case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t d;
        bson_iter_decimal128(it, &d);
        out = Decimal128{d.high, d.low};
        return true;
    }
    case BSON_TYPE_UNDEFINED: out = Undefined{}; return true;
    case BSON_TYPE_DBPOINTER: {
        uint32_t len = 0;
        const char* collection = nullptr;
        const bson_oid_t* oid = nullptr;
        bson_iter_dbpointer(it, &len, &collection, &oid);
        // Zeroed first because the copy below is skipped when libbson gives no id.
        ObjectId::Bytes bytes{};
        if (oid) std::memcpy(bytes.data(), oid->bytes, 12);
        out = DbPointer{collection ? std::string(collection, len) : std::string(), ObjectId(bytes)};
        return true;
    }
    case BSON_TYPE_CODE: {
        uint32_t len = 0;
        const char* code = bson_iter_code(it, &len);
        out = JavaScript{code ? std::string(code, len) : std::string()};
        return true;
    }
    case BSON_TYPE_SYMBOL: {
        uint32_t len = 0;
        const char* text = bson_iter_symbol(it, &len);
        out = Symbol{text ? std::string(text, len) : std::string()};
        return true;
    }
    case BSON_TYPE_CODEWSCOPE: {
        uint32_t len = 0, scope_len = 0;
        const uint8_t* scope_data = nullptr;
        const char* code = bson_iter_codewscope(it, &len, &scope_len, &scope_data);
        bson_t scope;
        bson_iter_t child;
        // `scope` is only a view over the scope's bytes within the input, so it needs no
        // bson_destroy. The iterator must be set up successfully before the code and scope are
        // combined.
        if (!code || !scope_data || !bson_init_static(&scope, scope_data, scope_len) ||
            !bson_iter_init(&child, &scope)) {
            err = "corrupt JavaScript scope";
            return false;
        }
        JavaScriptWithScope j{std::string(code, len), {}};
        // The scope counts as a nesting level, so code with scope cannot be used to get past the
        // depth limit.
        if (!read_document(&child, j.scope, depth + 1, err)) return false;
        out = std::move(j);
        return true;
    }
    case BSON_TYPE_MINKEY: out = MinKey{}; return true;
    case BSON_TYPE_MAXKEY: out = MaxKey{}; return true;
    default: break;
    }
    // Room for "0x", two hex digits and the closing NUL; type 32, for example, prints as "0x20".
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(bson_iter_type(it)));
    err = std::string("unsupported BSON element type ") + hex + " for key \"" + bson_iter_key(it) + "\"";
    return false;
}

} // namespace

// Leaves `out` to the caller in both outcomes: on failure it still holds the elements appended so
// far and must still be destroyed by its owner.
Status append_to(bson_t* out, const Document& doc) {
    std::string err;
    if (!append_document(out, doc, err)) return encode_error(err);
    return ok_status();
}

Result<std::vector<std::uint8_t>> encode(const Document& doc) {
    bson_t b = BSON_INITIALIZER;
    std::string err;
    bool ok = append_document(&b, doc, err);
    std::vector<std::uint8_t> bytes;
    if (ok) {
        const uint8_t* data = bson_get_data(&b);
        // bson_get_data points into `b`, so the bytes are copied out before bson_destroy releases
        // them.
        bytes.assign(data, data + b.len);
    }
    bson_destroy(&b);
    if (!ok) return encode_error(err);
    return bytes;
}

Result<Document> from_bson(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return decode_error("invalid BSON document length");
    Document out;
    std::string err;
    // The top document is level 1, which leaves 199 further levels for embedded containers.
    if (!read_document(&it, out, 1, err)) return decode_error(err);
    return out;
}

Result<Document> decode(std::span<const std::uint8_t> bytes) {
    // Five bytes is the smallest document: a four-byte length and the closing NUL, so an empty one
    // is 05 00 00 00 00.
    if (bytes.size() < 5) return decode_error("BSON document shorter than 5 bytes");
    bson_t b;
    // Makes a view without copying, so `bytes` must outlive `b`; from_bson copies what it returns.
    if (!bson_init_static(&b, bytes.data(), bytes.size()))
        return decode_error("BSON length prefix does not match the " + std::to_string(bytes.size()) + " bytes given");
    return from_bson(&b);
}

namespace {

// An iterator over the top-level elements of the bytes, once they hold a whole
// document; it points into the bytes, not into the static view.
Result<bson_iter_t> top_level_iter(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 5) return decode_error("BSON document shorter than 5 bytes");
    bson_t b;
    if (!bson_init_static(&b, bytes.data(), bytes.size()))
        return decode_error("BSON length prefix does not match the " + std::to_string(bytes.size()) + " bytes given");
    bson_iter_t it;
    if (!bson_iter_init(&it, &b)) return decode_error("invalid BSON document length");
    // The iterator is returned by value and stays valid only as long as the caller's bytes do.
    return it;
}

// The top-level elements `keep` accepts, the others stepped over undecoded.
// `kept`: how many are kept at most, if known.
template <typename Keep>
Result<Document> decode_top_level(std::span<const std::uint8_t> bytes, std::optional<std::size_t> kept, Keep&& keep) {
    VELDANA_TRY_ASSIGN(bson_iter_t it, top_level_iter(bytes));
    Document out;
    // Only a capacity hint: a key repeated in the bytes is kept each time it occurs, and the
    // document may grow past it.
    out.reserve(kept ? *kept : element_count(it));
    std::string err;
    while (bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        // Skipped elements never reach read_value, so nesting beyond the limit inside one of them
        // is not reported here.
        if (!keep(key)) continue;
        Value v;
        // Level 1 matches from_bson, so a kept element meets the same depth limit as in a full
        // decode.
        if (!read_value(&it, v, 1, err)) return decode_error(err);
        out.append(std::string(key), std::move(v));
    }
    if (it.err_off != 0) return decode_error("corrupt BSON element at offset " + std::to_string(it.err_off));
    return out;
}

} // namespace

Result<Document> decode_fields(std::span<const std::uint8_t> bytes, const std::vector<std::string>& fields) {
    // A name in `fields` that the bytes lack adds nothing and is no error.
    return decode_top_level(bytes, fields.size(), [&](std::string_view key) {
        return std::find(fields.begin(), fields.end(), key) != fields.end();
    });
}

Result<Document> decode_except(std::span<const std::uint8_t> bytes, const std::vector<std::string>& fields) {
    // How many elements remain cannot be told from `fields`, since its names may be absent, so the
    // elements are counted instead and the excluded ones merely leave spare capacity.
    return decode_top_level(bytes, std::nullopt, [&](std::string_view key) {
        return std::find(fields.begin(), fields.end(), key) == fields.end();
    });
}

// Decodes and delivers one element at a time, so by the time a corrupt element is reported the
// earlier ones have already been visited. Callers must not treat partial results as complete until
// this returns success.
Status visit_top_level(std::span<const std::uint8_t> bytes,
                       const std::function<Status(std::string_view key, Value& value)>& visit) {
    VELDANA_TRY_ASSIGN(bson_iter_t it, top_level_iter(bytes));
    std::string err;
    while (bson_iter_next(&it)) {
        // A fresh value for each element lets `visit` move from it without affecting the next one.
        Value v;
        if (!read_value(&it, v, 1, err)) return decode_error(err);
        if (Status s = visit(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), v); !s) return s;
    }
    if (it.err_off != 0) return decode_error("corrupt BSON element at offset " + std::to_string(it.err_off));
    return {};
}

// Decodes the `read` elements and cuts out the `drop` elements in the same walk. The two lists are
// independent: a key in both is decoded into `read` and also missing from `kept`.
Result<Split> split(std::span<const std::uint8_t> bytes, const std::vector<std::string>& read,
                    const std::vector<std::string>& drop) {
    VELDANA_TRY_ASSIGN(bson_iter_t it, top_level_iter(bytes));
    Split out;
    out.read.reserve(read.size());
    // The dropped elements' spans (a document has few): the rest is copied in
    // a few runs between them, into a buffer of its exact size.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gaps;
    // The extra place is for the end marker added after the walk.
    gaps.reserve(drop.size() + 1);
    std::size_t dropped = 0;
    std::string err;
    while (bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        if (std::find(drop.begin(), drop.end(), key) != drop.end()) {
            // An element runs from its type byte to the next element's.
            gaps.emplace_back(it.off, it.next_off);
            // Spans are recorded in byte order and never overlap, so their sizes can simply be
            // summed.
            dropped += it.next_off - it.off;
        }
        if (std::find(read.begin(), read.end(), key) == read.end()) continue;
        Value v;
        if (!read_value(&it, v, 1, err)) return decode_error(err);
        out.read.append(std::string(key), std::move(v));
    }
    if (it.err_off != 0) return decode_error("corrupt BSON element at offset " + std::to_string(it.err_off));
    // For 30 bytes with one dropped element at offsets 10 to 18, `dropped` is 8 and the new length
    // is 22.
    const auto length = static_cast<std::uint32_t>(bytes.size() - dropped);
    out.kept.resize(length);
    std::uint8_t* to = out.kept.data();
    // BSON lengths are little-endian whatever the machine, so 22 is written as 16 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(length >> (8 * i));
    to += 4;
    // Starts after the old length prefix, which no longer fits and has just been replaced.
    std::uint32_t from = 4;
    // An empty gap at the very end makes the loop copy the last run too, including the document's
    // closing NUL.
    gaps.emplace_back(static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(bytes.size()));
    // Copies the run before each gap and resumes after it. In the 30-byte example the runs are 4
    // to 10 and 18 to 30, so 6 + 12 bytes follow the 4-byte prefix and fill all 22. Neighbouring
    // dropped elements give a run of length zero.
    for (const auto& [start, end] : gaps) {
        std::memcpy(to, bytes.data() + from, start - from);
        to += start - from;
        from = end;
    }
    return out;
}

} // namespace veldana::bson
