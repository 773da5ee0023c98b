// The driver's commands on hostile answers: this target plays the key behind the five
// SCSI_* functions and answers every frame with a valid envelope (length, mark echo,
// fresh random, session block that folds to its check values) around a payload and
// status word taken from the input, plain, with a MAC or encrypted under the session
// the frame was built under, so that each command family's length, record and output
// checks run on them. Caller buffers are heap blocks of exactly the documented size:
// a write past an output is a finding.
//
// Input: [command] [argument] then per exchange [control] [status 2] [length 2] [bytes]
//   control bit 0: the payload is encrypted ("DAT", padding, MAC); bit 1: plain + MAC
//   control bit 2: status 0x9000 whatever the two status bytes say
//   control bit 3: a wrong mark echo; bit 4: a refresh answered from the input too
// -max_len (options) bounds the payloads, which the harness and the driver both MAC;
// -entropic_scale_per_exec_time=1 mutates the long, slow answers less often.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../../keysim/channel.h"
#include "../../keysim/fuzz/fast_mac.h"
#include "../../platform/fuzz/asan_options.h"
#include "QXBankDriver.h"
#include "ZkTransServiceCom.h"
#include "channel.h"
#include "dev_table.h"
#include "key.h"
#include "key_profile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Input {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  unsigned u16() { return (unsigned{byte()} << 8) | byte(); }
  Bytes take(std::size_t want) {
    std::size_t k = want < n ? want : n;
    Bytes b(p, p + k);
    p += k;
    n -= k;
    return b;
  }
};

Input g_in;
Bytes g_answer;
std::uint8_t g_counter = 0;
char g_handle_tag;

keysim::Session driver_session() {
  keysim::Session s;
  std::memcpy(s.rdm.data(), zkdrv::g_rdm, 16);
  std::memcpy(s.code.data(), zkdrv::g_soul_code, 32);
  return s;
}

// Answer frame around payload: trailer with a fresh random and a good session block.
Bytes envelope(const Bytes& payload, std::uint16_t sw, std::uint8_t echo) {
  Bytes a(payload.size() + 117, 0);
  const unsigned l = static_cast<unsigned>(payload.size() + 115);
  a[0] = static_cast<std::uint8_t>(l >> 8);
  a[1] = static_cast<std::uint8_t>(l);
  std::copy(payload.begin(), payload.end(), a.begin() + 2);
  const std::size_t t = 2 + payload.size();
  a[t] = echo;
  ++g_counter;
  for (int i = 0; i < 16; ++i)
    a[t + 1 + i] = static_cast<std::uint8_t>(zkdrv::g_rdm[i] ^ (0x5A + g_counter));
  for (int s = 0; s < 3; ++s) {
    std::uint8_t* seg = a.data() + t + 17 + 32 * s;
    for (int i = 0; i < 31; ++i) seg[i] = static_cast<std::uint8_t>(i * 7 + s + g_counter);
    seg[31] = 0;
    seg[31] = zk::profile::fold_segment(seg) ^ zk::profile::fold_check(static_cast<std::size_t>(s));
  }
  a[t + 113] = static_cast<std::uint8_t>(sw >> 8);
  a[t + 114] = static_cast<std::uint8_t>(sw);
  return a;
}

// The answer to one frame, from the next part of the input.
Bytes answer_to(const std::uint8_t* frame) {
  const keysim::Session s = driver_session();
  std::uint8_t echo = zk::profile::mark_echo(zkdrv::g_stmark, zkdrv::g_rdm);
  const bool refresh = frame[2] == 0x11 && frame[6] == 0x10;
  if (refresh && (g_in.n == 0 || !(g_in.p[0] & 0x10))) {
    Bytes r(16);
    for (int i = 0; i < 16; ++i)
      r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + g_counter);
    return envelope(r, 0x9000, echo);
  }
  const std::uint8_t ctl = g_in.byte();
  std::uint16_t sw = static_cast<std::uint16_t>(g_in.u16());
  if (ctl & 0x04) sw = 0x9000;
  Bytes payload = g_in.take(g_in.u16() % 5006);
  if (ctl & 0x01) {
    payload = fastmac::seal_answer(s, payload);
  } else if (ctl & 0x02) {
    payload = fastmac::with_mac(s, payload);
  }
  if (payload.size() > 5005) payload.resize(5005);
  if (ctl & 0x08) echo ^= 0x01;
  return envelope(payload, sw, echo);
}

template <class T>
std::unique_ptr<T> guarded() {
  return std::make_unique<T>();
}

void run_command(void* h, std::uint8_t which, std::uint8_t arg) {
  const char* pin = ZK_DEFAULT_USER_PIN;
  Bytes in(256, 0x42);
  switch (which % 24) {
    case 0: {
      auto info = guarded<TK_DEV_INFO>();
      TKDR_GET_DEV_INFO(h, info.get());
      break;
    }
    case 1:
      TKDR_USER_PIN_VERIFY(h, 0, pin);
      break;
    case 2:
      TKDR_USER_PIN_EXIST(h, 0);
      break;
    case 3: {
      int len = 1 + arg * 15;
      Bytes out(static_cast<std::size_t>(len));
      TKDR_READ_CAP_NAME(h, 0, 0, len, out.data());
      break;
    }
    case 4: {
      Bytes out(16);
      TKDR_GET_DEV_SN(h, out.data());
      break;
    }
    case 5: {
      Bytes out(12);
      TKDR_GET_CHIP_SN(h, out.data());
      break;
    }
    case 6: {
      std::vector<char> out(257);
      TKDR_GET_WEB_ADDR(h, out.data());
      break;
    }
    case 7:
      TKDR_CERT_EXIST(h, 0, 0, 0);
      break;
    case 8: {
      Bytes buf(TK_CERT_BUF_LEN);
      unsigned short len = 0;
      TKDR_CERT_READ(h, 0, arg & 1, 0, buf.data(), &len);
      break;
    }
    case 9: {
      Bytes cert(1 + arg * 8u, 0x30);
      TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), static_cast<int>(cert.size()));
      break;
    }
    case 10: {
      unsigned int len = arg * 20u;
      Bytes data(len + 32, 0x61);
      unsigned char flag = 0;
      TKDR_HASH(h, arg % 5, data.data(), &len, &flag);
      break;
    }
    case 11: {
      Bytes out(arg);
      TKDR_RANDOM_GEN(h, arg, out.data());
      break;
    }
    case 12:
      TKDR_KEY_PAIR_EXIST(h, 0, 0, 0, arg & 1);
      break;
    case 13: {
      unsigned short bits = 0;
      TKDR_GET_KEY_PAIR_LEN(h, 0, 0, 0, arg & 1, &bits);
      break;
    }
    case 14: {
      auto rec = guarded<TK_RSA_PUB_KEY>();
      TKDR_PUB_KEY_EXPORT(h, 0, 0, 0, TK_ALG_RSA, rec.get());
      break;
    }
    case 15: {
      auto rec = guarded<TK_SM2_PUB_KEY>();
      TKDR_PUB_KEY_EXPORT(h, 0, 0, 0, TK_ALG_SM2, rec.get());
      break;
    }
    case 16: {
      unsigned short len = (arg & 1) ? 256 : 128;
      Bytes out(len);
      TKDR_RSA_PRI_EXE(h, 0, 0, 0, in.data(), out.data(), len, pin);
      break;
    }
    case 17: {
      unsigned short len = (arg & 1) ? 256 : 128;
      Bytes out(len);
      TKDR_RSA_PUB_EXE(h, 0, 0, 0, in.data(), out.data(), len);
      break;
    }
    case 18: {
      unsigned short len = static_cast<unsigned short>(arg % 160);
      Bytes out(len > 64 ? len : 64);
      TKDR_SM2_PRI_EXE(h, 0, 0, 0, arg % 4, in.data(), out.data(), &len, pin);
      break;
    }
    case 19: {
      unsigned short len = static_cast<unsigned short>(1 + arg % 159);
      Bytes out(len + 97u);
      TKDR_SM2_PUB_EXE(h, 0, 0, 0, 1, in.data(), out.data(), &len);
      break;
    }
    case 20: {
      Bytes key(32);
      Bytes type(1);
      TKDR_SYM_EXPORT(h, 0, 0, 0, key.data(), type.data());
      break;
    }
    case 21: {
      unsigned short len = static_cast<unsigned short>(1 + arg);
      Bytes out((len / 16u + 1) * 16u);
      unsigned short out_len = 0;
      TKDR_SYM_ENC(h, 0, 0, 0, 5, 1 + (arg & 1), in.data(), len, out.data(), &out_len);
      break;
    }
    case 22: {
      unsigned short len = static_cast<unsigned short>(16 * (1 + arg % 16));
      Bytes out(len);
      unsigned short out_len = 0;
      TKDR_SYM_DEC(h, 0, 0, 0, 5, 1 + (arg & 1), in.data(), len, out.data(), &out_len);
      break;
    }
    default:
      TKDR_APP_IAUTH(h);
      TKDR_APP_EAUTH(h, 0);
      break;
  }
}

}  // namespace

int SCSI_Enum_Num(int* count, unsigned long*) {
  if (count) *count = 1;
  return 0;
}

int SCSI_Open(int, void** handle) {
  if (handle) *handle = &g_handle_tag;
  return 0;
}

int SCSI_Close(void*) {
  return 0;
}

int SCSI_Send(void*, const void* data, unsigned long len) {
  if (len < 7) return 6;
  g_answer = answer_to(static_cast<const std::uint8_t*>(data));
  return 0;
}

int SCSI_Recieve(void*, void* data, unsigned long* len) {
  if (!data || !len) return 7;
  std::memset(data, 0, *len);
  std::memcpy(data, g_answer.data(), std::min<std::size_t>(*len, g_answer.size()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool registered = zkdrv::reg_device(&g_handle_tag, 'a') == 0;
  (void)registered;
  if (size < 2) return 0;
  g_in = Input{data + 2, size - 2};
  run_command(&g_handle_tag, data[0], data[1]);
  return 0;
}
