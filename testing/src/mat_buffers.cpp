// Large picture buffers handed back and reused under AddressSanitizer.
//
// The sanitizer's allocator maps every block above 128 KB afresh and unmaps it once it leaves the
// quarantine, so a test that makes a 1280 x 720 picture per frame faults in megabytes of fresh pages
// (and their shadow) every frame: that was a third to half of such a test's time under the
// sanitizers, in the kernel. Here OpenCV's pictures of that size are taken from a small cache of
// blocks of the same size instead. A block in the cache is poisoned, so a read or write through a
// picture that was released is still reported (as a use of poisoned memory) until the block is handed
// out again; the block's own bounds stay the sanitizer's. The normal build's allocator already keeps
// such blocks (tune_allocator), so this is installed only under the sanitizers: before main, in every
// program linked with this file (the test programs that use OpenCV and, in the sanitizer build, the
// host program those tests start, which made its pictures afresh every frame the same way).

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>

#include <dlfcn.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace somnara::testing {
namespace {

using PoisonFn = void (*)(const volatile void*, size_t);

class ReusingMatAllocator : public cv::MatAllocator {
 public:
  ReusingMatAllocator(PoisonFn poison, PoisonFn unpoison) : poison_(poison), unpoison_(unpoison) {}

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; i--) {
      if (step) {
        if (data0 && step[i] != CV_AUTO_STEP)
          total = step[i];
        else
          step[i] = total;
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    auto* data = data0 ? static_cast<uchar*>(data0) : take(total);
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = data;
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) give_back(u->origdata, u->size);
    delete u;
  }

 private:
  static constexpr size_t kLarge = 128 * 1024;        // the sanitizer maps blocks above this afresh
  static constexpr size_t kKept = 96 * 1024 * 1024;   // at most this much is kept for reuse

  uchar* take(size_t size) const {
    if (size >= kLarge) {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->first != size) continue;
        uchar* p = it->second;
        kept_.erase(std::next(it).base());
        kept_bytes_ -= size;
        unpoison_(p, size);
        return p;
      }
    }
    return static_cast<uchar*>(cv::fastMalloc(size));
  }

  void give_back(uchar* p, size_t size) const {
    if (size < kLarge || size > kKept) {
      cv::fastFree(p);
      return;
    }
    std::deque<std::pair<size_t, uchar*>> dropped;
    {
      std::lock_guard lock(mutex_);
      poison_(p, size);
      kept_.emplace_back(size, p);
      kept_bytes_ += size;
      while (kept_bytes_ > kKept) {  // the oldest go first
        dropped.push_back(kept_.front());
        kept_bytes_ -= kept_.front().first;
        kept_.pop_front();
      }
    }
    for (const auto& [n, q] : dropped) {
      unpoison_(q, n);
      cv::fastFree(q);
    }
  }

  PoisonFn poison_, unpoison_;
  mutable std::mutex mutex_;
  mutable std::deque<std::pair<size_t, uchar*>> kept_;
  mutable size_t kept_bytes_ = 0;
};

// Under the sanitizers only: their runtime defines the poisoning entry points in every program linked
// with it. Runs before main, before any picture is made.
[[gnu::constructor]] void reuse_large_mat_buffers() {
  const auto poison = reinterpret_cast<PoisonFn>(dlsym(RTLD_DEFAULT, "__asan_poison_memory_region"));
  const auto unpoison = reinterpret_cast<PoisonFn>(dlsym(RTLD_DEFAULT, "__asan_unpoison_memory_region"));
  if (!poison || !unpoison) return;
  // Never destroyed: pictures may be released by threads and statics after main returns.
  static auto* allocator = new ReusingMatAllocator(poison, unpoison);
  cv::Mat::setDefaultAllocator(allocator);
}

}  // namespace

}  // namespace somnara::testing
