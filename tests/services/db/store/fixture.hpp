/*
 * Gives the store tests a scratch folder and turns query results into plain values they can
 * compare. A find result goes through all(), which drains the cursor and reports an error as a
 * test failure, then through ids() or render(). After a failure all() returns an empty list, so
 * the calling test carries on.
 */
#pragma once

#include "bson/json.hpp"
#include "db/store/database.hpp"
#include "db/store/open.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace veldana::db::testing {

// A scratch folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        // Process id and counter together keep folders apart between test processes and within
        // one.
        path_ = std::filesystem::temp_directory_path() /
                ("veldana-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::vector<bson::Document> all(Result<Cursor> cursor) {
    EXPECT_TRUE(cursor) << (cursor ? "" : cursor.error().debug());
    if (!cursor) return {};
    auto docs = cursor->to_vector();
    EXPECT_TRUE(docs) << (docs ? "" : docs.error().debug());
    return docs ? *docs : std::vector<bson::Document>{};
}

// The int32 `_id`s of the documents, in order.
inline std::vector<int> ids(const std::vector<bson::Document>& docs) {
    std::vector<int> out;
    for (const auto& d : docs) {
        const bson::Value* id = d.get("_id");
        // A missing or non-int32 _id becomes -1, which keeps one number per document.
        out.push_back(id && id->is<std::int32_t>() ? id->as_int32() : -1);
    }
    return out;
}

inline std::string render(const std::vector<bson::Document>& docs) {
    std::string out = "[";
    for (const auto& d : docs) out += bson::to_json_string(d) + " ";
    return out + "]";
}

} // namespace veldana::db::testing
