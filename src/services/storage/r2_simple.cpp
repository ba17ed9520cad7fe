/*
 * Moves objects between memory or local files and an S3-compatible bucket, and lists and deletes
 * them there. An upload below kMultipartThreshold is one PutObject; from that size up,
 * send_in_parts opens a multipart upload and shares numbered parts among worker threads, while the
 * calling thread collects the results and then completes or aborts. The bytes come through a
 * ReadPart function, so memory and file uploads take the same steps. Progress from either kind of
 * upload passes through MovingBytes, and client errors become AppError through s3_failure.
 */
#include "storage/r2_simple.hpp"

#include "logging/log.hpp"
#include "rt/mutex.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace veldana::storage::r2_simple {

namespace {

constexpr std::string_view kTarget = "veldana_lib::storage::r2_simple";

// A cancelled request keeps its own kind of error and loses the prefix, so that callers can tell a
// cancel from a failure of the store.
AppError s3_failure(std::string_view prefix, const s3::Error& e) {
    if (e.cancelled) return AppError::cancelled();
    return AppError::s3(std::string(prefix) + e.display());
}

std::string os_text(int err) { return std::system_category().message(err); }

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Continuation bytes that must follow the lead byte, while cp gathers the payload bits.
        // For C3 A9, n is 1 and cp starts as 3; the loop makes it (3 << 6) | 0x29 = 0xE9.
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c >> 5) == 6)
            n = 1, cp = c & 0x1F;
        else if ((c >> 4) == 14)
            n = 2, cp = c & 0x0F;
        else if ((c >> 3) == 30)
            n = 3, cp = c & 0x07;
        else
            return false;
        // The lead byte and its n followers must all fit in what is left, or the loop below would
        // read past the end.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not text.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The caller's (done, total) from the bytes moving on requests: done never goes
// back, and every move is passed on (see ProgressCallback).
class MovingBytes {
public:
    // Keeps a reference to the callback and not a copy, so the callback must outlive this object.
    // The functions of_request returns hold `this`, so the object must in turn outlive the
    // requests they are given to.
    MovingBytes(const ProgressCallback& progress, std::uint64_t total) : progress_(progress), total_(total) {}
    void report(std::uint64_t done) {
        if (!progress_) return;
        // The callback runs with the lock held: reports from several part threads reach the caller
        // one at a time, in the order in which best_ was raised.
        rt::MutexLock lock(mutex_);
        // With a total of 100, reports of 40, 10 (a part sent again) and 120 come out as 40, 40
        // and 100. A total of 0 means the size is not known, and then nothing is capped.
        best_ = std::max(best_, total_ ? std::min(done, total_) : done);
        progress_(best_, total_);
    }
    // As a request's progress, for `base` bytes finished before it.
    http::TransferProgress of_request(std::uint64_t base, bool sending) {
        // Without a callback the request gets an empty function, so no wrapper is called for each
        // move of bytes.
        if (!progress_) return {};
        return [this, base, sending](std::uint64_t sent, std::uint64_t received) {
            report(base + (sending ? sent : received));
        };
    }

private:
    const ProgressCallback& progress_;
    const std::uint64_t total_;
    rt::Mutex mutex_;
    std::uint64_t best_ VELDANA_GUARDED_BY(mutex_) = 0;
};

// What a worker hands to the collecting thread: `part` is set on success and `error` on failure.
// `length` is what a finished part adds to the progress.
struct PartResult {
    std::uint32_t number = 0;
    std::uint64_t length = 0;
    std::optional<s3::CompletedPart> part;
    std::optional<AppError> error;
};

// A part's bytes: read into memory (sent signed), or a view of bytes the caller
// holds (sent unsigned, as a photo's single PutObject is).
struct PartBytes {
    std::string bytes;
    std::shared_ptr<http::BodySource> view;
};
using ReadPart = std::function<Result<PartBytes>(std::uint64_t offset, std::uint64_t length)>;

// Reads the part from its own file handle.
Result<PartBytes> read_file_part(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    // As every read of a photo: the file itself, never a link or a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return AppError::s3("open failed for part read: " + os_text(errno));
    // Failures are kept here instead of being returned on the spot, so that they still pass the
    // close below. Their errno text is taken first, because close may change errno.
    std::optional<AppError> error;
    PartBytes out;
    struct stat st {};
    // O_NONBLOCK lets the open of a FIFO return instead of waiting for a writer; this check then
    // turns away whatever is not a regular file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = AppError::s3("open failed for part read: not a regular file");
    } else if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error = AppError::s3("seek failed: " + os_text(errno));
    } else {
        std::string& buf = out.bytes;
        buf.resize(static_cast<std::size_t>(length));
        std::size_t got = 0;
        // read may return fewer bytes than asked for, so the loop goes on until the part is full.
        // A signal before any byte arrives is a plain repeat.
        while (got < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = AppError::s3("read_exact failed: " + os_text(errno));
                break;
            }
            // The file ended before the planned range did, for example because it was shortened
            // after its size was taken. The part fails instead of going out short.
            if (n == 0) {
                error = AppError::s3("read_exact failed: early eof");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (error) return *error;
    return out;
}

PartResult run_part(const s3::Client& client, const std::string& bucket, std::string_view key,
                    const std::string& upload_id, const ReadPart& read_part, std::uint32_t number,
                    std::uint64_t file_size, const rt::CancellationToken& token, const http::TransferProgress& moving) {
    PartResult r;
    r.number = number;
    const std::uint64_t part_size = part_size_for(file_size);
    // Part numbers start at 1. With a part size of 5 and a file of 12 bytes, part 3 starts at 10
    // and has min(5, 2) = 2 bytes. The number must not exceed the part count, or the subtraction
    // on the next line would wrap around.
    const std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * part_size;
    r.length = std::min<std::uint64_t>(part_size, file_size - offset);
    auto bytes = read_part(offset, r.length);
    if (!bytes) {
        r.error = bytes.error();
        return r;
    }
    // The S3 client's retry of a part resends that part alone.
    auto sent = bytes->view
                    ? client.upload_part(bucket, key, upload_id, number, std::move(bytes->view), token, moving)
                    : client.upload_part(bucket, key, upload_id, number, std::move(bytes->bytes), token, moving);
    if (!sent.ok()) {
        r.error = s3_failure("upload_part " + std::to_string(number) + " failed: ", sent.error());
        return r;
    }
    // The closing request names each part by number and ETag, so a part stored without an ETag
    // could not be listed and counts as failed.
    if (!sent.value()) {
        r.error = AppError::s3("upload_part " + std::to_string(number) + " returned no etag");
        return r;
    }
    r.part = s3::CompletedPart{number, std::move(*sent.value())};
    return r;
}

// One multipart upload of `file_size` bytes, whichever holds them: Create, the
// parts, Complete, or Abort after a failed part.
Status send_in_parts(const s3::Client& client, const std::string& bucket, std::string_view key,
                     std::string_view content_type, std::uint64_t file_size, const ReadPart& read_part,
                     const ProgressCallback& progress, const rt::CancellationToken& token, const UploadOpened& opened) {
    auto created = client.create_multipart_upload(bucket, key, content_type, token);
    if (!created.ok()) return s3_failure("create_multipart_upload failed: ", created.error());
    if (!created.value()) return AppError::s3("create_multipart_upload returned no upload_id");
    const std::string upload_id = std::move(*created.value());
    // A failed abort is only logged, so the caller still gets the error that led to it. The token
    // is a parameter because an abort that follows a cancel needs one that is not cancelled.
    const auto abort_now = [&](const rt::CancellationToken& abort_token) {
        auto aborted = client.abort_multipart_upload(bucket, key, upload_id, abort_token);
        if (!aborted.ok()) {
            const AppError e = s3_failure("abort_multipart_upload failed: ", aborted.error());
            log::warn(kTarget, "multipart abort cleanup failed (orphan part data may linger)",
                      {{"upload_id", upload_id}, {"error", e.display()}});
        }
    };
    // `opened` passes the key and upload id to the caller before any part is sent. If it reports
    // an error, the upload is aborted on a fresh token, so a cancel of `token` does not hold the
    // abort back.
    if (opened) {
        // No part goes before the id is owned: unowned parts would be billed for good.
        if (auto owned = opened(key, upload_id); !owned) {
            abort_now(rt::CancellationToken{});
            return owned.error();
        }
    }

    // This must be the same size run_part works out for its offsets; both take it from
    // part_size_for(file_size). The count below rounds up: 12 bytes in parts of 5 give (12 + 4) /
    // 5 = 3. The lower bound of 1 gives an empty source one empty part.
    const std::uint64_t part_size = part_size_for(file_size);
    const auto part_count =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (file_size + part_size - 1) / part_size));
    log::debug(
        kTarget, "r2: multipart upload starting",
        {{"key", std::string(key)}, {"file_size", file_size}, {"part_size", part_size}, {"total_parts", part_count}});

    // Up to four parts in flight, each on a thread of this call; results come back
    // through one queue so that progress and the part list are handled here alone.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<PartResult> results;
    // The next part number to hand out. fetch_add gives each number to one worker, so no part is
    // sent by two of them and none is skipped.
    std::atomic<std::uint32_t> next{1};
    std::atomic<bool> stop{false};
    // The parts run on a child token, so that a failed part can stop the others while the later
    // test of `token` still tells a cancel by the caller from a failure in here.
    const rt::CancellationToken parts_token = token.child();
    std::atomic<std::uint64_t> done{0};
    // Bytes of the finished parts plus those moving on the parts in flight.
    MovingBytes moving(progress, file_size);
    std::mutex flight_mu;
    // One slot per worker, holding the bytes sent so far for its current part. A part sent again
    // may report a lower number, which simply replaces the old one.
    std::vector<std::uint64_t> in_flight(kPartsInFlight, 0); // guarded by flight_mu
    auto set_flight = [&](std::size_t slot, std::uint64_t bytes) {
        std::lock_guard lock(flight_mu);
        in_flight[slot] = bytes;
    };
    // With 8 bytes in finished parts and slots at 2 and 3, this reports 13. Threads may arrive
    // with sums that are already out of date, and MovingBytes keeps those from showing as a step
    // back. The slot lock is released first, so the caller's callback does not run under it.
    auto report_parts = [&] {
        std::uint64_t sum = 0;
        {
            std::lock_guard lock(flight_mu);
            for (auto b : in_flight) sum += b;
        }
        moving.report(done.load() + sum);
    };
    std::vector<s3::CompletedPart> completed;
    completed.reserve(part_count);
    std::optional<AppError> failure;
    {
        auto worker = [&](std::size_t slot) {
            const http::TransferProgress part_moving = [&, slot](std::uint64_t sent, std::uint64_t) {
                set_flight(slot, sent);
                report_parts();
            };
            // `stop` is looked at only between parts; a request already under way is ended through
            // parts_token.
            while (!stop.load()) {
                const std::uint32_t n = next.fetch_add(1);
                if (n > part_count) return;
                PartResult r;
                // An exception that left a thread's function would end the process, so it is
                // turned into a failed result here. The collector also needs a result for each
                // number taken, or it would wait for one that does not come.
                try {
                    r = run_part(client, bucket, key, upload_id, read_part, n, file_size, parts_token,
                                 progress ? part_moving : http::TransferProgress{});
                } catch (const std::exception&) {
                    // Out of memory for the part's buffer: this part fails, the process goes on.
                    r.number = n;
                    r.error = AppError::s3("upload_part " + std::to_string(n) + " failed: failed to construct request");
                }
                const bool failed = r.error.has_value();
                // Cleared before the result is queued. The collector adds the part's length to
                // `done`, and a slot still full at that moment would count the same bytes twice.
                // In between, the sum may dip, which MovingBytes hides.
                set_flight(slot, 0);
                {
                    std::lock_guard lock(mu);
                    results.push_back(std::move(r));
                }
                cv.notify_one();
                if (failed) return;
            }
        };
        // Declared inside this block so that the jthreads are joined at its end, before the code
        // below reads the outcome. The workers use the queue, the counters and the slots by
        // reference, so none may outlive this call.
        std::vector<std::jthread> workers;
        // No more threads than parts: an upload of two parts starts two at most.
        const std::size_t n_workers = std::min<std::size_t>(kPartsInFlight, part_count);
        try {
            workers.reserve(n_workers);
            for (std::size_t i = 0; i < n_workers; ++i) workers.emplace_back(worker, i);
        } catch (const std::exception& e) {
            // Out of threads: the parts already running are stopped below and the
            // upload aborted, as after a failed part.
            failure = AppError::s3(std::string("upload_part threads could not start: ") + e.what());
        }
        // Waits for one result per planned part, in the order in which they finish. It ends early
        // at the first failure, and does not start at all if the threads could not be created.
        for (std::uint32_t received = 0; !failure && received < part_count; ++received) {
            PartResult r;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return !results.empty(); });
                r = std::move(results.front());
                results.pop_front();
            }
            if (r.error) {
                failure = std::move(r.error);
                break;
            }
            // Only this thread adds to `done`, while the workers read it in report_parts, hence
            // the atomic. The report after it shows the finished part even if its request sent no
            // progress of its own.
            done.fetch_add(r.length);
            report_parts();
            completed.push_back(std::move(*r.part));
        }
        if (failure) {
            // The first failure wins: the parts still running are cancelled with their requests.
            stop.store(true);
            // Must come before the block ends: the join there waits for the running requests, and
            // without the cancel they would first have to run to their end.
            parts_token.cancel();
        }
    } // joins the workers

    if (failure) {
        // A cancel by the caller usually shows up as a failed part, so it is tested first and
        // returned as a cancel, whatever text the part gave.
        if (token.is_cancelled()) {
            // The owner aborts it once the caller has handed it on; without one the
            // parts sent would stay in the store, so the abort goes now, past the cancel.
            if (!opened) abort_now(rt::CancellationToken{});
            return AppError::cancelled();
        }
        abort_now(token);
        return *failure;
    }
    // Every planned part must be in the list: a shorter list would store a truncated object.
    if (completed.size() != part_count) {
        return AppError::s3("complete_multipart_upload failed: " + std::to_string(completed.size()) + " of " +
                            std::to_string(part_count) + " parts uploaded");
    }
    // Parts were added as they finished, perhaps 2, 1, 3, but the S3 protocol wants the list in
    // ascending part number.
    std::stable_sort(completed.begin(), completed.end(),
                     [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
    auto finished = client.complete_multipart_upload(bucket, key, upload_id, completed, token);
    if (!finished.ok()) return s3_failure("complete_multipart_upload failed: ", finished.error());
    return {};
}

} // namespace

// Depends on nothing but the total size, so send_in_parts and run_part cut the same object at the
// same places. A size of exactly kLargeFileSize already gets the large parts.
std::uint64_t part_size_for(std::uint64_t size) { return size >= kLargeFileSize ? kLargePartSize : kPartSize; }

std::string endpoint_for_account(std::string_view account_id) {
    return "https://" + std::string(account_id) + "." + std::string(kProviderDomain);
}

// A variable that is unset, empty or not UTF-8 gives no value, and the constructor then falls back
// to default_public_base. The text is copied out of the environment.
std::optional<std::string> public_url_setting() {
    const char* v = std::getenv("R2_PUBLIC_URL");
    // Set but empty is no base at all: every URL would be a bare "/{key}" path.
    if (!v || !*v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Returns the entry's key so that the caller can collect it. The store may leave the key out, and
// then there is none to return.
std::optional<std::string> log_r2_delete_error(const s3::DeleteErrorEntry& entry) {
    log::warn(kTarget, "r2 delete error",
              {{"key", entry.key.value_or("<none>")},
               {"code", entry.code.value_or("<none>")},
               {"message", entry.message.value_or("<none>")}});
    return entry.key;
}

namespace {

s3::ClientConfig client_config(const R2Settings& s) {
    s3::ClientConfig c;
    c.endpoint = s.endpoint;
    c.path_style = s.path_style;
    // A configured region is used only with path-style addressing; otherwise it is ignored and
    // "auto" is sent, as it also is when the region is empty.
    c.region = s.path_style && !s.region.empty() ? s.region : "auto";
    c.credentials = {s.access_key_id, s.secret_access_key};
    return c;
}

// Without a public URL of its own the bucket is read where it is written: on a store of one's own
// (R2_ENDPOINT, addressed path-style) that is the endpoint and the bucket, not the provider's host.
std::string default_public_base(const R2Settings& s) {
    if (!s.path_style) return "https://" + s.bucket + "." + std::string(kProviderDomain);
    // The endpoint may end in one or more slashes; they are dropped so that a single one stands
    // before the bucket name.
    std::string_view endpoint = s.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return std::string(endpoint) + "/" + s.bucket;
}

} // namespace

R2Storage::R2Storage(const R2Settings& settings)
    : client_(client_config(settings)), bucket_(settings.bucket),
      public_base_url_(settings.public_url ? *settings.public_url : default_public_base(settings)) {
    log::info(kTarget, "Initializing R2 storage with endpoint: " + client_.config().endpoint);
    log::info(kTarget, "R2 bucket: " + bucket_);
    log::info(kTarget, "R2 public URL: " + public_base_url_);
}

// All settings come from `config` except the public URL, which is read from the environment at
// this moment. A later change of the variable does not reach a storage object already built.
R2Storage R2Storage::from_config(const config::Config& config) {
    R2Settings s;
    s.endpoint = config.r2_endpoint;
    s.path_style = config.r2_path_style;
    s.access_key_id = config.r2_access_key_id;
    s.secret_access_key = config.r2_secret_access_key;
    s.bucket = config.r2_bucket_name;
    s.region = config.r2_region;
    s.public_url = public_url_setting();
    return R2Storage(s);
}

// Joins base and key with exactly one slash between them when the key has none in front: a base of
// "b//" and a key of "a/1.jpg" give "b/a/1.jpg". The key goes in as given.
std::string R2Storage::object_url(std::string_view key) const {
    std::string_view base = public_base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/" + std::string(key);
}

// `opened` matters only from kMultipartThreshold up, since a single PutObject has no upload id to
// hand over. `signed_payload` applies to both ways. On success the result is the object's public
// URL.
Result<std::string> R2Storage::upload_bytes(std::vector<std::uint8_t> data, std::string_view key,
                                            std::string_view content_type, const rt::CancellationToken& token,
                                            const ProgressCallback& progress, bool signed_payload,
                                            const UploadOpened& opened) const {
    if (data.size() >= kMultipartThreshold) {
        // A photo in parts: a request lost on a slow line costs one part, not the photo.
        const auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
        // Holds `held` by reference, which works because send_in_parts joins its workers before it
        // returns. Signed parts are copied out of the buffer, so each part in flight takes extra
        // memory; unsigned ones are views into it.
        const ReadPart from_memory = [&held, signed_payload](std::uint64_t offset,
                                                             std::uint64_t length) -> Result<PartBytes> {
            PartBytes part;
            if (signed_payload)
                part.bytes.assign(reinterpret_cast<const char*>(held->data()) + offset, length);
            else
                part.view = http::body_from_buffer(held, offset, length);
            return part;
        };
        VELDANA_TRY(
            send_in_parts(client_, bucket_, key, content_type, held->size(), from_memory, progress, token, opened));
        log::info(kTarget, "Successfully uploaded bytes to R2 with key: " + std::string(key));
        return object_url(key);
    }
    std::string body(reinterpret_cast<const char*>(data.data()), data.size());
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity. Otherwise the photo would be held twice for as long as the request runs.
    std::vector<std::uint8_t>().swap(data);
    MovingBytes moving(progress, body.size());
    auto r = client_.put_object(bucket_, key, std::move(body), content_type, token, moving.of_request(0, true),
                                signed_payload);
    if (!r.ok()) return s3_failure("Failed to upload bytes to R2: ", r.error());
    log::info(kTarget, "Successfully uploaded bytes to R2 with key: " + std::string(key));
    return object_url(key);
}

Result<std::string> R2Storage::upload_file(const std::string& local_path, std::string_view key,
                                           std::string_view content_type, const ProgressCallback& progress,
                                           const rt::CancellationToken& token) const {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return AppError::s3("stat failed for " + local_path + ": " + ec.message());
    // The caller hears (0, size) before anything is sent and (size, size) after success, even if
    // the transfer reports nothing in between. A failed upload ends without that last call.
    if (progress) progress(0, size);
    const auto start = std::chrono::steady_clock::now();
    if (size < kMultipartThreshold) {
        auto body = http::body_from_file(local_path, 0, size);
        if (!body) return AppError::s3("open for upload failed: IO error");
        MovingBytes moving(progress, size);
        auto r =
            client_.put_object(bucket_, key, std::move(body).value(), content_type, token, moving.of_request(0, true));
        if (!r.ok()) return s3_failure("put_object failed: ", r.error());
    } else {
        VELDANA_TRY(upload_multipart(local_path, key, content_type, size, progress, token));
    }
    if (progress) progress(size, size);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double size_mb = static_cast<double>(size) / 1024.0 / 1024.0;
    // The lower bound keeps the division below from dividing by zero. Sizes count in units of 1024
    // × 1024 bytes: 10485760 bytes in 2 seconds are logged as 10 and a throughput of 5.
    const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.000001);
    log::debug(kTarget, "r2: upload finished",
               {{"key", std::string(key)},
                {"size_mb", size_mb},
                {"elapsed_ms",
                 static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
                {"throughput_mbps", size_mb / secs}});
    return object_url(key);
}

// Each part opens the file for itself, so the worker threads do not share a read position. No
// `opened` is passed, so after a cancel send_in_parts aborts the upload itself.
Status R2Storage::upload_multipart(const std::string& local_path, std::string_view key, std::string_view content_type,
                                   std::uint64_t file_size, const ProgressCallback& progress,
                                   const rt::CancellationToken& token) const {
    const ReadPart from_file = [&local_path](std::uint64_t offset, std::uint64_t length) {
        return read_file_part(local_path, offset, length);
    };
    return send_in_parts(client_, bucket_, key, content_type, file_size, from_file, progress, token, {});
}

Result<std::vector<std::uint8_t>> R2Storage::download(std::string_view key, const rt::CancellationToken& token,
                                                      const ProgressCallback& progress) const {
    // The size is not passed to the progress here, so the caller gets (received, 0), uncapped.
    MovingBytes moving(progress, 0);
    auto r = client_.get_object(bucket_, key, token, moving.of_request(0, false));
    if (!r.ok()) return s3_failure("Failed to download from R2: ", r.error());
    const std::string& body = r.value();
    return std::vector<std::uint8_t>(body.begin(), body.end());
}

Status R2Storage::reachable(std::chrono::milliseconds limit, const rt::CancellationToken& token) const {
    auto r = client_.reachable(limit, token);
    if (!r.ok()) return s3_failure("store unreachable: ", r.error());
    return {};
}

// Success means that the request as a whole went through; single keys may still have failed, so
// callers must look at `failed`. It can be larger than failed_keys, because an entry without a key
// is counted but cannot be listed. An empty list sends no request.
Result<BatchDeleteResult> R2Storage::r2_delete_keys(const std::vector<std::string>& keys,
                                                    const rt::CancellationToken& token) const {
    BatchDeleteResult out;
    if (keys.empty()) return out;
    if (keys.size() > kBatchLimit) {
        return AppError::s3("delete_objects called with " + std::to_string(keys.size()) + " keys; max is " +
                            std::to_string(kBatchLimit));
    }
    auto r = client_.delete_objects(bucket_, keys, token);
    if (!r.ok()) return s3_failure("DeleteObjects failed: ", r.error());
    for (const auto& entry : r.value()) {
        if (auto k = log_r2_delete_error(entry)) out.failed_keys.push_back(std::move(*k));
        ++out.failed;
    }
    log::info(kTarget, "r2 batch delete complete",
              {{"requested", static_cast<std::uint64_t>(keys.size())}, {"failed", out.failed}});
    return out;
}

// Returns counts and no error: a chunk whose request fails counts as failed in full, and the next
// one is still tried. With a limit of 10, 25 keys go as 10, 10 and 5. `deleted` and `failed`
// together add up to the number of keys.
DeleteCounts R2Storage::delete_keys_in_chunks(const std::vector<std::string>& keys,
                                              const rt::CancellationToken& token) const {
    DeleteCounts counts;
    for (std::size_t i = 0; i < keys.size(); i += kBatchLimit) {
        const std::vector<std::string> chunk(keys.begin() + static_cast<std::ptrdiff_t>(i),
                                             keys.begin() +
                                                 static_cast<std::ptrdiff_t>(std::min(keys.size(), i + kBatchLimit)));
        auto r = r2_delete_keys(chunk, token);
        if (!r) {
            log::error(kTarget, "r2 batch delete chunk failed",
                       {{"error", r.error().display()}, {"chunk", static_cast<std::uint64_t>(chunk.size())}});
            counts.failed += chunk.size();
            continue;
        }
        // Capped so that the subtraction below cannot wrap: 4 error entries for a chunk of 3 keys
        // count as 3 failed and 0 deleted.
        const std::uint64_t failed = std::min<std::uint64_t>(r->failed, chunk.size());
        counts.failed += failed;
        counts.deleted += chunk.size() - failed;
    }
    return counts;
}

Result<std::vector<s3::OpenUpload>> R2Storage::list_open_uploads(std::string_view prefix,
                                                                 const rt::CancellationToken& token) const {
    std::vector<s3::OpenUpload> out;
    std::string key_marker;
    std::string id_marker;
    for (;;) {
        auto page = client_.list_multipart_uploads(bucket_, prefix, key_marker, id_marker, token);
        if (!page.ok()) return s3_failure("Failed to list multipart uploads: ", page.error());
        auto& p = page.value();
        out.insert(out.end(), std::make_move_iterator(p.uploads.begin()), std::make_move_iterator(p.uploads.end()));
        if (!p.is_truncated) return out;
        // Both markers are compared, since one key can have several open uploads: the same key
        // with a new upload id is still a step forward. An unchanged pair would fetch the same
        // page for ever.
        if (p.next_key_marker.empty() || (p.next_key_marker == key_marker && p.next_upload_id_marker == id_marker)) {
            return AppError::s3("Failed to list multipart uploads: a truncated page gave no new marker after " +
                                std::to_string(out.size()) + " uploads");
        }
        key_marker = std::move(p.next_key_marker);
        id_marker = std::move(p.next_upload_id_marker);
    }
}

Result<DeleteCounts> R2Storage::abort_open_uploads(std::string_view prefix, const rt::CancellationToken& token) const {
    // The whole list is read before the first abort, so the aborts do not disturb the paging, and
    // a failed listing returns with nothing aborted. In the counts, `deleted` stands for aborted
    // uploads.
    VELDANA_TRY_ASSIGN(auto open, list_open_uploads(prefix, token));
    DeleteCounts counts;
    for (const auto& u : open) {
        if (auto st = abort_upload(u.key, u.upload_id, token); !st) {
            log::warn(kTarget, "unfinished upload not aborted", {{"key", u.key}, {"error", st.error().display()}});
            ++counts.failed;
        } else {
            ++counts.deleted;
        }
    }
    return counts;
}

Status R2Storage::abort_upload(std::string_view key, std::string_view upload_id,
                               const rt::CancellationToken& token) const {
    auto r = client_.abort_multipart_upload(bucket_, key, upload_id, token);
    // An upload the store no longer knows counts as aborted, so the call can be repeated, or can
    // follow an abort made elsewhere, without an error.
    if (r.ok() || (r.error().category == s3::Category::Service && r.error().code == "NoSuchUpload")) return {};
    return s3_failure("abort_multipart_upload failed: ", r.error());
}

Result<std::vector<std::string>> R2Storage::list_all_keys(std::string_view prefix,
                                                          const rt::CancellationToken& token) const {
    std::vector<std::string> keys;
    std::optional<std::string> continuation;
    for (;;) {
        // The first request carries no continuation token. Pages are asked for at kBatchLimit
        // keys, the most that one r2_delete_keys call accepts.
        auto page = client_.list_objects_v2(bucket_, prefix, continuation, static_cast<int>(kBatchLimit), token);
        if (!page.ok()) return s3_failure("Failed to list objects: ", page.error());
        auto& p = page.value();
        keys.insert(keys.end(), std::make_move_iterator(p.keys.begin()), std::make_move_iterator(p.keys.end()));
        if (!p.is_truncated) return keys;
        // A truncated page must move the listing on. Without a new token the rest
        // cannot be reached, and a listing that stops short is no listing: a wipe
        // built on it would report success with objects left.
        if (!p.next_continuation_token || p.next_continuation_token == continuation) {
            return AppError::s3("Failed to list objects: a truncated page gave no new continuation token after " +
                                std::to_string(keys.size()) + " keys");
        }
        continuation = std::move(p.next_continuation_token);
    }
}

} // namespace veldana::storage::r2_simple
