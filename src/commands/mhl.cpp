/*
 * Serves the MHL commands: generating a list, verifying one, loading a chain and reading a job's
 * progress. Registration first describes the request types to the bridge's TypeRegistry, then adds
 * the handlers. The verify and chain handlers resolve their paths before the mhl functions see
 * them, and progress comes from the shared MhlRegistry.
 */
#include "base/util.hpp"
#include "bridge/convert.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "mhl/registry.hpp"
#include "mhl/simple.hpp"
#include "mhl/simple_chain.hpp"
#include "mhl/verify.hpp"

namespace holvex::commands {

namespace {

// Describes the request that generate_mhl takes. The record refers to the two enums by name, so
// HashAlgorithm and MhlVersion must be spelled the same in both places.
void register_mhl_types() {
  auto& reg = bridge::TypeRegistry::instance();
  reg.add_enum("HashAlgorithm", {"md5", "sha256", "xxh128"});
  reg.add_enum("MhlVersion", {"V1", "V2"});
  reg.add_record("MhlGenerateRequest", {{"session_id", "string"},
                                        {"base_dir", "string"},
                                        {"file_paths", "Vec<string>"},
                                        {"algorithms", "Vec<HashAlgorithm>"},
                                        {"version", "MhlVersion"},
                                        {"dest_dir", "string"}});
}

}  // namespace

void register_mhl_commands(bridge::Dispatcher& d) {
  register_mhl_types();

  d.set_handler("generate_mhl", [](bridge::CallContext& c) -> Result<ojson> {
    const auto request = mhl::mhl_generate_request_from_json(c.arg("request"));
    HOLVEX_TRY(std::string path, mhl::generate_mhl_list(request));
    return ojson(path);
  });

  d.set_handler("verify_mhl", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const auto mhl_path, base::resolve_user_path(c.get<std::string>("mhlPath")));
    // Both paths must resolve before verification starts; the first that fails ends the command
    // with its error.
    HOLVEX_TRY(const auto base_dir, base::resolve_user_path(c.get<std::string>("baseDir")));
    HOLVEX_TRY(const auto result, mhl::verify_mhl_file(mhl_path, base_dir));
    return mhl::mhl_verify_result_to_json(result);
  });

  d.set_handler("get_mhl_chain", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const auto dir, base::resolve_user_path(c.get<std::string>("mhlDir")));
    HOLVEX_TRY(const auto chain, mhl::load_simple_mhl_chain(dir));
    return mhl::simple_mhl_chain_to_json(chain);
  });

  d.set_handler("get_mhl_progress", [](bridge::CallContext& c) -> Result<ojson> {
    const auto& registry = c.service<mhl::MhlRegistry>();
    return mhl::mhl_progress_to_json(registry.progress(c.get<std::string>("jobId")));
  });
}

}  // namespace holvex::commands
