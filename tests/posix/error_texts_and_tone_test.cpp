// The system's error texts as the layer gives them, and the tone: through a
// running sound server, or the bell fallback where there is none.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

TEST(ErrorTextTest, SystemTextsWithTrailingBlanksAndPeriodsCut) {
  PosixFileSystem fs(RunOptions());
  EXPECT_EQ(fs.ErrorText(OperationError::System(ENOENT)), "No such file or directory");
  EXPECT_EQ(fs.ErrorText(OperationError::System(ENOSPC)), "No space left on device");
  for (int code = 1; code < 140; ++code) {
    const std::string text = fs.ErrorText(OperationError::System(code));
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_TRUE(static_cast<unsigned char>(text.back()) > ' ' && text.back() != '.') << text;
  }
  EXPECT_NE(fs.ErrorText(OperationError::System(99999)).find("99999"), std::string::npos);
}

TEST(BeepTest, WithoutASoundServerTheBellFallbackRings) {
  PosixFileSystem fs(RunOptions());
  int rings = 0;
  fs.SetBellFallback([&] { ++rings; });
  {
    ScopedEnvironment server("PULSE_SERVER", nullptr);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
    fs.Beep(400, 100);
  }
  EXPECT_EQ(rings, 1);
  {
    // A named server that does not answer: the library is tried and fails at
    // once. A long tone gives the failed attempt ample time on a busy machine.
    ScopedEnvironment server("PULSE_SERVER", "unix:/nonexistent-tervik-socket");
    fs.Beep(440, 3000);
  }
  EXPECT_EQ(rings, 2);
  PosixFileSystem silent(RunOptions());
  ScopedEnvironment server("PULSE_SERVER", nullptr);
  ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
  silent.Beep(400, 100);  // no fallback: returns quietly
}

TEST(BeepTest, PlaysThroughARunningSoundServer) {
  const char* const kServer = "/usr/bin/pulseaudio";
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << "no sound server installed (" << kServer << ")";
  char runtime[] = "/tmp/tervik-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  // A private server with a sink that plays into nothing.
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    setenv("HOME", runtime, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(kServer, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
          "-L", "module-null-sink", "-L", "module-native-protocol-unix",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socket = std::string(runtime) + "/pulse/native";
  for (int wait = 0; wait < 200 && access(socket.c_str(), F_OK) != 0; ++wait) usleep(50000);
  const bool started = access(socket.c_str(), F_OK) == 0;
  if (started) {
    PosixFileSystem fs(RunOptions());
    int rings = 0;
    fs.SetBellFallback([&] { ++rings; });
    ScopedEnvironment noServer("PULSE_SERVER", nullptr);
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime);
    fs.Beep(400, 100);
    EXPECT_EQ(rings, 0) << "the server did not take the tone";
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  const int fd = open(runtime, O_RDONLY | O_DIRECTORY);
  RemoveEntries(fd);
  close(fd);
  rmdir(runtime);
  if (!started) GTEST_SKIP() << "the sound server did not start";
}

}  // namespace
}  // namespace posix_test
