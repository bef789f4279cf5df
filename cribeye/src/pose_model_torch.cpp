// The LibTorch backend of the pose model: the only file that includes torch, built as a plugin
// module (torch is slow to compile, and takes about a second and 165 MB to load).
#include "pose_torch_plugin.hpp"

#include "cribeye/stage_runner.hpp"

#include <ATen/Parallel.h>
#include <torch/script.h>
#include <torch/version.h>
#if defined(__APPLE__)
#include <torch/mps.h>
#endif
#if defined(_OPENMP)
#include <omp.h>
#endif

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace somnara {

namespace {

std::string first_line(const std::string& s) {
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// Which BLAS library LibTorch's matrix products land in: Debian switches libblas.so.3 between the
// reference implementation (about ten times slower for this network) and OpenBLAS builds.
std::string blas_in_use() {
  void* sgemm = dlsym(RTLD_DEFAULT, "sgemm_");
  Dl_info info{};
  if (!sgemm || !dladdr(sgemm, &info) || !info.dli_fname) return "unknown BLAS";
  std::error_code ec;
  std::string file = std::filesystem::canonical(info.dli_fname, ec).string();
  if (ec) file = info.dli_fname;
  using ConfigFn = char* (*)();
  using ParallelFn = int (*)();
  const auto config = reinterpret_cast<ConfigFn>(dlsym(RTLD_DEFAULT, "openblas_get_config"));
  const auto parallel = reinterpret_cast<ParallelFn>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  if (!config) {
    // The reference BLAS has no identity call; its file tells it apart.
    if (file.find("/blas/") != std::string::npos) return "reference BLAS (slow: install libopenblas0-openmp), " + file;
    return file;
  }
  std::string name = config();
  if (parallel) {
    const int p = parallel();
    name += p == 2 ? ", OpenMP" : p == 1 ? ", own threads" : ", single-threaded";
  }
  return name + ", " + file;
}

// Threads inside one run of the network: one, and two where the process has four cores or more.
// The frame pipeline runs the network beside the face search, whose three passes take about as long
// together as the network alone; with two cores those two halves fill both. With four, the network
// (80-100 ms a frame on one thread) is the whole frame's length and the face search leaves cores
// idle: a second thread made the host analyse 11.3 frames a second instead of 9.6 (4 cores, a cry
// playing, three runs each, one after the other), while on two cores it slowed every frame (the
// threads wait for each other in every layer). SOMNARA_POSE_THREADS overrides the choice.
int intra_op_threads() {
  if (const char* v = std::getenv("SOMNARA_POSE_THREADS"); v && *v) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= 64) return static_cast<int>(n);
  }
  return usable_cpus() >= 4 ? 2 : 1;
}

// Threads are set once for the process, before the first network runs (LibTorch refuses to change
// the inter-op pool after that). The network never forks work of its own: one inter-op thread.
std::once_flag threads_once;
int chosen_threads = 1;

void set_threads() {
  std::call_once(threads_once, [] {
    chosen_threads = intra_op_threads();
    at::set_num_threads(chosen_threads);
    try {
      at::set_num_interop_threads(1);
    } catch (const c10::Error&) {
      // Already started by someone else in this process: theirs stays.
    }
  });
}

// The shipped two-stage network (export_two_stage_nanodet.py in the shared export scripts): a
// person detector `det`, MoveNet Thunder `pose` and Lightning `pose_small`, and the settings of the
// scripted glue between them. A module with all of these is run stage by stage from here (see
// TwoStageGlue); any other export runs its own forward.
struct TwoStageParts {
  torch::jit::Module det, pose, pose_small;
  int64_t det_size = 0, thunder_persons = 0, max_persons = 0, top_k = 0;
  double crop_scale = 0, nms_iou = 0, contain = 0, kp_floor = 0;
};

std::optional<TwoStageParts> two_stage_parts(const torch::jit::Module& m) {
  bool ok = true;
  const auto module = [&](const char* name) {
    if (ok && m.hasattr(name) && m.attr(name).isModule()) {
      torch::jit::Module sub = m.attr(name).toModule();
      if (sub.find_method("forward")) return sub;
    }
    ok = false;
    return m;
  };
  const auto integer = [&](const char* name) -> int64_t {
    ok = ok && m.hasattr(name) && m.attr(name).isInt();
    return ok ? m.attr(name).toInt() : 0;
  };
  const auto real = [&](const char* name) -> double {
    ok = ok && m.hasattr(name) && m.attr(name).isDouble();
    return ok ? m.attr(name).toDouble() : 0.0;
  };
  TwoStageParts p{module("det"), module("pose"), module("pose_small"), integer("det_size"),
                  integer("thunder_persons"), integer("max_persons"), integer("top_k"), real("crop_scale"),
                  real("nms_iou"), real("contain"), real("kp_floor")};
  real("min_score");
  if (!ok || p.det_size < 1 || p.top_k < 1 || p.max_persons < 1 || p.thunder_persons < 0) return std::nullopt;
  return p;
}

// How the two-stage network is run; SOMNARA_POSE_STAGES (comma-separated) changes it, for
// measuring side by side: "module" runs the export's own scripted forward, "thunder" reads a
// repeated box with Thunder as the export does, "at-once" reads the persons after the first on a
// thread of their own at once with the first ("serial", the default, one after the other).
// At once was slower on two cores: the reads' thread competes with the face search's passes, which
// already run beside the network (bench_cribeye_frame on recorded 1920 x 1080 pictures of a large
// baby, by day and at night, 2 cores, load 6-8: a whole frame 109-232 ms at once against 89-108 one
// after the other and 102-147 with the export's own forward).
struct StageChoices {
  bool own_glue = true;
  bool concurrent_reads = false;
  bool light_repeats = true;
};

StageChoices stage_choices() {
  StageChoices c;
  const char* v = std::getenv("SOMNARA_POSE_STAGES");
  std::istringstream in(v ? v : "");
  for (std::string word; std::getline(in, word, ',');) {
    if (word == "module") c.own_glue = false;
    if (word == "serial") c.concurrent_reads = false;
    if (word == "at-once") c.concurrent_reads = true;
    if (word == "thunder") c.light_repeats = false;
  }
  return c;
}

// One intra-op thread for the calling thread while it lives (OpenMP keeps a count per thread; LibTorch
// sets it at the thread's first parallel work, which is done first so that it cannot undo this), and
// the thread's own count back afterwards.
class OneIntraOpThread {
 public:
  OneIntraOpThread() {
    at::internal::lazy_init_num_threads();
#if defined(_OPENMP)
    before_ = omp_get_max_threads();
    omp_set_num_threads(1);
#endif
  }
  ~OneIntraOpThread() {
#if defined(_OPENMP)
    omp_set_num_threads(before_);
#endif
  }
  OneIntraOpThread(const OneIntraOpThread&) = delete;
  OneIntraOpThread& operator=(const OneIntraOpThread&) = delete;

 private:
  int before_ = 1;
};

std::vector<float> floats_of(const torch::Tensor& t) {
  const torch::Tensor c = t.to(torch::kFloat32).contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

// The two-stage export's forward, stage by stage: the same operations in the same order (so the same
// numbers as the module's own forward), with two differences in how the persons are read.
// - On request (see StageChoices) the reads after the first run at once with the first, on a helper
//   thread of this backend (each read on one intra-op thread).
// - A person whose box holds 0.8 or more of a better-scored person's box is read with Lightning (the
//   smaller, faster MoveNet) first. Large babies are often boxed twice, the baby and a wider box
//   around it, and the tracker's repeated-person rule (without_repeated_persons) drops such a box
//   when its nose lies inside the better one: that is all the tracker uses of the read. Where the
//   lighter read does not put the box under the rule, it is read again with Thunder, so every person
//   the tracker keeps has the export's own keypoints; the better-scored box keeps its Thunder read.
//   Boxes are judged as the tracker sees them, cut to the picture (set_picture_area).
class TwoStageGlue {
 public:
  TwoStageGlue(TwoStageParts parts, StageChoices choices)
      : p_(std::move(parts)), choices_(choices) {
    if (choices_.concurrent_reads && usable_cpus() >= 2) reads_ = std::make_unique<StageRunner>(1);
  }

  void set_picture_area(const cv::Rect2d& area) { picture_ = area; }

  torch::Tensor forward(const torch::Tensor& x, double least_score) {
    const int64_t h = x.size(2), w = x.size(3), side = std::max(h, w), d = p_.det_size;
    const torch::Tensor sq = at::constant_pad_nd(x, {0, side - w, 0, side - h}, 114.0 / 255.0);
    const torch::Tensor inp = side > d ? at::_upsample_bilinear2d_aa(sq, {d, d}, false)
                                       : at::upsample_bilinear2d(sq, {d, d}, false);
    const c10::IValue found = p_.det.forward({inp});
    const auto& cells = found.toTupleRef().elements();
    if (cells.size() != 2) throw std::runtime_error("the person detector did not answer scores and boxes");
    const auto [scores, idx] = torch::topk(cells[0].toTensor(), p_.top_k);
    const torch::Tensor b = cells[1].toTensor().index({idx}) * (static_cast<double>(side) / static_cast<double>(d));
    const torch::Tensor x1 = b.select(1, 0).clamp(0.0, static_cast<double>(w));
    const torch::Tensor x2 = b.select(1, 2).clamp(0.0, static_cast<double>(w));
    const torch::Tensor y1 = b.select(1, 1).clamp(0.0, static_cast<double>(h));
    const torch::Tensor y2 = b.select(1, 3).clamp(0.0, static_cast<double>(h));

    // The export's suppression, on the same float32 numbers.
    const std::vector<float> sc = floats_of(scores), fx1 = floats_of(x1), fx2 = floats_of(x2), fy1 = floats_of(y1),
                             fy2 = floats_of(y2);
    const auto area = [&](size_t i) { return (fx2[i] - fx1[i]) * (fy2[i] - fy1[i]); };
    std::vector<size_t> keep;
    for (size_t i = 0; i < sc.size(); ++i) {
      if (static_cast<double>(sc[i]) < least_score || keep.size() >= static_cast<size_t>(p_.max_persons)) break;
      bool ok = area(i) > 0.0f;
      for (size_t j : keep) {
        const float iw = std::max(std::min(fx2[i], fx2[j]) - std::max(fx1[i], fx1[j]), 0.0f);
        const float ih = std::max(std::min(fy2[i], fy2[j]) - std::max(fy1[i], fy1[j]), 0.0f);
        const float inter = iw * ih;
        if (static_cast<double>(inter / (area(i) + area(j) - inter)) > p_.nms_iou) ok = false;
        if (static_cast<double>(inter) > p_.contain * static_cast<double>(area(i))) ok = false;
      }
      if (ok) keep.push_back(i);
    }

    // Each kept person's box as the tracker will see it: the output's centre and size, cut to the
    // picture.
    const auto seen_box = [&](size_t i) {
      const float cx = (fx1[i] + fx2[i]) * 0.5f, cy = (fy1[i] + fy2[i]) * 0.5f;
      const double bw = fx2[i] - fx1[i], bh = fy2[i] - fy1[i];
      const cv::Rect2d a = picture_ ? *picture_ : cv::Rect2d(0, 0, static_cast<double>(w), static_cast<double>(h));
      return std::array<double, 4>{std::clamp(cx - bw / 2, a.x, a.x + a.width), std::clamp(cy - bh / 2, a.y, a.y + a.height),
                                   std::clamp(cx + bw / 2, a.x, a.x + a.width), std::clamp(cy + bh / 2, a.y, a.y + a.height)};
    };
    std::vector<std::function<void()>> reads;
    torch::Tensor out = torch::zeros({56, p_.max_persons}, x.scalar_type());
    const bool at_once = reads_ && keep.size() > 1;
    for (size_t n = 0; n < keep.size(); ++n) {
      const size_t i = keep[n];
      Read r{static_cast<int64_t>(n), static_cast<int64_t>(n) >= p_.thunder_persons, {}};
      for (size_t k = 0; k < n && !r.light && choices_.light_repeats; ++k)
        if (sc[i] < sc[keep[k]] && holds_most_of(seen_box(i), seen_box(keep[k]))) r.repeats.push_back(seen_box(keep[k]));
      reads.emplace_back([&, i, r = std::move(r)] {
        c10::InferenceMode inference;
        torch::jit::setGraphExecutorOptimize(false);
        std::optional<OneIntraOpThread> one_thread;
        if (at_once) one_thread.emplace();
        read_person(x, out, r, x1[i], y1[i], x2[i], y2[i], scores[i]);
      });
    }
    if (at_once) {
      for (const std::exception_ptr& e : reads_->run(reads))
        if (e) std::rethrow_exception(e);
    } else {
      for (const auto& read : reads) read();
    }
    return out.unsqueeze(0);
  }

 private:
  // One person's read: its column of the output, whether the export reads it with Lightning, and the
  // better-scored boxes (as the tracker sees them) that its box holds most of.
  struct Read {
    int64_t n = 0;
    bool light = false;
    std::vector<std::array<double, 4>> repeats;
  };

  // The person's square crop read by MoveNet, its keypoints mapped back to input pixels, into its
  // column of `out`. A box that repeats a better one is read with Lightning first; when that read
  // does not put it under the repeated-person rule (its nose seen inside such a box), the tracker
  // keeps the person and uses its keypoints, so it is read with Thunder as the export reads it.
  void read_person(const torch::Tensor& x, torch::Tensor& out, const Read& r, const torch::Tensor& x1,
                   const torch::Tensor& y1, const torch::Tensor& x2, const torch::Tensor& y2,
                   const torch::Tensor& score) {
    const int64_t h = x.size(2), w = x.size(3);
    const torch::Tensor cx = (x1 + x2) * 0.5, cy = (y1 + y2) * 0.5;
    const torch::Tensor cs = torch::maximum(x2 - x1, y2 - y1) * p_.crop_scale;
    torch::Tensor theta = torch::zeros({1, 2, 3}, x.scalar_type());
    theta[0][0][0].copy_(cs / static_cast<double>(w));
    theta[0][0][2].copy_(cx * 2.0 / static_cast<double>(w) - 1.0);
    theta[0][1][1].copy_(cs / static_cast<double>(h));
    theta[0][1][2].copy_(cy * 2.0 / static_cast<double>(h) - 1.0);
    const auto read = [&](bool light) {
      const int64_t size = light ? 192 : 256;
      const torch::Tensor grid = at::affine_grid_generator(theta, {1, 3, size, size}, false);
      const torch::Tensor crop = at::grid_sampler(x, grid, 0, 0, false);  // bilinear, zeros outside
      const torch::Tensor kp = (light ? p_.pose_small : p_.pose).forward({crop}).toTensor();
      const torch::Tensor px = (cx - cs * 0.5) + kp.select(1, 1) * cs;
      const torch::Tensor py = (cy - cs * 0.5) + kp.select(1, 0) * cs;
      const torch::Tensor conf = ((kp.select(1, 2) - p_.kp_floor) / (1.0 - p_.kp_floor)).clamp(0.0, 1.0);
      return torch::stack({px, py, conf}, 1);
    };
    torch::Tensor keypoints = read(r.light || !r.repeats.empty());
    if (!r.light && !r.repeats.empty()) {
      const std::vector<float> nose = floats_of(keypoints[0]);
      const auto dropped = [&](const std::array<double, 4>& better) {
        return nose_inside(better, nose[0], nose[1], nose[2]);
      };
      if (std::none_of(r.repeats.begin(), r.repeats.end(), dropped)) keypoints = read(false);
    }
    out[0][r.n].copy_(cx);
    out[1][r.n].copy_(cy);
    out[2][r.n].copy_(x2 - x1);
    out[3][r.n].copy_(y2 - y1);
    out[4][r.n].copy_(score);
    out.slice(0, 5).select(1, r.n).copy_(keypoints.reshape({51}));
  }

  TwoStageParts p_;
  StageChoices choices_;
  std::optional<cv::Rect2d> picture_;
  std::unique_ptr<StageRunner> reads_;  // the helper thread for the reads after the first
};

class TorchPoseModel final : public PoseModel {
 public:
  TorchPoseModel(torch::jit::Module module, std::string device) : module_(std::move(module)), device_(std::move(device)) {
    module_.eval();
    if (module_.hasattr("min_score") && module_.attr("min_score").isDouble()) {
      own_least_score_ = module_.attr("min_score").toDouble();
      least_score_ = *own_least_score_;
    }
    const StageChoices choices = stage_choices();
    std::optional<TwoStageParts> parts = two_stage_parts(module_);
    if (parts && device_ == "cpu" && choices.own_glue) glue_.emplace(std::move(*parts), choices);
    summary_ = "LibTorch " + std::string(TORCH_VERSION) + " on " + device_ + ", " + std::to_string(chosen_threads) +
               (chosen_threads == 1 ? " thread" : " threads") + " per frame (1 inter-op), " + blas_in_use();
    if (glue_)
      summary_ += std::string("; two stages run here, persons read ") +
                  (choices.concurrent_reads && usable_cpus() >= 2 ? "two at once" : "one after the other") +
                  (choices.light_repeats ? ", a repeated box with Lightning" : "");
  }

  PoseOutput forward(const cv::Mat& blob) override {
    PoseOutput r;
    forward_into(blob, r);
    return r;
  }

  void forward_into(const cv::Mat& blob, PoseOutput& r) override {
    if (blob.type() != CV_32F || blob.dims != 4 || !blob.isContinuous())
      throw std::invalid_argument("pose model input must be a continuous float32 blob [1, 3, H, W]");
    std::vector<int64_t> sizes(blob.size.p, blob.size.p + blob.dims);
    // No autograd records and no version counters: the network only reads its input, so the tensor
    // borrows the blob's pixels instead of copying them.
    c10::InferenceMode inference;
    // Without the graph executor's optimising passes: they keep profiled and specialised copies of
    // the graph and bought no time here (the shipped network at 800 x 800 on one core: 63-73 ms a
    // frame either way, identical outputs, 35 MB less resident in a program of its own; the host
    // watching the crib, side by side: median 396 MB against 412, highest 417 against 444). The
    // switch belongs to the thread that runs the network, so it is set on every call.
    torch::jit::setGraphExecutorOptimize(false);
    torch::Tensor input = torch::from_blob(const_cast<float*>(blob.ptr<float>()), sizes, torch::kFloat32);
    if (device_ != "cpu") input = input.to(torch::Device(device_));
    c10::IValue out;
    try {
      out = glue_ ? c10::IValue(glue_->forward(input, least_score_)) : module_.forward({input});
    } catch (const c10::Error& e) {
      throw std::runtime_error("pose model failed: " + first_line(e.what()));
    }
    // An export may answer one tensor or a tuple/list whose first item is the detections.
    while (out.isTuple() || out.isList()) {
      if (out.isTuple()) {
        const auto& items = out.toTupleRef().elements();
        if (items.empty()) throw std::runtime_error("pose model returned an empty tuple");
        out = items[0];
      } else {
        auto list = out.toList();
        if (list.empty()) throw std::runtime_error("pose model returned an empty list");
        out = list.get(0);
      }
    }
    if (!out.isTensor()) throw std::runtime_error("pose model did not return a tensor");
    torch::Tensor t = out.toTensor().to(torch::kCPU, torch::kFloat32).contiguous();
    r.shape.assign(t.sizes().begin(), t.sizes().end());
    r.data.assign(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
  }

  std::string runtime_summary() const override { return summary_; }

  void set_picture_area(const cv::Rect2d& area) override {
    if (glue_) glue_->set_picture_area(area);
  }

  // A two-stage export keeps its detector's cut as the module attribute "min_score".
  bool set_least_person_score(std::optional<double> score) override {
    if (!own_least_score_) return false;
    const double wanted = score.value_or(*own_least_score_);
    if (least_score_ != wanted) {
      module_.setattr("min_score", wanted);
      least_score_ = wanted;
    }
    return true;
  }

 private:
  std::optional<double> own_least_score_;
  double least_score_ = 0.0;
  torch::jit::Module module_;
  std::optional<TwoStageGlue> glue_;
  std::string device_;
  std::string summary_;
};

std::unique_ptr<PoseModel> load_model(const std::filesystem::path& file, const std::string& device) {
  set_threads();
  try {
    torch::jit::Module m = torch::jit::load(file.string(), torch::Device(torch::kCPU));
    if (device != "cpu") m.to(torch::Device(device));
    return std::make_unique<TorchPoseModel>(std::move(m), device);
  } catch (const c10::Error& e) {
    throw std::runtime_error("cannot load pose model " + file.string() + ": " + first_line(e.what_without_backtrace()));
  }
}

std::string compute_device() {
#if defined(__APPLE__)
  return torch::mps::is_available() ? "mps" : "cpu";
#else
  return "cpu";
#endif
}

}  // namespace

}  // namespace somnara

extern "C" somnara::PoseModel* somnara_cribeye_load_torch_pose_model(const std::filesystem::path* file,
                                                                     const std::string* device,
                                                                     std::string* error) {
  try {
    return somnara::load_model(*file, *device).release();
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "cannot load pose model " + file->string() + ": unknown error";
  }
  return nullptr;
}

extern "C" bool somnara_cribeye_torch_pose_device(std::string* device, std::string* error) {
  try {
    *device = somnara::compute_device();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "pose device query failed";
  }
  return false;
}
