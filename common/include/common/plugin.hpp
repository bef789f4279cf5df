#pragma once
// Plugin modules loaded on first use, so programs that never need a heavy runtime (LibTorch) do not
// pay for loading it at start.
#include <string>

namespace somnara {

// Looks for the module at `built_path` (where the build put it), then under the same file name
// beside the running program, and returns the address of `symbol` in the first one that loads and
// has it. The module stays loaded for the life of the process: runtimes such as torch cannot be
// unloaded cleanly. Otherwise returns null with what failed for each place in *why.
void* plugin_symbol(const std::string& built_path, const char* symbol, std::string* why);

}  // namespace somnara
