#include "testing/torchscript.hpp"

#include <torch/script.h>

namespace somnara::testing {

void save_torchscript_module(const std::filesystem::path& file, const std::string& class_name,
                             const std::string& source) {
  if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path());
  torch::jit::Module m(class_name);
  m.define(source);
  m.save(file.string());
}

}  // namespace somnara::testing
