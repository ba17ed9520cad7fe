#pragma once

#include "shell/plugin.hpp"
#include "shell/plugins/store.hpp"

// The page's side of the key-value store: "plugin:store|{command}" over the
// stores of the managed StoreCollection, each open store a resource id.
namespace veldana::shell::plugins::store {

// The plugin "store". Its set-up manages `stores` (by default a collection in
// the shell's data folder), so the program's own readers of the stores and the
// page share one collection; a collection managed before is a set-up error.
Plugin store_plugin(std::shared_ptr<StoreCollection> stores = nullptr);

} // namespace veldana::shell::plugins::store
