// The key's digest command: one message over the stages whole (7) or first (3),
// middle (2)..., last (6), for MD5, SHA-1, SHA-256 and SM3. The answer is the flag
// byte, then the digest when the message is complete and the key computes this
// algorithm itself. A flag byte of 0 makes the next private-key operation that signs this
// digest wait for the OK button.
#include <openssl/evp.h>

#include "key.h"
#include "status.h"

namespace keysim {
namespace {

constexpr std::uint8_t kInsHash = 0x66;
constexpr std::size_t kMaxStage = 4000;
constexpr std::uint16_t kBadAlg = 0x6A81;  // algorithm not supported

const EVP_MD* md_of(std::uint8_t alg) {
  switch (alg) {
    case kHashMd5:
      return EVP_md5();
    case kHashSha1:
      return EVP_sha1();
    case kHashSha256:
      return EVP_sha256();
    case kHashSm3:
      return EVP_get_digestbyname("SM3");
    default:
      return nullptr;
  }
}

bool start(DigestAccumulator& acc, std::uint8_t alg, const EVP_MD* md) {
  acc.reset();
  acc.ctx.reset(EVP_MD_CTX_new());
  acc.alg = alg;
  acc.open = acc.ctx && EVP_DigestInit_ex(acc.ctx.get(), md, nullptr) == 1;
  return acc.open;
}

void cmd_hash(Key& k, const Request& rq, Reply& r) {
  KeyPairState& st = k.pairs;
  DigestAccumulator& acc = st.digest;
  if (rq.n < 4) {
    r.sw = sw::kWrongLength;
    return;
  }
  const std::uint8_t alg = rq.data[0], stage = rq.data[1];
  const std::size_t len = (std::size_t{rq.data[2]} << 8) | rq.data[3];
  if (len != rq.n - 4 || len > kMaxStage) {
    r.sw = sw::kWrongLength;
    return;
  }
  const EVP_MD* md = md_of(alg);
  if (!md) {
    r.sw = kBadAlg;
    return;
  }
  const std::uint8_t* msg = rq.data + 4;

  switch (stage) {
    case kStageWhole:
    case kStageFirst:
      if (!start(acc, alg, md)) {
        acc.reset();
        r.sw = sw::kConditions;
        return;
      }
      acc.flag = (st.confirm_hashes & hash_bit(alg)) ? 0 : 1;
      break;
    case kStageMiddle:
    case kStageLast:
      // Continues the message begun by a first stage of the same algorithm.
      if (!acc.open || acc.alg != alg) {
        acc.reset();
        r.sw = sw::kConditions;
        return;
      }
      break;
    default:
      r.sw = sw::kBadData;
      return;
  }
  if (EVP_DigestUpdate(acc.ctx.get(), msg, len) != 1) {
    acc.reset();
    r.sw = sw::kConditions;
    return;
  }
  r.payload.push_back(acc.flag);
  if (stage == kStageFirst || stage == kStageMiddle) return;

  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  const bool ok = EVP_DigestFinal_ex(acc.ctx.get(), out, &out_len) == 1;
  const std::uint8_t flag = acc.flag;
  acc.reset();
  if (!ok) {
    r.payload.clear();
    r.sw = sw::kConditions;
    return;
  }
  if (flag == 0) {
    st.confirm_next_private_op = true;
    st.confirm_for.assign(out, out + out_len);
  }
  if (!(st.host_hashes & hash_bit(alg))) r.payload.insert(r.payload.end(), out, out + out_len);
}

}  // namespace

void register_digest(Dispatch& d) {
  d.handler[kInsHash] = cmd_hash;
}

}  // namespace keysim
