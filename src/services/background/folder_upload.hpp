#pragma once

#include "background/manager.hpp"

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

struct FolderRun {
    std::string event_id;
    std::string user_id;
    std::string folder_path; // as received
    std::string batch_id;
    std::optional<std::string> batch_folder_name;
    bool name_given = false;
    std::optional<std::uint8_t> compression_quality;
    bool recursive = true;
};

struct WalkCounts {
    std::uint32_t total_files = 0, enqueued = 0, duplicates = 0, errors = 0;
};

// Depth-first, a folder's own files in listing order before its subfolders,
// the last found first. Links are skipped, so a link loop is never entered. A
// subfolder that cannot be listed is reported and skipped; the root failing
// ends the walk with its error. on_file returns false to stop.
Status walk_image_folder(const std::filesystem::path& root, bool recursive,
                         const std::function<bool(const std::filesystem::path&)>& on_file,
                         const std::function<void(const std::filesystem::path&, const std::string&)>& on_skipped,
                         const rt::CancellationToken& token = {});

// Walks and queues, then broadcasts FolderWalkComplete. Runs on the caller's thread.
WalkCounts enqueue_folder_files(BackgroundManager& m, const FolderRun& run, const rt::CancellationToken& token = {});
// The same for a walk entered in the manager's walk set when it was accepted;
// one stopped before it starts queues nothing.
WalkCounts enqueue_folder_files(BackgroundManager& m, const FolderRun& run, WalkSet::Walk walk);

// Accepts the walk: entered in the walk set at once, so that an act on its
// event finds it while it still waits for one of the walk threads, then run there.
void start_folder_walk(const std::shared_ptr<BackgroundManager>& m, FolderRun run);

} // namespace veldana::background
