// The service: configuration and the files it names -> store -> HTTP
// listener -> ownership -> MQTT -> link workers, started in that order
// (everything that can refuse the start before any controller is read);
// stopped HTTP first, then the workers, MQTT and the leases.
// SIGTERM and SIGINT end it cleanly (in-flight exchanges finish, the store
// closes); SIGHUP re-reads the token file.
#pragma once

#include "gateway/config/Config.h"

namespace virede::gateway {

// Runs until a stop signal; gives the process exit status.  Prints
// "virede-gateway ready http=HOST:PORT store=... controllers=N" on
// standard output once everything is serving.
int RunService(const TConfig &Config);

}  // namespace virede::gateway
