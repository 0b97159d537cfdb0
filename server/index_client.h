// The index-server client as the service host starts it.
#pragma once

namespace wexa {

// Creates the client's UDP socket (1000 ms receive time-out), sends the log-in message to
// process().index_addr:index_port and starts the receive thread. 0 on success.
int index_client_start();

}  // namespace wexa
