#include "commands/files.hpp"

#include "photos/file_info.hpp"

namespace veldana::commands {

Status register_files(Registry& r) {
    VELDANA_TRY(r.bind<>("get_file_info", [](Call& call) -> Outcome {
        auto info = photos::get_file_info(call.args().text("path"));
        if (!info) return info.error();
        return shell::Json(std::move(*info));
    }));
    // The page picks folders and files through the shell's dialog plugin.
    VELDANA_TRY(r.bind<>("select_folder", [](Call&) -> Outcome { return shell::Json(nullptr); }));
    VELDANA_TRY(r.bind<>("select_files", [](Call&) -> Outcome { return shell::Json(nullptr); }));
    return ok_status();
}

} // namespace veldana::commands
