#pragma once
// Folders and files of this checkout and build, compiled into small generated sources (one for the
// support library, one per test program that starts the host) rather than passed as compiler
// definitions: a definition holding an absolute folder changes every unit of its target in a new
// clone, so none of them could come from the compiler cache.

namespace somnara::testing {

// The source folder this build was configured from (see source_dir() for the override).
const char* built_in_source_dir();

// The `somnara` program of this build. Only test programs declared with STARTS_HOST in
// somnara_add_tests() have it; anywhere else the link fails.
const char* host_binary();

// The LibTorch plugin that saves TorchScript models for tests (somnara_testing_torch only).
const char* torch_plugin_file();

}  // namespace somnara::testing
