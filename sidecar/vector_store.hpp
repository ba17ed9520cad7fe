#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
    // Opens or creates the store in `folder`; the error text names what failed.
    static std::unique_ptr<VectorStore> open(const std::filesystem::path& folder, int dimensions, std::string& error);
    ~VectorStore();

    // Replaces every vector of the photo with `vectors` (each `dimensions` long, unit length).
    bool put_photo(const std::string& studio_id, const std::string& event_id, const std::string& photo_id,
                   const std::vector<std::vector<float>>& vectors, std::string& error);
    // Each returns the number of vectors removed. An empty id matches nothing.
    std::uint64_t delete_event(const std::string& event_id);
    std::uint64_t delete_photos(const std::vector<std::string>& photo_ids);
    std::uint64_t clear_all();

    std::vector<SearchHit> search(const std::vector<float>& query, std::size_t limit, const std::string& event_id);
    StoreStats stats();

    // Writes a new snapshot and starts an empty journal.
    bool compact(std::string& error);

private:
    VectorStore(std::filesystem::path folder, int dimensions);

    bool load(std::string& error);
    bool replay_journal(const std::filesystem::path& file);
    void new_index(std::size_t capacity);
    void add_locked(std::uint64_t label, StoredPoint point);
    void rebuild_graph_locked();
    void remove_locked(const std::vector<std::uint64_t>& labels);
    void clear_locked();
    bool append_locked(const std::string& payload);
    void maybe_compact_locked();
    static std::string encode(const nlohmann::json& record);
    bool write_snapshot_locked(std::string& error);
    std::uint64_t delete_where_locked(const std::vector<std::uint64_t>& labels);

    std::filesystem::path folder_;
    int dimensions_;
    std::mutex mutex_;
    struct Index; // the HNSW graph; its header defines functions, so one source includes it
    std::unique_ptr<Index> idx_;
    std::unordered_map<std::uint64_t, StoredPoint> points_;
    std::uint64_t next_label_ = 1;
    std::uint64_t generation_ = 0;
    std::uint64_t journal_records_ = 0;
    std::ofstream journal_;
};

} // namespace veldana::sidecar
