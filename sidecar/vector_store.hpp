#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Face vectors by (studio, event, photo) in an HNSW cosine index, kept on disk
// under one folder:
//   snapshot.bin   every point of generation N with its vector
//   journal-N.bin  the changes made since snapshot N, appended before each answer
// A change reaches the journal before it is acknowledged, so a killed process
// loses nothing; a torn last record is ignored, and a failed append is cut off
// again so that later records stay readable. A snapshot replaces the old one
// by a rename made durable (file and folder flushed), so a crash while one is
// written leaves the previous one. A snapshot damaged on the disk gives up what
// can still be read, and is kept beside the new one. The graph itself is
// rebuilt from the vectors at start. The snapshot names every point's owner
// ahead of the vectors, so the photos whose vectors a damage took are known:
// they are listed in lost-photos.json until the program acknowledges them.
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

    // The photos whose vectors were lost to a damaged snapshot, not yet acknowledged.
    std::vector<PointOwner> lost_photos();
    // Drops these photos from the list; an io error when the list cannot be rewritten.
    Status ack_lost_photos(const std::vector<std::string>& photo_ids);

    // Writes a new snapshot and starts an empty journal.
    Status compact();

    // Why the last change could not be written, until a later one is: the
    // store then serves what it holds but keeps nothing new.
    std::optional<std::string> write_failure();

private:
    VectorStore(std::filesystem::path folder, int dimensions);

    Status load();
    // Reads what it can of the snapshot; false when it was damaged.
    bool read_snapshot(const std::string& data);
    // Applies the complete records of `file`, if there is one; returns the
    // length of those records (appends go after them).
    std::uint64_t replay_journal(const std::filesystem::path& file);
    std::filesystem::path journal_path(std::uint64_t generation) const;
    Status write_lost_locked();
    Status open_journal_locked();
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
    int journal_fd_ = -1;             // the journal of generation_; -1 until (re)opened
    std::uint64_t journal_bytes_ = 0; // its whole records
    std::string write_failure_;       // empty while writes succeed
    // While loading: the points the snapshot names but could not give.
    std::unordered_map<std::uint64_t, PointOwner> missing_;
    std::vector<PointOwner> lost_; // photos (face_index 0) listed in lost-photos.json
};

} // namespace veldana::sidecar
