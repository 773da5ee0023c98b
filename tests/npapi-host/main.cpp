// zk-npapi-host PLUGIN [--page URL] [--mime TYPE] [--qt [--hold]] [CALL...]
// Loads an NPAPI plug-in as a browser does, puts one instance on a page at URL and calls
// its scriptable object: CALL is a method name, Name(arg,...) with text arguments, or
// .property to read one. Prints one line per call; at the end, destroys the instance and
// checks that every object and allocation was given back. Exit status 0 when all calls
// succeeded and the counts balance.
// --qt: a browser whose main thread runs Qt: a QApplication of its own, each call made from
// its event loop in a turn of its own. --hold: after the last call the loop goes on running
// until standard input ends.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "npapi_host.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zk-npapi-host PLUGIN [--page URL] [--mime TYPE] [--qt [--hold]] "
               "[CALL...]\n");
  return 2;
}

// One call as the command line gives it; prints its line. False when it raised.
bool run_call(npapi_host::Page& page, const std::string& c) {
  npapi_host::Result r;
  if (c[0] == '.') {
    r = page.get(c.substr(1));
  } else {
    const std::size_t open = c.find('(');
    std::vector<npapi_host::Value> args;
    if (open != std::string::npos && c.back() == ')') {
      const std::string inner = c.substr(open + 1, c.size() - open - 2);
      std::size_t start = 0;
      while (!inner.empty()) {
        const std::size_t comma = inner.find(',', start);
        args.push_back(npapi_host::Value::text(inner.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    r = page.call(c.substr(0, open), args);
  }
  if (r.ok)
    std::printf("%s = %s\n", c.c_str(), r.value.show().c_str());
  else
    std::printf("%s raised: %s\n", c.c_str(), r.exception.c_str());
  std::fflush(stdout);
  return r.ok;
}

// The calls from a running Qt event loop, one per turn; the loop ends after the last one
// (with hold, once standard input has ended too).
bool run_in_qt(QApplication& app, npapi_host::Page& page, const std::vector<std::string>& calls,
               bool hold) {
  bool ok = true;
  std::size_t next = 0;
  std::function<void()> step = [&] {
    if (next < calls.size()) {
      ok = run_call(page, calls[next++]) && ok;
      QTimer::singleShot(0, &app, step);
      return;
    }
    if (!hold) {
      app.quit();
      return;
    }
    auto* in = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(in, &QSocketNotifier::activated, &app, [&app, in] {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
        in->setEnabled(false);
        app.quit();
      }
    });
  };
  QTimer::singleShot(0, &app, step);
  app.exec();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string page_url = "https://localhost/";
  std::string mime;
  bool qt = false, hold = false;
  std::vector<std::string> calls;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc)
      page_url = argv[++i];
    else if (std::strcmp(argv[i], "--mime") == 0 && i + 1 < argc)
      mime = argv[++i];
    else if (std::strcmp(argv[i], "--qt") == 0)
      qt = true;
    else if (std::strcmp(argv[i], "--hold") == 0)
      hold = true;
    else if (argv[i][0] == '-')
      return usage();
    else
      calls.push_back(argv[i]);
  }
  if (hold && !qt) return usage();
  // The browser's Qt application exists before its plug-ins are loaded and outlives them.
  int qt_argc = 1;
  char qt_name[] = "zk-npapi-host";
  char* qt_argv[] = {qt_name, nullptr};
  std::unique_ptr<QApplication> app;
  if (qt) {
    app = std::make_unique<QApplication>(qt_argc, qt_argv);
    app->setQuitOnLastWindowClosed(false);
  }
  npapi_host::Plugin plugin;
  if (!plugin.load(argv[1])) {
    std::fprintf(stderr, "zk-npapi-host: %s\n", plugin.error().c_str());
    return 1;
  }
  if (mime.empty()) mime = plugin.mime_description().substr(0, plugin.mime_description().find(':'));
  std::printf("name: %s\nmime: %s\ndescription: %s\n", plugin.name().c_str(),
              plugin.mime_description().c_str(), plugin.description().c_str());
  std::fflush(stdout);
  bool ok = true;
  {
    npapi_host::Page page(plugin, page_url);
    if (page.create(mime) != NPERR_NO_ERROR || !page.scriptable()) {
      std::fprintf(stderr, "zk-npapi-host: no plug-in instance\n");
      return 1;
    }
    if (qt) {
      ok = run_in_qt(*app, page, calls, hold);
    } else {
      for (const std::string& c : calls) ok = run_call(page, c) && ok;
    }
    page.destroy();
    page.close();
  }
  plugin.shutdown();
  const npapi_host::Counters n = npapi_host::counters();
  if (n.live_objects != 0 || n.live_allocations != 0) {
    std::printf("unbalanced: %ld objects, %ld allocations left\n", n.live_objects,
                n.live_allocations);
    ok = false;
  }
  return ok ? 0 : 1;
}
