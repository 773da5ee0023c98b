// Test transport: SCSI_Send hands the frame to an attached keysim::Key, SCSI_Recieve
// returns its answer zero-filled to the wanted length. Tests can replace the next
// answers with raw bytes, fail calls and look at what was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "key.h"

namespace zk::inproc {

// Attaches a key (null detaches). The handle SCSI_Open gives is handle().
void attach(keysim::Key* key);
void* handle();

struct Record {
  std::vector<std::size_t> sent_lengths;        // every SCSI_Send length
  std::vector<std::vector<std::uint8_t>> sent;  // every padded frame
  std::vector<unsigned long> wanted;            // every SCSI_Recieve wanted length
};
// The record itself: read it only while no transport call is under way.
Record& record();
// Number of frames sent so far, safe to poll while another thread calls the transport.
std::size_t sent_count();
void reset();  // clears the record, the raw answers and the failures

// The next answer(s) come from here instead of the key (the frame is still recorded).
void queue_raw_answer(std::vector<std::uint8_t> answer);
// The next SCSI_Send / SCSI_Recieve return this status.
void fail_next_send(int status);
void fail_next_receive(int status);

}  // namespace zk::inproc
