// Window captions of the built VeskDoorLock as an X11 desktop shows them. The
// program runs on a virtual X display (Xvfb) and the test reads the name each
// window carries on the X server (_NET_WM_NAME, what window managers show),
// where the platform may add to the caption the window itself set; the
// offscreen platform's windowTitle() never shows such an addition.
//
// Without Xvfb the test skips, unless VESK_REQUIRE_XVFB=1 (set by scripts/test,
// which CI runs): then it fails.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr uint32_t kReturnKeysym = 0xff0d;  // XK_Return

bool XvfbRequired() {
  const char* value = std::getenv("VESK_REQUIRE_XVFB");
  return value != nullptr && std::string(value) == "1";
}

// Xvfb on a display number it picks itself among the free ones (-displayfd),
// so parallel runs never collide. Stopped with the object; told to quit when
// the test program dies.
class TVirtualDisplay {
 public:
  explicit TVirtualDisplay(const std::filesystem::path& logFile) {
    if (access(kXvfb, X_OK) != 0) {
      missing_ = true;
      error_ = std::string(kXvfb) + " is not installed (Debian package xvfb)";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe2 failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb inherits
      const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
            "1280x1024x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd readable{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&readable, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      error_ = "Xvfb did not start: " + ReadFileBytes(logFile);
      return;
    }
    name_ = ":" + number;
  }
  ~TVirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TVirtualDisplay(const TVirtualDisplay&) = delete;
  TVirtualDisplay& operator=(const TVirtualDisplay&) = delete;

  bool Missing() const { return missing_; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }  // ":N", empty when it did not start

 private:
  pid_t pid_ = -1;
  bool missing_ = false;
  std::string error_;
  std::string name_;
};

struct TTopWindow {
  xcb_window_t Id = 0;
  std::string Name;  // _NET_WM_NAME, UTF-8
};

// A connection to the display that looks at and pokes the program's windows
// as a window manager and a keyboard would.
class TDesktop {
 public:
  explicit TDesktop(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    netWmName_ = Atom("_NET_WM_NAME");
    utf8String_ = Atom("UTF8_STRING");
    wmProtocols_ = Atom("WM_PROTOCOLS");
    wmDeleteWindow_ = Atom("WM_DELETE_WINDOW");
  }
  ~TDesktop() { xcb_disconnect(connection_); }
  TDesktop(const TDesktop&) = delete;
  TDesktop& operator=(const TDesktop&) = delete;

  bool Connected() const { return root_ != 0; }

  // The top-level windows on screen (mapped and viewable) that carry a name.
  std::vector<TTopWindow> Windows() {
    std::vector<TTopWindow> windows;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr), &free);
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
          xcb_get_window_attributes_reply(
              connection_, xcb_get_window_attributes(connection_, children[i]), nullptr),
          &free);
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> name(
          xcb_get_property_reply(
              connection_,
              xcb_get_property(connection_, 0, children[i], netWmName_, utf8String_, 0, 1024),
              nullptr),
          &free);
      if (!name || name->type != utf8String_) continue;
      const char* bytes = static_cast<const char*>(xcb_get_property_value(name.get()));
      windows.push_back(
          {children[i], std::string(bytes, xcb_get_property_value_length(name.get()))});
    }
    return windows;
  }

  // Waits for a window on screen whose name begins with `caption`.
  std::optional<TTopWindow> WaitForWindow(const std::string& caption) {
    for (int i = 0; i < 600; ++i) {
      for (const TTopWindow& w : Windows()) {
        if (w.Name.rfind(caption, 0) == 0) return w;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // What a window manager sends when the window's close box is clicked.
  void AskToClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = wmProtocols_;
    event.data.data32[0] = wmDeleteWindow_;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

  // Gives `window` the keyboard focus and presses Return in it.
  void PressReturn(xcb_window_t window) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    std::this_thread::sleep_for(200ms);  // the program takes the focus first
    const xcb_keycode_t key = KeycodeOf(kReturnKeysym);
    for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
      xcb_key_press_event_t event{};
      event.response_type = type;
      event.detail = key;
      event.time = XCB_CURRENT_TIME;
      event.root = root_;
      event.event = window;
      event.same_screen = 1;
      xcb_send_event(connection_, 1, window,
                     type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                     reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t Atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name),
                              nullptr),
        &free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  xcb_keycode_t KeycodeOf(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> mapping(
        xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr),
        &free);
    if (!mapping) return 0;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perKey = mapping->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
      for (int j = 0; j < perKey; ++j) {
        if (keysyms[k * perKey + j] == keysym)
          return static_cast<xcb_keycode_t>(setup->min_keycode + k);
      }
    }
    return 0;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t netWmName_ = XCB_ATOM_NONE;
  xcb_atom_t utf8String_ = XCB_ATOM_NONE;
  xcb_atom_t wmProtocols_ = XCB_ATOM_NONE;
  xcb_atom_t wmDeleteWindow_ = XCB_ATOM_NONE;
};

TEST(WindowCaptionE2ETest, EachWindowShowsItsOwnCaptionOnAnX11Display) {
  TTempDir app;
  const TVirtualDisplay display(app / "xvfb.log");
  if (display.Name().empty()) {
    if (display.Missing() && !XvfbRequired()) GTEST_SKIP() << display.Error();
    FAIL() << display.Error();
  }
  TDesktop desktop(display.Name());
  ASSERT_TRUE(desktop.Connected()) << display.Name();

  InstallPrograms(app.Path());
  TServerProcess server;
  ASSERT_TRUE(
      server
          .StartOnFreePort(app.Path(),
                           [&](uint16_t port) {
                             WriteFileBytes(app / "Option.ini", "[SysOption]\r\nDoorlockPortNo=" +
                                                                    std::to_string(port) + "\r\n");
                           },
                           {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.Name(), "XAUTHORITY"})
          .has_value());

  const std::optional<TTopWindow> main = desktop.WaitForWindow("青禾Tavo门锁接口");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->Name, "青禾Tavo门锁接口");

  // Closing asks for the administrator password.
  desktop.AskToClose(main->Id);
  const std::optional<TTopWindow> prompt = desktop.WaitForWindow("请输入管理员密码");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->Name, "请输入管理员密码");

  // No password is set, so OK with an empty entry brings the hint box.
  desktop.PressReturn(prompt->Id);
  const std::optional<TTopWindow> hint = desktop.WaitForWindow("提示");
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->Name, "提示");

  const std::optional<int> status = server.Signal(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
