// Process entry on Linux: the job window when a display is available, the
// terminal view otherwise. The window toolkit lives in a module opened only when
// the window is about to be shown, so a headless run never loads it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "job/command_line.h"
#include "platform/posix_filesystem.h"
#include "window/terminal_view.h"
#include "window/window_module.h"

namespace {

bool DisplayNamed() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The window module sits beside the executable.
std::string WindowModulePath() {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return kWindowModuleFile;
  self.resize(static_cast<size_t>(length));
  const size_t slash = self.rfind('/');
  return self.substr(0, slash + 1) + kWindowModuleFile;
}

// Runs the job in the window; kWindowUnavailable when the module or the display
// cannot be opened.
int RunInWindow(int argc, char** argv, const std::vector<NativeString>& arguments,
                FileSystemPort& fs) {
  void* module = dlopen(WindowModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return kWindowUnavailable;
  const auto entry = reinterpret_cast<WindowEntry>(dlsym(module, kWindowEntryName));
  if (entry == nullptr) return kWindowUnavailable;
  // The module stays loaded until the process ends: toolkits do not unload cleanly.
  return entry(argc, argv, &arguments, &fs);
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
  auto fs = std::make_unique<PosixFileSystem>();
  const std::vector<NativeString> arguments = NonEmptyArguments(argc, argv);
  if (DisplayNamed()) {
    // The window takes a while to start; the source's listings are read
    // meanwhile, on a second core, for the survey that follows.
    if (arguments.size() == 2) fs->ListAhead(arguments[0], arguments[1]);
    const int status = RunInWindow(argc, argv, arguments, *fs);
    if (status != kWindowUnavailable) EndAfterWindow(std::move(fs), status);
  }
  TerminalView view(*fs, arguments, stdout, isatty(STDOUT_FILENO) == 1);
  return view.Run();
}
