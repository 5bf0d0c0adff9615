// Where the protection steps of one call put their output. Each step writes
// the header and its result into the exit buffer (MQ's slot of this exit,
// kept from call to call); the previous step's result, its input, moves to
// a work buffer of the call. Both may hold messages in clear, so every block
// is wiped before its memory goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "platform/mq/mqi.h"

namespace guard::exits {

// A block from malloc, as MQ's exit-buffer slot holds one.
struct HeapBlock {
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Wipes and frees a block and leaves it empty.
void ReleaseBlock(HeapBlock& block);

// The exit buffer as MQ keeps it: its address and length in the agent's
// slot of this exit.
class ExitBufferSlot {
 public:
  ExitBufferSlot(PMQLONG length, PMQPTR address) : length_(length), address_(address) {}

  HeapBlock block() const;
  void Set(HeapBlock block);
  // Makes the buffer at least `size` bytes, reusing it when it is large
  // enough; what it held is not kept. False when memory is short.
  bool Reserve(size_t size);

 private:
  PMQLONG length_;
  PMQPTR address_;
};

// The chain of steps over one message: the header (kept in the clear in front
// of every result) and the message the next step works on.
class StepChain {
 public:
  // The message starts `header` bytes into the agent buffer and ends at
  // `total`.
  StepChain(const uint8_t* agentBuffer, size_t header, size_t total, ExitBufferSlot& exitBuffer);
  ~StepChain();
  StepChain(const StepChain&) = delete;
  StepChain& operator=(const StepChain&) = delete;

  // Readies the exit buffer for a result of up to `capacity` bytes behind the
  // header; the current message stays readable as input(). False when
  // memory is short.
  bool SetBuffer(size_t capacity);
  // The same with a new exit buffer, when the step asked for more room.
  bool Regrow(size_t capacity);

  Bytes input() const { return input_; }
  uint8_t* output() const { return exit_.block().data + header_; }
  long capacity() const { return static_cast<long>(exit_.block().size - header_); }
  // The step's result of `length` bytes becomes the message.
  void Done(size_t length);
  size_t total() const { return header_ + input_.size(); }

 private:
  bool Prepare(size_t capacity);

  const uint8_t* source_;  // where the header and the current message are
  size_t header_;
  Bytes input_;
  ExitBufferSlot& exit_;
  HeapBlock work_;
  bool inExitBuffer_ = false;
};

}  // namespace guard::exits
