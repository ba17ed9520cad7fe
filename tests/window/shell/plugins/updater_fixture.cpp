/*
 * Builds what an updater test needs on the local machine: a throwaway certificate authority,
 * minisign keys and signatures, gzipped tar packages, a manifest, and an HTTPS server to deliver
 * them. The server can start only with the certificate and key files that make_ca has written.
 * Package bytes go through MinisignKey::sign, and the resulting text and an address from
 * HttpsServer::url fit the manifest's fields. The server answers on its own threads, so the table
 * of bodies is shared with the test under a mutex.
 */
#include "updater_fixture.hpp"

#include "support/files.hpp"
#include "support/scratch.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace updater_test {

namespace {

std::string b64(const unsigned char* data, std::size_t len) {
    std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which must not stay in the string: three bytes
    // ask for 5 characters and leave 4.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string b64(const std::string& s) { return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

void run(const std::string& command) {
    // The tool's output is discarded, so the command in the exception is the only clue to a
    // failure.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

} // namespace

std::filesystem::path scratch(const std::string& name) { return veldana::test::build_scratch_dir("updater-" + name); }

std::string read_file(const std::filesystem::path& p) { return veldana::test::read_file(p); }

void write_file(const std::filesystem::path& p, const std::string& bytes, unsigned mode) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    // Set after writing, so that a read-only mode does not block the write and the umask does not
    // alter the final bits.
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

// Paths go into the shell commands unquoted, so dir must hold no spaces or shell characters. The
// authority must exist before it can sign the server's request.
TestCa make_ca(const std::filesystem::path& dir) {
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto d = dir.string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=updater-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " +
        d + "/ca.key -out " + ca.ca.string());
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
        ca.key.string() + " -out " + d + "/server.csr");
    // Clients check an IP address against subjectAltName, not the common name. The entry is
    // supplied at signing because openssl does not copy extensions from the request by default.
    write_file(dir / "server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + ca.ca.string() + " -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + ca.cert.string());
    return ca;
}

MinisignKey::MinisignKey() {
    // Must come before the random calls; a repeated initialisation returns 1, which is no failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    randombytes_buf(id_, sizeof id_);
    crypto_sign_keypair(pk_, sk_);
}

// Packs 2 + 8 + 32 = 42 bytes into 56 base64 characters, then encodes the whole two-line text
// again.
std::string MinisignKey::public_key_setting() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_), 8);
    raw.append(reinterpret_cast<const char*>(pk_), 32);
    return b64("untrusted comment: minisign public key test\n" + b64(raw) + "\n");
}

std::string MinisignKey::sign(const std::string& data, bool prehashed, const std::string& file) const {
    unsigned char sig[64];
    if (prehashed) {
        unsigned char digest[64];
        // The prehashed form signs a 64-byte BLAKE2b digest instead of the data, and the "ED" tag
        // below tells a verifier which was done.
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk_);
    } else {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    }
    std::string line = prehashed ? "ED" : "Ed";
    // The same id as in the public key, so a verifier can match the two.
    line.append(reinterpret_cast<const char*>(id_), 8);
    line.append(reinterpret_cast<const char*>(sig), 64);
    const std::string comment = "timestamp:1760000000\tfile:" + file;
    // The second signature covers the first one plus the trusted comment, so altering the file
    // name or timestamp invalidates it.
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk_);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " + comment +
               "\n" + b64(global, 64) + "\n");
}

std::string make_package(const std::map<std::string, PackageFile>& files) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buf, size_t len) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
            // Reporting fewer bytes than given would make libarchive offer the rest again.
            return static_cast<la_ssize_t>(len);
        },
        nullptr);
    for (const auto& [name, f] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // For a link, content is the target path, so no size is set and no data follows.
        if (f.symlink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, f.content.c_str());
            archive_entry_set_perm(e, 0777);
            archive_write_header(a, e);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, f.mode);
            // The tar header precedes the data, so the size must be known before the header is
            // written.
            archive_entry_set_size(e, static_cast<la_int64_t>(f.content.size()));
            archive_write_header(a, e);
            archive_write_data(a, f.content.data(), f.content.size());
        }
        archive_entry_free(e);
    }
    // Flushes the end-of-archive blocks and the last compressed bytes into out, which is
    // incomplete until then.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

HttpsServer::HttpsServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert.c_str(), ca.key.c_str())) {
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::pair<std::string, bool> body;
        {
            std::lock_guard lock(mutex_);
            auto it = bodies_.find(req.path);
            if (it == bodies_.end()) {
                res.status = 404;
                return;
            }
            // Copied under the lock, so serve may replace the entry while this response is still
            // being sent.
            body = it->second;
        }
        if (!body.second) {
            res.set_content(body.first, "application/octet-stream");
            return;
        }
        // The provider runs after this handler has returned, so it shares ownership of the bytes.
        auto data = std::make_shared<std::string>(body.first);
        res.set_chunked_content_provider("application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
            if (offset < data->size()) {
                // A body of 100000 bytes goes out as 40000, 40000 and 20000; the next call, at
                // offset 100000, ends the response.
                const auto n = std::min<size_t>(40000, data->size() - offset);
                sink.write(data->data() + offset, n);
            } else {
                sink.done();
            }
            return true;
        });
    });
    // Bound before the thread starts, so url has its port as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no port for the https server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
    // A stop before the accept loop runs is lost, and the join would wait forever.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The listening call returns only once stopped, so this precedes the join, which in turn keeps
    // handlers from outliving the members they use.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Replaces an earlier body for the same path, which must match the request path exactly, leading
// slash included.
void HttpsServer::serve(const std::string& path, std::string body, bool chunked) {
    std::lock_guard lock(mutex_);
    bodies_[path] = {std::move(body), chunked};
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& signature) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // hence the doubled braces.
    return {{"version", version},
            {"notes", "Faster uploads"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

} // namespace updater_test
