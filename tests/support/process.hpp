/*
 * Starts the binary with fork and execve, sending its stdout and stderr to files in a new
 * temporary directory per instance, optionally with a limit on open files. wait and
 * wait_for_stdout poll the child and re-read the files. The destructor kills and reaps a child not
 * yet seen to exit, then removes the directory. free_port finds a loopback port by binding to port
 * 0.
 */
#pragma once
// Runs the built binary as a child process with its output in temporary files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline std::string binary_path() {
  // PALVO_BINARY overrides the path. execve does not search PATH, so the bare default name is
  // looked up relative to the working directory.
  const char* p = std::getenv("PALVO_BINARY");
  return p ? p : "palvo-proxy";
}

class Process {
 public:
  // The child's limit on open descriptors, when a test sets one.
  struct FileLimit {
    rlim_t soft;
    rlim_t hard;
  };

  // argv[0] included; `env` replaces the environment (PATH is kept).
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string exe = binary_path(),
          std::optional<FileLimit> files = std::nullopt) {
    // The parent's pid plus a per-test-process counter keeps directory names apart.
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("palvo-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    out_ = dir_ / "stdout";
    err_ = dir_ / "stderr";
    // PATH is copied from the parent only when the caller did not set one.
    if (!env.count("PATH") && std::getenv("PATH")) env["PATH"] = std::getenv("PATH");
    pid_ = ::fork();
    // In the child, only redirection, the limit and execve run. _exit(127) reports a failed execve
    // without running the parent's exit handlers.
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (files) {
        // The limit is set in the child before exec, so it applies only to the started binary.
        rlimit limit{files->soft, files->hard};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      // The strings are built before the pointer arrays; both must stay alive until execve.
      std::vector<std::string> envs;
      for (auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> av, ev;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      for (auto& s : envs) ev.push_back(s.data());
      ev.push_back(nullptr);
      ::execve(exe.c_str(), av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~Process() {
    // The child is killed and reaped only if wait never saw it exit.
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status, or -1 when the process is still running after `timeout`.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // Polls without blocking every 10 ms. A death by signal becomes 128 plus the signal number,
      // so SIGTERM gives 143.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Waits until standard output holds `text`.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Re-reads the whole file on each poll.
      if (stdout_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string stdout_text() const { return read(out_); }
  std::string stderr_text() const { return read(err_); }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_, out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A port that was free a moment ago on 127.0.0.1.
inline unsigned short free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace testing_support
