#pragma once

#include "shell/event_hub.hpp"
#include "shell/invocation.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veldana::shell {

// The text by which a page passes a callback channel as an argument value:
// "__CHANNEL__:" followed by the page's numeric channel id.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A callback channel to the page that passed it: numbered messages, then an end
// mark. The page applies them in the order of their numbers. A channel that is
// dropped without `end` sends the end mark itself.
class Channel {
public:
    // From an argument value of `caller`'s call; none when the value is not a channel reference.
    static std::optional<Channel> from_arg(std::shared_ptr<EventHub> hub, const Caller& caller, const Json& value);

    // To the pages of `window`; with `load`, only to that page load.
    Channel(std::shared_ptr<EventHub> hub, std::string window, std::uint32_t id,
            std::optional<std::uint64_t> load = std::nullopt);
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&&) = delete;
    Channel(const Channel&) = delete;
    ~Channel();

    std::uint32_t id() const { return id_; }
    void send(const Json& message);
    void end();

private:
    std::shared_ptr<EventHub> hub_;
    std::string window_;
    std::uint32_t id_;
    std::optional<std::uint64_t> load_;
    std::uint64_t next_index_ = 0;
    bool ended_ = false;
};

} // namespace veldana::shell
