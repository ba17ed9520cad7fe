// R2Storage against the S3 test peer (s3rver behind our Signature V4 front).
#include "peers/s3_peer.hpp"
#include "peers/throttle_proxy.hpp"
#include "storage/r2_simple.hpp"
#include "support/log_capture.hpp"
#include "thread_start_fault.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

using namespace veldana;
using storage::R2Storage;
using storage::r2_simple::R2Settings;
namespace s3 = storage::s3;

namespace {

enum class Addressing { VirtualHosted, PathStyle };

// Virtual-hosted is how R2 itself is addressed (Host "{bucket}.{endpoint host}");
// R2_ENDPOINT servers are addressed path-style. The client resolves any
// "*.localhost" to the loopback address by itself, so the bucket's host name
// reaches the peer without a name server.
R2Settings settings_for(const peers::S3Peer& peer, std::string secret = {},
                        Addressing addressing = Addressing::VirtualHosted) {
    R2Settings s;
    s.path_style = addressing == Addressing::PathStyle;
    s.endpoint = s.path_style ? peer.endpoint() : "http://localhost:" + std::to_string(peer.port());
    s.access_key_id = peer.options().access_key;
    s.secret_access_key = secret.empty() ? peer.options().secret_key : secret;
    s.bucket = peer.options().bucket;
    s.public_url = "https://cdn.example.test//";
    return s;
}

// One folder per test process, removed when the process ends.
const std::filesystem::path& temp_dir() {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("veldana-r2-" + std::to_string(::getpid()));
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Folder folder;
    std::filesystem::create_directories(folder.path);
    return folder.path;
}

std::string temp_file(const std::string& name) { return (temp_dir() / name).string(); }

// Pseudo-random bytes, so that a part stored at the wrong offset shows.
std::string write_random_file(const std::string& name, std::uint64_t size, std::uint64_t seed = 88172645463325252ull) {
    const std::string path = temp_file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> buf(1 << 16);
    std::uint64_t x = seed;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - written, buf.size() * 8);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    return path;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ProgressLog {
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    storage::r2_simple::ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mu);
            calls.emplace_back(done, total);
        };
    }
};

class R2Test : public ::testing::TestWithParam<Addressing> {
protected:
    static void SetUpTestSuite() {
        log_capture::capture();
        peers::S3PeerOptions o;
        o.env["S3PEER_DENY_DELETE_PREFIX"] = "locked/";
        o.env["S3PEER_STALL_PREFIX"] = "stall/";
        peer_ = new peers::S3Peer(o);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // Every request of a test arrives in the form it was made for.
    void SetUp() override { forms_before_ = peer_->request_forms(); }
    void TearDown() override {
        const auto after = peer_->request_forms();
        const bool path = GetParam() == Addressing::PathStyle;
        EXPECT_EQ(after.at(path ? "virtual_hosted" : "path_style"),
                  forms_before_.at(path ? "virtual_hosted" : "path_style"));
        EXPECT_GT(after.at(path ? "path_style" : "virtual_hosted"),
                  forms_before_.at(path ? "path_style" : "virtual_hosted"));
    }
    R2Storage storage(std::string secret = {}) const { return R2Storage(settings_for(*peer_, secret, GetParam())); }
    static peers::S3Peer* peer_;
    std::map<std::string, std::uint64_t> forms_before_;
};
peers::S3Peer* R2Test::peer_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Addressing, R2Test, ::testing::Values(Addressing::VirtualHosted, Addressing::PathStyle),
                         [](const auto& info) {
                             return info.param == Addressing::PathStyle ? "PathStyle" : "VirtualHosted";
                         });

// PUTs and DELETEs of one key (single and batched) in every order, as a
// clean-up and an upload meet: the peer answers each and stays up, as a real
// store does, and the key ends as the last request left it.
TEST_P(R2Test, PutsAndDeletesOfOneKeyMeetInAnyOrder) {
    const R2Storage r2 = storage();
    const std::string key = "race/" + std::string(GetParam() == Addressing::PathStyle ? "p" : "v") + "/IMG_1.jpg";
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                if ((t + i) % 2 == 0) {
                    if (!r2.upload_bytes(std::vector<std::uint8_t>(20'000, static_cast<std::uint8_t>(i)), key,
                                         "image/jpeg"))
                        ++failed;
                } else if (auto d = r2.r2_delete_keys({key}); !d || d->failed != 0) {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(peer_->running());
    ASSERT_TRUE(r2.upload_bytes({1, 2, 3}, key, "image/jpeg").ok());
    EXPECT_EQ(*r2.download(key), (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_TRUE(r2.r2_delete_keys({key}).ok());
    EXPECT_FALSE(r2.download(key).ok());
}

TEST_P(R2Test, BytesAndSmallFilesRoundTrip) {
    const R2Storage r2 = storage();
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 'x', 0};
    auto url = r2.upload_bytes(bytes, "studios/a/events/b/thumbs/p q+&.jpg.jpg", "image/jpeg");
    ASSERT_TRUE(url.ok()) << url.error().display();
    EXPECT_EQ(*url, "https://cdn.example.test/studios/a/events/b/thumbs/p q+&.jpg.jpg");
    auto got = r2.download("studios/a/events/b/thumbs/p q+&.jpg.jpg");
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, bytes);

    // A second write under the same key replaces the first.
    const std::string path = write_random_file("small.bin", 300'000);
    ProgressLog progress;
    auto url2 = r2.upload_file(path, "studios/a/events/b/thumbs/p q+&.jpg.jpg", "image/jpeg", progress.callback());
    ASSERT_TRUE(url2.ok()) << url2.error().display();
    EXPECT_EQ(*url2, *url);
    EXPECT_EQ(*r2.download("studios/a/events/b/thumbs/p q+&.jpg.jpg"), read_file(path));
    using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // The start, the bytes as they move (never going back), the end.
    ASSERT_GE(progress.calls.size(), 2u);
    EXPECT_EQ(progress.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 300'000}));
    EXPECT_EQ(progress.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{300'000, 300'000}));
    for (std::size_t i = 1; i < progress.calls.size(); ++i) {
        EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
        EXPECT_EQ(progress.calls[i].second, 300'000u);
    }

    const std::string empty = temp_file("empty.bin");
    std::ofstream(empty).close();
    ProgressLog none;
    ASSERT_TRUE(r2.upload_file(empty, "empty", "application/octet-stream", none.callback()).ok());
    EXPECT_EQ(none.calls, (Calls{{0, 0}, {0, 0}}));
    EXPECT_TRUE(r2.download("empty")->empty());
}

TEST_P(R2Test, MultipartThresholdIsExact) {
    const R2Storage r2 = storage();
    const auto open_before = peer_->open_uploads();
    constexpr std::uint64_t kThreshold = storage::r2_simple::kMultipartThreshold;
    enum class From { File, Bytes, UnsignedBytes };
    struct Row {
        std::uint64_t size;
        std::size_t progress_calls; // at least (0, size), one per part, (size, size)
        From from;
    };
    // A file and a buffer (a photo read whole) split alike.
    const Row rows[] = {{kThreshold - 1, 2, From::File},
                        {kThreshold, 2 + 2, From::File},
                        {kThreshold - 1, 2, From::UnsignedBytes},
                        {kThreshold, 2 + 2, From::Bytes},
                        {kThreshold + 1, 2 + 3, From::UnsignedBytes},
                        // From 100 MiB on, fewer and larger parts: 12 of 8 MiB and one of 4 MiB.
                        {storage::r2_simple::kLargeFileSize, 2 + 13, From::File}};
    for (const Row& row : rows) {
        log_capture::capture().clear();
        const std::string path = write_random_file("big-" + std::to_string(row.size), row.size, row.size);
        ProgressLog progress;
        const std::string key = "big/" + std::to_string(row.size);
        Result<std::string> url = AppError::s3("not sent");
        if (row.from == From::File) {
            url = r2.upload_file(path, key, "application/octet-stream", progress.callback());
        } else {
            // Begun and ended as the upload pipeline does around the transfer.
            const auto callback = progress.callback();
            callback(0, row.size);
            url = r2.upload_bytes(read_file(path), key, "application/octet-stream", {}, callback,
                                  row.from == From::Bytes);
            callback(row.size, row.size);
        }
        ASSERT_TRUE(url.ok()) << url.error().display();
        ASSERT_GE(progress.calls.size(), row.progress_calls) << row.size;
        EXPECT_EQ(progress.calls.front().first, 0u);
        for (std::size_t i = 1; i < progress.calls.size(); ++i) {
            EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
            EXPECT_EQ(progress.calls[i].second, row.size);
        }
        EXPECT_EQ(progress.calls.back().first, row.size);
        // The last finished part already reports the whole size.
        if (row.progress_calls > 2) {
            EXPECT_EQ(progress.calls[progress.calls.size() - 2].first, row.size);
        }
        const auto starts = log_capture::capture().with_message("r2: multipart upload starting");
        if (row.size >= kThreshold) {
            ASSERT_EQ(starts.size(), 1u);
            EXPECT_EQ(starts[0].fields.at("total_parts"), std::to_string(row.progress_calls - 2));
            EXPECT_EQ(starts[0].fields.at("part_size"),
                      row.size >= storage::r2_simple::kLargeFileSize ? "8388608" : "5242880");
        } else {
            EXPECT_TRUE(starts.empty());
        }
        const auto finished = log_capture::capture().with_message(
            row.from == From::File ? "r2: upload finished" : "Successfully uploaded bytes to R2 with key: " + key);
        ASSERT_EQ(finished.size(), 1u);
        if (row.from == From::File) {
            EXPECT_EQ(finished[0].fields.at("key"), key);
        }
        auto got = r2.download(key);
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_TRUE(*got == read_file(path)) << "stored bytes differ for " << row.size;
        std::filesystem::remove(path);
    }
    EXPECT_EQ(peer_->open_uploads(), open_before);
}

TEST_P(R2Test, ListingPagesAndBatchDeletes) {
    const R2Storage r2 = storage();
    constexpr int kCount = 2345;
    std::vector<std::string> keys;
    for (int i = 0; i < kCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/%05d", i);
        keys.emplace_back(name);
    }
    {
        std::vector<std::jthread> writers;
        std::atomic<int> failures{0};
        for (int t = 0; t < 8; ++t) {
            writers.emplace_back([&, t] {
                for (int i = t; i < kCount; i += 8) {
                    if (!r2.upload_bytes({static_cast<std::uint8_t>(i)}, keys[i], "text/plain").ok()) ++failures;
                }
            });
        }
        writers.clear();
        ASSERT_EQ(failures.load(), 0);
    }
    auto listed = r2.list_all_keys("many/");
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    EXPECT_EQ(*listed, keys); // every page, in ascending order

    // 1001 keys are refused before any request; 1000 go in one.
    std::vector<std::string> first(keys.begin(), keys.begin() + 1001);
    auto refused = r2.r2_delete_keys(first);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "AWS S3 error: delete_objects called with 1001 keys; max is 1000");
    EXPECT_EQ(r2.list_all_keys("many/")->size(), static_cast<std::size_t>(kCount));
    first.pop_back();
    auto deleted = r2.r2_delete_keys(first);
    ASSERT_TRUE(deleted.ok()) << deleted.error().display();
    EXPECT_TRUE(deleted->failed_keys.empty());
    EXPECT_EQ(deleted->failed, 0u);

    // The rest, plus keys that never existed, in chunks.
    std::vector<std::string> rest(keys.begin() + 1000, keys.end());
    rest.push_back("many/never-stored");
    const auto counts = r2.delete_keys_in_chunks(rest);
    EXPECT_EQ(counts.deleted, rest.size());
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_TRUE(r2.list_all_keys("many/")->empty());
    EXPECT_TRUE(r2.r2_delete_keys({})->failed_keys.empty());
}

TEST_P(R2Test, PerKeyDeleteErrorsAreFailures) {
    const R2Storage r2 = storage();
    for (const char* k : {"plain/one", "locked/a", "locked/b"}) ASSERT_TRUE(r2.upload_bytes({1}, k, "text/plain").ok());
    log_capture::capture().clear();
    auto r = r2.r2_delete_keys({"plain/one", "locked/a", "locked/nokey", "locked/b"});
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto errors = log_capture::capture().with_message("r2 delete error");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].fields.at("key"), "locked/a");
    EXPECT_EQ(errors[0].fields.at("code"), "AccessDenied");
    EXPECT_EQ(errors[1].fields.at("key"), "<none>");
    const auto complete = log_capture::capture().with_message("r2 batch delete complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].fields.at("requested"), "4");
    EXPECT_EQ(complete[0].fields.at("failed"), "3");
    EXPECT_EQ(r->failed_keys, (std::vector<std::string>{"locked/a", "locked/b"}));
    // The entry that names no key still counts as a failure.
    EXPECT_EQ(r->failed, 3u);
    EXPECT_FALSE(r2.download("plain/one").ok());
    EXPECT_TRUE(r2.download("locked/a").ok());

    const auto counts = r2.delete_keys_in_chunks({"locked/a", "plain/two", "locked/nokey"});
    EXPECT_EQ(counts.deleted, 1u);
    EXPECT_EQ(counts.failed, 2u);
}

TEST_P(R2Test, ErrorTexts) {
    const R2Storage r2 = storage();
    auto missing = r2.download("no/such/key");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "AWS S3 error: Failed to download from R2: service error");

    ProgressLog progress;
    auto nofile = r2.upload_file("/nonexistent/veldana/x.jpg", "k", "image/jpeg", progress.callback());
    ASSERT_FALSE(nofile.ok());
    EXPECT_EQ(nofile.error().display(),
              "AWS S3 error: stat failed for /nonexistent/veldana/x.jpg: No such file or directory");
    EXPECT_TRUE(progress.calls.empty());

    // A wrong secret is refused by the signature check, on every operation.
    const R2Storage wrong = storage("not-the-secret");
    auto put = wrong.upload_bytes({1, 2, 3}, "k", "text/plain");
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().display(), "AWS S3 error: Failed to upload bytes to R2: service error");
    auto raw = wrong.client().put_object(peer_->options().bucket, "k", std::string("x"), "text/plain", {});
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().status, 403);
    EXPECT_EQ(raw.error().code, "SignatureDoesNotMatch");
    EXPECT_EQ(wrong.list_all_keys("").error().display(), "AWS S3 error: Failed to list objects: service error");
    EXPECT_EQ(wrong.r2_delete_keys({"k"}).error().display(), "AWS S3 error: DeleteObjects failed: service error");
    // Every chunk fails on its own and is counted whole: 1000, 1000 and 500 keys.
    log_capture::capture().clear();
    const auto counts = wrong.delete_keys_in_chunks(std::vector<std::string>(2500, "k"));
    EXPECT_EQ(counts.deleted, 0u);
    EXPECT_EQ(counts.failed, 2500u);
    const auto chunks = log_capture::capture().with_message("r2 batch delete chunk failed");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].fields.at("chunk"), "500");
    EXPECT_EQ(chunks[0].fields.at("error"), "AWS S3 error: DeleteObjects failed: service error");

    // Nothing listens on the port: the connection fails after the retries.
    R2Settings dead = settings_for(*peer_, {}, GetParam());
    dead.endpoint = GetParam() == Addressing::PathStyle ? "http://127.0.0.1:1" : "http://localhost:1";
    const R2Storage unreachable(dead);
    const std::string path = write_random_file("tiny.bin", 10);
    EXPECT_EQ(unreachable.upload_file(path, "k", "text/plain").error().display(),
              "AWS S3 error: put_object failed: dispatch failure");
    EXPECT_EQ(unreachable.upload_bytes({1}, "k", "text/plain").error().display(),
              "AWS S3 error: Failed to upload bytes to R2: dispatch failure");
}

TEST_P(R2Test, PartFailureAbortsTheUpload) {
    const R2Storage r2 = storage();
    // The file is shorter than the size handed over, as when it shrinks after its
    // size was taken: the last part cannot be read.
    const std::string path = write_random_file("shrunk.bin", 3 * storage::r2_simple::kPartSize);
    const auto open_before = peer_->open_uploads();
    auto r = r2.upload_multipart(path, "shrunk", "application/octet-stream", 5 * storage::r2_simple::kPartSize);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "AWS S3 error: read_exact failed: early eof");
    EXPECT_EQ(peer_->open_uploads(), open_before); // the abort reached the store
    EXPECT_FALSE(r2.download("shrunk").ok());
}

TEST_P(R2Test, PartThreadThatCannotStartAbortsTheUpload) {
    const R2Storage r2 = storage();
    const std::string path = write_random_file("nothread.bin", 6 * storage::r2_simple::kPartSize);
    const auto open_before = peer_->open_uploads();
    for (int starts : {0, 1}) {
        // With one thread up, the second cannot start; with none, not even the first.
        thread_start_fault::allow(starts);
        Status r;
        EXPECT_NO_THROW(
            r = r2.upload_multipart(path, "nothread", "application/octet-stream", 6 * storage::r2_simple::kPartSize));
        thread_start_fault::allow(-1);
        ASSERT_FALSE(r.ok()) << starts;
        EXPECT_EQ(r.error().display(),
                  "AWS S3 error: upload_part threads could not start: Resource temporarily unavailable");
        EXPECT_EQ(peer_->open_uploads(), open_before) << "the upload was not aborted";
        EXPECT_FALSE(r2.download("nothread").ok());
    }
}

TEST_P(R2Test, StalledAnswerTimesOut) {
    // The peer reads the request and never answers. No fixed total bounds a
    // request: a request that has sent all it has and hears nothing back for a
    // whole window ends there.
    s3::ClientConfig c = storage().client().config();
    c.read_timeout = std::chrono::seconds(1);
    c.retry.max_attempts = 1;
    const s3::Client client(c);
    const auto start = std::chrono::steady_clock::now();
    auto r = client.put_object(peer_->options().bucket, "stall/x", std::string(1000, 'x'), "text/plain", {});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "request has timed out");
    EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST_P(R2Test, CancellationStopsAMultipartUpload) {
    const R2Storage r2 = storage();
    const std::string path = write_random_file("cancel.bin", 13 * storage::r2_simple::kPartSize);
    rt::CancellationToken token;
    // Cancelled once the first part is stored, with twelve still to go.
    std::uint64_t reported = 0;
    auto r = r2.upload_file(
        path, "cancelled", "application/octet-stream",
        [&](std::uint64_t done, std::uint64_t) {
            reported = done;
            if (done > 0) token.cancel();
        },
        token);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(AppError::Variant::Cancelled)) << r.error().display();
    EXPECT_GT(reported, 0u);
    EXPECT_FALSE(r2.download("cancelled").ok());
    // No owner was told the id: the parts sent are not left in the store.
    const auto open = r2.list_open_uploads("cancelled");
    ASSERT_TRUE(open.ok()) << open.error().display();
    EXPECT_TRUE(open->empty()) << open->size() << " left open";
}

// An owner hears the upload id before any part is sent; a cancelled upload is
// left open for it, listed, and gone once it aborts it. An owner that cannot
// record the id stops the upload before its first part.
TEST_P(R2Test, AnOwnedUploadIsNamedBeforeItsFirstPartAndLeftToItsOwner) {
    const R2Storage r2 = storage();
    const std::uint64_t size = 3 * storage::r2_simple::kPartSize;
    std::vector<std::uint8_t> bytes(size, 7);
    rt::CancellationToken token;
    std::vector<std::pair<std::string, std::string>> told;
    std::uint64_t moved_when_told = 1;
    std::uint64_t moved = 0;
    auto r = r2.upload_bytes(
        bytes, "owned/photo.jpg", "image/jpeg", token,
        [&](std::uint64_t done, std::uint64_t) {
            moved = done;
            if (done >= storage::r2_simple::kPartSize) token.cancel();
        },
        false,
        [&](std::string_view key, std::string_view id) -> Status {
            told.emplace_back(key, id);
            moved_when_told = moved;
            return {};
        });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(AppError::Variant::Cancelled)) << r.error().display();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "owned/photo.jpg");
    EXPECT_EQ(moved_when_told, 0u) << "a part went before its owner knew the id";
    auto open = r2.list_open_uploads("owned/");
    ASSERT_TRUE(open.ok()) << open.error().display();
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].key, "owned/photo.jpg");
    EXPECT_EQ((*open)[0].upload_id, told[0].second);
    EXPECT_FALSE((*open)[0].initiated.empty());
    ASSERT_TRUE(r2.abort_upload(told[0].first, told[0].second).ok());
    EXPECT_TRUE(r2.list_open_uploads("owned/")->empty());
    EXPECT_EQ(peer_->open_upload_bytes(), 0u);
    // Aborting again (or an upload the store completed) is no failure.
    EXPECT_TRUE(r2.abort_upload(told[0].first, told[0].second).ok());

    const auto before = peer_->open_uploads();
    auto refused =
        r2.upload_bytes(bytes, "owned/refused.jpg", "image/jpeg", {}, {}, false,
                        [](std::string_view, std::string_view) -> Status { return AppError::unknown("ledger down"); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), AppError::unknown("ledger down").display());
    EXPECT_EQ(peer_->open_uploads(), before) << "the unowned upload was not aborted";
    EXPECT_FALSE(r2.download("owned/refused.jpg").ok());
}

TEST(R2PublicRead, UnsignedReadsOnlyWhereAllowed) {
    peers::S3PeerOptions o;
    o.public_read = true;
    peers::S3Peer peer(o);
    const R2Storage r2(settings_for(peer));
    ASSERT_TRUE(r2.upload_bytes({'h', 'i'}, "pub/x.jpg", "image/jpeg").ok());
    http::Client plain;
    const std::string url = peer.endpoint() + "/" + o.bucket + "/pub/x.jpg";
    auto got = plain.get(url);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hi");
    // Writes and listings still need a signature.
    auto put = plain.send(http::Request::put(url).bytes("evil"));
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(put->status, 403);
    EXPECT_EQ(plain.get(peer.endpoint() + "/" + o.bucket + "?list-type=2")->status, 403);
    EXPECT_EQ(*r2.download("pub/x.jpg"), (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST(R2PeerDeath, ServerDyingMidUploadStoresNothing) {
    log_capture::capture().clear();
    peers::S3PeerOptions o;
    o.env["S3PEER_EXIT_AFTER_PARTS"] = "3";
    o.dir = temp_file("dying-peer"); // kept across the restart below
    std::filesystem::create_directories(o.dir);
    auto peer = std::make_unique<peers::S3Peer>(o);
    const R2Storage r2(settings_for(*peer));
    const std::string path = write_random_file("dying.bin", 104'857'600);
    ProgressLog progress;
    auto r = r2.upload_file(path, "dying", "application/octet-stream", progress.callback());
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().display();
    EXPECT_EQ(text.rfind("AWS S3 error: upload_part ", 0), 0u) << text;
    EXPECT_NE(text.find(" failed: dispatch failure"), std::string::npos) << text;
    EXPECT_FALSE(peer->running());
    // The abort could not reach the dead server: one warning names the upload.
    const auto warnings =
        log_capture::capture().with_message("multipart abort cleanup failed (orphan part data may linger)");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_FALSE(warnings[0].fields.at("upload_id").empty());
    EXPECT_EQ(warnings[0].fields.at("error"), "AWS S3 error: abort_multipart_upload failed: dispatch failure");
    for (const auto& [done, total] : progress.calls) EXPECT_LT(done, total) << "no progress may claim completion";

    // Back up on the same port and data: the object was never completed.
    o.env.clear();
    o.port = peer->port();
    ASSERT_TRUE(std::filesystem::exists(o.dir));
    peers::S3Peer again(o); // started while the dead one still holds the port for it
    peer.reset();
    auto got = r2.download("dying");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "AWS S3 error: Failed to download from R2: service error");
    // The parts that arrived stay as an unfinished upload, as the warning says.
    EXPECT_EQ(again.open_uploads().size(), 1u);
    std::filesystem::remove(path);
}

// A slow line in front of the store (tests/peers/throttle_proxy): what the
// store's side of the line has taken is what the line carried.
class R2SlowLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new peers::S3Peer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    static R2Settings through(const peers::ThrottleProxy& line) {
        R2Settings s = settings_for(*peer_, {}, Addressing::PathStyle);
        s.endpoint = line.endpoint();
        return s;
    }
    static std::vector<std::uint8_t> random_bytes(const std::string& name, std::uint64_t size) {
        const std::string path = write_random_file(name, size);
        auto bytes = read_file(path);
        std::filesystem::remove(path);
        return bytes;
    }
    static peers::S3Peer* peer_;
};
peers::S3Peer* R2SlowLine::peer_ = nullptr;

// The kernel's send buffer takes the whole photo at once, and the line, through
// a small receive window, drains it for seconds longer than the stall window.
// What the peer acknowledges keeps moving, so the request is not taken for
// stalled and sent again: the photo crosses the line once. (The window is
// scaled down from the shipped 300 s; the rule is the same. It still spans the
// peer's answer, which a busy disk can hold up for seconds, and half the line's
// ten seconds of draining.)
TEST_F(R2SlowLine, APhotoTheKernelTookAtOnceCrossesOnce) {
    peers::ThrottleProxy line(peer_->port(), 100'000);
    const auto photo = random_bytes("swallowed.bin", 1'000'000);
    s3::ClientConfig c = R2Storage(through(line)).client().config();
    c.read_timeout = std::chrono::seconds(5);
    const s3::Client client(c);
    auto r = client.put_object(peer_->options().bucket, "slow/swallowed.jpg", std::string(photo.begin(), photo.end()),
                               "image/jpeg", {}, {}, false);
    ASSERT_TRUE(r.ok()) << r.error().display() << " " << r.error().message;
    EXPECT_EQ(*R2Storage(settings_for(*peer_)).download("slow/swallowed.jpg"), photo);
    EXPECT_LE(line.bytes_up(), photo.size() * 12 / 10);
}

// With the limits as shipped: the line is lost near the end of a photo. Only
// the part it carried is sent again, not the photo from its first byte.
TEST_F(R2SlowLine, ALostConnectionResendsOnlyItsPart) {
    peers::ThrottleProxy line(peer_->port(), 0);
    const R2Storage r2(through(line));
    const auto photo = random_bytes("cut.bin", 6 * storage::r2_simple::kPartSize);
    line.cut_at(photo.size() * 9 / 10);
    auto url = r2.upload_bytes(photo, "slow/cut.jpg", "image/jpeg", {}, {}, false);
    ASSERT_TRUE(url.ok()) << url.error().display();
    EXPECT_EQ(line.cuts(), 1);
    EXPECT_EQ(*R2Storage(settings_for(*peer_)).download("slow/cut.jpg"), photo);
    EXPECT_LE(line.bytes_up(), photo.size() * 12 / 10);
}

// The benchmarks' null endpoint answers our client as a store would and keeps nothing.
TEST(NullEndpoint, AnswersLikeAStoreAndKeepsNothing) {
    peers::S3PeerOptions o;
    o.discard = true;
    o.workers = 2;
    peers::S3Peer peer(o);
    for (Addressing a : {Addressing::VirtualHosted, Addressing::PathStyle}) {
        const R2Storage r2(settings_for(peer, {}, a));
        ASSERT_TRUE(r2.upload_bytes({1, 2, 3}, "a/b.jpg", "image/jpeg").ok());
        const std::string path = write_random_file("null.bin", 2 * storage::r2_simple::kPartSize + 5);
        ProgressLog progress;
        ASSERT_TRUE(r2.upload_multipart(path, "big", "application/octet-stream", 2 * storage::r2_simple::kPartSize + 5,
                                        progress.callback())
                        .ok());
        EXPECT_EQ(progress.calls.back().first, 2 * storage::r2_simple::kPartSize + 5);
        EXPECT_EQ(r2.download("a/b.jpg").error().display(), "AWS S3 error: Failed to download from R2: service error");
        EXPECT_TRUE(r2.list_all_keys("")->empty());
        EXPECT_TRUE(r2.r2_delete_keys({"a/b.jpg"})->failed_keys.empty());
        // A Complete must name the parts of its own upload, in ascending order.
        auto id = r2.client().create_multipart_upload(o.bucket, "k", "text/plain", {});
        ASSERT_TRUE(id.ok() && id.value());
        auto etag = r2.client().upload_part(o.bucket, "k", *id.value(), 1, "x", {});
        ASSERT_TRUE(etag.ok() && etag.value());
        EXPECT_TRUE(r2.client().complete_multipart_upload(o.bucket, "k", *id.value(), {{1, *etag.value()}}, {}).ok());
        auto foreign = r2.client().complete_multipart_upload(o.bucket, "other", *id.value(), {{1, *etag.value()}}, {});
        ASSERT_FALSE(foreign.ok());
        EXPECT_EQ(foreign.error().code, "NoSuchUpload");
        auto wrong_part = r2.client().complete_multipart_upload(o.bucket, "k", *id.value(), {{2, *etag.value()}}, {});
        ASSERT_FALSE(wrong_part.ok());
        EXPECT_EQ(wrong_part.error().code, "InvalidPart");
        EXPECT_TRUE(r2.client().abort_multipart_upload(o.bucket, "k", *id.value(), {}).ok());
    }
    const R2Storage wrong(settings_for(peer, "not-the-secret"));
    auto refused = wrong.client().put_object(o.bucket, "k", std::string("x"), "text/plain", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "SignatureDoesNotMatch");
    const auto stats = peer.null_stats();
    EXPECT_EQ(stats.at("refused"), 1u);
    EXPECT_EQ(stats.at("parts"), 2u * (3 + 1));
    EXPECT_EQ(stats.at("completes"), 2u * 2);
    EXPECT_GE(stats.at("body_bytes"), 2 * (2 * storage::r2_simple::kPartSize + 5 + 3 + 1));
}

TEST(R2Settings, EndpointsAndPublicUrls) {
    EXPECT_EQ(storage::r2_simple::endpoint_for_account("abc123"), "https://abc123.r2.cloudflarestorage.com");
    R2Settings s;
    s.endpoint = storage::r2_simple::endpoint_for_account("abc123");
    s.bucket = "photos";
    const R2Storage by_account(s);
    EXPECT_EQ(by_account.public_base_url(), "https://photos.r2.cloudflarestorage.com");
    EXPECT_EQ(by_account.object_url("/k"), "https://photos.r2.cloudflarestorage.com//k");
    EXPECT_FALSE(by_account.client().config().path_style);
    EXPECT_EQ(by_account.client().config().read_timeout, std::chrono::seconds(300));
    s.public_url = "///";
    EXPECT_EQ(R2Storage(s).object_url("a/b"), "/a/b");
    s.public_url = "";
    EXPECT_EQ(R2Storage(s).object_url("a/b"), "/a/b");

    config::Config cfg;
    cfg.r2_endpoint = "http://127.0.0.1:9000";
    cfg.r2_path_style = true;
    cfg.r2_bucket_name = "b";
    cfg.r2_region = "eu-west-1";
    ::setenv("R2_PUBLIC_URL", "https://pub.example/", 1);
    const R2Storage from_cfg = R2Storage::from_config(cfg);
    ::unsetenv("R2_PUBLIC_URL");
    EXPECT_EQ(from_cfg.object_url("k"), "https://pub.example/k");
    EXPECT_TRUE(from_cfg.client().config().path_style);
    EXPECT_EQ(from_cfg.client().config().region, "eu-west-1");
    // A store of one's own without a public URL: read where it is written, path-style.
    EXPECT_EQ(R2Storage::from_config(cfg).public_base_url(), "http://127.0.0.1:9000/b");
    cfg.r2_endpoint = "http://127.0.0.1:9000/";
    EXPECT_EQ(R2Storage::from_config(cfg).object_url("k"), "http://127.0.0.1:9000/b/k");
    // Set but empty is no base: the default one, not bare "/{key}" paths.
    ::setenv("R2_PUBLIC_URL", "", 1);
    const R2Storage empty_setting = R2Storage::from_config(cfg);
    ::unsetenv("R2_PUBLIC_URL");
    EXPECT_EQ(empty_setting.object_url("k"), "http://127.0.0.1:9000/b/k");
}

// A store whose listing says "more" but gives no way to get it: the listing
// fails rather than passing for the whole bucket.
TEST(R2Listing, ATruncatedPageWithoutATokenIsAnError) {
    httplib::Server store;
    store.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
                        "<IsTruncated>true</IsTruncated><Contents><Key>left/1.jpg</Key></Contents>"
                        "</ListBucketResult>",
                        "application/xml");
    });
    const int port = store.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { store.listen_after_bind(); });
    R2Settings s;
    s.endpoint = "http://127.0.0.1:" + std::to_string(port);
    s.path_style = true;
    s.bucket = "b";
    s.access_key_id = "k";
    s.secret_access_key = "s";
    auto listed = R2Storage(s).list_all_keys("");
    store.stop();
    serving.join();
    ASSERT_FALSE(listed.ok()) << testing::PrintToString(*listed);
    EXPECT_EQ(listed.error().display(),
              "AWS S3 error: Failed to list objects: a truncated page gave no new continuation token after 1 keys");
}

} // namespace
