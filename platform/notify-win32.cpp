// The service control manager learns of start and stop from the status reports of the service
// dispatcher (platform/service.h); there is no separate notice channel to write to.
#include "platform/notify.h"

namespace wexa {

bool notify_ready() { return false; }
bool notify_stopping() { return false; }
bool notify_status(const std::string&) { return false; }

}  // namespace wexa
