/*
 * Connects the browser framework to the plug-in: the factory makes the QXBank object, which sorts
 * window events to its handlers and supplies the scripting object that pages call.
 */
#include "QXBank.h"

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) {
  // Must be a shared_ptr, since createJSAPI relies on shared_from_this.
  return std::make_shared<QXBank>();
}

void PluginFactory::globalPluginInitialize() {
  QXBank::StaticInitialize();
}
void PluginFactory::globalPluginDeinitialize() {
  QXBank::StaticDeinitialize();
}

FB::FactoryBasePtr getFactoryInstance() {
  // Made on first use, thread-safely; lives until the process ends.
  static FB::FactoryBasePtr factory = std::make_shared<PluginFactory>();
  return factory;
}

QXBank::~QXBank() {
  // Our reference to the scripting object is dropped before the host is told to free what it
  // retains.
  m_api.reset();
  if (m_host) m_host->freeRetainedObjects();
}

bool QXBank::HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  auto* window = dynamic_cast<FB::PluginWindow*>(source);
  // Events from a source that is not a window count as unhandled; the casts below then pick the
  // handler by the event's dynamic type.
  if (!window) return false;
  if (auto* e = dynamic_cast<FB::MouseDownEvent*>(event)) return onMouseDown(e, window);
  if (auto* e = dynamic_cast<FB::MouseUpEvent*>(event)) return onMouseUp(e, window);
  if (auto* e = dynamic_cast<FB::MouseMoveEvent*>(event)) return onMouseMove(e, window);
  if (auto* e = dynamic_cast<FB::AttachedEvent*>(event)) return onWindowAttached(e, window);
  if (auto* e = dynamic_cast<FB::DetachedEvent*>(event)) return onWindowDetached(e, window);
  return false;
}

FB::JSAPIPtr QXBank::createJSAPI() {
  // Raises std::bad_weak_ptr when this object is not held by a shared reference.
  auto self = std::static_pointer_cast<QXBank>(shared_from_this());
  return std::make_shared<QXBankAPI>(self, m_host);
}
