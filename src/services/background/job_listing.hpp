#pragma once

#include "background/job.hpp"
#include "background/job_store.hpp"
#include "background/scope.hpp"
#include "db/store/database.hpp"

// The jobs the queues hold now, in the form of the page's job records, so that a page loaded
// after the jobs were queued (a reload, a restart) lists them before their next event.
namespace veldana::background::job_listing {

// Every job of the scope in either table, oldest first: {job_id, kind, event_id, file_path or
// photo_id, folder_name, batch_id, status, attempts, error, user_id, and for a running attempt
// that waits out an outage, waiting: {cause, since}}. A paused job reads "pending", as the queue
// counts it.
Json current_jobs(const JobStore& store, const Scope& scope);

// Gives each face row of `rows` the "file_name" of its photo, so that a page that reads the
// jobs back names them as it names live ones. A photo gone or a failed read leaves the row as it is.
void name_face_photos(const db::Database& db, Json& rows);

} // namespace veldana::background::job_listing
