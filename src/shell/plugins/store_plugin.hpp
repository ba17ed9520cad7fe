#pragma once

#include "shell/plugin.hpp"
#include "shell/plugins/store.hpp"

// The page's side of the key-value store: "plugin:store|{command}" over the
// stores of the managed StoreCollection, each open store a resource id.
namespace veldana::shell::plugins::store {

// The plugin "store". Its set-up manages a StoreCollection in the shell's data
// folder unless one is managed already.
Plugin store_plugin();

} // namespace veldana::shell::plugins::store
