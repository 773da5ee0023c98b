// The per-user runtime directory: $ZK_RUNTIME_DIR if set, else $XDG_RUNTIME_DIR/zk-qxbk,
// else /tmp/zk-qxbk-<uid>. It and its subdirectories are created 0700 and must belong to
// the user; a directory that belongs to someone else is refused.
#pragma once

#include <string>

namespace zk::platform {

// The runtime directory, created when missing; empty when it cannot be used.
std::string runtime_dir();
// A subdirectory of it ("ipc", "keys"), created when missing; empty when unusable.
std::string runtime_subdir(const char* name);
// The same subdirectory for a lookup: nothing is created or changed; empty unless it and
// the runtime directory exist and belong to the user.
std::string existing_runtime_subdir(const char* name);
// Where that subdirectory would be: the path alone, nothing looked at.
std::string runtime_subdir_path(const char* name);

}  // namespace zk::platform
