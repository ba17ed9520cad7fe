/*
 * Finds the image files under a folder and queues one upload job for each, as a walk that can be
 * cancelled and resumed. start_folder_walk records the run in the journal and hands it to
 * resume_folder_walk, which enters it in the walk set and runs it on the pool. There
 * enqueue_folder_files drives walk_image_folder, whose callbacks queue files and keep the counts,
 * and then broadcasts them. A nonzero unqueued count makes the pool task run the whole walk again,
 * and the record is removed only after a run that leaves none, provided the process is not
 * stopping.
 */
#include "background/folder_upload.hpp"

#include "background/job_table.hpp"
#include "background/own_copies.hpp"
#include "logging/log.hpp"
#include "platform/utf8.hpp"
#include "text/lower_case.hpp"

#include <array>
#include <vector>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::commands::background";

namespace fs = std::filesystem;

// Entries must be lower case and without the dot, since they are compared with an extension
// already lowered.
constexpr std::array<std::string_view, 29> kExtensions = {
    "jpg", "jpeg", "png", "gif", "webp", "bmp", "tiff", "tif", "heic", "heif", "avif", "cr2", "cr3", "nef", "nrw",
    "arw", "srf",  "sr2", "dng", "rw2",  "raf", "orf",  "srw", "pef",  "rwl",  "iiq",  "3fr", "fff", "x3f"};

// The name of the folder directly holding the file: "/in/day1/a.jpg" gives "day1". A file directly
// under "/" has a parent without a name and gives nothing, as does a name that is not valid UTF-8.
std::optional<std::string> folder_of(const fs::path& file) {
    const std::string name = file.parent_path().filename().string();
    if (name.empty() || !platform::utf8::is_valid(name)) return std::nullopt;
    return name;
}

} // namespace

// Goes by the text after the last dot: "a.b.JPG" is accepted through "jpg", "a.jpg.txt" is not. A
// name whose only dot comes first, such as ".jpg", counts as having no extension.
bool is_accepted_image(std::string_view name) {
    if (name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    if (!platform::utf8::is_valid(ext)) return false;
    const std::string lower = text::lower_case_full(ext);
    for (auto e : kExtensions)
        if (e == lower) return true;
    return false;
}

Status walk_image_folder(const fs::path& root, bool recursive, const std::function<bool(const fs::path&)>& on_file,
                         const std::function<void(const fs::path&, const std::string&)>& on_skipped,
                         const rt::CancellationToken& token) {
    // An explicit stack instead of recursion, so the depth of the tree does not use up the call
    // stack.
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        // Tested after the pop: the stack is empty for the root, but also for a last remaining
        // subfolder, so the path is compared as well.
        const bool is_root = stack.empty() && dir == root;
        // The program's own copies of recompressed photos are never photos to upload.
        if (is_own_copies_folder(dir)) continue;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        std::vector<fs::path> subfolders;
        // An error from opening or from advancing ends the loop with ec set; files listed before
        // it have already been handed to on_file.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (token.is_cancelled()) return AppError::cancelled();
            std::error_code tec;
            // symlink_status reports the link itself, where status would report its target and let
            // links through.
            const auto type = it->symlink_status(tec).type();
            if (tec || type == fs::file_type::symlink) continue;
            if (type == fs::file_type::directory) {
                if (recursive) subfolders.push_back(it->path());
            } else if (type == fs::file_type::regular && is_accepted_image(it->path().filename().string())) {
                // A stop asked for by the callback is a normal end, unlike a cancelled token,
                // which returns an error.
                if (!on_file(it->path())) return ok_status();
            }
        }
        if (ec) {
            if (is_root) return AppError::io(LowerError{ec.message(), "listing " + dir.string() + ": " + ec.message()});
            // One unreadable subfolder does not cost the rest of the tree.
            on_skipped(dir, ec.message());
        }
        // Pushed only after the whole listing, which puts the folder's own files first. With
        // subfolders A then B, B and everything below it is walked before A. After a listing that
        // broke off in a subfolder, those found so far are still walked.
        for (auto& sub : subfolders) stack.push_back(std::move(sub));
    }
    return ok_status();
}

// The ids are lowered as in resume_folder_walk, so that both enter the walk set in the same form
// whatever case the run carries.
WalkCounts enqueue_folder_files(const FolderWalks& walks, const FolderRun& run, const rt::CancellationToken& parent) {
    return enqueue_folder_files(
        walks, run, walks.set.begin(text::ascii_lower(run.event_id), text::ascii_lower(run.user_id), parent));
}

WalkCounts enqueue_folder_files(const FolderWalks& walks, const FolderRun& run, WalkSet::Walk walk) {
    WalkCounts counts;
    const rt::CancellationToken& token = walk.token();
    // A walk stopped before its start still reports its batch, with all counts zero.
    if (!walk.start()) {
        // Stopped while it waited for a thread: its event's jobs were ended without it.
        walks.context.broadcast(progress::FolderWalkComplete{run.batch_id, run.event_id, 0, 0, 0, 0, run.user_id});
        return counts;
    }
    auto on_file = [&](const fs::path& file) {
        // The hook runs before the token is tested, so a cancel made during it keeps this file
        // from being counted or queued.
        if (const auto& hook = walks.context.options.walk_file_hook) hook(token);
        // A walk stopped by an act on its event queues nothing more for it.
        if (token.is_cancelled()) return false;
        ++counts.total_files;
        const std::string raw = file.string();
        if (!platform::utf8::is_valid(raw)) {
            // A lossy path would name no file; the job could only fail later.
            ++counts.errors;
            log::warn(kTarget, "enqueue failed for file",
                      {{"error", std::string("file path is not valid UTF-8")}, {"path", platform::utf8::lossy(raw)}});
            return true;
        }
        // A given name holds for the whole batch. Otherwise a recursive run names each file after
        // its own folder: for a run on "/in", "/in/day1/a.jpg" gets "day1" and "/in/a.jpg" gets
        // "in".
        std::optional<std::string> folder = run.batch_folder_name;
        if (run.recursive && !run.name_given)
            if (auto f = folder_of(file)) folder = f;
        UploadPayload payload{run.event_id,   run.user_id, raw, std::nullopt, folder, run.compression_quality,
                              run.folder_path};
        // The walk's record stands for its files until it ends.
        auto queued = walks.queue_upload(std::move(payload), run.batch_id);
        if (!tally(counts, queued)) {
            // Only this count leads to another run; bad paths and unreadable folders raise errors
            // alone, so they do not keep a walk repeating.
            ++counts.unqueued;
            log::warn(kTarget, "enqueue failed for file", {{"error", queued.error().display()}, {"path", raw}});
        }
        return !token.is_cancelled();
    };
    auto on_skipped = [&](const fs::path& dir, const std::string& error) {
        ++counts.errors;
        log::warn(kTarget, "folder walk skipped an unreadable folder",
                  {{"path", platform::utf8::lossy(dir.string())}, {"error", error}});
    };
    if (auto st = walk_image_folder(fs::path(run.folder_path), run.recursive, on_file, on_skipped, token); !st) {
        // A root that cannot be listed is an error of the summary too, not a silent empty folder.
        if (!st.error().is(AppError::Variant::Cancelled)) ++counts.errors;
        log::warn(kTarget, "folder walk errored mid-stream", {{"error", st.error().display()}});
    }
    // Sent at the end of each run, so a batch that has to run again reports more than once.
    walks.context.broadcast(progress::FolderWalkComplete{run.batch_id, run.event_id, counts.total_files,
                                                         counts.enqueued, counts.duplicates, counts.errors,
                                                         run.user_id});
    return counts;
}

void resume_folder_walk(const FolderWalks& walks, FolderRun run) {
    // Entered here and not inside the task, so that the walk can be found and stopped while it
    // waits for a thread.
    auto walk = walks.set.begin(text::ascii_lower(run.event_id), text::ascii_lower(run.user_id), walks.context.token);
    // The manager shuts the pool down before its parts go.
    walks.pool.spawn([walks, run = std::move(run), walk = std::move(walk)](const rt::CancellationToken& token) mutable {
        // The first run uses up the walk entered above; each repeat below enters a new one through
        // the other overload, under the pool's token.
        WalkCounts counts = enqueue_folder_files(walks, run, std::move(walk));
        for (auto pause = std::chrono::milliseconds(1'000); counts.unqueued > 0;) {
            // Recorded still: a later run, or the next start, queues the rest.
            log::warn(kTarget, "folder walk could not queue every file; it runs again",
                      {{"batch_id", run.batch_id},
                       {"unqueued", static_cast<std::uint64_t>(counts.unqueued)},
                       {"retry_in_ms", static_cast<std::int64_t>(pause.count())}});
            // Leaves the record in place when the wait is cut short. The pauses run 1, 2, 4, 8 and
            // 16 seconds, then stay at 30 because 32 is capped.
            if (token.wait_for(pause)) return;
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(30));
            counts = enqueue_folder_files(walks, run, token);
        }
        // Cut short by the end of the process: resumed at the next start.
        if (token.is_cancelled() || walks.context.token.is_cancelled()) return;
        if (auto st = walks.context.journal.end_walk(run.batch_id); !st)
            log::warn(kTarget, "folder walk end could not be recorded",
                      {{"batch_id", run.batch_id}, {"error", st.error().display()}});
    });
}

Status start_folder_walk(const FolderWalks& walks, FolderRun run) {
    // Recorded before the task can run; in the other order a short walk could end its record
    // before it was written, and the finished walk would stay in the journal.
    VELDANA_TRY(walks.context.journal.add_walk(run));
    resume_folder_walk(walks, std::move(run));
    return ok_status();
}

} // namespace veldana::background
