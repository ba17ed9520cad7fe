/*
 * Fans events out to attached pages and to back-end listeners, with both registries under one
 * mutex. The emit variants all end in deliver and differ in which side hears the event and whether
 * one window is singled out. Pages are called with the mutex held, whereas back-end listeners are
 * collected under it and run after its release, so a listener may call the hub itself. Page and
 * back-end listeners draw their ids from the same counter.
 */
#include "shell/event_hub.hpp"

#include <algorithm>

namespace veldana::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

namespace {

AppError invalid_name(std::string_view event) {
    return AppError::shell(
        LowerError{"invalid event name: " + std::string(event), "InvalidEventName(" + debug_quote(event) + ")"});
}

} // namespace

EventHub::PageId EventHub::attach(std::shared_ptr<Page> page) {
    rt::MutexLock lock(mutex_);
    PageId id = next_page_++;
    pages_.emplace_back(id, std::move(page));
    return id;
}

// An unknown id is ignored. `gone` is declared before `lock` and so is destroyed after it; with
// the two lines swapped, a page's destructor could run with the mutex held.
void EventHub::detach(PageId id) {
    std::shared_ptr<Page> gone; // released outside the lock
    rt::MutexLock lock(mutex_);
    auto it = std::find_if(pages_.begin(), pages_.end(), [&](const auto& p) { return p.first == id; });
    if (it != pages_.end()) {
        gone = std::move(it->second);
        pages_.erase(it);
    }
}

std::size_t EventHub::page_count() const {
    rt::MutexLock lock(mutex_);
    return pages_.size();
}

Status EventHub::emit(std::string_view event, const Json& payload) {
    return deliver(nullptr, event, payload, true, true);
}

Status EventHub::emit_to(std::string_view window, std::string_view event, const Json& payload) {
    // deliver takes a pointer so that null can mean every window; this copy gives it a string that
    // lives through the call.
    std::string w(window);
    return deliver(&w, event, payload, true, true);
}

Status EventHub::emit_to_pages(std::string_view event, const Json& payload) {
    return deliver(nullptr, event, payload, true, false);
}

Status EventHub::emit_to_listeners(std::string_view event, const Json& payload) {
    return deliver(nullptr, event, payload, false, true);
}

Status EventHub::emit_from_page(const std::string* only_window, std::string_view event, const Json& payload) {
    return deliver(only_window, event, payload, true, false);
}

// The name is checked first, so a refused event reaches nobody. An event that no one listens to
// still returns ok.
Status EventHub::deliver(const std::string* only_window, std::string_view event, const Json& payload, bool to_pages,
                         bool to_back_end) {
    if (!valid_event_name(event)) return invalid_name(event);
    std::string name(event);
    std::vector<std::shared_ptr<Listener>> app;
    {
        rt::MutexLock lock(mutex_);
        for (auto& [id, page] : pages_) {
            if (!to_pages) break;
            if (only_window && page->window() != *only_window) continue;
            // Ids come out in registration order, as the map is keyed by a rising id. The page is
            // called even when the list stays empty.
            std::vector<std::uint32_t> handlers;
            for (const auto& [eid, l] : page_listeners_) {
                if (l.event == name && l.window == page->window()) handlers.push_back(l.handler);
            }
            page->deliver_event(name, payload, handlers);
        }
        if (to_back_end) {
            for (const auto& [id, l] : app_listeners_) {
                // Copying the shared pointer keeps the function alive if another thread calls
                // unlisten before it runs; such a listener can still hear this one event.
                if (l.event == name) app.push_back(l.fn);
            }
        }
    }
    for (const auto& fn : app) (*fn)(payload);
    return ok_status();
}

// Two numbers are in play: `handler` is the page's own callback id, passed back on delivery, while
// the returned id is the one unlisten_page expects.
Result<std::uint32_t> EventHub::listen_page(std::string_view window, std::string_view event, std::uint32_t handler) {
    if (!valid_event_name(event)) return invalid_name(event);
    rt::MutexLock lock(mutex_);
    std::uint32_t id = next_listener_++;
    page_listeners_.emplace(id, PageListener{std::string(window), std::string(event), handler});
    return id;
}

void EventHub::unlisten_page(std::string_view window, std::string_view event, std::uint32_t event_id) {
    rt::MutexLock lock(mutex_);
    auto it = page_listeners_.find(event_id);
    // A page may only remove its own window's listeners.
    if (it != page_listeners_.end() && it->second.window == window && it->second.event == event) {
        page_listeners_.erase(it);
    }
}

void EventHub::clear_page_listeners(std::string_view window) {
    rt::MutexLock lock(mutex_);
    std::erase_if(page_listeners_, [&](const auto& entry) { return entry.second.window == window; });
}

std::uint32_t EventHub::listen(std::string_view event, Listener listener) {
    rt::MutexLock lock(mutex_);
    std::uint32_t id = next_listener_++;
    app_listeners_.emplace(id, AppListener{std::string(event), std::make_shared<Listener>(std::move(listener))});
    return id;
}

void EventHub::unlisten(std::uint32_t id) {
    rt::MutexLock lock(mutex_);
    app_listeners_.erase(id);
}

// Several pages may carry the same window label, and each of them gets the message. `load` is
// passed on for the page to judge.
void EventHub::send_channel(std::string_view window, std::optional<std::uint64_t> load, std::uint32_t channel,
                            const Json& message) {
    rt::MutexLock lock(mutex_);
    for (auto& [id, page] : pages_) {
        if (page->window() == window) page->deliver_channel(channel, message, load);
    }
}

} // namespace veldana::shell
