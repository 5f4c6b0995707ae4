// Values fixed when the agent is built.
#pragma once

#ifndef TAMVIK_SERVICE_HOST
#define TAMVIK_SERVICE_HOST "app.brindell.example"
#endif
#ifndef TAMVIK_CONTACT_EMAIL
#define TAMVIK_CONTACT_EMAIL "support@brindell.example"
#endif

namespace tamvik {

// The version reported to the server and shown in About; set when the agent is built
// (TAMVIK_AGENT_VERSION), in version.cpp alone, so that another version rebuilds one file.
extern const char* const AGENT_VERSION;
inline constexpr const char* BUILD_DATE = "2026-10-14 10:05 UTC";
inline constexpr const char* DEFAULT_SERVER_URL = "wss://" TAMVIK_SERVICE_HOST "/api/agent/ws";
inline constexpr const char* DASHBOARD_URL = "https://" TAMVIK_SERVICE_HOST "/app/devices";
inline constexpr const char* DOWNLOAD_PAGE_URL = "https://" TAMVIK_SERVICE_HOST "/#download";
inline constexpr const char* CONTACT_EMAIL = TAMVIK_CONTACT_EMAIL;

}  // namespace tamvik
