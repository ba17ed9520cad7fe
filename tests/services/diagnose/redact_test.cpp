#include "diagnose/redact.hpp"

#include <gtest/gtest.h>

namespace diagnose = veldana::diagnose;
using json = nlohmann::ordered_json;

namespace {

TEST(RedactSecrets, MasksByMemberNameOnly) {
    auto v = json::parse(R"({
        "apiKey": "k1", "MONGODB_URI": "mongodb://h", "refresh_token": 5, "Security": {"level": 1},
        "host": "example.org", "note": "the secret word",
        "nested": [{"password": ["a", "b"], "name": "x"}, 3, "plain"],
        "empty": []
    })");
    diagnose::redact_secrets(v);
    EXPECT_EQ(v.dump(), R"({"apiKey":"***","MONGODB_URI":"***","refresh_token":"***","Security":"***",)"
                        R"("host":"example.org","note":"the secret word",)"
                        R"("nested":[{"password":"***","name":"x"},3,"plain"],"empty":[]})");
}

TEST(Redactor, MasksKnownSecretsWhereverTheyRecur) {
    auto v = json::parse(R"({"db": {"password": "hunter22"}, "backup": "hunter22", "tokens": ["tok-abcdef"],
                             "short": {"key": "ab"}, "other": "ab"})");
    diagnose::Redactor r;
    r.collect_from(v);
    diagnose::redact_secrets(v);
    r.scrub(v);
    EXPECT_EQ(v["backup"], "***");
    EXPECT_EQ(v["tokens"], "***");
    // Too short to mask by value without masking ordinary words.
    EXPECT_EQ(v["other"], "ab");
    EXPECT_EQ(r.scrub("login with hunter22 and tok-abcdef"), "login with *** and ***");
}

TEST(Redactor, MasksUrlCredentials) {
    diagnose::Redactor r;
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c :
         std::vector<Case>{{"mongodb://user:pa55@db.example:27017/x", "mongodb://user:***@db.example:27017/x"},
                           {"ok (200 https://u:p@q:6333/)", "ok (200 https://u:***@q:6333/)"},
                           {"two http://a:b@h and ftp://c:d@i/", "two http://a:***@h and ftp://c:***@i/"},
                           {"http://host:80/path@x", "http://host:80/path@x"},
                           {"mailto user@host and http://plain/", "mailto user@host and http://plain/"},
                           {"://a:b@c", "://a:b@c"}}) {
        EXPECT_EQ(r.scrub(c.in), c.out) << c.in;
    }
}

} // namespace
