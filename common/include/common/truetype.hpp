#pragma once
// TrueType text on pictures: Vietnamese captions need it, since OpenCV's built-in Hershey fonts
// cover printable ASCII only. Part of somnara_imaging.
//
//   auto font = load_truetype_font(default_font_candidates());   // null: none could be loaded
//   if (font) font->putText(img, "Bé ngủ ngon", {36, 688}, 24, {255, 255, 255}, -1, cv::LINE_AA, true);
#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace somnara {

// DejaVu Sans on Linux (fonts-dejavu-core), Arial on macOS.
std::vector<std::filesystem::path> default_font_candidates();

// Loads the first candidate that exists (the last one is tried even when it does not). Returns null,
// with the reason in *error, when it cannot be loaded.
cv::Ptr<cv::freetype::FreeType2> load_truetype_font(const std::vector<std::filesystem::path>& candidates,
                                                    std::string* error = nullptr,
                                                    std::filesystem::path* loaded = nullptr);

}  // namespace somnara
