// The real job window under Xvfb: the tervik program is started on a private
// virtual display, driven from outside with xdotool and X client messages, and
// read back through the X server and the window's test report
// (TERVIK_WINDOW_REPORT), which holds what the controls show.
//
// While a test acts on a running copy it holds the copy's reads in the kernel
// (fanotify), so that its click or close request reaches the window before the
// copy can end, and lets it go on afterwards; nothing here depends on how fast
// anything runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tree_fixture.h"

// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Report = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// In a sanitized build, leaks count only in our own code, not in the memory the
// toolkit's libraries keep until the process ends.
const std::string kLeakOptions = "LSAN_OPTIONS=suppressions=" TERVIK_LSAN_SUPPRESSIONS;

// A guard against a hung program, not a measure of speed: far above any run here.
constexpr auto kHangGuard = std::chrono::seconds(120);

bool ExecutableOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Environment of the child: ours with `changes` put over it, later ones over
// earlier ones: "NAME=value" sets a variable, a bare "NAME" takes it out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> variables;  // name -> "NAME=value"
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    variables[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& change : changes) {
    const size_t equals = change.find('=');
    if (equals == std::string::npos) {
      variables.erase(change);
    } else {
      variables[change.substr(0, equals)] = change;
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, text] : variables) result.push_back(text);
  return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts a program; output goes to `logPath`.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, Pointers(argv).data(),
                                  Pointers(env).data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private X server for the whole test program, on a display number it picks
// itself, so that parallel test programs and other users never share one.
class VirtualDisplay {
 public:
  // Started at the first call.
  static VirtualDisplay* Get() {
    if (instance_ == nullptr) instance_ = new VirtualDisplay();
    return instance_;
  }
  static void StopIfStarted() {
    if (instance_ != nullptr) instance_->Stop();
  }
  // A server of its own, for a test that needs one nothing else has used.
  static std::unique_ptr<VirtualDisplay> Fresh() {
    return std::unique_ptr<VirtualDisplay>(new VirtualDisplay());
  }
  ~VirtualDisplay() {
    if (holder_ != nullptr) XCloseDisplay(holder_);
    Stop();
  }
  bool Running() const { return pid_ > 0; }
  const std::string& Name() const { return name_; }
  const std::string& WhyNot() const { return whyNot_; }
  void Stop() {
    if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  VirtualDisplay() {
    if (!ExecutableOnPath("Xvfb")) {
      whyNot_ = "Xvfb is not installed (package xvfb)";
      return;
    }
    if (!ExecutableOnPath("xdotool")) {
      whyNot_ = "xdotool is not installed (package xdotool)";
      return;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      whyNot_ = "no pipe for Xvfb's display number";
      return;
    }
    // -terminate: the server ends with its last client, at the latest with the
    // connection this test program holds, even when the program dies.
    const std::string fd = std::to_string(pipeFds[1]);
    std::vector<std::string> argv = {"Xvfb",        "-displayfd", fd,    "-screen",   "0",
                                     "1280x800x24", "-nolisten",  "tcp", "-terminate"};
    pid_ = Spawn(argv, EnvironmentWith({}), "/dev/null");
    close(pipeFds[1]);
    std::string number;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipeFds[0]);
    if (pid_ <= 0 || number.empty()) {
      Stop();
      whyNot_ = "Xvfb did not start";
      return;
    }
    name_ = ":" + number;
    holder_ = XOpenDisplay(name_.c_str());
    if (holder_ == nullptr) {
      Stop();
      whyNot_ = "cannot connect to Xvfb on " + name_;
    }
  }

  pid_t pid_ = -1;
  std::string name_;
  std::string whyNot_;
  Display* holder_ = nullptr;  // keeps the server up between the runs
  static inline VirtualDisplay* instance_ = nullptr;
};

// Ends the virtual display after the last test.
class VirtualDisplayEnd : public testing::Environment {
 public:
  void TearDown() override { VirtualDisplay::StopIfStarted(); }
};
const testing::Environment* const virtualDisplayEnd =
    testing::AddGlobalTestEnvironment(new VirtualDisplayEnd);

// One run of the tervik program on the virtual display.
class WindowRun {
 public:
  // `environment` goes over the usual settings.
  WindowRun(const TreeFixture& tree, const std::vector<std::string>& arguments,
            const std::string& display, const std::vector<std::string>& environment = {})
      : reportPath_(tree.Path("window-report")), logPath_(tree.Path("window-log")) {
    unlink(reportPath_.c_str());  // a report of an earlier run in the same folder
    std::vector<std::string> argv = {TERVIK_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> settings = {
        "DISPLAY=" + display, "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "GDK_GL=disable",
        "NO_AT_BRIDGE=1", "TERVIK_WINDOW_REPORT=" + reportPath_, kLeakOptions,
        // No sound server: tones become the display's bell.
        "PULSE_SERVER=", "XDG_RUNTIME_DIR=" + tree.Root()};
    settings.insert(settings.end(), environment.begin(), environment.end());
    pid_ = Spawn(argv, EnvironmentWith(settings), logPath_);
  }
  ~WindowRun() {
    if (!exited_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  const std::string& Log() const { return log_ = FileText(logPath_); }

  // True once the program has ended; its status in `status` (-1: by a signal).
  bool Ended(int& status) {
    if (!exited_) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
      exited_ = true;
      exitStatus_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    status = exitStatus_;
    return true;
  }

  // The program's exit status once it has ended by itself.
  // True once the program has ended, within `wait`.
  bool EndsWithin(Clock::duration wait, int& status) {
    const Clock::time_point giveUp = Clock::now() + wait;
    while (!Ended(status)) {
      if (Clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  int WaitForEnd() {
    const Clock::time_point giveUp = Clock::now() + kHangGuard;
    int status = -1;
    while (!Ended(status)) {
      if (Clock::now() > giveUp) {
        ADD_FAILURE() << "the program did not end; its output:\n" << Log();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
  }

  Report LastReport() const {
    Report report;
    std::stringstream lines(FileText(reportPath_));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
  }

  // Waits until the report satisfies `wanted`; empty when the program ended first.
  Report WaitForReport(const std::function<bool(const Report&)>& wanted) {
    const Clock::time_point giveUp = Clock::now() + kHangGuard;
    int status = 0;
    for (;;) {
      Report report = LastReport();
      if (!report.empty() && wanted(report)) return report;
      if (Ended(status) || Clock::now() > giveUp) {
        report = LastReport();
        return wanted(report) ? report : Report();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A later report than `seen`.
  Report WaitForNewerReport(const Report& seen, const std::function<bool(const Report&)>& wanted) {
    const long before = std::stol(seen.at("seq"));
    return WaitForReport(
        [&](const Report& r) { return std::stol(r.at("seq")) > before && wanted(r); });
  }

 private:
  std::string reportPath_, logPath_;
  mutable std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
};

bool Finished(const Report& r) { return r.count("phase") && r.at("phase") == "finished"; }

// A client of its own on the virtual display, to read what the X server knows
// about the window and to ask it to close as a window manager would.
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool Connected() const { return display_ != nullptr; }

  std::string Property(Window window, const char* name, Atom type) const {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1 << 20, False,
                           type, &actual, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      value.assign(reinterpret_cast<char*>(data),
                   count * (format == 32 ? sizeof(long) : format / 8));
      XFree(data);
    }
    return value;
  }
  std::vector<long> LongProperty(Window window, const char* name, Atom type) const {
    const std::string bytes = Property(window, name, type);
    std::vector<long> values(bytes.size() / sizeof(long));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(long));
    return values;
  }

  // Sets (or with an empty value, removes) a text property of the root window.
  void SetRootText(const char* name, const std::string& value) const {
    const Atom property = XInternAtom(display_, name, False);
    if (value.empty()) {
      XDeleteProperty(display_, DefaultRootWindow(display_), property);
    } else {
      XChangeProperty(display_, DefaultRootWindow(display_), property, XA_STRING, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                      static_cast<int>(value.size()));
    }
    XSync(display_, False);
  }
  // Whether the display knows a property name at all (a name is made the first
  // time any client asks for it without "only if it exists").
  bool KnowsName(const char* name) const { return XInternAtom(display_, name, True) != None; }

  XSizeHints SizeHints(Window window) const {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display_, window, &hints, &supplied);
    return hints;
  }

  XWindowAttributes Attributes(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return attributes;
  }

  // Position of the window on the screen.
  std::pair<int, int> Place(Window window) const {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  std::pair<int, int> ScreenSize() const {
    return {DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  // The mapped top-level windows whose _NET_WM_WINDOW_TYPE is `type`.
  std::vector<Window> MappedWindowsOfType(const char* type) const {
    const Atom wanted = XInternAtom(display_, type, False);
    std::vector<Window> found;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      return found;
    }
    for (unsigned i = 0; i < count; ++i) {
      if (Attributes(children[i]).map_state != IsViewable) continue;
      for (long atom : LongProperty(children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
        if (static_cast<Atom>(atom) == wanted) found.push_back(children[i]);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // From now on counts the rings of the display's bell.
  bool WatchBells() {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, &major, &minor)) return false;
    const bool selected =
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSync(display_, False);  // in force before the program starts
    return selected;
  }
  // The rings so far: every request the server handled before this call is in.
  int BellsRung() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == xkbEvent_ &&
          reinterpret_cast<XkbEvent*>(&event)->any.xkb_type == XkbBellNotify) {
        ++bells_;
      }
    }
    return bells_;
  }

  // What a window manager sends for the close box, the system menu or Alt+F4.
  void AskToClose(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
  int xkbEvent_ = -1;
  int bells_ = 0;
};

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    VirtualDisplay* display = VirtualDisplay::Get();
    if (!display->Running()) GTEST_SKIP() << "no virtual display: " << display->WhyNot();
    display_ = display->Name();
  }

  std::unique_ptr<WindowRun> Start(const std::vector<std::string>& arguments) {
    auto run = std::make_unique<WindowRun>(tree_, arguments, display_);
    EXPECT_TRUE(run->Started());
    return run;
  }

  void Xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid =
        Spawn(argv, EnvironmentWith({"DISPLAY=" + display_}), tree_.Path("xdotool-log"));
    int status = -1;
    ASSERT_GT(pid, 0);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << FileText(tree_.Path("xdotool-log"));
  }

  // A click in the middle of a control, as the report places it in the window.
  // The pointer first leaves it, as a user's would: a button counts a click only
  // when the pointer entered it, and a button shown under a pointer that stands
  // still may learn of that too late.
  // The report's places are in the window's pixels, the pointer's in the display's.
  void Click(const Report& report, const std::string& control) {
    int x, y, w, h;
    ASSERT_EQ(std::sscanf(report.at(control + ".rect").c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4);
    const int scale = std::stoi(report.at("contentScale"));
    Xdotool({"mousemove", "--window", report.at("xid"), "1", "1", "mousemove", "--window",
             report.at("xid"), std::to_string((x + w / 2) * scale),
             std::to_string((y + h / 2) * scale), "click", "1"});
  }

  void Key(const Report& report, const std::string& key) {
    Xdotool({"windowfocus", "--sync", report.at("xid")});
    Xdotool({"key", key});
  }

  // A source with one file large enough that a copy is still running when the
  // test acts on it (the program is stopped meanwhile).
  void WriteLargeFile(const std::string& relative, size_t mebibytes) {
    std::ofstream out(tree_.Path(relative), std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
    for (size_t i = 0; i < mebibytes; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  TreeFixture tree_;
  std::string display_;
};

bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
  std::vector<char> blockA(1 << 20), blockB(1 << 20);
  while (inA && inB) {
    inA.read(blockA.data(), static_cast<std::streamsize>(blockA.size()));
    inB.read(blockB.data(), static_cast<std::streamsize>(blockB.size()));
    if (inA.gcount() != inB.gcount() ||
        !std::equal(blockA.begin(), blockA.begin() + inA.gcount(), blockB.begin())) {
      return false;
    }
  }
  return !inA && !inB;
}

constexpr const char* kCaption = "tervik.2012: ostbrinko, 090417KT";

// Whether a Motif hint word offers `bit`: with its "all" bit set, the other bits
// name what is left out.
bool MotifOffers(long word, long bit) {
  return (word & 1) != 0 ? (word & bit) == 0 : (word & bit) != 0;
}

// Whether the _NET_WM_ICON list holds an image of `size` x `size`.
bool HasIconOfSize(const std::vector<long>& icons, long size) {
  for (size_t i = 0; i + 1 < icons.size(); i += 2 + static_cast<size_t>(icons[i] * icons[i + 1])) {
    if (icons[i] == size && icons[i + 1] == size) return true;
  }
  return false;
}

TEST_F(WindowTest, ComesUpWithItsMakeUpAndStretchesWhenWidened) {
  // Rejected arguments: the window stays and waits for OK.
  auto run = Start({"missing", "dst"});
  const Report r = run->WaitForReport(Finished);
  ASSERT_FALSE(r.empty()) << run->Log();
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  const Window w = std::stoul(r.at("xid"));

  // What the X server and a window manager learn about the window.
  EXPECT_EQ(x.Property(w, "_NET_WM_NAME", AnyPropertyType), kCaption);
  EXPECT_EQ(x.Property(w, "WM_CLASS", AnyPropertyType), std::string("tervik\0tervik\0", 14));
  EXPECT_TRUE(HasIconOfSize(x.LongProperty(w, "_NET_WM_ICON", AnyPropertyType), 32));
  const XWindowAttributes attributes = x.Attributes(w);
  EXPECT_EQ(attributes.width, 575);
  EXPECT_EQ(attributes.height, 204);
  EXPECT_EQ(attributes.map_state, IsViewable);
  const XSizeHints hints = x.SizeHints(w);
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 575);
  EXPECT_EQ(hints.min_height, 204);
  // No maximum: GTK states a huge one.
  if (hints.flags & PMaxSize) {
    EXPECT_GE(hints.max_width, 1 << 20);
    EXPECT_GE(hints.max_height, 1 << 20);
  }
  const std::vector<long> motif = x.LongProperty(w, "_MOTIF_WM_HINTS", AnyPropertyType);
  ASSERT_GE(motif.size(), 3u);
  const long kFunctions = 1, kDecorations = 2, kMaximizeFunction = 16, kMaximizeButton = 64;
  EXPECT_TRUE((motif[0] & kFunctions) && !MotifOffers(motif[1], kMaximizeFunction));
  EXPECT_TRUE((motif[0] & kDecorations) && !MotifOffers(motif[2], kMaximizeButton));
  // Centred on the screen, the work area when no window manager reserves a part.
  const auto [screenWidth, screenHeight] = x.ScreenSize();
  EXPECT_EQ(x.Place(w), std::make_pair((screenWidth - 575) / 2, (screenHeight - 204) / 2));

  // What the controls show.
  EXPECT_EQ(r.at("caption"), kCaption);
  EXPECT_EQ(r.at("client"), "575,204");
  EXPECT_EQ(r.at("min_client"), "575,204");
  EXPECT_EQ(r.at("messageStrip.text0"), "fel: missing dst");
  // How to start the program, in the strip that is otherwise empty then.
  EXPECT_EQ(r.at("currentEntryStrip.text0").rfind("Usage: tervik SOURCE DEST", 0), 0u);
  EXPECT_EQ(r.at("abortButton.shown"), "0");
  EXPECT_EQ(r.at("okButton.shown"), "1");
  EXPECT_EQ(r.at("fileBar.shown"), "0");
  EXPECT_EQ(r.at("focus"), "okButton");

  // The places as designed, then with the window 200 wider and 100 higher: the
  // upper bars and both progress bars stretch, the buttons stay at the bottom
  // left, the picture fills the rest above the bottom bar.
  struct Place {
    const char* control;
    const char* designed;
    const char* widened;
  };
  const Place places[] = {
      {"background", "0,0,575,185", "0,0,775,285"},
      {"surveyStrip", "16,13,543,19", "16,13,743,19"},
      {"copyCountsStrip", "16,29,543,19", "16,29,743,19"},
      {"destinationStrip", "16,61,543,19", "16,61,743,19"},
      {"currentEntryStrip", "16,77,543,19", "16,77,743,19"},
      {"overallBar", "16,104,541,17", "16,104,741,17"},
      {"fileBar", "240,136,317,17", "240,136,517,17"},
      {"abortButton", "16,132,97,45", "16,232,97,45"},
      {"okButton", "16,132,97,45", "16,232,97,45"},
      {"messageStrip", "0,185,575,19", "0,285,775,19"},
  };
  for (const Place& p : places)
    EXPECT_EQ(r.at(std::string(p.control) + ".rect"), p.designed) << p.control;
  Xdotool({"windowsize", r.at("xid"), "775", "304"});
  const Report widened =
      run->WaitForNewerReport(r, [](const Report& n) { return n.at("client") == "775,304"; });
  ASSERT_FALSE(widened.empty()) << run->Log();
  for (const Place& p : places)
    EXPECT_EQ(widened.at(std::string(p.control) + ".rect"), p.widened) << p.control;

  // Escape does nothing: the window is still there to be sized back afterwards.
  Key(widened, "Escape");
  Xdotool({"windowsize", r.at("xid"), "575", "204"});
  const Report back =
      run->WaitForNewerReport(widened, [](const Report& n) { return n.at("client") == "575,204"; });
  ASSERT_FALSE(back.empty()) << run->Log();
  // Enter presses the focused OK button, which ends the program.
  Key(back, "Return");
  EXPECT_EQ(run->WaitForEnd(), 1);
}

TEST_F(WindowTest, CleanRunEndsTheProgramByItself) {
  tree_.MakeDir("src");
  tree_.MakeDir("src/sub");
  tree_.WriteFile("src/a.txt", "alpha");
  tree_.WriteFile("src/sub/b.bin", std::string(5000, 'b'));
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  ASSERT_TRUE(x.WatchBells());
  auto run = Start({tree_.Path("src"), tree_.Path("dst")});
  EXPECT_EQ(run->WaitForEnd(), 0) << run->Log();
  EXPECT_TRUE(tree_.Differences(tree_.Path("src"), tree_.Path("dst")).empty());
  // With no sound server the end's tone is the display's bell, which reaches the
  // display although the program ends at once.
  EXPECT_EQ(x.BellsRung(), 1);
  const Report last = run->LastReport();
  ASSERT_TRUE(Finished(last));
  EXPECT_EQ(last.at("messageStrip.text0"), "ok: " + tree_.Path("src") + " " + tree_.Path("dst"));
  EXPECT_EQ(last.at("surveyStrip.text1"), "2");
  EXPECT_EQ(last.at("copyCountsStrip.text1"), "2");
  EXPECT_EQ(last.at("copyCountsStrip.text2"), "4");
  EXPECT_EQ(last.at("abortButton.shown"), "0");
  EXPECT_EQ(last.at("okButton.shown"), "1");
}

// Two files whose out-of-date destinations are read-only and so are refused.
void MakeTwoRefusedFiles(TreeFixture& tree) {
  tree.MakeDir("src");
  tree.MakeDir("dst");
  for (const char* name : {"a.txt", "b.txt"}) {
    tree.WriteFile(std::string("src/") + name, "new content");
    tree.WriteFile(std::string("dst/") + name, "old", 0444, 946684800);
  }
}

std::string RefusedLine(const TreeFixture& tree, const char* name) {
  return "fel: " + tree.Path("dst/") + name + " " + std::strerror(EACCES) + ", ";
}

TEST_F(WindowTest, LongFailureListCanBeReadWholeAndCopied) {
  constexpr int kFailures = 200;
  tree_.MakeDir("src");
  tree_.MakeDir("dst");
  std::vector<std::string> expected;
  for (int i = 0; i < kFailures; ++i) {
    const std::string name = "refused-" + std::to_string(i) + ".txt";
    tree_.WriteFile("src/" + name, "new content");
    tree_.WriteFile("dst/" + name, "old", 0444, 946684800);
    expected.push_back("fel: " + tree_.Path("dst/") + name + " " + std::strerror(EACCES));
  }
  auto run = Start({tree_.Path("src"), tree_.Path("dst")});
  const Report r = run->WaitForReport(Finished);
  ASSERT_FALSE(r.empty()) << run->Log();
  // The strip keeps the whole list as one text; its tooltip points to the rest.
  EXPECT_EQ(r.at("messageStrip.text0").size(), [&] {
    size_t length = 0;
    for (const std::string& line : expected) length += line.size() + 2;
    return length;
  }());
  EXPECT_NE(r.at("messageStrip.tooltip").find("200 failures in all"), std::string::npos);
  EXPECT_EQ(r.at("failureList.shown"), "0");

  // A double-click opens every line as a text to read, scroll and copy.
  int x, y, w, h;
  ASSERT_EQ(std::sscanf(r.at("messageStrip.rect").c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4);
  Xdotool({"mousemove", "--window", r.at("xid"), std::to_string(x + w / 2),
           std::to_string(y + h / 2), "click", "--repeat", "2", "--delay", "50", "1"});
  const Report opened =
      run->WaitForNewerReport(r, [](const Report& n) { return n.at("failureList.shown") == "1"; });
  ASSERT_FALSE(opened.empty()) << run->Log();
  ASSERT_EQ(opened.at("failureList.lines"), std::to_string(kFailures));
  std::vector<std::string> shown;
  for (int i = 0; i < kFailures; ++i) shown.push_back(opened.at("failureList.line" + std::to_string(i)));
  std::sort(shown.begin(), shown.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected);
  // Closing the list leaves the window waiting for OK.
  XClient client(display_);
  ASSERT_TRUE(client.Connected());
  client.AskToClose(std::stoul(opened.at("failureList.xid")));
  const Report closed = run->WaitForNewerReport(
      opened, [](const Report& n) { return n.at("failureList.shown") == "0"; });
  ASSERT_FALSE(closed.empty()) << run->Log();
  EXPECT_EQ(closed.at("messageStrip.text0"), r.at("messageStrip.text0"));
  // On a busy machine a click can reach the window while the list's own
  // window is still going away, and be lost; a user would click again.
  int status = -1;
  for (int click = 0; click < 10; ++click) {
    Click(closed, "okButton");
    if (run->EndsWithin(std::chrono::seconds(2), status)) break;
  }
  EXPECT_EQ(run->WaitForEnd(), 1);
}

TEST_F(WindowTest, RunWithErrorsListsThemAndEndsByOkOrClosing) {
  MakeTwoRefusedFiles(tree_);
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  // After the job, closing the window ends the program just like OK.
  for (const char* how : {"ok", "close"}) {
    SCOPED_TRACE(how);
    auto run = Start({tree_.Path("src"), tree_.Path("dst")});
    const Report r = run->WaitForReport(Finished);
    ASSERT_FALSE(r.empty()) << run->Log();
    const std::string list = r.at("messageStrip.text0");
    const std::string a = RefusedLine(tree_, "a.txt"), b = RefusedLine(tree_, "b.txt");
    EXPECT_TRUE(list == a + b || list == b + a) << list;
    EXPECT_EQ(r.at("shown"), "1");
    EXPECT_EQ(r.at("abortButton.shown"), "0");
    EXPECT_EQ(r.at("okButton.shown"), "1");
    EXPECT_EQ(r.at("okButton.rect"), "16,132,97,45");
    int status = 0;
    EXPECT_FALSE(run->Ended(status));
    if (std::string(how) == "ok") {
      Click(r, "okButton");
    } else {
      x.AskToClose(std::stoul(r.at("xid")));
    }
    EXPECT_EQ(run->WaitForEnd(), 1);
  }
}

// Holds every read of one file's content in the kernel until released, as a
// slow device holds a copy: the reading thread simply waits in its call, and
// the rest of the program, the window among it, runs on. Needs the right to
// watch the file system (root).
class ReadHold {
 public:
  explicit ReadHold(const std::string& path)
      : fd_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {
    if (fd_ < 0) {
      whyNot_ = std::string("cannot watch reads: ") + std::strerror(errno);
    } else if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
      whyNot_ = std::string("cannot hold reads of a file: ") + std::strerror(errno);
    }
  }
  ~ReadHold() { Release(); }
  // Empty when the hold is in place.
  const std::string& WhyNot() const { return whyNot_; }
  // Ending the watch lets every read held so far, and every later one, go on.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string whyNot_;
};

// With the large file's copy held at its start (`hold`), waits until the window
// shows that copy, does `act` there, and lets the copy go on once the window
// reports that the act has reached it (`reached`).
void ActDuringCopy(WindowRun& run, ReadHold& hold, const std::function<void(const Report&)>& act,
                   const std::function<bool(const Report&)>& reached) {
  const Report copying =
      run.WaitForReport([](const Report& r) { return r.at("fileBar.shown") == "1"; });
  ASSERT_FALSE(copying.empty()) << run.Log();
  act(copying);
  ASSERT_FALSE(run.WaitForNewerReport(copying, reached).empty()) << run.Log();
  // The window reports what it saw before the job's thread hears of it at the
  // next hand-over; on a busy machine the copy, let go at once, could finish
  // in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hold.Release();
}

bool AbortRequested(const Report& r) { return r.at("abortRequested") == "1"; }
bool Hidden(const Report& r) { return r.at("shown") == "0"; }

constexpr size_t kLargeFileMiB = 32;

TEST_F(WindowTest, AbortCancelsTheRunningCopyAndTheWindowStays) {
  // By a click, and by the keyboard: the Abort button has the focus.
  for (const char* how : {"click", "space"}) {
    SCOPED_TRACE(how);
    const std::string src = tree_.Path(std::string("src-") + how);
    const std::string dst = tree_.Path(std::string("dst-") + how);
    tree_.MakeDir(std::string("src-") + how);
    WriteLargeFile(std::string("src-") + how + "/large", kLargeFileMiB);
    ReadHold hold(src + "/large");
    if (!hold.WhyNot().empty()) GTEST_SKIP() << hold.WhyNot();
    auto run = Start({src, dst});
    ActDuringCopy(
        *run, hold,
        [&](const Report& r) {
          EXPECT_EQ(r.at("focus"), "abortButton");
          if (std::string(how) == "click") {
            Click(r, "abortButton");
          } else {
            Key(r, "space");
          }
        },
        AbortRequested);
    const Report r = run->WaitForReport(Finished);
    ASSERT_FALSE(r.empty()) << run->Log();
    // The run does not wait for the device either, and says so.
    EXPECT_EQ(r.at("messageStrip.text0"), "fel: " + dst + "/large " + std::strerror(ECANCELED) +
                                              ", fel: " + dst + " " + std::strerror(ECANCELED) +
                                              ", ");
    EXPECT_EQ(r.at("shown"), "1");
    EXPECT_EQ(r.at("okButton.shown"), "1");
    // No partial file is left behind.
    EXPECT_TRUE(tree_.Entries(std::string("dst-") + how).empty());
    Click(r, "okButton");
    EXPECT_EQ(run->WaitForEnd(), 1);
  }
}

TEST_F(WindowTest, ClosingDuringCleanRunHidesTheWindowAndTheRunCompletes) {
  tree_.MakeDir("src");
  WriteLargeFile("src/large", kLargeFileMiB);
  ReadHold hold(tree_.Path("src/large"));
  if (!hold.WhyNot().empty()) GTEST_SKIP() << hold.WhyNot();
  auto run = Start({tree_.Path("src"), tree_.Path("dst")});
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  ActDuringCopy(
      *run, hold, [&](const Report& r) { x.AskToClose(std::stoul(r.at("xid"))); }, Hidden);
  EXPECT_EQ(run->WaitForEnd(), 0) << run->Log();
  const Report last = run->LastReport();
  EXPECT_TRUE(Finished(last));
  EXPECT_EQ(last.at("shown"), "0");
  EXPECT_EQ(last.at("messageStrip.text0"), "ok: " + tree_.Path("src") + " " + tree_.Path("dst"));
  EXPECT_TRUE(tree_.Differences(tree_.Path("src"), tree_.Path("dst")).empty());
}

TEST_F(WindowTest, ClosingDuringRunWithErrorsShowsTheWindowAgainWhereItWas) {
  MakeTwoRefusedFiles(tree_);
  WriteLargeFile("src/large", kLargeFileMiB);
  ReadHold hold(tree_.Path("src/large"));
  if (!hold.WhyNot().empty()) GTEST_SKIP() << hold.WhyNot();
  auto run = Start({tree_.Path("src"), tree_.Path("dst")});
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  Window w = 0;
  std::pair<int, int> placeBefore;
  Report hidden;
  ActDuringCopy(
      *run, hold,
      [&](const Report& r) {
        w = std::stoul(r.at("xid"));
        placeBefore = x.Place(w);
        x.AskToClose(w);
        hidden = r;
      },
      Hidden);
  // Hidden while the run goes on, shown again at its end.
  const Report unseen = run->WaitForNewerReport(hidden, Hidden);
  ASSERT_FALSE(unseen.empty()) << run->Log();
  EXPECT_EQ(unseen.at("phase"), "running");
  const Report r = run->WaitForNewerReport(
      unseen, [](const Report& n) { return Finished(n) && n.at("shown") == "1"; });
  ASSERT_FALSE(r.empty()) << run->Log();
  EXPECT_EQ(x.Attributes(w).map_state, IsViewable);
  EXPECT_EQ(x.Place(w), placeBefore);
  EXPECT_NE(r.at("messageStrip.text0").find(RefusedLine(tree_, "a.txt")), std::string::npos);
  EXPECT_TRUE(SameContent(tree_.Path("src/large"), tree_.Path("dst/large")));
  Click(r, "okButton");
  EXPECT_EQ(run->WaitForEnd(), 1);
}

// A rectangle as the report gives it: "left,top,width,height".
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int Right() const { return x + width; }
  int Bottom() const { return y + height; }
  bool Holds(const Box& inner) const {
    return inner.x >= x && inner.y >= y && inner.Right() <= Right() && inner.Bottom() <= Bottom();
  }
  bool Meets(const Box& other) const {
    return x < other.Right() && other.x < Right() && y < other.Bottom() && other.y < Bottom();
  }
};

Box BoxOf(const std::string& text) {
  Box box;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d,%d,%d,%d", &box.x, &box.y, &box.width, &box.height), 4)
      << text;
  return box;
}

std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << box.x << "," << box.y << "," << box.width << "," << box.height;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Every setting that scales the window, taken out before a case puts its own.
const std::vector<std::string> kNoScale = {"GDK_SCALE", "GDK_DPI_SCALE"};

// A scale of the display or of its text as a user sets it, and what the window
// then is.
struct DisplayScale {
  const char* name;
  std::vector<std::string> environment;
  const char* resources;  // the display's X resources, or none
  int dpi;                // what the window's text is drawn at
  int contentScale;       // display pixels per pixel of the window
  const char* client;     // the client size and the smallest, in the window's pixels
  int glyph;              // the glyphs' edge in display pixels
};

const DisplayScale kDisplayScales[] = {
    {"100 %", {"GDK_DPI_SCALE=1"}, nullptr, 96, 1, "575,204", 18},
    {"125 %", {"GDK_DPI_SCALE=1.25"}, nullptr, 120, 1, "719,255", 18},
    {"150 %", {"GDK_DPI_SCALE=1.5"}, nullptr, 144, 1, "863,306", 27},
    {"200 %", {"GDK_DPI_SCALE=2"}, nullptr, 192, 1, "1150,408", 36},
    {"Xft.dpi 144", {}, "Xft.dpi:\t144\n", 144, 1, "863,306", 27},
    {"GDK_SCALE=2", {"GDK_SCALE=2"}, nullptr, 96, 2, "575,204", 36},
};

// The strips of the upper part in their stacking order: each one drawn over
// those before it where they overlap.
const char* const kStackedStrips[] = {"surveyStrip", "currentEntryStrip", "copyCountsStrip",
                                      "destinationStrip"};

TEST_F(WindowTest, EveryScaleFitsItsTextsAndGlyphs) {
  // A destination directory of about 300 characters, and names of 150, that
  // no strip holds whole.
  // Their destinations are read-only and out of date, so that the window stays,
  // showing the last directory and name.
  std::string relative;
  tree_.MakeDir("src");
  tree_.MakeDir("dst");
  for (int level = 0; level < 5; ++level) {
    relative += level < 4 ? "/folder-" + std::to_string(level) + std::string(60, 'x') : "/deepest";
    tree_.MakeDir("src" + relative);
    tree_.MakeDir("dst" + relative);
  }
  const std::string dst = tree_.Path("dst");
  const std::string deepest = dst + relative;
  ASSERT_GE(deepest.size(), 300u);
  for (const char* start : {"a", "b"}) {
    const std::string name = relative + "/" + start + std::string(150, 'n') + ".txt";
    tree_.WriteFile("src" + name, "new content");
    tree_.WriteFile("dst" + name, "old", 0444, 946684800);
  }
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  for (const DisplayScale& scale : kDisplayScales) {
    SCOPED_TRACE(scale.name);
    x.SetRootText("RESOURCE_MANAGER", scale.resources != nullptr ? scale.resources : "");
    std::vector<std::string> environment = kNoScale;
    environment.insert(environment.end(), scale.environment.begin(), scale.environment.end());
    WindowRun run(tree_, {tree_.Path("src"), dst}, display_, environment);
    ASSERT_TRUE(run.Started());
    const Report r = run.WaitForReport(Finished);
    ASSERT_FALSE(r.empty()) << run.Log();
    EXPECT_EQ(r.at("dpi"), std::to_string(scale.dpi));

    // The window and its smallest size scale alike, in the window's pixels and
    // in the display's.
    EXPECT_EQ(r.at("client"), scale.client);
    EXPECT_EQ(r.at("min_client"), scale.client);
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(scale.client, "%d,%d", &width, &height), 2);
    const Window w = std::stoul(r.at("xid"));
    EXPECT_EQ(x.Attributes(w).width, width * scale.contentScale);
    EXPECT_EQ(x.Attributes(w).height, height * scale.contentScale);
    const XSizeHints hints = x.SizeHints(w);
    EXPECT_EQ(hints.min_width, width * scale.contentScale);
    EXPECT_EQ(hints.min_height, height * scale.contentScale);
    EXPECT_EQ(r.at("glyph"),
              std::to_string(scale.glyph) + "," + std::to_string(scale.contentScale));

    // Every text has its whole height inside its frame, and no strip drawn
    // later covers any of it.
    for (size_t below = 0; below < std::size(kStackedStrips); ++below) {
      const std::string strip = kStackedStrips[below];
      for (int cell = 0; r.count(strip + ".text" + std::to_string(cell)); ++cell) {
        const std::string key = strip + ".text" + std::to_string(cell);
        const Box text = BoxOf(r.at(key + ".box"));
        EXPECT_TRUE(BoxOf(r.at(key + ".inside")).Holds(text)) << key << " " << text;
        for (size_t above = below + 1; above < std::size(kStackedStrips); ++above) {
          const std::string over = kStackedStrips[above];
          EXPECT_FALSE(BoxOf(r.at(over + ".rect")).Meets(text)) << key << " under " << over;
        }
      }
    }
    EXPECT_LE(std::stoi(r.at("messageStrip.textHeight")), BoxOf(r.at("messageStrip.field")).height);

    // The paths keep their start and their end, joined by an ellipsis; the
    // text itself stays whole.
    EXPECT_EQ(r.at("destinationStrip.text0"), deepest);
    const std::string shownFolder = r.at("destinationStrip.drawn0");
    EXPECT_NE(shownFolder.find(kEllipsis), std::string::npos) << shownFolder;
    EXPECT_EQ(shownFolder.substr(0, 1), "/") << shownFolder;
    EXPECT_TRUE(EndsWith(shownFolder, "/deepest")) << shownFolder;
    const std::string shownName = r.at("currentEntryStrip.drawn0");
    EXPECT_NE(shownName.find(kEllipsis), std::string::npos) << shownName;
    EXPECT_TRUE(EndsWith(shownName, "nnn.txt")) << shownName;
    EXPECT_EQ(r.at("currentEntryStrip.text0").size(), 155u);
    Click(r, "okButton");
    EXPECT_EQ(run.WaitForEnd(), 1);
  }
  x.SetRootText("RESOURCE_MANAGER", "");
}

// The failures of a run, as many and as long as a case asks, and the lines
// the window gets for them.
std::vector<std::string> MakeRefusedFiles(TreeFixture& tree, const std::string& folder, int count,
                                          size_t nameLength) {
  tree.MakeDir(folder);
  tree.MakeDir(folder + "/src");
  tree.MakeDir(folder + "/dst");
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    const std::string number = "-" + std::to_string(i) + ".txt";
    const std::string name = std::string(nameLength - number.size(), 'r') + number;
    tree.WriteFile(folder + "/src/" + name, "new content");
    tree.WriteFile(folder + "/dst/" + name, "old", 0444, 946684800);
    lines.push_back("fel: " + tree.Path(folder + "/dst/") + name + " " + std::strerror(EACCES));
  }
  return lines;
}

std::vector<std::string> SplitTooltip(const std::string& text) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (size_t bar; (bar = text.find(" | ", start)) != std::string::npos; start = bar + 3) {
    rows.push_back(text.substr(start, bar - start));
  }
  rows.push_back(text.substr(start));
  return rows;
}

TEST_F(WindowTest, FailureListFitsTheScreenAtEveryScale) {
  struct Case {
    const char* name;
    int failures;
    size_t nameLength;  // lines of about 60 characters more
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"200 short at 100 %", 200, 12, {"GDK_DPI_SCALE=1"}},
      {"200 short at 150 %", 200, 12, {"GDK_DPI_SCALE=1.5"}},
      {"200 short at GDK_SCALE=2", 200, 12, {"GDK_SCALE=2"}},
      {"20 long at 100 %", 20, 200, {"GDK_DPI_SCALE=1"}},
      {"20 long at 150 %", 20, 200, {"GDK_DPI_SCALE=1.5"}},
      {"20 long at GDK_SCALE=2", 20, 200, {"GDK_SCALE=2"}},
  };
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  const auto [screenWidth, screenHeight] = x.ScreenSize();
  const Box screen{0, 0, screenWidth, screenHeight};
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string here = "run-" + std::to_string(folder++);
    std::vector<std::string> expected = MakeRefusedFiles(tree_, here, c.failures, c.nameLength);
    ASSERT_GE(expected.front().size(), c.nameLength > 100 ? 250u : 0u);
    std::vector<std::string> environment = kNoScale;
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    WindowRun run(tree_, {tree_.Path(here + "/src"), tree_.Path(here + "/dst")}, display_,
                  environment);
    ASSERT_TRUE(run.Started());
    const Report r = run.WaitForReport(Finished);
    ASSERT_FALSE(r.empty()) << run.Log();
    const Window w = std::stoul(r.at("xid"));
    const int scale = std::stoi(r.at("contentScale"));
    const Box strip = BoxOf(r.at("messageStrip.rect"));
    const std::string overStrip[] = {std::to_string((strip.x + strip.width / 2) * scale),
                                     std::to_string((strip.y + strip.height / 2) * scale)};

    // The pointer rests on the message strip until its tooltip shows.
    std::vector<Window> tips;
    for (int attempt = 0; attempt < 20 && tips.empty(); ++attempt) {
      Xdotool({"mousemove", "--window", r.at("xid"), "1", "1", "mousemove", "--window", r.at("xid"),
               overStrip[0], overStrip[1]});
      const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(2);
      while ((tips = x.MappedWindowsOfType("_NET_WM_WINDOW_TYPE_TOOLTIP")).empty() &&
             Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ASSERT_EQ(tips.size(), 1u) << "no tooltip showed";
    const auto [tipX, tipY] = x.Place(tips[0]);
    const XWindowAttributes tip = x.Attributes(tips[0]);
    EXPECT_TRUE(screen.Holds({tipX, tipY, tip.width, tip.height}))
        << Box{tipX, tipY, tip.width, tip.height};
    // Whole failures, their names and reasons in sight, then the count and the hint.
    const std::vector<std::string> rows = SplitTooltip(run.LastReport().at("messageStrip.tooltip"));
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 2], "... " + std::to_string(c.failures) + " failures in all.");
    EXPECT_EQ(rows.back(), "Double-click to read and copy the whole list.");
    // One row each: a wrapped line would make the tooltip a row higher than
    // its rows and its frame.
    const int rowHeight = std::stoi(run.LastReport().at("messageStrip.tooltipRowHeight"));
    EXPECT_LT(tip.height, static_cast<int>(rows.size() + 2) * rowHeight * scale);
    for (size_t i = 0; i + 2 < rows.size(); ++i) {
      EXPECT_EQ(rows[i].rfind("fel: /", 0), 0u) << rows[i];
      EXPECT_TRUE(EndsWith(rows[i], ".txt " + std::string(std::strerror(EACCES)))) << rows[i];
    }

    // The list: on the screen, centred on the window as far as the screen
    // lets it, with a Close button and scrollbars in sight; each line whole.
    Xdotool({"mousemove", "--window", r.at("xid"), overStrip[0], overStrip[1], "click", "--repeat",
             "2", "--delay", "50", "1"});
    const Report opened = run.WaitForReport([](const Report& n) {
      return n.count("failureList.xid") && n.at("failureList.xid") != "0";
    });
    ASSERT_FALSE(opened.empty()) << run.Log();
    const Window list = std::stoul(opened.at("failureList.xid"));
    EXPECT_EQ(opened.at("failureList.close"), "Close");
    EXPECT_EQ(opened.at("failureList.wraps"), "1");
    EXPECT_EQ(opened.at("failureList.scrollbarsInSight"), "1");
    const auto [listX, listY] = x.Place(list);
    const XWindowAttributes listSize = x.Attributes(list);
    const Box listBox{listX, listY, listSize.width, listSize.height};
    EXPECT_TRUE(screen.Holds(listBox)) << listBox;
    const auto [windowX, windowY] = x.Place(w);
    const XWindowAttributes window = x.Attributes(w);
    const int centredX =
        std::clamp(windowX + (window.width - listBox.width) / 2, 0, screenWidth - listBox.width);
    const int centredY = std::clamp(windowY + (window.height - listBox.height) / 2, 0,
                                    screenHeight - listBox.height);
    EXPECT_NEAR(listBox.x, centredX, 2 * scale);
    EXPECT_NEAR(listBox.y, centredY, 2 * scale);
    ASSERT_EQ(opened.at("failureList.lines"), std::to_string(c.failures));
    std::vector<std::string> shown;
    for (int i = 0; i < c.failures; ++i) {
      shown.push_back(opened.at("failureList.line" + std::to_string(i)));
    }
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
  }
}

// A socket where a bus would listen: counts the connections made to it and
// closes each at once, so that a client waiting for the bus's greeting gives up.
class BusSocket {
 public:
  explicit BusSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    listening_ = fd_ >= 0 &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 listen(fd_, 8) == 0;
  }
  ~BusSocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool Listening() const { return listening_; }
  std::string Address() const { return "unix:path=" + path_; }
  int Connections() {
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0;) {
      close(client);
      ++connections_;
    }
    return connections_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
  int connections_ = 0;
};

// A clean run of one small file with `environment` over the usual settings, the
// accessibility bridge not turned off by the test; `whileRunning` is called
// until the program has ended.
void RunCleanWithBridge(TreeFixture& tree, const std::string& display,
                        const std::vector<std::string>& environment,
                        const std::function<void()>& whileRunning) {
  tree.MakeDir("src");
  tree.WriteFile("src/a.txt", "alpha");
  // Where a Wayland display is named, even as empty, the bridge does not look on
  // the X display.
  std::vector<std::string> settings = {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS",
                                       "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_DISPLAY",
                                       "WAYLAND_DISPLAY"};
  settings.insert(settings.end(), environment.begin(), environment.end());
  WindowRun run(tree, {tree.Path("src"), tree.Path("dst")}, display, settings);
  ASSERT_TRUE(run.Started());
  const Clock::time_point giveUp = Clock::now() + kHangGuard;
  int status = -1;
  while (!run.Ended(status) && Clock::now() < giveUp) {
    whileRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(status, 0) << run.Log();
  EXPECT_TRUE(tree.Differences(tree.Path("src"), tree.Path("dst")).empty());
}

// Where no accessibility bus can be found, the toolkit's bridge, which would
// look for one on the display, is left out: its lookup would make the name of
// the display's property.
TEST(AccessibilityBridge, LeftOutWhereNoBusCanBeFound) {
  if (access("/usr/bin/dbus-launch", X_OK) == 0 || ExecutableOnPath("dbus-launch")) {
    GTEST_SKIP() << "dbus-launch is installed, which can always launch a session bus";
  }
  const std::unique_ptr<VirtualDisplay> display = VirtualDisplay::Fresh();
  if (!display->Running()) GTEST_SKIP() << "no virtual display: " << display->WhyNot();
  XClient x(display->Name());
  ASSERT_TRUE(x.Connected());
  ASSERT_FALSE(x.KnowsName("AT_SPI_BUS"));
  TreeFixture tree;
  RunCleanWithBridge(tree, display->Name(), {}, [] {});
  EXPECT_FALSE(x.KnowsName("AT_SPI_BUS"));
}

// Wherever the bridge could find an accessibility bus, it still looks for it.
TEST_F(WindowTest, AccessibilityBridgeLooksWhereABusCanBeFound) {
  XClient x(display_);
  ASSERT_TRUE(x.Connected());
  tree_.MakeDir("runtime", 0700);
  struct Route {
    const char* what;
    std::vector<std::string> environment;
    bool announcedOnDisplay;
  };
  BusSocket bus(tree_.Path("runtime/bus"));
  ASSERT_TRUE(bus.Listening());
  const Route routes[] = {
      {"an accessibility bus named", {"AT_SPI_BUS_ADDRESS=" + bus.Address()}, false},
      {"a session bus named", {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}, false},
      {"the session bus's socket", {"XDG_RUNTIME_DIR=" + tree_.Path("runtime")}, false},
      {"the display's announcement", {}, true},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    x.SetRootText("AT_SPI_BUS", route.announcedOnDisplay ? bus.Address() : "");
    const int before = bus.Connections();
    TreeFixture tree;
    RunCleanWithBridge(tree, display_, route.environment, [&] { bus.Connections(); });
    EXPECT_GT(bus.Connections(), before);
  }
  x.SetRootText("AT_SPI_BUS", "");
}

// With dbus-launch on the PATH a session bus can always be launched, and the
// bridge has it run.
TEST_F(WindowTest, AccessibilityBridgeRunsTheSessionBusLauncher) {
  if (access("/usr/bin/dbus-launch", X_OK) == 0) {
    GTEST_SKIP() << "dbus-launch is installed in /usr/bin, where the bus library runs it first";
  }
  const std::string launcherMark = tree_.Path("launcher-ran");
  tree_.MakeDir("bin");
  tree_.WriteFile("bin/dbus-launch", "#!/bin/sh\ntouch '" + launcherMark + "'\nexit 1\n", 0755);
  TreeFixture tree;
  const char* path = std::getenv("PATH");
  RunCleanWithBridge(tree, display_,
                     {"PATH=" + tree_.Path("bin") + ":" + (path != nullptr ? path : "/usr/bin")},
                     [] {});
  EXPECT_EQ(access(launcherMark.c_str(), F_OK), 0);
}

// Without a display the program runs with the terminal view, same outcome.
TEST(WindowFallback, UnreachableDisplayRunsInTheTerminal) {
  TreeFixture tree;
  tree.MakeDir("src");
  tree.WriteFile("src/a.txt", "alpha");
  const std::string log = tree.Path("log");
  std::vector<std::string> argv = {TERVIK_BINARY, tree.Path("src"), tree.Path("dst")};
  const pid_t pid =
      Spawn(argv, EnvironmentWith({"DISPLAY=:65000", "WAYLAND_DISPLAY=", kLeakOptions}), log);
  ASSERT_GT(pid, 0);
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The terminal view's outcome line (a sanitized build may add its notes after it).
  const std::string outcome = "ok: " + tree.Path("src") + " " + tree.Path("dst") + "\n";
  EXPECT_EQ(FileText(log).substr(0, outcome.size()), outcome);
  EXPECT_EQ(tree.ReadFile("dst/a.txt"), "alpha");
}

}  // namespace
