#pragma once

#include "error/result.hpp"
#include "rt/mutex.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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

    // Held by a request from its start until it has stored what it found. A
    // removal of its photo, of the photo's event or of everything made while
    // it is held wins: the request stores nothing then. Its caller has given
    // the photo up by that time (the record is gone, or the program was killed
    // mid-request and its clean-up has run), so vectors stored late would be
    // left with no photo.
    class Ticket {
    public:
        Ticket(Ticket&& o) noexcept : store_(std::exchange(o.store_, nullptr)), since_(o.since_) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class VectorStore;
        Ticket(VectorStore* store, std::uint64_t since) : store_(store), since_(since) {}
        VectorStore* store_;
        std::uint64_t since_;
    };
    Ticket ticket();

    // Replaces every vector of the photo with `vectors` (each `dimensions` long, unit length);
    // a validation error for a vector of another length, an io error when the journal
    // cannot take the change. With a ticket, nothing is stored (and no error answered) when
    // a removal since its start covers the photo.
    Status put_photo(const std::string& studio_id, const std::string& event_id, const std::string& photo_id,
                     const std::vector<std::vector<float>>& vectors, const Ticket* since = nullptr);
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

    Status load() VELDANA_REQUIRES(mutex_);
    // Reads what it can of the snapshot; false when it was damaged.
    bool read_snapshot(const std::string& data) VELDANA_REQUIRES(mutex_);
    // Applies the complete records of `file`, if there is one; returns the
    // length of those records (appends go after them).
    std::uint64_t replay_journal(const std::filesystem::path& file) VELDANA_REQUIRES(mutex_);
    std::filesystem::path journal_path(std::uint64_t generation) const;
    Status write_lost_locked() VELDANA_REQUIRES(mutex_);
    Status open_journal_locked() VELDANA_REQUIRES(mutex_);
    void new_index(std::size_t capacity) VELDANA_REQUIRES(mutex_);
    void add_locked(std::uint64_t label, StoredPoint point) VELDANA_REQUIRES(mutex_);
    void rebuild_graph_locked() VELDANA_REQUIRES(mutex_);
    void remove_locked(const std::vector<std::uint64_t>& labels) VELDANA_REQUIRES(mutex_);
    void clear_locked() VELDANA_REQUIRES(mutex_);
    Status append_locked(const std::string& payload) VELDANA_REQUIRES(mutex_);
    void maybe_compact_locked() VELDANA_REQUIRES(mutex_);
    Status write_snapshot_locked() VELDANA_REQUIRES(mutex_);
    Result<std::uint64_t> delete_where_locked(const std::vector<std::uint64_t>& labels) VELDANA_REQUIRES(mutex_);

    const std::filesystem::path folder_;
    const int dimensions_;
    rt::Mutex mutex_;
    struct Index; // the HNSW graph; its header defines functions, so one source includes it
    std::unique_ptr<Index> idx_ VELDANA_GUARDED_BY(mutex_);
    std::unordered_map<std::uint64_t, StoredPoint> points_ VELDANA_GUARDED_BY(mutex_);
    std::uint64_t next_label_ VELDANA_GUARDED_BY(mutex_) = 1;
    std::uint64_t generation_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::uint64_t journal_records_ VELDANA_GUARDED_BY(mutex_) = 0;
    int journal_fd_ VELDANA_GUARDED_BY(mutex_) = -1;             // the journal of generation_; -1 until (re)opened
    std::uint64_t journal_bytes_ VELDANA_GUARDED_BY(mutex_) = 0; // its whole records
    std::string write_failure_ VELDANA_GUARDED_BY(mutex_);       // empty while writes succeed
    // While loading: the points the snapshot names but could not give.
    std::unordered_map<std::uint64_t, PointOwner> missing_ VELDANA_GUARDED_BY(mutex_);
    // Photos (face_index 0) listed in lost-photos.json.
    std::vector<PointOwner> lost_ VELDANA_GUARDED_BY(mutex_);

    // The removals made while tickets are held, numbered; forgotten once none is.
    void note_removal_locked(const std::vector<std::string>& photos, const std::string& event, bool all)
        VELDANA_REQUIRES(mutex_);
    bool removed_since_locked(const std::string& event_id, const std::string& photo_id, std::uint64_t since) const
        VELDANA_REQUIRES(mutex_);
    std::size_t tickets_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::uint64_t removals_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::uint64_t all_removed_at_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::unordered_map<std::string, std::uint64_t> photo_removed_at_ VELDANA_GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::uint64_t> event_removed_at_ VELDANA_GUARDED_BY(mutex_);
};

} // namespace veldana::sidecar
