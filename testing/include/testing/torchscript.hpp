#pragma once
// Small TorchScript models made by tests (LibTorch stays in one source file: it is slow to compile).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace somnara::testing {

// Saves a module of the given class name whose methods are the TorchScript `source`
// (e.g. "def forward(self, x):\n    return x * 2\n").
void save_torchscript_module(const std::filesystem::path& file, const std::string& class_name,
                             const std::string& source);

// A module with parts: attributes and submodules (each under its `name`) that its methods use as
// self.<name>.
struct TorchScriptModule {
  std::string name;  // the attribute name under its parent (unused for the saved module itself)
  std::string class_name;
  std::string source;
  std::vector<std::pair<std::string, int64_t>> ints;
  std::vector<std::pair<std::string, double>> floats;
  std::vector<TorchScriptModule> submodules;
};
void save_torchscript_module(const std::filesystem::path& file, const TorchScriptModule& module);

}  // namespace somnara::testing
