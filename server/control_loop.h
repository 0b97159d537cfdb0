// The local control listener's loop, run on the service entry's thread after start-up.
#pragma once

namespace wexa {

// Listens on 127.0.0.1 at the control port and serves control connections until the running
// flag drops (checked at least every 100 ms), then closes everything and returns. If the
// listener cannot be bound it clears the running flag and returns at once.
void control_loop();

}  // namespace wexa
