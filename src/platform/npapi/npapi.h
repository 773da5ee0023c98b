// The types, tables and entry points that a browser and an NPAPI plug-in exchange, as the
// public plug-in interface defines them for Linux (x86-64): our own declarations, in the
// layout both sides must agree on.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entry points return this 16-bit type and not the enum below, whose size is up to the compiler.
typedef int16_t NPError;
// One byte in which any nonzero value counts as true, so test it against zero instead of comparing
// with 1.
typedef unsigned char NPBool;
typedef char NPUTF8;
// Not const, so C++ code needs a cast to pass a string literal.
typedef char* NPMIMEType;
// An opaque handle handed out by the browser's identifier functions. Compare it by value and never
// dereference it.
typedef void* NPIdentifier;

// The numbers cross the library boundary and must not be renumbered.
enum {
  NPERR_NO_ERROR = 0,
  NPERR_GENERIC_ERROR = 1,
  NPERR_INVALID_INSTANCE_ERROR = 2,
  NPERR_INVALID_FUNCTABLE_ERROR = 3,
  NPERR_MODULE_LOAD_FAILED_ERROR = 4,
  NPERR_OUT_OF_MEMORY_ERROR = 5,
  NPERR_INVALID_PLUGIN_ERROR = 6,
  NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
  NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
  NPERR_INVALID_PARAM = 9,
  NPERR_INVALID_URL = 10,
  NPERR_FILE_NOT_FOUND = 11,
  NPERR_NO_DATA = 12,
  NPERR_STREAM_NOT_SEEKABLE = 13
};

// Interface version: major in the high byte, minor in the low byte.
#define NP_VERSION_MAJOR 0
// Packed for a version field, 0 and 27 give (0 << 8) | 27 = 27.
#define NP_VERSION_MINOR 27

// Instance modes of NPP_New.
#define NP_EMBED 1
// NP_EMBED is for an instance inside a page, NP_FULL for one that fills the whole view.
#define NP_FULL 2

// One plug-in instance: pdata belongs to the plug-in, ndata to the browser.
typedef struct _NPP {
  // The plug-in usually stores its own object here in NPP_New and finds it again in later calls on
  // the instance.
  void* pdata;
  void* ndata;
} NPP_t;
typedef NPP_t* NPP;

// State that outlives an instance: NPP_Destroy may hand it out and a later NPP_New gets it back.
// The browser frees it, so the memory must come from memalloc.
typedef struct _NPSavedData {
  int32_t len;
  void* buf;
} NPSavedData;

// Edges, not a size: top 10, left 20, bottom 110 and right 220 describe an area 200 wide and 100
// high.
typedef struct _NPRect {
  uint16_t top;
  uint16_t left;
  uint16_t bottom;
  uint16_t right;
} NPRect;

typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 } NPWindowType;

// Passed to NPP_SetWindow, which can be called repeatedly for one instance, for example after a
// resize.
typedef struct _NPWindow {
  void* window;  // X11: the window id
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  NPRect clipRect;
  void* ws_info;
  // Decides how window is to be read. For a windowed plug-in on X11 it is an id stored in a
  // pointer, to be cast and not followed.
  NPWindowType type;
} NPWindow;

// Left incomplete here, so code using this header can only pass pointers to them along.
typedef struct _NPStream NPStream;
typedef struct _NPPrint NPPrint;
typedef void* NPRegion;

// Values the browser asks the plug-in for (NPP_GetValue, NP_GetValue).
typedef enum {
  // The variable decides what ret_value points to: a const char* for the name, an NPObject* for
  // the scriptable object. The gaps in the numbering belong to the interface.
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVjavaClass = 5,
  NPPVpluginWindowSize = 6,
  NPPVpluginTimerInterval = 7,
  NPPVpluginScriptableInstance = 10,
  NPPVpluginScriptableIID = 11,
  NPPVjavascriptPushCallerBool = 12,
  NPPVpluginKeepLibraryInMemory = 13,
  NPPVpluginNeedsXEmbed = 14,
  // The object is handed over with a reference of its own, which the browser releases; the plug-in
  // must retain it before returning it.
  NPPVpluginScriptableNPObject = 15
} NPPVariable;

// Values the plug-in asks the browser for (NPN_GetValue).
typedef enum {
  // As above, the variable fixes the type behind ret_value.
  NPNVxDisplay = 1,
  NPNVxtAppContext = 2,
  NPNVnetscapeWindow = 3,
  NPNVjavascriptEnabledBool = 4,
  NPNVasdEnabledBool = 5,
  NPNVisOfflineBool = 6,
  NPNVserviceManager = 10,
  NPNVDOMElement = 11,
  NPNVDOMWindow = 12,
  NPNVToolkit = 13,
  NPNVSupportsXEmbedBool = 14,
  // This object and the plug-in element come with a reference that the caller must release.
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsWindowless = 17,
  NPNVprivateModeBool = 18
} NPNVariable;

// Script values.
typedef struct _NPString {
  // Not necessarily terminated by a zero byte, so read exactly UTF8Length bytes.
  const NPUTF8* UTF8Characters;
  // Counts bytes, not characters: one accented Latin letter usually takes two.
  uint32_t UTF8Length;
} NPString;

// Void is 0, so a zero-filled variant reads as void. Void corresponds to undefined in script and
// is distinct from Null.
typedef enum {
  NPVariantType_Void,
  NPVariantType_Null,
  NPVariantType_Bool,
  NPVariantType_Int32,
  NPVariantType_Double,
  NPVariantType_String,
  NPVariantType_Object
} NPVariantType;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

// type selects the valid member of value; reading another one gives meaningless data. A variant
// holding a string or an object owns it until releasevariantvalue is called.
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    // A string returned to the browser must be allocated with memalloc, because the browser frees
    // it.
    NPString stringValue;
    NPObject* objectValue;
  } value;
} NPVariant;

// Script objects: a class of operations and a reference count.
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
// Called when the last reference goes. It must match allocate, or free() when the class leaves
// allocate null.
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
// The instance is going away while references may remain; the object must not use the instance
// afterwards.
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// args belong to the caller and stay valid only during the call. result is filled by the callee
// and means something only when true is returned.
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The callee allocates the array with memalloc and the caller frees it with memfree.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// Version 3 tables reach to construct. A reader must check structVersion before using the last
// entries of a table with a lower one.
#define NP_CLASS_STRUCT_VERSION 3

// Objects keep a pointer to their class, so the table must outlive them all; a static one is
// usual.
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

// Plug-ins extend this by placing it first in a larger struct made by allocate, so that an
// NPObject pointer can be cast to the larger type.
struct NPObject {
  NPClass* _class;
  // createobject starts it at 1. Change it through retainobject and releaseobject, since the
  // latter also destroys the object at 0.
  uint32_t referenceCount;
};

// The plug-in's side: what the browser calls on an instance.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
// save is an output and may be left untouched when there is nothing to keep.
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                        NPBool seekable, uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPError reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// Tells how many bytes the next write may offer; NPP_Write then returns how many it took, and a
// negative value ends the stream.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
// notifyData is the pointer given with the request, returned unchanged so that the plug-in can
// tell its requests apart.
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPError reason,
                                     void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, int direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char* url, int32_t status,
                                         void* notifyData);
typedef NPError (*NPP_ClearSiteDataPtr)(const char* site, uint64_t flags, uint64_t maxAge);
typedef char** (*NPP_GetSitesWithDataPtr)(void);
typedef void (*NPP_DidCompositePtr)(NPP instance);

// Filled by the plug-in and called by the browser. An entry left null means that the call is not
// supported.
typedef struct _NPPluginFuncs {
  // Size of the table in bytes as the other side knows it. Later members may be touched only when
  // it covers them.
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  // Holds its place so that getvalue and the entries after it keep their offsets.
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
  NPP_GotFocusPtr gotfocus;
  NPP_LostFocusPtr lostfocus;
  NPP_URLRedirectNotifyPtr urlredirectnotify;
  NPP_ClearSiteDataPtr clearsitedata;
  NPP_GetSitesWithDataPtr getsiteswithdata;
  NPP_DidCompositePtr didComposite;
} NPPluginFuncs;

// The browser's side: what the plug-in calls. Entries the plug-in does not use are kept as
// untyped slots so that the table's layout stays that of the interface.
typedef void* NPN_UnusedPtr;
// Memory that passes between the two sides must use this pair, because their C libraries' heaps
// need not be the same.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount,
                                                NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// Returns a copy that the caller frees with memfree.
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
// After a successful call the caller owns result and must pass it to releasevariantvalue.
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName,
                                  const NPVariant* args, uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                         uint32_t argCount, NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
// Frees the string or drops the object reference inside, but not the NPVariant itself.
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier,
                                     uint32_t* count);
// The way back from a worker thread: func runs later on the browser's plug-in thread, where the
// other functions must be called.
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);

// Filled by the browser and handed to NP_Initialize. Entries are found by offset alone, so members
// must not be reordered, removed or inserted.
typedef struct _NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  // An untyped slot is 8 bytes on x86-64, just like a function pointer, so a slot can be given its
  // real type without moving anything.
  NPN_UnusedPtr geturl;
  NPN_UnusedPtr posturl;
  NPN_UnusedPtr requestread;
  NPN_UnusedPtr newstream;
  NPN_UnusedPtr write;
  NPN_UnusedPtr destroystream;
  NPN_UnusedPtr status;
  NPN_UserAgentProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_UnusedPtr memflush;
  NPN_UnusedPtr reloadplugins;
  NPN_UnusedPtr getJavaEnv;
  NPN_UnusedPtr getJavaPeer;
  NPN_UnusedPtr geturlnotify;
  NPN_UnusedPtr posturlnotify;
  NPN_GetValueProcPtr getvalue;
  NPN_SetValueProcPtr setvalue;
  NPN_UnusedPtr invalidaterect;
  NPN_UnusedPtr invalidateregion;
  NPN_UnusedPtr forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_GetStringIdentifiersProcPtr getstringidentifiers;
  NPN_GetIntIdentifierProcPtr getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_IntFromIdentifierProcPtr intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_InvokeProcPtr invoke;
  NPN_InvokeDefaultProcPtr invokeDefault;
  NPN_EvaluateProcPtr evaluate;
  NPN_GetPropertyProcPtr getproperty;
  NPN_SetPropertyProcPtr setproperty;
  NPN_RemovePropertyProcPtr removeproperty;
  NPN_HasPropertyProcPtr hasproperty;
  NPN_HasMethodProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
  NPN_UnusedPtr pushpopupsenabledstate;
  NPN_UnusedPtr poppopupsenabledstate;
  NPN_EnumerateProcPtr enumerate;
  NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
  NPN_ConstructProcPtr construct;
} NPNetscapeFuncs;

// Entry points of a plug-in library (Linux form: NP_Initialize also fills the plug-in's
// table).
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pFuncs);
// Called once after loading and before any instance exists. The browser's table should be copied
// if it is needed later.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
// Called after the last instance is destroyed; browser functions must not be used afterwards.
typedef NPError (*NP_ShutdownFunc)(void);
// May be called before NP_Initialize, so it cannot depend on the browser's table. The string stays
// owned by the plug-in.
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

// Keeps an entry point visible to dlsym even when the library is built with hidden symbols by
// default.
#define NP_EXPORT(type) __attribute__((visibility("default"))) type

#ifdef __cplusplus
}
#endif

// Offsets both sides rely on.
#ifdef __cplusplus
#include <cstddef>
// A 4-byte tag, 4 bytes of padding and a 16-byte union, whose largest member is NPString.
static_assert(sizeof(NPVariant) == 24, "NPVariant layout");
// The two 16-bit fields are padded to 8 bytes and eight pointers follow: 8 + 8 * 8 = 72.
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 72, "NPNetscapeFuncs layout");
// Checking the last entry catches a slot lost or added anywhere before it: 8 + 44 * 8 = 360.
static_assert(offsetof(NPNetscapeFuncs, construct) == 360, "NPNetscapeFuncs layout");
// Twelve pointers come before it, javaClass included: 8 + 12 * 8 = 104.
static_assert(offsetof(NPPluginFuncs, getvalue) == 104, "NPPluginFuncs layout");
#endif
