// The certificates of the TLS tests (scripts/test-certs.sh): the directory GBT_TEST_CERTS names (the
// brokers' run made them, and the brokers present them), else one made for this process on first use.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fakes {

// The directory holding ca.pem, server.pem/.key, client.pem/.key, other-ca.pem, other-server.pem/.key,
// mismatch.key and garbage.pem; empty when they could not be made.
inline std::string TestCerts() {
  static const std::string dir = [] {
    if (const char* env = std::getenv("GBT_TEST_CERTS"); env != nullptr && *env != '\0') return std::string(env);
    namespace fs = std::filesystem;
    fs::path script = fs::path(__FILE__).parent_path() / ".." / ".." / "scripts" / "test-certs.sh";
    std::string out = (fs::temp_directory_path() / ("gbt-certs-" + std::to_string(getpid()))).string();
    std::string cmd = "bash '" + script.string() + "' '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    static const struct Remove {
      std::string path;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } made{out};
    return out;
  }();
  return dir;
}

}  // namespace fakes
