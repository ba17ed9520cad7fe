// The embedded store at the scale of one studio: bulk insert of photos, one
// event's photo listing, and an indexed lookup at two collection sizes.
//
// Each figure stands beside its floor, measured in the same run on the same
// documents: the rows read and written straight through SQLite (a plain table
// with the listing's and the lookups' columns indexed, the store's pragmas) and
// the documents encoded and decoded with libbson, without the store's query
// layer. `floor` is the floor's time per iteration, `x_floor` the figure over it;
// `store_cpu` and `x_floor_cpu` the same in processor time of each side's thread,
// steadier than wall time on a machine that runs other work.
#include "bson/codec.hpp"
#include "db/store/database.hpp"
#include "db/store/embedded_store.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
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

// A photo document shaped like the stored records: ids, names, keys, sizes,
// dates, flags, camera metadata and a face list.
Document photo(const ObjectId& event, int i) {
    std::string name = "IMG_" + std::to_string(10000 + i) + ".jpg";
    return Document{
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
}

// The photos of `events`, `per_event` each, in insert_many batches.
std::vector<std::vector<Document>> photo_batches(const std::vector<ObjectId>& events, int per_event) {
    std::vector<std::vector<Document>> batches(1);
    for (const auto& e : events)
        for (int i = 0; i < per_event; ++i) {
            if (batches.back().size() == kBatch) batches.emplace_back();
            batches.back().push_back(photo(e, i));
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

void store_insert(const db::Collection& photos, std::vector<std::vector<Document>> batches) {
    for (auto& batch : batches)
        if (auto r = photos.insert_many(std::move(batch)); !r) die(r.error().debug());
}

// ---- the floor: SQLite and libbson alone

class Floor {
public:
    explicit Floor(const std::filesystem::path& dir) {
        if (sqlite3_open((dir / "floor.sqlite3").c_str(), &db_) != SQLITE_OK) die("floor: cannot open");
        // The store's own connection settings.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
             "PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824");
        exec("CREATE TABLE photos (id INTEGER PRIMARY KEY, oid BLOB NOT NULL, event_id BLOB, folder_name TEXT, "
             "sort_name TEXT, hash TEXT, r2_key TEXT, uploaded_at INTEGER, is_processed INTEGER, doc BLOB NOT NULL);"
             "CREATE UNIQUE INDEX photos_id ON photos (oid);"
             "CREATE INDEX photos_listing ON photos (event_id, folder_name, sort_name, oid);"
             "CREATE INDEX photos_hash ON photos (hash);"
             "CREATE INDEX photos_r2_key ON photos (r2_key);"
             "CREATE INDEX photos_uploaded_at ON photos (uploaded_at DESC);"
             "CREATE INDEX photos_is_processed ON photos (is_processed);"
             "CREATE TABLE photo_tags (tag TEXT NOT NULL, photo_id INTEGER NOT NULL, PRIMARY KEY (tag, photo_id)) "
             "WITHOUT ROWID;");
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

    std::vector<Document> list(const ObjectId& event) {
        std::vector<Document> out;
        sqlite3_bind_blob(list_, 1, event.bytes().data(), 12, SQLITE_STATIC);
        while (sqlite3_step(list_) == SQLITE_ROW) out.push_back(decode_column(list_));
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
    static Document decode_column(sqlite3_stmt* st) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
        auto doc = bson::decode({data, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))});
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

    Photos(int event_count, int per_event_count)
        : dir(scratch("photos-" + std::to_string(event_count) + "x" + std::to_string(per_event_count))),
          db(open_store(dir, &engine)), photos(db.collection("photos")), per_event(per_event_count) {
        create_photo_indexes(photos);
        floor = std::make_unique<Floor>(dir);
        for (int e = 0; e < event_count; ++e) events.push_back(ObjectId::generate());
        auto batches = photo_batches(events, per_event);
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

    static Photos& get(int event_count, int per_event_count) {
        static std::map<std::pair<int, int>, std::unique_ptr<Photos>> built;
        auto& slot = built[{event_count, per_event_count}];
        if (!slot) slot = std::make_unique<Photos>(event_count, per_event_count);
        return *slot;
    }
};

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

void BM_ListOneEventOf10kPhotos(benchmark::State& state) {
    auto& f = Photos::get(10, 10'000);
    db::FindOptions opts;
    opts.sort = Document{{"folder_name", 1}, {"sort_name", 1}, {"_id", 1}};
    std::size_t n = 0, floor_n = 0;
    Totals totals;
    std::int64_t turn = 0;
    for (auto _ : state) {
        std::vector<Document> docs, plain;
        state.SetIterationTime(side_by_side(
            turn++, totals,
            [&] {
                auto cursor = f.photos.find({{"event_id", f.events[3]}}, opts);
                if (auto all = cursor ? cursor->to_vector() : Result<std::vector<Document>>(cursor.error()))
                    docs = std::move(*all);
            },
            [&] { plain = f.floor->list(f.events[3]); }));
        n = docs.size();
        floor_n = plain.size();
    }
    if (n != 10'000 || floor_n != n) state.SkipWithError("wrong number of photos");
    state.counters["photos"] = static_cast<double>(n);
    report(state, totals, 1e3);
}
BENCHMARK(BM_ListOneEventOf10kPhotos)->Unit(benchmark::kMillisecond)->UseManualTime();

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

} // namespace

BENCHMARK_MAIN();
