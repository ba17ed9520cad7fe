/*
 * Runs each supervisor on its own thread and lets copies of a watch follow whichever run is
 * current. Both sides meet in one shared block: a start puts a new status cell there, every watch
 * read fetches that cell afresh, and waits sleep on the block's signal. With an external sidecar,
 * a probe thread keeps a health flag in the same block, and endpoint and health answers come from
 * there instead of the cell. stop only cancels a token; shutdown, which the destructor also calls,
 * waits for the threads.
 */
#include "python_server/server.hpp"

#include "http/client.hpp"
#include "logging/log.hpp"
#include "platform/env.hpp"
#include "rt/sleep.hpp"

#include <atomic>
#include <condition_variable>

namespace veldana::python_server {

namespace {

constexpr std::string_view kTarget = "veldana_lib::python_server";

} // namespace

// Watches hold this block as const, so what they or the probe change is mutable. `external` is
// written once, before the probe thread starts, and is read without a lock after that.
struct StatusWatch::Shared {
    std::shared_ptr<StatusSignal> signal = std::make_shared<StatusSignal>();
    std::optional<ExternalSidecar> external;
    mutable std::atomic<bool> external_healthy{false};
    mutable rt::CancellationToken probe_stop;
    mutable rt::Mutex probe_mutex;
    mutable std::condition_variable_any probe_cv;
    // Remembers a report that comes while the probe is busy with a request and nobody waits on the
    // condition variable.
    mutable bool probe_now VELDANA_GUARDED_BY(probe_mutex) = false;

    void set_external_healthy(bool healthy) const {
        // exchange hands back the old value in the same step, so waiters are woken on a real
        // change and not on each probe.
        if (external_healthy.exchange(healthy) != healthy) signal->bump();
    }
    // A start takes this while it holds the handle's mutex_, so code under this lock must not take
    // mutex_.
    mutable rt::Mutex mutex;
    std::shared_ptr<StatusCell> cell VELDANA_GUARDED_BY(mutex);

    std::shared_ptr<StatusCell> current() const {
        rt::MutexLock lock(mutex);
        return cell;
    }
};

std::optional<ExternalSidecar> ExternalSidecar::from_env() {
    auto url = platform::env::var("PYTHON_SERVER_URL");
    if (!url) return std::nullopt;
    return ExternalSidecar{*url, platform::env::var("VELDANA_SIDECAR_SECRET").value_or("")};
}

PythonServerInfo StatusWatch::current() const {
    if (!shared_) return {};
    return shared_->current()->read();
}

std::optional<SidecarEndpoint> StatusWatch::endpoint() const {
    if (!shared_) return std::nullopt;
    if (shared_->external) return SidecarEndpoint{shared_->external->base_url, shared_->external->secret, std::nullopt};
    // The cell is fetched once, so that a restart in between cannot pair one run's port with
    // another run's secret.
    auto cell = shared_->current();
    const auto info = cell->read();
    if (!info.port) return std::nullopt;
    return SidecarEndpoint{"http://127.0.0.1:" + std::to_string(*info.port), cell->secret(), info.port};
}

bool StatusWatch::healthy() const {
    if (!shared_) return false;
    // The flag begins as false: an external sidecar counts as down until its first good probe.
    if (shared_->external) return shared_->external_healthy.load();
    return current().is_running();
}

// Health is checked before the deadline, so a limit of zero still gives one look. The result is
// the health itself, not whether the wait succeeded: a caller that waits for false gets false on
// success.
bool StatusWatch::wait_health(bool wanted, const rt::CancellationToken& token, std::chrono::milliseconds limit) const {
    if (!shared_) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto seen = shared_->signal->generation();
        const bool now = healthy();
        if (now == wanted || token.is_cancelled() || std::chrono::steady_clock::now() >= deadline) return now;
        shared_->signal->wait_change(seen, token, deadline);
    }
}

void StatusWatch::report_unreachable() const {
    if (!shared_ || !shared_->external) return;
    shared_->set_external_healthy(false);
    {
        // Set under the probe's mutex, or the probe could test the flag, miss the change and fall
        // asleep just after the notification.
        rt::MutexLock lock(shared_->probe_mutex);
        shared_->probe_now = true;
    }
    shared_->probe_cv.notify_all();
}

// `pred` runs on the calling thread, at least once and again after each wake. The record returned
// after a timeout or cancellation may not satisfy it, so callers check it themselves.
PythonServerInfo StatusWatch::wait_until(const std::function<bool(const PythonServerInfo&)>& pred,
                                         const rt::CancellationToken& token, std::chrono::milliseconds limit) const {
    if (!shared_) return {};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The generation is read before the record, so a write in between is not missed.
        const auto seen = shared_->signal->generation();
        auto info = current();
        if (pred(info) || token.is_cancelled() || std::chrono::steady_clock::now() >= deadline) return info;
        shared_->signal->wait_change(seen, token, deadline);
    }
}

PythonServerInfo StatusWatch::wait_running(const rt::CancellationToken& token, std::chrono::milliseconds limit) const {
    return wait_until([](const PythonServerInfo& i) { return i.is_running(); }, token, limit);
}

PythonServer::PythonServer(supervisor::SupervisorContext context, std::optional<ExternalSidecar> external)
    : shared_(std::make_shared<StatusWatch::Shared>()), context_(std::move(context)) {
    shared_->external = std::move(external);
    // A cell exists before the first start, so readers need no null check.
    shared_->cell = std::make_shared<StatusCell>(shared_->signal);
    if (!shared_->external) return;
    // The thread owns the shared block and a copy of the timings, so a later configure does not
    // change its pace.
    external_probe_ = std::jthread([shared = shared_, timings = context_.timings](std::stop_token) {
        const std::string url = shared->external->base_url + "/health";
        std::optional<http::Client> client;
        try {
            client.emplace(http::ClientOptions{}.with_timeout(timings.health_request));
        } catch (const std::exception& e) {
            log::error(kTarget, "failed to build health-check client", {{"error", std::string(e.what())}});
            return;
        }
        const auto& stop = shared->probe_stop;
        while (!stop.is_cancelled()) {
            auto answer = client->send(http::Request::get(url), stop);
            const bool healthy = answer && answer->is_success();
            if (healthy != shared->external_healthy.load())
                log::info(kTarget, healthy ? "external python server is healthy" : "external python server is down",
                          {{"url", shared->external->base_url}});
            shared->set_external_healthy(healthy);
            // Down, it is asked again soon; up, now and then and whenever a call failed to reach it.
            const auto pause = healthy ? timings.external_check : timings.health_poll;
            rt::MutexLock lock(shared->probe_mutex);
            shared->probe_cv.wait_for(lock, stop.stop_token(), pause,
                                      [&]() VELDANA_REQUIRES(shared->probe_mutex) { return shared->probe_now; });
            // A report made during a request ends the wait above at once, and clearing it here
            // gives one early probe for it instead of a tight loop.
            shared->probe_now = false;
        }
    });
}

PythonServer::~PythonServer() {
    shared_->probe_stop.cancel();
    if (external_probe_.joinable()) external_probe_.join();
    if (!shutdown(std::chrono::seconds(10))) {
        log::warn(kTarget, "python supervisor did not stop in time; leaving it");
    }
    rt::MutexLock lock(mutex_);
    // Destroying a joinable std::thread ends the program. A detached run can go on because its
    // lambda captures no pointer to this handle.
    for (auto& run : runs_)
        if (run->thread.joinable()) run->thread.detach();
}

void PythonServer::configure(supervisor::SupervisorContext context) {
    rt::MutexLock lock(mutex_);
    context_ = std::move(context);
}

// Joining here hardly blocks, since setting `done` is the last thing a run's thread does.
void PythonServer::reap_finished_locked() {
    for (auto it = runs_.begin(); it != runs_.end();) {
        if ((*it)->done->load()) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = runs_.erase(it);
        } else {
            ++it;
        }
    }
}

bool PythonServer::start_supervisor() {
    rt::MutexLock lock(mutex_);
    if (token_ && !token_->is_cancelled()) {
        log::info(kTarget, "python supervisor already running; ignoring start request");
        return false;
    }
    reap_finished_locked();
    // A supervisor still winding down keeps writing to its own old cell, so it cannot overwrite
    // the new run's status.
    auto cell = std::make_shared<StatusCell>(shared_->signal);
    rt::CancellationToken token;
    auto run = std::make_unique<Run>();
    run->token = token;
    run->thread = std::thread([context = context_, cell, token, done = run->done] {
        supervisor::supervise(context, cell, token);
        done->store(true);
    });
    runs_.push_back(std::move(run));
    {
        rt::MutexLock cell_lock(shared_->mutex);
        shared_->cell = cell;
    }
    token_ = token;
    // Bumped after the new cell is in place, so that a woken waiter reads the new one.
    shared_->signal->bump();
    return true;
}

void PythonServer::stop() {
    std::optional<rt::CancellationToken> token;
    {
        rt::MutexLock lock(mutex_);
        token.swap(token_);
    }
    if (token) token->cancel();
}

bool PythonServer::restart(const rt::CancellationToken& token, std::chrono::milliseconds pause) {
    stop();
    if (!rt::sleep_for(pause, token)) return false;
    start_supervisor();
    return true;
}

bool PythonServer::shutdown(std::chrono::milliseconds limit) {
    // Tokens and flags are copied out so that the wait below runs without the lock.
    std::vector<std::pair<rt::CancellationToken, std::shared_ptr<std::atomic<bool>>>> runs;
    {
        rt::MutexLock lock(mutex_);
        token_.reset();
        for (auto& run : runs_) runs.emplace_back(run->token, run->done);
    }
    for (auto& [token, done] : runs) token.cancel();
    // One deadline covers all runs: with a limit of 10 s, a first run that takes 6 s leaves 4 s
    // for the next.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The supervisors end within one health request of the cancellation; a
    // short poll is enough and needs no signal of its own.
    for (auto& [token, done] : runs) {
        while (!done->load()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    rt::MutexLock lock(mutex_);
    reap_finished_locked();
    return true;
}

std::shared_ptr<StatusCell> PythonServer::current_cell() const { return shared_->current(); }

bool PythonServer::supervisor_running() const {
    rt::MutexLock lock(mutex_);
    return token_ && !token_->is_cancelled();
}

} // namespace veldana::python_server
