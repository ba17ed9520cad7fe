#pragma once

#include "commands/dispatch.hpp"

// The studio's branding: get_studio_settings, save_studio_settings,
// upload_studio_logo, delete_studio_logo and reset_studio_settings.
namespace veldana::commands {

Status register_branding(Registry& r);

} // namespace veldana::commands
