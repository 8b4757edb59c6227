#pragma once
// The integration runtime at start-up: the integrations folder, EnterpriseRuntime with the
// built-in connectors and the libraries found there, the listeners of the folder's events
// and the folder watcher; and the six integration job kinds.
#include <memory>

#include "crypto/field.hpp"

namespace holvex::bridge {
class App;
}
namespace holvex::db {
class Database;
}
namespace holvex::job_queue {
class JobKindRegistry;
}

namespace holvex::app {

void register_enterprise_runtime(bridge::App& app, std::shared_ptr<db::Database> db, const crypto::FieldKey& key);

// "editorial_export", "mam_publish", "broadcast_dispatch", "lto_archive", "aspera_transfer"
// and "masv_transfer": each runs its action under the runtime's mutex, the job's result the
// compact ConnectorJobResult.
void register_integration_job_kinds(job_queue::JobKindRegistry& registry, bridge::App& app);

}  // namespace holvex::app
