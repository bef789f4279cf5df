#include "cribeye/face_detector.hpp"

#include <opencv2/dnn.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace somnara {

size_t yunet_prior_count(cv::Size input) {
  // The decoder's feature maps: the input halved with rounding up, then halved (down) again and
  // again; levels at strides 8, 16, 32 and 64 carry 3, 2, 2 and 3 anchors.
  int w = ((input.width + 1) / 2) / 2;
  int h = ((input.height + 1) / 2) / 2;
  const int anchors[4] = {3, 2, 2, 3};
  size_t n = 0;
  for (int a : anchors) {
    w /= 2;
    h /= 2;
    n += static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(a);
  }
  return n;
}

namespace {

std::string short_error(const cv::Exception& e) { return e.err.empty() ? std::string(e.what()) : e.err; }

// OpenCV's detector keeps its input size and working buffers (about 12 MB at 640 x 360), so each
// thread searching at once needs one of its own. One is made at load time and more only when a pass
// finds none idle, up to one per pass of a frame: a machine whose frames run the passes one after the
// other keeps one. A pass takes one already set to its picture's size when there is one.
class YuNetDetector final : public FaceDetector {
 public:
  static constexpr int kMaxInstances = 3;

  YuNetDetector(const std::filesystem::path& model, cv::Size input, float score, float nms)
      : model_(model.string()), input_(input), score_(score), nms_(nms) {
    idle_.push_back(make_instance());
    check(input);
  }

  cv::Mat detect(const cv::Mat& bgr) override {
    const cv::Size size = bgr.size();
    Instance inst = take(size);
    cv::Mat faces;
    try {
      if (inst.size != size) {
        inst.detector->setInputSize(size);
        inst.size = size;
      }
      inst.detector->detect(bgr, faces);
    } catch (...) {
      give_back(std::move(inst));
      throw;
    }
    give_back(std::move(inst));
    return faces;
  }

  bool concurrent_detect() const override { return true; }

 private:
  struct Instance {
    cv::Ptr<cv::FaceDetectorYN> detector;
    cv::Size size;
  };

  Instance make_instance() const {
    try {
      Instance inst{cv::FaceDetectorYN::create(model_, "", input_, score_, nms_), input_};
      if (!inst.detector) throw std::runtime_error("the detector could not be created");
      return inst;
    } catch (const cv::Exception& e) {
      throw std::runtime_error(short_error(e));
    }
  }

  // An idle detector, one set to `size` when there is one, a new one when none is idle and fewer
  // than kMaxInstances exist; the size is checked first.
  Instance take(cv::Size size) {
    std::unique_lock<std::mutex> l(m_);
    check(size);
    if (idle_.empty() && made_ < kMaxInstances) {
      ++made_;
      l.unlock();
      try {
        return make_instance();
      } catch (...) {
        std::lock_guard<std::mutex> g(m_);
        --made_;
        throw;
      }
    }
    returned_.wait(l, [&] { return !idle_.empty(); });
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Instance& i) { return i.size == size; });
    if (it == idle_.end()) it = idle_.begin();
    Instance inst = std::move(*it);
    idle_.erase(it);
    return inst;
  }

  void give_back(Instance inst) {
    {
      std::lock_guard<std::mutex> g(m_);
      idle_.push_back(std::move(inst));
    }
    returned_.notify_one();
  }

  // Runs the network once at this input size and compares its outputs with what the decoder reads.
  // The network is read for the check and dropped after it: its buffers would otherwise stay
  // allocated for good at the last size checked. Called with m_ held.
  void check(cv::Size size) {
    if (checked_.count({size.width, size.height})) return;
    const size_t rows = yunet_prior_count(size);
    std::vector<cv::Mat> outs;
    try {
      cv::dnn::Net net = cv::dnn::readNetFromONNX(model_);
      net.setInput(cv::dnn::blobFromImage(cv::Mat::zeros(size, CV_8UC3)));
      net.forward(outs, std::vector<cv::String>{"loc", "conf", "iou"});
    } catch (const cv::Exception& e) {
      throw std::runtime_error("the model does not have the loc/conf/iou outputs (" + short_error(e) + ")");
    }
    const size_t widths[3] = {14, 2, 1};
    const char* names[3] = {"loc", "conf", "iou"};
    for (int i = 0; i < 3; ++i) {
      if (outs.size() != 3 || outs[i].type() != CV_32F || outs[i].total() != rows * widths[i])
        throw std::runtime_error(std::string("output \"") + names[i] + "\" holds " +
                                 std::to_string(outs.size() == 3 ? outs[i].total() : 0) + " values, " +
                                 std::to_string(rows * widths[i]) + " expected at " + std::to_string(size.width) +
                                 "x" + std::to_string(size.height));
    }
    checked_.insert({size.width, size.height});
  }

  const std::string model_;
  const cv::Size input_;
  const float score_, nms_;
  std::mutex m_;
  std::condition_variable returned_;
  int made_ = 1;
  std::vector<Instance> idle_;
  std::set<std::pair<int, int>> checked_;
};

}  // namespace

std::unique_ptr<FaceDetector> load_yunet_face_detector(const std::filesystem::path& model, cv::Size input,
                                                       float score_threshold, float nms_threshold) {
  return std::make_unique<YuNetDetector>(model, input, score_threshold, nms_threshold);
}

}  // namespace somnara
