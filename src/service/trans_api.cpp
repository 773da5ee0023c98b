/*
 * Tracks keys in two fixed tables, device records and node tags, and exchanges vendor SCSI frames
 * through a record's task. SCSI_Enum_Num clears the tags, refills both tables from the registry,
 * then drops untagged records and packs the rest to the front. SCSI_Open builds a chain in one
 * record, plugin to mmc to taskDevice to task, and CloseDev takes it down from the far end. A
 * handle is the address of a record in the table, and frames move only while that record has a
 * task, so an open must come first. None of the shared state has a lock.
 */
#include "trans_api.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace zksvc {

namespace plat = zk::platform;
using plat::IOReturn;

scsi_device gDeviceArray[kMaxDevices];
io_object_t gDeviceTagArray[kMaxDevices];

namespace {

plat::Registry* g_registry = nullptr;
FrameMover g_frame_mover = nullptr;

std::string& eject_command_text() {
  // The product identification contains spaces, so the single quotes keep it one argument when
  // /bin/sh splits the command.
  static std::string text =
      std::string("'") + ZK_EJECT_PROGRAM + "' '" + kProductIdentification + "'";
  return text;
}

// The record a handle names, or null when it names none of the table.
scsi_device* record_of(void* handle) {
  if (handle == nullptr || handle == reinterpret_cast<void*>(~std::uintptr_t{0})) return nullptr;
  auto* first = &gDeviceArray[0];
  // The handle is only compared with record addresses and not read through, so an arbitrary value
  // from a caller yields null instead of a bad access.
  for (int i = 0; i < kMaxDevices; ++i)
    if (handle == static_cast<void*>(first + i)) return first + i;
  return nullptr;
}

// Closes first because CloseDev leaves service alone, then gives back the reference taken at
// enumeration. The reset to service 0 is what marks the slot free.
void empty_record(scsi_device& d) {
  CloseDev(&d);
  if (d.service != 0) registry().object_release(d.service);
  d = scsi_device{};
}

bool in_tags(io_object_t node) {
  return std::find(std::begin(gDeviceTagArray), std::end(gDeviceTagArray), node) !=
         std::end(gDeviceTagArray);
}

// Checks buffers before the handle, so null data gives kScsiNoBuffer even with a bad handle. A
// frame mover replaces only the SCSI steps; the record must still be open.
int exchange(void* handle, std::uint8_t direction_byte, void* data, unsigned long* len) {
  if (data == nullptr || len == nullptr) return kScsiNoBuffer;
  scsi_device* d = record_of(handle);
  if (d == nullptr || d->task == nullptr) return kScsiNotOpened;
  bool out = direction_byte == 0x01;
  if (g_frame_mover != nullptr) return g_frame_mover(out, data, len);
  // The 14 bytes not listed are zero: a send goes out as FF 01 00 ..., a receive as FF 02 00 ....
  std::uint8_t cdb[16] = {0xFF, direction_byte};
  plat::SGEntry entry{data, static_cast<std::uint32_t>(*len)};
  IOReturn r = d->task->set_command_descriptor_block(cdb, sizeof cdb);
  if (r == 0)
    r = d->task->set_scatter_gather_entries(
        &entry, 1, *len, out ? plat::DataDirection::kToDevice : plat::DataDirection::kFromDevice);
  if (r == 0) r = d->task->set_timeout_duration(kCommandTimeoutMs);
  plat::SenseData sense;
  std::uint8_t task_status = 0;
  std::uint64_t realized = 0;
  if (r == 0) r = d->task->execute_task_sync(&sense, &task_status, &realized);
  // Only a successful receive changes the caller's length; ZkTrans::serve cuts its reply to this
  // value.
  if (r == 0 && !out) *len = static_cast<unsigned long>(realized);
  return r;
}

}  // namespace

plat::MatchingDictionary MatchingDictionary() {
  return {{{plat::kProductIdentificationKey, kProductIdentification}}};
}

void ArmKeyNotifications(plat::NotificationPort& port, plat::ServiceMatchingCallback inserted,
                         plat::io_iterator_t* inserted_iter, plat::ServiceMatchingCallback removed,
                         plat::io_iterator_t* removed_iter) {
  const plat::MatchingDictionary matching = MatchingDictionary();
  port.add_matching_notification(plat::kIOFirstMatchNotification, matching, inserted, nullptr,
                                 inserted_iter);
  // Calling the callback by hand also delivers keys that were plugged in before the notification
  // was added.
  inserted(nullptr, *inserted_iter);
  port.add_matching_notification(plat::kIOTerminatedNotification, matching, removed, nullptr,
                                 removed_iter);
  removed(nullptr, *removed_iter);
}

plat::Registry& registry() {
  return g_registry != nullptr ? *g_registry : plat::Registry::shared();
}
void set_registry(plat::Registry* r) {
  g_registry = r;
}
const std::string& eject_command() {
  return eject_command_text();
}
void set_frame_mover(FrameMover mover) {
  g_frame_mover = mover;
}
void set_eject_command(std::string command) {
  eject_command_text() = std::move(command);
}

// Records and tags the node two levels below each matching entry. The count covers matches, not
// records: an entry without such a node still counts, and 33 matches would give 33 with only 32
// slots filled.
int EnumNumInReg() {
  plat::Registry& reg = registry();
  io_object_t iter = 0;
  int count = 0;
  if (reg.get_matching_services(MatchingDictionary(), &iter) == 0 && iter != 0) {
    while (io_object_t entry = reg.iterator_next(iter)) {
      ++count;
      io_object_t child = 0, node = 0;
      if (reg.get_child_entry(entry, plat::kIOServicePlane, &child) == 0 && child != 0) {
        if (reg.get_child_entry(child, plat::kIOServicePlane, &node) != 0) node = 0;
        reg.object_release(child);
      }
      reg.object_release(entry);
      if (node == 0) continue;
      // Tracks who owns the node reference: a new record keeps it, while a node already in the
      // table, or one with no free slot, is released below.
      bool keep = false;
      auto* held = std::find_if(std::begin(gDeviceArray), std::end(gDeviceArray),
                                [&](const scsi_device& d) { return d.service == node; });
      if (held == std::end(gDeviceArray)) {
        auto* free = std::find_if(std::begin(gDeviceArray), std::end(gDeviceArray),
                                  [](const scsi_device& d) { return d.service == 0; });
        if (free != std::end(gDeviceArray)) {
          free->service = node;  // the table keeps this reference
          keep = true;
        }
      }
      // Tags hold bare node numbers without a reference, and existing tags survive this call
      // unless nothing matched.
      if (!in_tags(node)) {
        auto* tag = std::find(std::begin(gDeviceTagArray), std::end(gDeviceTagArray), 0u);
        if (tag != std::end(gDeviceTagArray)) *tag = node;
      }
      if (!keep) reg.object_release(node);
    }
    reg.object_release(iter);
  }
  // Also reached when the registry lookup fails. Open records are closed too, so frames on their
  // handles then get kScsiNotOpened.
  if (count == 0) {
    for (auto& d : gDeviceArray) empty_record(d);
    std::fill(std::begin(gDeviceTagArray), std::end(gDeviceTagArray), 0u);
  }
  return count;
}

void UpdateServiceList() {
  for (auto& d : gDeviceArray)
    if (d.service != 0 && !in_tags(d.service)) empty_record(d);
  // Packing keeps the order of the remaining records: services A, 0, B become A, B, 0.
  std::stable_partition(std::begin(gDeviceArray), std::end(gDeviceArray),
                        [](const scsi_device& d) { return d.service != 0; });
}

// Releases the task before the device it was created from, and exclusive access before its
// interface. Pointers are nulled, so a second call does nothing; service stays, so the record can
// be opened again.
void CloseDev(scsi_device* dev) {
  if (dev == nullptr) return;
  if (dev->task != nullptr) {
    dev->task->release();
    dev->task = nullptr;
  }
  if (dev->taskDevice != nullptr) {
    dev->taskDevice->release_exclusive_access();
    dev->taskDevice->release();
    dev->taskDevice = nullptr;
  }
  if (dev->mmc != nullptr) {
    dev->mmc->release();
    dev->mmc = nullptr;
  }
  if (dev->plugin != nullptr) {
    plat::PlugInInterface::destroy(dev->plugin);
    dev->plugin = nullptr;
  }
}

void OsxShellUnmountDev() {
  std::string cmd = eject_command();
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, cmd.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  // A signal can interrupt the wait, so it is repeated. Waiting reaps the child and lets the
  // command finish before SCSI_Open retries; its exit status is not used.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int SCSI_Enum_Num(int* count, unsigned long* list) {
  std::fill(std::begin(gDeviceTagArray), std::end(gDeviceTagArray), 0u);
  int n = EnumNumInReg();
  UpdateServiceList();
  if (count != nullptr) *count = n;
  // The caller's list needs room for kMaxDevices entries; unused ones come back as 0.
  if (list != nullptr)
    for (int i = 0; i < kMaxDevices; ++i) list[i] = gDeviceTagArray[i];
  return 0;
}

int SCSI_Open(int index, void** handle) {
  // Enumerating here can add records but does not pack the table, so records that are already open
  // keep their addresses.
  if (EnumNumInReg() == 0) return kScsiNoKey;
  if (index < 0 || index >= kMaxDevices || handle == nullptr) return plat::kIOReturnBadArgument;
  scsi_device* d = &gDeviceArray[index];
  if (d->task != nullptr) {
    *handle = d;
    return 0;
  }
  // Clears a partly built chain from an earlier attempt, whose pointers would otherwise be
  // overwritten and lost.
  if (d->plugin != nullptr || d->mmc != nullptr || d->taskDevice != nullptr) CloseDev(d);

  IOReturn r = registry().create_plugin_interface(d->service, &d->plugin);
  if (r == plat::kIOReturnExclusiveAccess) {
    *handle = d;
    return 0;
  }
  if (r != 0) {
    CloseDev(d);
    return r;
  }
  if (d->plugin->query_mmc_interface(&d->mmc) != 0 || d->mmc == nullptr) {
    CloseDev(d);
    *handle = d;
    return 0;
  }
  d->taskDevice = d->mmc->get_scsi_task_device_interface();
  if (d->taskDevice == nullptr) {
    CloseDev(d);
    *handle = d;
    return 0;
  }
  r = d->taskDevice->obtain_exclusive_access();
  if (r == plat::kIOReturnBusy) {
    // The key's volume holds the device: have it released, then wait for it.
    OsxShellUnmountDev();
    // Sleeps 10 ms after each failed try, up to 1000 times, so the sleeps alone can block the
    // caller for about 10 seconds. Any error is retried here, not just busy.
    for (int i = 0; i < kBusyTries; ++i) {
      r = d->taskDevice->obtain_exclusive_access();
      if (r == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kBusySleepMs));
    }
  }
  if (r == 0) {
    d->task = d->taskDevice->create_scsi_task();
    if (d->task == nullptr) CloseDev(d);
    *handle = d;
    return 0;
  }
  if (r == plat::kIOReturnExclusiveAccess) {
    *handle = d;
    return 0;
  }
  CloseDev(d);
  return r;
}

// Needs the chain up to taskDevice but not a task. CloseDev clears that chain, so closing twice
// gives kScsiInvalidHandle the second time.
int SCSI_Close(void* handle) {
  scsi_device* d = record_of(handle);
  if (d == nullptr || d->service == 0 || d->plugin == nullptr || d->mmc == nullptr ||
      d->taskDevice == nullptr)
    return kScsiInvalidHandle;
  CloseDev(d);
  return 0;
}

int SCSI_Send(void* handle, const void* data, unsigned long len) {
  unsigned long n = len;
  return exchange(handle, 0x01, const_cast<void*>(data), &n);
}

int SCSI_Recieve(void* handle, void* data, unsigned long* len) {
  return exchange(handle, 0x02, data, len);
}

}  // namespace zksvc
