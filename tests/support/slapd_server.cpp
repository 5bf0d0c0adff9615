#include "tests/support/slapd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace guard::testing {
namespace {

constexpr const char* kSchemaDirectory = "/etc/ldap/schema";
constexpr const char* kModuleDirectory = "/usr/lib/ldap";
constexpr int kStartAttempts = 5;

// A port nothing listens on now; slapd binds it right after.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::string Configuration(const TempDir& dir, bool tls) {
  const std::string certificate =
      tls ? "TLSCertificateFile " + dir.File("server.pem") + "\nTLSCertificateKeyFile " + dir.File("server.key") + "\n"
          : "";
  return std::string("include ") + kSchemaDirectory + "/core.schema\n" + "include " GUARD_SOURCE_DIR +
         "/data/ldap/pelorine.schema\n" + certificate + "pidfile " + dir.File("slapd.pid") + "\n" + "argsfile " +
         dir.File("slapd.args") + "\n" + "modulepath " + kModuleDirectory + "\n" + "moduleload back_mdb\n" +
         "database mdb\n" + "maxsize 10485760\n" + "suffix \"" + SlapdServer::kSuffix + "\"\n" + "rootdn \"" +
         SlapdServer::kWriter + "\"\n" + "rootpw " + SlapdServer::kWriterPassword + "\n" + "directory " +
         dir.File("db") + "\n" + "access to * by dn.exact=\"" + SlapdServer::kWriter + "\" write by * read\n";
}

}  // namespace

std::string SlapdServer::Program() {
  for (const char* path : {"/usr/sbin/slapd", "/usr/local/sbin/slapd"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

SlapdServer::~SlapdServer() {
  Stop();
  if (port_ == 0) return;
  for (const std::string& setting : Environment()) unsetenv(setting.substr(0, setting.find('=')).c_str());
}

std::vector<std::string> SlapdServer::Environment() const {
  std::vector<std::string> environment = Settings();
  if (tls_) {
    environment.push_back("LDAPTLS_CACERT=" + CertificateFile());
    environment.push_back("LDAPTLS_REQCERT=demand");
  }
  return environment;
}

bool SlapdServer::Start(std::string& why) {
  const std::string program = Program();
  if (program.empty()) {
    why = "slapd is not installed";
    return false;
  }
  std::filesystem::create_directories(dir_.File("db"));
  if (tls_) {
    const ChildResult made =
        RunProgram({Tool("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir_.File("server.key"),
                    "-out", CertificateFile()});
    if (made.exit_code != 0) {
      why = "no certificate for the server: " + made.output;
      return false;
    }
  }
  dir_.Write("slapd.conf", Configuration(dir_, tls_));
  for (int attempt = 0; attempt < kStartAttempts && pid_ < 0; ++attempt) {
    port_ = FreePort();
    const std::string listen = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    const std::string log = dir_.File("slapd.log");
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen(log.c_str(), "a", stderr);
      execl(program.c_str(), "slapd", "-d", "0", "-h", listen.c_str(), "-f", dir_.File("slapd.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      if (Accepts(port_)) {
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) {
    why = "slapd did not start: " + dir_.Read("slapd.log");
    return false;
  }
  const std::string base = std::string("dn: ") + kSuffix +
                           "\nobjectClass: dcObject\nobjectClass: organization\no: example\ndc: example\n\n"
                           "dn: dc=PLRPublicKey," +
                           kSuffix + "\nobjectClass: dcObject\nobjectClass: organizationalUnit\nou: keys\n"
                                     "dc: PLRPublicKey\n";
  const ChildResult added = Add(base);
  if (added.exit_code != 0) {
    why = "the base entries were not added: " + added.output;
    return false;
  }
  for (const std::string& setting : Environment()) {
    const size_t eq = setting.find('=');
    setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
  }
  return true;
}

void SlapdServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::string> SlapdServer::Settings() const {
  return {"PELORINE_LDAP_SERVER_ADDRESS=127.0.0.1", "PELORINE_LDAP_SERVER_PORT=" + std::to_string(port_),
          std::string("PELORINE_LDAP_SUFFIX=") + kSuffix};
}

std::string SlapdServer::EntryName(const std::string& name) {
  return "cn=" + name + ",dc=PLRPublicKey," + kSuffix;
}

ChildResult SlapdServer::Add(const std::string& ldif) const {
  return RunProgram({Tool("ldapadd"), "-x", "-H", Uri(), "-D", kWriter, "-w", kWriterPassword}, ldif);
}

ChildResult SlapdServer::Delete(const std::string& dn) const {
  return RunProgram({Tool("ldapdelete"), "-x", "-H", Uri(), "-D", kWriter, "-w", kWriterPassword, dn});
}

ChildResult SlapdServer::Search(const std::string& base, const std::string& filter) const {
  return RunProgram({Tool("ldapsearch"), "-x", "-LLL", "-o", "ldif-wrap=no", "-H", Uri(), "-b", base, filter});
}

}  // namespace guard::testing
