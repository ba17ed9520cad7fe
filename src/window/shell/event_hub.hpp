#pragma once

#include "error/result.hpp"
#include "rt/mutex.hpp"
#include "shell/invocation.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veldana::shell {

// A connected page: a native web view, or a browser on the bridge. Delivery is
// called with the hub's lock held, so that every page sees every event in the
// same order; implementations only queue the message and return.
class Page {
public:
    virtual ~Page() = default;

    // The label of the window the page belongs to.
    virtual const std::string& window() const = 0;

    // One window event. `handlers` are the callback ids that the page's window
    // registered for this event name through "plugin:event|listen".
    virtual void deliver_event(const std::string& event, const Json& payload,
                               const std::vector<std::uint32_t>& handlers) = 0;

    // One message of a callback channel: {"index", "message"} or {"index", "end": true},
    // for the page load `load` when the caller named one.
    virtual void deliver_channel(std::uint32_t channel, const Json& message, std::optional<std::uint64_t> load) = 0;
};

// Event names: letters, digits, "-", "/", ":" and "_"; nothing that could break
// the framing of a transport.
bool valid_event_name(std::string_view name);

// Window events to every connected page, page listeners registered by the
// pages themselves, and listeners of the back end.
class EventHub {
public:
    using PageId = std::uint64_t;
    using Listener = std::function<void(const Json& payload)>;

    PageId attach(std::shared_ptr<Page> page);
    void detach(PageId id);
    std::size_t page_count() const;

    // Sends the event to every attached page, in the order they attached, then
    // to the back end's listeners of that name, on the calling thread.
    Status emit(std::string_view event, const Json& payload);
    // Only to the pages of one window; back-end listeners hear it as well.
    Status emit_to(std::string_view window, std::string_view event, const Json& payload);
    // Only to the pages, or only to the back end's listeners: for an event
    // whose pages may hear less than the program itself.
    Status emit_to_pages(std::string_view event, const Json& payload);
    Status emit_to_listeners(std::string_view event, const Json& payload);
    // An event a page sent: to the pages (of `only_window` when given), never to
    // the back end's listeners, which hear only the program's own events.
    Status emit_from_page(const std::string* only_window, std::string_view event, const Json& payload);

    // A page listener: `handler` is the page's callback id. Returns the event id.
    Result<std::uint32_t> listen_page(std::string_view window, std::string_view event, std::uint32_t handler);
    void unlisten_page(std::string_view window, std::string_view event, std::uint32_t event_id);
    // A window's page was reloaded or closed: its callbacks are gone with it.
    void clear_page_listeners(std::string_view window);

    // A back-end listener; returns its id.
    std::uint32_t listen(std::string_view event, Listener listener);
    void unlisten(std::uint32_t id);

    // A channel message to the pages of one window (to its page load `load`, when named).
    void send_channel(std::string_view window, std::optional<std::uint64_t> load, std::uint32_t channel,
                      const Json& message);

private:
    struct PageListener {
        std::string window;
        std::string event;
        std::uint32_t handler;
    };
    struct AppListener {
        std::string event;
        std::shared_ptr<Listener> fn;
    };

    Status deliver(const std::string* only_window, std::string_view event, const Json& payload, bool to_pages,
                   bool to_back_end);

    mutable rt::Mutex mutex_;
    std::vector<std::pair<PageId, std::shared_ptr<Page>>> pages_ VELDANA_GUARDED_BY(mutex_);
    std::map<std::uint32_t, PageListener> page_listeners_ VELDANA_GUARDED_BY(mutex_);
    std::map<std::uint32_t, AppListener> app_listeners_ VELDANA_GUARDED_BY(mutex_);
    PageId next_page_ VELDANA_GUARDED_BY(mutex_) = 1;
    std::uint32_t next_listener_ VELDANA_GUARDED_BY(mutex_) = 1;
};

} // namespace veldana::shell
