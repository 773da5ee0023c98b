// The application's windows on a desktop as a customer has it (Xvfb with openbox), read
// back through the display server: every window carries the application's icon and its
// desktop file's window class; alerts are wide enough for the window manager to show
// their whole title.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "alert.h"
#include "app_identity.h"
#include "desktop.h"
#include "processes.h"

namespace {

using namespace std::chrono_literals;

e2e::Desktop* gDesktop = nullptr;
std::string gShots;  // where screenshots are kept

// Pixels of title text (pure blue in the desktop's theme) in a frame's title bar.
int titlePixels(const QImage& screen, const e2e::Desktop::Frame& f) {
  int n = 0;
  for (int y = f.y; y < f.y + f.top; ++y)
    for (int x = f.x; x < f.x + f.width; ++x) {
      if (!screen.valid(x, y)) continue;
      const QRgb p = screen.pixel(x, y);
      if (qBlue(p) > qRed(p) + 80 && qBlue(p) > qGreen(p) + 80) ++n;
    }
  return n;
}

// The screen once the window is framed and its title drawn (two screenshots in a row show
// the same title); f: its frame.
QImage framedShot(unsigned long window, const std::string& name, e2e::Desktop::Frame& f) {
  const std::string path = gShots + "/" + name + ".png";
  QImage shot;
  int last = -1;
  const bool settled = e2e::eventually(
      [&] {
        QTest::qWait(20);
        f = gDesktop->frame(window);
        if (f.width == 0 || !gDesktop->shot(path)) return false;
        shot = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
        const int n = titlePixels(shot, f);
        const bool same = n > 0 && n == last;
        last = n;
        return same;
      },
      20s);
  return settled ? shot : QImage();
}

// The entries of a _NET_WM_ICON value by their width (square icons).
std::map<int, std::vector<unsigned long>> iconEntries(const std::vector<unsigned long>& v) {
  std::map<int, std::vector<unsigned long>> out;
  for (std::size_t i = 0; i + 2 <= v.size();) {
    const std::size_t w = v[i], h = v[i + 1];
    if (w == 0 || h == 0 || i + 2 + w * h > v.size()) break;
    if (w == h) out[static_cast<int>(w)].assign(v.begin() + i + 2, v.begin() + i + 2 + w * h);
    i += 2 + w * h;
  }
  return out;
}

// Each entry of size 16 to 128 is the installed picture of that size, pixel for pixel.
void expectOwnIcon(const std::vector<unsigned long>& property, const std::string& what) {
  const auto entries = iconEntries(property);
  for (int size : {16, 32, 48, 64, 128}) {
    const auto it = entries.find(size);
    ASSERT_NE(it, entries.end()) << what << ": no " << size << " px icon";
    QImage want(
        QStringLiteral(ZK_E2E_DATADIR "/icons/hicolor/%1x%1/apps/QXBank_key.png").arg(size));
    ASSERT_FALSE(want.isNull());
    want = want.convertToFormat(QImage::Format_ARGB32);
    int off = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const QRgb p = static_cast<QRgb>(it->second[y * size + x]), q = want.pixel(x, y);
        if (qAlpha(q) == 0 && qAlpha(p) == 0) continue;
        if (std::abs(qAlpha(p) - qAlpha(q)) > 8 || std::abs(qRed(p) - qRed(q)) > 8 ||
            std::abs(qGreen(p) - qGreen(q)) > 8 || std::abs(qBlue(p) - qBlue(q)) > 8)
          ++off;
      }
    EXPECT_EQ(off, 0) << what << ": the " << size << " px icon is not the application's";
  }
}

std::string desktopEntryKey(const std::string& key) {
  std::ifstream in(ZK_E2E_DATADIR "/applications/QXBank_key.desktop");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// The installed program with a key that still has the default PIN: its main window and the
// default-PIN tip.
TEST(AppDesktop, EveryWindowOfTheProgramCarriesItsIconAndClass) {
  e2e::Runtime rt;
  ASSERT_GT(rt.start_key("k1"), 0);
  ASSERT_GT(rt.start_daemon(), 0);
  const std::string app = e2e::program("QXBank_key");
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    ::execl(app.c_str(), app.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::vector<unsigned long> windows;
  const bool shown = e2e::eventually(
      [&] {
        windows.clear();
        std::istringstream ids(
            gDesktop->tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
        for (unsigned long id; ids >> id;)
          if (gDesktop->frame(id).width > 0) windows.push_back(id);
        return windows.size() >= 2;
      },
      30s);
  EXPECT_TRUE(shown) << windows.size() << " windows framed";
  const std::string wmClass = desktopEntryKey("StartupWMClass");
  EXPECT_EQ(wmClass, "QXBank_key");
  for (unsigned long id : windows) {
    const std::string name = gDesktop->tool({"xprop", "-id", std::to_string(id), "_NET_WM_NAME"});
    EXPECT_NE(gDesktop->tool({"xprop", "-id", std::to_string(id), "WM_CLASS"})
                  .find("\"" + wmClass + "\", \"" + wmClass + "\""),
              std::string::npos)
        << name;
    expectOwnIcon(gDesktop->cardinals(id, "_NET_WM_ICON"), name);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Alerts of every width the application shows, from the shortest texts up; each is
// answered by a click on its button through the X server.
TEST(AppDesktop, AlertsShowTheirWholeTitleAndTheIcon) {
  // The title as the window manager draws it whole, in a wide window.
  QWidget wide;
  wide.setWindowTitle(ApplicationName());
  wide.resize(900, 150);
  wide.show();
  e2e::Desktop::Frame f;
  const QImage reference = framedShot(wide.winId(), "wide", f);
  ASSERT_FALSE(reference.isNull());
  const int whole = titlePixels(reference, f);
  ASSERT_GT(whole, 100);
  wide.hide();

  struct Case {
    const char* message;
    const char* informative;
  } cases[] = {
      {"修改成功", "UKey名称修改成功，ab"},
      {"操作提示", "密码修改失败！"},
      {"密码输入错误", "密码长度为6-16位，请输入新密码"},
      {"密码修改提示", "密码修改成功，请妥善保管好你的新密码！"},
      {"UKey密码锁定！", "UKey修改密码剩余次数为0"},
  };
  int shot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    int seen = -1;
    bool clicked = false;
    std::vector<unsigned long> icon;
    Alert::setAnswerer([&](QMessageBox& box) {
      e2e::Desktop::Frame af;
      const QImage screen = framedShot(box.winId(), "alert" + std::to_string(shot++), af);
      if (!screen.isNull()) seen = titlePixels(screen, af);
      icon = gDesktop->cardinals(box.winId(), "_NET_WM_ICON");
      QAbstractButton* ok = box.buttons().value(0);
      if (ok) {
        const QPoint at = ok->mapToGlobal(ok->rect().center());
        gDesktop->click(at.x(), at.y());
        clicked = e2e::eventually(
            [&] {
              QTest::qWait(20);
              return !box.isVisible();
            },
            10s);
      }
      if (!clicked) Alert::clickOk(box);
    });
    Alert::run(QString::fromUtf8(c.message), QString::fromUtf8(c.informative));
    Alert::setAnswerer(nullptr);
    EXPECT_TRUE(clicked) << "the button did not take the click through the X server";
    EXPECT_GE(seen, whole * 95 / 100)
        << "the title is cut (" << seen << " of " << whole << " text pixels)";
    expectOwnIcon(icon, c.message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/zk-desktop-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  gShots = dir;
  int rc = 1;
  {
    // The desktop first: it is not to inherit the application's state.
    e2e::Desktop desktop(e2e::XScreen{"1024x768x24", true}, dir);
    if (!desktop.up()) {
      std::fprintf(stderr, "no desktop\n");
    } else {
      gDesktop = &desktop;
      ::setenv("DISPLAY", desktop.display().c_str(), 1);
      ::unsetenv("QT_QPA_PLATFORM");
      ::unsetenv("WAYLAND_DISPLAY");
      QApplication app(argc, argv);
      ApplyApplicationIdentity();
      ::testing::InitGoogleTest(&argc, argv);
      rc = RUN_ALL_TESTS();
    }
  }
  std::error_code ec;
  if (!std::getenv("ZK_KEEP_SHOTS")) std::filesystem::remove_all(dir, ec);
  return rc;
}
