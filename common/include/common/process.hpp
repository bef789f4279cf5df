#pragma once
// Child processes started from an argv vector (never through a shell), with pipes, time limits,
// kill and reap. Each child leads its own process group so a kill also reaches its children.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace somnara {

// Ignores SIGPIPE in this process (children get the default back). Safe to call often.
void ignore_sigpipe();

// Bounds the number of heaps the allocator keeps for a process's many threads, each of which holds
// on to memory it freed, and keeps a pad of free memory at the top of the heap so that the
// networks' per-frame working memory is not handed back and faulted in again every frame. Called
// first thing at start, before any thread exists. Leaves the allocator alone when GLIBC_TUNABLES
// sets any glibc.malloc value. Returns a short description of what it set ("" when nothing).
std::string tune_allocator();

// Writes every byte to a blocking descriptor, again after an interruption; false on an error (errno
// says which).
bool write_all(int fd, const void* data, size_t n);

// Reads up to `n` bytes at `offset` of a file into `out`, again after an interruption; the count
// read, less than `n` at the file's end or on an error.
size_t pread_all(int fd, void* out, size_t n, uint64_t offset);

// Full path of an executable found on PATH (or the name itself when it holds a slash and is
// executable); empty when not found.
std::string find_executable(const std::string& name);

struct ProcessSpec {
  std::vector<std::string> argv;
  std::optional<std::string> stdin_data;  // written to the child's stdin, then closed; none: /dev/null
  bool capture_stdout = true;             // false: discarded
  bool capture_stderr = true;             // false: discarded
  bool merge_stderr = false;              // stderr goes into the stdout pipe
  double timeout_s = 0;                   // 0: no limit
  std::filesystem::path cwd;              // empty: inherit
  std::vector<std::string> extra_env;     // "NAME=value" entries added to the environment
};

struct ProcessResult {
  bool started = false;
  int exit_code = -1;    // exit status when it exited normally
  int term_signal = 0;   // signal number when it was killed
  bool timed_out = false;
  std::string out, err;  // captured output
  std::string error;     // why it could not start
  bool success() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
};

// Runs to completion (or to the time limit, when the whole process group is killed and reaped).
ProcessResult run_process(const ProcessSpec& job);

// A running child with pipes the caller drives (long-lived tools such as tunnels or encoders).
class ChildProcess {
 public:
  struct Options {
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool merge_stderr = false;  // stderr joins stdout's pipe
    std::filesystem::path cwd;
    std::vector<std::string> extra_env;
    // The child gets SIGKILL when the thread that started it ends (the process included), so a
    // crash of the parent never leaves it running on its own. Keep that thread alive for the
    // child's life.
    bool die_with_parent = false;
  };
  // Returns null and sets *error when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const Options& opts,
                                             std::string* error = nullptr);
  ~ChildProcess();  // kills the group and reaps when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  bool write_stdin(const void* data, size_t n);  // false when the child closed its end
  void close_stdin();
  // Reads one line (without the newline) from stdout; false on EOF or when timeout_s passes
  // (timeout_s < 0 waits without limit). A partial last line is returned at EOF.
  bool read_line(std::string& line, double timeout_s = -1);
  // True once stdout has ended (read_line then returns only what was left).
  bool output_ended() const { return out_eof_ || out_ < 0; }
  // True while the child has not exited (reaps it when it has).
  bool running();
  // Waits for exit up to timeout_s (< 0: no limit); true when it exited.
  bool wait_for(double timeout_s);
  // Sends sig to the whole group.
  void signal(int sig);
  // SIGTERM, a grace period, then SIGKILL; always reaps.
  void terminate(double grace_s = 2.0);
  // Exit status once exited: exit code, or -signal.
  std::optional<int> exit_status() const { return status_; }

 private:
  ChildProcess() = default;
  void record_status(int wstatus);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::string line_buf_;
  bool out_eof_ = false;
};

}  // namespace somnara
