// How well the sidecar finds faces in real crowd photos with hand-drawn boxes
// (parades, dancing, interviews, couples, family groups: ../shared/faces-wider,
// whose licence allows measuring here and nothing more, so the photos are read
// where they lie and never copied). Each photo is posted whole, as the face
// queue posts it; a face counts as found when a box overlaps it with IoU 0.5.
// Prints the figures; skipped where the folder is not beside the repository.
// Every third photo by default, which keeps CI's run short; every one with
// VELDANA_WIDER_ALL=1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "peers/sidecar_process.hpp"
#include "support/files.hpp"

namespace veldana::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct Labelled {
    cv::Rect2f box;
    bool clear = false;  // blur at most normal, no occlusion, a typical pose
    bool hidden = false; // turned or partly hidden
    bool counted = true; // the benchmark's own "invalid" is not
};

struct Photo {
    fs::path path;
    std::vector<Labelled> faces;
};

fs::path wider_dir() { return source_dir().parent_path() / "shared/faces-wider"; }

// Every `step`-th of the photos: every one with VELDANA_WIDER_ALL=1, else every `step`.
std::size_t stride(std::size_t step) {
    const char* all = std::getenv("VELDANA_WIDER_ALL");
    return all && std::string_view(all) == "1" ? 1 : step;
}

std::vector<Photo> wider_photos() {
    std::vector<Photo> photos;
    const json labels = json::parse(read_file(wider_dir() / "faces.json"));
    for (const auto& [name, v] : labels.items()) {
        Photo p{wider_dir() / name, {}};
        for (const json& f : v["faces"]) {
            const auto b = f["box"].get<std::vector<float>>();
            p.faces.push_back({cv::Rect2f(b[0], b[1], b[2] - b[0], b[3] - b[1]),
                               f["blur"] <= 1 && f["occlusion"] == 0 && f["pose"] == 0,
                               f["pose"] == 1 || f["occlusion"] >= 1, f["invalid"] == 0});
        }
        photos.push_back(std::move(p));
    }
    std::sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.path < b.path; });
    return photos;
}

float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float all = a.area() + b.area() - inter;
    return all > 0 ? inter / all : 0;
}

std::string jpeg(const cv::Mat& bgr) {
    std::vector<uchar> out;
    cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, 90});
    return std::string(out.begin(), out.end());
}

class Posting {
public:
    explicit Posting(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(300); }

    // The boxes the sidecar answers for the bytes, as the queue posts a photo
    // (base64 JSON with its ids); `ms` gets the call's time.
    std::vector<cv::Rect2f> post(const std::string& bytes, double& ms) {
        const std::string encoded = data_url("", std::vector<std::uint8_t>(bytes.begin(), bytes.end())).substr(1);
        const json body = {{"image_data", encoded},
                           {"studio_id", "5f0c0ffee0000000000000a1"},
                           {"event_id", "5f0c0ffee0000000000000e1"},
                           {"photo_id", "5f0c0ffee00000000000" + hex4(next_++)}};
        const auto start = std::chrono::steady_clock::now();
        auto res = http_.Post("/api/process-image", body.dump(), "application/json");
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body.substr(0, 300) : "no answer");
        std::vector<cv::Rect2f> boxes;
        if (!res || res->status != 200) return boxes;
        const json answer = json::parse(res->body);
        for (const json& f : answer["faces"]) {
            const auto b = f["bbox"].get<std::vector<float>>();
            boxes.emplace_back(b[0], b[1], b[2] - b[0], b[3] - b[1]);
        }
        return boxes;
    }

private:
    static std::string hex4(int n) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04x", n & 0xffff);
        return buf;
    }

    httplib::Client http_;
    int next_ = 0;
};

struct Rate {
    int found = 0, total = 0;
    void add(bool hit) {
        found += hit;
        ++total;
    }
    double value() const { return total ? double(found) / total : 0; }
};

// Recall per width band, of clear faces and of all counted ones, and the
// boxes that overlap no labelled face (IoU under 0.3).
struct Tally {
    std::map<std::string, Rate> rates;
    int boxes = 0, beside = 0;

    void add(const Photo& photo, const std::vector<cv::Rect2f>& found) {
        boxes += int(found.size());
        for (const cv::Rect2f& b : found) {
            bool near = false;
            for (const Labelled& f : photo.faces) near = near || iou(b, f.box) >= 0.3f;
            beside += !near;
        }
        // One box for one face, the best overlaps first.
        std::vector<std::tuple<float, std::size_t, std::size_t>> pairs;
        for (std::size_t i = 0; i < found.size(); ++i)
            for (std::size_t j = 0; j < photo.faces.size(); ++j)
                if (const float o = iou(found[i], photo.faces[j].box); o >= 0.5f) pairs.emplace_back(o, i, j);
        std::sort(pairs.rbegin(), pairs.rend());
        std::vector<bool> box_used(found.size(), false), face_hit(photo.faces.size(), false);
        for (const auto& [o, i, j] : pairs) {
            if (box_used[i] || face_hit[j]) continue;
            box_used[i] = true;
            face_hit[j] = true;
        }
        for (std::size_t j = 0; j < photo.faces.size(); ++j) {
            const Labelled& f = photo.faces[j];
            const float w = f.box.width;
            if (!f.counted || w < 24) continue;
            const char* band = w < 32 ? "24-32" : w < 48 ? "32-48" : w < 64 ? "48-64" : "64+";
            rates[std::string("all ") + band].add(face_hit[j]);
            rates[w < 48 ? "all 24-48" : "all 48+"].add(face_hit[j]);
            if (f.clear) {
                rates[std::string("clear ") + band].add(face_hit[j]);
                if (w >= 48) rates["clear 48+"].add(face_hit[j]);
            }
            if (f.hidden && w >= 48) rates["turned or hidden 48+"].add(face_hit[j]);
        }
    }

    void print(const char* what) const {
        std::printf("%s: %d boxes, %d on no labelled face (%.3f)\n", what, boxes, beside,
                    boxes ? double(beside) / boxes : 0.0);
        for (const auto& [name, r] : rates)
            std::printf("  %-22s %.3f (%d of %d)\n", name.c_str(), r.value(), r.found, r.total);
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class FaceWider : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(wider_dir() / "faces.json")) return;
        server_ = new SidecarProcess();
        ASSERT_TRUE(server_->wait_healthy()) << server_->output();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << wider_dir() << " is not here";
    }

    static SidecarProcess* server_;
};
SidecarProcess* FaceWider::server_ = nullptr;

TEST_F(FaceWider, CrowdPhotosAtTheirOwnSizeAndAt6000Pixels) {
    Posting sidecar(server_->port());
    const std::vector<Photo> photos = wider_photos();
    Tally own;
    std::vector<double> own_ms;
    for (std::size_t i = 0; i < photos.size(); i += stride(3)) {
        double ms = 0;
        own.add(photos[i], sidecar.post(read_file(photos[i].path), ms));
        own_ms.push_back(ms);
    }
    std::printf("%zu of the %zu photos\n", own_ms.size(), photos.size());
    own.print("crowd photos as they are (about 1024 px wide)");
    std::printf("  time per photo: median %.0f ms\n", median(own_ms));

    // A sixth of them (an eighteenth by default) as a camera's 24-megapixel photo:
    // 6000 px wide, each face six times as large; their clear faces against
    // the same photos' own.
    Tally small, big;
    std::vector<double> big_ms;
    for (std::size_t i = 0; i < photos.size(); i += 6 * stride(3)) {
        const Photo& p = photos[i];
        const std::string bytes = read_file(p.path);
        double ms = 0;
        small.add(p, sidecar.post(bytes, ms));
        const cv::Mat photo = cv::imread(p.path.string(), cv::IMREAD_COLOR);
        const double k = 6000.0 / photo.cols;
        cv::Mat large;
        cv::resize(photo, large, cv::Size(), k, k, cv::INTER_CUBIC);
        std::vector<cv::Rect2f> found = sidecar.post(jpeg(large), ms);
        for (cv::Rect2f& b : found)
            b = cv::Rect2f(b.x / float(k), b.y / float(k), b.width / float(k), b.height / float(k));
        big.add(p, found);
        big_ms.push_back(ms);
    }
    auto clear = [](const Tally& t) {
        Rate all;
        for (const char* band : {"clear 24-32", "clear 32-48", "clear 48-64", "clear 64+"}) {
            auto it = t.rates.find(band);
            if (it == t.rates.end()) continue;
            all.found += it->second.found;
            all.total += it->second.total;
        }
        return all;
    };
    const Rate at_own = clear(small), at_6000 = clear(big);
    std::printf("the same %zu photos at 6000 px: clear faces %.3f (%d of %d) against %.3f at their own size; "
                "%d boxes on no face of %d; time per photo: median %.0f ms\n",
                big_ms.size(), at_6000.value(), at_6000.found, at_6000.total, at_own.value(), big.beside, big.boxes,
                median(big_ms));
}

TEST_F(FaceWider, PhotosWithoutPeople) {
    // The fixtures' photos without a person, and a desktop's wallpapers
    // (landscapes, plants, patterns) where they are installed: every third
    // one by default.
    std::vector<fs::path> files = {face_fixture("fruits.jpg"), face_fixture("dlib_dogs.jpg")};
    const fs::path walls = "/usr/share/wallpapers";
    std::error_code ec;
    if (fs::is_directory(walls, ec)) {
        std::vector<fs::path> themes;
        for (const auto& theme : fs::directory_iterator(walls, ec)) themes.push_back(theme.path());
        std::sort(themes.begin(), themes.end());
        for (std::size_t t = 0; t < themes.size(); t += stride(3)) {
            const fs::path& theme = themes[t];
            const fs::path images = theme / "contents/images";
            fs::path largest;
            std::uintmax_t size = 0;
            for (const auto& f : fs::directory_iterator(images, ec)) {
                if (f.file_size(ec) > size) {
                    size = f.file_size(ec);
                    largest = f.path();
                }
            }
            if (!largest.empty()) files.push_back(largest);
        }
    }
    Posting sidecar(server_->port());
    int boxes = 0;
    for (const fs::path& f : files) {
        cv::Mat photo = cv::imread(f.string(), cv::IMREAD_COLOR);
        if (photo.empty()) continue;
        const double k = std::min(1.0, 1600.0 / std::max(photo.cols, photo.rows));
        if (k < 1) cv::resize(photo, photo, cv::Size(), k, k, cv::INTER_AREA);
        double ms = 0;
        const auto found = sidecar.post(jpeg(photo), ms);
        for (const cv::Rect2f& b : found)
            std::printf("  box on %s: %.0f,%.0f %.0fx%.0f\n", f.c_str(), b.x, b.y, b.width, b.height);
        boxes += int(found.size());
    }
    std::printf("photos without people: %d boxes on %zu photos\n", boxes, files.size());
}

} // namespace
} // namespace veldana::test
