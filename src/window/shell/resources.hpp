#pragma once

#include "rt/mutex.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace veldana::shell {

// A plugin object that lives in the shell while the page holds its id (an open
// key-value store, an update that was found).
class Resource {
public:
    virtual ~Resource() = default;
    // Called once when the page releases the id.
    virtual void close() {}
};

// Numeric resource ids ("rid") handed to the page.
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<Resource> resource);

    // The resource of that id if it is of type T, else null.
    template <typename T>
    std::shared_ptr<T> get(std::uint32_t rid) const {
        return std::dynamic_pointer_cast<T>(find(rid));
    }

    // Removes and closes it; false for an unknown id.
    bool close(std::uint32_t rid);

private:
    std::shared_ptr<Resource> find(std::uint32_t rid) const;

    mutable rt::Mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Resource>> items_ VELDANA_GUARDED_BY(mutex_);
    std::uint32_t next_ VELDANA_GUARDED_BY(mutex_) = 1;
};

} // namespace veldana::shell
