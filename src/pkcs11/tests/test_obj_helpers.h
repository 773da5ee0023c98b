// Test helpers of the object area: host templates that own their values, and
// certificates made with OpenSSL at test time.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "p11_fixture.h"
#include "p11_objects.h"
#include "state_keys.h"

namespace zktest {

// Builds PKCS#11 templates that own their values, makes throwaway keys and certificates, and gives
// tests a fixture over the in-process key. A Tpl collects Attr values and turns them into
// CK_ATTRIBUTEs only when data() is called. ObjTest passes such templates to the search in find()
// and reads values back with attr(), which number() and str() then decode. Its area helpers go
// straight to the key's bytes and bypass the module, so a test can set up or check what is stored
// apart from what the module reports.
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  std::vector<unsigned char> v;
};

// Copies the low bytes of value in host order, so on a little-endian host num(ZKA_SM2_BITS, 256,
// 4) holds 00 01 00 00. Bytes beyond the eighth stay zero.
inline Attr num(CK_ATTRIBUTE_TYPE type, std::uint64_t value, std::size_t width = 8) {
  Attr a{type, std::vector<unsigned char>(width)};
  std::memcpy(a.v.data(), &value, width < 8 ? width : 8);
  return a;
}
inline Attr text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
  return {type, std::vector<unsigned char>(s.begin(), s.end())};
}
inline Attr bytes(CK_ATTRIBUTE_TYPE type, std::size_t n, unsigned char fill = 0x5A) {
  return {type, std::vector<unsigned char>(n, fill)};
}
inline Attr raw(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> v) {
  return {type, std::move(v)};
}

// A host template whose CK_ATTRIBUTEs point into its own values.
class Tpl {
 public:
  Tpl() = default;
  Tpl(std::initializer_list<Attr> a) : a_(a) {}
  Tpl& add(Attr a) {
    a_.push_back(std::move(a));
    return *this;
  }
  Tpl& drop(CK_ATTRIBUTE_TYPE type) {
    std::erase_if(a_, [type](const Attr& a) { return a.type == type; });
    return *this;
  }
  // Replaces the first entry of the type in place, keeping the order and count, and appends when
  // there is none; add() appends even a duplicate.
  Tpl& set(Attr a) {
    for (auto& x : a_)
      if (x.type == a.type) {
        x = a;
        return *this;
      }
    return add(std::move(a));
  }
  Tpl& set_num(CK_ATTRIBUTE_TYPE type, std::uint64_t v, std::size_t width = 8) {
    return set(num(type, v, width));
  }
  // The result points into a_ and ck_, so it holds only until the template changes, is destroyed
  // or data() is called again. Rebuilding on each call also keeps a copied Tpl from using the
  // pointers of its source.
  CK_ATTRIBUTE* data() const {
    ck_.clear();
    for (auto& a : a_) ck_.push_back({a.type, const_cast<unsigned char*>(a.v.data()), a.v.size()});
    return ck_.data();
  }
  CK_ULONG size() const { return a_.size(); }

 private:
  std::vector<Attr> a_;
  mutable std::vector<CK_ATTRIBUTE> ck_;
};

struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;

struct Cert {
  std::vector<unsigned char> der, subject, issuer;
  Pkey key;
};

// Runs the encoder twice: with a null output it only returns the length, then it writes. The
// encoder advances the pointer it is given, hence the separate p. A length of zero or below gives
// an empty vector.
template <typename T, typename F>
std::vector<unsigned char> der_of(T* v, F i2d) {
  int n = i2d(v, nullptr);
  std::vector<unsigned char> out(n > 0 ? static_cast<std::size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) i2d(v, &p);
  return out;
}

inline Pkey make_key(const std::string& kind) {
  if (kind == "sm2") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  return Pkey(EVP_RSA_gen(kind == "rsa1024" ? 1024 : 2048));
}

// A certificate of a fresh key of the kind (rsa1024, rsa2048, sm2) with subject CN=cn,
// issued by "test issuer" and signed with its own key; pad adds an extension of that many
// bytes, to make large certificates.
inline Cert make_cert(const std::string& kind, const std::string& cn, long serial,
                      std::size_t pad = 0) {
  Cert c;
  c.key = make_key(kind);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("test issuer"), -1, -1, 0);
  // The call copies the name, so the local one is freed here; the subject belongs to x and is
  // edited in place.
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(issuer);
  if (pad) {
    std::string v(pad, 'p');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, v.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_set_pubkey(x, c.key.get());
  // Signing comes last because the signature covers all fields set above. If it fails, der,
  // subject and issuer stay empty.
  if (X509_sign(x, c.key.get(), kind == "sm2" ? EVP_sm3() : EVP_sha256()) > 0) {
    c.der = der_of(x, i2d_X509);
    c.subject = der_of(X509_get_subject_name(x), i2d_X509_NAME);
    c.issuer = der_of(X509_get_issuer_name(x), i2d_X509_NAME);
  }
  X509_free(x);
  return c;
}

// The module over an in-process key, with the object area's view of it.
class ObjTest : public P11Test {
 protected:
  std::vector<std::uint8_t>& area() { return key_->dev.cap_area; }
  std::vector<std::uint8_t> area_at(std::size_t off, std::size_t n) {
    return {area().begin() + static_cast<long>(off), area().begin() + static_cast<long>(off + n)};
  }
  // Names container c on the key as the module does.
  void name_container(int c, const std::string& name) {
    // A container takes 340 bytes, with the name at its start and the length at 300, low byte
    // first. "abc" in container 1 fills bytes 340 to 342 and sets 640 to 3 and 641 to 0.
    std::copy(name.begin(), name.end(), area().begin() + 340 * c);
    area()[340 * c + 300] = static_cast<std::uint8_t>(name.size());
    area()[340 * c + 301] = static_cast<std::uint8_t>(name.size() >> 8);
  }
  void set_len(int c, std::uint16_t len) {
    area()[340 * c + 300] = static_cast<std::uint8_t>(len);
    area()[340 * c + 301] = static_cast<std::uint8_t>(len >> 8);
  }
  // A read-write session, logged in as the user unless told otherwise.
  CK_SESSION_HANDLE session(bool user = true) {
    CK_SESSION_HANDLE h = open_session();
    if (user) {
      // EXPECT, since ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(login(h), CKR_OK);
    }
    return h;
  }
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, const Tpl& t = {}, CK_ULONG max = 100) {
    std::vector<CK_OBJECT_HANDLE> out(max);
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(h, t.data(), t.size()), CKR_OK);
    EXPECT_EQ(C_FindObjects(h, out.data(), max, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    out.resize(n);
    return out;
  }
  // One attribute's value; empty with *rv set when the call fails.
  std::vector<unsigned char> attr(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                                  CK_RV* rv = nullptr) {
    // The first call, with a null pValue, asks only for the length; the second fills a buffer of
    // that size.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV r = C_GetAttributeValue(h, o, &a, 1);
    if (rv) *rv = r;
    if (r != CKR_OK) return {};
    std::vector<unsigned char> v(a.ulValueLen);
    a.pValue = v.data();
    r = C_GetAttributeValue(h, o, &a, 1);
    if (rv) *rv = r;
    return v;
  }
  std::string str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }
  std::uint64_t number(const std::vector<unsigned char>& v) {
    std::uint64_t x = 0;
    std::memcpy(&x, v.data(), v.size() < 8 ? v.size() : 8);
    return x;
  }
  void* device() { return ZK_SlotDevice(0); }
};

}  // namespace zktest
