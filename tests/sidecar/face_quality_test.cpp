// How well the sidecar finds faces in real photos, over HTTP: faces of 24 and
// 32 pixels in landscape and portrait frames, hand-boxed faces with nothing
// beside them, photos turned by their EXIF orientation, and boxes that are no
// face. Each case prints its figures.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "peers/sidecar_process.hpp"
#include "support/exif_block.hpp"
#include "support/files.hpp"

namespace veldana::test {
namespace {

using json = nlohmann::json;

struct Face {
    cv::Rect2f box;
    std::vector<float> embedding;
};

std::string jpeg(const cv::Mat& bgr, int quality = 90) {
    std::vector<uchar> out;
    cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, quality});
    return std::string(out.begin(), out.end());
}

cv::Mat fixture(const std::string& name) { return cv::imread(face_fixture(name).string(), cv::IMREAD_COLOR); }

// A found box on a face: its centre in the face's box, its width within a factor 2.
bool on_face(const cv::Rect2f& found, const cv::Rect2f& face) {
    const float ratio = found.width / face.width;
    return face.contains(cv::Point2f(found.x + found.width / 2, found.y + found.height / 2)) && ratio > 0.5f &&
           ratio < 2.0f;
}

struct Count {
    int found = 0, total = 0, beside = 0; // faces found, faces, boxes on no face
};

Count count(const std::vector<Face>& found, const std::vector<cv::Rect2f>& faces) {
    Count c;
    std::vector<bool> used(found.size(), false);
    for (const cv::Rect2f& face : faces) {
        ++c.total;
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (!used[i] && on_face(found[i].box, face)) {
                used[i] = true;
                ++c.found;
                break;
            }
        }
    }
    for (bool u : used) c.beside += u ? 0 : 1;
    return c;
}

class FaceQuality : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new SidecarProcess();
        ASSERT_TRUE(server_->wait_healthy()) << server_->output();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_ || server_->pid() <= 0) GTEST_SKIP() << "no sidecar";
    }

    static std::vector<Face> faces(const std::string& bytes) {
        httplib::Client http("127.0.0.1", server_->port());
        http.set_read_timeout(60);
        httplib::MultipartFormDataItems items = {{"file", bytes, "image.jpg", "image/jpeg"}};
        auto res = http.Post("/api/process-image", items);
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body.substr(0, 300) : "no answer");
        std::vector<Face> out;
        if (!res || res->status != 200) return out;
        const json body = json::parse(res->body);
        for (const json& f : body["faces"]) {
            const auto b = f["bbox"].get<std::vector<float>>();
            out.push_back({cv::Rect2f(b[0], b[1], b[2] - b[0], b[3] - b[1]), f["embedding"].get<std::vector<float>>()});
        }
        return out;
    }

    static SidecarProcess* server_;
};
SidecarProcess* FaceQuality::server_ = nullptr;

// Twelve faces of six people cut from real photos with some of their
// surroundings, each 64 pixels wide at the box the sidecar found for it in the
// whole photo (tests/fixtures/faces/SOURCES.md). Every face costs the sidecar
// its embedding, so the frames hold these few.
std::vector<std::pair<cv::Mat, cv::Rect2f>> cut_faces() {
    const cv::Rect2f boxes[12] = {{34.5f, 9.6f, 64, 73.6f},  {62.2f, 31.3f, 64, 104.5f}, {53.0f, 27.3f, 64, 94.5f},
                                  {43.6f, 27.3f, 64, 84.0f}, {27.6f, 23.5f, 64, 66.2f},  {58.4f, 34.6f, 64, 100.5f},
                                  {46.1f, 19.2f, 64, 86.7f}, {52.0f, 37.3f, 64, 93.2f},  {48.0f, 35.1f, 64, 100.2f},
                                  {47.3f, 35.6f, 64, 87.9f}, {62.6f, 17.1f, 64, 104.9f}, {28.7f, 27.0f, 64, 67.3f}};
    std::vector<std::pair<cv::Mat, cv::Rect2f>> out;
    for (int i = 0; i < 12; ++i)
        out.emplace_back(fixture("facerec_crop_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg"),
                         boxes[i]);
    return out;
}

TEST_F(FaceQuality, SmallFacesAreFoundInLandscapeAndPortraitFrames) {
    const auto crops = cut_faces();
    // The faces at 24 and 32 pixels wide on a grey frame of a size photos
    // arrive at after the 1280 px cap, landscape and portrait, as JPEG 85.
    const int sizes[] = {24, 32};
    const int floor_percent[] = {80, 90};
    for (const cv::Size shape : {cv::Size(1280, 960), cv::Size(960, 1280)}) {
        cv::Mat frame(shape, CV_8UC3, cv::Scalar(128, 128, 128));
        std::vector<cv::Rect2f> placed[2];
        int x = 8, y = 8;
        for (int k = 0; k < 2; ++k) {
            for (const auto& [crop, face] : crops) {
                const int cell = sizes[k] * 5;
                if (x + cell > shape.width) {
                    x = 8;
                    y += cell;
                }
                const double s = sizes[k] / face.width;
                cv::Mat small;
                cv::resize(crop, small, cv::Size(), s, s, cv::INTER_AREA);
                small.copyTo(frame(cv::Rect(x, y, small.cols, small.rows)));
                placed[k].emplace_back(float(x) + face.x * float(s), float(y) + face.y * float(s),
                                       face.width * float(s), face.height * float(s));
                x += cell;
            }
        }
        const auto found = faces(jpeg(frame, 85));
        std::vector<cv::Rect2f> all = placed[0];
        all.insert(all.end(), placed[1].begin(), placed[1].end());
        EXPECT_EQ(count(found, all).beside, 0) << shape.width << "x" << shape.height;
        for (int k = 0; k < 2; ++k) {
            const Count n = count(found, placed[k]);
            const double percent = 100.0 * n.found / n.total;
            std::printf("faces of %d px in a %dx%d frame: %d of %d found (%.0f %%)\n", sizes[k], shape.width,
                        shape.height, n.found, n.total, percent);
            EXPECT_GE(percent, floor_percent[k]) << sizes[k] << " px, " << shape.width << "x" << shape.height;
        }
    }
}

TEST_F(FaceQuality, ABigGroupPhotoFindsItsBackRowsAndEveryFaceOfItsScaledCopy) {
    // A camera's 24-megapixel group photo whose 24 faces (the twelve and their
    // mirror images) are 56 pixels wide: 12 at the 1280 px level, where the
    // back rows of a group are lost, and its copy scaled to that size.
    constexpr float kWidth = 56;
    const auto crops = cut_faces();
    cv::Mat photo(4000, 6000, CV_8UC3, cv::Scalar(96, 112, 120));
    std::vector<cv::Rect2f> placed;
    for (int i = 0; i < 24; ++i) {
        const auto& [crop, face] = crops[std::size_t(i % 12)];
        cv::Mat scaled;
        const double s = kWidth / face.width;
        cv::resize(crop, scaled, cv::Size(), s, s, cv::INTER_CUBIC);
        if (i >= 12) cv::flip(scaled, scaled, 1);
        const cv::Rect2f box(i >= 12 ? float(scaled.cols) - face.x * float(s) - kWidth : face.x * float(s),
                             face.y * float(s), kWidth, face.height * float(s));
        const int x = 300 + (i % 8) * 700, y = 600 + (i / 8) * 1100;
        scaled.copyTo(photo(cv::Rect(x, y, scaled.cols, scaled.rows)));
        placed.emplace_back(float(x) + box.x, float(y) + box.y, box.width, box.height);
    }
    const auto big = faces(jpeg(photo, 90));
    cv::Mat copy;
    const float k = 1280.f / 6000.f;
    cv::resize(photo, copy, cv::Size(1280, 853), 0, 0, cv::INTER_AREA);
    std::vector<cv::Rect2f> placed_in_copy;
    for (const cv::Rect2f& b : placed) placed_in_copy.emplace_back(b.x * k, b.y * k, b.width * k, b.height * k);
    const auto small = faces(jpeg(copy, 90));
    const Count in_big = count(big, placed), in_copy = count(small, placed_in_copy);
    std::printf("24 faces of %.0f px in a 6000x4000 photo: %d found, %d boxes on no face; in its 1280 px copy %d\n",
                double(kWidth), in_big.found, in_big.beside, in_copy.found);
    EXPECT_GE(in_big.found, 22);
    EXPECT_GE(in_big.found, in_copy.found);
    EXPECT_EQ(in_big.beside, 0);
    // Every face the copy has, the photo has in the same place.
    for (const Face& f : small) {
        const cv::Rect2f at(f.box.x / k, f.box.y / k, f.box.width / k, f.box.height / k);
        bool same = false;
        for (const Face& b : big) same = same || (b.box & at).area() > 0.5f * at.area();
        EXPECT_TRUE(same) << "a face of the copy at " << at.x << "," << at.y << " is not in the photo";
    }
}

TEST_F(FaceQuality, HandBoxedFacesAreFoundAndNothingElse) {
    // Boxes drawn by hand (dlib's examples; ours for the two friends at a table,
    // one in glasses, one turned a little, whose crops read a little less alike
    // mirrored than a frontal face's); the ghosts a detector finds in them are a
    // hand on a hip, glasses and hair; fruit and dogs have no face at all.
    const struct {
        const char* name;
        std::vector<cv::Rect2f> faces;
    } cases[] = {
        {"dlib_2008_002470.jpg",
         {{274, 181, 52, 53},
          {55, 156, 44, 44},
          {146, 166, 37, 37},
          {329, 55, 44, 44},
          {233, 74, 44, 44},
          {178, 86, 37, 37}}},
        {"dlib_2009_004587.jpg", {{154, 46, 75, 76}, {266, 280, 63, 63}}},
        {"faceapi_bbt2.jpg", {{95, 125, 85, 95}, {385, 120, 70, 100}, {2, 92, 48, 68}}},
        {"faceapi_bernadette__bernadette1.png", {{0, 0, 150, 150}}},
        {"faceapi_bernadette__bernadette5.png", {{0, 0, 150, 150}}},
        {"fruits.jpg", {}},
        {"dlib_dogs.jpg", {}},
    };
    for (const auto& c : cases) {
        const Count n = count(faces(read_file(face_fixture(c.name))), c.faces);
        std::printf("%s: %d of %d faces found, %d boxes on no face\n", c.name, n.found, n.total, n.beside);
        EXPECT_EQ(n.found, n.total) << c.name;
        EXPECT_EQ(n.beside, 0) << c.name;
    }
}

TEST_F(FaceQuality, APhotoTurnedByItsOrientationGivesTheUprightFaces) {
    const cv::Mat upright = fixture("dlib_2008_002470.jpg");
    const auto reference = faces(jpeg(upright));
    ASSERT_EQ(reference.size(), 6u);
    // The pixels a camera stores for each tag, which the tag turns upright again.
    const std::pair<std::uint16_t, int> turns[] = {
        {3, cv::ROTATE_180}, {6, cv::ROTATE_90_COUNTERCLOCKWISE}, {8, cv::ROTATE_90_CLOCKWISE}};
    for (const auto& [tag, rotation] : turns) {
        cv::Mat stored;
        cv::rotate(upright, stored, rotation);
        const auto turned = faces(with_orientation(jpeg(stored), tag));
        int same = 0;
        for (const Face& r : reference) {
            for (const Face& t : turned) {
                double dot = 0;
                for (std::size_t i = 0; i < r.embedding.size(); ++i) dot += double(r.embedding[i]) * t.embedding[i];
                if ((r.box & t.box).area() > 0.5f * r.box.area() && dot > 0.8) {
                    ++same;
                    break;
                }
            }
        }
        std::printf("orientation %u: %d of %zu faces as upright, %zu found\n", unsigned(tag), same, reference.size(),
                    turned.size());
        EXPECT_EQ(same, int(reference.size())) << "orientation " << tag;
        EXPECT_EQ(turned.size(), reference.size()) << "orientation " << tag;
    }
}

} // namespace
} // namespace veldana::test
