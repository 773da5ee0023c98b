// Object records, attribute templates, the CKA_ID rules and the container-name area.
//
// Every object of a key is one fixed-size ZK_OBJECT in the table gobj; its handle is the
// address of its gobj entry. Nothing here takes the module lock: callers are C_ entry
// points that hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "p11_module.h"

// The module's own attribute types.
inline constexpr CK_ATTRIBUTE_TYPE ZKA_KEY_INDEX = 0x80000002;  // 8 bytes, 0 or 1
inline constexpr CK_ATTRIBUTE_TYPE ZKA_SM2_KIND = 0x80000003;   // 4 bytes
inline constexpr CK_ATTRIBUTE_TYPE ZKA_SM2_CURVE = 0x10001;     // "ChinaSM2Curve"
inline constexpr CK_ATTRIBUTE_TYPE ZKA_SM2_X = 0x10002;         // 32 bytes
inline constexpr CK_ATTRIBUTE_TYPE ZKA_SM2_Y = 0x10003;         // 32 bytes
inline constexpr CK_ATTRIBUTE_TYPE ZKA_SM2_D = 0x10004;         // 32 bytes, import only
inline constexpr CK_ATTRIBUTE_TYPE ZKA_SM2_BITS = 0x10005;      // 4 bytes
// The module's own key types.
inline constexpr CK_KEY_TYPE ZKK_SM2 = 0x10001;
inline constexpr CK_KEY_TYPE ZKK_SM1 = 0x10000;  // 32-byte key of the key's block cipher

inline constexpr char ZK_SM2_CURVE_NAME[] = "ChinaSM2Curve";
inline constexpr std::size_t ZK_SM2_CURVE_LEN = 13;

// Limits of the data model.
inline constexpr std::size_t ZK_VALUE_MAX = 4096;    // bytes of one attribute value
inline constexpr std::size_t ZK_OBJ_ATTRS = 16;      // attributes of a record or search
inline constexpr std::size_t ZK_OBJ_COUNT = 80;      // records in gobj
inline constexpr std::size_t ZK_TEMPLATE_MAX = 100;  // attributes of a template copy
inline constexpr std::size_t ZK_ID_MAX = 300;        // bytes of a CKA_ID
inline constexpr std::size_t ZK_NAME_MAX = 298;      // bytes of a container name
inline constexpr std::size_t ZK_SECRET_MAX = 255;    // bytes of a secret-key value
inline constexpr CK_ULONG ZK_NULL_VALUE_LEN = 2048;  // length a null pValue stands for
inline constexpr std::uint64_t ZK_SLOT_FREE = 0xFF;

struct ZK_ATTRIBUTE {
  std::uint64_t type;
  std::uint64_t ulValueLen;
  unsigned char value[ZK_VALUE_MAX];
};

struct ZK_OBJECT {
  std::uint64_t slot;  // 0..3, ZK_SLOT_FREE when the record is free
  std::uint64_t container;
  std::uint64_t keyIndex;
  ZK_ATTRIBUTE attr[ZK_OBJ_ATTRS];
};

ZK_P11_EXPORT ZK_OBJECT* gobj[ZK_OBJ_COUNT];

// ---- records and handles -------------------------------------------------------------

inline bool ZK_AttrEmpty(const ZK_ATTRIBUTE& a) {
  return a.type == 0 && a.ulValueLen == 0;
}
inline bool ZK_RecordInUse(const ZK_OBJECT* o) {
  return o && o->slot < 4;
}

CK_OBJECT_HANDLE ZK_HandleOf(std::size_t index);
// Index of the gobj entry the handle names, or -1 (in use or not).
int ZK_HandleIndex(CK_OBJECT_HANDLE h);
// The record in use that the handle names, or null.
ZK_OBJECT* ZK_ObjectByHandle(CK_OBJECT_HANDLE h);
// First free record in table order, or -1.
int ZK_FirstFreeRecord();
// Clears record index whole and takes it for slot/container/keyIndex.
ZK_OBJECT* ZK_TakeRecord(int index, CK_SLOT_ID slot, std::uint64_t container,
                         std::uint64_t keyIndex);
// Clears record index whole and marks it free.
void ZK_FreeRecord(int index);

// ---- attributes ------------------------------------------------------------------------

// First non-empty slot of the type, or null.
const ZK_ATTRIBUTE* ZK_FindAttr(const ZK_OBJECT* o, CK_ATTRIBUTE_TYPE type);
// First / last attribute of the type in a template, or null.
const ZK_ATTRIBUTE* ZK_TplFirst(const ZK_ATTRIBUTE* t, std::size_t n, CK_ATTRIBUTE_TYPE type);
const ZK_ATTRIBUTE* ZK_TplLast(const ZK_ATTRIBUTE* t, std::size_t n, CK_ATTRIBUTE_TYPE type);
// Number of template attributes whose type is in the set (a repeated one counts again).
std::size_t ZK_TplCount(const ZK_ATTRIBUTE* t, std::size_t n,
                        std::initializer_list<CK_ATTRIBUTE_TYPE> set);
// The value's first min(len, 8) bytes as a host-order integer (zero-extended), so that
// CK_ULONG, CK_BBOOL and 4-byte values all read as their number.
std::uint64_t ZK_AttrNum(const ZK_ATTRIBUTE& a);
// Sets slot a to type with len value bytes (len <= ZK_VALUE_MAX).
void ZK_SetAttr(ZK_ATTRIBUTE& a, CK_ATTRIBUTE_TYPE type, const void* value, std::size_t len);
void ZK_SetAttrNum(ZK_ATTRIBUTE& a, CK_ATTRIBUTE_TYPE type, std::uint64_t v, std::size_t width);

// Copies count host attributes into records (type, length, value; a null pValue becomes
// ZK_NULL_VALUE_LEN zero bytes). CKR_TEMPLATE_INCONSISTENT over ZK_TEMPLATE_MAX
// attributes, CKR_ARGUMENTS_BAD for a null template with a count, and
// CKR_ATTRIBUTE_VALUE_INVALID for a value over ZK_VALUE_MAX bytes; nothing copied then.
CK_RV CK2ZK_Attribute(const CK_ATTRIBUTE* tpl, CK_ULONG count, ZK_ATTRIBUTE* out);

// An attribute as clients read it: booleans as one CK_BBOOL, CKA_MODULUS_BITS as a
// CK_ULONG, other values as the record holds them.
struct ZK_AttrValue {
  const unsigned char* ext = nullptr;        // the record's bytes, or null for own
  unsigned char own[sizeof(CK_ULONG)] = {};  // a converted or derived value
  std::size_t len = 0;
  const unsigned char* data() const { return ext ? ext : own; }
};
// The answer of one attribute slot (or of a search attribute, so that both compare alike).
void ZK_AnswerOfAttr(const ZK_ATTRIBUTE& a, ZK_AttrValue* out);
// The answer of the object's first slot of the type; without one, a key's usage attributes
// (CKA_SIGN, CKA_DECRYPT, CKA_UNWRAP, CKA_SENSITIVE, CKA_EXTRACTABLE,
// CKA_ALWAYS_AUTHENTICATE of a private key, CKA_VERIFY and CKA_ENCRYPT of a public key)
// from its class. False when the object has no such attribute.
bool ZK_AnswerOf(const ZK_OBJECT* o, CK_ATTRIBUTE_TYPE type, ZK_AttrValue* out);

// Whether o may serve an operation that needs a key of class cls (CKO_PUBLIC_KEY,
// CKO_PRIVATE_KEY or CKO_SECRET_KEY) and keyType, used as usage (CKA_SIGN, CKA_ENCRYPT, ...):
// CKR_KEY_TYPE_INCONSISTENT for an object that is no key or a key of another type,
// CKR_KEY_FUNCTION_NOT_PERMITTED for the pair's other half or a usage answered false.
CK_RV ZK_CheckKeyUse(const ZK_OBJECT* o, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                     CK_ATTRIBUTE_TYPE usage);
// Hands the answers of o (ZK_AnswerOf) back to a host template: found ones are copied (a
// null pValue gets the length); absent and too-small ones get CK_UNAVAILABLE_INFORMATION
// and the walk goes on. CKR_ATTRIBUTE_TYPE_INVALID when one was absent, else
// CKR_BUFFER_TOO_SMALL when one was too small, else CKR_OK.
CK_RV ZK2CK_Attribute(const ZK_OBJECT* o, CK_ATTRIBUTE* tpl, CK_ULONG count);

// A template copy in module storage (one per area, never on the caller's stack). Entry
// points run one at a time, so each buffer has one user; the used part is wiped when the
// copy ends, since private-key templates carry key material.
enum ZK_TplBuffer { ZK_TPL_MAIN = 0, ZK_TPL_SECOND = 1 };
class ZK_Template {
 public:
  explicit ZK_Template(ZK_TplBuffer which = ZK_TPL_MAIN);
  ~ZK_Template();
  ZK_Template(const ZK_Template&) = delete;
  ZK_Template& operator=(const ZK_Template&) = delete;
  CK_RV copy(const CK_ATTRIBUTE* tpl, CK_ULONG count);
  ZK_ATTRIBUTE* attrs() { return a_; }
  const ZK_ATTRIBUTE* attrs() const { return a_; }
  std::size_t count() const { return n_; }

 private:
  ZK_ATTRIBUTE* a_;
  std::size_t n_ = 0;
};

// ---- CKA_ID rules ------------------------------------------------------------------------

// name "#" then "1" (key index 1) or "2" (key index 0) into id (room for ZK_ID_MAX);
// 0, or -1 for another key index or a name over ZK_NAME_MAX bytes.
int g_getCKA_ID(const unsigned char* name, std::size_t nameLen, std::uint64_t keyIndex,
                unsigned char* id, std::size_t* idLen);
// The name of an ID (the ID less its last two bytes, the first of them "#") into name
// (room for ZK_NAME_MAX); 0, or -1 for an ID that breaks the rule or is over ZK_ID_MAX.
int g_getCtnNameByCKA_ID(const unsigned char* id, std::size_t idLen, unsigned char* name,
                         std::size_t* nameLen);
// 1 when the ID ends "#1", 0 for any other last byte after "#"; -1 without "#".
int g_getKeyIndexByCKA_ID(const unsigned char* id, std::size_t idLen);

// ---- the container-name area on the key ------------------------------------------------

inline constexpr int ZK_CAP_BLOCK = 340;         // bytes per container
inline constexpr int ZK_CAP_NAME_LEN = 300;      // name field
inline constexpr int ZK_CAP_LEN_OFF = 300;       // 2-byte name length, LSB first
inline constexpr int ZK_CAP_PRESENCE_OFF = 318;  // presence byte
inline constexpr std::uint16_t ZK_CAP_EMPTY = 0xFFFF;

// Presence bits.
inline constexpr unsigned ZK_BIT_RSA_PUB0 = 0x01, ZK_BIT_RSA_PRI0 = 0x02;
inline constexpr unsigned ZK_BIT_RSA_PUB1 = 0x04, ZK_BIT_RSA_PRI1 = 0x08;
inline constexpr unsigned ZK_BIT_SM2_PUB0 = 0x10, ZK_BIT_SM2_PRI0 = 0x20;
inline constexpr unsigned ZK_BIT_SM2_PUB1 = 0x40, ZK_BIT_SM2_PRI1 = 0x80;
// Answers of ZK_EXIST_KEY.
inline constexpr CK_RV ZK_KEY_SET = 0x1234, ZK_KEY_CLEAR = 0x1235;

// Pure layout of the area.
inline int ZK_CapNameOff(int c) {
  return ZK_CAP_BLOCK * (c ? 1 : 0);
}
inline int ZK_CapLenOff(int c) {
  return ZK_CapNameOff(c) + ZK_CAP_LEN_OFF;
}
inline int ZK_CapPresenceOff(int c) {
  return ZK_CapNameOff(c) + ZK_CAP_PRESENCE_OFF;
}
inline bool ZK_PresenceBitOk(unsigned bit) {
  return bit != 0 && bit <= 0x80 && (bit & (bit - 1)) == 0;
}
// Offset of the key word of the bit's key pair (319, 323, 327, 331 + 340 c).
int ZK_CapWordOff(int c, unsigned bit);
// Offset of the four bytes zeroed when the bit is cleared (304 / 312 + 340 c), or -1.
int ZK_CapZeroOff(int c, unsigned bit);
// The presence bits of a key pair: public half, private half.
void ZK_PairBits(bool sm2, std::uint64_t keyIndex, unsigned* pub, unsigned* pri);
// The stored presence byte as a bit set (an erased 0xFF reads as 0).
inline unsigned ZK_PresenceRead(unsigned char stored) {
  return stored == 0xFF ? 0 : stored;
}
inline std::uint16_t ZK_CapGetLen(const unsigned char* b) {
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline void ZK_CapPutLen(unsigned char* b, std::uint16_t len) {
  b[0] = static_cast<unsigned char>(len & 0xFF);
  b[1] = static_cast<unsigned char>(len >> 8);
}
// A key word: the low 16 bits of word, LSB first, then two zero bytes.
void ZK_CapPutWord(unsigned char* b, std::uint64_t word);

// Container-name cache: the names of containers 0 and 1 the module touched last.
extern unsigned char find_name0[ZK_CAP_NAME_LEN];
extern unsigned char find_name1[ZK_CAP_NAME_LEN];
extern std::uint16_t find_name0_len;
extern std::uint16_t find_name1_len;
void ZK_NameCacheClear();
void ZK_NameCacheSet(int c, const unsigned char* name, std::size_t len);
// Cached name of container c (len is ZK_CAP_EMPTY when the container is empty).
const unsigned char* ZK_NameCacheGet(int c, std::uint16_t* len);

// The container a template's CKA_ID names (first among its first ZK_OBJ_ATTRS), naming a
// free container on the key for a new name; *named tells that this call wrote the name.
// Names match on equal length and bytes. CKR_ATTRIBUTE_VALUE_INVALID for a missing or
// malformed ID, an empty name or no container left; CKR_DEVICE_ERROR when the area fails.
CK_RV ZK_FIND_CAP(void* hDev, const ZK_ATTRIBUTE* tpl, std::size_t count, std::uint64_t* container,
                  bool* named);
// ZK_KEY_SET / ZK_KEY_CLEAR, CKR_DEVICE_ERROR, or CKR_FUNCTION_FAILED for a bad bit.
CK_RV ZK_EXIST_KEY(void* hDev, int app, std::uint64_t container, unsigned bit);
// Sets or clears one presence bit and writes its key word; 0, CKR_DEVICE_ERROR or
// CKR_FUNCTION_FAILED.
CK_RV ZK_EDIT_KEY(void* hDev, int app, std::uint64_t container, unsigned bit, int set,
                  std::uint64_t word);
// 1 when the container still holds an object, 0 when it is empty, -1 when the key cannot
// tell (a query failed).
int ZK_EXIST_OBJ(void* hDev, std::uint64_t container);
// Erases container c's name and length on the key and its cache entry; CKR_OK or
// CKR_DEVICE_ERROR.
CK_RV ZK_CapErase(void* hDev, std::uint64_t container);
// Erases the name again when the container turned out empty (after a failed creation in
// a container this call named).
void ZK_CapUndoName(void* hDev, std::uint64_t container);

// ---- template rules ------------------------------------------------------------------

// kind 1 certificate, 2 public key, 3 private key, 4 secret key, 5 public template of
// key-pair generation; 0 or the code of the first rule broken.
CK_RV ZK_OBJ_IS_OK(int kind, const ZK_ATTRIBUTE* tpl, std::size_t count);

// ---- the certificate reader --------------------------------------------------------------

// DER of the certificate's subject, issuer and serial number (each buffer ZK_VALUE_MAX
// bytes; an encoding that does not fit fails). 0 or -1.
int get_X509SubjectDER(const unsigned char* cert, std::size_t len, unsigned char* subject,
                       std::size_t* subjectLen, unsigned char* issuer, std::size_t* issuerLen,
                       unsigned char* serial, std::size_t* serialLen);
// The value is one whole DER certificate that the loader can read (at most ZK_VALUE_MAX
// bytes, its names and serial number encode).
bool ZK_CertReadable(const unsigned char* cert, std::size_t len);

// ---- loading ---------------------------------------------------------------------------

// Loads the slot when it is not loaded yet (creation and generation do this first, so
// that the load never frees the records they make).
CK_RV ZK_EnsureLoaded(CK_SLOT_ID slot);

// Loads the objects of the slot's key into records (frees its old records first).
// Containers whose name length no name can have, and certificates that cannot be read
// (undecodable, empty or over ZK_VALUE_MAX bytes) are skipped; when every record is
// taken the load keeps what it has and answers CKR_OK.
CK_RV ZK_Undate_OBJ(CK_SLOT_ID slot);
// Loads one container whose name is in the cache.
CK_RV ZK_Find_Fill(void* hDev, CK_SLOT_ID slot, std::uint64_t container);
// The fills of one record (index in gobj) at container c, key index k. The ones that ask
// the key free the record on failure (CKR_DEVICE_ERROR, or CKR_DATA_INVALID for a
// certificate that cannot be read); the others always succeed.
CK_RV ZK_Fill_Cert(void* hDev, CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k);
CK_RV ZK_Fill_Pub(void* hDev, CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k);
CK_RV ZK_Fill_Pub_Sm2(void* hDev, CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k);
// The RSA private half repeats CKA_MODULUS and CKA_PUBLIC_EXPONENT of its public record pub.
CK_RV ZK_Fill_Pri(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k,
                  const ZK_OBJECT* pub);
CK_RV ZK_Fill_Pri_Sm2(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k);
CK_RV ZK_Fill_Sym(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k);
