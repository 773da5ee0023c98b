// The windows on a desktop as a customer uses them: Xvfb with openbox, the PIN typed and
// the buttons clicked through the X server, the screen saved and compared with each
// window's own rendering. Hosts of the test's own load the installed bundle: without Qt
// (calling from the main thread or only from a worker), and running their own
// QApplication (calling from inside its loop or from a worker).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;

const std::string kPin = ZK_E2E_DEFAULT_PIN;

// A window the host told of, with its buttons (centres, inside the window).
struct Shown {
  std::string layout;
  unsigned long id = 0;
  int width = 0, height = 0;
  bool exposed = false;
  std::map<std::string, std::pair<int, int>> buttons;
};

// The host's next window, with the button lines that follow it.
std::optional<Shown> next_window(e2e::Program& host, std::chrono::milliseconds limit = 30s) {
  auto l = host.line_of("window", limit);
  if (!l) return std::nullopt;
  Shown s;
  int exposed = 0;
  std::istringstream in(*l);
  if (!(in >> s.layout >> s.id >> s.width >> s.height >> exposed)) return std::nullopt;
  s.exposed = exposed != 0;
  while (auto b = host.line(5s)) {
    std::istringstream bl(*b);
    std::string word, name;
    int x = 0, y = 0;
    if (!(bl >> word >> name >> x >> y) || word != "button") return s;
    s.buttons[name] = {x, y};
  }
  return std::nullopt;
}

class Desk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk_.up());
    char tmpl[] = "/tmp/zk-desk-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<e2e::Program> host(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DIALOGS_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<e2e::Program>(argv, desk_.env());
  }
  // The window is on the screen as it renders itself (ref), within a little noise (a
  // cursor blinking): what it shows is painted and not black or grey.
  ::testing::AssertionResult painted_as(const Shown& w, const std::string& ref,
                                        const std::string& name) {
    const std::optional<e2e::Place> place = desk_.place(w.id);
    if (!place) return ::testing::AssertionFailure() << "no place for " << w.id;
    const std::string shot = dir_ + "/" + name + ".png";
    long diff = -1;
    // The first paint may still be on its way.
    e2e::eventually(
        [&] {
          diff = desk_.shot(shot) ? e2e::Desktop::differing(shot, *place, ref,
                                                            {0, 0, place->width, place->height})
                                  : -1;
          return diff >= 0 && diff < place->width * place->height / 50;
        },
        5s);
    if (diff >= 0 && diff < place->width * place->height / 50) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << diff << " pixels differ from the window's own rendering; screen " << shot;
  }
  bool click(const Shown& w, const std::string& button) {
    const auto place = desk_.place(w.id);
    const auto b = w.buttons.find(button);
    return place && b != w.buttons.end() &&
           desk_.click(place->x + b->second.first, place->y + b->second.second);
  }

  e2e::Desktop desk_;
  std::string dir_;
};

// What the customer does in the PIN window, and what PopPinDlg then returns.
enum class Act { kTypeReturn, kTypeOk, kCancel, kEscape };
struct PinCase {
  const char* name;
  Act act;
  const char* result;  // "0x... PIN"
};

class PinWindow : public Desk, public ::testing::WithParamInterface<const char*> {};

TEST_P(PinWindow, PaintedAndTakesInputThroughX) {
  e2e::Runtime rt;
  ASSERT_GT(rt.start_key("desk"), 0);
  ASSERT_GT(rt.start_daemon(), 0);
  const std::string ok = "0x9000 " + kPin;
  const PinCase cases[] = {
      {"PIN typed, Return", Act::kTypeReturn, ok.c_str()},
      {"PIN typed, OK clicked", Act::kTypeOk, ok.c_str()},
      {"Cancel clicked", Act::kCancel, "0x6ad0 -"},
      {"Escape", Act::kEscape, "0x0 -"},
  };
  bool covered = false;
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = host({"pin", GetParam(), dir_});
    const auto w = next_window(*h);
    ASSERT_TRUE(w) << h->wait(1s).out;
    const std::string ref = dir_ + "/LoginWindowController-1.png";
    ASSERT_TRUE(desk_.activate(w->id));
    ASSERT_TRUE(painted_as(*w, ref, "pin"));
    if (!covered) {
      // Another program's window over it, then gone: the uncovered part is painted again.
      covered = true;
      auto cover = host({"click-tip", "plain", "confirm"});
      const auto tip = next_window(*cover);
      ASSERT_TRUE(tip);
      const auto place = desk_.place(w->id);
      ASSERT_TRUE(place);
      ASSERT_TRUE(desk_.move(tip->id, place->x + 20, place->y + 10));
      cover.reset();
      ASSERT_TRUE(desk_.activate(w->id));
      EXPECT_TRUE(painted_as(*w, ref, "uncovered"));
    }
    switch (c.act) {
      case Act::kTypeReturn:
        ASSERT_TRUE(desk_.type(kPin));
        ASSERT_TRUE(desk_.key("Return"));
        break;
      case Act::kTypeOk:
        ASSERT_TRUE(desk_.type(kPin));
        ASSERT_TRUE(click(*w, "btnOk"));
        break;
      case Act::kCancel:
        ASSERT_TRUE(click(*w, "btnCancel"));
        break;
      case Act::kEscape:
        ASSERT_TRUE(desk_.key("Escape"));
        break;
    }
    EXPECT_EQ(h->line_of("result", 20s).value_or("<none>"), c.result);
    const e2e::ProgramResult r = h->wait(20s);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, PinWindow, ::testing::Values("plain", "worker", "qt", "qt-worker"));

class SignWindow : public Desk, public ::testing::WithParamInterface<const char*> {};

// The signing confirmation is painted with its items while its caller waits for the key.
TEST_P(SignWindow, PaintedWhileTheKeyWaits) {
  auto h = host({"sign", GetParam(), dir_});
  const auto w = next_window(*h);
  ASSERT_TRUE(w) << h->wait(1s).out;
  const std::string ref = dir_ + "/SignWindowController-1.png";
  // Its own rendering shows the items (text on a light window)...
  const double mean = e2e::Desktop::mean(ref, {0, 0, w->width, w->height});
  EXPECT_GT(mean, 0.5);
  EXPECT_LT(mean, 0.98);
  // ...and the screen shows that.
  EXPECT_TRUE(painted_as(*w, ref, "sign"));
  ASSERT_TRUE(h->say("close"));
  EXPECT_EQ(h->line_of("result", 20s).value_or("<none>"), "0");
  const e2e::ProgramResult r = h->wait(20s);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SignWindow,
                         ::testing::Values("plain", "worker", "qt", "qt-worker"));

// The modal windows come up without being withdrawn on the way (a window hidden and shown
// again at once before its run is lost by a window manager that is slow to take the
// requests: it stays unmapped and the caller waits for good). Seen as the window manager
// sees it: the ICCCM withdrawal is an UnmapNotify sent to the root window.
TEST_F(Desk, ModalWindowsAreNotWithdrawnWhileTheyComeUp) {
  e2e::Runtime rt;
  ASSERT_GT(rt.start_key("desk"), 0);
  ASSERT_GT(rt.start_daemon(), 0);
  struct Case {
    std::vector<std::string> args;
    const char* input;  // what the caller is then given
    const char* result;
  };
  const std::string ok = "0x9000 " + kPin;
  const Case cases[] = {{{"pin", "plain"}, "type", ok.c_str()}, {{"sign", "worker"}, "close", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    e2e::Program xev({"/usr/bin/stdbuf", "-oL", "/usr/bin/xev", "-root", "-event", "substructure",
                      "-event", "property"},
                     desk_.env());
    // Listening once it tells of a change on the root window.
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i)
      listening = desk_.ok({"xprop", "-root", "-f", "ZK_TEST_MARK", "8s", "-set", "ZK_TEST_MARK",
                            std::to_string(i)}) &&
                  xev.line_of("PropertyNotify", 200ms);
    ASSERT_TRUE(listening);
    auto h = host(c.args);
    const auto w = next_window(*h);
    ASSERT_TRUE(w) << h->wait(1s).out;
    // (xev prints an UnmapNotify's window on its second line.)
    char unmapped[64];
    std::snprintf(unmapped, sizeof unmapped, "window 0x%lx, from_configure", w->id);
    std::string seen;
    while (auto l = xev.line(500ms)) seen += *l + "\n";
    EXPECT_EQ(seen.find(unmapped), std::string::npos) << seen;
    if (std::string(c.input) == "type") {
      ASSERT_TRUE(desk_.activate(w->id));
      ASSERT_TRUE(desk_.type(kPin));
      ASSERT_TRUE(desk_.key("Return"));
    } else {
      ASSERT_TRUE(h->say("close"));
    }
    EXPECT_EQ(h->line_of("result", 20s).value_or("<none>"), c.result);
    EXPECT_EQ(h->wait(20s).status, 0);
  }
}

// On Wayland (no input can be given from outside): the signing window comes up exposed in
// the compositor while its caller waits, and its worker's close ends it.
TEST(WaylandSignWindow, ShownAndEndedByItsClose) {
  hosttest::Compositor wl;
  ASSERT_TRUE(wl.up());
  for (const char* caller : {"plain", "worker"}) {
    SCOPED_TRACE(caller);
    e2e::Program h({DIALOGS_HOST, "sign", caller}, wl.env());
    // Told only once the compositor shows it.
    ASSERT_TRUE(next_window(h)) << h.wait(1s).out;
    ASSERT_TRUE(h.say("close"));
    EXPECT_EQ(h.line_of("result", 20s).value_or("<none>"), "0");
    const e2e::ProgramResult r = h.wait(20s);
    EXPECT_EQ(r.status, 0);
  }
}

class TwoPins : public Desk, public ::testing::WithParamInterface<const char*> {};

// Two PopPinDlg at once from two threads: one window at a time, each call gets its own
// window's result; nothing crashes, nothing is closed by the other call, nobody is left
// waiting.
TEST_P(TwoPins, EachCallItsOwnWindowAndResult) {
  e2e::Runtime rt;
  ASSERT_GT(rt.start_key("desk"), 0);
  ASSERT_GT(rt.start_daemon(), 0);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto h = host({"pins", GetParam()});
    const auto first = next_window(*h);
    ASSERT_TRUE(first) << h->wait(1s).out;
    std::optional<Shown> second;
    auto enter_pin = [&](const Shown& w) {
      ASSERT_TRUE(desk_.activate(w.id));
      ASSERT_TRUE(desk_.type(kPin));
      ASSERT_TRUE(desk_.key("Return"));
      // (Which PIN GetInputPin lends then depends on whether the other call has begun.)
      const std::string r = h->line_of("result", 20s).value_or("<none>");
      EXPECT_EQ(r.substr(0, r.find(' ')), "0x9000");
    };
    enter_pin(*first);
    second = next_window(*h);
    ASSERT_TRUE(second) << h->wait(1s).out;
    EXPECT_NE(second->id, first->id);
    // A click that comes while the window manager is still placing the window is lost:
    // the customer clicks again.
    std::optional<std::string> cancelled;
    for (int attempt = 0; attempt < 3 && !cancelled; ++attempt) {
      ASSERT_TRUE(desk_.activate(second->id));
      ASSERT_TRUE(click(*second, "btnCancel"));
      cancelled = h->line_of("result", 5s);
    }
    EXPECT_EQ(cancelled.value_or("<none>"), "0x6ad0 -");
    const e2e::ProgramResult r = h->wait(20s);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, TwoPins, ::testing::Values("plain", "worker", "qt", "qt-worker"));

// Two signing windows at once, each ended by its worker's CloseSignTip: each goes within a
// moment of its own close, also when both closes come before the second window is up.
TEST(TwoSigns, EachGoesAtItsOwnClose) {
  e2e::XServer x;
  ASSERT_TRUE(x.up());
  struct Case {
    const char* pattern;
    std::vector<e2e::EnvChange> env;
  } cases[] = {
      {"serial", {{"QT_QPA_PLATFORM", "offscreen"}}},
      {"early", {{"QT_QPA_PLATFORM", "offscreen"}}},
      {"serial", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}}},
      {"early", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}}},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(c.pattern) + " " + c.env[0].second.value() + " run " +
                   std::to_string(run));
      e2e::Program h({DIALOGS_HOST, "signs", c.pattern}, c.env);
      for (int i = 0; i < 2; ++i) {
        const auto gone = h.line_of("gone", 30s);
        ASSERT_TRUE(gone);
        EXPECT_NE(*gone, "never");
        // 200 ms, with a margin for a loaded machine.
        EXPECT_LT(std::atoi(gone->c_str()), 600) << *gone;
      }
      EXPECT_TRUE(h.line_of("returned", 20s));
      const e2e::ProgramResult r = h.wait(20s);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 0);
    }
  }
}

// The tips' own button and Escape, given through X, close them.
TEST_F(Desk, TipsCloseByTheirOwnInput) {
  struct Case {
    const char* host;
    const char* tip;
    const char* input;  // a button's name, or a key
  } cases[] = {
      {"plain", "chgpwd", "btnOK"},   {"qt", "chgpwd", "btnOK"},   {"worker", "chgpwd", "Escape"},
      {"plain", "confirm", "Escape"}, {"qt", "confirm", "Escape"}, {"plain", "format", "Escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.tip + " " + c.input);
    auto h = host({"click-tip", c.host, c.tip});
    const auto w = next_window(*h);
    ASSERT_TRUE(w) << h->wait(1s).out;
    ASSERT_TRUE(desk_.activate(w->id));
    if (w->buttons.count(c.input))
      ASSERT_TRUE(click(*w, c.input));
    else
      ASSERT_TRUE(desk_.key(c.input));
    EXPECT_TRUE(h->line_of("closed", 20s));
    const e2e::ProgramResult r = h->wait(20s);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
