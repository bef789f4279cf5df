#include "testing/torchscript.hpp"

#include "common/plugin.hpp"
#include "testing/build_paths.hpp"

#include <stdexcept>

namespace somnara::testing {

namespace {

template <typename F>
F plugin_entry(const char* name) {
  std::string why;
  void* p = plugin_symbol(torch_plugin_file(), name, &why);
  if (!p) throw std::runtime_error("TorchScript test plugin cannot be loaded: " + why);
  return reinterpret_cast<F>(p);
}

}  // namespace

void save_torchscript_module(const std::filesystem::path& file, const std::string& class_name,
                             const std::string& source) {
  using Save = bool (*)(const std::string*, const std::string*, const std::string*, std::string*);
  static const Save save = plugin_entry<Save>("somnara_testing_save_torchscript");
  const std::string path = file.string();
  std::string error;
  if (!save(&path, &class_name, &source, &error))
    throw std::runtime_error("cannot save TorchScript module " + path + ": " + error);
}

void save_torchscript_module(const std::filesystem::path& file, const TorchScriptModule& module) {
  using Save = bool (*)(const std::string*, const TorchScriptModule*, std::string*);
  static const Save save = plugin_entry<Save>("somnara_testing_save_torchscript_parts");
  const std::string path = file.string();
  std::string error;
  if (!save(&path, &module, &error)) throw std::runtime_error("cannot save TorchScript module " + path + ": " + error);
}

}  // namespace somnara::testing
