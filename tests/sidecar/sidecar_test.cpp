// The face sidecar over HTTP, as the program and the page use it: real photos
// with known faces, the vector-store calls, bad input, CORS and fault switches.
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <sys/mount.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "peers/sidecar_process.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace veldana::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// Each stored photo in these cases carries this studio id. Two event ids are needed because the
// store case deletes one event and checks that the other's vector stays.
const std::string kStudio = "5f0c0ffee0000000000000a1";
const std::string kEventA = "5f0c0ffee0000000000000e1";
const std::string kEventB = "5f0c0ffee0000000000000e2";

std::string fixture_bytes(const std::string& name) { return read_file(face_fixture(name)); }

// The bytes are wrapped, not copied, in a one-row matrix, so `bytes` has to outlive the decode.
// The const_cast is there because cv::Mat takes a non-const pointer; imdecode only reads through
// it. The result owns its pixels and has three 8-bit channels whatever the file held.
cv::Mat fixture(const std::string& name) {
    const std::string bytes = fixture_bytes(name);
    return cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), cv::IMREAD_COLOR);
}

std::string jpeg(const cv::Mat& image) {
    std::vector<uchar> out;
    cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, 92});
    return std::string(out.begin(), out.end());
}

// Flip code 1 mirrors left to right. INTER_AREA averages source pixels, which suits shrinking: a
// scale of 0.6 turns 512 pixels into 307.
cv::Mat mirrored_and_scaled(const cv::Mat& image, double scale) {
    cv::Mat flipped, scaled;
    cv::flip(image, flipped, 1);
    cv::resize(flipped, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    return scaled;
}

// The canvas is as tall as the taller picture and both are aligned to its top, so the shorter one
// has white below it. Both pictures must be 8-bit with three channels, as fixture() gives them, to
// match the canvas.
cv::Mat side_by_side(const cv::Mat& left, const cv::Mat& right) {
    const int h = std::max(left.rows, right.rows);
    cv::Mat canvas(h, left.cols + right.cols, CV_8UC3, cv::Scalar(255, 255, 255));
    left.copyTo(canvas(cv::Rect(0, 0, left.cols, left.rows)));
    right.copyTo(canvas(cv::Rect(left.cols, 0, right.cols, right.rows)));
    return canvas;
}

// Standard base64 with padding: three bytes make one 24-bit number, read as four 6-bit indexes
// into the alphabet. "ABC" is 0x414243, giving 16, 20, 9, 3 and so "QUJD". Empty data passes the
// loop and both tails and gives an empty string.
std::string base64(const std::string& data) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, since size - 2 would wrap round to a huge number for data of fewer
    // than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
        // sign into the upper bits and index outside the alphabet.
        const unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One byte left over fills two digits, the second padded with zero bits: "A" becomes "QQ==".
    if (i + 1 == data.size()) {
        const unsigned v = (unsigned char)data[i] << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        // Two bytes left over fill three digits: "AB" becomes "QUI=".
        const unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// The JSON form of the call, with the three ids the vector-store cases later search, count and
// delete by. Client::post_file sends the same endpoint a picture without ids.
std::string process_body(const std::string& image, const std::string& event_id, const std::string& photo_id) {
    return json{{"image_data", base64(image)}, {"studio_id", kStudio}, {"event_id", event_id}, {"photo_id", photo_id}}
        .dump();
}

// Dot product divided by both lengths, so the vectors need not be normalised: (1, 0) and (1, 1)
// give 0.707. The loop runs over the length of `a`, so `b` must be at least as long, and callers
// check both sizes first. A zero vector gives NaN, which fails either comparison made on the
// result.
double cosine(const json& a, const json& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i].get<double>() * b[i].get<double>();
        na += a[i].get<double>() * a[i].get<double>();
        nb += b[i].get<double>() * b[i].get<double>();
    }
    return dot / std::sqrt(na * nb);
}

// Wraps the HTTP client so that each call checks its status and its JSON in one place. The checks
// are EXPECTs: a failed one marks the test as failed but lets it run on with whatever was
// returned.
struct Client {
    explicit Client(int port) : http("127.0.0.1", port) { http.set_read_timeout(60); }

    // An ASSERT cannot be used here, since it returns without a value. No answer therefore gives a
    // null JSON, and text that is not JSON gives a discarded value instead of an exception,
    // because the parse is told not to throw. Calling value() on either one throws, which ends the
    // test as a failure.
    json call(httplib::Result res, int expected_status) {
        EXPECT_TRUE(res) << "no answer";
        if (!res) return json();
        EXPECT_EQ(res->status, expected_status) << res->body.substr(0, 300);
        const json body = json::parse(res->body, nullptr, false);
        EXPECT_FALSE(body.is_discarded()) << "not JSON: " << res->body.substr(0, 300);
        return body;
    }
    json post_json(const std::string& path, const std::string& body, int status = 200) {
        return call(http.Post(path.c_str(), body, "application/json"), status);
    }
    // The multipart form, with the picture's raw bytes in the part named "file". The name and type
    // stay image.jpg and image/jpeg whatever the bytes are.
    json post_file(const std::string& image, int status = 200) {
        httplib::MultipartFormDataItems items = {{"file", image, "image.jpg", "image/jpeg"}};
        return call(http.Post("/api/process-image", items), status);
    }
    json get(const std::string& path, int status = 200) { return call(http.Get(path.c_str()), status); }
    json del(const std::string& path, int status = 200) { return call(http.Delete(path.c_str()), status); }
    // The fallback of 999 is a count no case expects, so an answer without points_count cannot
    // pass for an empty store. Its type also makes value() read the count as 64 bits.
    std::uint64_t points() { return get("/api/qdrant/status").value("points_count", std::uint64_t(999)); }

    httplib::Client http;
};

// One sidecar for the read-mostly cases; the store cases start their own.
class SidecarTest : public ::testing::Test {
protected:
    // Runs once for the whole fixture, so its cases share one process and whatever it has stored.
    // None of them may depend on the number of stored points, which would tie it to the order the
    // cases run in.
    static void SetUpTestSuite() {
        server_ = new SidecarProcess();
        ASSERT_TRUE(server_->wait_healthy()) << "sidecar did not become healthy; its output:\n" << server_->output();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A skip here keeps the test body from running, so the bodies can use server_ without checking
    // it for null.
    void SetUp() override {
        if (!server_ || server_->pid() <= 0) GTEST_SKIP() << "no sidecar";
    }
    static SidecarProcess* server_;
};
SidecarProcess* SidecarTest::server_ = nullptr;

// Runs each picture through the multipart form and checks the count, then the shape of every face
// returned. The joined picture has two faces because each of its halves has one, and the single
// pixel shows that a tiny image is answered with an empty list, not an error.
TEST_F(SidecarTest, CountsTheFacesOfKnownPhotos) {
    Client c(server_->port());
    const cv::Mat grace = fixture("grace_hopper_512x512.jpg");
    const cv::Mat messi = fixture("messi5.jpg");
    const struct {
        const char* name;
        std::string image;
        std::size_t faces;
    } cases[] = {
        {"one portrait", fixture_bytes("grace_hopper_512x512.jpg"), 1},
        {"one player", fixture_bytes("messi5.jpg"), 1},
        {"no face", fixture_bytes("fruits.jpg"), 0},
        {"two people side by side", jpeg(side_by_side(grace, messi)), 2},
        {"a single pixel", jpeg(cv::Mat(1, 1, CV_8UC3, cv::Scalar(90, 120, 200))), 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const json answer = c.post_file(tc.image);
        EXPECT_EQ(answer.value("success", false), true);
        // The fallback of 99 matches no row, so a missing faces_detected fails even where no face
        // is expected.
        EXPECT_EQ(answer.value("faces_detected", 99u), tc.faces);
        ASSERT_EQ(answer["faces"].size(), tc.faces);
        for (const json& face : answer["faces"]) {
            ASSERT_EQ(face["embedding"].size(), 512u);
            double norm = 0;
            // Sums the squares of the 512 values: the embedding must have length 1, within a
            // thousandth.
            for (const json& v : face["embedding"]) norm += v.get<double>() * v.get<double>();
            EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-3);
            const json& box = face["bbox"];
            ASSERT_EQ(box.size(), 4u);
            // Tests the JSON type as well as the value: a corner written as 12.0 would fail. The
            // corners are left, top, right and bottom, not a width and height, as the next checks
            // need.
            for (const json& v : box) EXPECT_TRUE(v.is_number_integer());
            EXPECT_LT(box[0].get<int>(), box[2].get<int>());
            EXPECT_LT(box[1].get<int>(), box[3].get<int>());
            // The area must follow from the rounded corners in the same answer: a box of 100, 50,
            // 180, 150 has to give 80 x 100 = 8000.
            EXPECT_EQ(face["face_area"].get<int>(),
                      (box[2].get<int>() - box[0].get<int>()) * (box[3].get<int>() - box[1].get<int>()));
            EXPECT_GT(face["confidence"].get<double>(), 0.5);
            EXPECT_LE(face["confidence"].get<double>(), 1.0);
            EXPECT_EQ(face["landmarks"].size(), 5u);
            EXPECT_TRUE(face["face_id"].is_string());
        }
    }
}

// Sends one photo at two sizes and expects the box to shrink with it. Boxes given in some fixed
// working size would come out nearly equal for both and fail.
TEST_F(SidecarTest, BoxesAreInPixelsOfTheImageSent) {
    Client c(server_->port());
    const cv::Mat grace = fixture("grace_hopper_512x512.jpg");
    const json full = c.post_file(jpeg(grace));
    cv::Mat half;
    cv::resize(grace, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const json small = c.post_file(jpeg(half));
    // Checked before the faces are indexed, because reading element 0 of an empty array through a
    // const JSON value is undefined.
    ASSERT_EQ(full["faces"].size(), 1u);
    ASSERT_EQ(small["faces"].size(), 1u);
    // The portrait's face lies around the middle of the 512 x 512 photo.
    const json& box = full["faces"][0]["bbox"];
    // The left edge must lie left of column 256 and the right edge right of it, so the box has to
    // cross the photo's vertical middle line.
    EXPECT_LT(box[0].get<int>(), 256);
    EXPECT_GT(box[2].get<int>(), 256);
    // A corner at 300 in the full photo must be found at 150 in the half-size one, give or take 12
    // pixels. The tolerance is needed because detection runs separately on each size.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(small["faces"][0]["bbox"][i].get<double>(), box[i].get<double>() / 2, 12) << "corner " << i;
}

// Compares one portrait with a mirrored copy at 0.6 of its size, and with another person. The two
// limits, over 0.9 and under 0.5, leave a wide gap between a match and a stranger.
TEST_F(SidecarTest, SameFaceMatchesAndDifferentPeopleDoNot) {
    Client c(server_->port());
    const cv::Mat grace = fixture("grace_hopper_512x512.jpg");
    // These index a temporary, non-const JSON value, where an absent element becomes null. If no
    // face is found the embedding is therefore null with size 0, which the size checks below catch
    // before cosine() runs.
    const json original = c.post_file(jpeg(grace))["faces"][0]["embedding"];
    const json variant = c.post_file(jpeg(mirrored_and_scaled(grace, 0.6)))["faces"][0]["embedding"];
    const json other = c.post_file(fixture_bytes("messi5.jpg"))["faces"][0]["embedding"];
    ASSERT_EQ(original.size(), 512u);
    ASSERT_EQ(variant.size(), 512u);
    ASSERT_EQ(other.size(), 512u);
    EXPECT_GT(cosine(original, variant), 0.9);
    EXPECT_LT(cosine(original, other), 0.5);
}

TEST_F(SidecarTest, BadInputGetsAJsonErrorAndTheServerKeepsServing) {
    Client c(server_->port());
    // Well-formed base64 of bytes that are no picture, which sets the "not an image" row apart
    // from "not base64".
    const std::string not_an_image = base64("this is plain text, not a photo");
    // Each row spoils one body for one endpoint. "QUJDRA" is "ABCD" without its closing "==", so
    // strict padding is expected. The truncated JPEG is valid base64 of a real photo's first 200
    // bytes, so it can only fail as a picture.
    const struct {
        const char* name;
        std::string path;
        std::string body;
    } cases[] = {
        {"not JSON", "/api/process-image", "{\"image_data\": "},
        {"a JSON list", "/api/process-image", "[1, 2]"},
        {"missing image", "/api/process-image",
         json{{"studio_id", kStudio}, {"event_id", kEventA}, {"photo_id", "p"}}.dump()},
        {"image not text", "/api/process-image",
         json{{"image_data", 12}, {"studio_id", kStudio}, {"event_id", kEventA}, {"photo_id", "p"}}.dump()},
        {"missing photo id", "/api/process-image",
         json{{"image_data", not_an_image}, {"studio_id", kStudio}, {"event_id", kEventA}}.dump()},
        {"id with a slash", "/api/process-image",
         json{{"image_data", not_an_image}, {"studio_id", "../x"}, {"event_id", kEventA}, {"photo_id", "p"}}.dump()},
        {"not base64", "/api/process-image",
         json{{"image_data", "%%%not base64%%%"}, {"studio_id", kStudio}, {"event_id", kEventA}, {"photo_id", "p"}}
             .dump()},
        {"base64 without padding", "/api/process-image",
         json{{"image_data", "QUJD"
                             "RA"},
              {"studio_id", kStudio},
              {"event_id", kEventA},
              {"photo_id", "p"}}
             .dump()},
        {"not an image", "/api/process-image",
         json{{"image_data", not_an_image}, {"studio_id", kStudio}, {"event_id", kEventA}, {"photo_id", "p"}}.dump()},
        {"truncated JPEG", "/api/process-image",
         process_body(fixture_bytes("messi5.jpg").substr(0, 200), kEventA, "p")},
        {"photo ids not a list", "/api/qdrant/delete-photos", json{{"photo_ids", "p1"}}.dump()},
        {"photo id not text", "/api/qdrant/delete-photos", json{{"photo_ids", {1}}}.dump()},
        {"search without embedding", "/api/qdrant/search", json{{"limit", 3}}.dump()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Passing 400 makes the call check the status and that the error itself is valid JSON.
        const json answer = c.post_json(tc.path, tc.body, 400);
        EXPECT_TRUE(answer.contains("error"));
    }

    // Multipart without the "file" part.
    httplib::MultipartFormDataItems items = {{"other", "x", "x.txt", "text/plain"}};
    EXPECT_TRUE(c.call(c.http.Post("/api/process-image", items), 400).contains("error"));

    // Over 64 MiB is refused before it is read: the answer is a 400, or, when the
    // server closed the connection while the client was still sending, none at
    // all. Either way the server goes on serving (checked below).
    const std::string huge(64u * 1024 * 1024 + 16, 'A');
    if (auto res = c.http.Post("/api/process-image", huge, "application/json")) {
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(json::parse(res->body, nullptr, false).contains("error")) << res->body.substr(0, 300);
    }

    // The fallbacks in these two checks are the wrong answers, true and an empty text, so a
    // missing member fails too.
    EXPECT_EQ(c.get("/no/such/endpoint", 404).value("success", true), false);
    EXPECT_EQ(c.get("/health").value("status", ""), "healthy");
}

// Checks both halves of the rule: an allowed origin gets its own name back in the header, and any
// other in the table gets a 403 and no such header.
TEST_F(SidecarTest, AnswersCorsOnlyForTheApplicationsOwnOrigins) {
    Client c(server_->port());
    const struct {
        const char* origin;
        int status;
    } cases[] = {
        {"veldana://localhost", 200},
        {"http://127.0.0.1:9", 403}, // another local page: not the bridge, whose port is not set here
        {"https://example.com", 403},
        {"null", 403},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.origin);
        auto res = c.http.Get("/health", {{"Origin", tc.origin}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, tc.status);
        // A header that is absent reads as an empty string, so this also proves that a refused
        // origin is given no permission.
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), tc.status == 200 ? tc.origin : "");
    }
    // Without Origin (the program's own client) every call is served.
    EXPECT_EQ(c.http.Get("/health")->status, 200);

    // A foreign page cannot slip a clear past the check with a simple request.
    auto wipe = c.http.Delete("/api/qdrant/clear-all", {{"Origin", "https://example.com"}});
    ASSERT_TRUE(wipe);
    // The refusal has to come as a status, not merely as a missing header: without one the browser
    // hides the answer from the page, but the deletion would already have happened.
    EXPECT_EQ(wipe->status, 403);

    // The question a browser asks before a call that is not a simple request. The answer must name
    // DELETE although GET was asked about, so the list of methods does not depend on the one
    // requested.
    auto preflight = c.http.Options("/api/qdrant/status",
                                    {{"Origin", "veldana://localhost"}, {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "veldana://localhost");
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("DELETE"), std::string::npos);
}

TEST_F(SidecarTest, PageCallsAnswerWhatThePageReads) {
    Client c(server_->port());
    const json load = c.get("/performance-status");
    EXPECT_TRUE(load["processing_engine"]["type"].is_string());
    EXPECT_GT(load["cpu"]["threads"].get<int>(), 0);
    EXPECT_GT(load["cpu"]["cores"].get<int>(), 0);
    EXPECT_TRUE(load["cpu"]["usage"].is_number());
    EXPECT_TRUE(load["cpu"]["memory_usage_percent"].is_number());
    EXPECT_TRUE(load["performance_metrics"]["optimal_batch_size"].is_number());

    // No case stores a photo under this event id. An unknown event is expected to answer 200 with
    // zeros, not 404.
    const json unseen = c.get("/events/5f0c0ffee0000000000000ff/progress");
    EXPECT_EQ(unseen["status"], "idle");
    EXPECT_EQ(unseen["total"], 0);
    EXPECT_EQ(unseen["processed"], 0);
}

// Each store case gets its own sidecar and data folder.
TEST(SidecarStore, CountsFollowInsertsDeletesAndRestarts) {
    // One folder is handed to three sidecars in turn, each in its own block, so that a server
    // object is destroyed before the next one opens the same files.
    const fs::path data = scratch_path("veldana-sidecar-store-");
    const std::string grace = fixture_bytes("grace_hopper_512x512.jpg");
    const std::string messi = fixture_bytes("messi5.jpg");
    const std::string pair = jpeg(side_by_side(fixture("grace_hopper_512x512.jpg"), fixture("messi5.jpg")));
    // Declared outside the blocks because the second sidecar is searched with the embedding the
    // first one returned.
    json grace_embedding;
    {
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        EXPECT_EQ(c.points(), 0u);

        const json first = c.post_json("/api/process-image", process_body(grace, kEventA, "p1"));
        EXPECT_EQ(first["success"], true);
        EXPECT_EQ(first["faces_detected"], 1);
        grace_embedding = first["faces"][0]["embedding"];
        c.post_json("/api/process-image", process_body(messi, kEventA, "p2"));
        c.post_json("/api/process-image", process_body(pair, kEventB, "p3"));
        // One vector for p1, one for p2 and two for p3, the picture with both people.
        EXPECT_EQ(c.points(), 4u);

        // Processing a photo again replaces its vectors.
        c.post_json("/api/process-image", process_body(grace, kEventA, "p1"));
        EXPECT_EQ(c.points(), 4u);

        // Progress counts finished calls, not distinct photos: event A saw p1, p2 and p1 again,
        // hence 3, while it holds only two vectors.
        const json progress = c.get("/events/" + kEventA + "/progress");
        EXPECT_EQ(progress["status"], "completed");
        EXPECT_EQ(progress["total"], 3);
        EXPECT_EQ(progress["processed"], 3);

        // The limit of 2 cuts four stored vectors to the best two: the portrait itself, then the
        // same woman's face in p3. The other person's two vectors must rank below both.
        const json hits = c.post_json("/api/qdrant/search", json{{"embedding", grace_embedding}, {"limit", 2}}.dump());
        ASSERT_EQ(hits["results"].size(), 2u);
        EXPECT_GT(hits["results"][0]["similarity"].get<double>(), 0.99);
        EXPECT_EQ(hits["results"][1]["photo_id"], "p3"); // her face in the side-by-side photo
        EXPECT_GT(hits["results"][1]["similarity"].get<double>(), 0.9);

        // An unknown id is passed over without an error and not counted, so two ids give a count
        // of 1.
        EXPECT_EQ(c.post_json("/api/qdrant/delete-photos", json{{"photo_ids", {"p2", "unknown"}}}.dump())["deleted"],
                  1);
        EXPECT_EQ(c.points(), 3u);

        // An empty event id deletes nothing, rather than everything.
        c.del("/api/qdrant/delete-event/", 400);
        EXPECT_EQ(c.points(), 3u);

        // The count is in vectors, not photos: event B holds only p3, which has two faces.
        // Deleting it again is no error and gives 0.
        EXPECT_EQ(c.del("/api/qdrant/delete-event/" + kEventB)["deleted"], 2);
        EXPECT_EQ(c.points(), 1u);
        EXPECT_EQ(c.del("/api/qdrant/delete-event/" + kEventB)["deleted"], 0);

        // The vectors are on disk before the answer: a hard kill loses none, and
        // a record torn by the kill is ignored.
        server.kill_hard();
        for (const auto& entry : fs::directory_iterator(data / "face-data/vectors")) {
            // rfind with position 0 can match only at the start, so this tests for the prefix.
            if (entry.path().filename().string().rfind("journal-", 0) == 0) {
                // The explicit length of 8 is needed, since the text contains zero bytes and would
                // otherwise end at the first. The stream is a temporary, so it is closed, and the
                // bytes written, before the next sidecar starts.
                std::ofstream(entry.path(), std::ios::binary | std::ios::app) << std::string("\x40\x00\x00\x00junk", 8);
            }
        }
    }
    {
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        // Only p1 is left, after 4 - 1 - 2, and the torn bytes must add nothing to it.
        EXPECT_EQ(c.points(), 1u);
        const json hits = c.post_json("/api/qdrant/search", json{{"embedding", grace_embedding}}.dump());
        ASSERT_EQ(hits["results"].size(), 1u);
        EXPECT_EQ(hits["results"][0]["photo_id"], "p1");

        c.post_json("/api/process-image", process_body(messi, kEventB, "p4"));
        EXPECT_EQ(c.points(), 2u);
        // Counts both p1, read back from disk, and p4, stored since the restart. The third sidecar
        // then checks that the clearing lasts as well.
        EXPECT_EQ(c.del("/api/qdrant/clear-all")["deleted"], 2);
        EXPECT_EQ(c.points(), 0u);
        server.stop();
    }
    {
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        EXPECT_EQ(Client(server.port()).points(), 0u);
    }
    fs::remove_all(data);
}

// A snapshot cut through its last point: the photo it lost is listed, also
// across a start before the program has acknowledged it, and only until then.
TEST(SidecarStore, PhotosATornSnapshotLostAreListedUntilAcknowledged) {
    const fs::path data = scratch_path("veldana-sidecar-torn-");
    // Gives the ids in the order the sidecar lists them; comparing two such lists also compares
    // their order.
    auto lost = [](Client& c) {
        std::vector<std::string> ids;
        const json answer = c.get("/api/qdrant/lost-photos");
        for (const auto& p : answer["photos"]) ids.push_back(p["photo_id"]);
        return ids;
    };
    {
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        c.post_json("/api/process-image", process_body(fixture_bytes("grace_hopper_512x512.jpg"), kEventA, "p1"));
        c.post_json("/api/process-image", process_body(fixture_bytes("messi5.jpg"), kEventA, "p2"));
        EXPECT_TRUE(lost(c).empty());
        server.stop();
    }
    { // folds the journal into the snapshot
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        server.stop();
    }
    const fs::path snapshot = data / "face-data/vectors/snapshot.bin";
    // Done while no sidecar runs, after the second one has stopped, so that the next start is the
    // first to meet the cut.
    fs::resize_file(snapshot, fs::file_size(snapshot) - 1000);
    std::vector<std::string> first;
    // The lost id is taken from the first start rather than assumed to be p2, so the test does not
    // rely on the order of points in the snapshot. Only the second round really compares, since
    // the first sets `first` itself.
    for (int start = 0; start < 2; ++start) {
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        EXPECT_EQ(c.points(), 1u);
        const auto ids = lost(c);
        ASSERT_EQ(ids.size(), 1u) << "start " << start;
        if (start == 0) first = ids;
        EXPECT_EQ(ids, first) << "kept as it was across a start";
        server.stop();
    }
    {
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        // Acknowledges exactly the ids that were listed. The start after this one shows that the
        // acknowledgement is kept on disk too, and not just in memory.
        EXPECT_EQ(c.post_json("/api/qdrant/lost-photos/ack", json{{"photo_ids", first}}.dump())["remaining"], 0);
        EXPECT_TRUE(lost(c).empty());
        server.stop();
    }
    {
        SidecarProcess server(Env{}, data);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        EXPECT_TRUE(lost(c).empty());
    }
    fs::remove_all(data);
}

// A small file system of its own, made full by a filler file and freed again.
class SmallDisk {
public:
    // Mounting needs privileges, and a refusal is not an error here: it only leaves mounted()
    // false. Callers must check that before fill().
    SmallDisk() : dir_(scratch_path("veldana-sidecar-disk-")) {
        fs::create_directories(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    ~SmallDisk() {
        // Detaching works even while a process still has files open there, where a plain unmount
        // would fail as busy. It has to come before remove_all, because a mount point cannot be
        // removed. The error_code form keeps the destructor from throwing.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool mounted() const { return mounted_; }
    const fs::path& dir() const { return dir_; }
    // Writes blocks of 64 KiB until one fails, at most 128 of them on 8 MiB. Flushing after each
    // block brings the failure out at once instead of leaving it in the stream's buffer. Without
    // the mount this would fill the disk that holds the scratch folder.
    void fill() {
        std::ofstream out(dir_ / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {}
    }
    void free() { fs::remove(dir_ / "filler"); }

private:
    fs::path dir_;
    bool mounted_ = false;
};

TEST(SidecarStore, AFullDiskIsSaidOnHealthAndStoringResumesOnceSpaceReturns) {
    // Declared before the sidecars, so it is destroyed after them and the file system outlasts
    // both.
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "needs to mount a tmpfs (root in a container that allows it)";
    const Env env{{"VELDANA_SIDECAR_DATA", disk.dir().string()}};
    const std::string grace = fixture_bytes("grace_hopper_512x512.jpg");
    const std::string messi = fixture_bytes("messi5.jpg");
    {
        SidecarProcess server(env);
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        disk.fill();
        const json refused = c.post_json("/api/process-image", process_body(grace, kEventA, "p1"), 500);
        EXPECT_NE(refused.value("error", "").find("No space left on device"), std::string::npos) << refused.dump();
        // The failed write has to show on /health as well, with the same reason, so that a caller
        // who did not send the photo can learn of it.
        const json health = c.get("/health", 503);
        EXPECT_EQ(health["status"], "cannot_write");
        EXPECT_NE(health.value("error", "").find("No space left on device"), std::string::npos) << health.dump();

        disk.free();
        // Stored by the same process, without a restart. It is this successful write that comes
        // before /health is expected to be healthy again.
        EXPECT_EQ(c.post_json("/api/process-image", process_body(messi, kEventA, "p2"))["faces_detected"], 1);
        EXPECT_EQ(c.get("/health")["status"], "healthy");
        // Only p2 counts: the refused p1 must have left no vector behind. The hard kill that
        // follows gives the sidecar no chance to tidy its files, so the next start reads them as
        // they were.
        EXPECT_EQ(c.points(), 1u);
        server.kill_hard();
    }
    // The append the full disk cut short was cut off again: the record after it is read.
    SidecarProcess server(env);
    ASSERT_TRUE(server.wait_healthy()) << server.output();
    Client c(server.port());
    EXPECT_EQ(c.points(), 1u);
}

TEST(SidecarStore, ConcurrentImagesAllLand) {
    SidecarProcess server;
    ASSERT_TRUE(server.wait_healthy()) << server.output();
    const std::string grace = fixture_bytes("grace_hopper_512x512.jpg");
    std::vector<std::thread> workers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        // Each photo id is then distinct, c0 to c7; a repeated id would replace vectors and leave
        // fewer than eight. Each thread also has its own HTTP client.
        workers.emplace_back([&, i] {
            httplib::Client http("127.0.0.1", server.port());
            http.set_read_timeout(60);
            auto res = http.Post("/api/process-image", process_body(grace, kEventA, "c" + std::to_string(i)),
                                 "application/json");
            if (res && res->status == 200) ++ok;
        });
    }
    // All threads are joined before the counter is read, and before the locals they refer to go
    // out of scope.
    for (auto& w : workers) w.join();
    EXPECT_EQ(ok.load(), 8);
    Client c(server.port());
    EXPECT_EQ(c.points(), 8u);
    const json progress = c.get("/events/" + kEventA + "/progress");
    // A count updated without care for the other requests could end below 8 here even with all
    // eight vectors stored.
    EXPECT_EQ(progress["processed"], 8);
    EXPECT_EQ(progress["status"], "completed");
}

// Each block starts a sidecar with its own environment. Where FAULT_PATHS is set it confines the
// fault to one path, so that the health check and the other calls still get true answers.
TEST(SidecarFaults, SwitchesInTheEnvironment) {
    const std::string body = process_body(fixture_bytes("grace_hopper_512x512.jpg"), kEventA, "p1");
    {
        SCOPED_TRACE("error status on one path");
        SidecarProcess server(
            Env{{"VELDANA_SIDECAR_FAULT_STATUS", "503"}, {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"}});
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        c.post_json("/api/process-image", body, 503);
        // A call that was answered with the injected error must not have stored its face.
        EXPECT_EQ(c.points(), 0u);
    }
    {
        SCOPED_TRACE("malformed body");
        SidecarProcess server(
            Env{{"VELDANA_SIDECAR_FAULT_MALFORMED", "1"}, {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"}});
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        // Posted through the HTTP client directly, since Client::call would fail the test on a
        // body that is not JSON.
        auto res = c.http.Post("/api/process-image", body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(json::parse(res->body, nullptr, false).is_discarded());
    }
    {
        SCOPED_TRACE("slow answer");
        SidecarProcess server(
            Env{{"VELDANA_SIDECAR_FAULT_DELAY_MS", "700"}, {"VELDANA_SIDECAR_FAULT_PATHS", "/api/qdrant/status"}});
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        const auto start = std::chrono::steady_clock::now();
        c.get("/api/qdrant/status");
        // Only the lower bound is checked, as a busy machine may add any amount to the delay.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    }
    {
        SCOPED_TRACE("exit after N requests, and a line that is not UTF-8");
        SidecarProcess server(Env{{"VELDANA_SIDECAR_FAULT_EXIT_AFTER", "3"},
                                  {"VELDANA_SIDECAR_FAULT_EXIT_CODE", "7"},
                                  {"VELDANA_SIDECAR_FAULT_BAD_UTF8", "1"}});
        // Waits for a line of output instead of asking /health, because such requests would use up
        // some of the three that are allowed.
        ASSERT_TRUE(server.wait_output("models loaded")) << server.output();
        Client c(server.port());
        c.get("/health");
        c.get("/api/qdrant/status");
        c.get("/api/qdrant/status"); // request 3 is still answered
        EXPECT_EQ(server.wait_exit(10), 7);
        const std::string out = server.output();
        // The byte 0xFF never occurs in valid UTF-8, so finding it shows that the odd line was
        // written and came through unchanged.
        EXPECT_NE(out.find('\xff'), std::string::npos);
        // One log line per request.
        std::size_t lines = 0;
        // Counts the places where the quoted request ends and status 200 follows. Each search
        // starts one past the last match so that it moves on.
        for (std::size_t at = out.find("\" 200 "); at != std::string::npos; at = out.find("\" 200 ", at + 1)) ++lines;
        EXPECT_EQ(lines, 3u);
    }
    {
        SCOPED_TRACE("health waits for the models");
        test::ScratchDir scratch("veldana-sidecar-hold-");
        // The models are held back for as long as this file exists, so the test decides when
        // loading may go on and needs no timed wait. The file must exist before the sidecar
        // starts.
        const auto hold = scratch.dir / "hold-models";
        std::ofstream{hold}.put('\n');
        SidecarProcess server(Env{{"VELDANA_SIDECAR_FAULT_STARTUP_HOLD_WHILE", hold.string()}});
        ASSERT_TRUE(server.wait_output("listening on")) << server.output();
        Client c(server.port());
        // The port already answers, but /health must say 503 until the models are there.
        c.get("/health", 503);
        std::filesystem::remove(hold);
        EXPECT_TRUE(server.wait_healthy());
    }
    {
        SCOPED_TRACE("extra allowed origin");
        SidecarProcess server(Env{{"VELDANA_SIDECAR_ORIGINS", "http://127.0.0.1:4321"}});
        ASSERT_TRUE(server.wait_healthy()) << server.output();
        Client c(server.port());
        auto res = c.http.Get("/health", {{"Origin", "http://127.0.0.1:4321"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:4321");
    }
}

TEST(SidecarStart, RefusesAPortInUseAndBadSettings) {
    SidecarProcess first;
    ASSERT_TRUE(first.wait_healthy()) << first.output();
    // A second sidecar on the same port must fail, not share it.
    SidecarProcess second(Env{{"PORT", std::to_string(first.port())}});
    // Exit code 2 is expected both for the port in use and for the bad setting below.
    EXPECT_EQ(second.wait_exit(10), 2);

    // Text that is not a number must stop the start, not be taken as 0 or as a switch left off.
    SidecarProcess bad(Env{{"VELDANA_SIDECAR_FAULT_STATUS", "abc"}});
    EXPECT_EQ(bad.wait_exit(10), 2);
}

} // namespace
} // namespace veldana::test
