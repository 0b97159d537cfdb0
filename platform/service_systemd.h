// The systemd back-end of ServiceManager (see platform/service.h): the same operations on the
// unit a service name stands for, through the systemctl program found on the PATH. Internal to
// the platform layer.
#pragma once

#include <string>

#include "platform/service.h"

namespace wexa::systemd_service {

ServiceError open();
// Enables the unit (the package installs it; the config's program and names are the unit's).
ServiceError create(const ServiceConfig& config);
ServiceError exists(const std::string& name);
ServiceError describe(const std::string& name);
ServiceError query_config(const std::string& name, ServiceConfig* out);
// Starts the unit and returns once systemd has finished the start job.
ServiceError start(const std::string& name);
ServiceError query(const std::string& name, ServiceStatus* out);
// Stop: returns once the unit has stopped; interrogate: the status; others: kCannotAccept.
ServiceError control(const std::string& name, uint32_t control, ServiceStatus* out);
// Disables the unit; a running one goes on until it stops, and is not started at boot.
ServiceError remove(const std::string& name);

}  // namespace wexa::systemd_service
