#include "shell/state_registry.hpp"

#include <mutex>

namespace veldana::shell {

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
    std::unique_lock lock(mutex_);
    return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

} // namespace veldana::shell
