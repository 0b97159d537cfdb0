// Placeholder for the index-server client until it is built: nothing is sent. The client's
// own source file replaces this one.
#include "server/index_client.h"

namespace wexa {

int index_client_start() { return 0; }

}  // namespace wexa
