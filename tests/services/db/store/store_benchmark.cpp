// The embedded store at the scale of one studio: bulk insert of photos, one
// event's photo listing (with and without the faces the face worker stores),
// an indexed lookup at two collection sizes, one event's face queries with and
// without a large processed event beside it, and what the studio meets through
// its commands on a processed event: the gallery (`photos::get_photos`), the
// deletion of the event (`events::delete_event`, objects queued) and a start
// of the store on it. The commands' cases run at 10,000 photos; `--scale` adds
// 100,000, which take minutes and gigabytes of disk, so CI leaves them out.
//
// Each figure stands beside its floor, measured in the same run on the same
// documents: the rows read and written straight through SQLite (a plain table
// with the listing's and the lookups' columns indexed, the store's pragmas) and
// the documents encoded and decoded with libbson, without the store's query
// layer. `floor` is the floor's time per iteration, `x_floor` the figure over it;
// `store_cpu` and `x_floor_cpu` the same in processor time of each side's thread,
// steadier than wall time on a machine that runs other work. The listing's peak
// memory (`peak_mb`, the floor's `floor_peak_mb`) is the rise of a fresh
// process's resident memory over one listing. The face queries' floor is the
// same queries on the event alone in its store (`x_alone`).
#include "auth/password.hpp"
#include "auth/service.hpp"
#include "background/deletion_queue.hpp"
#include "bson/codec.hpp"
#include "db/models/face.hpp"
#include "db/models/photo_writer.hpp"
#include "db/store/database.hpp"
#include "db/store/embedded_store.hpp"
#include "events/deletion.hpp"
#include "photos/listing.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <unistd.h>

namespace {

using namespace veldana;
using bson::Array;
using bson::DateTime;
using bson::Document;
using bson::ObjectId;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 1000;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::filesystem::path scratch(const std::string& name) {
    auto p = std::filesystem::temp_directory_path() / ("veldana-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Two faces as the face worker stores them after detection: a 512-number
// encoding each (seeded, so every run stores the same numbers).
bson::Array detected_faces(int i) {
    std::mt19937 rng(static_cast<std::uint32_t>(i));
    std::normal_distribution<float> component(0.0f, 0.05f);
    std::vector<db::models::Face> faces(2);
    for (auto& f : faces) {
        f.encoding.resize(512);
        for (float& x : f.encoding) x = component(rng);
        f.confidence = 0.9f + static_cast<float>(i % 10) / 100.0f;
        f.bounding_box = {120.5f, 80.25f, 240.0f, 260.0f};
    }
    return db::models::faces_to_bson(faces);
}

// A photo document shaped like the stored records: ids, names, keys, sizes,
// dates, flags, camera metadata and a face list; `detected`: processed by the
// face worker, with its faces.
Document photo(const ObjectId& event, int i, bool detected = false) {
    std::string name = "IMG_" + std::to_string(10000 + i) + ".jpg";
    Document doc{
        {"_id", ObjectId::generate()},
        {"event_id", event},
        {"user_id", "user-1"},
        {"filename", name},
        {"sort_name", "img_" + std::string(8 - std::to_string(i).size(), '0') + std::to_string(i) + ".jpg"},
        {"folder_name", "folder " + std::to_string(i % 12)},
        {"r2_key", "studio/" + event.to_hex() + "/" + name},
        {"thumbnail_key", "studio/" + event.to_hex() + "/thumbs/" + name},
        {"hash", "h" + std::to_string(i) + "-" + event.to_hex()},
        {"size", std::int64_t{4'000'000} + i},
        {"width", 6000},
        {"height", 4000},
        {"uploaded_at", DateTime{1'700'000'000'000 + i}},
        {"is_processed", i % 3 == 0},
        {"face_count", i % 4},
        {"tags", Array{"wedding", "day-" + std::to_string(i % 3)}},
        {"metadata", Document{{"camera_make", "Canon"},
                              {"camera_model", "EOS R5"},
                              {"taken_at", DateTime{1'699'000'000'000 + i * 1000LL}},
                              {"iso", 400},
                              {"focal_length", 85.0}}},
        {"faces", Array{Document{{"bbox", Document{{"x", 10.5}, {"y", 20.5}, {"w", 100.0}, {"h", 120.0}}},
                                 {"confidence", 0.98}}}},
    };
    if (detected) {
        doc.set("is_processed", true);
        doc.set("face_count", 2);
        doc.set("processed_at", DateTime{1'700'100'000'000 + i});
        doc.set("faces", detected_faces(i));
    }
    return doc;
}

// The photos of `events`, `per_event` each, in insert_many batches.
std::vector<std::vector<Document>> photo_batches(const std::vector<ObjectId>& events, int per_event,
                                                 bool detected = false) {
    std::vector<std::vector<Document>> batches(1);
    for (const auto& e : events)
        for (int i = 0; i < per_event; ++i) {
            if (batches.back().size() == kBatch) batches.emplace_back();
            batches.back().push_back(photo(e, i, detected));
        }
    return batches;
}

// ---- the store

db::Database open_store(const std::filesystem::path& dir, std::shared_ptr<db::store::EmbeddedStore>* engine = nullptr) {
    auto store = db::store::EmbeddedStore::open(dir);
    if (!store) die(store.error().debug());
    if (engine) *engine = *store;
    return db::Database(*store, "facial_recognition");
}

void create_photo_indexes(const db::Collection& photos) {
    std::vector<db::IndexModel> indexes = {
        {{{"event_id", 1}, {"folder_name", 1}, {"sort_name", 1}}, {}},
        {{{"hash", 1}}, {}},
        {{{"r2_key", 1}}, {}},
        {{{"uploaded_at", -1}}, {}},
        {{{"is_processed", 1}}, {}},
        {{{"tags", 1}}, {}},
    };
    if (!photos.create_indexes(indexes)) std::abort();
}

// The photo indexes in the order the program creates them: the start-up set,
// then the gallery's.
void create_program_photo_indexes(const db::Collection& photos) {
    std::vector<db::IndexModel> indexes = {
        {{{"hash", 1}}, {}},
        {{{"r2_key", 1}}, {}},
        {{{"uploaded_at", -1}}, {}},
        {{{"is_processed", 1}}, {}},
        {{{"tags", 1}}, {}},
        {{{"event_id", 1}, {"folder_name", 1}, {"sort_name", 1}, {"_id", 1}}, {}},
        {{{"event_id", 1}, {"hash", 1}}, {}},
    };
    if (!photos.create_indexes(indexes)) std::abort();
}

void store_insert(const db::Collection& photos, std::vector<std::vector<Document>> batches) {
    for (auto& batch : batches)
        if (auto r = photos.insert_many(std::move(batch)); !r) die(r.error().debug());
}

// ---- the floor: SQLite and libbson alone

class Floor {
public:
    // `fresh`: the tables are made; else the ones made before are opened.
    explicit Floor(const std::filesystem::path& dir, bool fresh = true) {
        if (sqlite3_open((dir / "floor.sqlite3").c_str(), &db_) != SQLITE_OK) die("floor: cannot open");
        // The store's own connection settings.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
             "PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824");
        if (!fresh) {
            // The store reads every page when it opens: so does the floor.
            exec("PRAGMA quick_check(1)");
        } else {
            exec(
                "CREATE TABLE photos (id INTEGER PRIMARY KEY, oid BLOB NOT NULL, event_id BLOB, folder_name TEXT, "
                "sort_name TEXT, hash TEXT, r2_key TEXT, uploaded_at INTEGER, is_processed INTEGER, doc BLOB NOT NULL);"
                "CREATE UNIQUE INDEX photos_id ON photos (oid);"
                "CREATE INDEX photos_listing ON photos (event_id, folder_name, sort_name, oid);"
                "CREATE INDEX photos_hash ON photos (hash);"
                "CREATE INDEX photos_r2_key ON photos (r2_key);"
                "CREATE INDEX photos_uploaded_at ON photos (uploaded_at DESC);"
                "CREATE INDEX photos_is_processed ON photos (is_processed);"
                "CREATE TABLE photo_tags (tag TEXT NOT NULL, photo_id INTEGER NOT NULL, PRIMARY KEY (tag, photo_id)) "
                "WITHOUT ROWID;");
        }
        insert_ = prepare("INSERT INTO photos (oid, event_id, folder_name, sort_name, hash, r2_key, uploaded_at, "
                          "is_processed, doc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        insert_tag_ = prepare("INSERT INTO photo_tags (tag, photo_id) VALUES (?1, ?2)");
        list_ = prepare("SELECT doc FROM photos WHERE event_id = ?1 ORDER BY folder_name, sort_name, oid");
        lookup_ = prepare("SELECT doc FROM photos WHERE hash = ?1 LIMIT 1");
    }
    ~Floor() {
        for (auto* st : {insert_, insert_tag_, list_, lookup_}) sqlite3_finalize(st);
        sqlite3_close(db_);
    }

    // One transaction per batch, as insert_many writes.
    void insert(std::span<const std::vector<Document>> batches) {
        for (const auto& batch : batches) {
            exec("BEGIN IMMEDIATE");
            for (const auto& doc : batch) {
                auto bytes = bson::encode(doc);
                if (!bytes) die("floor: encode");
                sqlite3_bind_blob(insert_, 1, doc.get("_id")->as_object_id().bytes().data(), 12, SQLITE_STATIC);
                sqlite3_bind_blob(insert_, 2, doc.get("event_id")->as_object_id().bytes().data(), 12, SQLITE_STATIC);
                bind_text(insert_, 3, doc.get("folder_name")->as_string());
                bind_text(insert_, 4, doc.get("sort_name")->as_string());
                bind_text(insert_, 5, doc.get("hash")->as_string());
                bind_text(insert_, 6, doc.get("r2_key")->as_string());
                sqlite3_bind_int64(insert_, 7, doc.get("uploaded_at")->as_datetime().millis);
                sqlite3_bind_int(insert_, 8, doc.get("is_processed")->as_bool());
                sqlite3_bind_blob(insert_, 9, bytes->data(), static_cast<int>(bytes->size()), SQLITE_STATIC);
                run(insert_);
                sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
                for (const auto& tag : doc.get("tags")->as_array()) {
                    bind_text(insert_tag_, 1, tag.as_string());
                    sqlite3_bind_int64(insert_tag_, 2, id);
                    run(insert_tag_);
                }
            }
            exec("COMMIT");
        }
    }

    // The listing's rows decoded but for the fields left out, as the listing
    // leaves out the faces.
    std::vector<Document> list(const ObjectId& event, const std::vector<std::string>& left_out = {}) {
        std::vector<Document> out;
        sqlite3_bind_blob(list_, 1, event.bytes().data(), 12, SQLITE_STATIC);
        while (sqlite3_step(list_) == SQLITE_ROW) out.push_back(decode_column(list_, left_out));
        sqlite3_reset(list_);
        return out;
    }

    std::optional<Document> lookup(const std::string& hash) {
        std::optional<Document> out;
        bind_text(lookup_, 1, hash);
        if (sqlite3_step(lookup_) == SQLITE_ROW) out = decode_column(lookup_);
        sqlite3_reset(lookup_);
        return out;
    }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            die(std::string("floor: ") + sqlite3_errmsg(db_));
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
            die(std::string("floor: ") + sqlite3_errmsg(db_));
        return st;
    }
    static void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
        sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    void run(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) die(std::string("floor: ") + sqlite3_errmsg(db_));
        sqlite3_reset(st);
    }
    static Document decode_column(sqlite3_stmt* st, const std::vector<std::string>& left_out = {}) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
        const std::span<const std::uint8_t> bytes{data, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))};
        auto doc = left_out.empty() ? bson::decode(bytes) : bson::decode_except(bytes, left_out);
        if (!doc) die("floor: decode");
        return std::move(*doc);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* insert_tag_ = nullptr;
    sqlite3_stmt* list_ = nullptr;
    sqlite3_stmt* lookup_ = nullptr;
};

struct Totals {
    double store = 0, floor = 0;
    // Processor time of each side's own thread: what a busy machine inflates least.
    double store_cpu = 0, floor_cpu = 0;
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times one run of each side, the store first on even turns and the floor first
// on odd ones, so that neither always meets the heap and caches the other left.
// Each side keeps its results in the caller's scope: freeing them is not timed.
// Returns the store's time.
template <typename StoreRun, typename FloorRun>
double side_by_side(std::int64_t turn, Totals& totals, StoreRun&& store, FloorRun&& floor) {
    double s = 0;
    auto run_store = [&] {
        double cpu = thread_cpu_seconds();
        auto start = Clock::now();
        store();
        s = seconds_since(start);
        totals.store_cpu += thread_cpu_seconds() - cpu;
        totals.store += s;
    };
    auto run_floor = [&] {
        double cpu = thread_cpu_seconds();
        auto start = Clock::now();
        floor();
        totals.floor += seconds_since(start);
        totals.floor_cpu += thread_cpu_seconds() - cpu;
    };
    if (turn % 2 == 0) {
        run_store();
        run_floor();
    } else {
        run_floor();
        run_store();
    }
    return s;
}

// Reports a figure timed by hand beside its floor, per iteration in `unit`s of a second.
void report(benchmark::State& state, const Totals& t, double unit) {
    double n = static_cast<double>(state.iterations());
    state.counters["floor"] = benchmark::Counter(t.floor / n * unit);
    state.counters["x_floor"] = benchmark::Counter(t.store / t.floor);
    state.counters["store_cpu"] = benchmark::Counter(t.store_cpu / n * unit);
    state.counters["x_floor_cpu"] = benchmark::Counter(t.store_cpu / t.floor_cpu);
}

// The photos of `events` events of `per_event` photos each, in the store and in
// the floor's table, built once per process; every lookup has run once on both
// sides so that the timed ones find warm pages, as on a running studio machine.
struct Photos {
    std::filesystem::path dir;
    std::shared_ptr<db::store::EmbeddedStore> engine;
    db::Database db;
    db::Collection photos;
    std::unique_ptr<Floor> floor;
    std::vector<ObjectId> events;
    int per_event;

    Photos(int event_count, int per_event_count, bool detected)
        : dir(scratch("photos-" + std::to_string(event_count) + "x" + std::to_string(per_event_count) +
                      (detected ? "-faces" : ""))),
          db(open_store(dir, &engine)), photos(db.collection("photos")), per_event(per_event_count) {
        create_photo_indexes(photos);
        floor = std::make_unique<Floor>(dir);
        for (int e = 0; e < event_count; ++e) events.push_back(ObjectId::generate());
        auto batches = photo_batches(events, per_event, detected);
        floor->insert(batches);
        store_insert(photos, std::move(batches));
        for (const auto& e : events)
            for (int i = 0; i < per_event; ++i) {
                auto h = hash(e, i);
                if (!photos.find_one({{"hash", h}}) || !floor->lookup(h)) die("warm-up lookup missed");
            }
    }
    ~Photos() {
        floor.reset();
        engine.reset();
        std::filesystem::remove_all(dir);
    }
    static std::string hash(const ObjectId& event, int i) { return "h" + std::to_string(i) + "-" + event.to_hex(); }

    static Photos& get(int event_count, int per_event_count, bool detected = false) {
        static std::map<std::tuple<int, int, bool>, std::unique_ptr<Photos>> built;
        auto& slot = built[{event_count, per_event_count, detected}];
        if (!slot) slot = std::make_unique<Photos>(event_count, per_event_count, detected);
        return *slot;
    }
};

// ---- peak memory

std::int64_t status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    return 0;
}

const Document kListingProjection{{"faces", 0}};
const Document kListingOrder{{"folder_name", 1}, {"sort_name", 1}, {"_id", 1}};

// --peak-child store|floor DIR EVENT: one listing of the event in a fresh
// process, store or floor opened first; prints how far the resident memory
// rose above what the opened store held, in MB.
int peak_child(const std::string& side, const std::filesystem::path& dir, const ObjectId& event) {
    std::size_t n = 0;
    if (side == "store") {
        auto db = open_store(dir);
        auto photos = db.collection("photos");
        db::FindOptions opts;
        opts.projection = kListingProjection;
        opts.sort = kListingOrder;
        const std::int64_t before = status_kb("VmRSS");
        auto cursor = photos.find({{"event_id", event}}, opts);
        auto all = cursor ? cursor->to_vector() : Result<std::vector<Document>>(cursor.error());
        if (!all) die(all.error().debug());
        n = all->size();
        std::printf("%.1f %zu\n", static_cast<double>(status_kb("VmHWM") - before) / 1024.0, n);
    } else {
        Floor floor(dir, false);
        const std::int64_t before = status_kb("VmRSS");
        n = floor.list(event, {"faces"}).size();
        std::printf("%.1f %zu\n", static_cast<double>(status_kb("VmHWM") - before) / 1024.0, n);
    }
    return 0;
}

double peak_mb(const std::string& side, const std::filesystem::path& dir, const ObjectId& event,
               std::size_t expected = 10'000) {
    const std::string cmd =
        "/proc/" + std::to_string(::getpid()) + "/exe --peak-child " + side + " " + dir.string() + " " + event.to_hex();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) die("popen");
    char line[512];
    std::string last;
    while (std::fgets(line, sizeof line, p)) last = line;
    double mb = -1;
    std::size_t n = 0;
    if (::pclose(p) != 0 || std::sscanf(last.c_str(), "%lf %zu", &mb, &n) != 2 || n != expected)
        die("peak child failed: " + last);
    return mb;
}

// ---- the figures

void BM_Insert100kPhotos(benchmark::State& state) {
    Totals totals;
    for (auto _ : state) {
        std::vector<ObjectId> events;
        for (int e = 0; e < 10; ++e) events.push_back(ObjectId::generate());
        auto batches = photo_batches(events, 10'000);
        auto dir = scratch("insert");
        {
            auto db = open_store(dir);
            auto photos = db.collection("photos");
            create_photo_indexes(photos);
            Floor floor(dir);
            // Batch by batch in turn, so that both sides meet the same machine.
            auto for_store = batches;
            double s = 0;
            for (std::size_t i = 0; i < batches.size(); ++i)
                s += side_by_side(
                    static_cast<std::int64_t>(i), totals,
                    [&] {
                        if (auto r = photos.insert_many(std::move(for_store[i])); !r) die(r.error().debug());
                    },
                    [&] {
                        floor.insert({&batches[i], 1});
                    });
            state.SetIterationTime(s);
        }
        std::filesystem::remove_all(dir);
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
    report(state, totals, 1e3);
}
BENCHMARK(BM_Insert100kPhotos)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Arg 0: the photos carry one small face record each (the 100,000-photo
// library); 1: 2 detected faces each with their encodings, as the face worker
// writes them. The query is the gallery's: faces left out, in folder order.
void BM_ListOneEventOf10kPhotos(benchmark::State& state) {
    const bool detected = state.range(0) == 1;
    auto& f = detected ? Photos::get(1, 10'000, true) : Photos::get(10, 10'000);
    const ObjectId& event = detected ? f.events[0] : f.events[3];
    const std::vector<std::string> left_out{"faces"};
    db::FindOptions opts;
    opts.projection = kListingProjection;
    opts.sort = kListingOrder;
    std::size_t n = 0, floor_n = 0;
    Totals totals;
    std::int64_t turn = 0;
    auto store_list = [&](std::vector<Document>& docs) {
        auto cursor = f.photos.find({{"event_id", event}}, opts);
        if (auto all = cursor ? cursor->to_vector() : Result<std::vector<Document>>(cursor.error()))
            docs = std::move(*all);
    };
    for (auto _ : state) {
        std::vector<Document> docs, plain;
        state.SetIterationTime(side_by_side(
            turn++, totals, [&] { store_list(docs); }, [&] { plain = f.floor->list(event, left_out); }));
        n = docs.size();
        floor_n = plain.size();
    }
    if (n != 10'000 || floor_n != n) state.SkipWithError("wrong number of photos");
    state.counters["photos"] = static_cast<double>(n);
    report(state, totals, 1e3);
    // Each in a fresh process: here the allocator keeps what earlier runs freed.
    const double store_peak = peak_mb("store", f.dir, event);
    const double floor_peak = peak_mb("floor", f.dir, event);
    state.counters["peak_mb"] = store_peak;
    state.counters["floor_peak_mb"] = floor_peak;
    state.counters["x_floor_peak"] = floor_peak > 0 ? store_peak / floor_peak : 0;
}
BENCHMARK(BM_ListOneEventOf10kPhotos)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_IndexedLookup(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    auto& f = size == 100'000 ? Photos::get(10, 10'000) : Photos::get(1, size);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick_event(0, static_cast<int>(f.events.size()) - 1);
    std::uniform_int_distribution<int> pick(0, f.per_event - 1);
    Totals totals;
    std::int64_t turn = 0;
    auto before = f.engine->documents_examined();
    for (auto _ : state) {
        std::string hash = Photos::hash(f.events[pick_event(rng)], pick(rng));
        Result<std::optional<Document>> doc = std::optional<Document>{};
        std::optional<Document> plain;
        state.SetIterationTime(side_by_side(
            turn++, totals,
            [&] {
                doc = f.photos.find_one({{"hash", hash}});
            },
            [&] { plain = f.floor->lookup(hash); }));
        if (!doc || !*doc) state.SkipWithError("lookup missed");
        if (!plain) state.SkipWithError("floor lookup missed");
    }
    state.counters["docs_read_per_lookup"] =
        static_cast<double>(f.engine->documents_examined() - before) / static_cast<double>(state.iterations());
    report(state, totals, 1e6);
}
BENCHMARK(BM_IndexedLookup)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// One event of 2,000 processed photos of 2 faces each, alone in its store or
// beside another event of 20,000 processed photos, with the program's photo
// indexes in the program's order.
struct FaceEvents {
    std::filesystem::path dir;
    db::Database db;
    db::Collection photos;
    ObjectId event = ObjectId::generate();

    explicit FaceEvents(bool crowded)
        : dir(scratch(crowded ? "face-events-crowded" : "face-events-alone")), db(open_store(dir)),
          photos(db.collection("photos")) {
        create_program_photo_indexes(photos);
        store_insert(photos, photo_batches({event}, 2'000, true));
        if (crowded) store_insert(photos, photo_batches({ObjectId::generate()}, 20'000, true));
    }
    ~FaceEvents() { std::filesystem::remove_all(dir); }

    static FaceEvents& get(bool crowded) {
        static std::map<bool, std::unique_ptr<FaceEvents>> built;
        auto& slot = built[crowded];
        if (!slot) slot = std::make_unique<FaceEvents>(crowded);
        return *slot;
    }

    // The clustering query: the processed photos with faces, read whole.
    std::size_t clustering() const {
        auto cursor = photos.find({{"event_id", event}, {"is_processed", true}, {"face_count", Document{{"$gt", 0}}}});
        auto all = cursor ? cursor->to_vector() : Result<std::vector<Document>>(cursor.error());
        if (!all) die(all.error().debug());
        return all->size();
    }

    // The processing status: two counts and the face sum of the processed photos.
    std::size_t status() const {
        auto total = photos.count_documents({{"event_id", event}});
        auto processed = photos.count_documents({{"event_id", event}, {"is_processed", true}});
        auto faces = photos.aggregate(
            {Document{{"$match", Document{{"event_id", event}, {"is_processed", true}}}},
             Document{{"$group", Document{{"_id", nullptr}, {"total_faces", Document{{"$sum", "$face_count"}}}}}}});
        if (!total || !processed || !faces) die("status query failed");
        auto sums = faces->to_vector();
        if (!sums || sums->size() != 1) die("status sum failed");
        return static_cast<std::size_t>(*total + *processed + sums->front().get("total_faces")->number_as_double());
    }
};

// Arg 0: the clustering query; 1: the processing status. The figure is the
// event beside 20,000 processed photos of another; `alone`, its floor, the
// same event alone in its store.
void BM_EventFaceQueries(benchmark::State& state) {
    auto& alone = FaceEvents::get(false);
    auto& crowded = FaceEvents::get(true);
    auto query = [&](const FaceEvents& f) { return state.range(0) == 0 ? f.clustering() : f.status(); };
    const std::size_t expected = state.range(0) == 0 ? 2'000 : 2'000 + 2'000 + 4'000;
    if (query(alone) != expected || query(crowded) != expected) state.SkipWithError("wrong answer");
    Totals totals;
    std::int64_t turn = 0;
    for (auto _ : state) {
        state.SetIterationTime(side_by_side(
            turn++, totals, [&] { benchmark::DoNotOptimize(query(crowded)); },
            [&] { benchmark::DoNotOptimize(query(alone)); }));
    }
    double n = static_cast<double>(state.iterations());
    state.counters["alone"] = benchmark::Counter(totals.floor / n * 1e3);
    state.counters["x_alone"] = benchmark::Counter(totals.store / totals.floor);
    state.counters["x_alone_cpu"] = benchmark::Counter(totals.store_cpu / totals.floor_cpu);
}
BENCHMARK(BM_EventFaceQueries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- the commands on a processed event

constexpr const char* kStudioUser = "studio";
constexpr const char* kStudioPassword = "pw";

// A processed photo as the upload and face workers leave it: two faces with
// their encodings, in one of 12 folders.
Document processed_photo(const ObjectId& event, const ObjectId& user, int i) {
    db::models::Photo p;
    p.id = ObjectId::generate();
    p.event_id = event;
    p.studio_id = user;
    p.filename = "IMG_" + std::to_string(10000 + i) + ".jpg";
    p.original_filename = p.filename;
    p.file_path = "/shoot/day1/" + p.filename;
    p.r2_key = "studio/" + event.to_hex() + "/" + p.id->to_hex() + ".jpg";
    p.thumbnail_r2_key = "studio/" + event.to_hex() + "/thumbs/" + p.id->to_hex() + ".jpg";
    p.file_size = 4'000'000 + static_cast<std::uint64_t>(i);
    p.mime_type = "image/jpeg";
    p.width = 6000;
    p.height = 4000;
    p.hash = "h" + std::to_string(i) + "-" + event.to_hex();
    p.uploaded_at = 1'700'000'000'000 + i;
    p.processed_at = 1'700'100'000'000 + i;
    p.is_processed = true;
    p.face_count = 2;
    p.folder_name = "folder " + std::to_string(i % 12);
    p.sort_name = "img_" + std::string(8 - std::to_string(i).size(), '0') + std::to_string(i) + ".jpg";
    p.tags = {"wedding"};
    auto doc = db::models::serialize_photo(p);
    if (!doc) die(doc.error().debug());
    doc->set("faces", detected_faces(i));
    return std::move(*doc);
}

// A store with one studio signed in, and its processed events.
struct Studio {
    std::filesystem::path dir;
    std::shared_ptr<db::store::EmbeddedStore> engine;
    db::Database db;
    auth::AuthService auth;
    ObjectId user;

    explicit Studio(const std::filesystem::path& folder, bool fresh)
        : dir(folder), db(open_store(dir, &engine)), auth(db) {
        if (fresh) {
            create_program_photo_indexes(db.collection("photos"));
            static const std::string hashed = *auth::password::hash(kStudioPassword, 4);
            if (!db.collection("users").insert_one({{"username", kStudioUser}, {"password_hash", hashed}}))
                die("cannot add the studio");
        }
        auto signed_in = auth.login(kStudioUser, kStudioPassword);
        if (!signed_in) die(signed_in.error().debug());
        user = signed_in->user_id;
    }

    // An event of `n` processed photos, in the store and, when given, in the floor's table.
    ObjectId add_event(int n, Floor* floor) {
        const ObjectId event = ObjectId::generate();
        if (!db.collection("events").insert_one({{"_id", event},
                                                 {"user_id", user},
                                                 {"studio_id", user},
                                                 {"name", "Wedding"},
                                                 {"description", nullptr},
                                                 {"date", DateTime{1'700'000'000'000}},
                                                 {"location", nullptr},
                                                 {"photos", Array{}},
                                                 {"people", Array{}},
                                                 {"created_at", DateTime{1'700'000'000'000}},
                                                 {"updated_at", DateTime{1'700'000'000'000}},
                                                 {"tags", Array{}},
                                                 {"is_live", false}}))
            die("cannot add the event");
        auto photos = db.collection("photos");
        for (int start = 0; start < n; start += static_cast<int>(kBatch)) {
            std::vector<std::vector<Document>> batch(1);
            for (int i = start; i < std::min(n, start + static_cast<int>(kBatch)); ++i)
                batch[0].push_back(processed_photo(event, user, i));
            if (floor) floor->insert(batch);
            store_insert(photos, std::move(batch));
        }
        return event;
    }
};

events::DeletionServices deletion_services(const db::Database& db) {
    events::DeletionServices s;
    s.cancel_jobs = [](const std::string&) -> std::uint32_t { return 0; };
    s.wait_idle = [](const std::string&) { return true; };
    s.enqueue_event_cleanup = [db](const ObjectId& event, const ObjectId& user, std::vector<std::string> keys,
                                   const ObjectId& hold) {
        return background::enqueue_event_cleanup(db, event, user, keys, hold);
    };
    s.enqueue_photo_cleanup = [db](const ObjectId& event, const ObjectId& user, std::vector<std::string> keys,
                                   std::vector<std::string> ids, const ObjectId& hold) {
        return background::enqueue_photo_cleanup(db, event, user, keys, ids, hold);
    };
    s.release_cleanup = [db](const ObjectId& hold) { return background::release_cleanup(db, hold); };
    s.discard_cleanup = [db](const ObjectId& hold) { return background::discard_cleanup(db, hold); };
    s.wake_sweeper = [] {};
    return s;
}

// The floor of a deletion: the event's rows and their tags deleted straight
// through SQLite, their two object keys each queued as a job row, in one transaction.
void floor_delete(const std::filesystem::path& dir, const ObjectId& event) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "floor.sqlite3").c_str(), &db) != SQLITE_OK) die("floor: cannot open");
    auto exec = [&](const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("floor: ") + (err ? err : ""));
    };
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536; "
         "PRAGMA mmap_size=1073741824");
    exec("CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY, key TEXT NOT NULL)");
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt* keys = nullptr;
    sqlite3_stmt* queue = nullptr;
    sqlite3_prepare_v2(db, "SELECT doc FROM photos WHERE event_id = ?1", -1, &keys, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO jobs (key) VALUES (?1)", -1, &queue, nullptr);
    sqlite3_bind_blob(keys, 1, event.bytes().data(), 12, SQLITE_STATIC);
    while (sqlite3_step(keys) == SQLITE_ROW) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(keys, 0));
        auto doc = bson::decode_fields({data, static_cast<std::size_t>(sqlite3_column_bytes(keys, 0))},
                                       {"r2_key", "thumbnail_r2_key"});
        if (!doc) die("floor: decode");
        for (const char* field : {"r2_key", "thumbnail_r2_key"}) {
            const std::string& key = doc->get(field)->as_string();
            sqlite3_bind_text(queue, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            if (sqlite3_step(queue) != SQLITE_DONE) die("floor: queue");
            sqlite3_reset(queue);
        }
    }
    sqlite3_finalize(keys);
    sqlite3_finalize(queue);
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM photo_tags WHERE photo_id IN (SELECT id FROM photos WHERE event_id = ?1)", -1,
                       &del, nullptr);
    sqlite3_bind_blob(del, 1, event.bytes().data(), 12, SQLITE_STATIC);
    if (sqlite3_step(del) != SQLITE_DONE) die("floor: delete tags");
    sqlite3_finalize(del);
    sqlite3_prepare_v2(db, "DELETE FROM photos WHERE event_id = ?1", -1, &del, nullptr);
    sqlite3_bind_blob(del, 1, event.bytes().data(), 12, SQLITE_STATIC);
    if (sqlite3_step(del) != SQLITE_DONE) die("floor: delete");
    sqlite3_finalize(del);
    exec("COMMIT");
    sqlite3_close(db);
}

// --command-child gallery|delete|floor-delete|open DIR EVENT N: one command in a
// fresh process on a store another process may hold open; prints its time in
// seconds and how far the resident memory rose over it above where it started,
// in MB (for `open`, the resident memory after the start).
int command_child(const std::string& what, const std::filesystem::path& dir, const std::string& event_hex,
                  std::size_t n) {
    const auto event = ObjectId::from_hex(event_hex);
    if (what == "open") {
        const auto start = Clock::now();
        auto store = db::store::EmbeddedStore::open(dir);
        if (!store) die(store.error().debug());
        auto names = db::Database(*store, "facial_recognition").list_collection_names();
        if (!names) die(names.error().debug());
        const double t = seconds_since(start);
        std::printf("%.4f %.1f\n", t, static_cast<double>(status_kb("VmRSS")) / 1024.0);
        return (*store)->close() ? 0 : 1;
    }
    if (!event) die("bad event id");
    if (what == "floor-delete") {
        const std::int64_t before = status_kb("VmRSS");
        const auto start = Clock::now();
        floor_delete(dir, *event);
        const double t = seconds_since(start);
        std::printf("%.4f %.1f\n", t, static_cast<double>(status_kb("VmHWM") - before) / 1024.0);
        return 0;
    }
    Studio studio(dir, false);
    const std::int64_t before = status_kb("VmRSS");
    const auto start = Clock::now();
    if (what == "gallery") {
        auto photos = photos::get_photos(studio.db, studio.auth, event->to_hex());
        if (!photos) die(photos.error().debug());
        if (photos->size() != n) die("gallery: " + std::to_string(photos->size()) + " photos");
    } else {
        auto deleted = events::delete_event(studio.db, studio.auth, event->to_hex(), deletion_services(studio.db));
        if (!deleted) die(deleted.error().debug());
        if (!*deleted) die("delete_event deleted no event");
        if (*studio.db.collection("photos").count_documents({{"event_id", *event}}) != 0) die("photos left");
    }
    const double t = seconds_since(start);
    std::printf("%.4f %.1f\n", t, static_cast<double>(status_kb("VmHWM") - before) / 1024.0);
    return 0;
}

struct ChildFigure {
    double seconds = 0, mb = 0;
};

ChildFigure run_child(const std::string& what, const std::filesystem::path& dir, const std::string& event,
                      std::size_t n) {
    const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --command-child " + what + " " +
                            dir.string() + " " + event + " " + std::to_string(n);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) die("popen");
    char line[512];
    std::string last;
    while (std::fgets(line, sizeof line, p)) last = line;
    ChildFigure f;
    if (::pclose(p) != 0 || std::sscanf(last.c_str(), "%lf %lf", &f.seconds, &f.mb) != 2)
        die("command child failed: " + what + ": " + last);
    return f;
}

// The gallery command on a processed event of `photos` photos, beside SQLite
// and libbson reading the same rows in the same order and decoding all but
// the faces. Time in this process; peak in a fresh one for each side.
struct Gallery {
    Studio studio;
    Floor floor;
    ObjectId event;
    explicit Gallery(int n)
        : studio(scratch("gallery-" + std::to_string(n)), true), floor(studio.dir), event(studio.add_event(n, &floor)) {
    }
    ~Gallery() { std::filesystem::remove_all(studio.dir); }
};

void BM_GalleryCommand(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    static std::map<int, std::unique_ptr<Gallery>> galleries;
    auto& slot = galleries[n];
    if (!slot) slot = std::make_unique<Gallery>(n);
    Studio& studio = slot->studio;
    Floor& floor = slot->floor;
    const ObjectId event = slot->event;
    const std::vector<std::string> left_out{"faces"};
    Totals totals;
    std::int64_t turn = 0;
    std::size_t got = 0, floor_got = 0;
    for (auto _ : state) {
        Result<std::vector<photos::PhotoResponse>> listed = std::vector<photos::PhotoResponse>{};
        std::vector<Document> plain;
        state.SetIterationTime(side_by_side(
            turn++, totals, [&] { listed = photos::get_photos(studio.db, studio.auth, event.to_hex()); },
            [&] { plain = floor.list(event, left_out); }));
        got = listed ? listed->size() : 0;
        floor_got = plain.size();
    }
    if (got != static_cast<std::size_t>(n) || floor_got != got) state.SkipWithError("wrong number of photos");
    report(state, totals, 1e3);
    const auto store_peak = run_child("gallery", studio.dir, event.to_hex(), static_cast<std::size_t>(n));
    const double floor_peak = peak_mb("floor", studio.dir, event, static_cast<std::size_t>(n));
    state.counters["peak_mb"] = store_peak.mb;
    state.counters["floor_peak_mb"] = floor_peak;
}

// delete_event on a processed event of `photos` photos beside another event
// of as many, in a fresh process each round (the peak above where it started
// counted there); the floor deletes the same rows with SQLite alone and
// queues their keys. Each round adds the event again first, untimed.
void BM_DeleteProcessedEvent(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto dir = scratch("delete-" + std::to_string(n));
    Totals totals;
    double peak = 0, floor_peak = 0;
    {
        Studio studio(dir, true);
        Floor floor(dir);
        studio.add_event(n, &floor); // the other event, which must stay whole
        for (auto _ : state) {
            const ObjectId event = studio.add_event(n, &floor);
            const auto s = run_child("delete", dir, event.to_hex(), static_cast<std::size_t>(n));
            const auto f = run_child("floor-delete", dir, event.to_hex(), static_cast<std::size_t>(n));
            state.SetIterationTime(s.seconds);
            totals.store += s.seconds;
            totals.floor += f.seconds;
            peak = std::max(peak, s.mb);
            floor_peak = std::max(floor_peak, f.mb);
        }
        if (*studio.db.collection("photos").count_documents({}) != n) state.SkipWithError("the other event changed");
    }
    std::filesystem::remove_all(dir);
    const double rounds = static_cast<double>(state.iterations());
    state.counters["floor"] = benchmark::Counter(totals.floor / rounds * 1e3);
    state.counters["x_floor"] = benchmark::Counter(totals.store / totals.floor);
    state.counters["peak_mb"] = peak;
    state.counters["floor_peak_mb"] = floor_peak;
}

// A start of the store on a library of `photos` processed photos, cleanly
// closed, beside a start on an empty store (`floor`), each in a fresh process;
// `unclean` is the start after a stop without the close, which reads every page.
void BM_StartOnALibrary(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto full = scratch("start-" + std::to_string(n));
    auto empty = scratch("start-empty");
    {
        Studio studio(full, true);
        for (int made = 0; made < n; made += 10'000) studio.add_event(std::min(10'000, n - made), nullptr);
        if (!studio.engine->close()) die("close failed");
        Studio none(empty, true);
        if (!none.engine->close()) die("close failed");
    }
    Totals totals;
    double rss = 0, empty_rss = 0;
    for (auto _ : state) {
        const auto s = run_child("open", full, "-", 0);
        const auto e = run_child("open", empty, "-", 0);
        state.SetIterationTime(s.seconds);
        totals.store += s.seconds;
        totals.floor += e.seconds;
        rss = std::max(rss, s.mb);
        empty_rss = std::max(empty_rss, e.mb);
    }
    std::filesystem::remove(full / "store.sqlite3-closed");
    const auto unclean = run_child("open", full, "-", 0);
    std::filesystem::remove_all(full);
    std::filesystem::remove_all(empty);
    const double rounds = static_cast<double>(state.iterations());
    state.counters["floor"] = benchmark::Counter(totals.floor / rounds * 1e3);
    state.counters["x_floor"] = benchmark::Counter(totals.store / totals.floor);
    state.counters["rss_mb"] = rss;
    state.counters["floor_rss_mb"] = empty_rss;
    state.counters["unclean_ms"] = unclean.seconds * 1e3;
    state.counters["unclean_rss_mb"] = unclean.mb;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--peak-child") {
        auto event = ObjectId::from_hex(argv[4]);
        if (!event) die("bad event id");
        return peak_child(argv[2], argv[3], *event);
    }
    if (argc == 6 && std::string(argv[1]) == "--command-child")
        return command_child(argv[2], argv[3], argv[4], static_cast<std::size_t>(std::stoull(argv[5])));
    bool scale = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--scale") {
            scale = true;
            for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
            --argc;
            break;
        }
    std::vector<int> sizes{10'000};
    if (scale) sizes.push_back(100'000);
    for (int n : sizes) {
        benchmark::RegisterBenchmark("BM_GalleryCommand", BM_GalleryCommand)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark("BM_DeleteProcessedEvent", BM_DeleteProcessedEvent)
            ->Arg(n)
            ->Iterations(n > 10'000 ? 1 : 3)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark("BM_StartOnALibrary", BM_StartOnALibrary)
            ->Arg(n)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
