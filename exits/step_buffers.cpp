/*
 * Carries a message through successive steps with two heap blocks that swap roles, so a step reads
 * one while it writes the other. Each step calls SetBuffer, writes at output() and ends with Done;
 * the agent buffer is only read.
 */
#include "exits/step_buffers.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/wipe.h"

namespace guard::exits {

void ReleaseBlock(HeapBlock& block) {
  if (block.data != nullptr) SecureWipe(block.data, block.size);
  std::free(block.data);
  block = {};
}

HeapBlock ExitBufferSlot::block() const {
  const MQLONG length = *length_;
  if (*address_ == nullptr || length <= 0) return {static_cast<uint8_t*>(*address_), 0};
  return {static_cast<uint8_t*>(*address_), static_cast<size_t>(length)};
}

void ExitBufferSlot::Set(HeapBlock block) {
  *address_ = block.data;
  *length_ = static_cast<MQLONG>(block.size);
}

bool ExitBufferSlot::Reserve(size_t size) {
  HeapBlock current = block();
  if (current.data != nullptr && current.size >= size) return true;
  if (size > static_cast<size_t>(std::numeric_limits<MQLONG>::max())) return false;
  ReleaseBlock(current);
  // The slot still holds the freed address; left there, a failed malloc would make the next
  // Reserve free it again.
  Set({});
  auto* data = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (data == nullptr) return false;
  Set({data, size});
  return true;
}

StepChain::StepChain(const uint8_t* agentBuffer, size_t header, size_t total, ExitBufferSlot& exitBuffer)
    : source_(agentBuffer), header_(header), input_(agentBuffer + header, total - header), exit_(exitBuffer) {}

StepChain::~StepChain() { ReleaseBlock(work_); }

bool StepChain::SetBuffer(size_t capacity) {
  if (inExitBuffer_) {
    // The last result becomes the input: its block turns into the work
    // buffer, and the old work buffer (if any) becomes the exit buffer.
    HeapBlock result = exit_.block();
    // The slot takes the old work block before work_ is overwritten, or that block would leak:
    // with A in the slot and B as work, the next step reads A and writes B.
    exit_.Set(work_);
    work_ = result;
    source_ = work_.data;
    input_ = Bytes(work_.data + header_, input_.size());
    inExitBuffer_ = false;
  }
  return Prepare(capacity);
}

bool StepChain::Regrow(size_t capacity) {
  HeapBlock old = exit_.block();
  // Between SetBuffer and Done the input lies outside the exit buffer, so only unfinished output
  // goes; after Done this would free the input.
  ReleaseBlock(old);
  exit_.Set({});
  return Prepare(capacity);
}

bool StepChain::Prepare(size_t capacity) {
  if (capacity > std::numeric_limits<size_t>::max() - header_ || !exit_.Reserve(header_ + capacity)) return false;
  if (header_ > 0) std::memcpy(exit_.block().data, source_, header_);
  return true;
}

void StepChain::Done(size_t length) {
  input_ = Bytes(exit_.block().data + header_, length);
  source_ = exit_.block().data;
  inExitBuffer_ = true;
}

}  // namespace guard::exits
