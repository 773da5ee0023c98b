// The plug-in library's entry points and the per-instance calls of the browser.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "FactoryBase.h"
#include "npapi_bridge.h"

namespace FB::Npapi {
namespace {

// One plug-in element on a page.
struct Instance {
  std::shared_ptr<NpapiBrowserHost> host;
  PluginCorePtr plugin;
  // The plug-in is handed the raw pointer, so ClearWindow has to run before this is reset or
  // replaced. Null while the browser has given no window.
  std::unique_ptr<PluginWindow> window;
  NPObject* bridge = nullptr;  // one reference held here
};

// True from the first successful NP_Initialize until NP_Shutdown; npp_new refuses to make
// instances while it is false.
bool g_initialized = false;

// Null for a null instance and also for a destroyed one, because npp_destroy clears pdata. Callers
// answer both with an invalid instance error.
Instance* instance_of(NPP npp) {
  return npp ? static_cast<Instance*>(npp->pdata) : nullptr;
}

// The first MIME type of the registration data.
std::string first_mime_type() {
  // Cuts at the first colon or semicolon: "application/x-fbkit-test::kit test plug-in;" gives
  // "application/x-fbkit-test". With neither present, the whole text is kept.
  const std::string desc = getMimeDescription();
  return desc.substr(0, desc.find_first_of(":;"));
}

NPError string_value(const std::string& text, void* value) {
  static std::map<std::string, std::string> kept;  // texts handed out stay valid
  // Map nodes do not move and emplace leaves an equal entry alone, so a repeated text yields the
  // same pointer and the map grows only with distinct texts.
  auto it = kept.emplace(text, text).first;
  *static_cast<const char**>(value) = it->second.c_str();
  return NPERR_NO_ERROR;
}

NPError plugin_value(NPPVariable variable, void* value) {
  switch (variable) {
    case NPPVpluginNameString:
      return string_value(getPluginName(first_mime_type()), value);
    case NPPVpluginDescriptionString:
      return string_value(getPluginDescription(first_mime_type()), value);
    case NPPVpluginNeedsXEmbed:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    // The scriptable object also ends here when asked for through NP_GetValue, which has no
    // instance to take it from; npp_get_value handles it before calling this.
    default:
      return NPERR_INVALID_PARAM;
  }
}

NPError npp_new(NPMIMEType type, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[],
                NPSavedData*) {
  if (!npp) return NPERR_INVALID_INSTANCE_ERROR;
  if (!g_initialized) return NPERR_GENERIC_ERROR;
  // Exceptions must not unwind into the browser's C calls, so they become an error code. Until
  // release() below, the unique_ptr frees a partly built instance.
  try {
    auto inst = std::make_unique<Instance>();
    const std::string mime = type ? type : "";
    inst->plugin = getFactoryInstance()->createNpapiPlugin(mime);
    if (!inst->plugin) return NPERR_GENERIC_ERROR;
    inst->host = std::make_shared<NpapiBrowserHost>(npp);
    // The host and the parameters are handed over before setReady, so the plug-in has both by the
    // time it is told to start.
    inst->plugin->SetHost(inst->host);
    std::map<std::string, std::string> params;
    // A name without a value is stored as an empty text, and a repeated name keeps its last value.
    for (int16_t i = 0; i < argc && argn && argv; ++i)
      if (argn[i]) params[argn[i]] = argv[i] ? argv[i] : "";
    inst->plugin->setParams(params);
    inst->plugin->setReady();
    // The browser's record takes ownership as the last step, after everything that may throw;
    // npp_destroy deletes the instance.
    npp->pdata = inst.release();
    return NPERR_NO_ERROR;
  } catch (const std::exception&) {
    return NPERR_GENERIC_ERROR;
  }
}

NPError npp_destroy(NPP npp, NPSavedData** save) {
  if (save) *save = nullptr;
  Instance* inst = instance_of(npp);
  if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
  // Cleared before the teardown, so a call that arrives during it, or a second destroy, finds no
  // instance.
  npp->pdata = nullptr;
  inst->plugin->ClearWindow();
  inst->plugin->shutdown();
  // The page may hold references of its own, so the object can outlive this release. Invalidating
  // it first makes later script calls raise an exception instead of reaching the plug-in.
  if (inst->bridge) {
    invalidate_bridge(inst->bridge);
    g_browser.releaseobject(inst->bridge);
  }
  // The plug-in goes while the host still has its NPP, so its destructor can still give back page
  // objects. invalidate() then frees what is left and ends the host's use of the browser.
  inst->plugin.reset();
  inst->host->invalidate();
  delete inst;
  return NPERR_NO_ERROR;
}

NPError npp_set_window(NPP npp, NPWindow* window) {
  Instance* inst = instance_of(npp);
  if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
  // A null window structure and a zero handle both mean that the plug-in has no window now.
  const auto id = window ? reinterpret_cast<unsigned long>(window->window) : 0ul;
  // The same id again keeps the existing PluginWindow, which spares the plug-in a detach and a new
  // attach.
  if (inst->window && inst->window->getWindowId() == id) return NPERR_NO_ERROR;
  inst->plugin->ClearWindow();
  inst->window.reset();
  if (id != 0) {
    inst->window = std::make_unique<PluginWindow>(id);
    inst->plugin->SetWindow(inst->window.get());
  }
  return NPERR_NO_ERROR;
}

NPError npp_get_value(NPP npp, NPPVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  if (variable != NPPVpluginScriptableNPObject) return plugin_value(variable, value);
  Instance* inst = instance_of(npp);
  if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
  try {
    // Made at the first request and kept, so the page gets the same object each time. The caller
    // receives a further reference of its own, besides the one held in the instance.
    if (!inst->bridge) {
      JSAPIPtr api = inst->plugin->getRootJSAPI();
      if (!api) return NPERR_GENERIC_ERROR;
      inst->bridge = create_bridge(npp, api, inst->host);
      if (!inst->bridge) return NPERR_OUT_OF_MEMORY_ERROR;
    }
  } catch (const std::exception&) {
    return NPERR_GENERIC_ERROR;
  }
  *static_cast<NPObject**>(value) = g_browser.retainobject(inst->bridge);
  return NPERR_NO_ERROR;
}

NPError npp_set_value(NPP, NPNVariable, void*) {
  return NPERR_GENERIC_ERROR;
}
// Streams are turned down here; the stream calls below fill the table with neutral answers: no
// bytes wanted, and -1 as the write error.
NPError npp_new_stream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  return NPERR_GENERIC_ERROR;
}
NPError npp_destroy_stream(NPP, NPStream*, NPError) {
  return NPERR_NO_ERROR;
}
void npp_stream_as_file(NPP, NPStream*, const char*) {}
int32_t npp_write_ready(NPP, NPStream*) {
  return 0;
}
int32_t npp_write(NPP, NPStream*, int32_t, int32_t, void*) {
  return -1;
}
void npp_print(NPP, NPPrint*) {}
int16_t npp_handle_event(NPP, void*) {
  return 0;
}
void npp_url_notify(NPP, const char*, NPError, void*) {}

void fill(NPPluginFuncs* f) {
  // Read first, because the clearing on the next line wipes this field too.
  const uint16_t size = f->size;
  std::memset(f, 0, size < sizeof *f ? size : sizeof *f);
  NPPluginFuncs t = {};
  t.size = sizeof t;
  // The major version is in the high byte and the minor in the low one, the same layout that
  // NP_Initialize takes apart with a shift by 8.
  t.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  t.newp = npp_new;
  t.destroy = npp_destroy;
  t.setwindow = npp_set_window;
  t.newstream = npp_new_stream;
  t.destroystream = npp_destroy_stream;
  t.asfile = npp_stream_as_file;
  t.writeready = npp_write_ready;
  t.write = npp_write;
  t.print = npp_print;
  t.event = npp_handle_event;
  t.urlnotify = npp_url_notify;
  t.getvalue = npp_get_value;
  t.setvalue = npp_set_value;
  // The browser's table may be shorter than ours: fill only what it has room for.
  std::memcpy(f, &t, size < sizeof t ? size : sizeof t);
  // Set after the copy, which put our full size there. A shorter table keeps its own size and a
  // longer one reports ours, since nothing past that was filled.
  f->size = size < sizeof t ? size : static_cast<uint16_t>(sizeof t);
}

// The browser's table must hold every entry before pushpopupsenabledstate. That one and later ones
// may be missing and are then null in g_browser.
constexpr std::size_t kNeededBrowserSize = offsetof(NPNetscapeFuncs, pushpopupsenabledstate);

}  // namespace
}  // namespace FB::Npapi

using namespace FB::Npapi;

extern "C" {

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  // The table has to reach the end of setvalue, so that the shortened copy in fill() cannot cut
  // off an entry set there.
  if (!pFuncs || pFuncs->size < offsetof(NPPluginFuncs, setvalue) + sizeof(void*))
    return NPERR_INVALID_FUNCTABLE_ERROR;
  fill(pFuncs);
  return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
  if (!bFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  // Only the major version is compared; a browser with a newer minor version is accepted.
  if ((bFuncs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  if (bFuncs->size < kNeededBrowserSize) return NPERR_INVALID_FUNCTABLE_ERROR;
  // Emptied first, so entries beyond the end of a shorter browser table are null rather than left
  // from an earlier call.
  g_browser = NPNetscapeFuncs{};
  std::memcpy(&g_browser, bFuncs,
              bFuncs->size < sizeof g_browser ? bFuncs->size : sizeof g_browser);
  if (!browser_usable()) {
    g_browser = NPNetscapeFuncs{};
    return NPERR_INVALID_FUNCTABLE_ERROR;
  }
  // Some platforms pass both tables here; on others the browser calls NP_GetEntryPoints itself and
  // there is nothing to fill.
  if (pFuncs) {
    const NPError e = NP_GetEntryPoints(pFuncs);
    if (e != NPERR_NO_ERROR) return e;
  }
  // A repeated call refreshes the browser's table but does not run the factory's global
  // initialization again.
  if (!g_initialized) {
    getFactoryInstance()->globalPluginInitialize();
    g_initialized = true;
  }
  return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown(void) {
  if (g_initialized) getFactoryInstance()->globalPluginDeinitialize();
  g_initialized = false;
  return NPERR_NO_ERROR;
}

NP_EXPORT(const char*) NP_GetMIMEDescription(void) {
  return FB::getMimeDescription();
}

NP_EXPORT(NPError) NP_GetValue(void*, NPPVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  return plugin_value(variable, value);
}

}  // extern "C"
