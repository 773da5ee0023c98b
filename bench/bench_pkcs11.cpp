// PKCS#11 calls through the installed module, the client library, the daemon and the
// software key, against the same cryptography in this process with OpenSSL and against a
// software token (SoftHSM2) in the same run.
//   ZK_BENCH_MODULE   the installed libQXBankP11_ZK_2G.so
//   ZK_BENCH_PIN      the software key's user PIN
//   ZK_BENCH_SOFTHSM  the SoftHSM2 module (its token made by scripts/bench, same PIN)
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_main.h"
#include "p11_client.h"
#include "peer_clock.h"

namespace {

// The key search of BM_P11_Sign_Sm2 passes this as CKA_KEY_TYPE; if the module files its SM2 keys
// under another value, nothing is found and that benchmark is skipped.
constexpr CK_KEY_TYPE kKeySm2 = 0x10001;
constexpr CK_MECHANISM_TYPE kMechSm2Sign = 0x10004;

// An unset variable gives an empty string, since std::string must not be built from a null
// pointer; Token takes an empty path as no module.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A DigestInfo of SHA-1 (35 bytes): the usual input of CKM_RSA_PKCS signing.
const CK_BYTE kDigestInfo[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14, 1,    2,    3,
                                 4,    5,    6,    7,    8,    9,    10,   11,   12,
                                 13,   14,   15,   16,   17,   18,   19,   20};

// One client per module for the whole run; the session opens on first use.
struct Token {
  std::unique_ptr<zkbench::P11Client> client;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  bool has_slot = false;

  // Polls up to 100 times with 100 ms between tries, so a missing token costs about ten seconds
  // plus the calls; a module that failed to load ends the loop at once. Without a slot, ready()
  // stays false.
  explicit Token(const std::string& path) {
    if (path.empty()) return;
    client = std::make_unique<zkbench::P11Client>(path);
    // The service may still be opening the key it was started with.
    for (int i = 0; i < 100 && client->ok() && !has_slot; ++i) {
      has_slot = client->first_slot(&slot);
      if (!has_slot) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool ready() const { return client && client->ok() && has_slot; }
  // Handle 0 stands for no session. open_login can store a handle before the login is refused, so
  // a failure sets session back to 0; otherwise the next call would report a login that never
  // happened.
  bool logged_in() {
    if (session) return true;
    if (!ready() || !client->open_login(slot, env("ZK_BENCH_PIN"), &session)) session = 0;
    return session != 0;
  }
  void close() {
    if (session) client->fl()->C_CloseSession(session);
    session = 0;
  }
};

// Built on the first call and kept until exit, because the library may run a benchmark function
// several times to settle its iteration count. Loading and polling thus happen before the timed
// loop.
Token& ours() {
  static Token t(env("ZK_BENCH_MODULE"));
  return t;
}
Token& softhsm() {
  static Token t(env("ZK_BENCH_SOFTHSM"));
  return t;
}

void BM_P11_GetSlotList_TokenPresent(benchmark::State& state) {
  Token& t = ours();
  if (!t.ready()) return state.SkipWithError("module or key missing");
  CK_SLOT_ID slots[4];
  long before = zkbench::exchanges_now();
  for (auto _ : state) {
    CK_ULONG n = 4;
    if (t.client->fl()->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0)
      return state.SkipWithError("C_GetSlotList failed");
  }
  zkbench::report_exchanges(state, before);
}
BENCHMARK(BM_P11_GetSlotList_TokenPresent)->UseRealTime();

// C_OpenSession + C_Login timed; the close that ends each round is not.
void BM_P11_OpenSession_Login(benchmark::State& state) {
  Token& t = ours();
  if (!t.ready()) return state.SkipWithError("module or key missing");
  // An earlier benchmark or run may have left the session open, and logged_in() would then return
  // at once with nothing to time.
  t.close();
  long counted = 0;
  for (auto _ : state) {
    long before = zkbench::exchanges_now();
    auto start = std::chrono::steady_clock::now();
    if (!t.logged_in()) return state.SkipWithError("open or login failed");
    auto end = std::chrono::steady_clock::now();
    // Sums only the exchanges of open and login; report_exchanges would also count those of the
    // close below.
    counted += zkbench::exchanges_now() - before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    t.close();
  }
  if (state.iterations())
    state.counters["exchanges"] = static_cast<double>(counted) / state.iterations();
}
BENCHMARK(BM_P11_OpenSession_Login)->UseManualTime();

// On our token with the CPU time and sleeps of each process per signature.
void sign_loop(benchmark::State& state, Token& t, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE m,
               const CK_BYTE* data, CK_ULONG len) {
  CK_MECHANISM mech{m, nullptr, 0};
  CK_BYTE sig[512];
  zkbench::PeerClock peers;
  const bool ours_token = &t == &ours();
  auto start = peers.sample();
  long before = zkbench::exchanges_now();
  for (auto _ : state) {
    CK_ULONG n = sizeof sig;
    if (t.client->fl()->C_SignInit(t.session, &mech, key) != CKR_OK ||
        t.client->fl()->C_Sign(t.session, const_cast<CK_BYTE*>(data), len, sig, &n) != CKR_OK)
      return state.SkipWithError("C_SignInit/C_Sign failed");
  }
  zkbench::report_exchanges(state, before);
  if (ours_token) zkbench::report_use(state, peers, start);
}

void BM_P11_Sign_RsaPkcs2048(benchmark::State& state) {
  Token& t = ours();
  if (!t.logged_in()) return state.SkipWithError("no logged-in session");
  // The search matches on type only, so for a 2048-bit figure the first RSA private key on the
  // token must have that size.
  CK_OBJECT_HANDLE key = t.client->find_private_key(t.session, CKK_RSA);
  if (!key) return state.SkipWithError("no RSA private key on the token");
  sign_loop(state, t, key, CKM_RSA_PKCS, kDigestInfo, sizeof kDigestInfo);
}
BENCHMARK(BM_P11_Sign_RsaPkcs2048)->UseRealTime();

void BM_P11_Sign_Sm2(benchmark::State& state) {
  Token& t = ours();
  if (!t.logged_in()) return state.SkipWithError("no logged-in session");
  CK_OBJECT_HANDLE key = t.client->find_private_key(t.session, kKeySm2);
  if (!key) return state.SkipWithError("no SM2 private key on the token");
  const CK_BYTE msg[32] = {'b', 'e', 'n', 'c', 'h'};
  sign_loop(state, t, key, kMechSm2Sign, msg, sizeof msg);
}
BENCHMARK(BM_P11_Sign_Sm2)->UseRealTime();

void BM_SoftHsm_Sign_RsaPkcs2048(benchmark::State& state) {
  Token& t = softhsm();
  if (!t.logged_in()) return state.SkipWithError("SoftHSM2 token missing");
  // Static, so repeated runs of this function share one key instead of generating another on the
  // token each time; a failed generation is remembered as 0 too.
  static CK_OBJECT_HANDLE key = t.client->generate_rsa(t.session, 2048);
  if (!key) return state.SkipWithError("SoftHSM2 key generation failed");
  sign_loop(state, t, key, CKM_RSA_PKCS, kDigestInfo, sizeof kDigestInfo);
}
BENCHMARK(BM_SoftHsm_Sign_RsaPkcs2048)->UseRealTime();

// The same private-key work with OpenSSL in this process.
EVP_PKEY* make_key(int id, int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(id, nullptr);
  EVP_PKEY* key = nullptr;
  // With bits at 0 the RSA size call is skipped, as SM2 needs: its curve fixes the size. The
  // caller frees the key, which is null on failure.
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
      (bits == 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1))
    EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void BM_OpenSsl_RsaPkcs2048(benchmark::State& state) {
  EVP_PKEY* key = make_key(EVP_PKEY_RSA, 2048);
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // No digest is set on the context, so OpenSSL pads and signs the 35 bytes as they are, which is
  // also what CKM_RSA_PKCS does.
  if (!ctx || EVP_PKEY_sign_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return state.SkipWithError("OpenSSL RSA set-up failed");
  }
  unsigned char sig[256];
  for (auto _ : state) {
    size_t n = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &n, kDigestInfo, sizeof kDigestInfo) != 1) {
      state.SkipWithError("EVP_PKEY_sign failed");
      break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSsl_RsaPkcs2048);

// SM2 with SM3 and the default user id, as the module's SM2 signature computes it.
void BM_OpenSsl_Sm2Sign(benchmark::State& state) {
  EVP_PKEY* key = make_key(EVP_PKEY_SM2, 0);
  if (!key) return state.SkipWithError("OpenSSL SM2 key failed");
  const unsigned char msg[32] = {'b', 'e', 'n', 'c', 'h'};
  unsigned char sig[128];
  for (auto _ : state) {
    // Each round makes a new context, so the digest set-up is part of the measured time, unlike in
    // the RSA benchmark above, which sets up once.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = sizeof sig;
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestSign(md, sig, &n, msg, sizeof msg) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) {
      state.SkipWithError("SM2 signature failed");
      break;
    }
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSsl_Sm2Sign);

}  // namespace

BENCHMARK_MAIN();
