#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Face vectors by (studio, event, photo) in an HNSW cosine index, kept on disk
// under one folder:
//   snapshot.bin   every point of generation N with its vector
//   journal-N.bin  the changes made since snapshot N, appended before each answer
// A change reaches the journal before it is acknowledged, so a killed process
// loses nothing; a torn last record is ignored. A snapshot replaces the old one
// by a rename, so a crash while one is written leaves the previous one. The
// graph itself is rebuilt from the vectors at start.
namespace veldana::sidecar {

struct PointOwner {
    std::string studio_id;
    std::string event_id;
    std::string photo_id;
    std::uint32_t face_index = 0;
};

struct StoredPoint {
    PointOwner owner;
    std::vector<float> vector;
};

struct StoreStats {
    std::uint64_t points = 0;
    std::uint64_t indexed = 0;
    std::uint64_t segments = 0;
};

struct SearchHit {
    PointOwner owner;
    float similarity = 0;
};

class VectorStore {
public:
    // Opens or creates the store in `folder`; an io error names what failed.
    static Result<std::unique_ptr<VectorStore>> open(const std::filesystem::path& folder, int dimensions);
    ~VectorStore();

    // Replaces every vector of the photo with `vectors` (each `dimensions` long, unit length);
    // a validation error for a vector of another length, an io error when the journal
    // cannot take the change.
    Status put_photo(const std::string& studio_id, const std::string& event_id, const std::string& photo_id,
                     const std::vector<std::vector<float>>& vectors);
    // Each returns the number of vectors removed, or an io error when the journal
    // cannot take the change (nothing is removed then). An empty id matches nothing.
    Result<std::uint64_t> delete_event(const std::string& event_id);
    Result<std::uint64_t> delete_photos(const std::vector<std::string>& photo_ids);
    Result<std::uint64_t> clear_all();

    std::vector<SearchHit> search(const std::vector<float>& query, std::size_t limit, const std::string& event_id);
    StoreStats stats();

    // Writes a new snapshot and starts an empty journal.
    Status compact();

private:
    VectorStore(std::filesystem::path folder, int dimensions);

    Status load();
    // Applies the complete records of `file`, if there is one.
    void replay_journal(const std::filesystem::path& file);
    void new_index(std::size_t capacity);
    void add_locked(std::uint64_t label, StoredPoint point);
    void rebuild_graph_locked();
    void remove_locked(const std::vector<std::uint64_t>& labels);
    void clear_locked();
    Status append_locked(const std::string& payload);
    void maybe_compact_locked();
    Status write_snapshot_locked();
    Result<std::uint64_t> delete_where_locked(const std::vector<std::uint64_t>& labels);

    const std::filesystem::path folder_;
    const int dimensions_;
    std::mutex mutex_;
    struct Index; // the HNSW graph; its header defines functions, so one source includes it
    // Guarded by mutex_, from the end of open() on.
    std::unique_ptr<Index> idx_;
    std::unordered_map<std::uint64_t, StoredPoint> points_;
    std::uint64_t next_label_ = 1;
    std::uint64_t generation_ = 0;
    std::uint64_t journal_records_ = 0;
    std::ofstream journal_;
};

} // namespace veldana::sidecar
