// The face sidecar under hostile clients: oversized pictures, slow and
// oversized requests, odd numbers and origins, a stop while a client trickles.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_header.hpp"
#include "peers/sidecar_process.hpp"
#include "support/raw_connection.hpp"

namespace veldana::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kStudio = "5f0c0ffee0000000000000a1";
const std::string kEvent = "5f0c0ffee0000000000000e9";

std::string be16(unsigned v) { return {char(v >> 8), char(v & 255)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le16(unsigned v) { return {char(v & 255), char(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Headers that declare 30000 x 30000 pixels, followed by a little filler: what
// a small file can claim.
std::vector<std::pair<const char*, std::string>> oversized_headers() {
    const std::string filler(4096, '\0');
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(30000) + be32(30000) +
                            std::string("\x08\x02\0\0\0", 5) + be32(0) + filler;
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + be16(16) +
                             std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14) + std::string("\xFF\xC0", 2) + be16(17) +
                             "\x08" + be16(30000) + be16(30000) + "\x03" + std::string(9, '\x11') + filler;
    const std::string webp = "RIFF" + le32(4096) + "WEBPVP8X" + le32(10) + le32(0) + le16(29999) +
                             std::string(1, '\0') + le16(29999) + std::string(1, '\0') + filler;
    const std::string bmp =
        "BM" + le32(4096) + le32(0) + le32(54) + le32(40) + le32(30000) + le32(30000) + le16(1) + le16(24) + filler;
    const std::string tiff = std::string("II*\0", 4) + le32(8) + le16(2) + le16(256) + le16(4) + le32(1) + le32(30000) +
                             le16(257) + le16(3) + le32(1) + le16(30000) + le16(0) + le32(0) + filler;
    return {{"png", png}, {"jpeg", jpeg}, {"webp", webp}, {"bmp", bmp}, {"tiff", tiff}};
}

TEST(ImageHeader, ReadsTheSizeEncodersWrite) {
    const cv::Mat image(37, 53, CV_8UC3, cv::Scalar(10, 200, 90));
    for (const char* ext : {".png", ".jpg", ".webp", ".bmp", ".tiff"}) {
        SCOPED_TRACE(ext);
        std::vector<uchar> out;
        ASSERT_TRUE(cv::imencode(ext, image, out));
        const std::string bytes(out.begin(), out.end());
        const auto size = sidecar::image_size(bytes);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 53u);
        EXPECT_EQ(size->height, 37u);
        // Any cut of the file is read safely; the cut headers give no size.
        for (std::size_t n = 0; n < std::min<std::size_t>(bytes.size(), 64); ++n) {
            const auto cut = sidecar::image_size(std::string_view(bytes).substr(0, n));
            if (cut) {
                EXPECT_EQ(cut->width, 53u);
            }
        }
    }
    for (const auto& [name, bytes] : oversized_headers()) {
        SCOPED_TRACE(name);
        const auto size = sidecar::image_size(bytes);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->pixels(), 900'000'000u);
    }
    EXPECT_FALSE(sidecar::image_size("GIF89a....................."));
    EXPECT_FALSE(sidecar::image_size(""));
}

class SidecarGuardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new SidecarProcess();
        ASSERT_TRUE(server_->wait_healthy()) << server_->output();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_ || server_->pid() <= 0) GTEST_SKIP() << "no sidecar";
    }
    static httplib::Client client() {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(30);
        c.set_connection_timeout(30);
        return c;
    }
    static SidecarProcess* server_;
};
SidecarProcess* SidecarGuardTest::server_ = nullptr;

// Refused from the header alone, in every format: quickly, and with the limit named.
TEST_F(SidecarGuardTest, PicturesPastThePixelLimitAreRefusedFromTheirHeader) {
    auto c = client();
    for (const auto& [name, bytes] : oversized_headers()) {
        SCOPED_TRACE(name);
        httplib::MultipartFormDataItems items = {{"file", bytes, "big", "application/octet-stream"}};
        auto res = c.Post("/api/process-image", items);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find("30000 x 30000 pixels; the limit is 100 megapixels"), std::string::npos) << res->body;
    }
}

TEST_F(SidecarGuardTest, SearchRefusesNumbersPastFloat) {
    auto c = client();
    for (const char* huge : {"1e39", "-1e39", "1e400"}) {
        SCOPED_TRACE(huge);
        std::string embedding = "[";
        embedding += huge;
        for (int i = 1; i < 512; ++i) embedding += ",0.5";
        embedding += "]";
        auto res = c.Post("/api/qdrant/search", "{\"embedding\":" + embedding + "}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body.substr(0, 200);
    }
}

TEST_F(SidecarGuardTest, OnlyOneOriginIsTaken) {
    struct Row {
        const char* what;
        std::string origins;
        int status;
    };
    const Row rows[] = {
        {"allowed", "Origin: veldana://localhost\r\n", 200},
        {"allowed, then foreign", "Origin: veldana://localhost\r\nOrigin: https://example.com\r\n", 403},
        {"foreign, then allowed", "Origin: https://example.com\r\nOrigin: veldana://localhost\r\n", 403},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawConnection c(std::uint16_t(server_->port()));
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.origins + "\r\n"));
        ASSERT_TRUE(c.await_answer(20s));
        EXPECT_EQ(c.status(), row.status);
    }
}

// A chunked body past 64 MiB is cut off at the limit, as a declared one is.
TEST_F(SidecarGuardTest, ChunkedBodiesStayWithinTheLimit) {
    RawConnection c(std::uint16_t(server_->port()));
    ASSERT_TRUE(c.send("POST /api/process-image HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string piece(1u << 20, 'A');
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    for (int i = 0; i < 66; ++i) {
        if (!c.send(size_line + piece + "\r\n")) break;
    }
    ASSERT_TRUE(c.await_answer(30s));
    EXPECT_EQ(c.status(), 400);
    EXPECT_NE(c.received().find("request body too large"), std::string::npos) << c.received().substr(0, 300);
}

// A missing path of 5000 characters costs one short line of output.
TEST_F(SidecarGuardTest, LogLinesQuoteRequestsCutShort) {
    auto c = client();
    const std::string path = "/missing-" + std::string(5000, 'z');
    auto res = c.Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_LT(res->body.size(), 400u);
    ASSERT_TRUE(server_->wait_output("/missing-zzz", 10));
    const std::string out = server_->output();
    const auto at = out.find("/missing-zzz");
    const auto line_start = out.rfind('\n', at) + 1;
    const auto line_end = out.find('\n', at);
    EXPECT_LT(line_end - line_start, 300u) << out.substr(line_start, 400);
}

// Three times the connection cap of slow clients do not keep /health from answering.
TEST_F(SidecarGuardTest, SlowClientsCannotTakeEveryConnection) {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 192; ++i) {
        slow.push_back(std::make_unique<RawConnection>(std::uint16_t(server_->port())));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send(i % 2 ? std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
                                            : std::string("POST /api/qdrant/search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                          "Content-Length: 5000\r\n\r\n{\"embedding\"")));
    }
    // Each connection the server takes from its backlog while all its threads are busy closes one
    // still waiting, an idle one first: /health is asked once it has taken them all, so that its
    // own connection, idle between two rounds, is not the one closed.
    const auto closed = [&] {
        return std::count_if(slow.begin(), slow.end(), [](const auto& s) { return !s->read_for(5ms); });
    };
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         closed() < 192 - 64 && std::chrono::steady_clock::now() < until;) {}
    ASSERT_GE(closed(), 192 - 64);
    auto c = client();
    for (int round = 0; round < 3; ++round) {
        auto res = c.Get("/health");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
}

// With a launch secret: a request without it, for another Host or from a foreign
// origin is answered from its headers, its body never read, and the refusals
// are counted in a few lines rather than logged one by one.
TEST(SidecarGuardRefusals, ComeBeforeTheBodyAndAreCounted) {
    SidecarProcess server(std::map<std::string, std::string>{{"VELDANA_SIDECAR_SECRET", "launch-secret"}});
    ASSERT_TRUE(server.wait_healthy()) << server.output();
    // The health check's request line is written after its answer: wait for it, so
    // that it is not taken for a refused request's line below.
    ASSERT_TRUE(server.wait_output("\"GET /health\" 200", 10)) << server.output();
    const std::size_t output_before = server.output().size();
    const std::string port = std::to_string(server.port());
    const std::string big = "Content-Type: application/json\r\nContent-Length: 60000000\r\n\r\n{\"image_data\":\"";
    struct Row {
        const char* what;
        std::string request;
        int status;
    };
    const Row rows[] = {
        {"60 MB without the secret", "POST /api/process-image HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + big, 401},
        {"60 MB with a wrong secret",
         "POST /api/process-image HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer guess\r\n" + big, 401},
        {"deleting without the secret", "DELETE /api/qdrant/clear-all HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
         401},
        {"a page behind DNS rebinding", "GET /health HTTP/1.1\r\nHost: rebind.example:" + port + "\r\n\r\n", 421},
        {"the secret for another Host",
         "POST /api/process-image HTTP/1.1\r\nHost: rebind.example\r\nAuthorization: Bearer launch-secret\r\n" + big,
         421},
        {"no Host", "GET /performance-status HTTP/1.1\r\n\r\n", 421},
        {"a foreign origin", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://example.com\r\n\r\n", 403},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawConnection c(std::uint16_t(server.port()));
        ASSERT_TRUE(c.send(row.request));
        ASSERT_TRUE(c.await_answer(20s)) << "no answer before the body";
        EXPECT_EQ(c.status(), row.status) << c.received().substr(0, 300);
        EXPECT_TRUE(c.await_close(20s));
    }
    // 64 more refusals: a line at the 1st, 2nd, 4th, ... 64th, none per request.
    for (int i = 0; i < 64; ++i) {
        RawConnection c(std::uint16_t(server.port()));
        ASSERT_TRUE(
            c.send("DELETE /api/qdrant/delete-event/e" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(c.await_answer(20s));
        EXPECT_EQ(c.status(), 401);
    }
    ASSERT_TRUE(server.wait_output("refused requests: 64 so far", 10)) << server.output();
    const std::string out = server.output().substr(output_before);
    std::size_t refusal_lines = 0, request_lines = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("refused requests: ") != std::string::npos)
            ++refusal_lines;
        else if (line.find("/api/") != std::string::npos || line.find("/health") != std::string::npos)
            ++request_lines;
    }
    EXPECT_EQ(refusal_lines, 7u) << out; // at the 1st, 2nd, 4th, ... 64th of 71
    EXPECT_EQ(request_lines, 0u) << out;

    // The program itself, with the secret, is still served.
    httplib::Client c("127.0.0.1", server.port());
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// Nothing that tells of the stored faces is answered without the launch's
// secret: the search, the vector-store status and an event's progress. The
// health check stays open and tells no count.
TEST(SidecarGuardRefusals, WhatTellsOfStoredFacesNeedsTheSecret) {
    SidecarProcess server(std::map<std::string, std::string>{{"VELDANA_SIDECAR_SECRET", "launch-secret"}});
    ASSERT_TRUE(server.wait_healthy()) << server.output();
    std::string embedding = "[1";
    for (int i = 1; i < 512; ++i) embedding += ",0";
    embedding += "]";
    const std::string search = R"({"embedding":)" + embedding + R"(,"limit":1000})";
    struct Row {
        const char* method;
        std::string path;
        std::string body;
    };
    const Row rows[] = {
        {"POST", "/api/qdrant/search", search},
        {"GET", "/api/qdrant/status", ""},
        {"GET", "/events/" + kEvent + "/progress", ""},
    };
    httplib::Client c("127.0.0.1", server.port());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        for (const char* secret : {"", "Bearer guess", "Bearer launch-secret"}) {
            httplib::Headers headers;
            if (*secret) headers.emplace("Authorization", secret);
            auto res = std::string(row.method) == "GET"
                           ? c.Get(row.path.c_str(), headers)
                           : c.Post(row.path.c_str(), headers, row.body, "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, std::string(secret) == "Bearer launch-secret" ? 200 : 401) << secret << res->body;
        }
    }
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body.find("points"), std::string::npos) << health->body;
}

// A body nested tens of thousands deep, followed by another member, is
// refused with a 400 that says why, on every endpoint that reads JSON, and
// the sidecar goes on serving.
TEST_F(SidecarGuardTest, DeepNestingIsRefusedAndTheSidecarLives) {
    auto c = client();
    const std::size_t depth = 80'000;
    const std::string objects = [&] {
        std::string t;
        for (std::size_t i = 0; i < depth; ++i) t += "{\"a\":";
        return t + "1" + std::string(depth, '}');
    }();
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    for (const char* path : {"/api/qdrant/search", "/api/process-image", "/api/qdrant/delete-photos"}) {
        for (const std::string* nested : {&objects, &arrays}) {
            SCOPED_TRACE(std::string(path) + (nested == &objects ? " objects" : " arrays"));
            auto res = c.Post(path, R"({"embedding":)" + *nested + R"(,"limit":1})", "application/json");
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, 400);
            EXPECT_NE(res->body.find("the JSON nests deeper than 64 levels"), std::string::npos) << res->body;
        }
    }
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// SIGTERM ends the sidecar while a client trickles a body into it.
TEST(SidecarGuardStop, TermEndsItWhileAClientTrickles) {
    SidecarProcess server;
    ASSERT_TRUE(server.wait_healthy()) << server.output();
    RawConnection slow(std::uint16_t(server.port()));
    ASSERT_TRUE(slow.send("POST /api/process-image HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100000\r\n\r\n{\"image_data\":\""));
    ASSERT_TRUE(slow.send("QUJD"));
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(10), 0) << server.output();
}

} // namespace
} // namespace veldana::test
