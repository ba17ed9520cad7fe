/*
 * Keeps type-erased shared pointers by type; emplace leaves an existing entry alone, and its flag
 * tells put's caller whether the value was stored.
 */
#include "shell/state_registry.hpp"

namespace veldana::shell {

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
    rt::WriteLock lock(mutex_);
    return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
    rt::ReadLock lock(mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

} // namespace veldana::shell
