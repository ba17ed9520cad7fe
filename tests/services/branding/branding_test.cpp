/*
 * Tests a studio's branding settings and the life of its logo objects. Each test drives a
 * BrandingService over the test database and an S3 peer, then looks behind it, reading the stored
 * document and listing the bucket directly. Uploading and saving are separate steps: an upload
 * only yields a URL, and the object becomes the studio's logo once a save names that URL. The
 * later tests cover the ledger that claims an object between these steps, the commands on top of
 * the service, and a start at which the branding index cannot be built.
 */
#include "app/composition_root.hpp"
#include "peers/s3_peer.hpp"
#include "support/image_fixtures.hpp"
#include "support/studio_fixture.hpp"

#include "auth/init.hpp"
#include "background/deletion_queue.hpp"
#include "branding/service.hpp"
#include "commands/branding.hpp"

#include <regex>

namespace veldana::branding {
namespace {

using bson::Document;
using shell::testing::call;
using Json = nlohmann::ordered_json;

// The largest colour values are 7 * 30 = 210 and 5 * 40 = 200, so nothing wraps in a byte. The
// suffix picks the encoder and may carry an option in brackets.
std::vector<std::uint8_t> picture(const std::string& suffix) {
    auto img = fixtures::rgb_image(8, 6, [](std::uint32_t x, std::uint32_t y) {
        return fixtures::Rgb{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 40), 90};
    });
    if (suffix == ".jpg") return fixtures::jpeg(img);
    return fixtures::encode_as(suffix, img);
}

class Branding : public test::StudioFixture {
protected:
    // One peer serves the whole suite, so objects outlive the test that made them. Tests therefore
    // look only under their own user's prefix or, as the ledger test does, start a peer of their
    // own.
    static void SetUpTestSuite() { peer_ = new peers::S3Peer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    void SetUp() override {
        StudioFixture::SetUp();
        service_ = make_service();
        ASSERT_TRUE(service_->init().ok());
        user_ = add_user("anna", false);
        png_ = picture(".png");
    }

    // The public address ends with a slash, and key_of relies on exactly this prefix to turn a URL
    // back into an object key.
    static storage::R2Storage store() {
        const auto& o = peer_->options();
        return storage::R2Storage(storage::r2_simple::R2Settings{peer_->endpoint(), true, o.access_key, o.secret_key,
                                                                 o.bucket, "us-east-1", "https://cdn.test/pub/"});
    }
    // A second service shares the database and bucket but not the first one's cache, so it stands
    // for a restarted process.
    std::shared_ptr<BrandingService> make_service() { return std::make_shared<BrandingService>(db(), store()); }

    std::vector<std::string> logo_keys() const {
        auto keys = store().list_all_keys("branding/" + user_.to_hex() + "/");
        EXPECT_TRUE(keys.ok());
        return keys.ok() ? *keys : std::vector<std::string>{};
    }
    static std::string key_of(const std::string& url) {
        return url.substr(std::string("https://cdn.test/pub/").size());
    }

    // Reads the document past the service's cache. A missing document comes back as an empty one,
    // which is how the reset test recognises that it is gone.
    Document stored() {
        auto doc = db().collection("studio_settings").find_one(Document{{"user_id", user_}});
        EXPECT_TRUE(doc.ok());
        return doc.ok() && *doc ? **doc : Document{};
    }

    static peers::S3Peer* peer_;
    std::shared_ptr<BrandingService> service_;
    bson::ObjectId user_;
    std::vector<std::uint8_t> png_;
};
peers::S3Peer* Branding::peer_ = nullptr;

TEST_F(Branding, SettingsAreStoredCachedAndReadBack) {
    auto fresh = service_->get_settings(user_);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->to_json().dump(), R"({"studio_name":""})");

    // The logo has three states: an absent outer value keeps the stored logo, an empty inner value
    // clears it, and a text replaces it. The colour has no clearing state; absent means unchanged.
    auto saved =
        service_->save_settings(user_, {"Studio A", std::optional<std::string>("https://img.test/a.png"), "#123456"});
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(saved->to_json().dump(),
              R"({"studio_name":"Studio A","studio_logo_url":"https://img.test/a.png","primary_color":"#123456"})");
    // This answer may come from the cache, so the tests below also check the document itself.
    EXPECT_EQ(*service_->get_settings(user_), *saved);

    // Without the logo key and without a colour both stay as stored.
    auto renamed = service_->save_settings(user_, {"Studio B", std::nullopt, std::nullopt});
    EXPECT_EQ(renamed->to_json().dump(),
              R"({"studio_name":"Studio B","studio_logo_url":"https://img.test/a.png","primary_color":"#123456"})");
    EXPECT_EQ(stored().get("studio_logo_url")->as_string(), "https://img.test/a.png");
    EXPECT_TRUE(stored().get("updated_at")->is<bson::DateTime>());

    // An explicit null clears the logo; an empty colour is kept as sent.
    auto cleared = service_->save_settings(user_, {"", std::optional<std::string>(), ""});
    EXPECT_EQ(cleared->to_json().dump(), R"({"studio_name":"","primary_color":""})");
    EXPECT_TRUE(stored().get("studio_logo_url")->is_null());
    // A new process reads the empty colour as absent.
    EXPECT_EQ(make_service()->get_settings(user_)->to_json().dump(), R"({"studio_name":""})");

    for (const char* url :
         {"ftp://img.test/a.png", "javascript:alert(1)", "file:///etc/passwd", "https://", "img.png"}) {
        auto refused = service_->save_settings(user_, {"X", std::optional<std::string>(url), std::nullopt});
        ASSERT_FALSE(refused.ok()) << url;
        EXPECT_EQ(refused.error().display(), "Validation error: studio logo URL must be an http or https URL");
    }
    // A refused save changes neither what the service answers nor what is stored: the name is
    // still empty, not X.
    EXPECT_EQ(service_->get_settings(user_)->studio_name, "");
    EXPECT_EQ(stored().get("studio_name")->as_string(), "");
}

TEST_F(Branding, LogosAreStoredOnlyWhenTheyDecodeAsTheirFormat) {
    const auto jpeg = picture(".jpg");
    const auto webp = picture(".webp[lossless]");
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* bytes;
        const char* extension; // nullptr: refused with `error`
        const char* content_type;
        const char* error = "";
    };
    // Twenty bytes hold the PNG signature and break off inside the header chunk. The format check
    // passes, and only decoding can reject the image.
    std::vector<std::uint8_t> truncated(png_.begin(), png_.begin() + 20);
    std::vector<std::uint8_t> empty;
    // These zeros are no PNG either, yet the size error is expected, so size is checked before
    // content.
    std::vector<std::uint8_t> huge(kMaxLogoBytes + 1, 0);
    // The extension is what follows the last dot, in lower case; without a dot it is png. A
    // trailing dot gives an empty extension, which is refused. The name alone never decides: JPEG
    // bytes called logo.png are refused too. An accepted jpeg keeps its spelling and does not
    // become jpg.
    const Case cases[] = {
        {"logo.JPG", &jpeg, "jpg", "image/jpeg"},
        {"photo.JPEG", &jpeg, "jpeg", "image/jpeg"},
        {"banner.WebP", &webp, "webp", "image/webp"},
        {"logo", &png_, "png", "image/png"},
        {".png", &png_, "png", "image/png"},
        {"C:\\pictures\\Logo.Png", &png_, "png", "image/png"},
        {"logo.", &png_, nullptr, nullptr, "Validation error: unsupported logo format: "},
        {"logo.gif", &png_, nullptr, nullptr, "Validation error: unsupported logo format: gif"},
        {"logo.png", &jpeg, nullptr, nullptr, "Validation error: logo bytes are not a png image"},
        {"logo.png", &empty, nullptr, nullptr, "Validation error: logo bytes are not a png image"},
        {"logo.png", &huge, nullptr, nullptr, "Validation error: logo > 10MB"},
    };
    for (const auto& c : cases) {
        auto url = service_->upload_logo(user_, *c.bytes, c.name);
        if (!c.extension) {
            ASSERT_FALSE(url.ok()) << c.name;
            EXPECT_EQ(url.error().display(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(url.ok()) << c.name << ": " << url.error().display();
        // The object name is a random version 4 UUID, hence the fixed 4 and the 8, 9, a or b that
        // begins the fourth group. Nothing of the user's file name but the extension gets into the
        // key.
        const std::regex form("https://cdn\\.test/pub/branding/" + user_.to_hex() +
                              "/logo-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\." +
                              c.extension);
        EXPECT_TRUE(std::regex_match(*url, form)) << *url;
        // The object must equal the upload byte for byte, so decoding serves as a check and the
        // picture is not encoded again.
        EXPECT_EQ(*store().download(key_of(*url)), *c.bytes) << c.name;
    }
    auto decoded_refusal = service_->upload_logo(user_, truncated, "logo.png");
    ASSERT_FALSE(decoded_refusal.ok());
    EXPECT_TRUE(decoded_refusal.error().display().starts_with("Validation error: logo image cannot be decoded: "));
    // Six of the cases were accepted, so none of the refused uploads left an object.
    EXPECT_EQ(logo_keys().size(), 6u);

    // The same image twice makes two objects.
    auto a = service_->upload_logo(user_, png_, "logo.png");
    auto b = service_->upload_logo(user_, png_, "logo.png");
    EXPECT_NE(*a, *b);
    EXPECT_EQ(logo_keys().size(), 8u);
}

TEST_F(Branding, AReplacedOrRemovedLogoLeavesNoObjectBehind) {
    // Neither upload here passes a ledger, so the old object must be deleted by the save itself.
    auto first = *service_->upload_logo(user_, png_, "a.png");
    ASSERT_TRUE(service_->save_settings(user_, {"S", std::optional<std::string>(first), std::nullopt}).ok());
    auto second = *service_->upload_logo(user_, png_, "b.png");
    ASSERT_TRUE(service_->save_settings(user_, {"S", std::optional<std::string>(second), std::nullopt}).ok());
    // The save that names the second logo removes the first one's object. Listing the bucket shows
    // both that the old one went and that the new one stayed.
    EXPECT_EQ(logo_keys(), std::vector<std::string>{key_of(second)});

    // A rename keeps the logo and its object.
    ASSERT_TRUE(service_->save_settings(user_, {"T", std::nullopt, std::nullopt}).ok());
    EXPECT_EQ(logo_keys(), std::vector<std::string>{key_of(second)});

    // Deleting the logo sets its field to null and leaves the rest of the document, here the name
    // T. A reset, further down, removes the document as a whole.
    ASSERT_TRUE(service_->delete_logo(user_).ok());
    EXPECT_TRUE(logo_keys().empty());
    EXPECT_TRUE(stored().get("studio_logo_url")->is_null());
    EXPECT_EQ(service_->get_settings(user_)->to_json().dump(), R"({"studio_name":"T"})");

    auto third = *service_->upload_logo(user_, png_, "c.png");
    ASSERT_TRUE(service_->save_settings(user_, {"T", std::optional<std::string>(third), std::nullopt}).ok());
    auto reset = service_->reset_settings(user_);
    EXPECT_EQ(reset->to_json().dump(), R"({"studio_name":""})");
    EXPECT_TRUE(logo_keys().empty());
    EXPECT_TRUE(stored().empty());

    // An outside URL and another user's logo are never deleted.
    const auto other = bson::ObjectId::generate();
    // This logo lies in the same bucket but under the other user's prefix. Settings may point to
    // it, yet deleting the logo only drops the reference.
    auto theirs = *service_->upload_logo(other, png_, "o.png");
    ASSERT_TRUE(service_->save_settings(user_, {"T", std::optional<std::string>(theirs), std::nullopt}).ok());
    ASSERT_TRUE(service_->delete_logo(user_).ok());
    EXPECT_TRUE(store().download(key_of(theirs)).ok());
    // Neither a missing document nor a missing logo is an error, and none is created.
    const auto nobody = bson::ObjectId::generate();
    EXPECT_TRUE(service_->delete_logo(nobody).ok());
    EXPECT_TRUE(service_->reset_settings(nobody).ok());
    EXPECT_EQ(*db().collection("studio_settings").count_documents(Document{{"user_id", nobody}}), 0);
}

// Logos are owned like every other object: one uploaded and never saved (the
// program killed between the page's two calls) is deleted after the next
// start; a saved one stays; the one a save replaces while the store refuses
// connections goes once the store is back, with no restart.
TEST_F(Branding, ALogoIsOwnedFromItsUploadUntilSettingsNameIt) {
    peers::S3PeerOptions po;
    // The peer keeps its objects in a directory, so a second peer opened on the same directory
    // finds them again.
    po.dir = (scratch_ / "peer").string();
    std::filesystem::create_directories(po.dir);
    auto peer = std::make_unique<peers::S3Peer>(po);
    // The port is fixed after the first start, because r2 keeps the endpoint it was built with and
    // must reach the restarted peer there.
    po.port = peer->port();
    const auto own_store = [&] {
        return std::make_shared<storage::R2Storage>(storage::r2_simple::R2Settings{
            peer->endpoint(), true, po.access_key, po.secret_key, po.bucket, "us-east-1", std::nullopt});
    };
    auto r2 = own_store();
    BrandingService service(db(), *r2);
    const auto ledger = background::object_ledger(db());
    const background::SweeperDeps sweeper{db(), r2, nullptr};
    const auto keys = [&] { return r2->list_all_keys("branding/").value_or({}); };
    // Plays the part of a program start: claims left by an earlier run are released for deletion,
    // then the queue is worked off. The cutoff lies one millisecond ahead so that a claim written
    // just now already counts as stale.
    const auto next_start = [&] {
        ASSERT_TRUE(
            background::recover_stale_deletion_jobs(db(), bson::DateTime{bson::DateTime::now().millis + 1}).ok());
        ASSERT_TRUE(background::drain_deletion_jobs(sweeper, {}).ok());
    };

    // With a ledger the upload leaves a claim on the object. No save follows, so the next start
    // finds the claim and deletes the object.
    auto unsaved = service.upload_logo(user_, png_, "a.png", ledger);
    ASSERT_TRUE(unsaved.ok()) << unsaved.error().display();
    EXPECT_EQ(keys().size(), 1u);
    next_start();
    EXPECT_TRUE(keys().empty()) << "a logo no settings name outlived the start";

    auto first = *service.upload_logo(user_, png_, "b.png", ledger);
    ASSERT_TRUE(service.save_settings(user_, {"S", std::optional<std::string>(first), std::nullopt}, ledger).ok());
    // Saving the URL gives up the claim. If it stayed, the next start would delete a logo that is
    // in use.
    EXPECT_EQ(*db().collection("deletion_jobs").count_documents(Document{}), 0) << "the saved logo's claim stayed";
    next_start();
    ASSERT_EQ(keys().size(), 1u);

    auto second = *service.upload_logo(user_, png_, "c.png", ledger);
    // The second logo is already uploaded when the store goes down. The save must still succeed,
    // and the removal of the first logo has to wait in the queue.
    peer->kill();
    auto saved = service.save_settings(user_, {"S", std::optional<std::string>(second), std::nullopt}, ledger);
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    // The new peer is built before the old object is destroyed, so it can take the port only
    // because kill() has already given it up.
    peer = std::make_unique<peers::S3Peer>(po); // same port, same data
    ASSERT_EQ(keys().size(), 2u);
    // The queue is drained without the recovery step of next_start, so the waiting deletion must
    // be ready to run without a restart.
    ASSERT_TRUE(background::drain_deletion_jobs(sweeper, {}).ok());
    const auto left = keys();
    ASSERT_EQ(left.size(), 1u);
    // The store has no public address here, so the URL is compared only by its ending, which must
    // be the remaining key.
    EXPECT_TRUE(second.ends_with(left[0])) << left[0];
    EXPECT_EQ(*db().collection("deletion_jobs").count_documents(Document{}), 0);
}

TEST_F(Branding, TheCommandsActForTheLoggedInUser) {
    auto app = app_with(commands::register_branding);
    // The commands find their service through the app's managed state. Sharing service_ makes them
    // act on the same cache and database that the fixture sees.
    app->handle().manage<BrandingService>(service_);
    const std::pair<const char*, Json> calls[] = {
        {"get_studio_settings", Json::object()},
        {"save_studio_settings", {{"studioName", "x"}}},
        {"upload_studio_logo", {{"imageBytes", Json::array({1, 2})}, {"filename", "a.png"}}},
        {"delete_studio_logo", Json::object()},
        {"reset_studio_settings", Json::object()},
    };
    // The arguments suit each command, but the two image bytes are no PNG. Getting unauthorized
    // and not a validation error shows that the session is checked first.
    for (const auto& [name, args] : calls) {
        auto reply = call(*app, name, shell::Payload(shell::Json(args)));
        EXPECT_EQ(reply.value.dump(), R"({"kind":"unauthorized","message":"Unauthorized"})") << name;
    }
    // The refused calls, the save among them, wrote nothing.
    EXPECT_EQ(*db().collection("studio_settings").count_documents({}), 0);

    login("anna");
    auto url =
        call(*app, "upload_studio_logo", shell::Payload(shell::Json{{"imageBytes", png_}, {"filename", "l.png"}}));
    ASSERT_TRUE(url.ok) << url.value.dump();
    auto saved = call(
        *app, "save_studio_settings",
        shell::Payload(shell::Json{{"studioName", "Anna"}, {"studioLogoUrl", url.value}, {"primaryColor", nullptr}}));
    // A null colour is left out of the reply, like one that was never sent.
    EXPECT_EQ(saved.value, (Json{{"studio_name", "Anna"}, {"studio_logo_url", url.value}}));
    // Leaving out studioLogoUrl keeps the logo, whereas the explicit null in the next call clears
    // it and deletes its object. The command must therefore tell a missing member from a null one.
    auto kept = call(*app, "save_studio_settings", R"({"studioName":"Anna K"})");
    EXPECT_EQ(kept.value["studio_logo_url"], url.value);
    auto cleared = call(*app, "save_studio_settings", R"({"studioName":"Anna K","studioLogoUrl":null})");
    EXPECT_EQ(cleared.value.dump(), R"({"studio_name":"Anna K"})");
    EXPECT_TRUE(logo_keys().empty());
    EXPECT_EQ(call(*app, "get_studio_settings", "{}").value.dump(), R"({"studio_name":"Anna K"})");
    // The logo is already gone, and deleting it again still succeeds with a null reply.
    auto deleted = call(*app, "delete_studio_logo", "{}");
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.value, nullptr);
    EXPECT_EQ(call(*app, "reset_studio_settings", "{}").value.dump(), R"({"studio_name":""})");
    // The three bytes are no image at all, but the complaint is about the format, so the extension
    // is checked before the content.
    auto bad = call(*app, "upload_studio_logo", R"({"imageBytes":[1,2,3],"filename":"l.gif"})");
    EXPECT_EQ(bad.value.dump(), R"({"kind":"validation","message":"Validation error: unsupported logo format: gif"})");
}

TEST_F(Branding, AFailedBrandingIndexStillLetsTheDefaultAccountAndMigrationsRun) {
    // Two documents of one user: the unique index cannot be built.
    auto settings = db().collection("studio_settings");
    // SetUp has already built the unique index, which would refuse the second document. Dropping
    // the collection drops its indexes too, and the first insert creates it anew without them.
    ASSERT_TRUE(db().collection("studio_settings").drop().ok());
    ASSERT_TRUE(settings.insert_one(Document{{"user_id", user_}}).ok());
    ASSERT_TRUE(settings.insert_one(Document{{"user_id", user_}}).ok());
    auth::DefaultAccount account{"kestrane", "Kestrane", "studio-secret"};
    // The start must report the failed index and still carry out its other steps. The login shows
    // that the default account was made, and the migrations collection that migrations were
    // recorded.
    auto st = app::composition_root::init_database(*auth_, *service_, db(), account);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(auth_->login("kestrane", "studio-secret").ok());
    EXPECT_GT(*db().collection("migrations").count_documents({}), 0);
}

} // namespace
} // namespace veldana::branding
