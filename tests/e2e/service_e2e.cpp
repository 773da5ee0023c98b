// The device service end to end: the software key and the daemon as programs, the
// installed driver and client library loaded as a client process loads them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "QXBankDriver.h"
#include "io_return.h"
#include "ipc_client.h"
#include "key_port.h"
#include "processes.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
namespace plat = zk::platform;

constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;
// Success of the driver calls that return a status. The others differ: dev_enum returns 0,
// dev_open a handle or -1, cert_exist 0 or 1, and dev_close something other than 0.
constexpr long kOk = 0x9000;

// The installed libraries, loaded once for the test program.
struct Libraries {
  // Failures are collected in error, which SetUp() checks before each test, so the tests call the
  // pointers without a null check.
  Libraries() {
    // The client library first, by its install path: the driver's dependency on it then
    // resolves to this copy.
    com = ::dlopen(ZK_E2E_LIBDIR "/libZK_QXBK_ServiceCom.so", RTLD_NOW | RTLD_GLOBAL);
    drv = ::dlopen(ZK_E2E_LIBDIR "/libQXBankDriver_ZK_2G.so", RTLD_NOW | RTLD_GLOBAL);
    // Stops here because on Linux dlsym() with a null handle searches the program's global scope
    // and could find a symbol elsewhere.
    if (com == nullptr || drv == nullptr) {
      error = ::dlerror();
      return;
    }
    // The client library's functions have C++ linkage, so they are looked up by mangled name,
    // which encodes the parameters: _Z9SCSI_OpeniPPv is SCSI_Open(int, void**). The TKDR names are
    // plain and carry no types, so a wrong declaration below would still load and then be called
    // wrongly.
    load(com, "_Z13SCSI_Enum_NumPiPm", enum_num);
    load(com, "_Z9SCSI_OpeniPPv", open);
    load(com, "_Z10SCSI_ClosePv", close);
    load(com, "_Z9SCSI_SendPvPKvm", send);
    load(com, "_Z12SCSI_RecievePvS_Pm", recieve);
    load(drv, "TKDR_DEV_ENUM", dev_enum);
    load(drv, "TKDR_DEV_OPEN_BY_ID", dev_open);
    load(drv, "TKDR_DEV_CLOSE", dev_close);
    load(drv, "TKDR_USER_PIN_VERIFY", pin_verify);
    load(drv, "TKDR_USER_PIN_EDIT", pin_edit);
    load(drv, "TKDR_GET_DEV_INFO", dev_info);
    load(drv, "TKDR_CERT_EXIST", cert_exist);
    load(drv, "TKDR_CERT_WRITE", cert_write);
    load(drv, "TKDR_CERT_READ", cert_read);
    load(drv, "TKDR_CERT_DEL", cert_del);
    load(drv, "TKDR_READ_CAP_NAME", cap_read);
    load(drv, "TKDR_WRITE_CAP_NAME", cap_write);
  }
  // F is deduced from the field passed in, so the cast follows the field's declaration. Missing
  // names are appended, which lets one run report them all.
  template <class F>
  void load(void* lib, const char* name, F*& f) {
    f = reinterpret_cast<F*>(::dlsym(lib, name));
    if (f == nullptr) error += std::string(" missing ") + name;
  }
  void* com = nullptr;
  void* drv = nullptr;
  std::string error;
  int (*enum_num)(int*, unsigned long*) = nullptr;
  int (*open)(int, void**) = nullptr;
  int (*close)(void*) = nullptr;
  int (*send)(void*, const void*, unsigned long) = nullptr;
  int (*recieve)(void*, void*, unsigned long*) = nullptr;
  long (*dev_enum)(int*, unsigned long*) = nullptr;
  // Returns the handle as a long, or -1 on failure; the tests cast it to void* for the other
  // driver calls.
  long (*dev_open)(int, long, int) = nullptr;
  long (*dev_close)(void*) = nullptr;
  long (*pin_verify)(void*, int, const char*) = nullptr;
  long (*pin_edit)(void*, int, const char*, const char*) = nullptr;
  long (*dev_info)(void*, TK_DEV_INFO*) = nullptr;
  long (*cert_exist)(void*, int, int, int) = nullptr;
  long (*cert_write)(void*, int, int, int, const unsigned char*, int) = nullptr;
  long (*cert_read)(void*, int, int, int, unsigned char*, unsigned short*) = nullptr;
  long (*cert_del)(void*, int, int, int) = nullptr;
  long (*cap_read)(void*, int, int, int, unsigned char*) = nullptr;
  long (*cap_write)(void*, int, int, int, const unsigned char*) = nullptr;
};

// Built on the first call and kept to the end of the program: the libraries stay loaded while
// every test brings its own directory, key and daemon.
Libraries& libs() {
  static Libraries l;
  return l;
}

class ServiceE2E : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() keeps the test body from running, so no test reaches a null
  // function pointer.
  void SetUp() override { ASSERT_TRUE(libs().error.empty()) << libs().error; }

  // The handle the service hands out, or null.
  void* service_handle() {
    // The call returns 0 with or without a key, so only the handle tells the two apart; it starts
    // as null to make "nothing handed out" visible.
    void* h = nullptr;
    EXPECT_EQ(libs().open(0, &h), 0);
    return h;
  }
  bool service_holds_key() { return service_handle() != nullptr; }

  // Enumerate, open with device authentication, read the device information, verify
  // the PIN, ask for a certificate, close: the driver's own flow, through the daemon.
  void driver_flow(const char* pin = kPin) {
    // ASSERT_NE needs a void function and leaves only this one: after a failed open the calling
    // test carries on with its next line.
    int count = 0;
    EXPECT_EQ(libs().dev_enum(&count, nullptr), 0);
    EXPECT_EQ(count, 1);
    long h = libs().dev_open(0, 0, 1);
    ASSERT_NE(h, -1);
    void* handle = reinterpret_cast<void*>(h);
    TK_DEV_INFO info{};
    EXPECT_EQ(libs().dev_info(handle, &info), kOk);
    EXPECT_EQ(libs().pin_verify(handle, 0, pin), kOk);
    // Whether the slot is filled does not matter here; the check is that the answer is 0 or 1 and
    // not an error status.
    long cert = libs().cert_exist(handle, 0, 0, 0);
    EXPECT_TRUE(cert == 0 || cert == 1) << std::hex << cert;
    EXPECT_NE(libs().dev_close(handle), 0);
  }

  // A new fixture object is made for each test, so its destructor ends the key and daemon even
  // when an ASSERT left the test early.
  e2e::Runtime rt_;
};

TEST_F(ServiceE2E, NoServiceLooksLikeNoKey) {
  // Starts at 3 so that the 0 expected below must have been written by the call.
  int count = 3;
  EXPECT_EQ(libs().enum_num(&count, nullptr), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(service_handle(), nullptr);
  std::uint8_t frame[512] = {};
  // 6 is the result expected when no open key stands behind the handle: here without a daemon, in
  // the next tests with a daemon that has no key or has dropped it.
  EXPECT_EQ(libs().send(nullptr, frame, sizeof frame), 6);
  unsigned long len = sizeof frame;
  EXPECT_EQ(libs().recieve(nullptr, frame, &len), 6);
  EXPECT_EQ(libs().dev_open(0, 0, 1), -1);
}

TEST_F(ServiceE2E, StartedWithTheKeyPresent) {
  ASSERT_GT(rt_.start_key("k"), 0);
  pid_t daemon = rt_.start_daemon();
  ASSERT_GT(daemon, 0);
  // The key is opened during start-up, before the first request is served.
  EXPECT_TRUE(service_holds_key());
  driver_flow();
  EXPECT_EQ(rt_.stop(daemon), 0);
}

TEST_F(ServiceE2E, StartedWithoutAKeyThenInserted) {
  ASSERT_GT(rt_.start_daemon(), 0);
  // To the client a daemon without a key looks the same as no daemon: the same null handle, the
  // same 6 and the same -1 as in the first test.
  EXPECT_EQ(service_handle(), nullptr);
  std::uint8_t frame[512] = {};
  EXPECT_EQ(libs().send(nullptr, frame, sizeof frame), 6);
  unsigned long len = sizeof frame;
  EXPECT_EQ(libs().recieve(nullptr, frame, &len), 6);
  EXPECT_EQ(libs().dev_open(0, 0, 1), -1);

  ASSERT_GT(rt_.start_key("k"), 0);
  // The daemon is already running and takes up the new key in its own time, so the handle is
  // polled for and not expected at once.
  ASSERT_TRUE(e2e::eventually([&] { return service_holds_key(); }));
  driver_flow();
}

// A host that stays up while the service stops and starts again: in one process the
// calls find no service, then the new one, from the same thread.
TEST_F(ServiceE2E, ServiceStoppedAndStartedAgainUnderOneProcess) {
  ASSERT_GT(rt_.start_key("k"), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pid_t daemon = rt_.start_daemon();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(e2e::eventually([&] { return service_holds_key(); }));
    driver_flow();
    ASSERT_EQ(rt_.stop(daemon), 0);
    EXPECT_EQ(service_handle(), nullptr);
    EXPECT_EQ(libs().dev_open(0, 0, 1), -1);
  }
}

TEST_F(ServiceE2E, UnpluggedKeyFailsCleanlyAndPluggedInAgainOpens) {
  pid_t key = rt_.start_key("k");
  ASSERT_GT(key, 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  long h = libs().dev_open(0, 0, 1);
  ASSERT_NE(h, -1);
  void* handle = reinterpret_cast<void*>(h);
  EXPECT_EQ(libs().pin_verify(handle, 0, kPin), kOk);

  // The key has to be gone before the next verification, and stop() returns only after it was
  // reaped. The handle stays open on purpose, to be used on a key that is no longer there.
  ASSERT_EQ(rt_.stop(key), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(libs().pin_verify(handle, 0, kPin), kOk);
  // Failed by the service at once, not by the client giving up after its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  libs().dev_close(handle);

  ASSERT_GT(rt_.start_key("k"), 0);
  // Polls the driver's own open this time. An open that succeeds is closed again at once, so
  // driver_flow() starts with no handle left over.
  ASSERT_TRUE(e2e::eventually([&] {
    long again = libs().dev_open(0, 0, 1);
    if (again == -1) return false;
    libs().dev_close(reinterpret_cast<void*>(again));
    return true;
  }));
  driver_flow();
}

TEST_F(ServiceE2E, CrashedKeyFailsCleanlyAndARestartedOneOpens) {
  pid_t key = rt_.start_key("k");
  ASSERT_GT(key, 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  long h = libs().dev_open(0, 0, 1);
  ASSERT_NE(h, -1);
  rt_.crash(key);  // its socket file stays behind
  EXPECT_NE(libs().pin_verify(reinterpret_cast<void*>(h), 0, kPin), kOk);
  libs().dev_close(reinterpret_cast<void*>(h));
  // The socket file of the crashed key still exists, so a count of 0 shows that a file without a
  // listener is not taken for a key.
  int count = -1;
  EXPECT_EQ(libs().dev_enum(&count, nullptr), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(libs().dev_open(0, 0, 1), -1);
  // The same name gives the same socket path, so the new key has to attach in spite of the file
  // left there; start_key() checks the path it reports.
  ASSERT_GT(rt_.start_key("k"), 0);
  ASSERT_TRUE(e2e::eventually([&] { return service_holds_key(); }));
  driver_flow();
}

TEST_F(ServiceE2E, ReceiveFailureBringsTheWantedLengthOfZeros) {
  pid_t key = rt_.start_key("k");
  ASSERT_GT(key, 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  void* h = service_handle();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(rt_.stop(key), 0);
  // No enumeration since: the record is still open and the command fails on the way.
  std::uint8_t buf[512];
  // Filled with a byte other than 0, so that the zeros checked at the end must come from the call.
  std::memset(buf, 0xAB, sizeof buf);
  unsigned long len = sizeof buf;
  int st = libs().recieve(h, buf, &len);
  // Neither success nor 6: a 6 would mean the record was already dropped, and the failing transfer
  // would not have been tested.
  EXPECT_NE(st, 0);
  EXPECT_NE(st, 6);
  EXPECT_EQ(len, 512ul);
  EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ServiceE2E, EnumerateAfterRemovalEmptiesTheTable) {
  pid_t key = rt_.start_key("k");
  ASSERT_GT(key, 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  void* h = service_handle();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(rt_.stop(key), 0);
  // The enumeration is what drops the record. Without it the old handle would still lead to an
  // open record, as in the test above; after it the same handle gives 6.
  int count = -1;
  EXPECT_EQ(libs().enum_num(&count, nullptr), 0);
  EXPECT_EQ(count, 0);
  std::uint8_t frame[512] = {};
  EXPECT_EQ(libs().send(h, frame, sizeof frame), 6);
}

TEST_F(ServiceE2E, SigtermWhileHoldingTheKeyClosesItAndExitsZero) {
  ASSERT_GT(rt_.start_key("k"), 0);
  pid_t daemon = rt_.start_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(service_holds_key());
  // A second connection, straight to the key, shows from outside who holds it: exclusive access is
  // refused while the daemon runs and granted once it has exited.
  auto other = plat::KeyConnection::connect(rt_.dir() + "/keys/k.sock");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->obtain_exclusive(), plat::kIOReturnExclusiveAccess);
  EXPECT_EQ(rt_.stop(daemon), 0);
  EXPECT_EQ(other->obtain_exclusive(), plat::kIOReturnSuccess);
  EXPECT_EQ(service_handle(), nullptr);  // gone: no object under the name
}

// start_daemon() returns as soon as the socket accepts a connection, so the signal comes with no
// request served. Dying of the signal would make stop() return -1, not 0.
TEST_F(ServiceE2E, SigtermRightAfterStartExitsZero) {
  pid_t daemon = rt_.start_daemon();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(rt_.stop(daemon), 0);
}

// Raw bytes to the daemon's socket; true when it closes the connection unanswered.
bool refused(const std::string& bytes) {
  // Failing to connect counts as not refused, so a dead daemon cannot pass for one that refuses.
  int fd = plat::wire::connect_unix(plat::ipc::socket_path("ZKHY_QXBK_ZkTrans"));
  if (fd < 0) return false;
  auto deadline = plat::wire::Clock::now() + 15s;
  plat::wire::write_all(fd, bytes.data(), bytes.size(), deadline);
  char c;
  // An answer byte or a time-out gives false as well; only a close by the daemon counts.
  bool closed = plat::wire::read_exact(fd, &c, 1, deadline) == plat::wire::Io::kClosed;
  ::close(fd);
  return closed;
}

// Puts a packed request into a proper frame, so that only its content is wrong.
std::string framed(const msgpack::sbuffer& b) {
  auto f = plat::wire::frame(b);
  return std::string(f.begin(), f.end());
}

TEST_F(ServiceE2E, MalformedAndOversizedRequestsThenAGoodOne) {
  ASSERT_GT(rt_.start_key("k"), 0);
  pid_t daemon = rt_.start_daemon();
  ASSERT_GT(daemon, 0);
  void* h = service_handle();
  ASSERT_NE(h, nullptr);

  msgpack::sbuffer wrong_types;
  msgpack::pack(wrong_types, std::make_tuple(std::string("SCSI_Send:withData:"), "h", 5));
  msgpack::sbuffer unknown;
  msgpack::pack(unknown, std::make_tuple(std::string("SCSI_Format:"), 0));
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The first four
  // bytes are the claimed size, high byte first: 00 01 00 01 is 65537, one more than 64 KiB. Only
  // 16 bytes follow it, so the refusal has to come from the claim and not from the data.
  const std::string bad[] = {
      std::string("\xff\xff\xff\xff", 4),                         // 4 GiB claimed
      std::string("\x00\x01\x00\x01", 4) + std::string(16, 'x'),  // just over 64 KiB
      std::string("\x00\x00\x00\x05\xdd\xff\xff\xff\xff", 9),     // array of 4 billion
      std::string("\x00\x00\x00\x03\xc1\xc1\xc1", 7),             // not MessagePack
      framed(wrong_types),
      framed(unknown),
  };
  for (const auto& b : bad) EXPECT_TRUE(refused(b));

  // 6145 is 6 * 1024 + 1: too long for a command but far below the 64 KiB of a frame, so a status
  // is expected and not a closed connection.
  std::vector<std::uint8_t> big(6145, 0x11);
  EXPECT_EQ(libs().send(h, big.data(), big.size()), plat::kIOReturnMessageTooLarge);
  // Sent with ipc::call() and not through the client library, so the daemon itself has to judge
  // the length. The request is well formed and asks for 2^40 bytes, so it gets a reply whose first
  // element is the status.
  msgpack::sbuffer huge_recv;
  msgpack::pack(huge_recv, std::make_tuple(std::string("SCSI_Recieve:withDataLen:"), 0,
                                           std::uint64_t{1} << 40));
  auto r = plat::ipc::call("ZKHY_QXBK_ZkTrans", huge_recv, 10s);
  ASSERT_EQ(r.status, plat::ipc::CallStatus::kOk);
  EXPECT_EQ(*plat::wire::as_int(r.reply->get().via.array.ptr[0]), plat::kIOReturnMessageTooLarge);

  // Same daemon, same key, served.
  EXPECT_EQ(service_handle(), h);
  driver_flow();
  EXPECT_EQ(rt_.stop(daemon), 0);
}

TEST_F(ServiceE2E, MountedVolumeIsEjectedByTheEjectCommand) {
  // The volume is already mounted when the daemon starts; the handle and the whole driver flow
  // show that the key can be opened all the same.
  ASSERT_GT(rt_.start_key("k", {"--volume-mounted"}), 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  EXPECT_TRUE(service_holds_key());
  driver_flow();
}

TEST_F(ServiceE2E, PinChangeWaitsForThePressOnTheKey) {
  ASSERT_GT(rt_.start_key("k", {"--confirm", "manual"}), 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  long h = libs().dev_open(0, 0, 1);
  ASSERT_NE(h, -1);
  void* handle = reinterpret_cast<void*>(h);
  const char new_pin[] = "87654321";
  // On a thread of its own because the call blocks until the press. It uses handle and new_pin by
  // reference, and both outlive the get() below.
  auto change =
      std::async(std::launch::async, [&] { return libs().pin_edit(handle, 0, kPin, new_pin); });
  EXPECT_EQ(change.wait_for(300ms), std::future_status::timeout);
  // While the key waits for its button the daemon serves nobody else: pressed from a
  // separate program, as the customer's finger would. The key takes a press only while
  // it waits, so the program fails until the PIN change has reached the key.
  EXPECT_TRUE(e2e::eventually([&] {
    return rt_.run({e2e::program("zk-keysim"), "press", "ok", "--name", "k"}) == 0;
  }));
  EXPECT_EQ(change.get(), kOk);
  EXPECT_EQ(libs().pin_verify(handle, 0, new_pin), kOk);
  libs().dev_close(handle);
  // Pressing for a name without a key must fail; otherwise the 0 awaited above would not prove
  // that the press reached the key.
  EXPECT_NE(rt_.run({e2e::program("zk-keysim"), "press", "ok", "--name", "nokey"}), 0);
}

TEST_F(ServiceE2E, StateFileKeepsTheKeyAcrossRestarts) {
  // Inside the runtime directory, so it outlasts the key program but is removed with the test.
  std::string state = rt_.dir() + "/key.state";
  pid_t key = rt_.start_key("k", {"--state", state});
  ASSERT_GT(key, 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  long h = libs().dev_open(0, 0, 1);
  ASSERT_NE(h, -1);
  const char new_pin[] = "11223344";
  EXPECT_EQ(libs().pin_edit(reinterpret_cast<void*>(h), 0, kPin, new_pin), kOk);
  libs().dev_close(reinterpret_cast<void*>(h));
  // The first key must have ended before the second one opens the same state file.
  ASSERT_EQ(rt_.stop(key), 0);

  ASSERT_GT(rt_.start_key("k", {"--state", state}), 0);
  ASSERT_TRUE(e2e::eventually([&] { return service_holds_key(); }));
  // The changed PIN is the proof: a key that had started afresh would take only the default one.
  driver_flow(new_pin);
}

TEST_F(ServiceE2E, LongFramesBothWays) {
  ASSERT_GT(rt_.start_key("k"), 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  long h = libs().dev_open(0, 0, 1);
  ASSERT_NE(h, -1);
  void* handle = reinterpret_cast<void*>(h);
  ASSERT_EQ(libs().pin_verify(handle, 0, kPin), kOk);

  // Storage area: a 4000-byte write and read, answers read in two parts.
  std::vector<unsigned char> area(4000);
  // The bytes run 1, 14, 27 and so on, modulo 256. As 13 is odd, they repeat only after 256 steps,
  // so a part that is lost or shifted by fewer bytes than that cannot compare equal.
  for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<unsigned char>(i * 13 + 1);
  EXPECT_EQ(libs().cap_write(handle, 0, 0, static_cast<int>(area.size()), area.data()), kOk);
  std::vector<unsigned char> back(area.size());
  EXPECT_EQ(libs().cap_read(handle, 0, 0, static_cast<int>(back.size()), back.data()), kOk);
  EXPECT_EQ(back, area);

  // The largest certificate write, read back whole.
  std::vector<unsigned char> cert(TK_CERT_MAX_WRITE);
  for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<unsigned char>(i * 7 + 3);
  // 0x30 is the DER tag of a SEQUENCE, with which an X.509 certificate begins; the pattern alone
  // would put 3 here.
  cert[0] = 0x30;
  EXPECT_EQ(libs().cert_write(handle, 0, 1, 0, cert.data(), static_cast<int>(cert.size())), kOk);
  EXPECT_EQ(libs().cert_exist(handle, 0, 1, 0), 1);
  // len goes in as 0, so the call is not told how much room there is; the buffer therefore has the
  // full TK_CERT_BUF_LEN.
  std::vector<unsigned char> read(TK_CERT_BUF_LEN);
  unsigned short len = 0;
  EXPECT_EQ(libs().cert_read(handle, 0, 1, 0, read.data(), &len), kOk);
  // Must be fatal: the comparison below reads cert.size() bytes and means something only if that
  // many were returned.
  ASSERT_EQ(len, cert.size());
  EXPECT_TRUE(std::equal(cert.begin(), cert.end(), read.begin()));
  EXPECT_EQ(libs().cert_del(handle, 0, 1, 0), kOk);
  EXPECT_EQ(libs().cert_exist(handle, 0, 1, 0), 0);
  libs().dev_close(handle);
}

TEST_F(ServiceE2E, KeyCarriesThePinItIsGiven) {
  // The two ways to write an option with a value, apart and joined by "=". Both rounds use the key
  // name "k", so each stops its programs before the next begins.
  const std::vector<std::string> spellings[] = {{"--pin", "24681357"}, {"--pin=24681357"}};
  for (const auto& args : spellings) {
    pid_t key = rt_.start_key("k", args);
    ASSERT_GT(key, 0);
    pid_t daemon = rt_.start_daemon();
    ASSERT_GT(daemon, 0);
    driver_flow("24681357");
    EXPECT_EQ(rt_.stop(daemon), 0);
    EXPECT_EQ(rt_.stop(key), 0);
  }
}

// Faults armed on the command line spoil one answer, then the key answers soundly.
TEST_F(ServiceE2E, FaultFlagsSpoilTheNextAnswer) {
  {  // the first answer of all: the open's authentication
    // No --fault-ins here, so the fault hits whatever the key answers first. It is then used up,
    // and the open inside driver_flow() succeeds.
    pid_t key = rt_.start_key("k", {"--fault", "status=0x6A86"});
    ASSERT_GT(key, 0);
    pid_t daemon = rt_.start_daemon();
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(libs().dev_open(0, 0, 1), -1);
    driver_flow();
    EXPECT_EQ(rt_.stop(daemon), 0);
    EXPECT_EQ(rt_.stop(key), 0);
  }
  {  // the first device information answer, with a second fault in the same set
    // --fault-ins=0x07 keeps the fault for that one instruction: the open passes untouched, the
    // first dev_info() returns the armed 0x6A88 unchanged and the second is sound.
    pid_t key =
        rt_.start_key("k", {"--fault=status=0x6A88", "--fault", "delay-ms=1", "--fault-ins=0x07"});
    ASSERT_GT(key, 0);
    pid_t daemon = rt_.start_daemon();
    ASSERT_GT(daemon, 0);
    long h = libs().dev_open(0, 0, 1);
    ASSERT_NE(h, -1);
    void* handle = reinterpret_cast<void*>(h);
    TK_DEV_INFO info{};
    EXPECT_EQ(libs().dev_info(handle, &info), 0x6A88);
    EXPECT_EQ(libs().dev_info(handle, &info), kOk);
    libs().dev_close(handle);
    EXPECT_EQ(rt_.stop(daemon), 0);
    EXPECT_EQ(rt_.stop(key), 0);
  }
  {  // a replayed random on the first PIN verification: refused by the driver
    // The instruction is written without 0x here, as "05", and the open again passes untouched.
    // The PIN check in driver_flow() then shows that the fault is spent.
    pid_t key = rt_.start_key("k", {"--fault", "replay-random", "--fault-ins", "05"});
    ASSERT_GT(key, 0);
    ASSERT_GT(rt_.start_daemon(), 0);
    long h = libs().dev_open(0, 0, 1);
    ASSERT_NE(h, -1);
    EXPECT_NE(libs().pin_verify(reinterpret_cast<void*>(h), 0, kPin), kOk);
    libs().dev_close(reinterpret_cast<void*>(h));
    driver_flow();
  }
}

TEST_F(ServiceE2E, KeyProgramRefusesABadCommandLine) {
  // Several values lie just past a limit: 0x10000 and 65536 need more than 16 bits, 0x100 more
  // than 8. Others break the form: flip-mac takes no value while status needs one, "0x" has no
  // digits, and --fault-ins alone has no fault to narrow.
  const std::vector<std::string> cases[] = {
      {e2e::program("zk-keysim")},
      {e2e::program("zk-keysim"), "--name", "../x"},
      {e2e::program("zk-keysim"), "--name", "k", "--pin", "12ab"},
      {e2e::program("zk-keysim"), "--name", "k", "--confirm", "maybe"},
      {e2e::program("zk-keysim"), "--name=k", "--confirm=maybe"},
      {e2e::program("zk-keysim"), "--name", "k", "--volume-mounted=yes"},
      {e2e::program("zk-keysim"), "--name", "k", "--provision", "prod"},
      {e2e::program("zk-keysim"), "press", "yes", "--name", "k"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "melt"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "flip-mac=1"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "status"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "status=0x10000"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault=status=0xZZ"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "length=65536"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "delay-ms=-5"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "flip-mac", "--fault-ins", "0x100"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault", "flip-mac", "--fault-ins", "0x"},
      {e2e::program("zk-keysim"), "--name", "k", "--fault-ins", "0x07"},
  };
  // Exit status 2 sets a refused command line apart from a crash, for which run() gives -1. run()
  // has no time limit, so a key that accepted its arguments and kept running would block the test
  // here.
  for (const auto& argv : cases) EXPECT_EQ(rt_.run(argv), 2);
}

}  // namespace
