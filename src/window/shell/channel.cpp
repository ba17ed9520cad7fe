/*
 * Turns a page's channel reference into an object that sends numbered messages through the event
 * hub. Messages and the end mark draw on one counter, and the ended flag makes the end mark go out
 * once, whether by call or destruction.
 */
#include "shell/channel.hpp"

#include <charconv>

namespace veldana::shell {

std::optional<Channel> Channel::from_arg(std::shared_ptr<EventHub> hub, const Caller& caller, const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // After the prefix the rest must be digits that fit 32 bits: "__CHANNEL__:7" gives id 7, while
    // "__CHANNEL__:7x" or a bare prefix gives none.
    if (text.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0) return std::nullopt;
    std::uint32_t id = 0;
    const char* first = text.data() + kChannelPrefix.size();
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, id);
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    return std::optional<Channel>(std::in_place, std::move(hub), caller.window, id, caller.load);
}

Channel::Channel(std::shared_ptr<EventHub> hub, std::string window, std::uint32_t id, std::optional<std::uint64_t> load)
    : hub_(std::move(hub)), window_(std::move(window)), id_(id), load_(load) {}

Channel::Channel(Channel&& other) noexcept
    : hub_(std::move(other.hub_)), window_(std::move(other.window_)), id_(other.id_), load_(other.load_),
      next_index_(other.next_index_), ended_(other.ended_) {
    // Otherwise the moved-from object's later end() would use its emptied hub.
    other.ended_ = true;
}

Channel::~Channel() {
    if (!ended_ && hub_) end();
}

void Channel::send(const Json& message) {
    if (ended_) return;
    Json m = Json::object();
    m["index"] = next_index_++;
    m["message"] = message;
    hub_->send_channel(window_, load_, id_, m);
}

void Channel::end() {
    if (ended_) return;
    ended_ = true;
    Json m = Json::object();
    // After messages 0 and 1 the end mark carries 2.
    m["index"] = next_index_++;
    m["end"] = true;
    hub_->send_channel(window_, load_, id_, m);
}

} // namespace veldana::shell
