#include "Config.h"
#include "StoreBase.h"

namespace virede::gateway {

std::unique_ptr<TStore> OpenPostgresStore(const TStoreConfig &, const std::string &, int) {
    throw TStoreError("the PostgreSQL store is not available in this build yet");
}

}  // namespace virede::gateway
