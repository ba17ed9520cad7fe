#pragma once

#include "rt/mutex.hpp"

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace veldana::shell {

// Managed states: one shared value per type, registered once and looked up by
// type for the life of the application. The first registration of a type wins.
class StateRegistry {
public:
    // False when a state of this type is already managed; the new one is dropped.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        return put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }

    template <typename T>
    bool manage(T value) {
        return manage<T>(std::make_shared<T>(std::move(value)));
    }

    // The state of type T, or null when none is managed.
    template <typename T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
    }

private:
    bool put(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> find(std::type_index type) const;

    mutable rt::SharedMutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_ VELDANA_GUARDED_BY(mutex_);
};

} // namespace veldana::shell
