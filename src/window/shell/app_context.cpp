/*
 * Assembles the constant record the window shell starts from: window settings, policy text,
 * updater configuration, package data and a window icon computed pixel by pixel. The permission
 * manifests are built last but one, and the access tables are then resolved from them.
 */
#include "shell/app_context.hpp"

#include "shell/csp.hpp"

#if __has_include("shell/build_settings.hpp")
#include "shell/build_settings.hpp"
#endif

#include <algorithm>
#include <cmath>

#ifndef VELDANA_UPDATER_ENDPOINT
// Applies only when neither the build settings header nor the compiler has defined the macro, so
// that header must be included above this block.
#define VELDANA_UPDATER_ENDPOINT "https://releases.quillmar.com/releases/latest.json"
#endif
#ifndef VELDANA_UPDATER_PUBKEY
#define VELDANA_UPDATER_PUBKEY ""
#endif
#ifndef VELDANA_MAKER_COMPANY
#define VELDANA_MAKER_COMPANY "Quillmar"
#endif

namespace veldana::shell {

namespace {

WindowSettings main_window() {
    WindowSettings w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Veldana - Event Photo Management";
    w.width = 1400;
    w.height = 900;
    w.min_width = 1200;
    w.min_height = 700;
    w.visible = false; // shown by the splash task
    return w;
}

WindowSettings splash_window() {
    WindowSettings w;
    w.label = "splash";
    w.url = "splash.html";
    w.title = "Veldana";
    w.width = 420;
    w.height = 240;
    w.resizable = false;
    w.decorations = false;
    w.transparent = true;
    w.always_on_top = true;
    w.skip_taskbar = true;
    w.shadow = false;
    return w;
}

// The product mark drawn at window-icon size: a rounded indigo square with a
// white "V".
Icon product_icon() {
    // Starts fully transparent; pixels skipped by the corner test below stay that way.
    Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Clamping the pixel centre to the inner square 6..26 gives the nearest point of that
            // square, and anything within 6 of it is painted. Pixel (0,0) lies about 7.8 away and
            // stays clear; pixel (0,16) lies 5.5 away and is filled.
            const double cx = std::clamp(x + 0.5, 6.0, 26.0), cy = std::clamp(y + 0.5, 6.0, 26.0);
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            if (d > 6.0) continue;
            std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
            // Distance to the two strokes of the V, from (9,8) and (23,8) to (16,25).
            auto dist = [](double px, double py, double ax, double ay, double bx, double by) {
                const double vx = bx - ax, vy = by - ay;
                // t is the projection onto the stroke, held to 0..1 so that the distance beyond an
                // end is measured to the end point, which rounds the tips.
                const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
                return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
            };
            const double px = x + 0.5, py = y + 0.5;
            // 2.2 is half the stroke's width, so the lines are about 4.4 pixels thick.
            const bool stroke = std::min(dist(px, py, 9, 8, 16, 25), dist(px, py, 23, 8, 16, 25)) < 2.2;
            p[0] = stroke ? 255 : 79;
            p[1] = stroke ? 255 : 70;
            p[2] = stroke ? 255 : 229;
            p[3] = 255;
        }
    }
    return icon;
}

} // namespace

// The pointer leads into the windows vector and holds only while that vector is unchanged; an
// unknown label gives null.
const WindowSettings* AppContext::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

AppContext build_app_context(AssetStore assets) {
    AppContext c;
    c.product_name = "Veldana";
    // The same version is written again as numbers in the package record below; change both
    // together.
    c.version = "3.3.1";
    c.identifier = std::string(kIdentifier);
    c.windows = {main_window(), splash_window()};
    c.csp = policy_text();
    c.dev_url = "http://localhost:1420/";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.external_bins = {"sidecar/veldana-python-server"};

    Json updater = Json::object();
    updater["endpoints"] = Json::array({VELDANA_UPDATER_ENDPOINT});
    updater["pubkey"] = VELDANA_UPDATER_PUBKEY;
    updater["windows"] = Json{{"installMode", "passive"}};
    c.plugins.emplace("updater", std::move(updater));

    c.package = PackageInfo{"Veldana", SemVer{3, 3, 1}, VELDANA_MAKER_COMPANY,
                            "VELDANA - AI-Powered Event Photo Management", "veldana"};
    c.default_window_icon = product_icon();
    c.assets = std::move(assets);
    c.manifests = build_permission_manifests();
    // Must follow the manifests, since the capability's references are looked up in them.
    c.access = resolve_access(c.manifests, main_capability());
    return c;
}

} // namespace veldana::shell
