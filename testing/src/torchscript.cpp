// The plugin module that makes TorchScript files for tests: the only test source that includes torch
// (slow to compile), loaded by the few tests that make a model so the others start without it.
#include <torch/script.h>

#include <filesystem>
#include <string>

extern "C" bool somnara_testing_save_torchscript(const std::string* file, const std::string* class_name,
                                                 const std::string* source, std::string* error) {
  try {
    const std::filesystem::path path(*file);
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    torch::jit::Module m(*class_name);
    m.define(*source);
    m.save(path.string());
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}
