#include "common/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace somnara {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string find_executable(const std::string& name) {
  if (name.empty()) return {};
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string cand = end > start ? dirs.substr(start, end - start) : std::string(1, '.');  // empty entry: here
    cand += '/';
    cand += name;
    if (executable(cand)) return cand;
    start = end + 1;
  }
  return {};
}

namespace {

double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts argv with the given fds as 0, 1, 2 (-1: /dev/null). Returns pid or -1 with error.
pid_t spawn_raw(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                const std::filesystem::path& cwd, const std::vector<std::string>& extra_env, std::string& error,
                bool die_with_parent = false) {
  ignore_sigpipe();
  if (argv.empty()) {
    error = "empty command";
    return -1;
  }
  std::string exe = find_executable(argv[0]);
  if (exe.empty()) {
    error = "program not found: " + argv[0];
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto map_fd = [&](int fd, int target, int flags) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, target);
    else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  map_fd(in_fd, 0, O_RDONLY);
  map_fd(out_fd, 1, O_WRONLY);
  map_fd(err_fd, 2, O_WRONLY);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra_env) {
      size_t eq = x.find('=');
      if (eq != std::string::npos && entry.compare(0, eq + 1, x, 0, eq + 1) == 0) overridden = true;
    }
    if (!overridden) env_store.push_back(entry);
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (!die_with_parent) {
    rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), envp.data());
  } else {
    // posix_spawn has no hook for the parent-death signal: fork, set it up, exec. Only
    // async-signal-safe calls between fork and exec; a failed exec reports its errno through a
    // close-on-exec pipe.
    const pid_t parent = ::getpid();
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      rc = errno;
    } else {
      pid = ::fork();
      if (pid == 0) {
        ::close(report[0]);
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        // A stop signal sent to the parent's group before setpgid took effect is pending here (the
        // parent's threads block it): ignoring it first discards it, so the new program does not
        // die of a signal meant for its parent.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
          ::signal(sig, SIG_IGN);
          ::signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int fds[3] = {in_fd, out_fd, err_fd};
        for (int target = 0; target < 3; ++target) {
          int fd = fds[target];
          if (fd < 0) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
          if (fd >= 0 && fd != target) ::dup2(fd, target);
          else if (fd == target) ::fcntl(fd, F_SETFD, 0);
        }
        int err = 0;
        if (dir && ::chdir(dir) != 0) err = errno;
        if (!err) {
          ::execve(exe.c_str(), args.data(), envp.data());
          err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      }
      if (pid < 0) rc = errno;
      ::close(report[1]);
      if (pid > 0) {
        int err = 0;
        ssize_t n;
        while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof err)) {
          int ws = 0;
          ::waitpid(pid, &ws, 0);
          rc = err;
          pid = -1;
        }
      }
      ::close(report[0]);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

void kill_group(pid_t pid, int sig) {
  if (pid > 0) {
    ::kill(-pid, sig);
    ::kill(pid, sig);
  }
}

void set_result_status(ProcessResult& r, int wstatus) {
  if (WIFEXITED(wstatus)) r.exit_code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) r.term_signal = WTERMSIG(wstatus);
}

}  // namespace

ProcessResult run_process(const ProcessSpec& job) {
  ProcessResult r;
  Pipe in, out, err;
  bool ok = true;
  if (job.stdin_data) ok &= in.open();
  if (job.capture_stdout || job.merge_stderr) ok &= out.open();
  if (job.capture_stderr && !job.merge_stderr) ok &= err.open();
  if (!ok) {
    r.error = std::string("pipe failed: ") + std::strerror(errno);
    for (int* fd : {&in.r, &in.w, &out.r, &out.w, &err.r, &err.w}) close_fd(*fd);
    return r;
  }
  int child_err = job.merge_stderr ? out.w : err.w;
  pid_t pid = spawn_raw(job.argv, in.r, out.w, child_err, job.cwd, job.extra_env, r.error);
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  if (pid < 0) {
    close_fd(in.w);
    close_fd(out.r);
    close_fd(err.r);
    return r;
  }
  r.started = true;
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);

  const std::string& input = job.stdin_data ? *job.stdin_data : std::string();
  size_t written = 0;
  if (in.w >= 0 && input.empty()) close_fd(in.w);
  double deadline = job.timeout_s > 0 ? mono_now() + job.timeout_s : 0;
  bool exited = false;
  int wstatus = 0;
  char buf[65536];

  for (;;) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited && out.r < 0 && err.r < 0) break;
    if (deadline > 0 && mono_now() >= deadline) {
      r.timed_out = true;
      kill_group(pid, SIGKILL);
      if (!exited) ::waitpid(pid, &wstatus, 0);
      exited = true;
      break;
    }
    struct pollfd pfds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.r >= 0) { pfds[n] = {out.r, POLLIN, 0}; idx_out = n++; }
    if (err.r >= 0) { pfds[n] = {err.r, POLLIN, 0}; idx_err = n++; }
    if (in.w >= 0) { pfds[n] = {in.w, POLLOUT, 0}; idx_in = n++; }
    // Short slices so an exited child whose grandchildren keep the pipes open is still noticed.
    int slice = exited ? 0 : 50;
    int pr = n > 0 ? ::poll(pfds, static_cast<nfds_t>(n), slice) : (::usleep(static_cast<useconds_t>(slice) * 1000), 0);
    if (pr < 0 && errno != EINTR) break;
    bool progressed = false;
    auto drain = [&](int idx, int& fd, std::string& sink, bool keep) {
      if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) {
        if (keep) sink.append(buf, static_cast<size_t>(k));
        progressed = true;
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    };
    if (pr > 0) {
      drain(idx_out, out.r, r.out, job.capture_stdout || job.merge_stderr);
      drain(idx_err, err.r, r.err, job.capture_stderr);
      if (idx_in >= 0 && (pfds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t k = ::write(in.w, input.data() + written, input.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        if (k < 0 && errno != EAGAIN && errno != EINTR) close_fd(in.w);
        if (written >= input.size()) close_fd(in.w);
      }
    }
    if (exited && !progressed) {
      // The child is gone and nothing more is ready now: stop waiting on pipes kept open by
      // descendants.
      break;
    }
  }
  close_fd(in.w);
  close_fd(out.r);
  close_fd(err.r);
  if (!r.timed_out) set_result_status(r, wstatus);
  else r.term_signal = SIGKILL;
  if (!job.capture_stdout && job.merge_stderr) r.out.clear();
  return r;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const Options& opts,
                                                  std::string* error) {
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  Pipe in, out, err;
  bool ok = true;
  if (opts.pipe_stdin) ok &= in.open();
  if (opts.pipe_stdout || opts.merge_stderr) ok &= out.open();
  if (opts.pipe_stderr && !opts.merge_stderr) ok &= err.open();
  std::string e;
  if (!ok) {
    e = std::string("pipe failed: ") + std::strerror(errno);
    for (int* fd : {&in.r, &in.w, &out.r, &out.w, &err.r, &err.w}) close_fd(*fd);
    if (error) *error = e;
    return nullptr;
  }
  int child_err = opts.merge_stderr ? out.w : err.w;
  pid_t pid = spawn_raw(argv, in.r, out.w, child_err, opts.cwd, opts.extra_env, e, opts.die_with_parent);
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  if (pid < 0) {
    close_fd(in.w);
    close_fd(out.r);
    close_fd(err.r);
    if (error) *error = e;
    return nullptr;
  }
  c->pid_ = pid;
  c->in_ = in.w;
  c->out_ = out.r;
  c->err_ = err.r;
  return c;
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    kill_group(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

size_t pread_all(int fd, void* out, size_t n, uint64_t offset) {
  char* p = static_cast<char*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool ChildProcess::write_stdin(const void* data, size_t n) { return in_ >= 0 && write_all(in_, data, n); }

void ChildProcess::close_stdin() { close_fd(in_); }

bool ChildProcess::read_line(std::string& line, double timeout_s) {
  double deadline = timeout_s >= 0 ? mono_now() + timeout_s : 0;
  for (;;) {
    size_t nl = line_buf_.find('\n');
    if (nl != std::string::npos) {
      line = line_buf_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line_buf_.erase(0, nl + 1);
      return true;
    }
    if (out_eof_ || out_ < 0) {
      if (line_buf_.empty()) return false;
      line = std::move(line_buf_);
      line_buf_.clear();
      return true;
    }
    int wait_ms = -1;
    if (timeout_s >= 0) {
      double left = deadline - mono_now();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    struct pollfd p = {out_, POLLIN, 0};
    int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (pr == 0) return false;
    char buf[4096];
    ssize_t k = ::read(out_, buf, sizeof buf);
    if (k > 0) line_buf_.append(buf, static_cast<size_t>(k));
    else if (k == 0 || errno != EINTR) out_eof_ = true;
  }
}

void ChildProcess::record_status(int ws) {
  if (WIFEXITED(ws)) status_ = WEXITSTATUS(ws);
  else if (WIFSIGNALED(ws)) status_ = -WTERMSIG(ws);
  else status_ = -1;
}

bool ChildProcess::running() {
  if (status_) return false;
  int ws = 0;
  pid_t w = ::waitpid(pid_, &ws, WNOHANG);
  if (w == pid_) {
    record_status(ws);
    return false;
  }
  return w == 0;
}

bool ChildProcess::wait_for(double timeout_s) {
  if (status_) return true;
  if (timeout_s < 0) {
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    record_status(ws);
    return true;
  }
  double deadline = mono_now() + timeout_s;
  for (;;) {
    if (!running()) return true;
    if (mono_now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int sig) {
  if (!status_) kill_group(pid_, sig);
}

void ChildProcess::terminate(double grace_s) {
  if (status_) return;
  signal(SIGTERM);
  if (!wait_for(grace_s)) {
    signal(SIGKILL);
    wait_for(-1);
  }
}

std::string tune_allocator() {
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.")) return "";
  // Every thread that allocates would otherwise get a heap of its own (up to eight per core), each
  // holding on to the memory it freed. Measured on the running host with the camera at 1280 x 720:
  // 545 MB resident with unlimited heaps, 442 MB with two; later, on four cores, a median of 380 MB
  // with two heaps against 359-363 MB with one, at the same frame rate (14.9 a second) and no more
  // processor time per frame. The networks free and allocate their large blocks every frame on
  // different threads; one heap reuses them for each other. The thresholds stay glibc's own, which
  // adapt to those blocks.
  constexpr int kArenas = 1;
  if (mallopt(M_ARENA_MAX, kArenas) != 1) return "";
  // The pose network allocates and frees tens of MB of working memory every frame. Without a pad
  // the heap hands the freed top back to the system at once and the next frame faults every page
  // in again: about 6,000 page faults a frame, 216 ms of processor time a frame instead of 74
  // (the shipped network, one core, side by side). A 256 MB pad keeps that memory in the heap
  // (no faults, resident memory the same within 3 MB: the pad is address space, and only pages a
  // frame touched are resident). 64 and 128 MB were worse than none: a request the pad cannot hold
  // then gets pages of its own, and with a pad set glibc no longer raises the size from which it
  // does so.
  constexpr int kTopPad = 256 << 20;
  if (mallopt(M_TOP_PAD, kTopPad) != 1) return "one heap for all threads";
  // With the pad set, glibc leaves the size from which a request gets pages of its own at 128 KB,
  // where its own adaptation would have raised it to the largest blocks freed (up to 32 MB): the
  // network's working blocks were then mapped and unmapped every frame, each time faulted in anew,
  // and the threads queued on the process's memory map. Set to that ceiling (the running host on
  // two busy cores, the crib picture, one after the other): 147 page faults a frame against 4,989,
  // 9.2 analysed frames a second against 4.6; resident memory the same within 20 MB.
  constexpr int kMmapThreshold = 32 << 20;
  if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1) return "one heap for all threads, 256 MB kept free at its top";
  return "one heap for all threads, 256 MB kept free at its top, blocks under 32 MB kept in it";
}

}  // namespace somnara
