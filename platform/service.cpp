// What every service back-end shares: the error texts and the unit name of a service.
#include "platform/service.h"

#include "platform/ascii.h"

namespace wexa {

// Gives a fixed text for each error; the texts are string literals, so callers keep the pointer
// without freeing it.
const char* service_error_text(ServiceError e) {
  switch (e) {
    case ServiceError::kOk: return "ok";
    case ServiceError::kNoDatabase: return "service database not available";
    case ServiceError::kInvalidName: return "invalid service name";
    case ServiceError::kExists: return "service exists";
    case ServiceError::kNotFound: return "service does not exist";
    case ServiceError::kMarkedForDelete: return "service marked for deletion";
    case ServiceError::kAlreadyRunning: return "service already running";
    case ServiceError::kNotActive: return "service not active";
    case ServiceError::kCannotAccept: return "service cannot accept the control";
    case ServiceError::kDisabled: return "service disabled";
    case ServiceError::kSpawnFailed: return "service program could not be started";
    case ServiceError::kRefused: return "the system's service manager refused the request";
    case ServiceError::kIo: return "service record could not be written";
  }
  // Reached only by a value outside the listed errors, such as one cast from a plain integer.
  return "unknown";
}

// Each byte that is not a letter or digit after lowering becomes '-': "My Svc_2" gives
// "my-svc-2.service", and an empty name gives ".service".
std::string service_unit_name(const std::string& name) {
  std::string unit;
  for (char c : name) {
    c = ascii_lower(c);
    unit += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-';
  }
  return unit + ".service";
}

}  // namespace wexa
