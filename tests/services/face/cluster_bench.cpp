// Face grouping of one event: 10,000 faces of 300 people (2 on each of 5,000
// photos), stored as the face worker stores them, grouped by
// cluster_event_faces on the first call of a fresh process, the store read
// included, as a user's first look at an event's people after a start.
//
// Each iteration starts this program again in a child that opens the store
// and makes one call (`first_call`), then makes a second (`repeat`). Its floor,
// in the same kind of child: the event's faces read straight through SQLite
// and libbson into float vectors (`floor`, `x_floor`); `x_goal` is the first
// call over 1.5 s.
#include "bson/codec.hpp"
#include "db/models/photo_writer.hpp"
#include "db/store/database.hpp"
#include "db/store/embedded_store.hpp"
#include "face/clustering.hpp"

#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using namespace veldana;
using bson::Document;
using bson::ObjectId;
using Clock = std::chrono::steady_clock;

constexpr int kPeople = 300;
constexpr int kPhotos = 5'000;
constexpr int kDims = 512;

// abort ends the process with a signal. In a child, that gives pclose a status other than zero, so
// run_child stops the parent too and no figures are reported from a failed run.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Unit vectors about each person's own direction: faces of one person lie
// about 0.7 apart in cosine, of two people about 0.
std::vector<float> face_of(const std::vector<std::vector<float>>& people, int person, std::mt19937& rng) {
    // The noise adds about 512 x 0.0275² = 0.39 to the squared length of a unit direction. Two
    // faces of one person share only that direction, so their cosine is about 1 / 1.39 = 0.72.
    std::normal_distribution<float> noise(0.0f, 0.0275f);
    std::vector<float> v(kDims);
    float n = 0;
    for (int d = 0; d < kDims; ++d) {
        v[d] = people[person][d] + noise(rng);
        n += v[d] * v[d];
    }
    // The length is taken after the noise is added, so the finished vector has length 1 and a dot
    // product of two faces is their cosine.
    for (float& x : v) x /= std::sqrt(n);
    return v;
}

// Writes the event's photos and returns the event's id, which the children need on their command
// line to find them.
ObjectId build_store(const std::filesystem::path& dir) {
    auto store = db::store::EmbeddedStore::open(dir);
    if (!store) die(store.error().debug());
    db::Database db(*store, "facial_recognition");
    // No other collection may be made before this one, because floor_child reads its table by the
    // name c1.
    auto photos = db.collection("photos");
    std::vector<db::IndexModel> indexes = {
        {{{"hash", 1}}, {}},
        {{{"r2_key", 1}}, {}},
        {{{"uploaded_at", -1}}, {}},
        {{{"is_processed", 1}}, {}},
        {{{"tags", 1}}, {}},
        {{{"event_id", 1}, {"folder_name", 1}, {"sort_name", 1}, {"_id", 1}}, {}},
        {{{"event_id", 1}, {"hash", 1}}, {}},
    };
    if (!photos.create_indexes(indexes)) die("indexes");
    // The fixed seed makes each build draw the same people, the same noise and the same person for
    // each face; only the ids are new.
    std::mt19937 rng(46);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    // Independent normal values scaled to length 1 point in random directions, and in 512
    // dimensions two such directions are nearly at right angles. That keeps different people
    // apart.
    std::vector<std::vector<float>> people(kPeople, std::vector<float>(kDims));
    for (auto& p : people) {
        float n = 0;
        for (float& x : p) {
            x = unit(rng);
            n += x * x;
        }
        for (float& x : p) x /= std::sqrt(n);
    }
    // Each face draws its person at random, so groups differ in size around 10,000 / 300, about 33
    // faces, and both faces of a photo can be of the same person.
    std::uniform_int_distribution<int> who(0, kPeople - 1);
    const ObjectId event = ObjectId::generate();
    std::vector<Document> batch;
    for (int i = 0; i < kPhotos; ++i) {
        db::models::Photo p;
        p.id = ObjectId::generate();
        p.event_id = event;
        // Numbering from 10,000 gives all names five digits, so their order as text is also their
        // order as numbers.
        p.filename = "IMG_" + std::to_string(10'000 + i) + ".jpg";
        p.original_filename = p.filename;
        p.r2_key = "studio/" + event.to_hex() + "/photos/" + p.filename;
        p.file_size = 9'000'000;
        p.mime_type = "image/jpeg";
        p.width = 6000;
        p.height = 4000;
        p.hash = "h" + std::to_string(i);
        p.uploaded_at = 1'700'000'000'000 + i;
        p.processed_at = 1'700'100'000'000 + i;
        p.is_processed = true;
        p.face_count = 2;
        p.s3_url = "http://127.0.0.1:9000/" + p.r2_key;
        p.folder_name = "folder";
        p.sort_name = p.filename;
        for (int f = 0; f < 2; ++f) {
            db::models::Face face;
            face.encoding = face_of(people, who(rng), rng);
            // Confidence runs from 0.80 to 0.99 and starts over every 20 photos.
            face.confidence = 0.8f + static_cast<float>(i % 20) / 100.0f;
            face.bounding_box = {100.0f + f * 300, 120.0f, 240.0f, 260.0f};
            p.faces.push_back(std::move(face));
        }
        auto doc = db::models::serialize_photo(p);
        if (!doc) die(doc.error().debug());
        batch.push_back(std::move(*doc));
        // The photo count must stay a multiple of 1,000, as nothing is inserted after the loop.
        if (batch.size() == 1000) {
            if (auto r = photos.insert_many(std::move(batch)); !r) die(r.error().debug());
            batch.clear();
        }
    }
    // The store is closed before the function returns, because the children open the same
    // directory from processes of their own.
    if (!(*store)->close()) die("close");
    return event;
}

// ---- the children

int cluster_child(const std::filesystem::path& dir, const ObjectId& event) {
    // The clock starts before the store is opened, so the first figure includes opening it as well
    // as reading and grouping.
    auto start = Clock::now();
    auto store = db::store::EmbeddedStore::open(dir);
    if (!store) die(store.error().debug());
    db::Database db(*store, "facial_recognition");
    auto first = face::clustering::cluster_event_faces(db, event, 0.6f);
    const double first_s = seconds_since(start);
    if (!first) die(first.error().debug());
    // The second call runs in the same process on the open store, so its time leaves out the
    // opening and gains from whatever the first call left in memory.
    start = Clock::now();
    auto again = face::clustering::cluster_event_faces(db, event, 0.6f);
    const double repeat_s = seconds_since(start);
    if (!again || *again != *first) die("a second call grouped otherwise");
    // The parent reads this line with the same three fields in the same order, and takes only the
    // last line of output, so nothing may be printed after it.
    std::printf("%.6f %.6f %zu\n", first_s, repeat_s, first->size());
    return 0;
}

// The event's photos in the order of the event index, every face's encoding
// read into floats.
int floor_child(const std::filesystem::path& dir, const ObjectId& event) {
    auto start = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir / "store.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        die("floor: open");
    // A negative cache_size counts in KiB, so this is a 64 MiB page cache; mmap_size is in bytes
    // and allows 1 GiB of the file to be mapped.
    sqlite3_exec(db, "PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // The collection table is c1 (the first made); photos are all of one event.
    if (sqlite3_prepare_v2(db, "SELECT doc FROM c1 ORDER BY id", -1, &st, nullptr) != SQLITE_OK) die("floor: prepare");
    std::vector<std::vector<float>> faces;
    while (sqlite3_step(st) == SQLITE_ROW) {
        bson_t doc;
        // The document is read in place inside SQLite's own buffer, which lasts only until the
        // next step. The encodings are therefore copied into vectors before the loop moves on.
        if (!bson_init_static(&doc, static_cast<const uint8_t*>(sqlite3_column_blob(st, 0)),
                              static_cast<size_t>(sqlite3_column_bytes(st, 0))))
            die("floor: bson");
        bson_iter_t it, list, face, enc;
        if (!bson_iter_init_find(&it, &doc, "event_id") ||
            std::memcmp(bson_iter_oid(&it)->bytes, event.bytes().data(), 12) != 0)
            continue;
        if (!bson_iter_init_find(&it, &doc, "faces") || !bson_iter_recurse(&it, &list)) die("floor: faces");
        while (bson_iter_next(&list)) {
            // The order of these calls matters: the first enters the face, the second moves that
            // iterator to its encoding, and the third enters the array found there.
            if (!bson_iter_recurse(&list, &face) || !bson_iter_find(&face, "encoding") ||
                !bson_iter_recurse(&face, &enc))
                die("floor: encoding");
            // The stored doubles are narrowed to floats, and reserving all 512 places first keeps
            // the vector from growing while it is timed.
            std::vector<float> v;
            v.reserve(kDims);
            while (bson_iter_next(&enc)) v.push_back(static_cast<float>(bson_iter_double(&enc)));
            faces.push_back(std::move(v));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::printf("%.6f %zu\n", seconds_since(start), faces.size());
    return 0;
}

struct Fixture {
    std::filesystem::path dir;
    ObjectId event;
    // A process id can come round again, so a directory left by an earlier run is removed before
    // the store is built in it.
    Fixture() : dir(std::filesystem::temp_directory_path() / ("veldana-bench-cluster-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir);
        event = build_store(dir);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

// Runs this same program with a mode, the store's directory and the event id, the three arguments
// main looks for, and returns the last line it prints.
std::string run_child(const char* mode, const Fixture& f) {
    const std::string cmd =
        "/proc/" + std::to_string(::getpid()) + "/exe " + mode + " " + f.dir.string() + " " + f.event.to_hex();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) die("popen");
    // The answer is the last line (anything logged comes before it).
    char line[512] = {};
    std::string last;
    while (std::fgets(line, sizeof line, p)) last = line;
    // pclose waits for the child and returns its status, so a crash counts as a failure even if a
    // line was printed before it.
    if (::pclose(p) != 0 || last.empty()) die(std::string(mode) + ": failed");
    return last;
}

void BM_ClusterEventFirstCall(benchmark::State& state) {
    // Being static, the store is built once on the first entry, however often the library calls
    // this function, and its directory is removed when the program exits normally.
    static Fixture f;
    double first = 0, repeat = 0, floor = 0;
    std::size_t clusters = 0;
    std::size_t floor_faces = 0;
    for (auto _ : state) {
        double a = 0, b = 0, c = 0;
        std::size_t n = 0;
        if (std::sscanf(run_child("--cluster-child", f).c_str(), "%lf %lf %zu", &a, &b, &n) != 3) die("child");
        if (std::sscanf(run_child("--floor-child", f).c_str(), "%lf %zu", &c, &floor_faces) != 2) die("floor");
        first += a;
        repeat += b;
        floor += c;
        clusters = n;
        // Only the time the child measured itself is reported, which leaves out starting the
        // process and the whole floor run. The benchmark must stay registered with UseManualTime
        // for this value to count.
        state.SetIterationTime(a);
    }
    const double iters = static_cast<double>(state.iterations());
    // Two faces on each of 5,000 photos make 10,000. A floor that read any other number did
    // different work, and comparing with it would mean nothing.
    if (floor_faces != 2u * kPhotos) state.SkipWithError("floor read the wrong number of faces");
    state.counters["clusters"] = static_cast<double>(clusters);
    state.counters["repeat"] = repeat / iters * 1e3;
    state.counters["floor"] = floor / iters * 1e3;
    // Both sums cover the same iterations, so their ratio is also the ratio of the averages. The
    // goal ratio needs the division by the iteration count, and a value below 1 meets the goal.
    state.counters["x_floor"] = first / floor;
    state.counters["x_goal"] = first / iters / 1.5;
}
BENCHMARK(BM_ClusterEventFirstCall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    // The child modes are handled before the benchmark library sees the arguments, so a child
    // makes its one measurement and exits without running any benchmark.
    if (argc == 4 && (std::strcmp(argv[1], "--cluster-child") == 0 || std::strcmp(argv[1], "--floor-child") == 0)) {
        auto event = bson::ObjectId::from_hex(argv[3]);
        if (!event) die("bad event id");
        return std::strcmp(argv[1], "--cluster-child") == 0 ? cluster_child(argv[2], *event)
                                                            : floor_child(argv[2], *event);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
