/*
 * Fills the fixture's store through insert_many, times seven calls of list_user_events for one
 * user and prints the median and the best. The events go in first, because each photo refers to an
 * id that their insert returns. The goal is only printed: a slow run still passes, while an error,
 * a wrong number of events or a wrong photo count fails the test.
 */
#include "events/listing.hpp"
#include "support/events_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

// get_events with counts over a studio of 200 events and 50,000 photos (5,000
// of them with a face and its encoding) on the embedded store. Prints the time;
// the goal is under 150 ms per listing.
namespace veldana::test {
namespace {

using bson::Document;

TEST_F(EventsFixture, GetEventsWithCountsBenchmark) {
    constexpr int kEvents = 200;
    constexpr int kPhotos = 50'000;
    std::vector<Document> events;
    const auto user = user_of(*a_);
    for (int i = 0; i < kEvents; ++i) {
        // Dates lie one day (86,400,000 ms) apart. The LL suffix makes the product 64-bit: at i =
        // 199 it is about 17.2 billion, too large for a 32-bit int.
        events.push_back(Document{{"user_id", user},
                                  {"studio_id", user},
                                  {"name", "Event " + std::to_string(i)},
                                  {"description", nullptr},
                                  {"date", bson::DateTime{1'700'000'000'000 + i * 86'400'000LL}},
                                  {"location", nullptr},
                                  {"photos", bson::Array{}},
                                  {"people", bson::Array{}},
                                  {"created_at", bson::DateTime{1'700'000'000'000}},
                                  {"updated_at", bson::DateTime{1'700'000'000'000}},
                                  {"tags", bson::Array{}},
                                  {"is_live", false}});
    }
    auto inserted = db_->collection("events").insert_many(std::move(events));
    ASSERT_TRUE(inserted.ok()) << inserted.error().debug();
    const auto& ids = inserted->inserted_ids;

    // A tenth of the photos carry a face as the face worker stores it, with its
    // 512-number encoding, which the counts never read.
    bson::Array encoding;
    for (int i = 0; i < 512; ++i) encoding.push_back(0.01 * i);
    const bson::Array faces{Document{{"encoding", encoding},
                                     {"confidence", 0.9},
                                     {"bounding_box", Document{{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}}}}};
    std::vector<Document> batch;
    for (int p = 0; p < kPhotos; ++p) {
        // Photos are dealt round the events in turn, so each event gets exactly 50,000 / 200 =
        // 250, the count checked after every run. As 200 is a multiple of 10, the faces all land
        // on the 20 events whose index ends in 0.
        Document photo{{"event_id", ids[p % kEvents]},
                       {"filename", "IMG_" + std::to_string(p) + ".jpg"},
                       {"r2_key", "k/" + std::to_string(p)},
                       {"uploaded_at", bson::DateTime{1'700'000'000'000}},
                       {"face_count", std::int32_t{p % 3}}};
        if (p % 10 == 0) photo.append("faces", faces);
        batch.push_back(std::move(photo));
        // The photo total must be a multiple of the batch size, since nothing is inserted after
        // the loop: 50,000 / 5,000 gives ten full batches.
        if (batch.size() == 5000) {
            ASSERT_TRUE(db_->collection("photos").insert_many(std::move(batch)).ok());
            batch.clear();
        }
    }

    std::vector<double> ms;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto list = events::list_user_events(*db_, *a_, std::nullopt, std::nullopt);
        const auto end = std::chrono::steady_clock::now();
        ASSERT_TRUE(list.ok()) << list.error().debug();
        ASSERT_EQ(list->size(), static_cast<std::size_t>(kEvents));
        // One event is enough to check and the order of the list does not matter, because all
        // events hold 250 photos.
        ASSERT_EQ((*list)[0].photos_count, static_cast<std::uint64_t>(kPhotos / kEvents));
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // Once the seven times are sorted, index 3 is the median and the front is the best.
    std::sort(ms.begin(), ms.end());
    std::printf("get_events with counts, %d events / %d photos (a tenth with a face), embedded store: median %.1f ms, "
                "best %.1f ms "
                "(goal < 150 ms, ratio to goal %.2f)\n",
                kEvents, kPhotos, ms[ms.size() / 2], ms.front(), ms[ms.size() / 2] / 150.0);
}

} // namespace
} // namespace veldana::test
