#include "storage/sigv4.hpp"

#include <gtest/gtest.h>

using namespace veldana::storage::sigv4;

namespace {

// The GET Object example of the S3 Signature Version 4 documentation.
SigningInput documented_get() {
    SigningInput in;
    in.method = "GET";
    in.canonical_uri = "/test.txt";
    in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"Range", "bytes=0-9"},
                  {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                  {"x-amz-date", "20130524T000000Z"}};
    in.payload_hash = kEmptyPayloadHash;
    in.amz_date = "20130524T000000Z";
    in.region = "us-east-1";
    return in;
}

const Credentials kDocCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

TEST(SigV4, DocumentedGetObjectExample) {
    const auto in = documented_get();
    EXPECT_EQ(signature(in, kDocCreds), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(authorization(in, kDocCreds),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, DocumentedListObjectsExample) {
    SigningInput in = documented_get();
    in.canonical_uri = "/";
    in.query = {{"prefix", "J"}, {"max-keys", "2"}};
    in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                  {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                  {"x-amz-date", "20130524T000000Z"}};
    EXPECT_EQ(canonical_query(in.query), "max-keys=2&prefix=J");
    EXPECT_EQ(signature(in, kDocCreds), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4, EncodingAndQueryOrder) {
    EXPECT_EQ(uri_encode("a b/ü+~*", true), "a%20b/%C3%BC%2B~%2A");
    EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
    EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(canonical_query({{"partNumber", "2"}, {"uploadId", "x y"}}), "partNumber=2&uploadId=x%20y");
    EXPECT_EQ(md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(amz_date(std::chrono::system_clock::time_point{std::chrono::seconds{1369353600}}), "20130524T000000Z");
}

} // namespace
