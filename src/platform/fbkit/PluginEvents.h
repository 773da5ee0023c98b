// Window events a plug-in object receives, and their sources.
#pragma once

namespace FB {

class PluginEventSource {
 public:
  virtual ~PluginEventSource() = default;
};

// The window the browser gives a windowed plug-in instance (on X11, the window id).
class PluginWindow : public PluginEventSource {
 public:
  explicit PluginWindow(unsigned long window_id = 0) : window_id_(window_id) {}
  unsigned long getWindowId() const { return window_id_; }

 private:
  unsigned long window_id_;
};

class PluginEvent {
 public:
  virtual ~PluginEvent() = default;
};

class MouseEvent : public PluginEvent {
 public:
  MouseEvent(int x = 0, int y = 0, int button = 0) : m_x(x), m_y(y), m_Btn(button) {}
  int m_x;
  int m_y;
  int m_Btn;
};
class MouseDownEvent : public MouseEvent {
  using MouseEvent::MouseEvent;
};
class MouseUpEvent : public MouseEvent {
  using MouseEvent::MouseEvent;
};
class MouseMoveEvent : public MouseEvent {
  using MouseEvent::MouseEvent;
};

// The instance got its window, or lost it.
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};

}  // namespace FB
