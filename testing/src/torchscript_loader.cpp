#include "testing/torchscript.hpp"

#include "common/plugin.hpp"
#include "testing/build_paths.hpp"

#include <stdexcept>

namespace somnara::testing {

void save_torchscript_module(const std::filesystem::path& file, const std::string& class_name,
                             const std::string& source) {
  using Save = bool (*)(const std::string*, const std::string*, const std::string*, std::string*);
  static const Save save = [] {
    std::string why;
    void* p = plugin_symbol(torch_plugin_file(), "somnara_testing_save_torchscript", &why);
    if (!p) throw std::runtime_error("TorchScript test plugin cannot be loaded: " + why);
    return reinterpret_cast<Save>(p);
  }();
  const std::string path = file.string();
  std::string error;
  if (!save(&path, &class_name, &source, &error))
    throw std::runtime_error("cannot save TorchScript module " + path + ": " + error);
}

}  // namespace somnara::testing
