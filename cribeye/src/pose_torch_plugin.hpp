#pragma once
// Entry points of the LibTorch pose plugin (a module of its own, loaded on the first pose model, so
// the host and tests without one never load torch). Errors come back as text: a null model or false,
// with the reason in *error.
#include "cribeye/pose_model.hpp"

extern "C" somnara::PoseModel* somnara_cribeye_load_torch_pose_model(const std::filesystem::path* file,
                                                                     const std::string* device,
                                                                     std::string* error);
extern "C" bool somnara_cribeye_torch_pose_device(std::string* device, std::string* error);
