// The five transport functions of the device service's client library.
// Exported with C++ linkage, so that their symbols carry the parameter types.
// Results are ScsiStatus values: 0 success, 6 key not opened, 7 no data buffer,
// otherwise an I/O error code of the device layer.
#pragma once

#define ZK_SCSI_EXPORT __attribute__((visibility("default")))

ZK_SCSI_EXPORT int SCSI_Enum_Num(int* count, unsigned long* list);
ZK_SCSI_EXPORT int SCSI_Open(int index, void** handle);
ZK_SCSI_EXPORT int SCSI_Close(void* handle);
ZK_SCSI_EXPORT int SCSI_Send(void* handle, const void* data, unsigned long len);
ZK_SCSI_EXPORT int SCSI_Recieve(void* handle, void* data, unsigned long* len);
