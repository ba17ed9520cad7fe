/*
 * Settles a call at most once: an atomic flag shared by all copies of a responder decides which
 * answer reaches the sink.
 */
#include "shell/invocation.hpp"

#include <atomic>
#include <utility>

namespace veldana::shell {

struct Responder::State {
    Sink sink;
    std::atomic<bool> done{false};

    ~State() {
        // Runs when the last copy goes; a call already settled gets no second answer.
        if (!done.exchange(true) && sink) {
            sink(Reply{false, Json("the command ended without an answer")});
        }
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(Json value) const { settle(Reply{true, std::move(value)}); }

void Responder::reject(Json value) const { settle(Reply{false, std::move(value)}); }

void Responder::settle(Reply reply) const {
    // A default-constructed responder has no state and ignores answers.
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(std::move(reply));
}

bool Responder::settled() const { return state_ && state_->done.load(); }

} // namespace veldana::shell
