/*
 * Builds sets of test certificates by running certtool from PATH. Each set has a CA, a second CA,
 * and leaf keys and certificates for localhost: one valid, one for another name, one expired, one
 * self-signed, and one signed by the second CA. TestPki::shared makes one set per process. It uses
 * a fresh temporary folder, or a folder for the current UTC day under LUMO_TEST_PKI_CACHE, shared
 * safely between processes. ScopedTrust points SSL_CERT_FILE at one CA file for its lifetime and
 * then puts both trust variables back as they were.
 */
#include "lumo/testing/pki.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "lumo/common/format.hpp"

namespace lumo::testing {
namespace {

// Runs a program with arguments (no shell), its output discarded.
bool run(const std::vector<std::string>& args) {
  // The child sends stdout and stderr to /dev/null, then runs argv[0] found through PATH. Exit
  // code 127 marks a program that could not be started.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  // True only for a normal exit with status 0; a signal or any other code counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The stream state after writing tells whether opening and writing both worked.
  return static_cast<bool>(out);
}

// Writes an ECDSA private key to path.
Expected<void, std::string> make_key(const std::string& path) {
  if (!run({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", path})) {
    return lumo::unexpected("certtool could not make a key at " + path);
  }
  return {};
}

Expected<void, std::string> make_self_signed(const std::string& dir, const std::string& name, const std::string& tmpl) {
  // Leaves name.key, name.tmpl and name.pem in dir; issued reads a CA's files by these same names.
  auto key = dir + "/" + name + ".key";
  if (auto r = make_key(key); !r) return r;
  auto t = dir + "/" + name + ".tmpl";
  write_file(t, tmpl);
  if (!run({"certtool", "--generate-self-signed", "--load-privkey", key, "--template", t, "--outfile",
            dir + "/" + name + ".pem"})) {
    return lumo::unexpected("certtool could not make " + name);
  }
  return {};
}

Expected<void, std::string> issued(const std::string& dir, const std::string& name, const std::string& ca,
                                   const std::string& tmpl) {
  // The CA named by ca must already exist in dir, since its .pem and .key are loaded to sign.
  auto key = dir + "/" + name + ".key";
  if (auto r = make_key(key); !r) return r;
  auto t = dir + "/" + name + ".tmpl";
  write_file(t, tmpl);
  if (!run({"certtool", "--generate-certificate", "--load-privkey", key, "--load-ca-certificate",
            dir + "/" + ca + ".pem", "--load-ca-privkey", dir + "/" + ca + ".key", "--template", t, "--outfile",
            dir + "/" + name + ".pem"})) {
    return lumo::unexpected("certtool could not make " + name);
  }
  return {};
}

const char* kCaTemplate =
    "cn = \"lumo test authority\"\nca\ncert_signing_key\ncrl_signing_key\nexpiration_days = 30\n";
const char* kLocalhost =
    "cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\nip_address = \"::1\"\n"
    "tls_www_server\nsigning_key\nencryption_key\n";

// The paths of a set made in `dir`.
TestPki paths_in(const std::string& dir) {
  TestPki p;
  p.dir = dir;
  p.ca_cert = dir + "/ca.pem";
  auto pair = [&](const std::string& n) { return CertPair{dir + "/" + n + ".pem", dir + "/" + n + ".key"}; };
  p.valid = pair("valid");
  p.wrong_name = pair("wrong-name");
  p.expired = pair("expired");
  p.self_signed = pair("self-signed");
  p.unknown_ca = pair("unknown-ca");
  return p;
}

// A new set in a new folder made from `folder_template` (mkdtemp).
Expected<TestPki, std::string> create_from(std::string folder_template) {
  // mkdtemp replaces the X characters in place, so the string is copied only after the call.
  if (!mkdtemp(folder_template.data())) return lumo::unexpected(std::string("cannot make a temporary folder"));
  const std::string d = folder_template;
  // Both CAs are made before any leaf, because issued loads their files.
  if (auto r = make_self_signed(d, "ca", kCaTemplate); !r) return lumo::unexpected(r.error());
  if (auto r = make_self_signed(d, "other-ca", kCaTemplate); !r) return lumo::unexpected(r.error());
  if (auto r = issued(d, "valid", "ca", std::string(kLocalhost) + "expiration_days = 30\n"); !r) {
    return lumo::unexpected(r.error());
  }
  if (auto r = issued(d, "wrong-name", "ca",
                      "cn = \"other.invalid\"\ndns_name = \"other.invalid\"\ntls_www_server\nsigning_key\n"
                      "encryption_key\nexpiration_days = 30\n");
      !r) {
    return lumo::unexpected(r.error());
  }
  if (auto r = issued(d, "expired", "ca",
                      std::string(kLocalhost) + "activation_date = \"2020-01-01 00:00:00 UTC\"\n"
                                                "expiration_date = \"2020-06-01 00:00:00 UTC\"\n");
      !r) {
    return lumo::unexpected(r.error());
  }
  if (auto r = make_self_signed(d, "self-signed", std::string(kLocalhost) + "expiration_days = 30\n"); !r) {
    return lumo::unexpected(r.error());
  }
  if (auto r = issued(d, "unknown-ca", "other-ca", std::string(kLocalhost) + "expiration_days = 30\n"); !r) {
    return lumo::unexpected(r.error());
  }
  return paths_in(d);
}

// The set of today in the folder `root`, made by the first process that asks for it: built in a
// fresh folder beside it and renamed into place, so that every process sees a whole set or
// none. A set is valid for 30 days from the day it was made; older days are left alone.
Expected<TestPki, std::string> cached_in(const std::string& root) {
  // The folder name is the current UTC day as eight digits (year, month, day), so all processes on
  // the same day look for the same folder.
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return lumo::unexpected("cannot make " + root + ": " + ec.message());
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &utc);
  const std::string dir = root + "/" + day;
  if (!std::filesystem::exists(dir)) {
    auto fresh = create_from(root + "/new-XXXXXX");
    if (!fresh) return fresh;
    // Renaming a finished set into place means a reader never sees a half-built folder. If the day
    // folder already exists, the rename fails, so the first process keeps its set.
    if (std::rename(fresh->dir.c_str(), dir.c_str()) != 0) {
      // Another process was first, or the folder cannot be renamed: use what is there.
      if (!std::filesystem::exists(dir)) return fresh;
      std::filesystem::remove_all(fresh->dir, ec);
    }
  }
  return paths_in(dir);
}

}  // namespace

Expected<TestPki, std::string> TestPki::create() { return create_from("/tmp/lumo-pki-XXXXXX"); }

const TestPki& TestPki::shared() {
  // If the lambda throws, call_once does not mark it done, so a later call tries again.
  static std::once_flag once;
  static std::optional<TestPki> pki;
  std::call_once(once, [] {
    const char* cache = std::getenv("LUMO_TEST_PKI_CACHE");
    // An empty LUMO_TEST_PKI_CACHE is treated as unset and gives a fresh temporary set.
    auto p = cache != nullptr && *cache != '\0' ? cached_in(cache) : create();
    if (!p) throw std::runtime_error("test certificates: " + p.error());
    pki = std::move(*p);
  });
  return *pki;
}

ScopedTrust::ScopedTrust(const std::string& ca_file) {
  // Each variable is saved only if it was set, so the destructor can tell between restoring a
  // value and unsetting it.
  if (const char* f = std::getenv("SSL_CERT_FILE")) file_ = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) dir_ = d;
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  // Unsetting SSL_CERT_DIR leaves ca_file as the only trust source named by these variables.
  unsetenv("SSL_CERT_DIR");
}

ScopedTrust::~ScopedTrust() {
  if (file_) setenv("SSL_CERT_FILE", file_->c_str(), 1);
  else unsetenv("SSL_CERT_FILE");
  if (dir_) setenv("SSL_CERT_DIR", dir_->c_str(), 1);
  else unsetenv("SSL_CERT_DIR");
}

}  // namespace lumo::testing
