// Deployment values: ports and hosts the system talks to, read once from the environment.
// Every default stays on this machine.
#pragma once

#include <cstdint>
#include <string>

#include "common/publish_roots.h"

namespace wexa {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Connections one client address may hold in one table of the HTTP gateway: a player probing
// an index at the file's end, a browser seeking, viewers behind one NAT. A table holds 63
// clients; 1 is the original rule of one connection per address.
constexpr uint32_t kHttpPerAddressDefault = 4;
constexpr uint32_t kHttpPerAddressMax = 63;

struct Deployment {
  uint16_t control_port = 8082;           // WEXA_CONTROL_PORT
  uint16_t peer_port = 8080;              // WEXA_PEER_PORT; 0: any free port
  HostPort index_server{"localhost", 80};  // WEXA_INDEX_SERVER
  uint32_t index_fallback = 0;            // WEXA_INDEX_FALLBACK, network order (127.0.0.1)
  HostPort stun_primary{"localhost", 3478};     // WEXA_STUN_SERVERS, first entry
  HostPort stun_secondary{"127.0.0.1", 3478};   // WEXA_STUN_SERVERS, second entry
  HostPort ssdp{"239.255.255.250", 1900};       // WEXA_SSDP
  std::string tracker_url = "http://tracker.wexa.localhost";  // WEXA_TRACKER_URL
  uint32_t startup_delay_ms = 5000;       // WEXA_STARTUP_DELAY_MS
  std::string scm_dir = "/var/lib/wexa/services/";  // WEXA_SCM_DIR, ends in '/'
  std::string registry_dir;               // WEXA_REGISTRY_DIR, ends in '/'
  PublishRoots publish_roots;             // WEXA_PUBLISH_ROOTS; unset: anywhere
  uint32_t http_per_address = kHttpPerAddressDefault;  // WEXA_HTTP_PER_ADDRESS, 1 to 63
  // WEXA_HASH_PAUSE=0: publishing hashes without the pause between pieces that spares a live
  // server's disk, on every core.
  bool hash_pause = true;
  // WEXA_WATCH_MEDIA=0: media files put into the media folder are not published by themselves.
  bool watch_media = true;
};

// The values in force for this process (environment read on first use).
const Deployment& deployment();

// Reads the environment into a fresh value; unparsable settings keep their defaults and
// are reported on standard output.
Deployment load_deployment();

}  // namespace wexa
