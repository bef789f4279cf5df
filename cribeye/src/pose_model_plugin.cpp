// The pose model on LibTorch, reached through the plugin module the build made beside this library.
#include "pose_torch_plugin.hpp"

#include "common/plugin.hpp"

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace somnara {

// Where the build put the LibTorch pose backend (a generated source).
const char* cribeye_torch_plugin_path();

namespace {

template <typename F>
F plugin_entry(const char* name) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::string why;
  void* p = plugin_symbol(cribeye_torch_plugin_path(), name, &why);
  if (!p) throw std::runtime_error("LibTorch pose backend cannot be loaded: " + why);
  return reinterpret_cast<F>(p);
}

}  // namespace

std::unique_ptr<PoseModel> load_torchscript_pose_model(const std::filesystem::path& file, const std::string& device) {
  // Checked before torch is loaded: without a model there is nothing to load it for.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw std::runtime_error("cannot load pose model " + file.string() + ": file not found");
  static const auto load = plugin_entry<decltype(&somnara_cribeye_load_torch_pose_model)>(
      "somnara_cribeye_load_torch_pose_model");
  std::string error;
  std::unique_ptr<PoseModel> model(load(&file, &device, &error));
  if (!model) throw std::runtime_error(error);
  return model;
}

std::string pose_compute_device() {
#if defined(__APPLE__)
  static const auto query = plugin_entry<decltype(&somnara_cribeye_torch_pose_device)>("somnara_cribeye_torch_pose_device");
  std::string device, error;
  if (!query(&device, &error)) throw std::runtime_error(error);
  return device;
#else
  // LibTorch has no other accelerator this system uses off Apple machines; no need to load it to ask.
  return "cpu";
#endif
}

}  // namespace somnara
