/*
 * Keeps face vectors in a point table with an HNSW graph beside it for searching, and makes them
 * durable as a snapshot plus a journal of later changes. Opening reads the snapshot, replays the
 * journal its generation number names, builds the graph and folds everything into a new snapshot.
 * Puts, deletes and clears are appended to the journal first and applied to memory only if that
 * succeeded. The public calls take mutex_, and the helpers ending in _locked expect it to be held.
 * Tickets let a removal win over a put whose request began before it.
 */
#include "vector_store.hpp"

#include "platform/files.hpp"

#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace veldana::sidecar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Serves twice: as the smallest capacity of a new graph, and as the number of marked deletions
// below which a rebuild is not worth it.
constexpr std::size_t kInitialCapacity = 1024;
constexpr std::uint64_t kCompactAfterRecords = 2000;
// 256 MiB. Replay takes a longer length field for damage and stops there.
constexpr std::uint32_t kMaxRecordBytes = 256u << 20;

// The sum is stored in each journal record, so changing this function would make replay reject the
// journals already on disk. The multiplication is meant to wrap at 32 bits.
std::uint32_t checksum(const std::string& data) {
    std::uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : data) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

AppError io_error(std::string text) { return AppError::io(LowerError{std::move(text), {}}); }

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return io_error("cannot open " + path.string());
    std::string data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    if (in.bad()) return io_error("cannot read " + path.string());
    return data;
}

// For a name beside the damaged file it keeps.
std::string unix_seconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string to_bytes(const json& j) {
    const std::vector<std::uint8_t> cbor = json::to_cbor(j);
    return std::string(cbor.begin(), cbor.end());
}

// The vector is stored as its raw float bytes, so 128 floats take 512 bytes and come back bit for
// bit, in the byte order of this machine. point_from must read the same keys.
json point_json(std::uint64_t label, const StoredPoint& p) {
    json::binary_t bytes;
    bytes.resize(p.vector.size() * sizeof(float));
    std::memcpy(bytes.data(), p.vector.data(), bytes.size());
    return json{{"l", label},
                {"s", p.owner.studio_id},
                {"e", p.owner.event_id},
                {"p", p.owner.photo_id},
                {"i", p.owner.face_index},
                {"v", bytes}};
}

struct LabelledPoint {
    std::uint64_t label = 0;
    StoredPoint point;
};

// None for a record of another dimension, which is skipped; a malformed record
// throws, as the json accessors do.
std::optional<LabelledPoint> point_from(const json& j, int dims) {
    LabelledPoint lp;
    StoredPoint& p = lp.point;
    lp.label = j.at("l").get<std::uint64_t>();
    p.owner.studio_id = j.at("s").get<std::string>();
    p.owner.event_id = j.at("e").get<std::string>();
    p.owner.photo_id = j.at("p").get<std::string>();
    p.owner.face_index = j.at("i").get<std::uint32_t>();
    const auto& bytes = j.at("v").get_binary();
    // Checked before the copy, since memcpy below takes its length from the record and writes into
    // a vector of exactly dims floats.
    if (bytes.size() != std::size_t(dims) * sizeof(float)) return std::nullopt;
    p.vector.resize(std::size_t(dims));
    std::memcpy(p.vector.data(), bytes.data(), bytes.size());
    return lp;
}

} // namespace

// The graph keeps a pointer into space, so space is declared first and is destroyed last. deleted
// counts the points marked as deleted that still take up room in the graph.
struct VectorStore::Index {
    explicit Index(std::size_t dimensions) : space(dimensions) {}
    hnswlib::InnerProductSpace space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
    std::size_t deleted = 0;
};

VectorStore::VectorStore(fs::path folder, int dimensions)
    : folder_(std::move(folder)), dimensions_(dimensions), idx_(std::make_unique<Index>(std::size_t(dimensions))) {}

VectorStore::~VectorStore() {
    if (journal_fd_ >= 0) ::close(journal_fd_);
}

// The store is handed out only once load() has succeeded; on an error the unique_ptr destroys the
// half-filled one. A folder that exists already is not an error.
Result<std::unique_ptr<VectorStore>> VectorStore::open(const fs::path& folder, int dimensions) {
    std::unique_ptr<VectorStore> store(new VectorStore(folder, dimensions));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return io_error("cannot create " + folder.string() + ": " + ec.message());
    {
        rt::MutexLock lock(store->mutex_); // nobody else sees it yet: held for the analysis only
        VELDANA_TRY(store->load());
    }
    return store;
}

// Replaces the whole graph, and the marked deletions go with the old one. 16 is the number of
// links per node and 100 the candidates weighed at an insert. The search width of 64 belongs to
// the graph object, so it has to be set again each time.
void VectorStore::new_index(std::size_t capacity) {
    idx_->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&idx_->space, capacity, 16, 100);
    idx_->graph->setEf(64);
    idx_->deleted = 0;
}

void VectorStore::rebuild_graph_locked() {
    // Twice the live points leaves room for inserts before the graph must be resized: 3000 points
    // give 6000 places, 10 points give 1024.
    new_index(std::max(kInitialCapacity, points_.size() * 2));
    std::vector<std::pair<std::uint64_t, const float*>> items;
    items.reserve(points_.size());
    // The pointers lead into the vectors held by points_, so the table must not change until the
    // workers have been joined.
    for (const auto& [label, p] : points_) items.emplace_back(label, p.vector.data());
    // The graph takes concurrent inserts; a large store then loads in a fraction of the time.
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0 when it does not know; the outer max still gives one
    // worker.
    const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // The workers insert on behalf of this thread, which holds the lock until they are done.
    hnswlib::HierarchicalNSW<float>* graph = idx_->graph.get();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < workers; ++t) {
        threads.emplace_back([&] {
            // The atomic counter gives each index to one worker only, without a lock. Each worker
            // ends when it draws an index past the end.
            for (std::size_t i = next++; i < items.size(); i = next++) graph->addPoint(items[i].second, items[i].first);
        });
    }
    for (auto& t : threads) t.join();
}

// The generation ties a journal to its snapshot: a snapshot of generation 7 is completed by
// journal-7.bin and by no other.
fs::path VectorStore::journal_path(std::uint64_t generation) const {
    return folder_ / ("journal-" + std::to_string(generation) + ".bin");
}

// Fills the point table, the counters and missing_ from the bytes. The result is false if anything
// was cut, absent or malformed; what could be read stays in place even then.
bool VectorStore::read_snapshot(const std::string& data) {
    // Built as far as the bytes go: a cut or damaged file still yields the
    // points before the damage.
    json j;
    nlohmann::detail::json_sax_dom_parser<json> dom(j, false);
    const bool whole = json::sax_parse(data, &dom, json::input_format_t::cbor);
    bool readable = whole;
    if (!j.is_object()) return false;
    if (const auto g = j.find("generation"); g != j.end() && g->is_number_unsigned()) {
        generation_ = g->get<std::uint64_t>();
    } else {
        // Without its generation the snapshot names no journal: the newest one is its.
        readable = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder_, ec)) {
            const std::string name = entry.path().filename().string();
            std::uint64_t n = 0;
            if (std::sscanf(name.c_str(), "journal-%" SCNu64 ".bin", &n) == 1) generation_ = std::max(generation_, n);
        }
    }
    if (const auto n = j.find("next_label"); n != j.end() && n->is_number_unsigned())
        next_label_ = n->get<std::uint64_t>();
    else
        readable = false;
    // Read first: the points the damage took are those it names and the vectors lack.
    if (const auto owners = j.find("owners"); owners != j.end() && owners->is_array()) {
        for (const json& o : *owners) {
            if (!o.is_array() || o.size() != 4 || !o[0].is_number_unsigned() || !o[1].is_string() ||
                !o[2].is_string() || !o[3].is_string())
                continue;
            // Each owner counts as missing until its vector turns up in the points below. With
            // owners 1, 2 and 3 but only points 1 and 2 readable, 3 remains. A vector of another
            // dimension remains too, since point_from yields nothing for it.
            missing_.emplace(o[0].get<std::uint64_t>(),
                             PointOwner{o[1].get<std::string>(), o[2].get<std::string>(), o[3].get<std::string>(), 0});
        }
    }
    if (const auto points = j.find("points"); points != j.end() && points->is_array()) {
        for (const json& p : *points) {
            try {
                if (auto lp = point_from(p, dimensions_)) {
                    // Keeps new labels above those in use, even if next_label was lost with the
                    // damage. A reused label would make two points share one entry in the table
                    // and the graph.
                    next_label_ = std::max(next_label_, lp->label + 1);
                    missing_.erase(lp->label);
                    points_.emplace(lp->label, std::move(lp->point));
                }
            } catch (const std::exception&) {
                readable = false; // the point the damage cut through
            }
        }
    } else {
        readable = false;
    }
    return readable;
}

// The order matters: the snapshot sets the generation that picks the journal, and the journal may
// strike entries off missing_, so the lost photos are worked out only after the replay. The new
// snapshot comes last, because it no longer shows what was missing.
Status VectorStore::load() {
    const fs::path snapshot = folder_ / "snapshot.bin";
    std::error_code ec;
    bool damaged = false;
    if (fs::exists(snapshot, ec)) {
        // One that exists but cannot be read is not a new store: starting empty
        // would write an empty snapshot over it.
        VELDANA_TRY_ASSIGN(auto data, read_file(snapshot));
        damaged = !read_snapshot(data);
    }
    if (auto listed = read_file(folder_ / "lost-photos.json"); listed) {
        const json l = json::parse(*listed, nullptr, false);
        if (l.is_array())
            for (const json& o : l)
                if (o.is_object())
                    lost_.push_back(
                        PointOwner{o.value("studio_id", ""), o.value("event_id", ""), o.value("photo_id", ""), 0});
    }
    const std::uint64_t journal_bytes = replay_journal(journal_path(generation_));
    rebuild_graph_locked();
    std::size_t newly_lost = 0;
    for (const auto& entry : missing_) {
        const PointOwner& owner = entry.second;
        // lost_ grows inside this loop, so a photo that lost three faces is found on the second
        // and third pass and counts once in newly_lost.
        const bool listed = std::any_of(lost_.begin(), lost_.end(), [&](const PointOwner& o) {
            return o.photo_id == owner.photo_id && o.event_id == owner.event_id && o.studio_id == owner.studio_id;
        });
        if (listed) continue;
        lost_.push_back(owner);
        ++newly_lost;
    }
    missing_.clear();
    if (newly_lost != 0) {
        // On the disk before the new snapshot forgets the damage.
        if (Status listed = write_lost_locked(); !listed) {
            std::fprintf(stderr, "veldana-python-server: vector store: %s\n", listed.error().text().c_str());
            std::fflush(stderr);
            // Giving up here leaves the snapshot untouched, so the next start finds the same
            // damage and can list the photos again.
            return listed;
        }
    }
    if (damaged) {
        // Kept as it was, for whoever wants to look at what it held.
        const fs::path aside = snapshot.string() + ".damaged-" + unix_seconds();
        // A hard link gives the damaged file a second name without copying its data. It has to
        // exist before write_snapshot_locked puts a new file under the first name. ec decides what
        // the message below says.
        fs::create_hard_link(snapshot, aside, ec);
        std::fprintf(stderr,
                     "veldana-python-server: vector store: %s is damaged; recovered %zu face vectors from its readable "
                     "part and the journal; %zu photos lost vectors and are listed for processing again; the damaged "
                     "file is kept as %s\n",
                     snapshot.c_str(), points_.size(), newly_lost, ec ? "(it could not be kept)" : aside.c_str());
        std::fflush(stderr);
    }
    // Folding the journal in now keeps the next start's replay short.
    if (Status folded = write_snapshot_locked(); !folded) {
        // A full disk: serve what is stored and go on appending to the journal.
        std::fprintf(stderr, "veldana-python-server: vector store: %s\n", folded.error().text().c_str());
        std::fflush(stderr);
        if (journal_fd_ < 0) {
            journal_bytes_ = journal_bytes;
            if (Status opened = open_journal_locked(); !opened) write_failure_ = opened.error().text();
        }
    }
    return ok_status();
}

// Applies the records in the order they were written and returns how many bytes the whole ones
// take, which is where the next append belongs.
std::uint64_t VectorStore::replay_journal(const fs::path& file) {
    const auto read = read_file(file);
    if (!read) return 0;
    const std::string& data = *read;
    std::size_t pos = 0;
    // A record is a 4-byte length, a 4-byte checksum and the payload, so a payload of 100 bytes
    // takes 108. Fewer than 8 bytes left cannot hold a header.
    while (pos + 8 <= data.size()) {
        std::uint32_t length = 0, sum = 0;
        std::memcpy(&length, data.data() + pos, 4);
        std::memcpy(&sum, data.data() + pos + 4, 4);
        if (length > kMaxRecordBytes || pos + 8 + length > data.size()) break; // torn tail
        const std::string payload = data.substr(pos + 8, length);
        // Replay ends at the first bad record. Where the next one starts is known only from this
        // one's length, which cannot be relied on now.
        if (checksum(payload) != sum) break;
        try {
            const json r = json::from_cbor(payload);
            const std::string op = r.at("op").get<std::string>();
            if (op == "put" || op == "del") {
                // The old labels go before the new points come, as in put_photo, so a replaced
                // photo ends up with its new vectors only.
                for (std::uint64_t label : r.at("del").get<std::vector<std::uint64_t>>()) {
                    points_.erase(label);
                    missing_.erase(label); // removed since: nothing of it was lost
                }
            }
            if (op == "put") {
                for (const json& a : r.at("add")) {
                    auto lp = point_from(a, dimensions_);
                    if (!lp) continue;
                    points_.emplace(lp->label, std::move(lp->point));
                    // The snapshot's next_label is older than these records: if it says 10 and the
                    // journal adds 10 and 11, the next label must be 12.
                    next_label_ = std::max(next_label_, lp->label + 1);
                }
            } else if (op == "clear") {
                points_.clear();
                missing_.clear();
            }
        } catch (const std::exception&) {
            break;
        }
        pos += 8 + length;
    }
    return pos;
}

// generation_ and journal_bytes_ must be right before the call: the first picks the file, the
// second is the length it is cut to.
Status VectorStore::open_journal_locked() {
    if (journal_fd_ >= 0) ::close(journal_fd_);
    const fs::path path = journal_path(generation_);
    journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (journal_fd_ < 0) return AppError::io_errno(errno, "cannot open the journal " + path.string());
    // What follows the whole records is a torn append: later records go in its place.
    if (::ftruncate(journal_fd_, off_t(journal_bytes_)) != 0 || ::lseek(journal_fd_, 0, SEEK_END) < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(journal_fd_);
        // Marks the journal as closed, so that append_locked tries to open it again at the next
        // change.
        journal_fd_ = -1;
        return AppError::io_errno(err, "cannot open the journal " + path.string());
    }
    return ok_status();
}

void VectorStore::add_locked(std::uint64_t label, StoredPoint point) {
    auto& g = *idx_->graph;
    // hnswlib throws when a full graph gets another point. Points marked as deleted still count as
    // elements, so the graph can fill up while points_ is much smaller.
    if (g.cur_element_count >= g.max_elements_) g.resizeIndex(g.max_elements_ * 2);
    // Must come before the emplace, which moves the vector away. The graph copies the floats into
    // its own memory.
    g.addPoint(point.vector.data(), label);
    points_.emplace(label, std::move(point));
}

void VectorStore::remove_locked(const std::vector<std::uint64_t>& labels) {
    for (std::uint64_t label : labels) {
        // An unknown or repeated label is passed over, so deleted counts each point once.
        if (points_.erase(label) == 0) continue;
        try {
            idx_->graph->markDelete(label);
            ++idx_->deleted;
        } catch (const std::exception&) {
            // Not in the graph: the point table was its only holder.
        }
    }
}

void VectorStore::clear_locked() {
    points_.clear();
    // A fresh graph takes the place of marking every point, and gives the memory back.
    new_index(kInitialCapacity);
}

Status VectorStore::append_locked(const std::string& payload) {
    const std::uint32_t length = std::uint32_t(payload.size());
    const std::uint32_t sum = checksum(payload);
    std::string record(8 + payload.size(), '\0');
    std::memcpy(record.data(), &length, 4);
    std::memcpy(record.data() + 4, &sum, 4);
    std::memcpy(record.data() + 8, payload.data(), payload.size());
    // A failed append is retried on a stream opened afresh: the disk may have room again.
    Status written = journal_fd_ >= 0 ? ok_status() : open_journal_locked();
    if (written) written = platform::files::write_all(journal_fd_, record);
    if (!written) {
        // Cut back to the whole records, or the torn one would hide every later one at replay.
        if (journal_fd_ >= 0 && ::ftruncate(journal_fd_, off_t(journal_bytes_)) != 0) {
            ::close(journal_fd_);
            journal_fd_ = -1;
        }
        write_failure_ = "cannot write the journal: " + written.error().text();
        return io_error(write_failure_);
    }
    // Both counters move only after the whole record was written. journal_bytes_ thus marks the
    // end of the last whole record.
    journal_bytes_ += record.size();
    ++journal_records_;
    // write_failure() therefore reports a problem only until an append succeeds again.
    write_failure_.clear();
    return ok_status();
}

void VectorStore::maybe_compact_locked() {
    // Marked deletions stay in an HNSW graph; rebuild once they outnumber the live points.
    if (idx_->deleted > kInitialCapacity && idx_->deleted > points_.size()) rebuild_graph_locked();
    // A snapshot resets this count. If the snapshot file could not be written the count stays, so
    // the next change tries again.
    if (journal_records_ < kCompactAfterRecords) return;
    (void)write_snapshot_locked(); // on failure the journal simply keeps growing
}

// Writes all points under the next generation and starts an empty journal for it. If the process
// dies after the file is replaced, the old journal may remain, but the new snapshot names another
// generation, so its records are not applied twice.
Status VectorStore::write_snapshot_locked() {
    const std::uint64_t next = generation_ + 1;
    json points = json::array();
    // Repeats the owner of each point, apart from the face index, ahead of the bulky vectors. A
    // file cut within "points" can then still tell which photos lost something.
    json owners = json::array();
    for (const auto& [label, p] : points_) {
        points.push_back(point_json(label, p));
        owners.push_back(json::array({label, p.owner.studio_id, p.owner.event_id, p.owner.photo_id}));
    }
    // The keys go out sorted: "owners" ahead of "points".
    const json snapshot{{"generation", next},
                        {"next_label", next_label_},
                        {"owners", std::move(owners)},
                        {"points", std::move(points)}};
    // Durable before the journal it replaces is removed.
    VELDANA_TRY(platform::files::replace_file(folder_ / "snapshot.bin", to_bytes(snapshot)));
    // Nothing in memory has changed up to here, so a failed write leaves the old generation and
    // its journal in use.
    const std::uint64_t previous = generation_;
    generation_ = next;
    journal_records_ = 0;
    // Must be zero before open_journal_locked, which cuts the new file to this length.
    journal_bytes_ = 0;
    std::error_code ec;
    fs::remove(journal_path(previous), ec);
    if (Status opened = open_journal_locked(); !opened) {
        write_failure_ = opened.error().text();
        return opened;
    }
    return ok_status();
}

// Taken when a request begins: it remembers the number of the latest removal, and put_photo
// compares later removals with it. While a ticket is out, removals are recorded.
VectorStore::Ticket VectorStore::ticket() {
    rt::MutexLock lock(mutex_);
    ++tickets_;
    return Ticket(this, removals_);
}

VectorStore::Ticket::~Ticket() {
    if (!store_) return;
    rt::MutexLock lock(store_->mutex_);
    // The last ticket to go empties the notes, which keeps them from growing for ever. removals_
    // is not reset, so the numbers keep rising and a later ticket is not affected by
    // all_removed_at_.
    if (--store_->tickets_ > 0) return;
    store_->photo_removed_at_.clear();
    store_->event_removed_at_.clear();
}

void VectorStore::note_removal_locked(const std::vector<std::string>& photos, const std::string& event, bool all) {
    if (tickets_ == 0) return; // no request can store late
    // Higher than the number in any ticket handed out so far. A ticket taken at 7 sees an event
    // deleted at 8 as removed since; one taken afterwards holds 8 and does not.
    const std::uint64_t at = ++removals_;
    for (const auto& id : photos)
        if (!id.empty()) photo_removed_at_[id] = at;
    if (!event.empty()) event_removed_at_[event] = at;
    if (all) all_removed_at_ = at;
}

bool VectorStore::removed_since_locked(const std::string& event_id, const std::string& photo_id,
                                       std::uint64_t since) const {
    if (all_removed_at_ > since) return true;
    const auto photo = photo_removed_at_.find(photo_id);
    if (photo != photo_removed_at_.end() && photo->second > since) return true;
    const auto event = event_removed_at_.find(event_id);
    return event != event_removed_at_.end() && event->second > since;
}

// Replaces whatever the photo had, so calling it twice leaves one set of vectors, and an empty
// list just removes the old ones. If the photo or its event was removed after the ticket was
// taken, nothing is stored and the answer is still ok.
Status VectorStore::put_photo(const std::string& studio_id, const std::string& event_id, const std::string& photo_id,
                              const std::vector<std::vector<float>>& vectors, const Ticket* since) {
    rt::MutexLock lock(mutex_);
    if (since && removed_since_locked(event_id, photo_id, since->since_)) return ok_status();
    std::vector<std::uint64_t> stale;
    for (const auto& [label, p] : points_) {
        if (p.owner.photo_id == photo_id && p.owner.event_id == event_id && p.owner.studio_id == studio_id)
            stale.push_back(label);
    }
    std::vector<StoredPoint> fresh;
    json add = json::array();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        // Returns before the journal or the table is touched, so one wrong vector leaves the photo
        // as it was.
        if (vectors[i].size() != std::size_t(dimensions_)) return AppError::validation("vector of the wrong size");
        fresh.push_back(StoredPoint{PointOwner{studio_id, event_id, photo_id, std::uint32_t(i)}, vectors[i]});
        // The labels are foretold here and handed out after the append, in the same order: with
        // next_label_ at 40, three faces get 40, 41 and 42 in both places. The lock keeps other
        // puts from coming in between.
        add.push_back(point_json(next_label_ + i, fresh.back()));
    }
    // Journal first: an answer never promises a change the disk does not hold.
    VELDANA_TRY(append_locked(to_bytes(json{{"op", "put"}, {"del", stale}, {"add", std::move(add)}})));
    remove_locked(stale);
    for (StoredPoint& p : fresh) add_locked(next_label_++, std::move(p));
    maybe_compact_locked();
    return ok_status();
}

Result<std::uint64_t> VectorStore::delete_where_locked(const std::vector<std::uint64_t>& labels) {
    // With nothing to delete, no record is written.
    if (labels.empty()) return std::uint64_t{0};
    VELDANA_TRY(append_locked(to_bytes(json{{"op", "del"}, {"del", labels}})));
    remove_locked(labels);
    maybe_compact_locked();
    return std::uint64_t{labels.size()};
}

Result<std::uint64_t> VectorStore::delete_event(const std::string& event_id) {
    // Points may have been stored without an event, and an empty id would match all of those.
    if (event_id.empty()) return std::uint64_t{0};
    rt::MutexLock lock(mutex_);
    // Noted even if no point matches: the request this guards against is one that has not stored
    // its vectors yet.
    note_removal_locked({}, event_id, false);
    std::vector<std::uint64_t> labels;
    for (const auto& [label, p] : points_)
        if (p.owner.event_id == event_id) labels.push_back(label);
    return delete_where_locked(labels);
}

Result<std::uint64_t> VectorStore::delete_photos(const std::vector<std::string>& photo_ids) {
    const std::unordered_set<std::string> wanted(photo_ids.begin(), photo_ids.end());
    rt::MutexLock lock(mutex_);
    note_removal_locked(photo_ids, {}, false);
    std::vector<std::uint64_t> labels;
    for (const auto& [label, p] : points_) {
        // Points without a photo id are left alone, even if the list holds an empty string.
        if (!p.owner.photo_id.empty() && wanted.count(p.owner.photo_id)) labels.push_back(label);
    }
    return delete_where_locked(labels);
}

Result<std::uint64_t> VectorStore::clear_all() {
    rt::MutexLock lock(mutex_);
    note_removal_locked({}, {}, true);
    // Counted before the table is emptied, for the return value.
    const std::uint64_t count = points_.size();
    VELDANA_TRY(append_locked(to_bytes(json{{"op", "clear"}})));
    clear_locked();
    // The journal holds the clear already; a snapshot only shortens the next start.
    (void)write_snapshot_locked();
    return count;
}

std::vector<SearchHit> VectorStore::search(const std::vector<float>& query, std::size_t limit,
                                           const std::string& event_id) {
    rt::MutexLock lock(mutex_);
    std::vector<SearchHit> hits;
    // Besides saving work, this keeps the graph from reading past the end of a query that is too
    // short.
    if (query.size() != std::size_t(dimensions_) || points_.empty() || limit == 0) return hits;
    // Within one event an exact scan is cheap and needs no filtered graph walk.
    if (!event_id.empty()) {
        for (const auto& [label, p] : points_) {
            if (p.owner.event_id != event_id) continue;
            float dot = 0;
            // The plain inner product, which for vectors of length 1 is the cosine of the angle
            // between them.
            for (std::size_t i = 0; i < p.vector.size(); ++i) dot += p.vector[i] * query[i];
            hits.push_back({p.owner, dot});
        }
    } else {
        // The graph search is approximate and leaves out points marked as deleted. k is held to
        // the number of live points.
        auto found = idx_->graph->searchKnn(query.data(), std::min(limit, points_.size()));
        while (!found.empty()) {
            const auto [distance, label] = found.top();
            found.pop();
            auto it = points_.find(label);
            // The graph's distance is 1 minus the inner product, so a distance of 0.3 is a
            // similarity of 0.7, on the same scale as the exact scan.
            if (it != points_.end()) hits.push_back({it->second.owner, 1.0f - distance});
        }
    }
    // The table scan has no order by similarity, and the queue gives its farthest hit first.
    // Sorting has to come before the cut to limit, or good hits could be dropped.
    std::sort(hits.begin(), hits.end(),
              [](const SearchHit& a, const SearchHit& b) { return a.similarity > b.similarity; });
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

StoreStats VectorStore::stats() {
    rt::MutexLock lock(mutex_);
    StoreStats s;
    s.points = points_.size();
    s.indexed = points_.size();
    s.segments = points_.empty() ? 0 : 1;
    return s;
}

// Folds the journal into a new snapshot at once. The graph is not rebuilt, so its marked deletions
// stay.
Status VectorStore::compact() {
    rt::MutexLock lock(mutex_);
    return write_snapshot_locked();
}

// Writes the whole list anew each time. The face index is left out, since a photo is processed
// again as a whole.
Status VectorStore::write_lost_locked() {
    json list = json::array();
    for (const PointOwner& o : lost_)
        list.push_back({{"studio_id", o.studio_id}, {"event_id", o.event_id}, {"photo_id", o.photo_id}});
    return platform::files::replace_file(folder_ / "lost-photos.json", list.dump());
}

std::vector<PointOwner> VectorStore::lost_photos() {
    rt::MutexLock lock(mutex_);
    return lost_;
}

Status VectorStore::ack_lost_photos(const std::vector<std::string>& photo_ids) {
    const std::unordered_set<std::string> acked(photo_ids.begin(), photo_ids.end());
    rt::MutexLock lock(mutex_);
    const auto before = lost_.size();
    // Matches by photo id alone, so entries with the same id under different events go together.
    std::erase_if(lost_, [&](const PointOwner& o) { return acked.count(o.photo_id) != 0; });
    // Unknown ids change nothing and cost no write.
    if (lost_.size() == before) return ok_status();
    return write_lost_locked();
}

std::optional<std::string> VectorStore::write_failure() {
    rt::MutexLock lock(mutex_);
    if (write_failure_.empty()) return std::nullopt;
    return write_failure_;
}

} // namespace veldana::sidecar
