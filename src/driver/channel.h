// Request side of the key command frame and the secure channel: frame building,
// MACs, channel-key encryption, answer decryption and the PIN block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zkdrv {

inline constexpr std::size_t kMaxMacData = 4096;  // largest MAC-protected data
inline constexpr std::size_t kMaxFrame = 6000;    // largest request frame
inline constexpr int kKeyMac = 6;                 // ECB
inline constexpr int kKeyData = 7;                // CBC
inline constexpr int kKeyIAuth = 8;
inline constexpr int kKeyEAuth = 9;
inline constexpr int kKeyPin = 16;

// Channel state, shared by every open key.
extern std::uint8_t g_rdm[16];            // session random
extern std::uint8_t g_new_rdm[16];        // pending random
extern std::uint8_t g_soul_code[32];      // session code (24 bytes used)
extern std::uint8_t g_new_soul_code[32];  // pending session code
extern std::uint8_t g_stmark;             // mark of the last frame
extern const std::uint8_t g_iv[8];        // always zero
extern std::uint8_t g_last_sc[96];        // last accepted session block

// Builds a request frame: header (masked), data and, with mac != 0, the MAC.
// Returns the frame length (n+6, n+10 with MAC); 0 for a null buffer, null data with
// n > 0, or a MAC-protected frame with more than 4096 data bytes.
int frame_build(std::uint8_t* frame, int mac, std::uint8_t ins, std::uint8_t p1,
                const std::uint8_t* data, std::uint16_t n);
// MAC over the unmasked header and n data bytes at frame; writes it at frame+6+n.
int gen_mac(std::uint8_t* frame, std::uint16_t n);
// 1 when the 4 bytes after the first n of payload are their MAC.
int vfy_mac(const std::uint8_t* payload, std::uint16_t n);
// 3DES under channel key k: ECB for the MAC key, CBC (zero IV) otherwise.
int trides_enc(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::size_t* out_len,
               int k);
// 3DES-CBC decryption (zero IV) under channel key k.
int trides_dec(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::size_t* out_len,
               int k);
// Pads with 0x80 and zeros to the next multiple of 16 and encrypts under key k.
// out needs room for len+16 bytes; buf is not written.
int pad_enc(const std::uint8_t* buf, std::uint16_t len, std::uint8_t* out, std::uint16_t* out_len,
            int k);
// Decrypts in place under key k; the plaintext length without padding, or -21 / -7.
long channel_dec_depad(std::uint8_t* buf, std::size_t len, int k);
// Checks and decrypts an encrypted answer payload (data, "DAT", padding, MAC).
// On 0x9000 copies the data between tag and padding to out (room for len bytes) and
// stores its length; otherwise -14, -21, -6 or -7 and out untouched.
long answer_decrypt(const std::uint8_t* payload, std::size_t len, std::uint8_t* out,
                    std::size_t* out_len);
// PIN block of a PIN (new_pin null) or of a PIN change: 0x9000 or -13.
long encode_pin(const char* pin, const char* new_pin, std::uint8_t out[128]);
// True for a PIN of 6 to 16 characters.
bool pin_ok(const char* pin);
// PIN digest: MD5 over the PIN zero-filled to 16 bytes and salt bytes 16..127.
void pin_hash(const char* pin, std::uint8_t out[16]);

// 3DES with a 24-byte key; iv null means ECB. 0, -1 (null/zero length) or -2 (not a
// multiple of 8). The caller's iv is never changed.
int _trides_enc(const std::uint8_t* in, std::size_t len, std::uint8_t* out, const std::uint8_t* iv,
                const std::uint8_t key[24]);
int _trides_dec(const std::uint8_t* in, std::size_t len, std::uint8_t* out, const std::uint8_t* iv,
                const std::uint8_t key[24]);
// The three DES key schedules K1, K2, K3 of a 24-byte key (128 bytes each).
struct alignas(8) DesSchedule {
  unsigned char ks[128];
};
void trides_trans_key(const std::uint8_t key[24], DesSchedule schedules[3]);
// MD5; 0, or -1 for null data or zero length.
int _md5(const std::uint8_t* data, std::size_t len, std::uint8_t out[16]);
// Does nothing; the driver needs no initialisation.
long global_init();

// Channel key k: session code XOR entry k of the transport key table.
void channel_key(int k, std::uint8_t key[24]);

}  // namespace zkdrv
