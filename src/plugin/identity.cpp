// The plug-in's identity as the browser sees it.
#include <map>
#include <string>
#include <vector>

#include "FactoryBase.h"

namespace {

const char kMimeDescription[] = "application/x-zk-qx-bank-plugin::qiuxi bank plugin;";

std::map<std::string, std::string> descMap;
bool nameParsed = false;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

namespace qxbank {

// Fills the map from a MIME description: entries "type:extensions:description" ended by ';';
// an entry with fewer than three fields adds nothing.
void parse_mime_description(const std::string& text, std::map<std::string, std::string>& map) {
  for (const std::string& entry : split(text, ';')) {
    const std::vector<std::string> fields = split(entry, ':');
    if (fields.size() >= 3) map[fields[0]] = fields[2];
  }
}

}  // namespace qxbank

namespace FB {

std::string getPluginName(const std::string&) {
  return "QXBank_x86_64";
}

std::string getPluginDescription(const std::string& mimetype) {
  try {
    if (!nameParsed) {
      qxbank::parse_mime_description(kMimeDescription, descMap);
      nameParsed = true;
    }
    return descMap[mimetype];
  } catch (const std::exception&) {
    return "Unknown Description";
  }
}

bool pluginGuiEnabled() {
  return true;
}

const char* getMimeDescription() {
  return kMimeDescription;
}

}  // namespace FB
