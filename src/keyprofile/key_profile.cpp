/*
 * Turns constants chosen at build time into the byte rules that driver and key compute alike. The
 * header named by ZK_KEY_PROFILE_FILE supplies initialisers as macros, which fill the read-only
 * tables here; the functions combine them with a session random or session block. Nothing is kept
 * between calls, so a result depends only on the arguments and the build, and both sides need the
 * same values.
 */
#include "key_profile.h"

#include ZK_KEY_PROFILE_FILE

namespace zk::profile {
namespace {

const std::uint8_t kChannelKeys[kChannelKeyCount][32] = ZK_PROFILE_CHANNEL_KEYS;
const std::uint8_t kSaltFiller[128] = ZK_PROFILE_SALT_FILLER;
const char kGuards[3][kGuardLen + 1] = {ZK_PROFILE_GUARD_FORMAT, ZK_PROFILE_GUARD_LOGOUT,
                                        ZK_PROFILE_GUARD_REBOOT};
const std::uint8_t kFoldChecks[3] = ZK_PROFILE_FOLD_CHECKS;
const std::uint8_t kMarkPos[4] = ZK_PROFILE_MARK_POS;
const std::uint8_t kMarkConst[4] = ZK_PROFILE_MARK_CONST;
const std::uint8_t kMaskPos[3] = ZK_PROFILE_MASK_POS;
const std::uint8_t kMaskConst[3] = ZK_PROFILE_MASK_CONST;
const std::uint8_t kCodeMix[3] = ZK_PROFILE_CODE_MIX;

// sizeof counts the terminating zero, so a 16-character literal measures 17.
static_assert(sizeof(ZK_PROFILE_GUARD_FORMAT) == kGuardLen + 1, "guard texts are 16 bytes");
static_assert(sizeof(ZK_PROFILE_GUARD_LOGOUT) == kGuardLen + 1, "guard texts are 16 bytes");
static_assert(sizeof(ZK_PROFILE_GUARD_REBOOT) == kGuardLen + 1, "guard texts are 16 bytes");

std::uint8_t rotl(std::uint8_t v, unsigned s) {
  s &= 7;
  // For s = 0 the second & 7 turns a shift of 8 into 0, so v comes back unchanged.
  return static_cast<std::uint8_t>((v << s) | (v >> ((8 - s) & 7)));
}

}  // namespace

const std::uint8_t* channel_key_entry(std::size_t k) {
  return k < kChannelKeyCount ? kChannelKeys[k] : nullptr;
}

const std::uint8_t* salt_filler() {
  return kSaltFiller;
}

const std::uint8_t* guard_text(Guard g) {
  return reinterpret_cast<const std::uint8_t*>(kGuards[static_cast<int>(g)]);
}

std::uint8_t frame_mark(const std::uint8_t rdm[16]) {
  std::uint8_t m = 0;
  // Rotating before each step makes the order of the four positions matter; & 15 keeps the index
  // inside the 16-byte random.
  for (int i = 0; i < 4; ++i)
    m = static_cast<std::uint8_t>(rotl(m, 3) ^ (rdm[kMarkPos[i] & 15] + kMarkConst[i]));
  return m;
}

HeaderMasks header_masks(const std::uint8_t rdm[16]) {
  HeaderMasks m{};
  m.cla = static_cast<std::uint8_t>(rdm[kMaskPos[0] & 15] ^ kMaskConst[0]);
  m.mark = static_cast<std::uint8_t>(rdm[kMaskPos[1] & 15] ^ kMaskConst[1]);
  m.p1 = static_cast<std::uint8_t>(rdm[kMaskPos[2] & 15] ^ kMaskConst[2]);
  return m;
}

std::uint8_t mark_echo(std::uint8_t mark, const std::uint8_t rdm[16]) {
  return static_cast<std::uint8_t>(
      mark ^ static_cast<std::uint8_t>(rdm[ZK_PROFILE_ECHO_POS & 15] + ZK_PROFILE_ECHO_CONST));
}

std::uint8_t mark_from_echo(std::uint8_t echo, const std::uint8_t rdm[16]) {
  return mark_echo(echo, rdm);  // XOR with the same byte undoes it
}

std::uint8_t fold_segment(const std::uint8_t seg[32]) {
  std::uint8_t f = seg[0];
  for (int i = 1; i < 32; ++i)
    f = (i & 1) ? static_cast<std::uint8_t>(f ^ seg[i]) : static_cast<std::uint8_t>(f + seg[i]);
  return f;
}

std::uint8_t fold_check(std::size_t i) {
  return i < 3 ? kFoldChecks[i] : 0;
}

void derive_session_code(const std::uint8_t block[96], std::uint8_t code[32]) {
  const std::uint8_t* s0 = block;
  const std::uint8_t* s1 = block + 32;
  const std::uint8_t* s2 = block + 64;
  for (int i = 0; i < 32; ++i) {
    std::uint8_t a = s0[i];
    // The third segment picks which byte of the second is used; & 31 keeps the pick inside the
    // segment, so 0x45 selects index 5.
    std::uint8_t b = s1[s2[i] & 31];
    // With i = 2 and s0[29] = 40 the index is 42 & 31 = 10, so c is s2[10].
    std::uint8_t c = s2[(s0[31 - i] + i) & 31];
    code[i] = static_cast<std::uint8_t>(rotl(a, 1) * kCodeMix[0] ^ b * kCodeMix[1] ^
                                        rotl(c, 5) * kCodeMix[2] ^ i);
  }
}

}  // namespace zk::profile
