// vesk-pms-check --fias: the FIAS check against the real VeskDoorLock in both
// of its link's modes, the key coder it names, each way of getting no answer
// with its exit status, and a bad command line.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "tools/FiasCheckUnit.h"

namespace {

using namespace std::chrono_literals;

// A loopback listener that accepts one connection and then closes it at once
// or keeps it without a word.
class TMutePeer {
 public:
  // Port 0 in the zeroed address makes the kernel choose a free port, and getsockname reads it
  // back for Port(). The socket already listens when the constructor returns, so a client that
  // connects before the thread reaches accept waits in the backlog instead of being refused.
  explicit TMutePeer(bool closeAtOnce) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 2);
    socklen_t length = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, closeAtOnce] {
      // Blocks until a client connects or the destructor shuts the listener down. In the second
      // case conn is -1, so a read fails at once and the thread ends.
      const int conn = accept(fd_, nullptr, nullptr);
      if (!closeAtOnce) {
        char buffer[256];
        // Discards what arrives and never answers. The loop ends when the client closes its side,
        // so a client that waits for an answer has to run into its own time limit.
        while (read(conn, buffer, sizeof buffer) > 0) {
        }
      }
      close(conn);
    });
  }
  ~TMutePeer() {
    // The shutdown wakes an accept that is still waiting; without it join would hang when no
    // client ever came. The descriptor is closed only after the join, so the thread cannot meet
    // its number reused for something else.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  TMutePeer(const TMutePeer&) = delete;
  TMutePeer& operator=(const TMutePeer&) = delete;
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Runs the built tool as a separate process, against a real desk or a TMutePeer. The desk lives in
// app_ and the tool's captured output in dir_.
class FiasCheckToolTest : public testing::Test {
 protected:
  void SetUp() override { vesk_testing::InstallPrograms(app_.Path()); }
  // Runs after a failed ASSERT too, so a desk does not outlive its test.
  void TearDown() override { server_.Kill(); }

  // The shell splits `args`, so a value with a space or a | must carry its own quotes. Each call
  // replaces out_ and err_. The wait status is decoded, so an exit with 5 gives 5, and an end by a
  // signal gives -1.
  int Run(const std::string& args) {
    const std::string cmd = (vesk_testing::BinDir() / "vesk-pms-check").string() + " " + args +
                            " >" + (dir_ / "out").string() + " 2>" + (dir_ / "err").string() +
                            " </dev/null";
    const int status = std::system(cmd.c_str());
    out_ = ReadFileBytes(dir_ / "out");
    err_ = ReadFileBytes(dir_ / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts VeskDoorLock with [FiasLink] `fiasLines` and Port `fiasPort`.
  bool StartDesk(const std::string& fiasLines, uint16_t fiasPort) {
    return server_
        .StartOnFreePort(app_.Path(),
                         [&](uint16_t p) {
                           // `fiasLines` comes last and so falls into [FiasLink]; each of its
                           // lines needs its own line end.
                           WriteFileBytes(app_ / "Option.ini",
                                          "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                                              "\r\n[FiasLink]\r\nPort=" + std::to_string(fiasPort) +
                                              "\r\n" + fiasLines);
                         })
        .has_value();
  }

  TTempDir dir_;
  TTempDir app_;
  vesk_testing::TServerProcess server_;
  std::string out_;
  std::string err_;
};

TEST_F(FiasCheckToolTest, ChecksADeskWhoseLinkListens) {
  const uint16_t fiasPort = vesk_testing::FreePort();
  ASSERT_TRUE(StartDesk("Mode=listen\r\n", fiasPort));
  // The desk can be up before its link listens, so this polls for about 5 s (500 times 10 ms). On
  // a timeout the test goes on and the check below fails.
  for (int i = 0; i < 500 && !vesk_testing::ListensOn(server_.Pid(), fiasPort); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Run("--fias 127.0.0.1 " + std::to_string(fiasPort)), 0) << err_;
  // A blank card lies on the simulated encoder: the read answers RY.
  EXPECT_EQ(out_.rfind("FIAS< <STX>KZ|ASRY|CTCard not read, retry|KC|WSPMS-CHECK|DA", 0), 0u)
      << out_;
  EXPECT_NE(out_.find(") to 127.0.0.1:" + std::to_string(fiasPort) + "\n"), std::string::npos);
  EXPECT_NE(out_.find("\nround trip "), std::string::npos);

  // Beside the desk the tool finds the link's port in its Option.ini.
  std::filesystem::copy_file(vesk_testing::BinDir() / "vesk-pms-check", app_ / "vesk-pms-check");
  // Run would start the tool from BinDir, so this copy is started directly, without HOST or PORT.
  const std::string beside =
      (app_ / "vesk-pms-check").string() + " --fias >" + (dir_ / "beside").string() + " 2>&1";
  const int status = std::system(beside.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes(dir_ / "beside");
  const auto stopped = server_.Signal(SIGTERM);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(WEXITSTATUS(*stopped), 0);
}

TEST_F(FiasCheckToolTest, TheKeyCoderGivenIsNamedInTheKz) {
  const uint16_t fiasPort = vesk_testing::FreePort();
  ASSERT_TRUE(StartDesk("Mode=listen\r\nKeyCoder=7\r\n", fiasPort));
  for (int i = 0; i < 500 && !vesk_testing::ListensOn(server_.Pid(), fiasPort); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string desk = " 127.0.0.1 " + std::to_string(fiasPort);
  // The answer repeats the coder as it was sent: 07 matches the desk's 7 but comes back as KC07.
  const std::pair<std::string, std::string> cases[] = {
      // The desk's own encoder (by value, as it compares all-digit coders).
      {"--key-coder 07", "FIAS< <STX>KZ|ASRY|CTCard not read, retry|KC07|WSPMS-CHECK|DA"},
      {"--key-coder 8", "FIAS< <STX>KZ|ASUR|CTOther key coder|KC8|WSPMS-CHECK|DA"},
      {"--key-coder \"FO 2\"", "FIAS< <STX>KZ|ASUR|CTOther key coder|KCFO 2|WSPMS-CHECK|DA"},
  };
  for (const auto& [args, answer] : cases) {
    SCOPED_TRACE(args);
    // A refusal (ASUR) also exits with 0, because the desk did answer.
    EXPECT_EQ(Run("--fias " + args + desk), 0) << err_;
    EXPECT_EQ(out_.rfind(answer, 0), 0u) << out_;
  }
}

TEST_F(FiasCheckToolTest, PlaysThePmsServerForADeskWhoseLinkConnects) {
  const uint16_t pmsPort = vesk_testing::FreePort();
  // Run blocks until the tool ends, so it needs its own thread while the desk starts. It fills
  // out_ and err_ there, which may be read only after check.get().
  auto check = std::async(std::launch::async, [&] {
    return Run("--fias --listen " + std::to_string(pmsPort) + " -t 20");
  });
  std::this_thread::sleep_for(300ms);  // the check listens first
  ASSERT_TRUE(StartDesk("Mode=connect\r\nHost=127.0.0.1\r\n", pmsPort));
  EXPECT_EQ(check.get(), 0) << err_;
  EXPECT_EQ(out_.rfind("FIAS< <STX>KZ|AS", 0), 0u) << out_;
  EXPECT_NE(out_.find(") to 127.0.0.1:"), std::string::npos);
}

TEST_F(FiasCheckToolTest, EachWayOfGettingNoAnswerHasItsExitStatus) {
  {
    // Closing with the request unread can reach the tool as a reset rather than a plain end, so
    // the message is matched no further than "was".
    TMutePeer closing(true);
    EXPECT_EQ(Run("--fias 127.0.0.1 " + closing.Port()), 5);
    EXPECT_NE(err_.find("the connection was"), std::string::npos) << err_;
  }
  {
    TMutePeer silent(false);
    EXPECT_EQ(Run("--fias -t 0.5 127.0.0.1 " + silent.Port()), 4);
    EXPECT_NE(err_.find("nothing came within the time"), std::string::npos) << err_;
  }
  // No program listens on this port, so loopback refuses the connection at once.
  const uint16_t nothing = vesk_testing::FreePort();
  EXPECT_EQ(Run("--fias 127.0.0.1 " + std::to_string(nothing)), 3);
  EXPECT_NE(err_.find("connection refused"), std::string::npos) << err_;
  EXPECT_EQ(Run("--fias --listen " + std::to_string(vesk_testing::FreePort()) + " -t 0.3"), 4);
  EXPECT_EQ(err_, "vesk-pms-check: no desk connected within the time\n");
}

TEST_F(FiasCheckToolTest, ABadCommandLineConnectsNowhere) {
  // The file exists, so the --request case can fail only for its combination with --fias.
  WriteFileBytes(dir_ / "r.xml", "<a/>");
  // The coder cases sit just outside the limits: nine characters, none, and one containing |. The
  // single quotes keep the shell from dropping the empty value or treating | as a pipe.
  const std::pair<std::string, std::string> cases[] = {
      {"--listen 5010", "--listen needs --fias"},
      {"--fias -r " + (dir_ / "r.xml").string(), "--request is for the XML link, not with --fias"},
      {"--fias --listen 5010 127.0.0.1", "--listen takes no HOST or PORT"},
      {"--fias --listen 0", "--listen needs a port number from 1 to 65535: 0"},
      {"--key-coder 1", "--key-coder needs --fias"},
      {"--fias --key-coder 123456789",
       "--key-coder needs 1 to 8 printable ASCII characters other than |: 123456789"},
      {"--fias --key-coder ''",
       "--key-coder needs 1 to 8 printable ASCII characters other than |: "},
      {"--fias --key-coder 'A|B'",
       "--key-coder needs 1 to 8 printable ASCII characters other than |: A|B"},
  };
  for (const auto& [args, problem] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err_.rfind("vesk-pms-check: " + problem, 0), 0u) << err_;
  }
}

}  // namespace
