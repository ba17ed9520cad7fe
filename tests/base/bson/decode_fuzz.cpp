// Arbitrary bytes into the BSON decoder: never a crash, and whatever decodes
// encodes back to a document that decodes to the same bytes.
#include "bson/codec.hpp"
#include "bson/json.hpp"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veldana;
    auto doc = bson::decode({data, size});
    auto none = bson::decode_fields({data, size}, {});
    if (!doc) return 0;
    // What decodes whole also decodes field by field, to the same elements.
    std::vector<std::string> keys;
    for (const auto& e : *doc) keys.push_back(e.key);
    auto chosen = bson::decode_fields({data, size}, keys);
    if (!none || !none->empty() || !chosen || bson::encode(*chosen).value_or({}) != bson::encode(*doc).value_or({}))
        std::abort();
    (void)bson::to_json_string(*doc);
    auto bytes = bson::encode(*doc);
    if (!bytes) return 0; // a key with NUL cannot come from the wire, but sizes may exceed limits
    // Compared as bytes: a NaN never equals itself as a value.
    auto again = bson::decode(*bytes);
    if (!again) std::abort();
    auto bytes_again = bson::encode(*again);
    if (!bytes_again || *bytes_again != *bytes) std::abort();
    return 0;
}
