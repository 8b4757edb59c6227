#include "render_farm/farm.hpp"

#include "base/util.hpp"

namespace holvex::render_farm {

std::shared_ptr<RenderFarm> create_render_farm(RenderFarmConfig config) {
  auto farm = std::make_shared<RenderFarm>();
  farm->instance_id = base::uuid_v4();
  farm->config = std::move(config);
  return farm;
}

}  // namespace holvex::render_farm
