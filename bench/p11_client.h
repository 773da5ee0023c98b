// A small PKCS#11 application for the benchmarks: loads a module by path, opens a
// read-write session on the first slot with a token and finds or makes a key.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace zkbench {

class P11Client {
 public:
  // Loads the module and initialises it; ok() tells whether that worked.
  explicit P11Client(const std::string& module_path);
  ~P11Client();
  bool ok() const { return fl_ != nullptr; }
  CK_FUNCTION_LIST* fl() const { return fl_; }

  // The first slot with a token; false when there is none.
  bool first_slot(CK_SLOT_ID* slot);
  // A read-write session on the slot, logged in as user with the PIN.
  bool open_login(CK_SLOT_ID slot, const std::string& pin, CK_SESSION_HANDLE* session);
  // The first private key of the type (CKA_KEY_TYPE), or 0.
  CK_OBJECT_HANDLE find_private_key(CK_SESSION_HANDLE session, CK_KEY_TYPE type);
  // A new RSA key pair of the size on the token; its private half, or 0.
  CK_OBJECT_HANDLE generate_rsa(CK_SESSION_HANDLE session, CK_ULONG bits);

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST* fl_ = nullptr;
};

}  // namespace zkbench
