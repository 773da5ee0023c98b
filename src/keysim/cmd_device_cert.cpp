// Command handlers of the key: certificates per position (application 0, container 0/1,
// key index 0/1; frames carry application, key index, container).
//
// A certificate longer than config().cert_threshold moves in parts: a one-shot read of it
// answers 0x6AC0, a one-shot write 0x6AAA, and the driver goes on with part commands
// (P1 1) of at most 400 bytes. The driver makes the fresh random and session code of
// each answer current before the next part without a refresh, so the key does the same
// exactly when another part follows: after the answer that asks for parts, after a full
// part read and after a part write that leaves the certificate incomplete. A part that
// does not come right after such an answer (a refresh or any other command in between)
// is refused with 0x6985.
#include <algorithm>

#include "channel.h"
#include "key.h"
#include "status.h"

namespace keysim {
namespace {

constexpr std::uint16_t kSwReadParts = 0x6AC0;
constexpr std::uint16_t kSwWriteParts = 0x6AAA;
constexpr std::size_t kPartMax = 400;

unsigned get16(const std::uint8_t* p) {
  return (unsigned{p[0]} << 8) | p[1];
}

// The position at the start of the data; null (and 0x6A82) when the key has none such.
std::vector<std::uint8_t>* position(Key& key, const Request& rq, Reply& r) {
  if (rq.n < 3) {
    r.sw = sw::kWrongLength;
    return nullptr;
  }
  std::uint8_t a = rq.data[0], k = rq.data[1], c = rq.data[2];
  if (a != 0 || c > 1 || k > 1) {
    r.sw = sw::kNotFound;
    return nullptr;
  }
  return &key.dev.cert[c][k];
}

bool need_auth(Key& key, Reply& r) {
  if (key.dev.authenticated) return true;
  r.sw = sw::kSecurity;
  return false;
}

void cmd_cert_exist(Key& key, const Request& rq, Reply& r) {
  if (rq.n != 3) {
    r.sw = sw::kWrongLength;
    return;
  }
  std::vector<std::uint8_t>* cert = position(key, rq, r);
  if (!cert) return;
  r.payload = {static_cast<std::uint8_t>(cert->empty() ? 0 : 1)};
}

void cmd_cert_read(Key& key, const Request& rq, Reply& r) {
  if (rq.n != (rq.p1 == 0 ? 3u : 7u)) {
    r.sw = sw::kWrongLength;
    return;
  }
  std::vector<std::uint8_t>* cert = position(key, rq, r);
  if (!cert) return;
  if (cert->empty()) {
    r.sw = sw::kNotFound;
    return;
  }
  if (rq.p1 == 0) {
    if (cert->size() > key.config().cert_threshold) {
      r.sw = kSwReadParts;
      r.promote = true;
    } else {
      r.payload = *cert;
    }
    return;
  }
  std::size_t off = get16(rq.data + 3), wanted = get16(rq.data + 5);
  if (wanted == 0 || wanted > kPartMax) {
    r.sw = sw::kWrongLength;
    return;
  }
  if (!key.parts_follow()) {
    r.sw = sw::kConditions;
    return;
  }
  if (off > cert->size()) {
    r.sw = sw::kBadData;
    return;
  }
  std::size_t n = std::min(wanted, cert->size() - off);
  auto from = cert->begin() + static_cast<long>(off);
  r.payload.assign(from, from + static_cast<long>(n));
  r.promote = n == wanted;  // the driver asks again after a full part
}

void store(Key& key, std::vector<std::uint8_t>& cert, const std::uint8_t* p, std::size_t n) {
  chan::wipe(cert.data(), cert.size());
  cert.assign(p, p + n);
  key.log("certificate written");
}

void cmd_cert_write(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r)) return;
  std::vector<std::uint8_t>* cert = position(key, rq, r);
  if (!cert) return;
  PendingCert& pend = key.dev.pending;
  const std::uint8_t c = rq.data[2], k = rq.data[1];
  if (rq.p1 == 0) {
    // Position, length (2), the certificate.
    if (rq.n < 5 || rq.n != 5 + get16(rq.data + 3) || rq.n == 5) {
      r.sw = sw::kWrongLength;
      return;
    }
    std::size_t len = rq.n - 5;
    if (len > kMaxCert) {
      r.sw = sw::kNoSpace;
    } else if (len > key.config().cert_threshold) {
      pend = PendingCert{};
      r.sw = kSwWriteParts;
      r.promote = true;
    } else {
      store(key, *cert, rq.data + 5, len);
    }
    return;
  }
  // Position, offset (2), part length (2), total length (2), the part.
  if (rq.n < 9 || rq.n != 9 + get16(rq.data + 5)) {
    r.sw = sw::kWrongLength;
    return;
  }
  if (!key.parts_follow()) {
    pend = PendingCert{};
    r.sw = sw::kConditions;
    return;
  }
  std::size_t off = get16(rq.data + 3), part = rq.n - 9, total = get16(rq.data + 7);
  if (part == 0 || part > kPartMax || total == 0 || total > kMaxCert || off + part > total) {
    pend = PendingCert{};
    r.sw = sw::kBadData;
    return;
  }
  if (off == 0) {
    pend = PendingCert{};
    pend.active = true;
    pend.container = c;
    pend.key_index = k;
    pend.total = static_cast<std::uint16_t>(total);
  } else if (!pend.active || pend.container != c || pend.key_index != k || pend.total != total ||
             pend.data.size() != off) {
    pend = PendingCert{};
    r.sw = sw::kBadData;
    return;
  }
  pend.data.insert(pend.data.end(), rq.data + 9, rq.data + 9 + part);
  if (pend.data.size() == total) {
    store(key, *cert, pend.data.data(), pend.data.size());
    chan::wipe(pend.data.data(), pend.data.size());
    pend = PendingCert{};
  } else {
    r.promote = true;
  }
}

void cmd_cert_delete(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r)) return;
  if (rq.n != 3) {
    r.sw = sw::kWrongLength;
    return;
  }
  std::vector<std::uint8_t>* cert = position(key, rq, r);
  if (!cert) return;
  if (cert->empty()) {
    r.sw = sw::kNotFound;
    return;
  }
  chan::wipe(cert->data(), cert->size());
  cert->clear();
}

}  // namespace

void register_device_certs(Dispatch& d) {
  d.handler[0x10] = cmd_cert_exist;
  d.handler[0x0E] = cmd_cert_read;
  d.handler[0x6C] = cmd_cert_write;
  d.handler[0x0F] = cmd_cert_delete;
}

}  // namespace keysim
