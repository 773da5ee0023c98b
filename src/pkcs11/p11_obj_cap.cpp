// The container-name area on the key: container names, presence bits and key words.
#include <cstring>

#include "p11_objects.h"
#include "tk_device.h"
#include "tk_keys.h"
#include "tk_ops.h"

// Maps the CKA_ID of a template to one of two named containers on the key and keeps the bits and
// words that tell which RSA and SM2 halves a container holds. ZK_FIND_CAP reads both stored names,
// refreshes the name cache below and claims an empty container when no name matches. ZK_EDIT_KEY
// and ZK_EXIST_KEY then work on that container's presence byte, and ZK_CapUndoName takes a claimed
// name back while the container is still empty. The cache is one pair for the whole module, so it
// describes the key read last and is not kept per slot.
unsigned char find_name0[ZK_CAP_NAME_LEN];
unsigned char find_name1[ZK_CAP_NAME_LEN];
std::uint16_t find_name0_len;
std::uint16_t find_name1_len;

namespace {

constexpr long kOk = 0x9000;

bool area_read(void* hDev, int off, int len, unsigned char* out) {
  return TKDR_READ_CAP_NAME(hDev, 0, off, len, out) == kOk;
}

bool area_write(void* hDev, int off, int len, const unsigned char* in) {
  return TKDR_WRITE_CAP_NAME(hDev, 0, off, len, in) == kOk;
}

// A stored container as the area gives it.
struct Stored {
  std::uint16_t len = ZK_CAP_EMPTY;
  bool damaged = false;  // a length no name can have
  unsigned char name[ZK_CAP_NAME_LEN] = {};
  bool empty() const { return len == ZK_CAP_EMPTY; }
};

bool read_len(void* hDev, int c, Stored* s) {
  unsigned char b[2];
  if (!area_read(hDev, ZK_CapLenOff(c), 2, b)) return false;
  s->len = ZK_CapGetLen(b);
  // A damaged container is neither empty nor matchable, so it is not claimed for a new name and
  // its length is not used for a read.
  s->damaged = !s->empty() && s->len > ZK_NAME_MAX;
  return true;
}

bool read_name(void* hDev, int c, Stored* s) {
  if (s->empty() || s->damaged || s->len == 0) return true;
  return area_read(hDev, ZK_CapNameOff(c), s->len, s->name);
}

bool matches(const Stored& s, const unsigned char* name, std::size_t len) {
  return !s.empty() && !s.damaged && s.len == len && std::memcmp(s.name, name, len) == 0;
}

// Writes the name and then its length into container c.
bool write_name(void* hDev, int c, const unsigned char* name, std::size_t len) {
  unsigned char b[2];
  ZK_CapPutLen(b, static_cast<std::uint16_t>(len));
  // The length goes last because it is what makes a container count as occupied: if the name write
  // fails, the container still reads as empty.
  return area_write(hDev, ZK_CapNameOff(c), static_cast<int>(len), name) &&
         area_write(hDev, ZK_CapLenOff(c), 2, b);
}

}  // namespace

// Both halves of a pair share one four-byte word, so writing it for one half replaces what the
// other stored. For ZK_BIT_SM2_PRI0 the result is the name offset plus 327. A bit outside the
// first three pairs falls to 331, so the caller checks the bit first.
int ZK_CapWordOff(int c, unsigned bit) {
  int field = 0;
  if (bit & (ZK_BIT_RSA_PUB0 | ZK_BIT_RSA_PRI0))
    field = 319;
  else if (bit & (ZK_BIT_RSA_PUB1 | ZK_BIT_RSA_PRI1))
    field = 323;
  else if (bit & (ZK_BIT_SM2_PUB0 | ZK_BIT_SM2_PRI0))
    field = 327;
  else
    field = 331;
  return ZK_CapNameOff(c) + field;
}

int ZK_CapZeroOff(int c, unsigned bit) {
  if (bit == ZK_BIT_RSA_PUB0) return ZK_CapNameOff(c) + 304;
  if (bit == ZK_BIT_RSA_PUB1) return ZK_CapNameOff(c) + 312;
  return -1;
}

// RSA index 0 gives 0x01 and 0x02, RSA index 1 gives 0x04 and 0x08, SM2 index 0 gives 0x10 and
// 0x20, SM2 index 1 gives 0x40 and 0x80.
void ZK_PairBits(bool sm2, std::uint64_t keyIndex, unsigned* pub, unsigned* pri) {
  unsigned base = (sm2 ? 0x10u : 0x01u) << (keyIndex ? 2 : 0);
  *pub = base;
  *pri = base << 1;
}

// Low byte first, 16 bits kept: 2048 is 0x0800 and becomes 00 08 00 00.
void ZK_CapPutWord(unsigned char* b, std::uint64_t word) {
  b[0] = static_cast<unsigned char>(word & 0xFF);
  b[1] = static_cast<unsigned char>((word >> 8) & 0xFF);
  b[2] = 0;
  b[3] = 0;
}

void ZK_NameCacheClear() {
  std::memset(find_name0, 0, sizeof(find_name0));
  std::memset(find_name1, 0, sizeof(find_name1));
  find_name0_len = 0;
  find_name1_len = 0;
}

void ZK_NameCacheSet(int c, const unsigned char* name, std::size_t len) {
  unsigned char* dst = c ? find_name1 : find_name0;
  std::memset(dst, 0, ZK_CAP_NAME_LEN);
  if (len > ZK_NAME_MAX) len = 0;
  if (len) std::memcpy(dst, name, len);
  (c ? find_name1_len : find_name0_len) = static_cast<std::uint16_t>(len);
}

const unsigned char* ZK_NameCacheGet(int c, std::uint16_t* len) {
  *len = c ? find_name1_len : find_name0_len;
  return c ? find_name1 : find_name0;
}

CK_RV ZK_FIND_CAP(void* hDev, const ZK_ATTRIBUTE* tpl, std::size_t count, std::uint64_t* container,
                  bool* named) {
  *named = false;
  const ZK_ATTRIBUTE* id = ZK_TplFirst(tpl, count < ZK_OBJ_ATTRS ? count : ZK_OBJ_ATTRS, CKA_ID);
  if (!id) return CKR_ATTRIBUTE_VALUE_INVALID;
  unsigned char name[ZK_CAP_NAME_LEN] = {};
  std::size_t len = 0;
  if (g_getCtnNameByCKA_ID(id->value, id->ulValueLen, name, &len) != 0 || len == 0 || name[0] == 0)
    return CKR_ATTRIBUTE_VALUE_INVALID;

  ZK_NameCacheClear();
  Stored s[2];
  if (!read_len(hDev, 0, &s[0]) || !read_len(hDev, 1, &s[1])) return CKR_DEVICE_ERROR;
  for (int c = 0; c < 2; ++c) {
    if (!read_name(hDev, c, &s[c])) return CKR_DEVICE_ERROR;
    if (!s[c].empty() && !s[c].damaged) ZK_NameCacheSet(c, s[c].name, s[c].len);
  }
  // Both containers are compared before one is claimed, so a name already in container 1 is found
  // even when container 0 is empty.
  for (int c = 0; c < 2; ++c) {
    if (matches(s[c], name, len)) {
      *container = static_cast<std::uint64_t>(c);
      return CKR_OK;
    }
  }
  // A new name takes container 0 when it is free, else container 1.
  for (int c = 0; c < 2; ++c) {
    if (!s[c].empty()) continue;
    if (!write_name(hDev, c, name, len)) return CKR_DEVICE_ERROR;
    ZK_NameCacheSet(c, name, len);
    *container = static_cast<std::uint64_t>(c);
    *named = true;
    return CKR_OK;
  }
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV ZK_EXIST_KEY(void* hDev, int app, std::uint64_t container, unsigned bit) {
  (void)app;
  if (!ZK_PresenceBitOk(bit)) return CKR_FUNCTION_FAILED;
  unsigned char b = 0;
  if (!area_read(hDev, ZK_CapPresenceOff(container ? 1 : 0), 1, &b)) return CKR_DEVICE_ERROR;
  return (ZK_PresenceRead(b) & bit) ? ZK_KEY_SET : ZK_KEY_CLEAR;
}

CK_RV ZK_EDIT_KEY(void* hDev, int app, std::uint64_t container, unsigned bit, int set,
                  std::uint64_t word) {
  (void)app;
  if (!ZK_PresenceBitOk(bit)) return CKR_FUNCTION_FAILED;
  int c = container ? 1 : 0;
  unsigned char b = 0;
  if (!area_read(hDev, ZK_CapPresenceOff(c), 1, &b)) return CKR_DEVICE_ERROR;
  unsigned old = ZK_PresenceRead(b);
  unsigned now = set ? (old | bit) : (old & ~bit);
  // Clearing an RSA private bit in a byte that already has no bits set does not rewrite the byte;
  // the word below is still written.
  bool skip = !set && old == 0 && (bit == ZK_BIT_RSA_PRI0 || bit == ZK_BIT_RSA_PRI1);
  unsigned char nb = static_cast<unsigned char>(now);
  if (!skip && !area_write(hDev, ZK_CapPresenceOff(c), 1, &nb)) return CKR_DEVICE_ERROR;
  int zero = ZK_CapZeroOff(c, bit);
  if (!set && zero >= 0) {
    const unsigned char z[4] = {};
    if (!area_write(hDev, zero, 4, z)) return CKR_DEVICE_ERROR;
  }
  unsigned char w[4];
  ZK_CapPutWord(w, word);
  if (!area_write(hDev, ZK_CapWordOff(c, bit), 4, w)) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// Answers 1 as soon as something is found, 0 when every probe said no, and -1 when nothing was
// found but a probe failed.
int ZK_EXIST_OBJ(void* hDev, std::uint64_t container) {
  const int c = container ? 1 : 0;
  bool unknown = false;
  auto answer = [&](long a) {
    if (a == 1) return true;
    if (a != 0) unknown = true;
    return false;
  };
  for (int k = 0; k < 2; ++k)
    if (answer(TKDR_CERT_EXIST(hDev, 0, c, k))) return 1;
  for (unsigned k = 0; k < 2; ++k)
    if (answer(TKDR_KEY_PAIR_EXIST(hDev, 0, c, k, TK_ALG_RSA))) return 1;
  for (unsigned bit : {ZK_BIT_SM2_PRI0, ZK_BIT_SM2_PUB0, ZK_BIT_SM2_PRI1, ZK_BIT_SM2_PUB1}) {
    CK_RV rv = ZK_EXIST_KEY(hDev, 0, container, bit);
    if (rv == ZK_KEY_SET) return 1;
    if (rv != ZK_KEY_CLEAR) unknown = true;
  }
  for (int k = 0; k < 2; ++k)
    if (answer(TKDR_SYM_EXIST(hDev, 0, c, k))) return 1;
  return unknown ? -1 : 0;
}

CK_RV ZK_CapErase(void* hDev, std::uint64_t container) {
  const int c = container ? 1 : 0;
  unsigned char erased[ZK_CAP_NAME_LEN];
  std::memset(erased, 0xFF, sizeof(erased));
  if (!area_write(hDev, ZK_CapNameOff(c), ZK_CAP_NAME_LEN, erased)) return CKR_DEVICE_ERROR;
  if (!area_write(hDev, ZK_CapLenOff(c), 2, erased)) return CKR_DEVICE_ERROR;
  ZK_NameCacheSet(c, nullptr, 0);
  return CKR_OK;
}

void ZK_CapUndoName(void* hDev, std::uint64_t container) {
  // Only a certain 0 erases: after a failed probe the container may hold something, so the name
  // stays. The result of the erase is not passed on.
  if (ZK_EXIST_OBJ(hDev, container) == 0) ZK_CapErase(hDev, container);
}
