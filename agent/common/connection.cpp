#include "connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace velastro {
namespace {

class connectionCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velastro.connection"; }
  std::string message(int) const override { return "bağlantı yok"; }
};

const connectionCategory& category() {
  static const connectionCategory c;
  return c;
}

std::string envValue(const envLookup& env, const char* name) {
  const char* v = env(name);
  return v ? std::string(v) : std::string();
}

// The user's configuration directory, or empty when HOME is unknown.
std::filesystem::path configDir(const envLookup& env) {
  const std::string home = envValue(env, "HOME");
#ifdef __APPLE__
  if (home.empty()) return {};
  return std::filesystem::path(home) / "Library" / "Application Support";
#else
  // The simulated Mac uses the desktop's configuration home.
  const std::string xdg = envValue(env, "XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config";
#endif
}

// mkdir -p with 0700 for every directory it creates; errors are left to the
// later file operations to surface.
void makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    if (part == "/" || part.empty()) continue;
    ::mkdir(p.c_str(), 0700);
  }
}

std::error_code lastError() { return {errno, std::generic_category()}; }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::error_code noConnectionError() { return {1, category()}; }

std::filesystem::path idFile(const envLookup& env) {
  std::filesystem::path base = configDir(env);
  if (base.empty()) {
    const std::string tmp = envValue(env, "TMPDIR");
    base = tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
  }
  const std::filesystem::path dir = base / "Velastro";
  makeDirs(dir);
  return dir / "id.txt";
}

std::filesystem::path idFile() {
  return idFile([](const char* name) { return std::getenv(name); });
}

std::error_code storeID(const std::filesystem::path& file, const std::string& id) {
  std::string temp = (file.parent_path() / ".id.txt.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) return lastError();
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0 || !writeAll(fd, id) || ::fsync(fd) != 0) ec = lastError();
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec && ::rename(temp.c_str(), file.c_str()) != 0) ec = lastError();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

std::error_code storeID(const std::string& id) { return storeID(idFile(), id); }

std::error_code write(app& a, int type, std::span<const std::uint8_t> data) {
  std::lock_guard lock(a.wmu);
  if (!a.conn) return noConnectionError();
  return a.conn->write(type, data, connectionTiming{}.writeLimit);
}

void writeText(app& a, const msg& m) {
  const std::string text = encode(m);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  (void)write(a, 1, std::span<const std::uint8_t>(bytes, text.size()));
}

}  // namespace velastro
