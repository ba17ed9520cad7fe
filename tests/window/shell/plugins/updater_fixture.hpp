#pragma once
// What the updater tests make for themselves: a scratch folder, a certificate
// authority and a server certificate for 127.0.0.1, a minisign key with its
// signatures, gzip tar packages, and an https server on a free port.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

std::filesystem::path scratch(const std::string& name);
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes, unsigned mode = 0644);

// ca.pem, server.pem and server.key in `dir`, made with the openssl tool.
struct TestCa {
    std::filesystem::path ca, cert, key;
};
TestCa make_ca(const std::filesystem::path& dir);

// A minisign key pair made here.
class MinisignKey {
public:
    MinisignKey();
    // base64 of the public-key file, as the updater's "pubkey" setting holds it.
    std::string public_key_setting() const;
    // base64 of a signature file for `data`, prehashed ("ED") or legacy ("Ed"),
    // its trusted comment naming the file signed.
    std::string sign(const std::string& data, bool prehashed = true,
                     const std::string& file = "veldana_3.4.0_amd64.tar.gz") const;

private:
    unsigned char id_[8];
    unsigned char pk_[32];
    unsigned char sk_[64];
};

struct PackageFile {
    std::string content;
    unsigned mode = 0644;
    bool symlink = false; // content is the link's target
};
// A gzip-compressed tar of the named entries.
std::string make_package(const std::map<std::string, PackageFile>& files);

// An https server on 127.0.0.1 with fixed answers by path; a path in `chunked`
// is sent without a Content-Length.
class HttpsServer {
public:
    explicit HttpsServer(const TestCa& ca);
    ~HttpsServer();
    void serve(const std::string& path, std::string body, bool chunked = false);
    std::string url(const std::string& path) const;
    int port() const { return port_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, bool>> bodies_;
};

nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& signature);

} // namespace updater_test
