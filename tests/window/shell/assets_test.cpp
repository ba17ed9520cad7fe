/*
 * Tests how a request string becomes a served asset and which content security policy goes with
 * it. The lookup tests pack small texts with Brotli into an AssetStore, pass it to serve_asset
 * with the text from policy_text, and compare the path, type and body that come back. The policy
 * tests build the expected string by editing the base policy, so a change in any other directive
 * also fails them. The last two tests run the same calls on the store built into the program, so
 * they depend on the real front-end build.
 */
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <deque>

namespace veldana::shell {
namespace {

// Owns the compressed bytes the store's spans point at.
using Files = std::vector<std::pair<std::string, std::string>>;

// Builds a store from plain texts. The store refers to bytes held in packed, so a Fixture must
// outlive what uses its store, and a copy's store would still point into the original.
struct Fixture {
    // Growing a deque at its end leaves existing elements in place, so spans taken from earlier
    // entries stay valid while later files are added.
    std::deque<std::vector<std::uint8_t>> packed;
    AssetStore store;

    explicit Fixture(const std::vector<std::pair<std::string, std::string>>& files, bool with_index_entry = true) {
        std::vector<EmbeddedAsset> assets;
        for (const auto& [path, text] : files) {
            std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
            std::vector<std::uint8_t> out(size);
            // size goes in as the capacity of out and comes back as the number of bytes written,
            // which is why out is cut to it before it is stored.
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
            out.resize(size);
            packed.push_back(std::move(out));
            assets.push_back({path, packed.back()});
        }
        std::map<std::string, std::vector<CspHash>> pages;
        // The entry has no hashes of its own, so the script hashes seen in the index page's policy
        // come from the store-wide list passed below.
        if (with_index_entry) pages["/index.html"] = {};
        store = AssetStore(std::move(assets),
                           {{CspHash::Kind::Script, "'sha256-AAA='"}, {CspHash::Kind::Script, "'sha256-BBB='"}},
                           std::move(pages));
    }
};

std::string body(const ServedAsset& a) { return std::string(a.body.begin(), a.body.end()); }

TEST(AssetServer, ResolvesPathsInItsLookupOrder) {
    Fixture f(Files{{"/index.html", "<!DOCTYPE html><p>app</p>"},
                    {"/about.html", "<!DOCTYPE html><p>about</p>"},
                    {"/docs/index.html", "<!DOCTYPE html><p>docs</p>"},
                    {"/assets/index-B27hFPcV.css", "body{}"},
                    {"/assets/a b.js", "let x;"}});
    const std::string policy = policy_text();
    struct Row {
        std::string request;
        std::string served;
        std::string type;
    };
    // The rows cover each step of the lookup: a missing leading slash is tolerated, a trailing one
    // is ignored, then the exact name, the name with .html and the name with /index.html are
    // matched. "/docs" has no docs.html here, so it ends at /docs/index.html. Whatever matches
    // nothing, including undecodable or parent-directory paths, gets /index.html.
    const std::vector<Row> rows = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/assets/index-B27hFPcV.css", "/assets/index-B27hFPcV.css", "text/css"},
        {"assets/index-B27hFPcV.css", "/assets/index-B27hFPcV.css", "text/css"},
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
        {"/events/123/gallery", "/index.html", "text/html"},
        {"/%FF%FE", "/index.html", "text/html"},
        {"/../../etc/passwd", "/index.html", "text/html"},
    };
    for (const auto& r : rows) {
        auto served = serve_asset(f.store, policy, r.request);
        ASSERT_TRUE(served) << r.request;
        EXPECT_EQ(served->path, r.served) << r.request;
        EXPECT_EQ(served->content_type, r.type) << r.request;
        // A policy accompanies HTML pages and is absent for scripts and styles.
        EXPECT_EQ(served->csp.has_value(), r.type == "text/html") << r.request;
    }
    EXPECT_EQ(body(*serve_asset(f.store, policy, "/docs")), "<!DOCTYPE html><p>docs</p>");
    // The key loses its leading slash, and a byte that is not valid UTF-8 becomes U+FFFD, three
    // bytes long, instead of failing the request.
    EXPECT_EQ(resolve_request_key("/%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(resolve_request_key("/caf%C3%A9"), "caf\xC3\xA9");
}

// Without an index there is nothing to fall back to, so an unmatched path becomes an error of kind
// "shell".
TEST(AssetServer, FailsWhenEvenTheIndexIsMissing) {
    Fixture f(Files{{"/app.css", "x"}}, false);
    auto served = serve_asset(f.store, policy_text(), "/nothing");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().kind(), "shell");
}

TEST(SecurityPolicy, AppendsThePageHashesToScriptSrcOnly) {
    const std::string policy = policy_text();
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(policy.rfind("default-src 'self' http://localhost:* ws://localhost:*; script-src ", 0), 0u);
    EXPECT_NE(policy.find("connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* "
                          "ws://127.0.0.1:* ipc: "),
              std::string::npos);
    EXPECT_NE(policy.find("; font-src 'self' data:; frame-src 'none'; object-src 'none';"), std::string::npos);

    Fixture f(Files{{"/index.html", "<!DOCTYPE html>"}});
    auto served = serve_asset(f.store, policy, "/");
    ASSERT_TRUE(served && served->csp);
    std::string expected = policy;
    const std::string script = "script-src 'self' 'unsafe-inline' 'unsafe-eval' http://localhost:*";
    // Both hashes follow the existing script sources in the order the store was given them. If the
    // directive's text changes, find returns npos and replace throws, so script must be kept in
    // step with the policy.
    expected.replace(expected.find(script), script.size(), script + " 'sha256-AAA=' 'sha256-BBB='");
    EXPECT_EQ(*served->csp, expected);
}

TEST(SecurityPolicy, AddsTheObjectStoreOriginToImagesOnly) {
    const std::string policy = policy_text();
    const std::string img = "img-src ";
    struct Case {
        std::string_view url;
        std::string_view added; // empty: the policy stays as it is
    };
    // Scheme, host and port survive while path and query are dropped. Other schemes, user info, an
    // empty host or a semicolon, which would begin a new directive, leave the policy untouched.
    for (const Case& c : std::initializer_list<Case>{
             {"http://127.0.0.1:41234/veldana", "http://127.0.0.1:41234"},
             {"https://pub-1.r2.dev", "https://pub-1.r2.dev"},
             {"https://cdn.example.com:8443/photos/x?y", "https://cdn.example.com:8443"},
             {"", ""},
             {"ftp://files.example.com/b", ""},
             {"javascript:alert(1)", ""},
             {"http://a.example; script-src *", ""},
             {"http://user@a.example/b", ""},
             {"http:///nohost", ""},
         }) {
        SCOPED_TRACE(std::string(c.url));
        const std::string out = with_image_origin(policy, c.url);
        if (c.added.empty()) {
            EXPECT_EQ(out, policy);
            continue;
        }
        std::string expected = policy;
        // The origin is expected as the first image source, directly after the directive name.
        expected.insert(expected.find(img) + img.size(), std::string(c.added) + " ");
        EXPECT_EQ(out, expected);
        // Only img-src names it.
        EXPECT_EQ(out.find(std::string(c.added)), out.find(img) + img.size());
    }
}

TEST(SecurityPolicy, ReplacesNoncePlaceholdersWithFreshSources) {
    std::string page = "<script nonce=\"__VELDANA_SCRIPT_NONCE__\"></script>";
    // page is rewritten in place, so the nonce can be read from it only after this call.
    std::string csp = page_policy("script-src 'self'; style-src 'self';", {}, page);
    const auto quote = page.find('"');
    // Takes the text between the first pair of quotes, which is the nonce attribute's value.
    const std::string nonce = page.substr(quote + 1, page.find('"', quote + 1) - quote - 1);
    EXPECT_FALSE(nonce.empty());
    EXPECT_EQ(page.find("__VELDANA"), std::string::npos);
    EXPECT_EQ(csp, "script-src 'self' 'nonce-" + nonce + "'; style-src 'self';");
    // A SHA-256 digest is 32 bytes, or 44 characters in base64; the prefix 'sha256- with its
    // opening quote adds 8 and the closing quote 1, giving 53 for any input.
    EXPECT_EQ(sha256_source("").size(), 53u);
}

TEST(EmbeddedAssets, ServeTheBuiltIndexPage) {
    const AssetStore store = embedded_asset_store();
    auto served = serve_asset(store, policy_text(), "/");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_NE(body(*served).find("<html"), std::string::npos);
    // Every script of the build has its digest in the page's policy.
    for (const auto& a : store.assets()) {
        // The length test comes first because size() - 3 would wrap around for a shorter path and
        // make substr throw.
        if (a.path.size() < 3 || a.path.substr(a.path.size() - 3) != ".js") continue;
        auto bytes = store.get(a.path);
        ASSERT_TRUE(bytes);
        EXPECT_NE(served->csp->find(sha256_source(std::string(bytes->begin(), bytes->end()))), std::string::npos)
            << a.path;
    }
}

// The splash window's page is its own small one: it runs no script, so it makes
// none of the calls the splash window is not granted.
TEST(EmbeddedAssets, TheSplashWindowHasItsOwnPageWithoutScripts) {
    const AssetStore store = embedded_asset_store();
    // Binding the reference to a data member of the returned temporary keeps the whole context
    // alive until the test ends; going through an accessor function would not.
    const auto& ctx_windows = build_app_context(embedded_asset_store()).windows;
    const auto splash = std::find_if(ctx_windows.begin(), ctx_windows.end(),
                                     [](const WindowSettings& w) { return w.label == "splash"; });
    ASSERT_NE(splash, ctx_windows.end());
    auto served = serve_asset(store, policy_text(), "/" + splash->url);
    ASSERT_TRUE(served);
    // A missing splash page would still be served successfully through the index fallback, so the
    // path is what tells the two apart.
    EXPECT_EQ(served->path, "/splash.html") << "the splash window was served the whole application";
    const std::string page = body(*served);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The logo it shows is part of the build.
    const auto src = page.find("src=\"");
    ASSERT_NE(src, std::string::npos);
    // The 5 skips src=" itself. For src="/a.png" at position 0 the closing quote is at 11, so 11 -
    // 0 - 5 gives the 6 characters of /a.png.
    const std::string logo = page.substr(src + 5, page.find('"', src + 5) - src - 5);
    EXPECT_TRUE(store.contains(logo)) << logo;
}

} // namespace
} // namespace veldana::shell
