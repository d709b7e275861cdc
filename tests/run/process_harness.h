#pragma once
// Starting the engine as a child process (the built program, or run::main in a forked child) and
// talking to it: its output streams, one HTTP request, the interrupt, its exit status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace run_test {

// The packaged engine and the engine started by hand.
inline std::string quenlo_path() { return std::string(LEDGER_BINARY_DIR) + "/quenlo"; }
inline std::string quenlo_local_path() { return std::string(LEDGER_BINARY_DIR) + "/quenlo-local"; }

class Child {
 public:
  // Runs the packaged engine with `args`; `env` entries replace (or, with nullopt, remove)
  // variables.
  static Child spawn(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {}) {
    return spawn_program(quenlo_path(), args, env);
  }

  // The same for the program at `program`. The token variable and the QUENLO_ variables of this
  // process are never passed on.
  static Child spawn_program(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
    Child child;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) == 0 && name != "VESKA_AUTH_TOKEN" && !name.starts_with("QUENLO_")) {
        env_text.push_back(entry);
      }
    }
    for (const auto& [name, value] : env) {
      if (value) env_text.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&child.pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    child.out_ = out[0];
    child.err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    return child;
  }

  // Runs `body` in a forked child whose standard output and error go to this object; the child
  // exits with the value `body` returns.
  static Child fork_running(const std::function<int()>& body) {
    Child child;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    child.pid_ = ::fork();
    if (child.pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      int status = 1;
      try {
        status = body();
      } catch (...) {
        status = 1;
      }
      std::exit(status);
    }
    ::close(out[1]);
    ::close(err[1]);
    child.out_ = out[0];
    child.err_ = err[0];
    return child;
  }

  Child(Child&& other) noexcept : pid_(other.pid_), out_(other.out_), err_(other.err_) {
    other.pid_ = -1;
    other.out_ = other.err_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // One line of standard output (without its line feed), or nullopt at its end. The bound only
  // keeps a broken build from hanging the suite.
  std::optional<std::string> read_stdout_line() {
    while (true) {
      std::size_t nl = out_buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        return line;
      }
      if (!read_some(out_, out_buffer_)) {
        if (out_buffer_.empty()) return std::nullopt;
        std::string rest;
        rest.swap(out_buffer_);
        return rest;
      }
    }
  }

  void interrupt() { ::kill(pid_, SIGINT); }

  // Waits for the exit and collects what is left on both streams. A child that keeps its streams
  // open past the read bound is killed, so a broken build fails the test instead of hanging it.
  int wait() {
    bool ended = drain(out_, out_buffer_);
    ended = drain(err_, err_text_) && ended;
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  const std::string& rest_of_stdout() const { return out_buffer_; }
  const std::string& stderr_text() const { return err_text_; }

 private:
  Child() = default;

  // Reads until the end of the stream (true) or until the read bound passes without data (false).
  static bool drain(int fd, std::string& into) {
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return true;
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }

  static bool read_some(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_text_;
};

struct HttpAnswer {
  int status = 0;  // 0 when there is no answer
  std::string body;
};

// Sends one GET and returns the answer's status code and body.
inline HttpAnswer http_get(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = "GET " + target + " HTTP/1.0\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "\r\n";
  [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  HttpAnswer result;
  if (answer.size() >= 12) result.status = std::stoi(answer.substr(9, 3));
  std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end != std::string::npos) result.body = answer.substr(head_end + 4);
  return result;
}

// Sends one GET and returns the status code of the answer (0 when there is none).
inline int http_status(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
  return http_get(port, target, headers).status;
}

}  // namespace run_test
