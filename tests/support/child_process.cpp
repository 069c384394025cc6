/*
 * Runs a child with posix_spawn on three pipes whose child ends are placed on descriptors 0, 1 and
 * 2; the parent keeps the stdin write end and non-blocking stdout and stderr read ends. Output is
 * collected into buffers: read_line cuts lines out of the stdout buffer, and drain_stderr reads
 * both pipes so the child never stalls on a full one. wait polls waitpid without blocking and
 * caches the status, stop signals first and then waits, and the destructor kills and reaps only
 * when no status was cached.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lv::test {

namespace {
// ORs O_NONBLOCK into the existing flags instead of replacing them.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available from fd into buf; false at end of file.
bool read_available(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Any other read error also reports "not at end", so the descriptor stays open.
    return true;  // EAGAIN: nothing more for now
  }
}
}  // namespace

ChildProcess::ChildProcess(const Options& o) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's ends out of the child; dup2 clears that flag on descriptors 0, 1
  // and 2, so they survive exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // With merge_stderr, nothing writes the stderr pipe once err[1] is closed, so err_ hits end of
  // file on its first read.
  posix_spawn_file_actions_adddup2(&fa, o.merge_stderr ? out[1] : err[1], 2);

  // Environment names go into a map, so duplicates collapse and entries without '=' are dropped;
  // unset_env runs before env, so a name in both ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& k : o.unset_env) env.erase(k);
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // argv[0] is used as a path with no PATH search, and rc is an error number returned by
  // posix_spawn, not errno.
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Because the child's ends were closed just above, end of file arrives only when every holder of
  // those ends in the child has closed them.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  set_nonblocking(out_);
  set_nonblocking(err_);
  if (rc != 0) throw std::runtime_error("cannot start " + o.args.at(0) + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // status_ is set only by wait, so a child never waited for is killed and reaped here instead of
  // being left as a zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// Retries partial writes and EINTR; in_ stays blocking, so this can block if the child stops
// reading and the pipe fills.
void ChildProcess::write(const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to child failed");
    off += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Setting -1 keeps the destructor from closing the descriptor a second time.
  in_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A complete line already in the buffer is returned before any new read, so a single read that
    // brought several lines serves several calls.
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, err_ >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (err_ >= 0 && !read_available(err_, err_buf_)) {
      ::close(err_);
      err_ = -1;
    }
    if (!read_available(out_, out_buf_)) {
      // At end of file, a buffered line is still handed out on the next round; a final piece
      // without a line feed is never returned: "a\nb" yields "a", then nullopt.
      if (out_buf_.find('\n') == std::string::npos) {
        ::close(out_);
        out_ = -1;
        return std::nullopt;
      }
    }
  }
}

// Waits up to timeout_ms for stderr data, then takes whatever both pipes hold.
void ChildProcess::drain_stderr(int timeout_ms) {
  if (err_ < 0) return;
  pollfd fd{err_, POLLIN, 0};
  ::poll(&fd, 1, timeout_ms);
  if (!read_available(err_, err_buf_)) {
    ::close(err_);
    err_ = -1;
  }
  // Keep stdout flowing too, so a child blocked on a full stdout pipe can go on writing stderr.
  if (out_ >= 0 && !read_available(out_, out_buf_)) {
    ::close(out_);
    out_ = -1;
  }
}

std::string ChildProcess::stderr_text() {
  drain_stderr(0);
  return err_buf_;
}

bool ChildProcess::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain_stderr(20);
    if (err_buf_.find(text) != std::string::npos) return true;
    // Checked once more, because the last drain may have brought the text.
    if (std::chrono::steady_clock::now() >= end || err_ < 0) return err_buf_.find(text) != std::string::npos;
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The exit code, or 128 plus the signal number, so a child killed by SIGKILL (9) reports
      // 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      drain_stderr(0);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // The 10 ms stderr drain serves as the pause between polls and keeps the child's stderr pipe
    // from filling.
    drain_stderr(10);
  }
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
  // A child already reaped gets no signal, since its pid may have been reused.
  if (status_) return status_;
  ::kill(pid_, signal);
  return wait(limit);
}

std::string program_path(const std::string& name) {
  const char* dir = std::getenv("LV_BUILD_DIR");
  // With LV_BUILD_DIR unset, the path is relative to the working directory: "./bin/name".
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "ladderview-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lv::test
