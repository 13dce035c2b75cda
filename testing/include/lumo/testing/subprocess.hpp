#pragma once
// Runs a helper program from a test (an independent peer such as a Python script or the
// openssl command) and collects its standard output.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lumo::testing {

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs `args` (no shell) and collects its standard output; standard error passes through.
inline CommandResult run(const std::vector<std::string>& args) {
  CommandResult result;
  int pipefd[2];
  if (pipe(pipefd) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace lumo::testing
