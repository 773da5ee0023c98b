// The software key's own cost per frame, in one process and without IPC: the whole frame
// (unmask, checks, answer with a fresh random and its session block) and the MAC, 3DES and
// MD5 work of one 512-byte frame alone; the RSA-2048 private-key operation frame beside the
// raw operation alone. Together with the driver's framing this is what an exchange costs
// before the client library, the daemon and the sockets add theirs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

#include "inproc.h"
#include "key.h"
#include "keysim/channel.h"
#include "keysim/state_keys.h"
#include "tk_device.h"
#include "tk_keys.h"
#include "tk_ops.h"

namespace {

// A random-number request frame as the driver builds it for the attached key.
std::vector<std::uint8_t> random_frame(keysim::Key& key) {
  zk::inproc::attach(&key);
  zk::inproc::reset();
  long h = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  unsigned char out[16];
  if (h != -1) TKDR_RANDOM_GEN(reinterpret_cast<void*>(h), 16, out);
  auto& sent = zk::inproc::record().sent;
  return sent.empty() ? std::vector<std::uint8_t>{} : sent.back();
}

void BM_KeyFrame_Random16(benchmark::State& state) {
  keysim::Key key;
  std::vector<std::uint8_t> frame = random_frame(key);
  if (frame.empty()) {
    state.SkipWithError("no frame");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(key.process(frame.data(), frame.size()));
  zk::inproc::attach(nullptr);
}
BENCHMARK(BM_KeyFrame_Random16);

void BM_KeyMac512(benchmark::State& state) {
  keysim::Key key;
  std::vector<std::uint8_t> data(512, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(keysim::chan::mac(key.session(), data.data(), 512));
}
BENCHMARK(BM_KeyMac512);

void BM_Key3Des512(benchmark::State& state) {
  keysim::Key key;
  std::vector<std::uint8_t> data(512, 0x5A);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        keysim::chan::des3(key.session(), keysim::chan::kKeyData, true, false, data.data(), 512));
}
BENCHMARK(BM_Key3Des512);

void BM_KeyMd5_512(benchmark::State& state) {
  std::vector<std::uint8_t> data(512, 0x5A);
  unsigned char md[16];
  unsigned int n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr));
}
BENCHMARK(BM_KeyMd5_512);

// One RSA-2048 pair for every run: a new one per run costs more than the runs.
keysim::Pkey rsa_pair() {
  static keysim::Pkey pair = keysim::pk::rsa_generate(2048);
  if (!pair || EVP_PKEY_up_ref(pair.get()) != 1) return nullptr;
  return keysim::Pkey(pair.get());
}

// The RSA-2048 private-key operation frame as the driver builds it for the attached key,
// with the pair at container 0, key index 0.
std::vector<std::uint8_t> rsa_private_frame(keysim::Key& key) {
  key.pairs.at(0, 0)->rsa = rsa_pair();
  zk::inproc::attach(&key);
  zk::inproc::reset();
  long h = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  unsigned char in[256] = {0x00, 0x01}, out[256];
  if (h == -1 || !key.pairs.at(0, 0)->rsa ||
      TKDR_RSA_PRI_EXE(reinterpret_cast<void*>(h), 0, 0, 0, in, out, sizeof in,
                       ZK_DEFAULT_USER_PIN) != TK_OK)
    return {};
  return zk::inproc::record().sent.back();
}

void BM_KeyFrame_RsaPrivate2048(benchmark::State& state) {
  keysim::Key key;
  std::vector<std::uint8_t> frame = rsa_private_frame(key);
  zk::inproc::attach(nullptr);
  if (frame.empty()) return state.SkipWithError("no RSA private-key operation frame");
  for (auto _ : state) benchmark::DoNotOptimize(key.process(frame.data(), frame.size()));
}
BENCHMARK(BM_KeyFrame_RsaPrivate2048);

// The floor of the frame above: the same raw RSA-2048 private-key operation alone.
void BM_KeyOpenSsl_RsaRaw2048(benchmark::State& state) {
  keysim::Pkey k = rsa_pair();
  EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k.get(), nullptr) : nullptr;
  unsigned char in[256] = {0x00, 0x01}, out[256];
  if (!ctx || EVP_PKEY_decrypt_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1) {
    EVP_PKEY_CTX_free(ctx);
    return state.SkipWithError("OpenSSL RSA set-up failed");
  }
  for (auto _ : state) {
    std::size_t n = sizeof out;
    if (EVP_PKEY_decrypt(ctx, out, &n, in, sizeof in) != 1) {
      state.SkipWithError("EVP_PKEY_decrypt failed");
      break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_KeyOpenSsl_RsaRaw2048);

// Driver and key in one process: framing, checks and answer verification, no IPC.
// The RSA-2048 private-key command as C_Sign sends it (session refresh and command): what
// the frames cost on both sides beyond the raw operation.
void BM_InProcess_RsaPrivate2048(benchmark::State& state) {
  keysim::Key key;
  key.pairs.at(0, 0)->rsa = rsa_pair();
  zk::inproc::attach(&key);
  long h = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  if (h == -1 || !key.pairs.at(0, 0)->rsa) {
    zk::inproc::attach(nullptr);
    return state.SkipWithError("open failed");
  }
  unsigned char in[256] = {0x00, 0x01}, out[256];
  for (auto _ : state) {
    if (TKDR_RSA_PRI_EXE(reinterpret_cast<void*>(h), 0, 0, 0, in, out, sizeof in,
                         ZK_DEFAULT_USER_PIN) != TK_OK) {
      state.SkipWithError("TKDR_RSA_PRI_EXE failed");
      break;
    }
  }
  zk::inproc::attach(nullptr);
}
BENCHMARK(BM_InProcess_RsaPrivate2048);

void BM_InProcess_Random16(benchmark::State& state) {
  keysim::Key key;
  zk::inproc::attach(&key);
  long h = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  if (h == -1) {
    state.SkipWithError("open failed");
    return;
  }
  unsigned char out[16];
  for (auto _ : state)
    benchmark::DoNotOptimize(TKDR_RANDOM_GEN(reinterpret_cast<void*>(h), 16, out));
  zk::inproc::attach(nullptr);
}
BENCHMARK(BM_InProcess_Random16);

}  // namespace

BENCHMARK_MAIN();
