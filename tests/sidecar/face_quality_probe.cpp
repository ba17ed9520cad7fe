// Measures the face sidecar on a labelled photo folder (labels.json beside the
// photos: identity, kind, hand-drawn face boxes) through a running sidecar:
// recall per face size and frame shape, EXIF-turned copies on each path that
// sends a photo, ghost boxes, and greedy grouping. A development tool, not a
// test: it reads the folder named on its command line.
//
//   face_quality_probe <folder> <sidecar port>
#include "face/detection.hpp"
#include "storage/image.hpp"
#include "support/exif_block.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace detection = veldana::face::detection;
namespace img = veldana::storage::image;
using json = nlohmann::json;

// box starts out in the pixel space of the JPEG that was posted. Only scaled() converts it to the
// loaded image's pixels, so boxes from different paths may be compared only once they share one
// space.
struct Face {
    cv::Rect2f box;
    float confidence = 0;
    std::vector<float> embedding;
};

// A file that cannot be opened yields an empty string, not an error. For labels.json that makes
// json::parse throw, which ends the run before any request is sent.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string jpeg(const cv::Mat& bgr, int quality) {
    std::vector<uchar> out;
    cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, quality});
    return std::string(out.begin(), out.end());
}

class Sidecar {
public:
    // The long read timeout leaves room for large photos: a timed-out request would come back as
    // an empty face list and lower the recall figures.
    explicit Sidecar(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(300); }

    // The sidecar alone: the bytes as they are.
    std::vector<Face> file(const std::string& bytes, double* ms = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        httplib::MultipartFormDataItems items = {{"file", bytes, "image.jpg", "image/jpeg"}};
        auto res = http_.Post("/api/process-image", items);
        if (ms) *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::vector<Face> faces;
        // A failed request returns the same empty list as a photo without faces, so callers count
        // it as misses. The line on stderr is the only way to tell the two apart. res is false
        // when no HTTP answer arrived at all, hence the check before its body is read.
        if (!res || res->status != 200) {
            std::fprintf(stderr, "sidecar: %s\n", res ? res->body.substr(0, 200).c_str() : "no answer");
            return faces;
        }
        const json body = json::parse(res->body);
        for (const json& f : body["faces"]) {
            Face face;
            const auto& b = f["bbox"];
            // bbox holds two corners, not a corner and a size: 10, 20, 50, 80 becomes a box at
            // 10,20 that is 40 wide and 60 high.
            face.box = cv::Rect2f(b[0].get<float>(), b[1].get<float>(), b[2].get<float>() - b[0].get<float>(),
                                  b[3].get<float>() - b[1].get<float>());
            face.confidence = f["confidence"].get<float>();
            face.embedding = f["embedding"].get<std::vector<float>>();
            faces.push_back(std::move(face));
        }
        return faces;
    }

    // As detect_faces_in_event sends it: the program's loader, scaled to the
    // 1280 px cap, JPEG 85; boxes back in pixels of the loaded image.
    // PROBE_PLAIN_DECODE=1 decodes without the EXIF orientation here too, to measure that.
    std::vector<Face> event_path(const fs::path& path) {
        // Only the presence of the variable is tested, so PROBE_PLAIN_DECODE=0 also selects the
        // plain decode.
        auto image = std::getenv("PROBE_PLAIN_DECODE") ? plain_decode(path) : detection::load_image_from_file(path);
        if (!image) {
            std::fprintf(stderr, "load %s: %s\n", path.c_str(), image.error().debug().c_str());
            return {};
        }
        return scaled(*image);
    }

    // Shared by event_path and queue_over_limit, so both differ only in how the image was decoded.
    // An image that cannot be encoded gives an empty list.
    std::vector<Face> scaled(const img::Image& image) {
        auto sent = detection::detection_jpeg(image);
        if (!sent) return {};
        auto faces = file(std::string(sent->bytes.begin(), sent->bytes.end()));
        // Each axis has its own factor because rounding the sent size to whole pixels can make the
        // two differ slightly. For a 4000 px wide image sent at 1280 px, sx is 3.125 and a box at
        // x 100 moves to 312.5.
        const float sx = float(sent->original.width) / float(sent->sent.width);
        const float sy = float(sent->original.height) / float(sent->sent.height);
        for (Face& f : faces) f.box = cv::Rect2f(f.box.x * sx, f.box.y * sy, f.box.width * sx, f.box.height * sy);
        return faces;
    }

    // As the queue sends a photo over its size limit: decoded, scaled, re-encoded.
    std::vector<Face> queue_over_limit(const std::string& bytes) {
        // The span only views the caller's bytes, so the string has to outlive the decode call.
        const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto decoded = std::getenv("PROBE_PLAIN_DECODE") ? img::decode(span) : detection::decode_upright(span);
        if (!decoded) return {};
        return scaled(*decoded);
    }

private:
    static veldana::Result<img::Image> plain_decode(const fs::path& path) {
        const std::string bytes = read_file(path);
        return img::decode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    httplib::Client http_;
};

// Two 10x10 boxes shifted by 5 px share 50 of 150 px, which gives 0.33: enough for the 0.3 limit
// on hand-drawn boxes, too little for the 0.5 in compare(). Two empty boxes give 0 instead of a
// division by zero.
float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0;
}

// Dividing by both norms means the embeddings need not have unit length. Vectors of different or
// zero length score 0, meaning unrelated. The sums run in double to limit rounding over long
// vectors.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return float(dot / std::sqrt(na * nb));
}

// A found box on a labelled face: most of each lies in the other.
bool on_face(const cv::Rect2f& found, const cv::Rect2f& face) {
    // The test uses the centre and the width, not the shared area, and height is not compared. A
    // 40 px wide face accepts boxes wider than 20 and narrower than 80 px. A labelled box of zero
    // width contains no point, so the early return also keeps the ratio from dividing by zero.
    const cv::Point2f c(found.x + found.width / 2, found.y + found.height / 2);
    if (!face.contains(c)) return false;
    const float ratio = found.width / face.width;
    return ratio > 0.5f && ratio < 2.0f;
}

// Takes the largest box as the person the photo is about; on equal areas the first one stays. The
// result is null for an empty list and points into the given vector, so that vector must stay
// alive and unchanged while it is used.
const Face* subject(const std::vector<Face>& faces) {
    const Face* best = nullptr;
    for (const Face& f : faces)
        if (!best || f.box.area() > best->box.area()) best = &f;
    return best;
}

// boxes and ignore run in parallel: entry b of one belongs to entry b of the other, so they must
// be filled together. An empty identity means the label names no single person, and such photos
// are left out of the single-person and grouping figures.
struct Photo {
    std::string name;
    std::string identity;
    std::string kind;
    std::vector<cv::Rect2f> boxes;
    std::vector<bool> ignore;
};

// --- recall per face size and frame shape -----------------------------------

struct Crop {
    cv::Mat bgr;     // the face with some of its surroundings
    cv::Rect2f face; // the face's box in the crop
};

// Cuts a square 1.8 times the longer side of the face, centred on it, then clips it to the photo.
// A face of 80x100 at 20,30 asks for 180x180 from -30,-10 and gets 150x170 from 0,0. The face is
// then moved by the clipped corner, not the requested one, so its box stays right at the photo's
// edge.
Crop crop_around(const cv::Mat& photo, const cv::Rect2f& face) {
    const float side = std::max(face.width, face.height) * 1.8f;
    const cv::Point2f c(face.x + face.width / 2, face.y + face.height / 2);
    cv::Rect r(int(c.x - side / 2), int(c.y - side / 2), int(side), int(side));
    r &= cv::Rect(0, 0, photo.cols, photo.rows);
    // The clone gives the crop its own pixels; a plain sub-matrix would keep the whole photo in
    // memory for as long as the crop lives.
    return {photo(r).clone(), cv::Rect2f(face.x - float(r.x), face.y - float(r.y), face.width, face.height)};
}

struct Tally {
    int found = 0, total = 0, extra = 0;
    double rate() const { return total ? 100.0 * found / total : 0; }
};

// Packs the crops into as many grey frames as they need, sends each frame whole, and adds up the
// matches. At 20 px a landscape frame holds 18 by 14 crops, at 128 px only 3 by 2. face_px may be
// at most 316: above that no cell fits the 960 px side, next stops advancing and the outer loop
// does not end.
Tally tiled_recall(Sidecar& sidecar, const std::vector<Crop>& crops, int face_px, bool portrait, unsigned seed) {
    const int w = portrait ? 960 : 1280, h = portrait ? 1280 : 960;
    std::mt19937 rng(seed);
    Tally t;
    std::size_t next = 0;
    while (next < crops.size()) {
        cv::Mat frame(h, w, CV_8UC3, cv::Scalar(128, 128, 128));
        std::vector<cv::Rect2f> placed;
        // A crop is 1.8 times the longer face side, so three face widths hold faces up to about
        // 1.67 times as high as wide. The extra 8 px take up the shift of 0 to 7 px applied below.
        const int cell = face_px * 3 + 8;
        for (int y = 4; y + cell <= h && next < crops.size(); y += cell) {
            for (int x = 4; x + cell <= w && next < crops.size(); x += cell) {
                const Crop& c = crops[next++];
                // The scale follows the face's width alone, so face_px means width: a 64 px face
                // at 24 px is scaled by 0.375, whatever its height.
                const double s = double(face_px) / c.face.width;
                cv::Mat small;
                cv::resize(c.bgr, small, cv::Size(), s, s, cv::INTER_AREA);
                // The small shift keeps the faces from all sitting on one regular grid. The
                // generator has a fixed seed, so repeated runs over the same crops build the same
                // frames.
                const int jx = int(rng() % 8), jy = int(rng() % 8);
                // Trims a crop that would reach past the right or bottom edge, since taking a
                // region outside the frame would throw.
                cv::Rect r(x + jx, y + jy, std::min(small.cols, w - x - jx), std::min(small.rows, h - y - jy));
                small(cv::Rect(0, 0, r.width, r.height)).copyTo(frame(r));
                placed.emplace_back(float(r.x) + c.face.x * float(s), float(r.y) + c.face.y * float(s),
                                    c.face.width * float(s), c.face.height * float(s));
            }
        }
        const auto found = sidecar.file(jpeg(frame, 85));
        std::vector<bool> used(found.size(), false);
        // Each found box can serve one face only, so a second box on the same face stays unused
        // and is counted as extra.
        for (const cv::Rect2f& p : placed) {
            ++t.total;
            for (std::size_t i = 0; i < found.size(); ++i) {
                if (!used[i] && on_face(found[i].box, p)) {
                    used[i] = true;
                    ++t.found;
                    break;
                }
            }
        }
        for (bool u : used) t.extra += u ? 0 : 1;
    }
    return t;
}

// --- orientation ---------------------------------------------------------------

// The stored pixels of an upright photo that orientation `tag` turns upright.
cv::Mat stored_for(const cv::Mat& upright, std::uint16_t tag) {
    // Only tags 3, 6 and 8 are handled; another tag gives an empty matrix. Tag 6 tells a reader to
    // turn the pixels clockwise, so the stored copy is turned the opposite way, and a 400x300
    // photo is stored as 300x400.
    cv::Mat out;
    if (tag == 6) cv::rotate(upright, out, cv::ROTATE_90_COUNTERCLOCKWISE);
    if (tag == 8) cv::rotate(upright, out, cv::ROTATE_90_CLOCKWISE);
    if (tag == 3) cv::rotate(upright, out, cv::ROTATE_180);
    return out;
}

// total counts the upright faces, while cos_n counts only those that had some turned face to
// compare with. The mean cosine therefore leaves out photos where the turned copy gave no face,
// but the share of same faces does not.
struct Same {
    int same = 0, total = 0;
    double cos_sum = 0;
    int cos_n = 0;
};

// Picks the most similar turned face by embedding, then asks whether that one also lies in the
// same place. The argument order matters: totals come from the upright list, and surplus faces in
// the turned one are not counted.
void compare(const std::vector<Face>& upright, const std::vector<Face>& turned, Same& s) {
    for (const Face& u : upright) {
        ++s.total;
        float best = -1;
        bool box = false;
        for (const Face& t : turned) {
            const float c = cosine(u.embedding, t.embedding);
            if (c > best) {
                best = c;
                box = iou(u.box, t.box) > 0.5f;
            }
        }
        // best is still -1 when there was no turned face, which keeps such cases out of the mean.
        if (best > -1) {
            s.cos_sum += best;
            ++s.cos_n;
        }
        if (box && best > 0.8f) ++s.same;
    }
}

// --- grouping ------------------------------------------------------------------

struct Entry {
    std::string identity;
    const Face* face;
    std::size_t photo;
};

struct Grouping {
    double f1 = 0;
    std::size_t groups = 0;
};

// Compares each face only with the first member of each cluster, never with later members or an
// average. It joins the best one strictly above the threshold, or starts a new cluster. With seeds
// at 0.5 and 0.7 and a threshold of 0.45 it joins the second. Nothing is moved afterwards, so the
// result depends on the order of the entries.
Grouping greedy(const std::vector<Entry>& entries, float threshold) {
    std::vector<std::vector<std::size_t>> clusters;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        int chosen = -1;
        float best = 0;
        for (std::size_t c = 0; c < clusters.size(); ++c) {
            const float s = cosine(entries[i].face->embedding, entries[clusters[c][0]].face->embedding);
            if (s > threshold && s > best) {
                best = s;
                chosen = int(c);
            }
        }
        if (chosen < 0) {
            clusters.push_back({i});
        } else {
            clusters[std::size_t(chosen)].push_back(i);
        }
    }
    if (std::getenv("PROBE_CLUSTERS")) {
        for (const auto& c : clusters) {
            std::printf("  cluster:");
            for (std::size_t i : c) std::printf(" %s", entries[i].identity.c_str());
            std::printf("\n");
        }
    }
    std::vector<std::size_t> of(entries.size());
    for (std::size_t c = 0; c < clusters.size(); ++c)
        for (std::size_t i : clusters[c]) of[i] = c;
    // Scores pairs of faces, not clusters. With people A, A and B in one cluster, one pair is
    // rightly together and two are wrongly so: precision 1/3, recall 1, F1 0.5.
    double tp = 0, fp = 0, fn = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const bool same = entries[i].identity == entries[j].identity;
            const bool together = of[i] == of[j];
            tp += same && together;
            fp += !same && together;
            fn += same && !together;
        }
    }
    // Without any joined pair precision counts as 1, and without any pair of the same person
    // recall does, so fewer than two entries score 1.
    const double p = tp + fp > 0 ? tp / (tp + fp) : 1, r = tp + fn > 0 ? tp / (tp + fn) : 1;
    return {p + r > 0 ? 2 * p * r / (p + r) : 0, clusters.size()};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <labelled folder> <sidecar port>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    Sidecar sidecar(std::atoi(argv[2]));
    const json labels = json::parse(read_file(root / "labels.json"));
    std::vector<Photo> photos;
    for (const auto& [name, v] : labels.items()) {
        Photo p{name, v["identity"].is_string() ? v["identity"].get<std::string>() : "", v["kind"], {}, {}};
        // Boxes are optional; a photo without them simply has nothing to match in the hand-boxed
        // section.
        if (v.contains("face_boxes") && v["face_boxes"].is_array())
            for (const json& b : v["face_boxes"]) {
                p.boxes.emplace_back(b["left"].get<float>(), b["top"].get<float>(), b["width"].get<float>(),
                                     b["height"].get<float>());
                p.ignore.push_back(b.value("ignore", false));
            }
        photos.push_back(std::move(p));
    }
    // Order matters later: greedy() seeds its clusters in this order, and the orientation tag of
    // each turned copy is picked by position.
    std::sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.name < b.name; });

    // The faces of each photo as detect_faces_in_event finds them.
    std::map<std::string, std::vector<Face>> found;
    // Each photo is sent this way once and the result is reused by the sections below. Every name
    // is entered here, so their found[...] lookups add nothing and pointers into the lists stay
    // valid.
    for (const Photo& p : photos) found[p.name] = sidecar.event_path(root / p.name);

    // Hand-boxed faces and the boxes beside them.
    {
        Tally t;
        for (const Photo& p : photos) {
            if (p.kind != "hand-boxed faces") continue;
            const auto& faces = found[p.name];
            std::vector<bool> used(faces.size(), false);
            for (std::size_t b = 0; b < p.boxes.size(); ++b) {
                bool hit = false;
                for (std::size_t i = 0; i < faces.size(); ++i) {
                    // Overlap is accepted as a second way to match because a hand-drawn box may be
                    // cut differently from the detector's. A found 80x60 box around a 40x60 label
                    // fails on_face at ratio 2.0 but passes with an overlap of 0.5.
                    if (!used[i] && (on_face(faces[i].box, p.boxes[b]) || iou(faces[i].box, p.boxes[b]) > 0.3f)) {
                        used[i] = true;
                        hit = true;
                        break;
                    }
                }
                // An ignored face has already claimed its box above, so that box is no ghost, yet
                // the face counts neither as found nor as missed.
                if (!p.ignore[b]) {
                    ++t.total;
                    t.found += hit;
                }
            }
            for (std::size_t i = 0; i < faces.size(); ++i)
                if (!used[i]) {
                    ++t.extra;
                    std::printf("  ghost on %s: %.0f,%.0f %.0fx%.0f conf %.3f\n", p.name.c_str(), faces[i].box.x,
                                faces[i].box.y, faces[i].box.width, faces[i].box.height, faces[i].confidence);
                }
        }
        std::printf("hand-boxed: %d of %d found, %d boxes off every labelled face\n", t.found, t.total, t.extra);
    }

    // Single-person photos: more than one box is a ghost (or a second person).
    std::vector<const Photo*> singles;
    {
        int extra = 0, none = 0;
        for (const Photo& p : photos) {
            if (p.identity.empty()) continue;
            singles.push_back(&p);
            const auto& faces = found[p.name];
            if (faces.empty()) {
                ++none;
                std::printf("  no face on %s\n", p.name.c_str());
            }
            if (faces.size() > 1) {
                // One box is expected, so three boxes count as two extra.
                extra += int(faces.size()) - 1;
                std::printf("  %zu boxes on %s:", faces.size(), p.name.c_str());
                for (const Face& f : faces)
                    std::printf(" [%.0f,%.0f %.0fx%.0f %.3f]", f.box.x, f.box.y, f.box.width, f.box.height,
                                f.confidence);
                std::printf("\n");
            }
        }
        std::printf("single-person: %zu photos, %d without a face, %d extra boxes\n", singles.size(), none, extra);
    }

    // Photos without faces.
    {
        int boxes = 0, n = 0;
        for (const char* name : {"dlib/dogs.jpg", "faceapi/test__images__white.png"}) {
            // The names are fixed, so a folder without these pictures just lowers the number of
            // photos reported.
            if (!fs::exists(root / name)) continue;
            ++n;
            boxes += int(sidecar.event_path(root / name).size());
        }
        std::printf("faceless: %d boxes on %d photos\n", boxes, n);
    }

    // Recall per face size and frame shape: each single person's face, cut out
    // with some surroundings, tiled at the size.
    {
        std::vector<Crop> crops;
        for (const Photo* p : singles) {
            // Faces the first pass missed give no crop, so tiled recall is measured only over
            // faces that were found in their whole photo.
            const Face* s = subject(found[p->name]);
            if (!s) continue;
            auto image = detection::load_image_from_file(root / p->name);
            if (!image) continue;
            img::Image rgb = img::to_rgb8(std::move(*image));
            // The matrix wraps the pixels of rgb without copying them, so rgb must stay alive
            // until cvtColor has written bgr. The swap is needed because OpenCV's encoder expects
            // blue first.
            cv::Mat m(int(rgb.height), int(rgb.width), CV_8UC3, rgb.data.data());
            cv::Mat bgr;
            cv::cvtColor(m, bgr, cv::COLOR_RGB2BGR);
            crops.push_back(crop_around(bgr, s->box));
        }
        for (int px : {20, 24, 32, 40, 64, 96, 128}) {
            // Both shapes get the same crops and the same seed, so a gap between the two figures
            // comes from the frame's shape and the layout it forces.
            const Tally land = tiled_recall(sidecar, crops, px, false, 7);
            const Tally port = tiled_recall(sidecar, crops, px, true, 7);
            std::printf("tiled %2d px: landscape %d/%d (%.0f %%, %d extra), portrait %d/%d (%.0f %%, %d extra)\n", px,
                        land.found, land.total, land.rate(), land.extra, port.found, port.total, port.rate(),
                        port.extra);
        }
    }

    // EXIF-turned copies on each path that sends a photo.
    {
        Same event_same, queue_same, over_same;
        const fs::path scratch = fs::temp_directory_path() / "face-quality-turned";
        fs::create_directories(scratch);
        int i = 0;
        for (const Photo& p : photos) {
            if (p.identity.empty() && p.kind != "hand-boxed faces") continue;
            // Tags 6, 8 and 3 take turns over the photos that take part, so each section of the
            // folder sees all of them.
            const std::uint16_t tag = std::array<std::uint16_t, 3>{6, 8, 3}[std::size_t(i++) % 3];
            auto image = detection::load_image_from_file(root / p.name);
            if (!image) continue;
            img::Image rgb = img::to_rgb8(std::move(*image));
            cv::Mat m(int(rgb.height), int(rgb.width), CV_8UC3, rgb.data.data());
            cv::Mat bgr;
            cv::cvtColor(m, bgr, cv::COLOR_RGB2BGR);
            // The upright reference is encoded again as well, so both sides have been through the
            // same JPEG step and differ mainly in orientation.
            const std::string upright_bytes = jpeg(bgr, 95);
            const std::string turned_bytes = veldana::test::with_orientation(jpeg(stored_for(bgr, tag), 95), tag);
            const fs::path up = scratch / "upright.jpg", turned = scratch / "turned.jpg";
            // The unnamed stream is closed at the end of the statement, so the file is complete
            // before event_path opens it. Both files are overwritten for each photo.
            std::ofstream(up, std::ios::binary) << upright_bytes;
            std::ofstream(turned, std::ios::binary) << turned_bytes;
            const auto reference = sidecar.event_path(up);
            compare(reference, sidecar.event_path(turned), event_same);
            // Nothing on this side turns the pixels here, so the boxes agree only if the sidecar
            // applies the orientation tag itself.
            compare(sidecar.file(upright_bytes), sidecar.file(turned_bytes), queue_same);
            compare(sidecar.queue_over_limit(upright_bytes), sidecar.queue_over_limit(turned_bytes), over_same);
        }
        auto line = [](const char* what, const Same& s) {
            std::printf("turned, %s: %d of %d faces the same (%.0f %%), mean best cosine %.3f\n", what, s.same, s.total,
                        s.total ? 100.0 * s.same / s.total : 0, s.cos_n ? s.cos_sum / s.cos_n : 0);
        };
        line("detect_faces_in_event", event_same);
        line("queue, whole file", queue_same);
        line("queue, over the size limit", over_same);
    }

    // Group photos: the sidecar alone (the whole file) against the queue's
    // copy for photos over its size limit and against detect_faces_in_event.
    {
        // Only the numbers of faces are compared, not their places: 30 faces through the scaled
        // copy against 40 alone prints 0.75x.
        std::size_t alone = 0, over = 0, event = 0;
        for (const Photo& p : photos) {
            if (p.kind == "single person") continue;
            const std::string bytes = read_file(root / p.name);
            alone += sidecar.file(bytes).size();
            over += sidecar.queue_over_limit(bytes).size();
            event += found[p.name].size();
        }
        std::printf("other photos: %zu faces alone, %zu through the queue's scaled copy (%.2fx), %zu through "
                    "detect_faces_in_event\n",
                    alone, over, alone ? double(over) / double(alone) : 0, event);
    }

    // Grouping of the single-person photos' faces, seeds only.
    {
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < singles.size(); ++i)
            for (const Face& f : found[singles[i]->name]) entries.push_back({singles[i]->identity, &f, i});
        for (float t : {0.45f, 0.6f}) {
            const Grouping g = greedy(entries, t);
            std::printf("grouping at %.2f: pairwise F1 %.3f, %zu groups for %zu people\n", t, g.f1, g.groups,
                        std::set<std::string>([&] {
                            std::set<std::string> s;
                            for (const Photo* p : singles) s.insert(p->identity);
                            return s;
                        }())
                            .size());
        }
        // Both start at or beyond the end of the cosine range, so the first real pair replaces
        // them. A printed 2.000 means no person had two photos with a face. If the farthest
        // same-person value lies above the closest different-person one, a threshold between them
        // separates these subjects.
        float closest_other = -1, farthest_same = 2;
        std::string pair;
        for (std::size_t i = 0; i < singles.size(); ++i) {
            const Face* a = subject(found[singles[i]->name]);
            for (std::size_t j = i + 1; j < singles.size(); ++j) {
                const Face* b = subject(found[singles[j]->name]);
                if (!a || !b) continue;
                const float c = cosine(a->embedding, b->embedding);
                if (singles[i]->identity != singles[j]->identity && c > closest_other) {
                    closest_other = c;
                    pair = singles[i]->name + " / " + singles[j]->name;
                }
                if (singles[i]->identity == singles[j]->identity) farthest_same = std::min(farthest_same, c);
            }
        }
        std::printf("closest different people %.3f (%s), farthest same person %.3f\n", closest_other, pair.c_str(),
                    farthest_same);
    }
    return 0;
}
