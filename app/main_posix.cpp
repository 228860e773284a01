// Process entry on Linux: makes the file system and the view, the job window
// when a display is available and the terminal view otherwise, and runs the
// job. The window toolkit lives in a module opened only where a display is
// named, so a headless run never loads it; there the job starts first and the
// module opens while the job already works.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/command_line.h"
#include "app/run_copy_job.h"
#include "app/usage.h"
#include "platform/posix/file_system.h"
#include "window/job_window.h"
#include "window/terminal_view.h"
#include "window/window_module.h"

namespace {

bool DisplayNamed() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The window module sits beside the program in a build tree, and in the
// program's own library folder once installed (bin/../lib/tervik), found from
// where the program itself is, so a build tree and any install prefix work.
std::string WindowModulePath() {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return kWindowModuleFile;
  self.resize(static_cast<size_t>(length));
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  const std::string beside = folder + kWindowModuleFile;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + TERVIK_MODULE_DIR_FROM_PROGRAM + "/" + kWindowModuleFile;
}

// The job window from the window module, when the module and a display can be
// opened; else an empty OpenedWindow.
OpenedWindow OpenWindow(int argc, char** argv) {
  void* module = dlopen(WindowModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return {};
  const auto entry = reinterpret_cast<OpenWindowEntry>(dlsym(module, kOpenWindowEntryName));
  if (entry == nullptr) return {};
  // The module stays loaded until the process ends: toolkits do not unload cleanly.
  return entry(argc, argv);
}

// The ahead work (threads that query, list and fill ahead of the walk) is on
// unless TERVIK_WORK_AHEAD is "0"; tests and the benchmark compare both ways.
PosixFileSystem::Options FileSystemOptions() {
  PosixFileSystem::Options options;
  const char* workAhead = std::getenv("TERVIK_WORK_AHEAD");
  if (workAhead != nullptr && std::string(workAhead) == "0") options.workAhead = false;
  return options;
}

// Ends the process after the window has run: the file system's own ending
// (directory modes held back) and the standard streams are finished here, but
// not the toolkit libraries' clean-up at exit, which would take longer than the
// rest of the ending and leaves nothing behind that the system does not free.
[[noreturn]] void EndAfterWindow(std::unique_ptr<PosixFileSystem> fs, int status) {
  fs.reset();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized build still looks for leaks, as it would have at exit.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    switch (SelfQueryOf(argv[1])) {
      case SelfQuery::kHelp:
        std::fputs(HelpText().c_str(), stdout);
        return 0;
      case SelfQuery::kVersion:
        std::fputs(VersionText().c_str(), stdout);
        return 0;
      case SelfQuery::kNone:
        break;
    }
  }
  auto fs = std::make_unique<PosixFileSystem>(FileSystemOptions());
  const std::vector<NativeString> arguments = NonEmptyArguments(argc, argv);
  // The source's listings are read from now on, on a second core, for the
  // survey that follows.
  if (arguments.size() == 2) fs->ListAhead(arguments[0], arguments[1]);
  if (DisplayNamed()) {
    // The job starts at once, on a thread of its own, while the window's
    // toolkit starts here; where no window opens, the terminal view takes over
    // what the job has reported so far.
    JobWindowRelay relay;
    // Without a sound server the tone becomes the display's bell.
    fs->SetBellFallback([&relay] { relay.RingBell(); });
    std::optional<TerminalView> terminal;
    const int status = RunCopyJobWhileViewOpens(relay, *fs, arguments, [&]() -> OpenedView {
      const OpenedWindow opened = OpenWindow(argc, argv);
      if (opened.window != nullptr) return {opened.window, opened.ringBell};
      terminal.emplace(stdout, isatty(STDOUT_FILENO) == 1);
      return {&*terminal};
    });
    fs->SetBellFallback(nullptr);
    // Without the terminal view standing in, the window opened.
    if (!terminal) EndAfterWindow(std::move(fs), status);
    return status;
  }
  TerminalView view(stdout, isatty(STDOUT_FILENO) == 1);
  return RunCopyJob(view, *fs, arguments);
}
