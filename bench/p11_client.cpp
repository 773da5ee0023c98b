/*
 * Loads a PKCS#11 module at run time and makes its calls through the function list the module
 * hands out. The constructor sets fl_ last, after C_Initialize has succeeded, so a non-null fl_
 * means a usable module; the other methods use it unchecked and need ok() to be true first. A
 * caller goes from slot to logged-in session to key handle, and failures come back as false or 0
 * without the module's error code.
 */
#include "p11_client.h"

#include <dlfcn.h>

namespace zkbench {

P11Client::P11Client(const std::string& module_path) {
  // RTLD_LOCAL keeps the module's C_ functions out of the global symbol scope, so two modules
  // exporting the same names can be loaded side by side.
  lib_ = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) return;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
  CK_FUNCTION_LIST* fl = nullptr;
  if (!get || get(&fl) != CKR_OK || !fl) return;
  CK_RV rv = fl->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return;
  fl_ = fl;
}

P11Client::~P11Client() {
  if (fl_) fl_->C_Finalize(nullptr);
  // The module stays loaded: unloading modules with threads of their own is not what
  // this measures.
}

bool P11Client::first_slot(CK_SLOT_ID* slot) {
  CK_ULONG n = 0;
  if (fl_->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return false;
  std::vector<CK_SLOT_ID> slots(n);
  // The second call sets n to the slots really written; a token pulled in between can leave none,
  // and slots[0] would then mean nothing.
  if (fl_->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK || n == 0) return false;
  *slot = slots[0];
  return true;
}

bool P11Client::open_login(CK_SLOT_ID slot, const std::string& pin, CK_SESSION_HANDLE* session) {
  if (fl_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session) !=
      CKR_OK)
    return false;
  std::string p = pin;
  CK_RV rv = fl_->C_Login(*session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(p.data()), p.size());
  // PKCS#11 shares the login state among all of an application's sessions on a token, so an
  // earlier login serves this session too.
  return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

CK_OBJECT_HANDLE P11Client::find_private_key(CK_SESSION_HANDLE session, CK_KEY_TYPE type) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
  if (fl_->C_FindObjectsInit(session, tmpl, 2) != CKR_OK) return 0;
  CK_OBJECT_HANDLE obj = 0;
  CK_ULONG n = 0;
  if (fl_->C_FindObjects(session, &obj, 1, &n) != CKR_OK || n == 0) obj = 0;
  // Ends the search even when nothing was found; a search left active would make the next
  // C_FindObjectsInit on this session fail.
  fl_->C_FindObjectsFinal(session);
  return obj;
}

CK_OBJECT_HANDLE P11Client::generate_rsa(CK_SESSION_HANDLE session, CK_ULONG bits) {
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE exp[] = {1, 0, 1};
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exp, sizeof exp},
                        {CKA_VERIFY, &yes, sizeof yes}};
  CK_ATTRIBUTE pri[] = {
      {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE hpub = 0, hpri = 0;
  if (fl_->C_GenerateKeyPair(session, &mech, pub, 4, pri, 3, &hpub, &hpri) != CKR_OK) return 0;
  return hpri;
}

}  // namespace zkbench
