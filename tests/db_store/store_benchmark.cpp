// The embedded store at the scale of one studio: bulk insert of photos, one
// event's photo listing, and an indexed lookup at two collection sizes.
#include "db/store/database.hpp"
#include "db/store/embedded_store.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

using namespace veldana;
using bson::Array;
using bson::DateTime;
using bson::Document;
using bson::ObjectId;

std::filesystem::path scratch(const std::string& name) {
    auto p = std::filesystem::temp_directory_path() / ("veldana-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(p);
    return p;
}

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

db::Database open_store(const std::filesystem::path& dir, std::shared_ptr<db::store::EmbeddedStore>* engine = nullptr) {
    auto store = db::store::EmbeddedStore::open(dir);
    if (!store) {
        fprintf(stderr, "%s\n", store.error().debug().c_str());
        std::abort();
    }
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

void insert_photos(const db::Collection& photos, const std::vector<ObjectId>& events, int per_event) {
    std::vector<Document> batch;
    for (const auto& e : events)
        for (int i = 0; i < per_event; ++i) {
            batch.push_back(photo(e, i));
            if (batch.size() == 1000) {
                if (!photos.insert_many(std::move(batch))) std::abort();
                batch.clear();
            }
        }
    if (!batch.empty() && !photos.insert_many(std::move(batch))) std::abort();
}

void BM_Insert100kPhotos(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = scratch("insert");
        auto db = open_store(dir);
        auto photos = db.collection("photos");
        create_photo_indexes(photos);
        std::vector<ObjectId> events;
        for (int e = 0; e < 10; ++e) events.push_back(ObjectId::generate());
        state.ResumeTiming();
        insert_photos(photos, events, 10'000);
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_Insert100kPhotos)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ListOneEventOf10kPhotos(benchmark::State& state) {
    auto dir = scratch("list");
    auto db = open_store(dir);
    auto photos = db.collection("photos");
    create_photo_indexes(photos);
    std::vector<ObjectId> events;
    for (int e = 0; e < 10; ++e) events.push_back(ObjectId::generate());
    insert_photos(photos, events, 10'000);
    db::FindOptions opts;
    opts.sort = Document{{"folder_name", 1}, {"sort_name", 1}, {"_id", 1}};
    std::size_t n = 0;
    for (auto _ : state) {
        auto cursor = photos.find({{"event_id", events[3]}}, opts);
        auto docs = cursor->to_vector();
        n = docs->size();
        benchmark::DoNotOptimize(docs);
    }
    if (n != 10'000) state.SkipWithError("wrong number of photos");
    state.counters["photos"] = static_cast<double>(n);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListOneEventOf10kPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexedLookup(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    auto dir = scratch("lookup-" + std::to_string(size));
    std::shared_ptr<db::store::EmbeddedStore> engine;
    auto db = open_store(dir, &engine);
    auto photos = db.collection("photos");
    create_photo_indexes(photos);
    ObjectId event = ObjectId::generate();
    insert_photos(photos, {event}, size);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, size - 1);
    auto before = engine->documents_examined();
    for (auto _ : state) {
        auto doc = photos.find_one({{"hash", "h" + std::to_string(pick(rng)) + "-" + event.to_hex()}});
        if (!doc || !*doc) state.SkipWithError("lookup missed");
        benchmark::DoNotOptimize(doc);
    }
    state.counters["docs_read_per_lookup"] =
        static_cast<double>(engine->documents_examined() - before) / static_cast<double>(state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IndexedLookup)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
