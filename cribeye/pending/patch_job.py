# Adds the saving job to the tracker (needs GeminiHybridVerifier::evaluate_cute_moment and
# save_moment_metadata on main).
p='cribeye/include/cribeye/vision_tracker.hpp'
s=open(p).read()
s=s.replace('''  std::function<Record()> load_config;         // the host's configuration loader
  // Copies a saved moment photo into the cloud folder (given the configuration record).
  std::function<void(const std::filesystem::path& photo, const Record& config)> copy_to_cloud_folder;
''','''  // The host's configuration loader (a fresh read; the moment job takes the cloud-copy keys from it).
  std::function<Record()> load_config;
''')
old='''  // Sees every proposal (tests count them).
  std::function<void(const cv::Mat&, const std::optional<BabyFaceInfo>&)> moment_proposal_hook;
'''
new=old+'''  // The saving job (its own thread): judge, write the photo, cloud copy, pacing, metadata. Clears
  // pending_moment_eval on every way out, as its last act.
  void _moment_save_worker(MomentCandidate cand);
  // Written only by the saving job; the capture thread reads it after seeing pending_moment_eval
  // false (acquire), which the job clears with a release store.
  MomentMemory moment_memory;
'''
assert old in s
s=s.replace(old,new)
open(p,'w').write(s)
