#pragma once
// The checkout the benchmarks were built from, for the model and fixture files they read (a
// generated source, see somnara_path_source).

namespace somnara {

const char* bench_source_dir();

}  // namespace somnara
