#pragma once

#include "rt/mutex.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Slows repeated wrong passwords for one user name: attempts for a name run one
// at a time, and after a few failures each waits a delay that doubles with
// every further failure, up to a cap. A correct login resets the name. Nothing
// is ever locked: the right password always signs in, only later.
namespace veldana::auth {

class LoginThrottle {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    // Told when an attempt finds another attempt of its name running and waits for it.
    using TurnWaiter = std::function<void()>;

    static constexpr unsigned kFreeFailures = 3;
    static constexpr std::chrono::milliseconds kFirstDelay{250};
    static constexpr std::chrono::milliseconds kMaxDelay{4000};

    // `sleeper` waits out the delay; empty: the calling thread sleeps.
    explicit LoginThrottle(Sleeper sleeper = {}, TurnWaiter on_turn_wait = {});

    // The wait before the attempt that follows `failures` failures.
    static std::chrono::milliseconds delay_after(unsigned failures);

    class Attempt {
    public:
        Attempt(Attempt&&) noexcept = default;
        ~Attempt();
        void succeeded();
        void failed();

    private:
        friend class LoginThrottle;
        struct Name;
        Attempt(LoginThrottle& owner, std::shared_ptr<Name> name);
        LoginThrottle* owner_;
        std::shared_ptr<Name> name_;
        std::unique_lock<std::mutex> turn_;
    };

    // Waits for the name's turn and its delay; the attempt records the outcome.
    Attempt begin(std::string_view name);

private:
    void prune_locked() VELDANA_REQUIRES(mutex_);

    Sleeper sleeper_;
    TurnWaiter on_turn_wait_;
    rt::Mutex mutex_;
    // By the digest of the name.
    std::map<std::string, std::shared_ptr<Attempt::Name>, std::less<>> names_ VELDANA_GUARDED_BY(mutex_);
};

} // namespace veldana::auth
