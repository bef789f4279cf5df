#pragma once
// Small TorchScript models made by tests (LibTorch stays in one source file: it is slow to compile).
#include <filesystem>
#include <string>

namespace somnara::testing {

// Saves a module of the given class name whose methods are the TorchScript `source`
// (e.g. "def forward(self, x):\n    return x * 2\n").
void save_torchscript_module(const std::filesystem::path& file, const std::string& class_name,
                             const std::string& source);

}  // namespace somnara::testing
