// What the HTTP gateway needs of the engine and of a task, and nothing more: the engine finds
// a task by its task hash, a task tells its flags, counts redirects to the local player and
// lends its content store for streaming. The engine's task class implements GatewayTask and
// the engine implements GatewayTaskSource; tests use small stand-ins over real piece stores.
// It sits with the content store, below both the tasks and the gateway, so neither includes
// the other.
//
// Lifetime: the gateway keeps a GatewayTask pointer in a slot while it streams that task.
// Before a task is destroyed the engine calls its gateway's release_task() (http_gateway.h),
// which restarts the gateway when any slot may still refer to the task.
#pragma once

#include <cstdint>

#include "common/digest.h"
#include "common/task_values.h"

namespace wexa {

class PieceStore;

class GatewayTask {
 public:
  // The task's flags byte (bit 0 keycode, bit 1 no-save); read without a lock.
  virtual uint8_t gateway_flags() const = 0;
  // One more redirect to the local player.
  virtual void count_hit() = 0;
  // The content store whose stream file the gateway serves.
  virtual PieceStore& stream_store() = 0;

 protected:
  ~GatewayTask() = default;
};

class GatewayTaskSource {
 public:
  // The task with this task hash, or null. Holds the engine's lock only during the search.
  virtual GatewayTask* find_gateway_task(const TaskHash& hash) = 0;

 protected:
  ~GatewayTaskSource() = default;
};

}  // namespace wexa
