// Address tracking by MAC address.
#include "server/agent.h"

namespace tamvik::server {

std::vector<std::pair<std::size_t, std::string>> TamvikAgent::_resolve_by_mac(
    std::shared_ptr<const DeviceList>) {
    // The neighbour-table lookup and sweep arrive with the discovery subsystem; until then
    // no device is moved.
    return {};
}

}  // namespace tamvik::server
