// mod_server_process.h
//
// Runs tests/e2e/mod_server.py as a child process for one test: writes the
// scenario, reads the port from the child's first line, reads its request log,
// and on destruction closes the child's stdin (which makes it stop) and reaps
// it. The child also stops by itself after its idle timeout.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef QUORVEL_MOD_SERVER
#error "QUORVEL_MOD_SERVER must name tests/e2e/mod_server.py"
#endif

namespace quorvel::testing {

struct LoggedRequest {
  int Connection = 0;
  std::string Line;    // the raw request line
  std::string Target;  // path and query the route was chosen by
  std::vector<std::pair<std::string, std::string>> Headers;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : Headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [k, v] : Headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

class ModServerProcess {
 public:
  using Routes = std::map<std::string, nlohmann::json>;

  // `routes` is the scenario's "routes" object: target -> route (see mod_server.py).
  explicit ModServerProcess(const Routes& routes, double idleTimeoutSeconds = 60) {
    char dirTemplate[] = "/tmp/quorvel-mod-server-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
    logPath_ = dir_ + "/requests.jsonl";
    nlohmann::json scenario = {{"routes", routes}, {"idle_timeout", idleTimeoutSeconds}, {"log", logPath_}};
    std::string scenarioPath = dir_ + "/scenario.json";
    std::ofstream(scenarioPath) << scenario.dump();

    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execlp("python3", "python3", QUORVEL_MOD_SERVER, scenarioPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    stdin_ = toChild[1];
    std::string line;
    char c;
    while (read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    close(fromChild[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("mod_server.py did not print its port");
  }

  ~ModServerProcess() {
    close(stdin_);
    // It stops on end of input; give it time, then make sure.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        removeDir();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    removeDir();
  }

  ModServerProcess(const ModServerProcess&) = delete;
  ModServerProcess& operator=(const ModServerProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    for (const auto& e : logEntries()) {
      if (e["event"] != "request") continue;
      LoggedRequest r;
      r.Connection = e["connection"];
      r.Line = e["line"];
      r.Target = e["target"];
      for (const auto& h : e["headers"]) r.Headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(r));
    }
    return out;
  }

  int connections() const {
    int n = 0;
    for (const auto& e : logEntries()) n += e["event"] == "connect";
    return n;
  }

 private:
  std::vector<nlohmann::json> logEntries() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  void removeDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on: bound, then closed again.
inline int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// The body mod_server.py generates for {"generate": {"size": size, "seed": seed}}:
// byte i is byte i % 8 of the little-endian word (seed << 40) + i / 8.
inline std::string generatedBody(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    std::uint64_t word = (seed << 40) + i / 8;
    out[i] = static_cast<char>((word >> (8 * (i % 8))) & 0xff);
  }
  return out;
}

// Sets an environment variable for one scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (hadOld_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace quorvel::testing
