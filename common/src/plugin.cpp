#include "common/plugin.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace somnara {

void* plugin_symbol(const std::string& built_path, const char* symbol, std::string* why) {
  std::vector<std::string> candidates{built_path};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::filesystem::path exe(std::string(self, static_cast<size_t>(n)));
    const std::string beside = (exe.parent_path() / std::filesystem::path(built_path).filename()).string();
    if (beside != built_path) candidates.push_back(beside);
  }
  std::string reasons;
  auto failed = [&](const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; };
  for (const std::string& file : candidates) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = dlerror();
      failed(e ? e : file + ": cannot be loaded");
      continue;
    }
    dlerror();
    if (void* p = dlsym(handle, symbol)) return p;
    failed(file + " has no entry point " + symbol);
  }
  if (why) *why = reasons;
  return nullptr;
}

}  // namespace somnara
