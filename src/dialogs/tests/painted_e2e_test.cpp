// What a tip shows on a real screen while its host blocks for the key: a host of the
// test's own under Xvfb saves the screen right after the Pop call, while it blocks.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;

// Pixels whose colour differs visibly between the two images of the same size.
int differing_pixels(const QImage& a, const QImage& b) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 24 || std::abs(qGreen(p) - qGreen(q)) > 24 ||
          std::abs(qBlue(p) - qBlue(q)) > 24)
        ++n;
    }
  }
  return n;
}

// Pixels much darker than the window's background: the text.
int dark_pixels(const QImage& a) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (qGray(a.pixel(x, y)) < 100) ++n;
  return n;
}

TEST(PaintedTips, OnScreenWhileTheHostBlocks) {
  e2e::XServer x;
  ASSERT_TRUE(x.up());
  char dir_tmpl[] = "/tmp/zk-tips-XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl);
  for (const char* host : {"qt", "plain"}) {
    for (const char* tip : {"confirm", "chgpwd", "format"}) {
      SCOPED_TRACE(std::string(host) + " " + tip);
      const std::string shot = dir + "/" + host + "-" + tip + "-screen.png";
      const std::string ref = dir + "/" + host + "-" + tip + "-tip.png";
      auto r = hosttest::run_host({DIALOGS_HOST, "tip", host, tip, shot, ref},
                                  {{"DISPLAY", x.display()},
                                   {"QT_QPA_PLATFORM", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt}},
                                  60s);
      ASSERT_TRUE(r.finished);
      ASSERT_EQ(r.status, 0);
      int px = 0, py = 0, w = 0, h = 0;
      ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d %d %d", &px, &py, &w, &h), 4) << r.out;
      QImage screen(QString::fromStdString(shot)), own(QString::fromStdString(ref));
      ASSERT_FALSE(screen.isNull());
      ASSERT_FALSE(own.isNull());
      ASSERT_EQ(own.size(), QSize(w, h));
      // The tip's text is there in its own rendering...
      ASSERT_GT(dark_pixels(own), 50);
      // ...and on the screen, in the tip's place, as it paints itself.
      const QImage seen = screen.copy(px, py, w, h).convertToFormat(QImage::Format_RGB32);
      EXPECT_LT(differing_pixels(seen, own.convertToFormat(QImage::Format_RGB32)), w * h / 100)
          << "screen " << shot;
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
