#include "notification_center.h"

NotificationCenter* NotificationCenter::defaultCenter() {
  // Never destroyed: observers may still be connected while statics go away at exit.
  static NotificationCenter* center = new NotificationCenter;
  return center;
}
