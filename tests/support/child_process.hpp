// Test helper: runs a program as a child process with pipes on its standard streams, reads its output line by
// line with deadlines, and stops it. Loopback servers and the headless driver are tested this way. The default
// deadlines only matter when something is stuck, so a loaded machine never reaches them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lv::test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // args[0] is the program path
    std::map<std::string, std::string> env;  // set on top of the current environment
    std::vector<std::string> unset_env;      // removed from the environment
    bool merge_stderr = false;               // stderr into the stdout pipe
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();  // kills (SIGKILL) and reaps the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& text);  // to the child's standard input
  void close_stdin();

  // The next complete line of standard output (without the line feed), or nullopt at end of output or deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads output lines until one satisfies pred; returns it, or nullopt. Lines read are kept in stdout_lines().
  template <class Pred>
  std::optional<std::string> read_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (pred(*line)) return line;
    }
  }
  const std::vector<std::string>& stdout_lines() const { return lines_; }

  // Everything the child wrote on standard error so far (non-blocking drain).
  std::string stderr_text();
  // Waits until stderr contains text, or the deadline.
  bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends a signal and waits for the exit status; nullopt when it does not end within the limit.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the child to end by itself.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  int pid() const { return pid_; }

 private:
  void drain_stderr(int timeout_ms);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Directory of the programs built with the tests (LV_BUILD_DIR/bin, set by ctest), or the given fallback.
std::string program_path(const std::string& name);

// A fresh private directory under the system temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lv::test
