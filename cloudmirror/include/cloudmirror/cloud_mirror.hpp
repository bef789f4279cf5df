#pragma once
// Moment photos reach the family's Google Drive without the monitor talking to any cloud service:
// they are written into the local folder that the Drive desktop program keeps in sync. This finds
// that folder and tells, from the configuration, which folder copies would go to.
#include "common/record.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace somnara {

// The Drive folder in the user's home ($HOME, else the password entry's), tried in this order:
// Library/CloudStorage/GoogleDrive-*/My Drive, Library/CloudStorage/GoogleDrive-*, Google Drive/My
// Drive, Google Drive ("*" stays inside one folder name; matches in listing order). A match holding
// a "My Drive" folder leads to it. Empty when nothing is found. Looks afresh on every call.
std::string detect_macos_google_drive_path();

// The status the settings page shows (eight keys in order): enabled, is_detected, detected_path,
// configured_path, active_path, is_valid, folder_name, example_file_path. A chosen folder
// ("google_drive_path", trimmed) wins over the detected one even when it does not exist; a missing
// "google_drive_enabled" counts as the folder's validity. When copying is on but cannot happen
// (the folder is missing, or no file can be made in it), a ninth key "problem" says why. Throws
// std::invalid_argument for a configuration that is not an object.
Record get_google_drive_status(const Record& config);

// Copies a photo to <active folder>/Somnara_Moments/YYYY/MM/DD/HH-MM-SS.jpg (local time of `when`,
// in epoch seconds, else now) when copying is on and the folder exists; an older copy of the same
// second is replaced. Returns the path written, or nothing (off, no folder, or a failure, which is
// printed). Throws std::invalid_argument for a configuration that is not an object.
std::optional<std::string> save_moment_to_google_drive(const cv::Mat& frame, const Record& config,
                                                       std::optional<double> when = std::nullopt);

}  // namespace somnara
