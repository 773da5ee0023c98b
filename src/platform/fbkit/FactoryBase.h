// What the kit asks of a plug-in project: its factory and its identity.
#pragma once

#include <memory>
#include <string>

#include "PluginCore.h"

namespace FB {

class FactoryBase {
 public:
  virtual ~FactoryBase() = default;
  virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
  // Once per process, before the first and after the last instance.
  virtual void globalPluginInitialize() {}
  virtual void globalPluginDeinitialize() {}
  // The kit's NPAPI object for one instance.
  virtual PluginCorePtr createNpapiPlugin(const std::string& mimetype) {
    return createPlugin(mimetype);
  }
  // The kit writes no log.
  virtual int getLogLevel() { return 0; }
};
using FactoryBasePtr = std::shared_ptr<FactoryBase>;

// Supplied by the plug-in.
std::string getPluginName(const std::string& mimetype);
std::string getPluginDescription(const std::string& mimetype);
bool pluginGuiEnabled();
// The registration data: entries "type:extensions:description", each ended by ';'.
const char* getMimeDescription();

}  // namespace FB

// Supplied by the plug-in: the process-wide factory.
FB::FactoryBasePtr getFactoryInstance();
