#pragma once

#include "background/journal.hpp"
#include "background/walk_set.hpp"
#include "background/work_context.hpp"
#include "error/result.hpp"
#include "rt/executor.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A folder brought into an event: the walk that finds its image files and the
// run that queues one upload job per file, then reports the counts.
namespace veldana::background {

// The 29 accepted extensions, compared after full lower-casing.
bool is_accepted_image(std::string_view file_name);

// What a folder walk works with, handed out by the manager that starts it: the
// walk set and the pool the walks run on, the work context (the journal holding
// the walk's record, the progress channel, the manager's token), and the
// queueing of one file's upload, on the disk with the walk's record.
struct FolderWalks {
    WalkSet& set;
    rt::Executor& pool;
    const WorkContext& context;
    std::function<Result<std::string>(UploadPayload, std::optional<std::string>)> queue_upload;
};

struct WalkCounts {
    std::uint32_t total_files = 0, enqueued = 0, duplicates = 0, errors = 0;
    std::uint32_t unqueued = 0; // of the errors: files the queue could not take (its journal could not write)
};

// Depth-first, a folder's own files in listing order before its subfolders,
// the last found first. Links are skipped, so a link loop is never entered. A
// subfolder that cannot be listed is reported and skipped; the root failing
// ends the walk with its error. A folder of the program's own copies
// (own_copies.hpp) is skipped, its subfolders with it. on_file returns false to stop.
Status walk_image_folder(const std::filesystem::path& root, bool recursive,
                         const std::function<bool(const std::filesystem::path&)>& on_file,
                         const std::function<void(const std::filesystem::path&, const std::string&)>& on_skipped,
                         const rt::CancellationToken& token = {});

// Walks and queues, then broadcasts FolderWalkComplete. Runs on the caller's thread.
WalkCounts enqueue_folder_files(const FolderWalks& walks, const FolderRun& run,
                                const rt::CancellationToken& token = {});
// The same for a walk entered in the walk set when it was accepted; one
// stopped before it starts queues nothing.
WalkCounts enqueue_folder_files(const FolderWalks& walks, const FolderRun& run, WalkSet::Walk walk);

// Accepts the walk: recorded on the disk, so that a walk a crash cuts short is
// resumed at the next start; entered in the walk set at once, so that an act
// on its event finds it while it still waits for one of the walk threads;
// then run there. Fails, starting nothing, when it cannot be recorded.
Status start_folder_walk(const FolderWalks& walks, FolderRun run);
// The same for a walk recorded before, resumed by the start-up replay. The
// record goes once the walk has queued every file, or was stopped by an act on
// its event; not when the process ends first. A walk some of whose files the
// queue could not take runs again (what it queued is skipped as queued) after
// a back-off of 1 s doubling up to 30 s, until it has queued them all.
void resume_folder_walk(const FolderWalks& walks, FolderRun run);

} // namespace veldana::background
