/*
 * Turns store calls into libmongoc calls and brings the outcome back as Result values. Filters,
 * updates and options are encoded to BSON before a client is borrowed from the pool. The reply is
 * then read into the store's own types, or the driver's error goes through client_error. Point
 * operations give the client back on return, while find and aggregate move it into a MongoCursor
 * that keeps it until the cursor dies. MongoStore::open comes first, since it initialises the
 * driver and builds the pool that the leases draw on.
 */
#include "db/store/mongo_store.hpp"

#include "bson/codec.hpp"
#include "db/store/error.hpp"
#include "db/store/updater.hpp"
#include "logging/log.hpp"

#include <mongoc/mongoc.h>

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace veldana::db::store {

using bson::Document;
using bson::Value;

namespace {

// Every MongoStore::open passes through here. Threads that open stores at the same time wait in
// call_once until the first one has finished, so none of them reaches the driver half initialised.
void init_driver() {
    // libmongoc needs one process-wide initialisation before any client exists.
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_init();
        // The driver's own chatter goes to our log instead of standard output.
        mongoc_log_set_handler(
            [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
                constexpr std::string_view target = "veldana_lib::db::store::mongo_store";
                // Lower numbers are more severe in libmongoc, so error, critical and warning
                // become warnings, message and info become debug lines, and debug and trace are
                // dropped.
                if (level <= MONGOC_LOG_LEVEL_WARNING)
                    log::warn(target, "mongoc", {{"domain", domain}, {"message", message}});
                else if (level <= MONGOC_LOG_LEVEL_INFO)
                    log::debug(target, "mongoc", {{"domain", domain}, {"message", message}});
            },
            nullptr);
    });
}

// An owned bson_t.
struct Bson {
    bson_t b = BSON_INITIALIZER;
    Bson() = default;
    // A bson_t can own a heap buffer, and a memberwise copy would have two destructors free it.
    // Deleting the copy also rules out an implicit move, which is why to_bson hands these out
    // through unique_ptr.
    Bson(const Bson&) = delete;
    Bson& operator=(const Bson&) = delete;
    ~Bson() { bson_destroy(&b); }
    bson_t* get() { return &b; }
};

Result<std::unique_ptr<Bson>> to_bson(const Document& doc) {
    auto out = std::make_unique<Bson>();
    VELDANA_TRY(bson::append_to(out->get(), doc));
    return out;
}

// Collects the string entries of the reply's errorLabels array, copied so that they outlive the
// reply. A null reply, a missing field or a field of another type gives an empty list, and entries
// that are not strings are skipped.
std::vector<std::string> labels_of(const bson_t* reply) {
    std::vector<std::string> labels;
    bson_iter_t it, child;
    if (reply && bson_iter_init_find(&it, reply, "errorLabels") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &child))
        while (bson_iter_next(&child))
            if (BSON_ITER_HOLDS_UTF8(&child)) labels.emplace_back(bson_iter_utf8(&child, nullptr));
    return labels;
}

// Picks the ErrorKind from the driver's error domain and keeps code, message and labels as they
// came. A server selection timeout becomes Connection, for instance, whatever its code. Callers
// without a reply document pass none and get no labels.
AppError client_error(const bson_error_t& e, const bson_t* reply = nullptr) {
    ErrorKind kind = ErrorKind::Command;
    switch (e.domain) {
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_CLIENT: kind = ErrorKind::Connection; break;
    case MONGOC_ERROR_COMMAND:
    case MONGOC_ERROR_BSON:
    case MONGOC_ERROR_CURSOR:
        // The duplicate key code is tested here and in the default branch, so such a failure is
        // reported as Write in either of them; only the fallback kind differs.
        kind = e.code == duplicate_key_code ? ErrorKind::Write : ErrorKind::InvalidArgument;
        break;
    default: kind = e.code == duplicate_key_code ? ErrorKind::Write : ErrorKind::Command; break;
    }
    return store_error(kind, static_cast<int>(e.code), e.message, labels_of(reply));
}

// Reads a counter from a driver reply. int32, int64 and double are all accepted and converted, so
// 3 and 3.0 both give 3; a missing or non-numeric field counts as 0.
std::int64_t int_of(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
    return 0;
}

// A pooled client, returned to the pool when the lease ends.
class Lease {
public:
    // mongoc_client_pool_pop blocks while the pool is at its maximum size and every client is lent
    // out, so a lease held for long can stall other threads.
    explicit Lease(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { mongoc_client_pool_push(pool_, client_); }
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
};

// A collection handle belongs to the client it came from. The destructor body frees coll first,
// and only then does the lease member return the client; declaring lease first also lets the coll
// initialiser use it.
struct CollectionHandle {
    Lease lease;
    mongoc_collection_t* coll;
    // The temporary strings supply the terminating NUL that a string_view does not promise, and
    // they live until the driver call has returned.
    CollectionHandle(mongoc_client_pool_t* pool, std::string_view db, std::string_view name)
        : lease(pool),
          coll(mongoc_client_get_collection(lease.get(), std::string(db).c_str(), std::string(name).c_str())) {}
    ~CollectionHandle() { mongoc_collection_destroy(coll); }
};

// Documents are decoded one by one as the caller asks for them.
class MongoCursor final : public CursorSource {
public:
    // Takes ownership of both arguments. The cursor fetches later batches through the handle's
    // client, so the handle has to stay with it for as long as it is read.
    MongoCursor(std::unique_ptr<CollectionHandle> handle, mongoc_cursor_t* cursor)
        : handle_(std::move(handle)), cursor_(cursor) {}
    // Runs before handle_ is released, so the cursor is gone by the time its client returns to the
    // pool and can be lent to another thread.
    ~MongoCursor() override { mongoc_cursor_destroy(cursor_); }

    // Gives the next document, an empty optional at the end, or an error. After a driver error
    // later calls report the end, whereas after a decode error failed_ stays false and the next
    // call moves on to the following document.
    Result<std::optional<Document>> next() override {
        if (failed_) return std::optional<Document>{};
        const bson_t* doc = nullptr;
        if (mongoc_cursor_next(cursor_, &doc)) {
            // A document that does not decode is an error for itself only.
            VELDANA_TRY_ASSIGN(auto d, bson::from_bson(doc));
            return std::optional<Document>(std::move(d));
        }
        // A false return from mongoc_cursor_next means either the end or a failure; only the error
        // query tells them apart.
        bson_error_t error;
        const bson_t* reply = nullptr;
        if (mongoc_cursor_error_document(cursor_, &error, &reply)) {
            // The driver's cursor is dead after its own error; report it once.
            failed_ = true;
            return client_error(error, reply);
        }
        return std::optional<Document>{};
    }

private:
    std::unique_ptr<CollectionHandle> handle_;
    mongoc_cursor_t* cursor_;
    bool failed_ = false;
};

// Judges by the first key alone: {"$set": ...} is an operator update, while {"a": 1} and an empty
// document are replacements.
bool is_replacement(const Document& update) {
    return update.empty() || update.at(0).key.empty() || update.at(0).key[0] != '$';
}

} // namespace

// The name is built from the current process id, so process 4321 removes "/mongoc-4321"; a forked
// child would compute a different one. The result is ignored, so a segment that does not exist is
// no error.
void release_driver_counters_name() { ::shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str()); }

Result<std::shared_ptr<MongoStore>> MongoStore::open(std::string_view uri_text) {
    init_driver();
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(std::string(uri_text).c_str(), &error);
    if (!uri) return client_error(error);
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
    // The pool keeps its own copy of the URI, so this one is freed before the check and on both
    // outcomes.
    mongoc_uri_destroy(uri);
    if (!pool) return store_error(ErrorKind::InvalidArgument, 0, "cannot create a MongoDB client pool for this URI");
    // Has to be set before the first client is popped. Version 2 gives server errors their own
    // domain, which client_error handles in its default branch.
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<MongoStore>(new MongoStore(pool));
}

// Leases, and the cursors that hold them, keep the raw pool pointer and push their client back
// when they end, so they must all be gone before the store is destroyed.
MongoStore::~MongoStore() { mongoc_client_pool_destroy(pool_); }

Result<InsertOneResult> MongoStore::insert_one(std::string_view db, std::string_view coll, Document doc) {
    VELDANA_TRY(prepare_for_storage(doc));
    VELDANA_TRY_ASSIGN(auto b, to_bson(doc));
    CollectionHandle h(pool_, db, coll);
    Bson reply;
    bson_error_t error;
    if (!mongoc_collection_insert_one(h.coll, b->get(), nullptr, reply.get(), &error))
        return client_error(error, reply.get());
    // The id comes from the document as prepare_for_storage left it, not from the server's reply;
    // the dereference relies on that step ensuring an _id.
    return InsertOneResult{*doc.get("_id")};
}

Result<InsertManyResult> MongoStore::insert_many(std::string_view db, std::string_view coll, std::vector<Document> docs,
                                                 const InsertManyOptions& options) {
    // ptrs points at the bson_t inside each heap-allocated Bson. When owned grows it moves only
    // the unique_ptrs, so those addresses stay valid until the insert.
    std::vector<std::unique_ptr<Bson>> owned;
    std::vector<const void*> ptrs; // bson_t's alignment attribute is lost in a template argument
    InsertManyResult result;
    // All documents are prepared and encoded before a client is leased, so one that fails here
    // returns its error with nothing sent. The ids are gathered in input order.
    for (auto& d : docs) {
        VELDANA_TRY(prepare_for_storage(d));
        VELDANA_TRY_ASSIGN(auto b, to_bson(d));
        ptrs.push_back(b->get());
        owned.push_back(std::move(b));
        result.inserted_ids.push_back(*d.get("_id"));
    }
    CollectionHandle h(pool_, db, coll);
    Bson opts, reply;
    BSON_APPEND_BOOL(opts.get(), "ordered", options.ordered);
    bson_error_t error;
    if (!mongoc_collection_insert_many(h.coll, reinterpret_cast<const bson_t**>(ptrs.data()), ptrs.size(), opts.get(),
                                       reply.get(), &error))
        return client_error(error, reply.get());
    return result;
}

Result<Cursor> MongoStore::find(std::string_view db, std::string_view coll, const Document& filter,
                                const FindOptions& options) {
    VELDANA_TRY_ASSIGN(auto f, to_bson(filter));
    Document o;
    if (options.sort) o.append("sort", *options.sort);
    if (options.projection) o.append("projection", *options.projection);
    // Zero means no skip and no limit, so a zero value is simply left out of the options.
    if (options.skip) o.append("skip", options.skip);
    if (options.limit) o.append("limit", options.limit);
    VELDANA_TRY_ASSIGN(auto opts, to_bson(o));
    auto h = std::make_unique<CollectionHandle>(pool_, db, coll);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(h->coll, f->get(), opts->get(), nullptr);
    bson_error_t error;
    // Catches what the driver rejects while building the cursor, such as invalid options. The
    // query itself is sent on the first read, so server errors surface in MongoCursor::next.
    if (mongoc_cursor_error(cursor, &error)) {
        // Destroyed by hand because no MongoCursor owns it yet, and before h gives the client
        // back.
        mongoc_cursor_destroy(cursor);
        return client_error(error);
    }
    return Cursor(std::make_unique<MongoCursor>(std::move(h), cursor));
}

Result<std::optional<Document>> MongoStore::find_one_and_update(std::string_view db, std::string_view coll,
                                                                const Document& filter, const Document& update,
                                                                const FindOneAndUpdateOptions& options) {
    VELDANA_TRY_ASSIGN(auto f, to_bson(filter));
    VELDANA_TRY_ASSIGN(auto u, to_bson(update));
    CollectionHandle h(pool_, db, coll);
    mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
    mongoc_find_and_modify_opts_set_update(opts, u->get());
    std::unique_ptr<Bson> sort, fields;
    if (options.sort) {
        VELDANA_TRY_ASSIGN(sort, to_bson(*options.sort));
        mongoc_find_and_modify_opts_set_sort(opts, sort->get());
    }
    if (options.projection) {
        VELDANA_TRY_ASSIGN(fields, to_bson(*options.projection));
        mongoc_find_and_modify_opts_set_fields(opts, fields->get());
    }
    int flags = MONGOC_FIND_AND_MODIFY_NONE;
    if (options.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
    // Without this flag the server returns the document as it was before the update.
    if (options.return_document == ReturnDocument::After) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
    mongoc_find_and_modify_opts_set_flags(opts, static_cast<mongoc_find_and_modify_flags_t>(flags));
    Bson reply;
    bson_error_t error;
    bool ok = mongoc_collection_find_and_modify_with_opts(h.coll, f->get(), opts, reply.get(), &error);
    mongoc_find_and_modify_opts_destroy(opts);
    if (!ok) return client_error(error, reply.get());
    bson_iter_t it;
    // The value field is null when nothing matched, and also when an upsert inserted a document
    // but the earlier state was asked for; both give an empty optional.
    if (bson_iter_init_find(&it, reply.get(), "value") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        // data points into reply, so the decoding has to happen while reply is alive.
        bson_iter_document(&it, &len, &data);
        VELDANA_TRY_ASSIGN(auto doc, bson::decode({data, len}));
        return std::optional<Document>(std::move(doc));
    }
    return std::optional<Document>{};
}

Result<UpdateResult> MongoStore::update(std::string_view db, std::string_view coll, const Document& filter,
                                        const Document& update, const UpdateOptions& options, bool many) {
    VELDANA_TRY_ASSIGN(auto f, to_bson(filter));
    VELDANA_TRY_ASSIGN(auto u, to_bson(update));
    CollectionHandle h(pool_, db, coll);
    Bson opts, reply;
    BSON_APPEND_BOOL(opts.get(), "upsert", options.upsert);
    bson_error_t error;
    bool ok;
    if (is_replacement(update)) {
        // Refused locally, before any request, because a replacement can only apply to one
        // document.
        if (many) return bad_value("multi update is not supported for replacement-style update", 9);
        ok = mongoc_collection_replace_one(h.coll, f->get(), u->get(), opts.get(), reply.get(), &error);
    } else if (many) {
        ok = mongoc_collection_update_many(h.coll, f->get(), u->get(), opts.get(), reply.get(), &error);
    } else {
        ok = mongoc_collection_update_one(h.coll, f->get(), u->get(), opts.get(), reply.get(), &error);
    }
    if (!ok) return client_error(error, reply.get());
    UpdateResult r;
    r.matched_count = int_of(reply.get(), "matchedCount");
    r.modified_count = int_of(reply.get(), "modifiedCount");
    bson_iter_t it;
    // Present only when the upsert inserted a document. An _id can have any BSON type, so it is
    // copied into a one-field document {"v": id} that the ordinary decoder can read; if that
    // fails, upserted_id stays unset.
    if (bson_iter_init_find(&it, reply.get(), "upsertedId")) {
        bson_t wrapper = BSON_INITIALIZER;
        bson_append_iter(&wrapper, "v", 1, &it);
        auto d = bson::from_bson(&wrapper);
        bson_destroy(&wrapper);
        if (d && d->get("v")) r.upserted_id = *d->get("v");
    }
    return r;
}

Result<DeleteResult> MongoStore::remove(std::string_view db, std::string_view coll, const Document& filter, bool many) {
    VELDANA_TRY_ASSIGN(auto f, to_bson(filter));
    CollectionHandle h(pool_, db, coll);
    Bson reply;
    bson_error_t error;
    bool ok = many ? mongoc_collection_delete_many(h.coll, f->get(), nullptr, reply.get(), &error)
                   : mongoc_collection_delete_one(h.coll, f->get(), nullptr, reply.get(), &error);
    if (!ok) return client_error(error, reply.get());
    return DeleteResult{int_of(reply.get(), "deletedCount")};
}

Result<std::int64_t> MongoStore::count_documents(std::string_view db, std::string_view coll, const Document& filter,
                                                 const CountOptions& options) {
    VELDANA_TRY_ASSIGN(auto f, to_bson(filter));
    Document o;
    if (options.skip) o.append("skip", options.skip);
    if (options.limit) o.append("limit", options.limit);
    VELDANA_TRY_ASSIGN(auto opts, to_bson(o));
    CollectionHandle h(pool_, db, coll);
    Bson reply;
    bson_error_t error;
    std::int64_t n = mongoc_collection_count_documents(h.coll, f->get(), opts->get(), nullptr, reply.get(), &error);
    // The driver signals failure with -1, so 0 is a valid count.
    if (n < 0) return client_error(error, reply.get());
    return n;
}

Result<Cursor> MongoStore::aggregate(std::string_view db, std::string_view coll,
                                     const std::vector<Document>& pipeline) {
    bson::Array stages;
    for (const auto& s : pipeline) stages.push_back(s);
    // The driver accepts the stages wrapped in a "pipeline" field, which lets to_bson, made for
    // documents, encode the array.
    VELDANA_TRY_ASSIGN(auto p, to_bson(Document{{"pipeline", std::move(stages)}}));
    auto h = std::make_unique<CollectionHandle>(pool_, db, coll);
    mongoc_cursor_t* cursor = mongoc_collection_aggregate(h->coll, MONGOC_QUERY_NONE, p->get(), nullptr, nullptr);
    bson_error_t error;
    if (mongoc_cursor_error(cursor, &error)) {
        mongoc_cursor_destroy(cursor);
        return client_error(error);
    }
    return Cursor(std::make_unique<MongoCursor>(std::move(h), cursor));
}

// Sends all indexes in one createIndexes command and returns the names it sent, in input order,
// whether given by the caller or derived from the keys.
Result<std::vector<std::string>> MongoStore::create_indexes(std::string_view db, std::string_view coll,
                                                            const std::vector<IndexModel>& indexes) {
    std::vector<std::string> names;
    bson::Array specs;
    for (const auto& m : indexes) {
        std::string name = m.options.name.value_or(default_index_name(m.keys));
        Document spec{{"key", m.keys}, {"name", name}};
        // Tests whether the option is set, not its value, so an explicit false is sent too.
        if (m.options.unique) spec.append("unique", *m.options.unique);
        if (m.options.partial_filter_expression)
            spec.append("partialFilterExpression", *m.options.partial_filter_expression);
        specs.push_back(std::move(spec));
        names.push_back(std::move(name));
    }
    // The server takes the command from the first key, so createIndexes has to stay ahead of
    // indexes.
    VELDANA_TRY_ASSIGN(auto cmd,
                       to_bson(Document{{"createIndexes", std::string(coll)}, {"indexes", std::move(specs)}}));
    Lease lease(pool_);
    mongoc_database_t* database = mongoc_client_get_database(lease.get(), std::string(db).c_str());
    Bson reply;
    bson_error_t error;
    bool ok = mongoc_database_write_command_with_opts(database, cmd->get(), nullptr, reply.get(), &error);
    mongoc_database_destroy(database);
    if (!ok) return client_error(error, reply.get());
    return names;
}

Result<std::vector<Document>> MongoStore::list_indexes(std::string_view db, std::string_view coll) {
    auto h = std::make_unique<CollectionHandle>(pool_, db, coll);
    mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(h->coll, nullptr);
    // No separate error check is needed: a failed listing shows up as an error on the first read.
    // The cursor is created one statement earlier because h is moved from here.
    Cursor c(std::make_unique<MongoCursor>(std::move(h), cursor));
    return c.to_vector();
}

Status MongoStore::drop_collection(std::string_view db, std::string_view coll) {
    CollectionHandle h(pool_, db, coll);
    bson_error_t error;
    // 26: NamespaceNotFound, dropping what is not there is not a failure.
    if (!mongoc_collection_drop_with_opts(h.coll, nullptr, &error) && error.code != 26) return client_error(error);
    return ok_status();
}

// The command's first key must be its name, as the server reads it from there. A command the
// server rejects comes back as an error, not as a reply document.
Result<Document> MongoStore::run_command(std::string_view db, const Document& command) {
    VELDANA_TRY_ASSIGN(auto cmd, to_bson(command));
    Lease lease(pool_);
    Bson reply;
    bson_error_t error;
    if (!mongoc_client_command_simple(lease.get(), std::string(db).c_str(), cmd->get(), nullptr, reply.get(), &error))
        return client_error(error, reply.get());
    return bson::from_bson(reply.get());
}

Result<std::vector<std::string>> MongoStore::list_collection_names(std::string_view db) {
    Lease lease(pool_);
    mongoc_database_t* database = mongoc_client_get_database(lease.get(), std::string(db).c_str());
    bson_error_t error;
    char** names = mongoc_database_get_collection_names_with_opts(database, nullptr, &error);
    mongoc_database_destroy(database);
    if (!names) return client_error(error);
    std::vector<std::string> out;
    // The array ends with a null pointer, so a database without collections gives an empty list.
    // Names are copied out before bson_strfreev frees both the strings and the array.
    for (char** n = names; *n; ++n) out.emplace_back(*n);
    bson_strfreev(names);
    return out;
}

Status MongoStore::drop_database(std::string_view db) {
    Lease lease(pool_);
    mongoc_database_t* database = mongoc_client_get_database(lease.get(), std::string(db).c_str());
    bson_error_t error;
    bool ok = mongoc_database_drop_with_opts(database, nullptr, &error);
    mongoc_database_destroy(database);
    if (!ok) return client_error(error);
    return ok_status();
}

} // namespace veldana::db::store
