#pragma once
// A temporary folder for benchmarks that write files.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace somnara::bench_support {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it.
class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace somnara::bench_support
