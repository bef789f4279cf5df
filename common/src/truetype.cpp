#include "common/truetype.hpp"

namespace somnara {

namespace fs = std::filesystem;

std::vector<fs::path> default_font_candidates() {
#if defined(__APPLE__)
  return {"/System/Library/Fonts/Supplemental/Arial.ttf", "/Library/Fonts/Arial Unicode.ttf"};
#else
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
#endif
}

cv::Ptr<cv::freetype::FreeType2> load_truetype_font(const std::vector<fs::path>& candidates, std::string* error,
                                                    fs::path* loaded) {
  if (candidates.empty()) {
    if (error) *error = "no font candidates";
    return nullptr;
  }
  fs::path file = candidates.back();
  std::error_code ec;
  for (const fs::path& f : candidates) {
    if (fs::exists(f, ec)) {
      file = f;
      break;
    }
  }
  if (loaded) *loaded = file;
  try {
    cv::Ptr<cv::freetype::FreeType2> ft = cv::freetype::createFreeType2();
    ft->loadFontData(file.string(), 0);
    return ft;
  } catch (const cv::Exception& e) {
    if (error) *error = (e.err.empty() ? std::string(e.what()) : e.err) + ": " + file.string();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return nullptr;
}

}  // namespace somnara
