#pragma once
// Test-only: stand-in osascript, pbcopy and open commands and a simulated-Mac
// directory, for the dialog, consent and ID window tests.
//
// fakeCommands puts a private bin directory alone on PATH and points
// VELASTRO_SIM at a private directory; both are restored and removed when it
// goes. The stand-ins record every call in the state directory:
//   osascript  call N: its argument count, arguments 1 and 2, its pid and
//              its open descriptors; answers from line N of the scenario,
//              given as "CODE|OUTPUT|PERMISSIONS": OUTPUT is printed, CODE is
//              the exit status, and a non-empty PERMISSIONS is written to the
//              simulated "permissions" file before answering ("none" removes
//              it). CODE "wait" keeps the dialog open until the test calls
//              releaseOsascript() (at most 20 s), then answers with status 0.
//              A call without a scenario line fails with status 1.
//   pbcopy     call N: its standard input and open descriptors; exits with the
//              status in the file "pbcopy.exit" (0 without it).
//   open       its argument count, argument 1, pid and open descriptors, then
//              waits until the test calls releaseOpen().
// One test process uses one fakeCommands at a time, from its main thread.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velastro::testing {

inline std::optional<std::string> readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits up to `limit` for `done`; generous limits keep slow machines green.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Descriptors at 3 and above in an `ls -l /proc/PID/fd` listing that lead
// to a pipe, a socket or a path containing `marker`: what a child must not
// have inherited. The shell's own script descriptor is neither, and copies
// it keeps of its standard descriptors lead where those do.
inline std::vector<std::string> leakedFds(const std::string& listing, const std::string& marker) {
  struct entry {
    std::string fd, target, line;
  };
  std::vector<entry> entries;
  std::vector<std::string> standard;
  for (const auto& l : lines(listing)) {
    auto arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = l.rfind(' ', arrow - 1);
    entry e{l.substr(space + 1, arrow - space - 1), l.substr(arrow + 4), l};
    if (e.fd == "0" || e.fd == "1" || e.fd == "2") {
      standard.push_back(e.target);
    } else {
      entries.push_back(e);
    }
  }
  std::vector<std::string> leaked;
  for (const auto& e : entries) {
    bool copy = std::find(standard.begin(), standard.end(), e.target) != standard.end();
    bool suspicious = e.target.rfind("pipe:", 0) == 0 || e.target.rfind("socket:", 0) == 0 ||
                      (!marker.empty() && e.target.find(marker) != std::string::npos);
    if (suspicious && !copy) leaked.push_back(e.line);
  }
  return leaked;
}

class envGuard {
 public:
  envGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  envGuard(const envGuard&) = delete;
  envGuard& operator=(const envGuard&) = delete;
  ~envGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class fakeCommands {
 public:
  fakeCommands()
      : dir_(makeDir()), path_("PATH", (dir_ / "bin").string()),
        sim_("VELASTRO_SIM", (dir_ / "sim").string()) {
    writeScript("osascript", osascriptBody());
    writeScript("pbcopy", pbcopyBody());
    writeScript("open", openBody());
  }
  fakeCommands(const fakeCommands&) = delete;
  fakeCommands& operator=(const fakeCommands&) = delete;
  ~fakeCommands() {
    releaseOpen();
    releaseOsascript();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path simDir() const { return dir_ / "sim"; }

  // One "CODE|OUTPUT|PERMISSIONS" line per osascript call, in order.
  void answers(const std::vector<std::string>& scenario) {
    std::string text;
    for (const auto& l : scenario) text += l + "\n";
    writeText(dir_ / "osa.answers", text);
  }

  void removeOsascript() { std::filesystem::remove(dir_ / "bin" / "osascript"); }
  // One dialog answered with `answer`; an empty answer means no osascript.
  void answerOnce(const std::string& answer) {
    if (answer.empty()) {
      removeOsascript();
    } else {
      answers({answer});
    }
  }
  void pbcopyExit(int code) { writeText(dir_ / "pbcopy.exit", std::to_string(code)); }
  void permissions(const std::string& content) { writeText(simDir() / "permissions", content); }

  int osaCalls() const { return count("osa.count"); }
  int pbcopyCalls() const { return count("pbcopy.count"); }
  std::string osaFile(int call, const char* what) const {
    return readText(dir_ / ("osa." + std::to_string(call) + "." + what)).value_or("");
  }
  // The script of each osascript call, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (int i = 1; i <= osaCalls(); ++i) out.push_back(osaFile(i, "arg2"));
    return out;
  }
  std::string pbcopyFile(int call, const char* what) const {
    return readText(dir_ / ("pbcopy." + std::to_string(call) + "." + what)).value_or("");
  }
  std::string openFile(const char* what) const {
    return readText(dir_ / (std::string("open.") + what)).value_or("");
  }
  bool openStarted() const { return std::filesystem::exists(dir_ / "open.started"); }
  bool openDone() const { return std::filesystem::exists(dir_ / "open.done"); }
  void releaseOpen() { writeText(dir_ / "open.release", ""); }
  void releaseOsascript() { writeText(dir_ / "osa.release", ""); }

  std::vector<std::string> events() const {
    return lines(readText(simDir() / "events").value_or(""));
  }

 private:
  static std::filesystem::path makeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velastro-cmd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    std::filesystem::path d(tmpl);
    std::filesystem::create_directories(d / "bin");
    std::filesystem::create_directories(d / "sim");
    return d;
  }

  int count(const char* file) const {
    auto t = readText(dir_ / file);
    return t ? std::atoi(t->c_str()) : 0;
  }

  std::string header() const {
    return "#!/bin/sh\nPATH=/usr/bin:/bin\nd='" + dir_.string() + "'\n";
  }

  static std::string nextCall(const std::string& name) {
    return "n=$(( $(cat \"$d/" + name + ".count\" 2>/dev/null || echo 0) + 1 ))\n"
           "echo \"$n\" > \"$d/" + name + ".count\"\n";
  }

  std::string osascriptBody() const {
    return header() + nextCall("osa") +
           "printf '%s' \"$#\" > \"$d/osa.$n.argc\"\n"
           "printf '%s' \"$1\" > \"$d/osa.$n.arg1\"\n"
           "printf '%s' \"$2\" > \"$d/osa.$n.arg2\"\n"
           "printf '%s' \"$$\" > \"$d/osa.$n.pid\"\n"
           "ls -l /proc/$$/fd > \"$d/osa.$n.fds\"\n"
           "line=$(sed -n \"${n}p\" \"$d/osa.answers\" 2>/dev/null)\n"
           "[ -n \"$line\" ] || exit 1\n"
           "IFS='|' read -r code out perms <<EOF\n$line\nEOF\n"
           "if [ \"$code\" = wait ]; then\n"
           "  i=0\n"
           "  while [ ! -e \"$d/osa.release\" ] && [ \"$i\" -lt 400 ]; do sleep 0.05; i=$((i + 1)); done\n"
           "  code=0\n"
           "fi\n"
           "case \"$perms\" in\n"
           "  '') ;;\n"
           "  none) rm -f \"$VELASTRO_SIM/permissions\" ;;\n"
           "  *) printf '%s\\n' \"$perms\" > \"$VELASTRO_SIM/permissions\" ;;\n"
           "esac\n"
           "printf '%s\\n' \"$out\"\n"
           "exit \"$code\"\n";
  }

  std::string pbcopyBody() const {
    return header() + nextCall("pbcopy") +
           "ls -l /proc/$$/fd > \"$d/pbcopy.$n.fds\"\n"
           "cat > \"$d/pbcopy.$n.in\"\n"
           "exit \"$(cat \"$d/pbcopy.exit\" 2>/dev/null || echo 0)\"\n";
  }

  std::string openBody() const {
    return header() +
           "printf '%s' \"$#\" > \"$d/open.argc\"\n"
           "printf '%s' \"$1\" > \"$d/open.arg1\"\n"
           "printf '%s' \"$$\" > \"$d/open.pid\"\n"
           "ls -l /proc/$$/fd > \"$d/open.fds\"\n"
           "touch \"$d/open.started\"\n"
           "i=0\n"
           "while [ ! -e \"$d/open.release\" ] && [ \"$i\" -lt 400 ]; do sleep 0.05; i=$((i + 1)); done\n"
           "touch \"$d/open.done\"\n";
  }

  void writeScript(const char* name, const std::string& body) {
    auto p = dir_ / "bin" / name;
    writeText(p, body);
    ::chmod(p.c_str(), 0755);
  }

  std::filesystem::path dir_;
  envGuard path_;
  envGuard sim_;
};

}  // namespace velastro::testing
