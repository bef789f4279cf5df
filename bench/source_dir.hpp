#pragma once
// The checkout the benchmarks were built from, for the model and fixture files they read.

namespace somnara::bench_support {

const char* source_dir();

}  // namespace somnara::bench_support
