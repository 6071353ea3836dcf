// The service: configuration -> store -> ownership -> link workers ->
// outlets (HTTP, MQTT), started in that order and stopped in reverse.
// SIGTERM and SIGINT end it cleanly (in-flight exchanges finish, the store
// closes); SIGHUP re-reads the token file.
#pragma once

#include "Config.h"

namespace virede::gateway {

// Runs until a stop signal; gives the process exit status.  Prints
// "virede-gateway ready http=HOST:PORT store=... controllers=N" on
// standard output once everything is serving.
int RunService(const TConfig &Config);

}  // namespace virede::gateway
