// The plugin module that makes TorchScript files for tests: the only test source that includes torch
// (slow to compile), loaded by the few tests that make a model so the others start without it.
#include "testing/torchscript.hpp"

#include <torch/script.h>

#include <filesystem>
#include <string>

namespace {

torch::jit::Module build(const somnara::testing::TorchScriptModule& module_def) {
  torch::jit::Module m(module_def.class_name);
  for (const auto& [name, value] : module_def.ints) m.register_attribute(name, c10::IntType::get(), value);
  for (const auto& [name, value] : module_def.floats) m.register_attribute(name, c10::FloatType::get(), value);
  for (const auto& sub : module_def.submodules) m.register_module(sub.name, build(sub));
  m.define(module_def.source);
  return m;
}

bool save(const std::string& file, const somnara::testing::TorchScriptModule& module_def, std::string* error) {
  try {
    const std::filesystem::path path(file);
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    build(module_def).save(path.string());
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

}  // namespace

extern "C" bool somnara_testing_save_torchscript(const std::string* file, const std::string* class_name,
                                                 const std::string* source, std::string* error) {
  return save(*file, {.class_name = *class_name, .source = *source}, error);
}

extern "C" bool somnara_testing_save_torchscript_parts(const std::string* file,
                                                       const somnara::testing::TorchScriptModule* module,
                                                       std::string* error) {
  return save(*file, *module, error);
}
