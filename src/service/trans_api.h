// Device layer of the device service: finds the keys in the device registry by their
// product identification, opens the first one with exclusive access and moves one frame
// per vendor SCSI command. Runs on the service's one thread only.
#pragma once

#include <cstdint>
#include <string>

#include "registry.h"

namespace zksvc {

using zk::platform::io_object_t;

inline constexpr int kMaxDevices = 32;
inline constexpr char kProductIdentification[] = "ZKM350 QXBK 0706";
inline constexpr std::uint32_t kCommandTimeoutMs = 10000;
inline constexpr int kBusyTries = 1000;
inline constexpr int kBusySleepMs = 10;

// ScsiStatus values of the layer itself; any other non-zero value is an I/O error.
inline constexpr int kScsiOk = 0;
inline constexpr int kScsiInvalidHandle = 3;
inline constexpr int kScsiNoKey = 4;
inline constexpr int kScsiNotOpened = 6;
inline constexpr int kScsiNoBuffer = 7;

struct scsi_device {
  io_object_t service = 0;  // the key's MMC node; 0: empty record
  zk::platform::PlugInInterface* plugin = nullptr;
  zk::platform::MmcInterface* mmc = nullptr;
  zk::platform::TaskDeviceInterface* taskDevice = nullptr;
  zk::platform::ScsiTask* task = nullptr;  // set: the record is open
};

extern scsi_device gDeviceArray[kMaxDevices];
extern io_object_t gDeviceTagArray[kMaxDevices];

// {"IOPropertyMatch": {"Product Identification": "ZKM350 QXBK 0706"}}
zk::platform::MatchingDictionary MatchingDictionary();

// Arms the arrival and removal notifications of the key on the port: each is added with
// the matching above and armed by draining its iterator once through its own callback.
void ArmKeyNotifications(zk::platform::NotificationPort& port,
                         zk::platform::ServiceMatchingCallback inserted,
                         zk::platform::io_iterator_t* inserted_iter,
                         zk::platform::ServiceMatchingCallback removed,
                         zk::platform::io_iterator_t* removed_iter);

// The registry the layer works on (the process's shared one unless set, for tests).
zk::platform::Registry& registry();
void set_registry(zk::platform::Registry* r);
// The command that makes the key release its volume, run through /bin/sh -c.
const std::string& eject_command();
void set_eject_command(std::string command);

// For the fuzz target: moves the frames of an open record in process, in place of its
// SCSI task (null, the default: the task). Returns the status of the frame.
using FrameMover = int (*)(bool to_device, void* data, unsigned long* len);
void set_frame_mover(FrameMover mover);

int EnumNumInReg();
void UpdateServiceList();
void CloseDev(scsi_device* dev);
void OsxShellUnmountDev();

int SCSI_Enum_Num(int* count, unsigned long* list);
int SCSI_Open(int index, void** handle);
int SCSI_Close(void* handle);
int SCSI_Send(void* handle, const void* data, unsigned long len);
int SCSI_Recieve(void* handle, void* data, unsigned long* len);

}  // namespace zksvc
