#include "diagnose/probes.hpp"

#include "http/client.hpp"
#include "platform/env.hpp"
#include "rt/with_limit.hpp"

#include <curl/curl.h>
#include <mongoc/mongoc.h>

#include <optional>

namespace veldana::diagnose {

namespace {

struct ParseOutcome {
    mongoc_uri_t* uri = nullptr;
    std::string error;
};

struct PingOutcome {
    bool ok = false;
    std::string error;
};

} // namespace

std::string probe_mongodb(std::chrono::milliseconds limit) {
    auto uri_text = platform::env::var("MONGODB_URI");
    if (!uri_text) return "skipped (MONGODB_URI not set)";
    // The embedded store has no server to reach.
    if (uri_text->rfind("embedded:", 0) == 0) return "skipped (embedded store)";

    mongoc_init();
    // A call that overruns is left behind: the report ends the process soon after, and libmongoc
    // offers no way to abandon a blocked call.
    auto parsed = rt::run_with_limit(
        [text = *uri_text] {
            ParseOutcome out;
            bson_error_t err;
            out.uri = mongoc_uri_new_with_error(text.c_str(), &err);
            if (!out.uri) out.error = err.message;
            return out;
        },
        limit);
    if (!parsed) return "error: parse uri timed out";
    if (!parsed->uri) return "error: parse uri: " + parsed->error;

    bson_error_t err;
    mongoc_client_t* client = mongoc_client_new_from_uri_with_error(parsed->uri, &err);
    mongoc_uri_destroy(parsed->uri);
    if (!client) return std::string("error: build client: ") + err.message;

    auto ping = rt::run_with_limit(
        [client] {
            PingOutcome out;
            bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
            bson_t reply;
            bson_error_t e;
            out.ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply, &e);
            if (!out.ok) out.error = e.message;
            bson_destroy(&reply);
            bson_destroy(cmd);
            return out;
        },
        limit);
    // A client still blocked in the ping is left to the process's end.
    if (!ping) return "error: ping timed out";
    mongoc_client_destroy(client);
    if (!ping->ok) return "error: " + ping->error;
    return "ok";
}

std::string qdrant_probe_url() {
    std::string base;
    if (auto url = platform::env::var("QDRANT_URL"))
        base = *url;
    else if (auto host = platform::env::var("QDRANT_HOST"))
        base = *host;
    else
        base = "http://localhost:6333";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/";
}

std::string probe_qdrant(std::chrono::milliseconds limit) {
    std::string url = qdrant_probe_url();

    // A text without a scheme is no URL: refuse it here rather than let libcurl
    // guess "http://" and connect somewhere.
    CURLU* parsed = curl_url();
    CURLUcode uc =
        parsed ? curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) : CURLUE_OUT_OF_MEMORY;
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) return "error: builder error: invalid URL " + url + ": " + curl_url_strerror(uc);

    http::ClientOptions options;
    options.timeout = limit;
    http::Client client(options);
    auto outcome = client.perform(http::Request::get(url));
    if (!outcome) return "error: " + outcome.error().display();
    const auto& response = *outcome;
    return "ok (" + std::to_string(response.status) + " " + url + ")";
}

Status probe_connectivity(ReportFile& report, const Redactor& redactor) {
    VELDANA_TRY(report.write("mongodb: " + redactor.scrub(probe_mongodb()) + "\n"));
    VELDANA_TRY(report.write("qdrant: " + redactor.scrub(probe_qdrant()) + "\n"));
    return ok_status();
}

} // namespace veldana::diagnose
