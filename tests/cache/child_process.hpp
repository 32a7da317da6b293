#pragma once
// Runs the store tests' helper program (store_child.cpp) in a child process.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace cache::testing {

// Starts the helper with `args`; its standard output goes to *stdout_fd when given.
inline pid_t run_child(const std::vector<std::string>& args, int* stdout_fd = nullptr) {
  std::vector<char*> argv;
  std::string exe = PALVO_STORE_CHILD;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (stdout_fd != nullptr) {
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (stdout_fd != nullptr) {
    ::close(fds[1]);
    *stdout_fd = fds[0];
  }
  return pid;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// True when the helper could not open the store at `path` because it is held.
inline bool held_by_another_store(const std::string& path) {
  int status = wait_status(run_child({"hold", path}));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace cache::testing
