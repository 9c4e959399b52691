#pragma once

// Test support: a throw-away PostgreSQL 15 server for the tests of one
// program, in a temporary folder, on a free port of 127.0.0.1 and a Unix
// socket in that folder. Test code only.
//
// initdb and the server refuse to run as root; when the tests run as root the
// folder is given to the "postgres" account (created by Debian's postgresql
// package) and both run as it. The server is started directly (not through
// pg_ctl) as a child in a session of its own (out of reach of a terminal's
// Ctrl+C) that is told to quit when the test program dies, so a crashed or
// killed test leaves no server behind; a test program that ends normally stops
// it and removes the folder.
//
// Without the server programs the tests skip with a message, unless
// VESK_REQUIRE_POSTGRES=1 (set by scripts/test, which CI runs): then they fail.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "common/testing/CommandUnit.h"
#include "common/testing/TempDirUnit.h"

namespace vesk_testing {

inline const std::filesystem::path kPostgresBinDir = "/usr/lib/postgresql/15/bin";

// The run must test PostgreSQL: a missing server is a failure, not a skip.
inline bool PostgresRequired() {
  const char* value = std::getenv("VESK_REQUIRE_POSTGRES");
  return value != nullptr && std::string(value) == "1";
}

// Rows of a query as texts; nothing for NULL.
using TPgRows = std::vector<std::vector<std::optional<std::string>>>;

// Runs one statement on its own connection; texts are bound to $1, $2, ...
// *error (when given) receives the failure, empty on success.
inline TPgRows PgQuery(const std::string& connection, const std::string& sql,
                       const std::vector<std::string>& texts = {}, std::string* error = nullptr) {
  TPgRows rows;
  PGconn* conn = PQconnectdb((connection + " connect_timeout=10").c_str());
  std::vector<const char*> values;
  for (const std::string& t : texts) values.push_back(t.c_str());
  PGresult* result = nullptr;
  std::string failure;
  if (PQstatus(conn) != CONNECTION_OK) {
    failure = PQerrorMessage(conn);
  } else {
    result = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0);
    const ExecStatusType kind = PQresultStatus(result);
    if (kind != PGRES_TUPLES_OK && kind != PGRES_COMMAND_OK) {
      failure = PQresultErrorMessage(result);
    } else {
      for (int r = 0; r < PQntuples(result); ++r) {
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < PQnfields(result); ++c) {
          if (PQgetisnull(result, r, c) != 0) {
            row.emplace_back();
          } else {
            row.emplace_back(std::string(PQgetvalue(result, r, c),
                                         static_cast<size_t>(PQgetlength(result, r, c))));
          }
        }
        rows.push_back(std::move(row));
      }
    }
  }
  PQclear(result);
  PQfinish(conn);
  if (error != nullptr) *error = failure;
  return rows;
}

class TPostgresCluster {
 public:
  // Creates the cluster and starts the server; Error() says why when it failed.
  TPostgresCluster() { error_ = Create(); }
  ~TPostgresCluster() { Stop(); }
  TPostgresCluster(const TPostgresCluster&) = delete;
  TPostgresCluster& operator=(const TPostgresCluster&) = delete;

  const std::string& Error() const { return error_; }
  // The server programs are not installed.
  bool Missing() const { return missing_; }
  uint16_t Port() const { return port_; }
  const std::filesystem::path& Folder() const { return dir_.Path(); }

  // A connection string for 127.0.0.1 (the superuser unless told otherwise).
  std::string Connection(const std::string& database, const std::string& user = "postgres") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database + " user=" + user;
  }

  // A fresh, empty database of its own; returns its connection string.
  std::string NewDatabase() {
    const std::string name = "vesk_" + std::to_string(++databases_);
    std::string error;
    PgQuery(Connection("postgres"), "create database " + name, {}, &error);
    if (!error.empty()) throw std::runtime_error("create database: " + error);
    return Connection(name);
  }

  // Starts the server on the same port and waits until it answers. False
  // (with Error() set) when it did not come up within 60 s.
  bool Start() {
    if (pid_ > 0) return true;
    std::vector<std::string> args = {(kPostgresBinDir / "postgres").string(),
                                     "-D",
                                     Data(),
                                     "-p",
                                     std::to_string(port_),
                                     "-k",
                                     dir_.Path().string(),
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-c",
                                     "fsync=off",
                                     "-c",
                                     "synchronous_commit=off",
                                     "-c",
                                     "full_page_writes=off",
                                     "-c",
                                     "max_connections=60",
                                     "-c",
                                     "shared_buffers=16MB",
                                     "-c",
                                     "logging_collector=off"};
    pid_ = Spawn(args, dir_ / "server.log", /*ownSession=*/true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "the PostgreSQL server ended at start: " + ReadFileBytes(dir_ / "server.log");
        return false;
      }
      if (PQping((Connection("postgres") + " connect_timeout=2").c_str()) == PQPING_OK) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the PostgreSQL server did not answer within 60 s";
    Stop();
    return false;
  }

  // Stops the server (fast shut-down: sessions are ended) and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    Thaw();  // a frozen server could not shut down
    kill(pid_, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t child : ChildrenOf(pid_)) kill(child, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Every process of the server stops (or goes on): a server that accepts
  // connections but never answers. The server's processes each lead a process
  // group of their own, so they are found one by one.
  void Freeze() {
    if (pid_ <= 0) return;
    kill(pid_, SIGSTOP);  // first, so that it starts no new process
    for (const pid_t child : ChildrenOf(pid_)) kill(child, SIGSTOP);
  }
  void Thaw() {
    if (pid_ <= 0) return;
    for (const pid_t child : ChildrenOf(pid_)) kill(child, SIGCONT);
    kill(pid_, SIGCONT);
  }

 private:
  std::string Data() const { return (dir_ / "data").string(); }

  // Returns the reason when the cluster cannot be made, else "".
  std::string Create() {
    for (const char* program : {"initdb", "postgres"}) {
      if (access((kPostgresBinDir / program).c_str(), X_OK) != 0) {
        missing_ = true;
        return "PostgreSQL 15 server programs not found in " + kPostgresBinDir.string() +
               " (Debian package postgresql, installed by scripts/setup)";
      }
    }
    if (geteuid() == 0) {
      const passwd* account = getpwnam("postgres");
      if (account == nullptr) return "no account \"postgres\" to run the server as";
      uid_ = account->pw_uid;
      gid_ = account->pw_gid;
      if (chown(dir_.Path().c_str(), uid_, gid_) != 0) return "cannot give the folder to postgres";
    } else {
      uid_ = geteuid();
      gid_ = getegid();
    }
    const pid_t initdb =
        Spawn({(kPostgresBinDir / "initdb").string(), "-D", Data(), "-U", "postgres", "-A", "trust",
               "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
              dir_ / "initdb.log", /*ownSession=*/false);
    int status = 0;
    if (waitpid(initdb, &status, 0) != initdb || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "initdb failed: " + ReadFileBytes(dir_ / "initdb.log");
    }
    // vesk_desk signs in over TCP with a password (from a password file);
    // everything else is trusted.
    const std::filesystem::path hba = dir_ / "data" / "pg_hba.conf";
    WriteFileBytes(hba,
                   "local all all trust\n"
                   "host all vesk_desk 127.0.0.1/32 scram-sha-256\n"
                   "host all all 127.0.0.1/32 trust\n");
    if (chown(hba.c_str(), uid_, gid_) != 0) return "cannot give pg_hba.conf to postgres";
    // A port that another program takes between the choice and the server's
    // bind makes the server end at start: it is then tried on another one.
    for (int attempt = 1;; ++attempt) {
      port_ = FreePort();
      const size_t logged = ReadFileQuietly((dir_ / "server.log").string()).value_or("").size();
      if (Start()) return "";
      const std::string log = ReadFileQuietly((dir_ / "server.log").string()).value_or("");
      const bool portTaken = log.find("Address already in use", logged) != std::string::npos;
      if (!portTaken || attempt == kPortAttempts) return error_;
    }
  }

 public:
  // The processes whose parent is `parent`, from `procRoot` (/proc). A process
  // that ends during the scan, so that its entry can no longer be read, is
  // not one of them. Never throws but for memory.
  static std::vector<pid_t> ChildrenOf(pid_t parent,
                                       const std::filesystem::path& procRoot = "/proc") {
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
      const std::optional<std::string> stat = ReadFileQuietly((it->path() / "stat").string());
      if (!stat) continue;
      const size_t close = stat->rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
        children.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return children;
  }

 private:
  static constexpr int kPortAttempts = 5;

  // Starts `args` as the cluster's owner with its output in `log`.
  pid_t Spawn(const std::vector<std::string>& args, const std::filesystem::path& log,
              bool ownSession) const {
    // Everything the child needs is made before fork: it only makes system calls.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string lcAll = "LC_ALL=C";
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {lcAll.data(), path.data(), nullptr};
    const std::string logPath = log.string();
    const pid_t parent = getpid();
    const bool dropRoot = geteuid() == 0;
    const uid_t uid = uid_;
    const gid_t gid = gid_;

    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (ownSession) setsid();
    if (dropRoot && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
      _exit(126);
    }
    // Set after the change of account, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (getppid() != parent) _exit(125);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) _exit(124);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }

  TTempDir dir_;
  std::string error_;
  bool missing_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

// The program's one cluster, made on first use (from the test's main thread),
// stopped and removed when the program ends.
struct TSharedCluster {
  TPostgresCluster* Cluster = nullptr;  // null when it cannot run
  bool Missing = false;                 // the server programs are not installed
  std::string Why;
};

inline TSharedCluster SharedPostgresCluster() {
  static const std::unique_ptr<TPostgresCluster> cluster = std::make_unique<TPostgresCluster>();
  TSharedCluster shared;
  shared.Missing = cluster->Missing();
  shared.Why = cluster->Error();
  if (shared.Why.empty()) shared.Cluster = cluster.get();
  return shared;
}

}  // namespace vesk_testing

// In a test body or SetUp: binds `var` to the shared cluster, or skips the test
// (server programs missing on a developer machine) or fails it (missing under
// VESK_REQUIRE_POSTGRES=1, or any other reason it cannot run).
#define VESK_NEED_POSTGRES(var)                                                               \
  const ::vesk_testing::TSharedCluster var##Shared = ::vesk_testing::SharedPostgresCluster(); \
  if (var##Shared.Cluster == nullptr) {                                                       \
    if (var##Shared.Missing && !::vesk_testing::PostgresRequired()) {                         \
      GTEST_SKIP() << var##Shared.Why;                                                        \
    }                                                                                         \
    FAIL() << var##Shared.Why;                                                                \
  }                                                                                           \
  ::vesk_testing::TPostgresCluster& var = *var##Shared.Cluster
